// /proc/kallsyms: every symbol of the kernel's table, then the modules'
// once the loader can list them.  Addresses print in the restricted form,
// so readers without the right see zeros.
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kallsyms.h>
#include <karvo/module.h>
#include <karvo/proc_fs.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/string.h>

#include "kallsyms_internal.h"

extern "C" {
// The table arrays are weak, so the kernel still links without a generated table; each missing one
// then has a null address, which kernel_sym_count tests.
extern const u32 kallsyms_num_syms __weak;
extern const u32 kallsyms_relative_base __weak;
extern const u32 kallsyms_offsets[] __weak;
extern const u8 kallsyms_names[] __weak;
extern const u32 kallsyms_markers[] __weak;
extern const char kallsyms_token_table[] __weak;
extern const u16 kallsyms_token_index[] __weak;
extern char _stext[], _etext[], _sinittext[], _einittext[];
// Also weak: when no loader provides it, get_ksymbol_mod reports no symbol and the listing ends
// after the kernel's own.
int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name, char *module_name,
                       int *exported) __weak;
}

namespace {

const struct kallsyms_table kernel_syms = {
    &kallsyms_num_syms,  &kallsyms_relative_base, kallsyms_offsets,          kallsyms_names,
    kallsyms_markers,    kallsyms_token_table,    kallsyms_token_index,      (unsigned long)_stext,
    (unsigned long)_etext, (unsigned long)_sinittext, (unsigned long)_einittext,
};

// Zero when no table is linked, so every position is then handed to the module loader.
u32 kernel_sym_count() { return &kallsyms_num_syms ? kallsyms_num_syms : 0; }

// Per-open state kept in the seq_file's private data. For kernel symbols, pos is the position the
// next read will give and nameoff is kept in step with it, so reading on needs no seek.
struct kallsyms_iter {
    loff_t pos;
    unsigned long value;
    unsigned int nameoff; // of the next symbol in kallsyms_names
    char type;
    char name[KSYM_NAME_LEN];
    char module_name[MODULE_NAME_LEN];
    int exported;
};

// Module positions follow the kernel's: with 1000 kernel symbols, position 1003 asks the loader
// for its symbol 3. A negative answer ends the listing.
bool get_ksymbol_mod(struct kallsyms_iter *iter)
{
    if (!module_get_kallsym)
        return false;
    return module_get_kallsym((unsigned)(iter->pos - kernel_sym_count()), &iter->value, &iter->type, iter->name,
                              iter->module_name, &iter->exported) >= 0;
}

void get_ksymbol_core(struct kallsyms_iter *iter)
{
    const struct kallsyms_table *t = &kernel_syms;
    // An empty module name marks the entry as a kernel symbol for s_show.
    iter->module_name[0] = '\0';
    iter->value = ksym_address(t, (unsigned)iter->pos);
    // The type is read before the name because ksym_expand returns the offset of the following
    // name, which leaves nameoff ready for pos + 1.
    iter->type = ksym_type(t, iter->nameoff);
    iter->nameoff = ksym_expand(t, iter->nameoff, iter->name, sizeof(iter->name));
}

void reset_iter(struct kallsyms_iter *iter, loff_t new_pos)
{
    iter->name[0] = '\0';
    // Past the kernel's table nameoff is not used, so it is left at 0. The cleared name keeps
    // s_show from printing a stale entry.
    iter->nameoff = new_pos < kernel_sym_count() ? ksym_symbol_offset(&kernel_syms, (unsigned)new_pos) : 0;
    iter->pos = new_pos;
}

// Following positions read on from the last one; others seek by the markers.
bool update_iter(struct kallsyms_iter *iter, loff_t pos)
{
    // Module positions are stored as given and not advanced; each one is asked for by number.
    if (pos >= kernel_sym_count()) {
        iter->pos = pos;
        return get_ksymbol_mod(iter);
    }
    // After symbol 4 is read, pos is 5: a request for 5 reads on, while a request for 2, as after
    // a seek, goes back through the markers.
    if (pos != iter->pos)
        reset_iter(iter, pos);
    get_ksymbol_core(iter);
    iter->pos++;
    return true;
}

void *s_start(struct seq_file *m, loff_t *pos)
{
    struct kallsyms_iter *iter = (struct kallsyms_iter *)m->private_data;
    if (!update_iter(iter, *pos))
        return nullptr;
    return iter;
}

void *s_next(struct seq_file *m, void *p, loff_t *pos)
{
    (*pos)++;
    if (!update_iter((struct kallsyms_iter *)p, *pos))
        return nullptr;
    return p;
}

void s_stop(struct seq_file *, void *) {}

int s_show(struct seq_file *m, void *p)
{
    struct kallsyms_iter *iter = (struct kallsyms_iter *)p;
    if (!iter->name[0])
        return 0;
    if (iter->module_name[0]) {
        // Exported module symbols are shown in upper case.
        char type = iter->exported ? (char)(iter->type & ~0x20) : (char)(iter->type | 0x20);
        seq_printf(m, "%pK %c %s\t[%s]\n", (void *)iter->value, type, iter->name, iter->module_name);
    } else {
        seq_printf(m, "%pK %c %s\n", (void *)iter->value, iter->type, iter->name);
    }
    return 0;
}

const struct seq_operations kallsyms_op = {
    .start = s_start,
    .stop = s_stop,
    .next = s_next,
    .show = s_show,
};

int kallsyms_open(struct inode *, struct file *file)
{
    struct kallsyms_iter *iter =
        (struct kallsyms_iter *)__seq_open_private(file, &kallsyms_op, sizeof(*iter));
    if (!iter)
        return -ENOMEM;
    // Points the iterator at the first kernel symbol before the first read.
    reset_iter(iter, 0);
    return 0;
}

} // namespace

extern "C" {

const struct file_operations kallsyms_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = kallsyms_open,
    .release = seq_release_private,
};

static int __init kallsyms_init(void)
{
    proc_create("kallsyms", 0444, nullptr, &kallsyms_operations);
    return 0;
}
device_initcall(kallsyms_init);

} // extern "C"
