// The answer to a system call this kernel does not provide.  Every entry
// function of the system-call table is also defined here as a weak alias of
// sys_ni_syscall, so a call whose subsystem is not linked in gets ENOSYS
// and the subsystem's own definition, once linked, takes its slot.
#include <karvo/compiler.h>
#include <karvo/errno.h>

extern "C" {

long sys_ni_syscall(void)
{
    return -ENOSYS;
}

#define COND_SYSCALL(name) long name(void) __attribute__((weak, alias("sys_ni_syscall")));
#include <generated/syscall-entries.h>

} // extern "C"
