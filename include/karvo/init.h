#pragma once
// Start-up only code and data, boot options and init calls.
//
// Everything marked __init or __initdata lies in the init sections, which
// are given back once start-up is over: nothing may refer to it afterwards.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define __init __section(".init.text") __cold
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
#define __exit __section(".exit.text") __cold
#define __exitdata __section(".exit.data")

// The command line as the firmware gave it, never changed after set-up.
#define COMMAND_LINE_SIZE 4096

// One boot option of the __setup table.  A `str` ending in '=' takes a value.
// The handler of a normal option gets the text after `str` and returns
// non-zero when it took the option; the handler of an early option gets the
// value (or none) and returns 0 when it was good.
struct obs_kernel_param {
    const char *str;
    int (*setup_func)(char *);
    int early;
};
static_assert(sizeof(struct obs_kernel_param) == 12, "the __setup table holds 12-byte records");

#define __setup_param(str, unique_id, fn, early)                                        \
    static const char __setup_str_##unique_id[] __section(".init.rodata") __aligned(1) = str; \
    static const struct obs_kernel_param __setup_##unique_id __used                     \
        __section(".init.setup") __aligned(4) = {__setup_str_##unique_id, fn, early}

#define __setup(str, fn) __setup_param(str, fn, fn, 0)
// Early options are parsed by parse_early_param(), before the memory allocators exist.
#define early_param(str, fn) __setup_param(str, fn, fn, 1)

typedef int (*initcall_t)(void);

// An init call runs once at its level, in link order within the level.
#define __define_initcall(fn, id)                                                       \
    static const initcall_t __initcall_##fn##id __used __section(".initcall" #id ".init") = fn

#define early_initcall(fn) __define_initcall(fn, early)
#define pure_initcall(fn) __define_initcall(fn, 0)
#define core_initcall(fn) __define_initcall(fn, 1)
#define core_initcall_sync(fn) __define_initcall(fn, 1s)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define postcore_initcall_sync(fn) __define_initcall(fn, 2s)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define arch_initcall_sync(fn) __define_initcall(fn, 3s)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define subsys_initcall_sync(fn) __define_initcall(fn, 4s)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define fs_initcall_sync(fn) __define_initcall(fn, 5s)
#define rootfs_initcall(fn) __define_initcall(fn, rootfs)
#define device_initcall(fn) __define_initcall(fn, 6)
#define device_initcall_sync(fn) __define_initcall(fn, 6s)
#define late_initcall(fn) __define_initcall(fn, 7)
#define late_initcall_sync(fn) __define_initcall(fn, 7s)
#define __initcall(fn) device_initcall(fn)

#define console_initcall(fn) \
    static const initcall_t __initcall_##fn __used __section(".con_initcall.init") = fn

enum system_states {
    SYSTEM_BOOTING,
    SYSTEM_RUNNING,
    SYSTEM_HALT,
    SYSTEM_POWER_OFF,
    SYSTEM_RESTART,
};

__BEGIN_DECLS
extern enum system_states system_state;

extern char boot_command_line[COMMAND_LINE_SIZE];
extern char *saved_command_line;
extern char *initcall_command_line;
extern char *static_command_line;
extern unsigned int reset_devices;

extern const struct obs_kernel_param __setup_start[], __setup_end[];
extern const initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[],
    __initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
    __initcall6_start[], __initcall7_start[], __initcall_end[];
extern const initcall_t __con_initcall_start[], __con_initcall_end[];

void parse_early_param(void);
// Runs an init call with the start-up checks around it; its result, or
// -EPERM for a black-listed call.
int do_one_initcall(initcall_t fn);
void parse_early_options(char *cmdline);
__END_DECLS

__BEGIN_DECLS
// A start-up step whose subsystem is not in this image yet: named once in
// the boot log (at debug level), then start-up goes on without it.
void start_step_missing(const char *step);
__END_DECLS
