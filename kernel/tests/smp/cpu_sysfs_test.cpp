// The files through which user space drives CPU hot-plug and the work
// queues' attributes, read and written through a sysfs mount the way a
// program would: the refusals, the CPU going down and up through its
// "online" and "target" files, a startup step made to fail and rolled
// back, and a queue's limit, nice value and CPU mask taking effect.
#include <karvo/atomic.h>
#include <karvo/cpu.h>
#include <karvo/cpuhotplug.h>
#include <karvo/delay.h>
#include <karvo/errno.h>
#include <karvo/kstrtox.h>
#include <karvo/ktest.h>
#include <karvo/smp.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/workqueue.h>

#include "../../../fs/sysfs/tests/vfs_files.h"
#include "two_cpus.h"

namespace {

using namespace vfs_files;

struct vfsmount *sys_mnt;

// An earlier suite may have left CPU 1 down.
int hotplug_suite_init(struct ktest *t)
{
    sys_mnt = mount_type("sysfs");
    if (!sys_mnt) {
        ktest_skip(t, "sysfs is not in this image");
        return 0;
    }
    return bring_up_cpu1(t);
}

void suite_exit(struct ktest *)
{
    if (sys_mnt)
        kern_unmount(sys_mnt);
    sys_mnt = nullptr;
}

// The text of a file, or the error as text, so that a comparison shows both.
const char *text_of(const char *name)
{
    static char buf[4096];
    ssize_t n = read_all(sys_mnt, name, buf, sizeof(buf));
    if (n < 0)
        strcpy(buf, "<read failed>");
    return buf;
}

ssize_t put(const char *name, const char *text)
{
    return write_text(sys_mnt, name, text);
}

#define CPU_DIR "devices/system/cpu/"

// ---- CPU hot-plug

void refusals_leave_both_cpus_up(struct ktest *t)
{
    static const struct {
        const char *file;
        const char *text;
        ssize_t err;
    } cases[] = {
        {CPU_DIR "cpu1/hotplug/target", "100", -EINVAL},  // a step between the two ends
        {CPU_DIR "cpu1/hotplug/target", "135", -EINVAL},
        {CPU_DIR "cpu1/hotplug/target", "188", -EINVAL},
        {CPU_DIR "cpu1/hotplug/target", "one", -EINVAL},
        {CPU_DIR "cpu0/hotplug/target", "0", -EBUSY},     // the boot CPU stays
        {CPU_DIR "cpu0/online", "0", -EBUSY},
        {CPU_DIR "cpu1/hotplug/fail", "89", -EINVAL},     // cpu:bringup cannot be undone
        {CPU_DIR "cpu1/hotplug/fail", "90", -EINVAL},     // idle:dead has no startup
        {CPU_DIR "cpu1/hotplug/fail", "188", -EINVAL},
        {CPU_DIR "cpu1/hotplug/fail", "-1", -EINVAL},
    };
    for (const auto &c : cases) {
        ssize_t n = put(c.file, c.text);
        if (n != c.err) {
            ktest_log_str(t, c.file);
            ktest_log_str(t, " <- ");
            ktest_log_str(t, c.text);
            ktest_log_str(t, "\n");
        }
        KTEST_EXPECT_EQ(t, n, c.err);
    }
    KTEST_EXPECT_STREQ(t, text_of(CPU_DIR "cpu0/hotplug/state"), "187\n");
    KTEST_EXPECT_STREQ(t, text_of(CPU_DIR "cpu1/hotplug/state"), "187\n");
    KTEST_EXPECT_STREQ(t, text_of(CPU_DIR "cpu1/hotplug/fail"), "0\n");
    KTEST_EXPECT_STREQ(t, text_of(CPU_DIR "online"), "0-1\n");
    KTEST_EXPECT_EQ(t, num_online_cpus(), 2u);
}

void states_file_lists_the_named_steps(struct ktest *t)
{
    const char *states = text_of(CPU_DIR "hotplug/states");
    KTEST_EXPECT_EQ(t, strncmp(states, "  0: offline\n  1: threads:prepare\n", 34), 0);
    static const char *const lines[] = {"\n 38: workqueue:prepare\n", "\n 89: cpu:bringup\n 90: idle:dead\n",
                                        "\n133: ap:online\n134: cpu:teardown\n136: smpboot/threads:online\n",
                                        "\n186: sched:active\n187: online\n"};
    for (const char *line : lines) {
        if (!strstr(states, line)) {
            ktest_log_str(t, "missing:");
            ktest_log_str(t, line);
        }
        KTEST_EXPECT_NOT_NULL(t, strstr(states, line));
    }
    // The last line is the last step.
    const char *last = "\n187: online\n";
    size_t len = strlen(states), last_len = strlen(last);
    KTEST_EXPECT_TRUE(t, len > last_len && !strcmp(states + len - last_len, last));
}

// Down and up through both files, each agreeing with the other: a CPU the
// "target" file took down comes back through "online".
void target_and_online_files_move_cpu1(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, put(CPU_DIR "cpu1/hotplug/target", "0\n"), (ssize_t)2);
    KTEST_EXPECT_FALSE(t, cpu_online(1));
    KTEST_EXPECT_STREQ(t, text_of(CPU_DIR "cpu1/hotplug/state"), "0\n");
    KTEST_EXPECT_STREQ(t, text_of(CPU_DIR "cpu1/hotplug/target"), "0\n");
    KTEST_EXPECT_STREQ(t, text_of(CPU_DIR "cpu1/online"), "0\n");
    KTEST_EXPECT_STREQ(t, text_of(CPU_DIR "online"), "0\n");
    KTEST_EXPECT_STREQ(t, text_of(CPU_DIR "offline"), "1\n");

    KTEST_ASSERT_EQ(t, put(CPU_DIR "cpu1/online", "1"), (ssize_t)1);
    KTEST_EXPECT_TRUE(t, cpu_online(1));
    KTEST_EXPECT_STREQ(t, text_of(CPU_DIR "cpu1/hotplug/state"), "187\n");

    KTEST_ASSERT_EQ(t, put(CPU_DIR "cpu1/online", "0"), (ssize_t)1);
    KTEST_EXPECT_FALSE(t, cpu_online(1));
    KTEST_EXPECT_STREQ(t, text_of(CPU_DIR "cpu1/hotplug/state"), "0\n");

    KTEST_ASSERT_EQ(t, put(CPU_DIR "cpu1/hotplug/target", "187"), (ssize_t)3);
    KTEST_EXPECT_TRUE(t, cpu_online(1));
    KTEST_EXPECT_STREQ(t, text_of(CPU_DIR "cpu1/online"), "1\n");
    KTEST_EXPECT_STREQ(t, text_of(CPU_DIR "online"), "0-1\n");
    bring_up_cpu1(t);
}

struct counted_step {
    atomic_t up[NR_CPUS], down[NR_CPUS];
};

counted_step step_calls;

int counted_startup(unsigned int cpu)
{
    atomic_inc(&step_calls.up[cpu]);
    return 0;
}

int counted_teardown(unsigned int cpu)
{
    atomic_inc(&step_calls.down[cpu]);
    return 0;
}

int read_int(const char *name)
{
    int v = -1;
    if (kstrtoint(text_of(name), 10, &v))
        return -1;
    return v;
}

// A failing step ends the bring-up with its error and leaves the CPU below
// it with the steps between undone; the failure is spent, so the next
// bring-up goes through.
void failing_startup_rolls_back(struct ktest *t)
{
    memset(&step_calls, 0, sizeof(step_calls));
    int ap_step = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "ktest/sysfs:online", counted_startup,
                                            counted_teardown);
    KTEST_ASSERT_GT(t, ap_step, (int)CPUHP_AP_ONLINE_DYN - 1);

    char num[16];
    KTEST_ASSERT_EQ(t, put(CPU_DIR "cpu1/hotplug/target", "0"), (ssize_t)1);
    // CPU 1 was above the new step: going down ran its teardown.
    KTEST_EXPECT_EQ(t, atomic_read(&step_calls.down[1]), 1);
    memset(&step_calls, 0, sizeof(step_calls));

    // A step the controlling CPU runs: nothing of the AP side ever ran.
    KTEST_EXPECT_EQ(t, put(CPU_DIR "cpu1/hotplug/fail", "40"), (ssize_t)2);
    KTEST_EXPECT_EQ(t, read_int(CPU_DIR "cpu1/hotplug/fail"), 40);
    KTEST_EXPECT_EQ(t, put(CPU_DIR "cpu1/hotplug/target", "187"), (ssize_t)-EAGAIN);
    KTEST_EXPECT_FALSE(t, cpu_online(1));
    KTEST_EXPECT_EQ(t, read_int(CPU_DIR "cpu1/hotplug/state"), 0);
    KTEST_EXPECT_EQ(t, read_int(CPU_DIR "cpu1/hotplug/fail"), 0);
    KTEST_EXPECT_EQ(t, atomic_read(&step_calls.up[1]), 0);

    // A step CPU 1 runs itself once online: everything CPU 1 had gone
    // through comes down again, the CPU with it, and ours never went up.
    snprintf(num, sizeof(num), "%d", ap_step);
    KTEST_EXPECT_EQ(t, put(CPU_DIR "cpu1/hotplug/fail", num), (ssize_t)strlen(num));
    KTEST_EXPECT_EQ(t, put(CPU_DIR "cpu1/hotplug/target", "187"), (ssize_t)-EAGAIN);
    KTEST_EXPECT_EQ(t, read_int(CPU_DIR "cpu1/hotplug/state"), 0);
    KTEST_EXPECT_FALSE(t, cpu_online(1));
    KTEST_EXPECT_FALSE(t, cpu_active(1));
    KTEST_EXPECT_EQ(t, atomic_read(&step_calls.up[1]), 0);
    KTEST_EXPECT_EQ(t, atomic_read(&step_calls.down[1]), 0);

    KTEST_EXPECT_EQ(t, put(CPU_DIR "cpu1/hotplug/target", "187"), (ssize_t)3);
    KTEST_EXPECT_TRUE(t, cpu_active(1));
    KTEST_EXPECT_EQ(t, read_int(CPU_DIR "cpu1/hotplug/state"), 187);
    KTEST_EXPECT_EQ(t, atomic_read(&step_calls.up[1]), 1);
    KTEST_EXPECT_EQ(t, atomic_read(&step_calls.up[0]), 0);

    cpuhp_remove_state_nocalls(ap_step);
    bring_up_cpu1(t);
}

const struct ktest_case hotplug_sysfs_cases[] = {
    KTEST_CASE(refusals_leave_both_cpus_up),
    KTEST_CASE(states_file_lists_the_named_steps),
    KTEST_CASE(target_and_online_files_move_cpu1),
    KTEST_CASE(failing_startup_rolls_back),
    {},
};

KTEST_SUITE_FULL(smp_hotplug_sysfs, hotplug_sysfs_cases, hotplug_suite_init, suite_exit);

// ---- work queues

#define WQ_DIR "bus/workqueue/devices/"

struct workqueue_struct *bound_wq, *unbound_wq, *unbound_wq2;

int wq_suite_init(struct ktest *t)
{
    sys_mnt = mount_type("sysfs");
    if (!sys_mnt) {
        ktest_skip(t, "sysfs is not in this image");
        return 0;
    }
    bound_wq = alloc_workqueue("ktest_bound", WQ_SYSFS, 0);
    unbound_wq = alloc_workqueue("ktest_unbound", WQ_SYSFS | WQ_UNBOUND, 0);
    unbound_wq2 = alloc_workqueue("ktest_unbound2", WQ_SYSFS | WQ_UNBOUND, 0);
    if (!bound_wq || !unbound_wq || !unbound_wq2) {
        ktest_log_str(t, "could not make the queues");
        return -ENOMEM;
    }
    return bring_up_cpu1(t);
}

void wq_suite_exit(struct ktest *t)
{
    struct workqueue_struct **queues[] = {&bound_wq, &unbound_wq, &unbound_wq2};
    for (struct workqueue_struct **wq : queues) {
        if (*wq)
            destroy_workqueue(*wq);
        *wq = nullptr;
    }
    suite_exit(t);
}

void queue_files_show_their_kind(struct ktest *t)
{
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_bound/per_cpu"), "1\n");
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_bound/max_active"), "256\n");
    char buf[64];
    // The attributes of the shared pools belong to unbound queues only.
    static const char *const unbound_only[] = {"nice", "cpumask", "numa", "pool_ids"};
    for (const char *name : unbound_only) {
        char path[64];
        snprintf(path, sizeof(path), WQ_DIR "ktest_bound/%s", name);
        KTEST_EXPECT_EQ(t, read_all(sys_mnt, path, buf, sizeof(buf)), (ssize_t)-ENOENT);
    }
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_unbound/per_cpu"), "0\n");
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_unbound/max_active"), "256\n");
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_unbound/nice"), "0\n");
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_unbound/cpumask"), "3\n");
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_unbound/numa"), "1\n");
    KTEST_EXPECT_EQ(t, strncmp(text_of(WQ_DIR "ktest_unbound/pool_ids"), "0:", 2), 0);
    KTEST_EXPECT_STREQ(t, text_of("devices/virtual/workqueue/cpumask"), "3\n");
}

void bad_values_are_refused(struct ktest *t)
{
    static const struct {
        const char *file;
        const char *text;
    } cases[] = {
        {WQ_DIR "ktest_bound/max_active", "0"},
        {WQ_DIR "ktest_bound/max_active", "-4"},
        {WQ_DIR "ktest_bound/max_active", "many"},
        {WQ_DIR "ktest_unbound/nice", "20"},
        {WQ_DIR "ktest_unbound/nice", "-21"},
        {WQ_DIR "ktest_unbound/nice", "low"},
        {WQ_DIR "ktest_unbound/cpumask", "0"},
        {WQ_DIR "ktest_unbound/cpumask", "4"},  // no such CPU
        {WQ_DIR "ktest_unbound/cpumask", "xyz"},
        {WQ_DIR "ktest_unbound/numa", "yes"},
        {"devices/virtual/workqueue/cpumask", "0\n"},
    };
    for (const auto &c : cases) {
        ssize_t n = put(c.file, c.text);
        if (n != -EINVAL) {
            ktest_log_str(t, c.file);
            ktest_log_str(t, " <- ");
            ktest_log_str(t, c.text);
            ktest_log_str(t, "\n");
        }
        KTEST_EXPECT_EQ(t, n, (ssize_t)-EINVAL);
    }
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_bound/max_active"), "256\n");
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_unbound/nice"), "0\n");
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_unbound/cpumask"), "3\n");
    KTEST_EXPECT_STREQ(t, text_of("devices/virtual/workqueue/cpumask"), "3\n");
}

struct limited {
    struct work_struct work[6];
    atomic_t running;
    volatile int most;
};

limited lim;

void sleeping_item(struct work_struct *)
{
    int now = atomic_inc_return(&lim.running);
    if (now > lim.most)
        lim.most = now;
    // Sleeping lets the pool start the next item, up to the limit.
    msleep(20);
    atomic_dec(&lim.running);
}

// Six sleeping items on one CPU's pool: as many run at once as the limit
// written into the file allows.
void max_active_limits_running_items(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, put(WQ_DIR "ktest_bound/max_active", "3\n"), (ssize_t)2);
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_bound/max_active"), "3\n");
    memset(&lim, 0, sizeof(lim));
    for (auto &w : lim.work) {
        INIT_WORK(&w, sleeping_item);
        queue_work_on(1, bound_wq, &w);
    }
    flush_workqueue(bound_wq);
    KTEST_EXPECT_EQ(t, lim.most, 3);
    KTEST_EXPECT_EQ(t, put(WQ_DIR "ktest_bound/max_active", "256"), (ssize_t)3);
}

int pool_id_of(const char *queue)
{
    char path[64];
    snprintf(path, sizeof(path), WQ_DIR "%s/pool_ids", queue);
    const char *ids = text_of(path);
    int id = -1;
    if (strncmp(ids, "0:", 2) || kstrtoint(ids + 2, 10, &id))
        return -1;
    return id;
}

struct where_ran {
    struct work_struct work;
    volatile int cpu;
    volatile int nice;
};

where_ran wr;

void note_where(struct work_struct *)
{
    wr.cpu = smp_processor_id();
    // Nice 0 is static priority 120.
    wr.nice = current->static_prio - 120;
}

// Equal attributes share one pool; new items run in the pool the written
// attributes chose.
void unbound_attributes_choose_the_pool(struct ktest *t)
{
    int first = pool_id_of("ktest_unbound");
    KTEST_ASSERT_GE(t, first, 0);
    KTEST_EXPECT_EQ(t, pool_id_of("ktest_unbound2"), first);

    KTEST_ASSERT_EQ(t, put(WQ_DIR "ktest_unbound/nice", "-5"), (ssize_t)2);
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_unbound/nice"), "-5\n");
    int niced = pool_id_of("ktest_unbound");
    KTEST_EXPECT_NE(t, niced, first);
    KTEST_EXPECT_EQ(t, put(WQ_DIR "ktest_unbound2/nice", "-5\n"), (ssize_t)3);
    KTEST_EXPECT_EQ(t, pool_id_of("ktest_unbound2"), niced);

    KTEST_ASSERT_EQ(t, put(WQ_DIR "ktest_unbound/cpumask", "2"), (ssize_t)1);
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_unbound/cpumask"), "2\n");
    KTEST_EXPECT_NE(t, pool_id_of("ktest_unbound"), niced);
    for (int i = 0; i < 3; i++) {
        INIT_WORK(&wr.work, note_where);
        wr.cpu = -100;
        wr.nice = -100;
        queue_work(unbound_wq, &wr.work);
        flush_work(&wr.work);
        KTEST_EXPECT_EQ(t, wr.cpu, 1);
        KTEST_EXPECT_EQ(t, wr.nice, -5);
    }

    KTEST_EXPECT_EQ(t, put(WQ_DIR "ktest_unbound/numa", "0"), (ssize_t)1);
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_unbound/numa"), "0\n");
    KTEST_EXPECT_EQ(t, put(WQ_DIR "ktest_unbound/numa", "7"), (ssize_t)1);
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_unbound/numa"), "1\n");

    // Back to the first attributes: back to the first pool.
    KTEST_EXPECT_EQ(t, put(WQ_DIR "ktest_unbound/nice", "0"), (ssize_t)1);
    KTEST_EXPECT_EQ(t, put(WQ_DIR "ktest_unbound/cpumask", "3"), (ssize_t)1);
    KTEST_EXPECT_EQ(t, pool_id_of("ktest_unbound"), first);
}

// The global mask narrows every unbound queue's pool and leaves the
// queue's own mask as written.
void global_cpumask_narrows_unbound_queues(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, put("devices/virtual/workqueue/cpumask", "1\n"), (ssize_t)2);
    KTEST_EXPECT_STREQ(t, text_of("devices/virtual/workqueue/cpumask"), "1\n");
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_unbound/cpumask"), "3\n");
    for (int i = 0; i < 3; i++) {
        INIT_WORK(&wr.work, note_where);
        wr.cpu = -1;
        queue_work(unbound_wq, &wr.work);
        flush_work(&wr.work);
        KTEST_EXPECT_EQ(t, wr.cpu, 0);
    }
    // A queue mask outside the global one is kept, and the queue runs on
    // the global mask.
    KTEST_EXPECT_EQ(t, put(WQ_DIR "ktest_unbound/cpumask", "2"), (ssize_t)1);
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_unbound/cpumask"), "2\n");
    INIT_WORK(&wr.work, note_where);
    wr.cpu = -1;
    queue_work(unbound_wq, &wr.work);
    flush_work(&wr.work);
    KTEST_EXPECT_EQ(t, wr.cpu, 0);

    KTEST_EXPECT_EQ(t, put(WQ_DIR "ktest_unbound/cpumask", "3"), (ssize_t)1);
    KTEST_EXPECT_EQ(t, put("devices/virtual/workqueue/cpumask", "3"), (ssize_t)1);
    KTEST_EXPECT_STREQ(t, text_of("devices/virtual/workqueue/cpumask"), "3\n");
}

// A destroyed queue leaves the bus.
void destroyed_queue_leaves_sysfs(struct ktest *t)
{
    struct workqueue_struct *wq = alloc_workqueue("ktest_brief", WQ_SYSFS | WQ_UNBOUND, 0);
    KTEST_ASSERT_NOT_NULL(t, wq);
    KTEST_EXPECT_STREQ(t, text_of(WQ_DIR "ktest_brief/per_cpu"), "0\n");
    destroy_workqueue(wq);
    char buf[16];
    KTEST_EXPECT_EQ(t, read_all(sys_mnt, WQ_DIR "ktest_brief/per_cpu", buf, sizeof(buf)), (ssize_t)-ENOENT);
    KTEST_EXPECT_EQ(t, read_all(sys_mnt, "devices/virtual/workqueue/ktest_brief/per_cpu", buf, sizeof(buf)),
                    (ssize_t)-ENOENT);
}

const struct ktest_case wq_sysfs_cases[] = {
    KTEST_CASE(queue_files_show_their_kind),
    KTEST_CASE(bad_values_are_refused),
    KTEST_CASE(max_active_limits_running_items),
    KTEST_CASE(unbound_attributes_choose_the_pool),
    KTEST_CASE(global_cpumask_narrows_unbound_queues),
    KTEST_CASE(destroyed_queue_leaves_sysfs),
    {},
};

KTEST_SUITE_FULL(smp_workqueue_sysfs, wq_sysfs_cases, wq_suite_init, wq_suite_exit);

} // namespace
