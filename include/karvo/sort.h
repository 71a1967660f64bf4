#pragma once
// In-place heap sort of arrays.  Not stable; O(n log n) with no extra memory.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS
// swap may be NULL: whole 4- or 8-byte words are then exchanged when the
// element size and the base's alignment allow, bytes otherwise.
void sort(void *base, size_t num, size_t size, int (*cmp)(const void *a, const void *b),
          void (*swap)(void *a, void *b, int size));

void u32_swap(void *a, void *b, int size);
void u64_swap(void *a, void *b, int size);
void generic_swap(void *a, void *b, int size);
__END_DECLS
