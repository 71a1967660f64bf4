// The boot thread's kernel stack and the per-CPU kernel stack pointers.
#include <karvo/compiler.h>
#include <karvo/types.h>

extern "C" {
// 8 KiB, 8 KiB aligned: the boot task's thread_info sits at its bottom.
u32 init_thread_union[8192 / 4] __section(".data..init_task") __aligned(8192);
// Loaded by exception entry, indexed by the CPU number in Context bits 23 and up.
unsigned long kernelsp[2];
}
