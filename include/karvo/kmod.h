#pragma once
// Asking user space to load a module by name.
#include <karvo/compiler.h>

#define MODULE_NAME_LEN 60
#define KMOD_PATH_LEN 256

__BEGIN_DECLS
extern char modprobe_path[KMOD_PATH_LEN];
__printf(2, 3) int __request_module(bool wait, const char *name, ...);
__END_DECLS

#define request_module(...) __request_module(true, __VA_ARGS__)
#define request_module_nowait(...) __request_module(false, __VA_ARGS__)
