#pragma once
// Small integer IDs.  The IDR maps each allocated ID to a pointer and finds
// it again without locks; the IDA only hands IDs out, keeping one bit per ID
// in 128-byte chunks hung from an IDR.  Both give the lowest free ID at or
// above the start asked for.  The caller serialises allocation and removal
// (the simple IDA calls take one global lock); lookups run under RCU.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/percpu.h>
#include <karvo/rcupdate.h>
#include <karvo/spinlock.h>
#include <karvo/types.h>

#define IDR_BITS 6
#define IDR_SIZE (1 << IDR_BITS)
#define IDR_MASK ((1 << IDR_BITS) - 1)
// IDs are non-negative ints.
#define MAX_IDR_SHIFT ((int)sizeof(int) * 8 - 1)
#define MAX_IDR_BIT (1U << MAX_IDR_SHIFT)
#define MAX_IDR_LEVEL ((MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS)
// Two layers per possible level.
#define MAX_IDR_FREE (MAX_IDR_LEVEL * 2)
static_assert(MAX_IDR_LEVEL == 6 && MAX_IDR_FREE == 12, "six layers of 64 slots cover 31 bits");

struct idr_layer {
    int prefix; // the first ID this layer covers
    int layer;  // distance from the leaves
    struct idr_layer *slots[IDR_SIZE]; // children, or the user's pointers in a leaf
    int count;  // non-empty slots
    union {
        // Bit s: slot s in use (leaf), or nothing free under it (inner layer).
        unsigned long full_bits[IDR_SIZE / BITS_PER_LONG];
        struct rcu_head rcu_head;
    };
};

struct idr {
    struct idr_layer *hint; // the leaf of the latest allocation
    struct idr_layer *top;
    int layers;
    int cyclic_next;
    spinlock_t lock; // guards the private free list only
    int free_count;
    struct idr_layer *free_list;
};

#define IDR_INIT(name) { nullptr, nullptr, 0, 0, __SPIN_LOCK_UNLOCKED, 0, nullptr }
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)

// One IDA chunk: its busy count and 992 bits in 128 bytes.
#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(long) - 1)
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * sizeof(long) * 8)
struct ida_bitmap {
    int busy_count;
    unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(struct ida_bitmap) == IDA_CHUNK_SIZE && IDA_BITMAP_BITS == 992, "992 IDs per chunk");

struct ida {
    struct idr idr;
    struct ida_bitmap *spare_bitmap;
};

#define IDA_INIT(name) { IDR_INIT((name).idr), nullptr }
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

__BEGIN_DECLS
DECLARE_PER_CPU(struct idr_layer *, idr_preload_head);
DECLARE_PER_CPU(int, idr_preload_cnt);

void idr_init_cache(void);
void idr_init(struct idr *idp);
void idr_preload(gfp_t gfp_mask);
[[nodiscard]] int idr_alloc(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
[[nodiscard]] int idr_alloc_cyclic(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
void *idr_find_slowpath(struct idr *idp, int id);
void *idr_replace(struct idr *idp, void *ptr, int id);
void idr_remove(struct idr *idp, int id);
int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data);
int idr_has_entry(int id, void *p, void *data);
bool idr_is_empty(struct idr *idp);
void *idr_get_next(struct idr *idp, int *nextid);
void idr_destroy(struct idr *idp);

void ida_init(struct ida *ida);
int ida_pre_get(struct ida *ida, gfp_t gfp_mask);
int ida_get_new_above(struct ida *ida, int starting_id, int *p_id);
void ida_remove(struct ida *ida, int id);
void ida_destroy(struct ida *ida);
int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask);
void ida_simple_remove(struct ida *ida, unsigned int id);
__END_DECLS

// The kernel is not preemptible: the reserve stays this CPU's until the
// allocation, as long as the caller does not sleep.
static inline void idr_preload_end(void) {}

// Two loads and a compare for IDs near the latest allocation.
static inline void *idr_find(struct idr *idr, int id)
{
    struct idr_layer *hint = rcu_dereference_raw(idr->hint);
    if (hint && (id & ~IDR_MASK) == hint->prefix)
        return rcu_dereference_raw(hint->slots[id & IDR_MASK]);
    return idr_find_slowpath(idr, id);
}

static inline int ida_get_new(struct ida *ida, int *p_id)
{
    return ida_get_new_above(ida, 0, p_id);
}

#define idr_for_each_entry(idp, entry, id) \
    for (id = 0; ((entry) = (__typeof__(entry))idr_get_next((idp), &(id))) != nullptr; ++id)

#ifdef __cplusplus
// An IDR of T pointers: lookups come back typed.
template <typename T>
class typed_idr {
public:
    typed_idr() : idr_(IDR_INIT(idr_)) {}
    typed_idr(const typed_idr &) = delete;
    typed_idr &operator=(const typed_idr &) = delete;
    ~typed_idr() { idr_destroy(&idr_); }

    [[nodiscard]] int alloc(T *ptr, int start, int end, gfp_t gfp) { return idr_alloc(&idr_, ptr, start, end, gfp); }
    [[nodiscard]] int alloc_cyclic(T *ptr, int start, int end, gfp_t gfp)
    {
        return idr_alloc_cyclic(&idr_, ptr, start, end, gfp);
    }
    T *find(int id) { return static_cast<T *>(idr_find(&idr_, id)); }
    T *replace(T *ptr, int id) { return static_cast<T *>(idr_replace(&idr_, ptr, id)); }
    void remove(int id) { idr_remove(&idr_, id); }
    struct idr *raw() { return &idr_; }

private:
    struct idr idr_;
};
#endif
