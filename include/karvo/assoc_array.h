#pragma once
// Associative arrays: a 16-way radix tree over caller keys of any length,
// read 32 bits at a time through the caller's operations, holding caller
// objects as leaves.  Readers need only RCU; every change is prepared as an
// edit with all its memory allocated, then applied under the owner's lock as
// a short run of ordered stores.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct assoc_array_ptr; // tagged: leaf, node or shortcut

struct assoc_array {
    struct assoc_array_ptr *root;
    unsigned long total_leaves;
};

struct assoc_array_ops {
    // The 32-bit chunk of the key that holds bit `level`.
    unsigned long (*get_key_chunk)(const void *index_key, int level);
    unsigned long (*get_object_key_chunk)(const void *object, int level);
    bool (*compare_object)(const void *object, const void *index_key);
    // The first bit at which the object's key and the index key differ.
    int (*diff_objects)(const void *object, const void *index_key);
    void (*free_object)(void *object);
};

struct assoc_array_edit;

__BEGIN_DECLS
int assoc_array_iterate(const struct assoc_array *array, int (*iterator)(const void *object, void *data),
                        void *data);
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops, const void *index_key);
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops);
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
                                            const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
                                            const void *index_key);
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops);
void assoc_array_apply_edit(struct assoc_array_edit *edit);
void assoc_array_cancel_edit(struct assoc_array_edit *edit);
// Keeps the objects for which iterator returns true, which takes whatever
// reference a kept object needs: the old tree is destroyed afterwards with
// free_object for every object it held.
[[nodiscard]] int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
                                 bool (*iterator)(void *object, void *data), void *data);
__END_DECLS

static inline void assoc_array_init(struct assoc_array *array)
{
    array->root = nullptr;
    array->total_leaves = 0;
}
