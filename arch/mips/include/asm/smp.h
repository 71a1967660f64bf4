#pragma once
// The running CPU is recorded in the running thread's thread_info.
#include <asm/thread_info.h>

#define raw_smp_processor_id() ((int)current_thread_info()->cpu)
