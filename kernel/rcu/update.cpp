// The switches that decide when synchronous grace periods are expedited and
// when expedited requests fall back to normal ones, and the boot phases
// that drive them.
#include "tree.h"

#include <karvo/atomic.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kstrtox.h>
#include <karvo/moduleparam.h>
#include <karvo/notifier.h>
#include <karvo/sprintf.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcupdate."

// The power-management events that expedite grace periods meanwhile.
#define RCU_PM_HIBERNATION_PREPARE 0x0001
#define RCU_PM_POST_HIBERNATION 0x0002
#define RCU_PM_SUSPEND_PREPARE 0x0003
#define RCU_PM_POST_SUSPEND 0x0004

extern "C" {

int rcu_expedited;
int rcu_normal;
int rcu_normal_after_boot;
atomic_t rcu_expedited_nesting;

} // extern "C"

module_param(rcu_expedited, int, 0);
module_param(rcu_normal, int, 0);
module_param(rcu_normal_after_boot, int, 0);

extern "C" {

bool rcu_gp_is_expedited(void)
{
    return rcu_expedited || atomic_read(&rcu_expedited_nesting) || rcu_scheduler_active == 1;
}

bool rcu_gp_is_normal(void)
{
    return READ_ONCE(rcu_normal) && rcu_scheduler_active != 1;
}

void rcu_expedite_gp(void)
{
    atomic_inc(&rcu_expedited_nesting);
}

void rcu_unexpedite_gp(void)
{
    atomic_dec(&rcu_expedited_nesting);
}

void rcu_end_inkernel_boot(void)
{
    if (rcu_normal_after_boot)
        WRITE_ONCE(rcu_normal, 1);
}

int rcu_pm_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
    switch (action) {
    case RCU_PM_HIBERNATION_PREPARE:
    case RCU_PM_SUSPEND_PREPARE:
        if (nr_cpu_ids <= 256)
            rcu_expedite_gp();
        break;
    case RCU_PM_POST_HIBERNATION:
    case RCU_PM_POST_SUSPEND:
        if (nr_cpu_ids <= 256)
            rcu_unexpedite_gp();
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

void rcu_test_sync_prims(void);

int __init rcu_exp_runtime_mode(void)
{
    rcu_test_sync_prims();
    rcu_scheduler_active = 2;
    rcu_test_sync_prims();
    return 0;
}
core_initcall(rcu_exp_runtime_mode);

// The kernel directory's "rcu_expedited" and "rcu_normal" files: the value
// as "%d\n"; a write takes an integer in any base, or fails with -EINVAL
// and leaves the value alone.
namespace {

ssize_t rcu_switch_show(const int *var, char *buf)
{
    return scnprintf(buf, 4096, "%d\n", READ_ONCE(*var));
}

ssize_t rcu_switch_store(int *var, const char *buf, size_t count)
{
    int val;
    if (kstrtoint(buf, 0, &val))
        return -EINVAL;
    WRITE_ONCE(*var, val);
    return (ssize_t)count;
}

} // namespace

ssize_t rcu_expedited_show(char *buf)
{
    return rcu_switch_show(&rcu_expedited, buf);
}

ssize_t rcu_expedited_store(const char *buf, size_t count)
{
    return rcu_switch_store(&rcu_expedited, buf, count);
}

ssize_t rcu_normal_show(char *buf)
{
    return rcu_switch_show(&rcu_normal, buf);
}

ssize_t rcu_normal_store(const char *buf, size_t count)
{
    return rcu_switch_store(&rcu_normal, buf, count);
}

} // extern "C"
