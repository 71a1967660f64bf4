#pragma once
// Completions: one side waits until an event has happened, the other signals
// it once (complete) or for good (complete_all).  Each successful wait or try
// consumes one signal.  The waits sleep in task context with interrupts
// enabled; complete and complete_all may be called from any context.
#include <karvo/compiler.h>
#include <karvo/types.h>
#include <karvo/wait.h>

struct completion {
    unsigned int done; // signals not yet consumed; guarded by wait.lock
    struct wait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

// What complete_all adds: later waits all succeed at once.
#define COMPLETION_ALL_DONE 0x7fffffffu

static inline void init_completion(struct completion *x)
{
    x->done = 0;
    init_waitqueue_head(&x->wait);
}

// Re-arms a completion nobody waits on.
static inline void reinit_completion(struct completion *x)
{
    x->done = 0;
}

__BEGIN_DECLS
void complete(struct completion *x);
void complete_all(struct completion *x);
void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
// 0 after a time-out, else the jiffies left (at least 1).
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_interruptible(struct completion *x);
// -ERESTARTSYS, 0 after a time-out, or the jiffies left.
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_killable(struct completion *x);
long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);
bool try_wait_for_completion(struct completion *x);
// True when a signal is there and no complete() is still inside the lock,
// so the completion will not be touched again by the signaller.
bool completion_done(struct completion *x);
__END_DECLS
