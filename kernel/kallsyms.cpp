// Lookups in the kernel's compressed symbol table and the printed symbol
// forms behind %pS.  Addresses outside kernel text go to the module loader.
#include <karvo/errno.h>
#include <karvo/kallsyms.h>
#include <karvo/module.h>
#include <karvo/printk.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

#include "kallsyms_internal.h"

// Made by scripts/kallsyms at link time.  An image linked without a table
// (a bare test image) simply has no kernel symbols.
extern "C" {
// Each table array is weak, so an unlinked one has a null address; ksym_count tests the address of
// kallsyms_num_syms, not its value, for that case.
extern const u32 kallsyms_num_syms __weak;
extern const u32 kallsyms_relative_base __weak;
extern const u32 kallsyms_offsets[] __weak;
extern const u8 kallsyms_names[] __weak;
extern const u32 kallsyms_markers[] __weak;
extern const char kallsyms_token_table[] __weak;
extern const u16 kallsyms_token_index[] __weak;
extern char _stext[], _etext[], _sinittext[], _einittext[];
}

// Bundles the link-time arrays with the text bounds so the ksym_* helpers can work on any table of
// this shape; every kernel-side lookup below passes this one.
static const struct kallsyms_table kernel_table = {
    &kallsyms_num_syms,
    &kallsyms_relative_base,
    kallsyms_offsets,
    kallsyms_names,
    kallsyms_markers,
    kallsyms_token_table,
    kallsyms_token_index,
    (unsigned long)_stext,
    (unsigned long)_etext,
    (unsigned long)_sinittext,
    (unsigned long)_einittext,
};

// Yields 0 when the count is unresolved, which makes ksym_in_table reject every address and sends
// lookups on to the module loader.
static u32 ksym_count(const struct kallsyms_table *t)
{
    return t->num_syms ? *t->num_syms : 0;
}

static bool in_init_text(const struct kallsyms_table *t, unsigned long addr)
{
    // Both bounds are inclusive, so an address equal to einittext still counts as init text.
    return addr >= t->sinittext && addr <= t->einittext;
}

bool ksym_in_table(const struct kallsyms_table *t, unsigned long addr)
{
    if (!ksym_count(t))
        return false;
    return (addr >= t->stext && addr <= t->etext) || in_init_text(t, addr);
}

// idx is not range-checked; callers keep it below ksym_count.
unsigned long ksym_address(const struct kallsyms_table *t, unsigned int idx)
{
    return *t->relative_base + t->offsets[idx];
}

// The first symbol of a run of aliases wins; a symbol reaches up to the next
// one with a greater address, the last one to the end of its text range.
unsigned int ksym_symbol_pos(const struct kallsyms_table *t, unsigned long addr, unsigned long *symbolsize,
                             unsigned long *offset)
{
    unsigned int num = ksym_count(t);
    unsigned int low = 0, high = num;
    // Binary search for the last index whose address is <= addr. With addresses 100,100,200,300
    // and addr 250: low=0/high=4, mid=2 gives low=2, mid=3 gives high=3, result 2. It needs at
    // least one symbol, which ksym_in_table ensures for every caller here.
    while (high - low > 1) {
        unsigned int mid = low + (high - low) / 2;
        if (ksym_address(t, mid) <= addr)
            low = mid;
        else
            high = mid;
    }
    // Steps back over aliases: for addr 150 in the table above, the search ends at 1 and this
    // moves it to 0. The scan below then ends the symbol at 200, so size is 100 and offset 50.
    while (low && ksym_address(t, low - 1) == ksym_address(t, low))
        --low;

    unsigned long symbol_start = ksym_address(t, low);
    unsigned long symbol_end = 0;
    for (unsigned int i = low + 1; i < num; i++) {
        if (ksym_address(t, i) > symbol_start) {
            symbol_end = ksym_address(t, i);
            break;
        }
    }
    // No later symbol with a greater address, so the range ends at whichever text section holds
    // addr.
    if (!symbol_end)
        symbol_end = in_init_text(t, addr) ? t->einittext : t->etext;

    if (symbolsize)
        *symbolsize = symbol_end - symbol_start;
    if (offset)
        *offset = addr - symbol_start;
    return low;
}

// The markers bound the walk to at most 255 entries.
unsigned int ksym_symbol_offset(const struct kallsyms_table *t, unsigned int pos)
{
    // markers[k] is the byte offset of entry 256*k, and each entry is length-prefixed, so pos 515
    // starts at markers[2] and skips 3 entries.
    const u8 *name = &t->names[t->markers[pos >> 8]];
    for (unsigned int i = 0; i < (pos & 0xff); i++)
        name = name + (*name) + 1;
    return (unsigned int)(name - t->names);
}

// Expands the entry at off into result, without its type letter; returns the
// offset of the next entry.
unsigned int ksym_expand(const struct kallsyms_table *t, unsigned int off, char *result, size_t maxlen)
{
    const u8 *data = &t->names[off];
    // The first byte counts the token bytes that follow, so off + len + 1 is where the next entry
    // starts.
    int len = *data++;
    off += len + 1;
    bool skipped_first = false;

    while (len) {
        // Each data byte picks a NUL-terminated token through token_index; the first character of
        // the first token is the type letter, which skipped_first drops.
        const char *tptr = &t->token_table[t->token_index[*data]];
        data++;
        len--;
        while (*tptr) {
            if (skipped_first) {
                // Keeps one byte for the NUL, so at most maxlen-1 characters are stored; with
                // maxlen 0 nothing is written, not even the terminator.
                if (maxlen <= 1)
                    goto tail;
                *result++ = *tptr;
                maxlen--;
            } else {
                skipped_first = true;
            }
            tptr++;
        }
    }
tail:
    if (maxlen)
        *result = '\0';
    return off;
}

char ksym_type(const struct kallsyms_table *t, unsigned int off)
{
    // The type letter is the first character of the token named by the byte after the length byte.
    return t->token_table[t->token_index[t->names[off + 1]]];
}

static const char *table_lookup(const struct kallsyms_table *t, unsigned long addr, unsigned long *symbolsize,
                                unsigned long *offset, char **modname, char *namebuf)
{
    // Both ends are set first, so namebuf reads as a string even if nothing fills it.
    namebuf[KSYM_NAME_LEN - 1] = '\0';
    namebuf[0] = '\0';
    if (ksym_in_table(t, addr)) {
        unsigned int pos = ksym_symbol_pos(t, addr, symbolsize, offset);
        ksym_expand(t, ksym_symbol_offset(t, pos), namebuf, KSYM_NAME_LEN);
        if (modname)
            *modname = nullptr;
        return namebuf;
    }
    // The module hook is tested for a null address; without it, addresses outside kernel text
    // resolve to nullptr.
    if (module_address_lookup)
        return module_address_lookup(addr, symbolsize, offset, modname, namebuf);
    return nullptr;
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
                            char **modname, char *namebuf)
{
    return table_lookup(&kernel_table, addr, symbolsize, offset, modname, namebuf);
}

int kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
    char namebuf[KSYM_NAME_LEN];
    // Only size and offset are wanted, so no name is expanded; namebuf exists only for the module
    // call.
    if (ksym_in_table(&kernel_table, addr)) {
        ksym_symbol_pos(&kernel_table, addr, symbolsize, offset);
        return 1;
    }
    return module_address_lookup && !!module_address_lookup(addr, symbolsize, offset, nullptr, namebuf);
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
    symname[0] = '\0';
    symname[KSYM_NAME_LEN - 1] = '\0';
    if (ksym_in_table(&kernel_table, addr)) {
        unsigned int pos = ksym_symbol_pos(&kernel_table, addr, nullptr, nullptr);
        ksym_expand(&kernel_table, ksym_symbol_offset(&kernel_table, pos), symname, KSYM_NAME_LEN);
        return 0;
    }
    // -ERANGE when the address is outside kernel text and no module lookup is linked.
    return lookup_module_symbol_name ? lookup_module_symbol_name(addr, symname) : -ERANGE;
}

int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname,
                        char *name)
{
    name[0] = '\0';
    name[KSYM_NAME_LEN - 1] = '\0';
    if (ksym_in_table(&kernel_table, addr)) {
        unsigned int pos = ksym_symbol_pos(&kernel_table, addr, size, offset);
        ksym_expand(&kernel_table, ksym_symbol_offset(&kernel_table, pos), name, KSYM_NAME_LEN);
        // Kernel symbols report an empty module name.
        modname[0] = '\0';
        return 0;
    }
    return lookup_module_symbol_attrs ? lookup_module_symbol_attrs(addr, size, offset, modname, name)
                                      : -ERANGE;
}

unsigned long kallsyms_lookup_name(const char *name)
{
    const struct kallsyms_table *t = &kernel_table;
    char namebuf[KSYM_NAME_LEN];
    unsigned int off = 0;
    // Entries are expanded in order from offset 0, each call returning the next offset; the first
    // exact match wins, and 0 means found nowhere.
    for (unsigned int i = 0; i < ksym_count(t); i++) {
        off = ksym_expand(t, off, namebuf, sizeof(namebuf));
        if (strcmp(namebuf, name) == 0)
            return ksym_address(t, i);
    }
    return module_kallsyms_lookup_name ? module_kallsyms_lookup_name(name) : 0;
}

int kallsyms_on_each_symbol(int (*fn)(void *, const char *, struct module *, unsigned long), void *data)
{
    const struct kallsyms_table *t = &kernel_table;
    char namebuf[KSYM_NAME_LEN];
    unsigned int off = 0;
    for (unsigned int i = 0; i < ksym_count(t); i++) {
        off = ksym_expand(t, off, namebuf, sizeof(namebuf));
        // Kernel symbols pass a null module; a nonzero return from fn stops both this walk and the
        // module walk.
        int ret = fn(data, namebuf, nullptr, ksym_address(t, i));
        if (ret != 0)
            return ret;
    }
    return module_kallsyms_on_each_symbol ? module_kallsyms_on_each_symbol(fn, data) : 0;
}

// Looks up address + bias; the offset is reported relative to the address
// given (a return address names the call that ends a function).
int ksym_sprint(const struct kallsyms_table *t, char *buffer, unsigned long address, int bias, bool with_offset)
{
    unsigned long size, offset;
    char *modname;
    // Bias -1 lets a return address just past a function's last call resolve to that function. For
    // f at 0x100 of size 0x100 and address 0x200: the lookup finds 0x1ff at offset 0xff, then
    // offset -= bias makes it 0x100, printing "f+0x100/0x100".
    address += bias;
    const char *name = table_lookup(t, address, &size, &offset, &modname, buffer);
    if (!name)
        return sprintf(buffer, "0x%lx", address - bias);
    // A module lookup may return a name stored elsewhere than buffer.
    if (name != buffer)
        strcpy(buffer, name);
    int len = (int)strlen(buffer);
    offset -= bias;
    if (with_offset)
        len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
    // table_lookup sets modname to nullptr for kernel symbols, so only module symbols get the
    // bracketed suffix.
    if (modname)
        len += sprintf(buffer + len, " [%s]", modname);
    return len;
}

int sprint_symbol(char *buffer, unsigned long address)
{
    return ksym_sprint(&kernel_table, buffer, address, 0, true);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
    return ksym_sprint(&kernel_table, buffer, address, 0, false);
}

int sprint_backtrace(char *buffer, unsigned long address)
{
    return ksym_sprint(&kernel_table, buffer, address, -1, true);
}

void __print_symbol(const char *fmt, unsigned long address)
{
    // KSYM_SYMBOL_LEN has room for the name plus the offset/size and module suffixes that
    // sprint_symbol appends.
    char buffer[KSYM_SYMBOL_LEN];
    sprint_symbol(buffer, address);
    printk(fmt, buffer);
}
