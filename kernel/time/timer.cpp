// The timer wheel.  Each CPU has one wheel of 9 levels x 64 buckets; a timer
// is placed once, on the first level whose reach covers its distance, and is
// never cascaded: a long timer simply fires with its level's coarse
// granularity.  Arming, re-arming and deleting are O(1); the TIMER softirq
// looks at one bucket per level and tick, and at level L only every 8^L ticks.
//
// Lock order: a wheel's lock is taken with interrupts off.  Moving a timer
// between wheels drops the old wheel's lock before taking the new one; only
// the hot-plug hand-over holds two (the surviving CPU's first).
#include <karvo/bitops.h>
#include <karvo/bug.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/interrupt.h>
#include <karvo/irqflags.h>
#include <karvo/jiffies.h>
#include <karvo/list.h>
#include <karvo/missing.h>
#include <karvo/poison.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/smp.h>
#include <karvo/softirq.h>
#include <karvo/spinlock.h>
#include <karvo/timer.h>
#include <asm/bitops.h>
#include <karvo/container_of.h>
#include "timer_base.h"

#ifndef cpu_relax
#define cpu_relax() barrier()
#endif

extern "C" {

// The high-resolution timers ride on the tick until their CPU switches.
// Weak, like the softirq calls below, so that images which only arm wheel
// timers (the slab reaper's, a driver's) do not pull in the clock code.
void hrtimer_run_queues(void) __weak;
// Weak here so that images which only arm and cancel timers (their wheels
// run by hand) need not carry the softirq code.
void open_softirq(int nr, void (*action)(struct softirq_action *)) __weak;
void raise_softirq(unsigned int nr) __weak;

struct timer_base timer_bases[NR_CPUS];

} // extern "C"

namespace {

// The tick count, or 0 before the tick code is linked in.
inline unsigned long now_jiffies()
{
    return jiffies_or_zero();
}

inline unsigned int timer_get_idx(const struct timer_list *timer)
{
    return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
}

inline void timer_set_idx(struct timer_list *timer, unsigned int idx)
{
    timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

inline struct timer_base *get_timer_cpu_base(u32 flags)
{
    return &timer_bases[flags & TIMER_CPUMASK];
}

inline struct timer_base *this_cpu_base()
{
    return &timer_bases[smp_processor_id()];
}

inline void set_pending(struct timer_base *base, unsigned int idx)
{
    base->pending_map[idx / 32] |= 1ul << (idx % 32);
}

inline void clear_pending(struct timer_base *base, unsigned int idx)
{
    base->pending_map[idx / 32] &= ~(1ul << (idx % 32));
}

inline bool test_and_clear_pending(struct timer_base *base, unsigned int idx)
{
    unsigned long bit = 1ul << (idx % 32);
    bool was = base->pending_map[idx / 32] & bit;
    base->pending_map[idx / 32] &= ~bit;
    return was;
}

void enqueue_timer(struct timer_base *base, struct timer_list *timer, unsigned int idx)
{
    hlist_add_head(&timer->links, &base->vectors[idx]);
    set_pending(base, idx);
    timer_set_idx(timer, idx);
}

void __internal_add_timer(struct timer_base *base, struct timer_list *timer)
{
    enqueue_timer(base, timer, calc_wheel_index(timer->expires, base->clk));
}

// Takes the timer off its bucket.  The bucket's pending bit goes only when
// the bucket itself empties: a timer on the softirq's private expiry list
// has a back-link that is not the bucket head and leaves the bit alone.
int detach_if_pending(struct timer_list *timer, struct timer_base *base, bool clear)
{
    if (!timer_pending(timer))
        return 0;
    unsigned int idx = timer_get_idx(timer);
    if (!timer->links.next && timer->links.prev_link == &base->vectors[idx].first)
        clear_pending(base, idx);
    __hlist_del(&timer->links);
    if (clear)
        timer->links.prev_link = nullptr;
    timer->links.next = (struct hlist_node *)LIST_POISON2;
    return 1;
}

// Locks the wheel that holds the timer now.  The CPU number in the flags
// may change only under the old wheel's lock with the migrating bit set, so
// a locker that sees the same flags after taking the lock holds the right one.
struct timer_base *lock_timer_base(struct timer_list *timer, unsigned long *flags) __no_thread_safety_analysis
{
    for (;;) {
        u32 tf = READ_ONCE(timer->flags);
        if (!(tf & TIMER_MIGRATING)) {
            struct timer_base *base = get_timer_cpu_base(tf);
            raw_spin_lock_irqsave(&base->lock, *flags);
            if (READ_ONCE(timer->flags) == tf)
                return base;
            raw_spin_unlock_irqrestore(&base->lock, *flags);
        }
        cpu_relax();
    }
}

// Moves a timer (not on any bucket) from base to target: the old lock goes
// first, interrupts stay off across the switch.
struct timer_base *switch_base(struct timer_list *timer, struct timer_base *base,
                               struct timer_base *target) __no_thread_safety_analysis
{
    timer->flags |= TIMER_MIGRATING;
    raw_spin_unlock(&base->lock);
    raw_spin_lock(&target->lock);
    WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | target->cpu);
    return target;
}

int __mod_timer(struct timer_list *timer, unsigned long expires, bool pending_only) __no_thread_safety_analysis
{
    BUG_ON(!timer->function);

    struct timer_base *base;
    unsigned long flags = 0;
    unsigned long clk = 0;
    unsigned int idx = ~0u;

    if (timer_pending(timer)) {
        if (timer->expires == expires)
            return 1;
        base = lock_timer_base(timer, &flags);
        clk = base->clk;
        idx = calc_wheel_index(expires, clk);
        // Same bucket: only the expiry changes, even on another CPU's wheel.
        if (timer_pending(timer) && idx == timer_get_idx(timer)) {
            timer->expires = expires;
            raw_spin_unlock_irqrestore(&base->lock, flags);
            return 1;
        }
    } else {
        base = lock_timer_base(timer, &flags);
    }

    int ret = detach_if_pending(timer, base, false);
    if (!ret && pending_only) {
        raw_spin_unlock_irqrestore(&base->lock, flags);
        return 0;
    }

    // A timer whose callback runs on its old wheel stays there, so that
    // del_timer_sync still finds it.
    struct timer_base *target = this_cpu_base();
    if (base != target && base->running != timer)
        base = switch_base(timer, base, target);

    timer->expires = expires;
    if (idx != ~0u && base->clk == clk)
        enqueue_timer(base, timer, idx);
    else
        __internal_add_timer(base, timer);

    raw_spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

void call_timer_fn(struct timer_list *timer, void (*fn)(unsigned long), unsigned long data)
{
    int count = preempt_count();
    fn(data);
    if (count != preempt_count()) {
        WARN_ONCE(1, "timer: %pF preempt leak: %08x -> %08x\n", (void *)fn, (unsigned)count,
                  (unsigned)preempt_count());
        // Restore the count so that the rest of the softirq runs in the
        // context it expects.
        *preempt_count_ptr() = count;
    }
    (void)timer;
}

// Moves the due buckets of every level whose turn it is to heads[];
// returns the number of levels looked at.
int collect_expired_timers(struct timer_base *base, struct hlist_head *heads)
{
    unsigned long clk = base->clk;
    int levels = 0;
    for (unsigned int lvl = 0; lvl < LVL_DEPTH; lvl++) {
        unsigned int idx = lvl * LVL_SIZE + (clk & (LVL_SIZE - 1));
        if (test_and_clear_pending(base, idx)) {
            struct hlist_head *vec = &base->vectors[idx];
            heads[lvl].first = vec->first;
            if (vec->first)
                vec->first->prev_link = &heads[lvl].first;
            vec->first = nullptr;
            levels = (int)lvl + 1;
        }
        if (clk & ((1u << LVL_CLK_SHIFT) - 1))
            break;
        clk >>= LVL_CLK_SHIFT;
    }
    return levels;
}

void expire_timers(struct timer_base *base, struct hlist_head *head) __no_thread_safety_analysis
{
    while (head->first) {
        struct timer_list *timer = container_of(head->first, struct timer_list, links);
        base->running = timer;
        detach_if_pending(timer, base, true);
        void (*fn)(unsigned long) = timer->function;
        unsigned long data = timer->data;
        if (timer->flags & TIMER_IRQSAFE) {
            raw_spin_unlock(&base->lock);
            call_timer_fn(timer, fn, data);
            raw_spin_lock(&base->lock);
        } else {
            raw_spin_unlock_irq(&base->lock);
            call_timer_fn(timer, fn, data);
            raw_spin_lock_irq(&base->lock);
        }
    }
}

void run_timer_softirq(struct softirq_action *)
{
    __run_timers(this_cpu_base(), now_jiffies());
}

unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
    unsigned long original = j;
    unsigned long skew = 3ul * (unsigned long)cpu;
    j += skew;
    unsigned long rem = j % HZ;
    if (rem < HZ / 4 && !force_up)
        j -= rem;
    else
        j = j - rem + HZ;
    j -= skew;
    return time_after(j, now_jiffies()) ? j : original;
}

} // namespace

extern "C" {

unsigned int calc_wheel_index(unsigned long expires, unsigned long clk)
{
    unsigned long delta = expires - clk;
    for (unsigned int lvl = 0; lvl < LVL_DEPTH - 1; lvl++) {
        unsigned int shift = lvl * LVL_CLK_SHIFT;
        if (delta < ((LVL_SIZE - 1ul) << shift))
            return lvl * LVL_SIZE + (((expires + (1ul << shift)) >> shift) & (LVL_SIZE - 1));
    }
    // An expiry in the past goes to the bucket the next run processes.
    if ((long)delta < 0)
        return clk & (LVL_SIZE - 1);
    if (delta >= WHEEL_TIMEOUT_CUTOFF)
        expires = clk + WHEEL_TIMEOUT_MAX;
    const unsigned int shift = (LVL_DEPTH - 1) * LVL_CLK_SHIFT;
    return (LVL_DEPTH - 1) * LVL_SIZE + (((expires + (1ul << shift)) >> shift) & (LVL_SIZE - 1));
}

void __run_timers(struct timer_base *base, unsigned long now) __no_thread_safety_analysis
{
    if (time_before(now, base->clk))
        return;
    struct hlist_head heads[LVL_DEPTH];
    raw_spin_lock_irq(&base->lock);
    while (time_after_eq(now, base->clk)) {
        for (auto &h : heads)
            h.first = nullptr;
        int levels = collect_expired_timers(base, heads);
        base->clk++;
        while (levels--)
            expire_timers(base, &heads[levels]);
    }
    base->running = nullptr;
    raw_spin_unlock_irq(&base->lock);
}

void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name,
                    struct lock_class_key *key)
{
    (void)name;
    (void)key;
    timer->links.prev_link = nullptr;
    timer->flags = flags | smp_processor_id();
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
    return __mod_timer(timer, expires, false);
}

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
    return __mod_timer(timer, expires, true);
}

void add_timer(struct timer_list *timer)
{
    BUG_ON(timer_pending(timer));
    mod_timer(timer, timer->expires);
}

void add_timer_on(struct timer_list *timer, int cpu) __no_thread_safety_analysis
{
    BUG_ON(timer_pending(timer) || !timer->function);
    struct timer_base *target = &timer_bases[cpu];
    unsigned long flags;
    struct timer_base *base = lock_timer_base(timer, &flags);
    if (base != target)
        base = switch_base(timer, base, target);
    __internal_add_timer(base, timer);
    raw_spin_unlock_irqrestore(&base->lock, flags);
}

int del_timer(struct timer_list *timer) __no_thread_safety_analysis
{
    if (!timer_pending(timer))
        return 0;
    unsigned long flags;
    struct timer_base *base = lock_timer_base(timer, &flags);
    int ret = detach_if_pending(timer, base, true);
    raw_spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int try_to_del_timer_sync(struct timer_list *timer) __no_thread_safety_analysis
{
    unsigned long flags;
    struct timer_base *base = lock_timer_base(timer, &flags);
    int ret = -1;
    if (base->running != timer)
        ret = detach_if_pending(timer, base, true);
    raw_spin_unlock_irqrestore(&base->lock, flags);
    return ret;
}

int del_timer_sync(struct timer_list *timer)
{
    // Waiting for a callback that runs with interrupts on would deadlock a
    // hard interrupt that arrived on top of it.
    WARN_ON(in_irq() && !(timer->flags & TIMER_IRQSAFE));
    for (;;) {
        int ret = try_to_del_timer_sync(timer);
        if (ret >= 0)
            return ret;
        cpu_relax();
    }
}

unsigned long __round_jiffies(unsigned long j, int cpu)
{
    return round_jiffies_common(j, cpu, false);
}

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
    unsigned long j0 = now_jiffies();
    return round_jiffies_common(j + j0, cpu, false) - j0;
}

unsigned long round_jiffies(unsigned long j)
{
    return round_jiffies_common(j, (int)smp_processor_id(), false);
}

unsigned long round_jiffies_relative(unsigned long j)
{
    return __round_jiffies_relative(j, (int)smp_processor_id());
}

unsigned long __round_jiffies_up(unsigned long j, int cpu)
{
    return round_jiffies_common(j, cpu, true);
}

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
    unsigned long j0 = now_jiffies();
    return round_jiffies_common(j + j0, cpu, true) - j0;
}

unsigned long round_jiffies_up(unsigned long j)
{
    return round_jiffies_common(j, (int)smp_processor_id(), true);
}

unsigned long round_jiffies_up_relative(unsigned long j)
{
    return __round_jiffies_up_relative(j, (int)smp_processor_id());
}

void run_local_timers(void)
{
    if (hrtimer_run_queues)
        hrtimer_run_queues();
    if (time_after_eq(now_jiffies(), this_cpu_base()->clk) && raise_softirq)
        raise_softirq(TIMER_SOFTIRQ);
}

int timers_dead_cpu(unsigned int cpu) __no_thread_safety_analysis
{
    BUG_ON(cpu_online(cpu));
    struct timer_base *new_base = this_cpu_base();
    struct timer_base *old_base = &timer_bases[cpu];
    raw_spin_lock_irq(&new_base->lock);
    raw_spin_lock(&old_base->lock);
    BUG_ON(old_base->running);
    for (unsigned int i = 0; i < WHEEL_SIZE; i++) {
        struct hlist_head *head = &old_base->vectors[i];
        while (head->first) {
            struct timer_list *timer = container_of(head->first, struct timer_list, links);
            detach_if_pending(timer, old_base, false);
            timer->flags = (timer->flags & ~TIMER_BASEMASK) | new_base->cpu;
            __internal_add_timer(new_base, timer);
        }
    }
    raw_spin_unlock(&old_base->lock);
    raw_spin_unlock_irq(&new_base->lock);
    return 0;
}

void init_timers(void)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        struct timer_base *base = &timer_bases[cpu];
        raw_spin_lock_init(&base->lock);
        base->cpu = cpu;
        base->clk = now_jiffies();
    }
    if (open_softirq)
        open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
    else
        call_missing("the softirqs: the timer wheel's expiry");
}

} // extern "C"
