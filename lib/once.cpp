// Run-once sections.  One lock serves every site: sections are rare and
// short, and the static key keeps finished sites from reaching it at all.
#include <karvo/bug.h>
#include <karvo/container_of.h>
#include <karvo/once.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/workqueue.h>

extern "C" {
DEFINE_SPINLOCK(once_lock);
}

namespace {

struct once_work {
    struct work_struct work;
    struct static_key *key;
};

void once_deferred(struct work_struct *w)
{
    struct once_work *work = container_of(w, struct once_work, work);
    struct static_key *key = work->key;
    BUG_ON(!static_key_enabled(key));
    if (static_key_slow_dec) {
        static_key_slow_dec(key);
    } else {
        // Without branch patching the key is only its count.
        printk_once(KERN_DEBUG "once: no jump-label code in this image, key count dropped directly\n");
        atomic_dec(&key->enabled);
    }
    kfree(work);
}

// The key may only be switched off from process context; a failed
// allocation leaves it on, which the done flag makes harmless.
void once_disable_jump(struct static_key *key)
{
    if (!queue_work_on || !&system_wq) {
        printk_once(KERN_DEBUG "once: no work queues in this image, static keys stay on\n");
        return;
    }
    struct once_work *w = (struct once_work *)kmalloc(sizeof(*w), GFP_ATOMIC);
    if (!w)
        return;
    INIT_WORK(&w->work, once_deferred);
    w->key = key;
    schedule_work(&w->work);
}

} // namespace

extern "C" {

bool __do_once_start(bool *done, unsigned long *flags) __no_thread_safety_analysis
{
    spin_lock_irqsave(&once_lock, *flags);
    if (*done) {
        spin_unlock_irqrestore(&once_lock, *flags);
        // Keep the compiler from using a stale copy of *flags after the call.
        barrier();
        return false;
    }
    return true;
}

void __do_once_done(bool *done, struct static_key *once_key, unsigned long *flags) __no_thread_safety_analysis
{
    *done = true;
    spin_unlock_irqrestore(&once_lock, *flags);
    once_disable_jump(once_key);
}

} // extern "C"
