#pragma once
// The address ranges /proc/kcore shows.
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/spinlock.h>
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
// The areas in the order they were added, and the lock over the list.
extern struct list_head kclist_head;
extern rwlock_t kclist_lock;
// Set until the RAM areas have been made.
extern int kcore_need_update;

void kclist_add(struct kcore_area *new_area, void *addr, size_t size, int type);
__END_DECLS
