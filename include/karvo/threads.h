#pragma once
// The SoC runs its QMIPS core as two CPUs.
#define NR_CPUS 2
