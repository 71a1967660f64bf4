// The start of the kernel on the boot CPU.
#include <karvo/compiler.h>
#include <karvo/init.h>
#include <karvo/types.h>

// Written by kernel_entry before .bss is cleared, hence in init data.
extern "C" {
u32 qbf_handle __section(".init.data") = 0;
u32 qbf_entry __section(".init.data") = 0;
u32 qbf_seal __section(".init.data") = 0;

// Booting until process 1 is about to start the first program.
enum system_states system_state;

// The command line and its copies (see start_kernel).
char boot_command_line[COMMAND_LINE_SIZE];
char *saved_command_line;
char *initcall_command_line;
char *static_command_line;
}

// The start-up sequence is built up subsystem by subsystem; until the first of
// them lands the boot CPU parks here.
extern "C" __noreturn void start_kernel(void)
{
    for (;;)
        __asm__ __volatile__("wait");
}
