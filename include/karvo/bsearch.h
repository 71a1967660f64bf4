#pragma once
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS
// Binary search of a sorted array; cmp(key, element).  Any one of equal
// elements may be returned; NULL when none matches.
void *bsearch(const void *key, const void *base, size_t num, size_t size,
              int (*cmp)(const void *key, const void *elt));
__END_DECLS
