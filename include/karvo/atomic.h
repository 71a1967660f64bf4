#pragma once
// Atomic counters and exchanges.
#include <asm/atomic.h>
#include <asm/cmpxchg.h>
