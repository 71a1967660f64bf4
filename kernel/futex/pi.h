#pragma once
// The priority-inheritance state of a contended PI futex, the layout of the
// PI word and of the robust-list records that user space shares with the
// kernel, and the PI and robust-list entry points.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/rtmutex.h>
#include <karvo/types.h>
#include "futex.h"

// The PI futex word: the owner's thread id and two flags.
#define FUTEX_WAITERS 0x80000000u    // the owner must unlock through the kernel
#define FUTEX_OWNER_DIED 0x40000000u // the previous owner exited holding it
#define FUTEX_TID_MASK 0x3fffffffu

// Longest robust list walked at exit: ends circular or runaway lists.
#define ROBUST_LIST_LIMIT 2048

// Exists from the first waiter's attach until the last reference goes; its
// rt_mutex is proxy-locked for the futex's owner.
struct futex_pi_state {
    struct list_head list;     // on owner->pi_state_list; empty while unowned
    struct rt_mutex pi_mutex;
    struct task_struct *owner; // null once the owner exited
    atomic_t refcount;
    struct futex_key key;
};

// User memory.  Each entry begins with a link word in the head's `next`
// encoding: the address of the next entry's link word, bit 0 set when that
// entry's futex is a PI futex.
struct robust_list {
    struct robust_list __user *next;
};

struct robust_list_head {
    struct robust_list list;                     // the list is circular through here
    long futex_offset;                           // from an entry's link word to its futex word
    struct robust_list __user *list_op_pending;  // the entry being locked or unlocked, or 0
};
static_assert(sizeof(struct robust_list_head) == 12, "user space sees the robust-list head");

__BEGIN_DECLS
[[nodiscard]] int refill_pi_state_cache(void);
void put_pi_state(struct futex_pi_state *ps);

// Marks a dead owner's robust futex and wakes a waiter of a non-PI one: 0,
// or -1 when the word cannot be read or written.
int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, int pi);
void exit_robust_list(struct task_struct *curr);
void exit_pi_state_list(struct task_struct *curr);
long SyS_set_robust_list(struct robust_list_head __user *head, size_t len);
long sys_get_robust_list(int pid, struct robust_list_head __user *__user *head_ptr, size_t __user *len_ptr);
__END_DECLS
