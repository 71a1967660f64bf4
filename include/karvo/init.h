#pragma once
// Start-up code and init calls.  Only what is used so far is declared here.
#include <karvo/compiler.h>

// Start-up code, freed once boot is over.
#define __init __section(".init.text") __cold

typedef int (*initcall_t)(void);

// An init call of a level: a pointer in that level's table.
#define __define_initcall(fn, id) \
    static const initcall_t __initcall_##fn##id __used __section(".initcall" #id ".init") = fn

#define core_initcall(fn) __define_initcall(fn, 1)
#define postcore_initcall(fn) __define_initcall(fn, 2)
#define arch_initcall(fn) __define_initcall(fn, 3)
#define subsys_initcall(fn) __define_initcall(fn, 4)
#define fs_initcall(fn) __define_initcall(fn, 5)
#define device_initcall(fn) __define_initcall(fn, 6)
#define late_initcall(fn) __define_initcall(fn, 7)
