// System-core operations: state saved and restored with one CPU running
// and interrupts off, and the last stop at power-off.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/irqflags.h>
#include <karvo/list.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/syscore_ops.h>

extern "C" {
// Declared weak, so when nothing in the image defines it, its address is null; the suspend path
// tests the address before calling it.
bool pm_wakeup_pending(void) __weak;
// Also weak: debug_calls reads the flag only after checking that its address is non-null.
extern bool initcall_debug __weak;
}

namespace {

// Registered operations in registration order; suspend and shutdown walk it from the tail, and
// resume walks it from the head.
LIST_HEAD(syscore_ops_list);
DEFINE_MUTEX(syscore_ops_lock);

bool debug_calls(void)
{
    // False when no definition of the flag exists, so debug logging is then off.
    return &initcall_debug && initcall_debug;
}

} // namespace

extern "C" {

// Appends at the tail under the lock, so the newest registration is suspended and shut down first
// and resumed last.
void register_syscore_ops(struct syscore_ops *ops)
{
    mutex_lock(&syscore_ops_lock);
    list_add_tail(&ops->node, &syscore_ops_list);
    mutex_unlock(&syscore_ops_lock);
}

void unregister_syscore_ops(struct syscore_ops *ops)
{
    mutex_lock(&syscore_ops_lock);
    list_del(&ops->node);
    mutex_unlock(&syscore_ops_lock);
}

// Returns -EBUSY before calling any callback when a wakeup is pending. Otherwise it stops at the
// first nonzero suspend result and returns it. Example: A, B, C registered; suspend runs C, then
// B; B fails; the forward walk passes A, marks B and resumes C only.
int syscore_suspend(void)
{
    if (pm_wakeup_pending && pm_wakeup_pending())
        return -EBUSY;
    WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core suspend.\n");
    int ret = 0;
    struct syscore_ops *failed = nullptr;
    for (struct syscore_ops *ops : list_entries_reverse(&syscore_ops_list, &syscore_ops::node)) {
        // Operations with no suspend callback take no part in either walk.
        if (!ops->suspend)
            continue;
        if (debug_calls())
            pr_info("PM: Calling %pF\n", (void *)ops->suspend);
        ret = ops->suspend();
        if (ret) {
            failed = ops;
            break;
        }
        WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", (void *)ops->suspend);
    }
    if (!failed)
        return 0;
    pr_err("PM: System core suspend callback %pF failed.\n", (void *)failed->suspend);
    // Resume the ones suspended before the failure: those after it in the list.
    bool after = false;
    for (struct syscore_ops *ops : list_entries(&syscore_ops_list, &syscore_ops::node)) {
        if (after && ops->resume)
            ops->resume();
        if (ops == failed)
            after = true;
    }
    return ret;
}

// Runs the resume callbacks head to tail, the reverse of the suspend order, and skips operations
// that have none.
void syscore_resume(void)
{
    WARN_ONCE(!irqs_disabled(), "Interrupts enabled before system core resume.\n");
    for (struct syscore_ops *ops : list_entries(&syscore_ops_list, &syscore_ops::node)) {
        if (!ops->resume)
            continue;
        if (debug_calls())
            pr_info("PM: Calling %pF\n", (void *)ops->resume);
        ops->resume();
        WARN_ONCE(!irqs_disabled(), "Interrupts enabled after %pF\n", (void *)ops->resume);
    }
}

// Takes the list lock, unlike suspend and resume, and calls the shutdown callbacks newest first.
void syscore_shutdown(void)
{
    mutex_lock(&syscore_ops_lock);
    for (struct syscore_ops *ops : list_entries_reverse(&syscore_ops_list, &syscore_ops::node)) {
        if (!ops->shutdown)
            continue;
        if (debug_calls())
            pr_info("PM: Calling %pF\n", (void *)ops->shutdown);
        ops->shutdown();
    }
    mutex_unlock(&syscore_ops_lock);
}

} // extern "C"
