#pragma once
// The address ranges /proc/kcore shows.
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/types.h>

enum kcore_type {
    KCORE_VMALLOC = 1,
    KCORE_RAM = 2,
    KCORE_RAM_EXTRA = 3, // treated as RAM when RAM is replaced; none is made here
};

struct kcore_area {
    struct list_head link;
    u32 addr;
    u32 size;
    int type;
};

__BEGIN_DECLS
void kclist_add(struct kcore_area *new_area, void *addr, size_t size, int type);
__END_DECLS
