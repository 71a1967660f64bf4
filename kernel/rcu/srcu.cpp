// Sleepable RCU.  A callback moves new_cbs -> first_check -> (first check
// of the idle bank, flip) second_check -> (second check) done_cbs ->
// invoked.  Exactly one owner (the work item or one synchronous caller)
// advances the batches while `running` is set; queue_lock guards only
// new_cbs and running.
#include <asm/irqflags.h>
#include <karvo/bottom_half.h>
#include <karvo/bug.h>
#include <karvo/cpumask.h>
#include <karvo/delay.h>
#include <karvo/errno.h>
#include <karvo/missing.h>
#include <karvo/percpu.h>
#include <karvo/printk.h>
#include <karvo/rcupdate_wait.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/smp.h>
#include <karvo/srcu.h>
#include <karvo/timer.h>
#include <karvo/workqueue.h>

// SRCU_CALLBACK_BATCH caps the callbacks run per work pass; the retry delay goes to udelay between
// reader checks; the try counts bound the checks made on a bank before giving up.
#define SRCU_CALLBACK_BATCH 10
#define SRCU_INTERVAL 1
#define SRCU_RETRY_CHECK_DELAY 5
#define SYNCHRONIZE_SRCU_TRYCOUNT 2
#define SYNCHRONIZE_SRCU_EXP_TRYCOUNT 12

extern "C" {

// Weak declaration: the queue can be missing, so srcu_have_work_queues tests its address as well
// as its value.
extern struct workqueue_struct *system_power_efficient_wq __weak;

namespace {

// A batch is a singly linked list whose tail points at the last next field, or at head when empty;
// appending costs one store, and a batch is empty when tail == &head.
void rcu_batch_init(struct rcu_batch *b)
{
    b->head = nullptr;
    b->tail = &b->head;
}

void rcu_batch_queue(struct rcu_batch *b, struct callback_head *head)
{
    *b->tail = head;
    b->tail = &head->next;
}

bool rcu_batch_empty(const struct rcu_batch *b)
{
    return b->tail == &b->head;
}

struct callback_head *rcu_batch_dequeue(struct rcu_batch *b)
{
    if (rcu_batch_empty(b))
        return nullptr;
    struct callback_head *head = b->head;
    b->head = head->next;
    // When the last entry is removed, the tail is reset so it no longer points into the removed
    // node.
    if (b->tail == &head->next)
        rcu_batch_init(b);
    return head;
}

// Appends all of from to to, and empties from.
void rcu_batch_move(struct rcu_batch *to, struct rcu_batch *from)
{
    if (rcu_batch_empty(from))
        return;
    *to->tail = from->head;
    to->tail = from->tail;
    rcu_batch_init(from);
}

struct srcu_struct_array *srcu_cpu(struct srcu_struct *sp, unsigned int cpu)
{
    return per_cpu_ptr(sp->counters, cpu);
}

// seq[idx] counts each entry into bank idx and only grows; readers[idx] counts the readers
// currently inside.
unsigned long srcu_readers_seq_idx(struct srcu_struct *sp, int idx)
{
    unsigned long sum = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        sum += READ_ONCE(srcu_cpu(sp, cpu)->seq[idx]);
    return sum;
}

unsigned long srcu_readers_active_idx(struct srcu_struct *sp, int idx)
{
    unsigned long sum = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        sum += READ_ONCE(srcu_cpu(sp, cpu)->readers[idx]);
    return sum;
}

// No reader of bank idx remains, and none slipped in while the counters
// were summed.
bool srcu_readers_active_idx_check(struct srcu_struct *sp, int idx)
{
    // A reader that enters while the readers sum is taken raises seq, so a matching seq sum before
    // and after proves the zero was real; this pairs with the readers-then-barrier-then-seq order
    // in __srcu_read_lock.
    unsigned long seq = srcu_readers_seq_idx(sp, idx);
    smp_mb();
    if (srcu_readers_active_idx(sp, idx) != 0)
        return false;
    smp_mb();
    return srcu_readers_seq_idx(sp, idx) == seq;
}

// Makes up to trycount checks, with a short delay between them when udelay is available; a
// trycount of 1 means a single check.
bool try_check_zero(struct srcu_struct *sp, int idx, int trycount)
{
    for (;;) {
        if (srcu_readers_active_idx_check(sp, idx))
            return true;
        if (--trycount <= 0)
            return false;
        if (__udelay)
            udelay(SRCU_RETRY_CHECK_DELAY);
    }
}

void srcu_flip(struct srcu_struct *sp)
{
    // Raising completed flips its low bit, so new readers go into the other bank.
    WRITE_ONCE(sp->completed, sp->completed + 1);
}

void srcu_advance_batches(struct srcu_struct *sp, int trycount)
{
    if (rcu_batch_empty(&sp->first_check) && rcu_batch_empty(&sp->second_check))
        return;
    // idx is the bank new readers do not use. Example: completed 4 sends new readers to bank 0, so
    // bank 1 is checked; once it is clear, second_check is done, and after a flip to 5 the
    // first_check callbacks wait on bank 0.
    int idx = 1 ^ (sp->completed & 1);
    if (!try_check_zero(sp, idx, trycount))
        return;
    rcu_batch_move(&sp->done_cbs, &sp->second_check);
    if (rcu_batch_empty(&sp->first_check))
        return;
    srcu_flip(sp);
    rcu_batch_move(&sp->second_check, &sp->first_check);
    // At least two checks are made on the bank just flipped away from, whose readers may still be
    // leaving.
    if (trycount < 2)
        trycount = 2;
    if (!try_check_zero(sp, idx ^ 1, trycount))
        return;
    rcu_batch_move(&sp->done_cbs, &sp->second_check);
}

void srcu_invoke_callbacks(struct srcu_struct *sp)
{
    // At most SRCU_CALLBACK_BATCH callbacks run per pass, each with bottom halves disabled;
    // srcu_reschedule queues another pass for the rest.
    for (int i = 0; i < SRCU_CALLBACK_BATCH; i++) {
        struct callback_head *head = rcu_batch_dequeue(&sp->done_cbs);
        if (!head)
            break;
        local_bh_disable();
        head->func(head);
        local_bh_enable();
    }
}

bool srcu_have_work_queues(void)
{
    return queue_delayed_work_on && &system_power_efficient_wq && system_power_efficient_wq;
}

void srcu_queue_work(struct srcu_struct *sp, unsigned long delay)
{
    if (!srcu_have_work_queues()) {
        // Without work queues the next synchronous caller processes the
        // batches; until then queued callbacks wait.
        call_missing("the work queues: SRCU callbacks wait for the next synchronize_srcu");
        return;
    }
    // A null timer function means the delayed work was never set up; init_srcu_struct clears it.
    if (!sp->work.timer.function) {
        init_timer_key(&sp->work.timer, TIMER_IRQSAFE, nullptr, nullptr);
        sp->work.timer.function = delayed_work_timer_fn;
        sp->work.timer.data = (unsigned long)&sp->work;
    }
    queue_delayed_work_on(WORK_CPU_UNBOUND, system_power_efficient_wq, &sp->work, delay);
}

bool srcu_all_empty(struct srcu_struct *sp)
{
    return rcu_batch_empty(&sp->new_cbs) && rcu_batch_empty(&sp->first_check) &&
           rcu_batch_empty(&sp->second_check) && rcu_batch_empty(&sp->done_cbs);
}

void srcu_reschedule(struct srcu_struct *sp)
{
    bool pending = true;
    // The unlocked check is repeated under queue_lock so running is cleared only if no call_srcu
    // queued anything meanwhile; otherwise that callback would see running set and never start the
    // work.
    if (srcu_all_empty(sp)) {
        unsigned long flags;
        spin_lock_irqsave(&sp->queue_lock, flags);
        if (srcu_all_empty(sp)) {
            sp->running = false;
            pending = false;
        }
        spin_unlock_irqrestore(&sp->queue_lock, flags);
    }
    if (!pending)
        return;
    // Without work queues, running is cleared so the next synchronous caller can become the owner.
    if (!srcu_have_work_queues()) {
        unsigned long flags;
        spin_lock_irqsave(&sp->queue_lock, flags);
        sp->running = false;
        spin_unlock_irqrestore(&sp->queue_lock, flags);
        return;
    }
    srcu_queue_work(sp, SRCU_INTERVAL);
}

void __synchronize_srcu(struct srcu_struct *sp, int trycount)
{
    struct rcu_synchronize rcu;
    struct callback_head *head = &rcu.head;
    init_completion(&rcu.completion);
    head->next = nullptr;
    head->func = wakeme_after_rcu;
    bool done = false;
    bool own_queues = !srcu_have_work_queues();

    spin_lock_irq(&sp->queue_lock);
    // The caller that finds running clear becomes the owner and drives the batches itself;
    // otherwise its callback goes into new_cbs and it waits for the owner.
    if (!sp->running) {
        sp->running = true;
        if (own_queues)
            rcu_batch_move(&sp->first_check, &sp->new_cbs);
        rcu_batch_queue(&sp->first_check, head);
        spin_unlock_irq(&sp->queue_lock);

        srcu_advance_batches(sp, trycount);
        if (own_queues) {
            // Nothing else drives the batches: keep at it until this
            // caller's grace period is over, running what ends before it.
            while (!done) {
                while (!rcu_batch_empty(&sp->done_cbs)) {
                    struct callback_head *cb = rcu_batch_dequeue(&sp->done_cbs);
                    if (cb == head) {
                        done = true;
                        break;
                    }
                    local_bh_disable();
                    cb->func(cb);
                    local_bh_enable();
                }
                if (done)
                    break;
                // Readers of the domain may be sleeping: let them run.
                if (yield)
                    yield();
                srcu_advance_batches(sp, trycount);
            }
        } else if (!rcu_batch_empty(&sp->done_cbs)) {
            // With work queues, running was clear only when every batch was empty, so the only
            // entry that can be done is this caller's own.
            BUG_ON(sp->done_cbs.head != head);
            rcu_batch_dequeue(&sp->done_cbs);
            done = true;
        }
        srcu_reschedule(sp);
    } else {
        rcu_batch_queue(&sp->new_cbs, head);
        spin_unlock_irq(&sp->queue_lock);
    }
    if (!done)
        wait_for_completion(&rcu.completion);
}

} // namespace

int init_srcu_struct(struct srcu_struct *sp)
{
    sp->completed = 0;
    spin_lock_init(&sp->queue_lock);
    sp->running = false;
    rcu_batch_init(&sp->new_cbs);
    rcu_batch_init(&sp->first_check);
    rcu_batch_init(&sp->second_check);
    rcu_batch_init(&sp->done_cbs);
    INIT_WORK(&sp->work.work, process_srcu);
    sp->work.timer.function = nullptr;
    sp->work.wq = nullptr;
    sp->work.cpu = 0;
    // Each CPU gets its own pair of reader counters; allocation failure returns -ENOMEM.
    sp->counters = (struct srcu_struct_array *)__alloc_percpu(sizeof(struct srcu_struct_array),
                                                              __alignof__(struct srcu_struct_array));
    return sp->counters ? 0 : -ENOMEM;
}

void cleanup_srcu_struct(struct srcu_struct *sp)
{
    // Counters are not freed while any reader holds either bank.
    if (WARN_ON(srcu_readers_active_idx(sp, 0) + srcu_readers_active_idx(sp, 1)))
        return;
    free_percpu(sp->counters);
    sp->counters = nullptr;
}

int __srcu_read_lock(struct srcu_struct *sp)
{
    // The returned bank must be passed to __srcu_read_unlock; the barrier orders the readers
    // increment before the seq increment that srcu_readers_active_idx_check depends on.
    int idx = READ_ONCE(sp->completed) & 0x1;
    struct srcu_struct_array *c = srcu_cpu(sp, smp_processor_id());
    WRITE_ONCE(c->readers[idx], c->readers[idx] + 1);
    smp_mb();
    WRITE_ONCE(c->seq[idx], c->seq[idx] + 1);
    return idx;
}

void __srcu_read_unlock(struct srcu_struct *sp, int idx)
{
    // The barrier keeps the critical section's accesses before the decrement; interrupts are off
    // so nothing on this CPU can interleave with the non-atomic update.
    smp_mb();
    unsigned long flags = arch_local_irq_save();
    struct srcu_struct_array *c = srcu_cpu(sp, smp_processor_id());
    WRITE_ONCE(c->readers[idx], c->readers[idx] - 1);
    arch_local_irq_restore(flags);
}

void call_srcu(struct srcu_struct *sp, struct callback_head *head, rcu_callback_t func)
{
    head->next = nullptr;
    head->func = func;
    unsigned long flags;
        spin_lock_irqsave(&sp->queue_lock, flags);
    rcu_batch_queue(&sp->new_cbs, head);
    // Only the call that sets running queues the work; without work queues srcu_queue_work only
    // reports that they are missing.
    bool start = !sp->running && srcu_have_work_queues();
    if (start)
        sp->running = true;
    spin_unlock_irqrestore(&sp->queue_lock, flags);
    if (start || !srcu_have_work_queues())
        srcu_queue_work(sp, 0);
}

void synchronize_srcu(struct srcu_struct *sp)
{
    // The expedited try count is used only when expedited grace periods are on and normal ones are
    // not forced.
    __synchronize_srcu(sp, (rcu_gp_is_expedited() && !rcu_gp_is_normal()) ? SYNCHRONIZE_SRCU_EXP_TRYCOUNT
                                                                            : SYNCHRONIZE_SRCU_TRYCOUNT);
}

void synchronize_srcu_expedited(struct srcu_struct *sp)
{
    __synchronize_srcu(sp, SYNCHRONIZE_SRCU_EXP_TRYCOUNT);
}

void srcu_barrier(struct srcu_struct *sp)
{
    // The barrier is one full synchronous grace period.
    synchronize_srcu(sp);
}

unsigned long srcu_batches_completed(struct srcu_struct *sp)
{
    return sp->completed;
}

void process_srcu(struct work_struct *work)
{
    struct srcu_struct *sp = container_of(work, struct srcu_struct, work.work);
    // The unlocked peek can miss a callback queued just after it; srcu_reschedule then sees
    // new_cbs non-empty and queues another pass.
    if (!rcu_batch_empty(&sp->new_cbs)) {
        spin_lock_irq(&sp->queue_lock);
        rcu_batch_move(&sp->first_check, &sp->new_cbs);
        spin_unlock_irq(&sp->queue_lock);
    }
    // The work item makes one reader check per bank before giving up, and retries SRCU_INTERVAL
    // later through srcu_reschedule.
    srcu_advance_batches(sp, 1);
    srcu_invoke_callbacks(sp);
    srcu_reschedule(sp);
}

} // extern "C"
