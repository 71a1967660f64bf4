#pragma once
// Polling: the event bits a file's poll operation reports, the table
// through which it registers its wait queues, and the per-call registry
// that select and poll keep.
#include <karvo/compiler.h>
#include <karvo/ktime.h>
#include <karvo/time64.h>
#include <karvo/types.h>
#include <karvo/wait.h>

struct file;

// Each one guarded: older headers define some of them.
#ifndef POLLIN
#define POLLIN 0x0001
#endif
#ifndef POLLPRI
#define POLLPRI 0x0002
#endif
#ifndef POLLOUT
#define POLLOUT 0x0004
#endif
#ifndef POLLERR
#define POLLERR 0x0008
#endif
#ifndef POLLHUP
#define POLLHUP 0x0010
#endif
#ifndef POLLNVAL
#define POLLNVAL 0x0020
#endif
#ifndef POLLRDNORM
#define POLLRDNORM 0x0040
#endif
#ifndef POLLWRNORM
#define POLLWRNORM 0x0004
#endif
#ifndef POLLRDBAND
#define POLLRDBAND 0x0080
#endif
#ifndef POLLWRBAND
#define POLLWRBAND 0x0100
#endif
#ifndef POLLMSG
#define POLLMSG 0x0400
#endif
#ifndef POLLREMOVE
#define POLLREMOVE 0x1000
#endif
#ifndef POLLRDHUP
#define POLLRDHUP 0x2000
#endif
#define POLL_BUSY_LOOP 0x8000

// The si_code bands of SIGIO.
#ifndef POLL_IN
#define POLL_IN 0x20001
#define POLL_OUT 0x20002
#define POLL_MSG 0x20003
#define POLL_ERR 0x20004
#define POLL_PRI 0x20005
#define POLL_HUP 0x20006
#endif

#ifndef FIONREAD
#define FIONREAD 0x467f
#endif

// What a file's poll operation does with a wait queue it can be woken by.
typedef void (*poll_queue_proc)(struct file *, wait_queue_head_t *, struct poll_table_struct *);

struct poll_table_struct {
    poll_queue_proc _qproc; // null: register nothing (later passes, zero time-outs)
    unsigned long _key;     // the events the caller waits for
};
typedef struct poll_table_struct poll_table;

static inline void poll_wait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
    if (p && p->_qproc && wait_address)
        p->_qproc(filp, wait_address, p);
}

static inline bool poll_does_not_wait(const poll_table *p) { return p == nullptr || p->_qproc == nullptr; }

static inline unsigned long poll_requested_events(const poll_table *p) { return p ? p->_key : ~0UL; }

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc)
{
    pt->_qproc = qproc;
    pt->_key = ~0UL;
}

// One registration: the file it holds, the queue it sits on.
struct poll_table_entry {
    struct file *filp;
    unsigned long key;
    wait_queue_entry_t wait;
    wait_queue_head_t *wait_address;
};

#define N_INLINE_POLL_ENTRIES 18

struct poll_table_page;

// Lives for one select or poll call.
struct poll_wqueues {
    poll_table pt;
    struct poll_table_page *table;
    struct task_struct *polling_task;
    int triggered;
    int error;
    int inline_index;
    struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

__BEGIN_DECLS
void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
int poll_schedule_timeout(struct poll_wqueues *pwq, int state, ktime_t *expires, unsigned long slack);
int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec);
u64 select_estimate_accuracy(struct timespec64 *tv);
int do_select(int n, void *fds, struct timespec64 *end_time);
int core_sys_select(int n, void __user *inp, void __user *outp, void __user *exp, struct timespec64 *end_time);
__END_DECLS
