// Room for the host's branch tests: code slots the host fills and steps the
// simulator through, and a frame for the kernel's own evaluation of the
// same branch.  Each slot is a cache line of its own, so no slot is ever
// fetched before the host has written it.
#include <karvo/types.h>
#include <asm/ptrace.h>

extern "C" {
u32 th_code[256 * 16] __aligned(64);
struct pt_regs th_regs;
}
