#pragma once
// Reference-counted lists whose iteration survives concurrent removal: an
// iterator holds a reference on the node it stands on, so a node deleted
// meanwhile stays linked (marked dead, invisible to every walk) until the
// iterator moves past it.  The driver core keeps its devices and drivers here.
//
//     for (device *dev : klist_entries(&bus->klist_devices, &device::knode_bus))
//         ...          // the walk's reference is dropped on every way out
#include <karvo/compiler.h>
#include <karvo/container_of.h>
#include <karvo/list.h>
#include <karvo/spinlock.h>
#include <karvo/types.h>

struct klist_node;
struct task_struct;

struct klist {
    spinlock_t lock;            // guards the links and the reference transitions
    struct list_head list;
    // Called outside the lock when a node is added and when it is released.
    void (*get)(struct klist_node *);
    void (*put)(struct klist_node *);
} __aligned(sizeof(void *));

struct klist_node {
    void *owner;                // the klist; bit 0 is the dead mark
    struct list_head link;
    atomic_t ref;
};

struct klist_iter {
    struct klist *klist;
    struct klist_node *cur;     // the node the iterator holds a reference on
};

// On the stack of a task waiting in klist_remove.
struct klist_waiter {
    struct list_head list;
    struct klist_node *node;
    struct task_struct *task;
    int woken;
};

#define KLIST_INIT(_name, _get, _put) \
    { __SPIN_LOCK_UNLOCKED, LIST_HEAD_INIT(_name.list), _get, _put }
#define DEFINE_KLIST(_name, _get, _put) struct klist _name = KLIST_INIT(_name, _get, _put)

__BEGIN_DECLS
void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_behind(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);

// Marks the node dead and drops the list's reference.
void klist_del(struct klist_node *n);
// The same, then sleeps until the node is unlinked.  Process context only.
void klist_remove(struct klist_node *n);
bool klist_node_attached(struct klist_node *n);

void klist_iter_init(struct klist *k, struct klist_iter *i);
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
void klist_iter_exit(struct klist_iter *i);
struct klist_node *klist_next(struct klist_iter *i);
struct klist_node *klist_prev(struct klist_iter *i);

extern spinlock_t klist_remove_lock;
extern struct list_head klist_remove_waiters;
__END_DECLS

#ifdef __cplusplus

// A walk over the live records of a klist; its reference on the current
// node is dropped when the range goes out of scope, however the loop ends.
template <typename T> class klist_entries {
public:
    klist_entries(struct klist *k, struct klist_node T::*member) : offset_(member_offset(member))
    {
        klist_iter_init(k, &iter_);
    }
    ~klist_entries() { klist_iter_exit(&iter_); }
    klist_entries(const klist_entries &) = delete;
    klist_entries &operator=(const klist_entries &) = delete;

    struct iterator {
        klist_entries *range;
        struct klist_node *pos;
        T *operator*() const
        {
            return reinterpret_cast<T *>(reinterpret_cast<char *>(pos) - range->offset_);
        }
        iterator &operator++()
        {
            pos = klist_next(&range->iter_);
            return *this;
        }
        bool operator!=(const iterator &o) const { return pos != o.pos; }
    };

    iterator begin() { return { this, klist_next(&iter_) }; }
    iterator end() { return { this, nullptr }; }

private:
    struct klist_iter iter_;
    size_t offset_;
};

#endif
