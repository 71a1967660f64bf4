#pragma once
// The running CPU.  The kernel is not preemptible, so the answer stays valid
// until the thread sleeps.
#include <asm/smp.h>

#define smp_processor_id() raw_smp_processor_id()
#define get_cpu() smp_processor_id()
#define put_cpu() do { } while (0)
