#pragma once
// The kernel image's sections as the linker script bounds them, and the
// tests of whether an address is kernel code or data.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS
extern char _text[], _stext[], _etext[];
extern char __start_rodata[], __end_rodata[];
extern char _sdata[], _edata[];
extern char __init_begin[], __init_end[];
extern char _sinittext[], _einittext[];
extern char __bss_start[], __bss_stop[], _end[];

// Core text; init text too while the system is booting.
int core_kernel_text(unsigned long addr);
int core_kernel_data(unsigned long addr);
// Core text or a loaded module's text.
int kernel_text_address(unsigned long addr);
int func_ptr_is_kernel_text(void *ptr);
// As kernel_text_address, and init text whatever the system state: a stack
// trace may hold init addresses after start-up.
int __kernel_text_address(unsigned long addr);
__END_DECLS
