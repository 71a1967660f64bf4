#pragma once
// Exception tables: where the fault handlers resume after a faulting access
// at a known instruction.  Tables are sorted by insn, as unsigned numbers.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct exception_table_entry {
    u32 insn;  // address of an instruction that may fault
    u32 fixup; // where to continue when it does
};
static_assert(sizeof(struct exception_table_entry) == 8, "the image and modules store 8-byte entries");

struct module;

__BEGIN_DECLS
int cmp_ex(const void *a, const void *b);
void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish);
// Binary search over the inclusive range first..last.
const struct exception_table_entry *search_extable(const struct exception_table_entry *first,
                                                   const struct exception_table_entry *last,
                                                   unsigned long value);
void trim_init_extable(struct module *m);
__END_DECLS
