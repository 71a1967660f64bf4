#pragma once
// Loaded modules.  Only what the kernel core uses so far is declared here;
// the loader's entry points are weak until it lands (no module is loaded
// before that).
#include <karvo/compiler.h>
#include <karvo/types.h>

struct module;
struct exception_table_entry;

#define MODULE_NAME_LEN 60

// One of a module's two regions; the sizes are offsets from base.
struct module_region {
    void *base;
    unsigned int size;
    unsigned int text_size;
    unsigned int ro_size;
    unsigned int ro_after_init_size;
};

// Only the members used so far are declared; the loader's record gives them
// their place among the others.
struct module {
    unsigned int num_exentries;
    struct exception_table_entry *extable;
    struct module_region init_region;
};

static inline bool within_module_init(unsigned long addr, const struct module *mod)
{
    unsigned long base = (unsigned long)mod->init_region.base;
    return addr - base < mod->init_region.size;
}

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
