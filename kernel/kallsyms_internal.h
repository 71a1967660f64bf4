#pragma once
// The compressed symbol table as the lookups see it.  The kernel's table is
// one instance; the tests build small ones of their own.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct kallsyms_table {
    const u32 *num_syms;
    const u32 *relative_base;
    const u32 *offsets;
    const u8 *names;
    const u32 *markers;
    const char *token_table;
    const u16 *token_index;
    // Text ranges, inclusive at both ends.
    unsigned long stext, etext, sinittext, einittext;
};

bool ksym_in_table(const struct kallsyms_table *t, unsigned long addr);
unsigned long ksym_address(const struct kallsyms_table *t, unsigned int idx);
unsigned int ksym_symbol_pos(const struct kallsyms_table *t, unsigned long addr, unsigned long *symbolsize,
                             unsigned long *offset);
unsigned int ksym_symbol_offset(const struct kallsyms_table *t, unsigned int pos);
unsigned int ksym_expand(const struct kallsyms_table *t, unsigned int off, char *result, size_t maxlen);
char ksym_type(const struct kallsyms_table *t, unsigned int off);
int ksym_sprint(const struct kallsyms_table *t, char *buffer, unsigned long address, int bias, bool with_offset);
