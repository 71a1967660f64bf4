#pragma once
// Loaded modules.  Only what the kernel core uses so far is declared here;
// the loader's entry points are weak until it lands (no module is loaded
// before that).
#include <karvo/compiler.h>
#include <karvo/types.h>

struct module;
struct exception_table_entry;

#define MODULE_NAME_LEN 60

__BEGIN_DECLS
const char *module_address_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
                                  char **modname, char *namebuf) __weak;
int lookup_module_symbol_name(unsigned long addr, char *symname) __weak;
int lookup_module_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset,
                               char *modname, char *name) __weak;
unsigned long module_kallsyms_lookup_name(const char *name) __weak;
int module_kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long),
                                   void *data) __weak;
bool is_module_text_address(unsigned long addr) __weak;
const struct exception_table_entry *search_module_extables(unsigned long addr) __weak;
__END_DECLS
