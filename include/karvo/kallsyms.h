#pragma once
// Names of kernel and module code addresses.  The kernel's own table is
// built at link time; loaded modules carry theirs.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define KSYM_NAME_LEN 128
// "name+0xoff/0xsize [module]" fits in this.
#define KSYM_SYMBOL_LEN 224

struct module;

__BEGIN_DECLS
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
// For return addresses: looks up address - 1 so that a call ending a
// function names that function.
int sprint_backtrace(char *buffer, unsigned long address);
void __print_symbol(const char *fmt, unsigned long address);

// The symbol's name in namebuf (KSYM_NAME_LEN bytes) and its size, the
// offset into it and its module's name (NULL for the kernel), or NULL.
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
                            char **modname, char *namebuf);
int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset);
int lookup_symbol_name(unsigned long addr, char *symname);
int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
                        char *name);
unsigned long kallsyms_lookup_name(const char *name);
int kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long), void *data);
__END_DECLS
