#pragma once
// Stable merge sort of a list_head list; cmp(priv, a, b) > 0 puts a after b.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS
void list_sort(void *priv, struct list_head *head,
               int (*cmp)(void *priv, struct list_head *a, struct list_head *b));
__END_DECLS
