// The kernel's exception table and the tests of whether an address is
// kernel text.  The ranges here are half-open; the symbol lookups use
// inclusive ones of their own.
#include <karvo/extable.h>
#include <karvo/init.h>
#include <karvo/module.h>
#include <karvo/printk.h>
#include <karvo/sections.h>

// The build sorts the image's table and clears this; an image that was not
// post-processed sorts it at boot.
u32 main_extable_sort_needed = 1;

void __init sort_main_extable(void)
{
    if (main_extable_sort_needed && +__stop___ex_table > +__start___ex_table) {
        pr_notice("Sorting __ex_table...\n");
        sort_extable(__start___ex_table, __stop___ex_table);
    }
}

const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
    const struct exception_table_entry *e = nullptr;
    if (+__stop___ex_table > +__start___ex_table)
        e = search_extable(__start___ex_table, __stop___ex_table - 1, addr);
    if (!e && search_module_extables)
        e = search_module_extables(addr);
    return e;
}

static int init_kernel_text(unsigned long addr)
{
    return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

int core_kernel_text(unsigned long addr)
{
    if (addr >= (unsigned long)_stext && addr < (unsigned long)_etext)
        return 1;
    return system_state == SYSTEM_BOOTING && init_kernel_text(addr);
}

int core_kernel_data(unsigned long addr)
{
    return addr >= (unsigned long)_sdata && addr < (unsigned long)_edata;
}

static int module_text(unsigned long addr)
{
    return is_module_text_address && is_module_text_address(addr);
}

int __kernel_text_address(unsigned long addr)
{
    return core_kernel_text(addr) || module_text(addr) || init_kernel_text(addr);
}

int kernel_text_address(unsigned long addr)
{
    return core_kernel_text(addr) || module_text(addr);
}

int func_ptr_is_kernel_text(void *ptr)
{
    return kernel_text_address((unsigned long)ptr);
}
