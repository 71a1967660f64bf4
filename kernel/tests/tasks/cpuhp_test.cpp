// The CPU hot-plug step walk: registration on the dynamic ranges until they
// run out, callbacks run at registration on the CPUs already up, and the
// second CPU's bring-up walking the BP steps and back when a step fails.
//
// The image has no scheduler and no per-CPU areas: each case gets CPU 1 a
// per-CPU copy of its own and plays CPU 1's idle task with the case's
// thread record.
#include <karvo/cpuhotplug.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/percpu.h>
#include <karvo/sched.h>
#include <karvo/smpboot.h>
#include <karvo/string.h>

#include "printk_fixture.h"

extern "C" {
__weak unsigned long __per_cpu_offset[NR_CPUS];
extern char __per_cpu_start[], __per_cpu_end[];
}

namespace {

alignas(64) char cpu1_area[16384];
struct task_struct cpu1_idle;

struct hp_fixture {
    printk_fixture pf;
    struct cpumask saved_possible, saved_present;

    hp_fixture()
    {
        saved_possible = *cpu_possible_mask;
        saved_present = *cpu_present_mask;
        // CPU 1 starts with its per-CPU data zero: offline, no idle task.
        __per_cpu_offset[0] = 0;
        memset(cpu1_area, 0, sizeof(cpu1_area));
        __per_cpu_offset[1] = (unsigned long)cpu1_area - (unsigned long)__per_cpu_start;
        boot_cpu_state_init();
        set_cpu_possible(1, true);
        set_cpu_present(1, true);
        // CPU 1's idle task, as if forked for it.
        struct task_struct *self = pf.th.ti()->task;
        pf.th.ti()->task = &cpu1_idle;
        pf.th.ti()->cpu = 1;
        idle_thread_set_boot_cpu();
        pf.th.ti()->cpu = 0;
        pf.th.ti()->task = self;
    }
    ~hp_fixture()
    {
        init_cpu_possible(&saved_possible);
        init_cpu_present(&saved_present);
    }
};

// Which callback ran, on which CPU, in order.
struct call {
    char what;  // 'u' startup, 'd' teardown
    int step;
    unsigned int cpu;
};
struct call calls[64];
int ncalls;
int fail_step;     // the step whose startup fails, 0 for none
int step_base;     // the number of the first of the three test steps

void record(char what, int step, unsigned int cpu)
{
    if (ncalls < 64)
        calls[ncalls++] = {what, step, cpu};
}

#define STEP_CALLBACKS(n)                                          \
    int up##n(unsigned int cpu)                                    \
    {                                                              \
        record('u', step_base + n, cpu);                           \
        return fail_step == step_base + n ? -EIO : 0;              \
    }                                                              \
    int down##n(unsigned int cpu)                                  \
    {                                                              \
        record('d', step_base + n, cpu);                           \
        return 0;                                                  \
    }
STEP_CALLBACKS(0)
STEP_CALLBACKS(1)
STEP_CALLBACKS(2)

int noop(unsigned int cpu)
{
    return 0;
}

bool log_has(const char *text)
{
    static char buf[16384];
    return strstr(log_text_all(buf, sizeof(buf)), text) != nullptr;
}

bool per_cpu_fits(void)
{
    return (size_t)(__per_cpu_end - __per_cpu_start) <= sizeof(cpu1_area);
}

void dynamic_online_range_runs_out_with_a_warning(struct ktest *t)
{
    KTEST_ASSERT_TRUE(t, per_cpu_fits());
    static const struct {
        int first, last;
    } ranges[] = {{CPUHP_AP_ONLINE_DYN, CPUHP_AP_ONLINE_DYN_END},
                  {CPUHP_BP_PREPARE_DYN, CPUHP_BP_PREPARE_DYN_END}};
    for (const auto &r : ranges) {
        hp_fixture f;
        for (int want = r.first; want <= r.last; want++)
            KTEST_ASSERT_EQ(t, cpuhp_setup_state_nocalls(r.first, "test:dyn", noop, nullptr), want);
        KTEST_EXPECT_FALSE(t, log_has("No more dynamic states available for CPU hotplug"));
        KTEST_EXPECT_EQ(t, cpuhp_setup_state_nocalls(r.first, "test:dyn", noop, nullptr), -ENOSPC);
        KTEST_EXPECT_TRUE(t, log_has("No more dynamic states available for CPU hotplug"));
        // A freed step is handed out again.
        cpuhp_remove_state_nocalls(r.first + 3);
        KTEST_EXPECT_EQ(t, cpuhp_setup_state_nocalls(r.first, "test:dyn", noop, nullptr), r.first + 3);
        for (int s = r.first; s <= r.last; s++)
            cpuhp_remove_state_nocalls(s);
        // Removing the first step of the range freed that step, not another.
        KTEST_EXPECT_EQ(t, cpuhp_setup_state_nocalls(r.first, "test:dyn", noop, nullptr), r.first);
        cpuhp_remove_state_nocalls(r.first);
    }
}

void fixed_steps_refuse_a_second_owner_and_bad_numbers(struct ktest *t)
{
    hp_fixture f;
    KTEST_EXPECT_EQ(t, cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE, "again", noop, nullptr), -EBUSY);
    KTEST_EXPECT_EQ(t, cpuhp_setup_state_nocalls(CPUHP_OFFLINE, "zero", noop, nullptr), -EINVAL);
    KTEST_EXPECT_EQ(t, cpuhp_setup_state_nocalls(CPUHP_ONLINE, "top", noop, nullptr), -EINVAL);
    KTEST_EXPECT_EQ(t, cpuhp_setup_state_nocalls(5, nullptr, noop, nullptr), -EINVAL);
    KTEST_EXPECT_EQ(t, cpuhp_setup_state_nocalls(5, "test:five", noop, nullptr), 0);
    KTEST_EXPECT_EQ(t, cpuhp_setup_state_nocalls(5, "test:five", noop, nullptr), -EBUSY);
    cpuhp_remove_state_nocalls(5);
}

void registration_runs_the_startup_on_the_cpus_already_up(struct ktest *t)
{
    hp_fixture f;
    ncalls = 0;
    fail_step = 0;
    step_base = CPUHP_AP_ONLINE_DYN;
    int step = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:online", up0, down0);
    KTEST_ASSERT_EQ(t, step, CPUHP_AP_ONLINE_DYN);
    // CPU 0 is at 187; CPU 1 is offline and gets nothing.
    KTEST_ASSERT_EQ(t, ncalls, 1);
    KTEST_EXPECT_EQ(t, calls[0].what, 'u');
    KTEST_EXPECT_EQ(t, calls[0].cpu, 0u);
    cpuhp_remove_state(step);
    KTEST_ASSERT_EQ(t, ncalls, 2);
    KTEST_EXPECT_EQ(t, calls[1].what, 'd');

    // A failing startup frees the step again and returns the error.
    ncalls = 0;
    fail_step = CPUHP_AP_ONLINE_DYN;
    KTEST_EXPECT_EQ(t, cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:online", up0, down0), -EIO);
    KTEST_EXPECT_EQ(t, ncalls, 1); // no CPU before the failing one to undo
    KTEST_EXPECT_TRUE(t, cpuhp_ap_states[CPUHP_AP_ONLINE_DYN].name == nullptr);
}

// The second CPU walks the BP steps; a failing startup sends it back to
// offline through the teardowns of the steps it passed, in reverse.
void a_failing_startup_is_rolled_back_in_reverse(struct ktest *t)
{
    static const struct {
        int fail; // offset of the failing test step, or 3 for none of them
        int err;
        const char *order; // the calls on CPU 1, by test step
    } rows[] = {
        {1, -EIO, "u0 u1 d0"},
        {2, -EIO, "u0 u1 u2 d1 d0"},
        // None of them: the walk reaches cpu:bringup, which cannot start the
        // CPU in this image, and unwinds everything.
        {3, -EIO, "u0 u1 u2 d2 d1 d0"},
    };
    KTEST_ASSERT_TRUE(t, per_cpu_fits());
    for (const auto &r : rows) {
        hp_fixture f;
        step_base = 3;
        fail_step = r.fail < 3 ? step_base + r.fail : 0;
        KTEST_ASSERT_EQ(t, cpuhp_setup_state_nocalls(3, "test:a", up0, down0), 0);
        KTEST_ASSERT_EQ(t, cpuhp_setup_state_nocalls(4, "test:b", up1, down1), 0);
        KTEST_ASSERT_EQ(t, cpuhp_setup_state_nocalls(5, "test:c", up2, down2), 0);
        ncalls = 0;

        KTEST_EXPECT_EQ(t, cpu_up(1), r.err);
        KTEST_EXPECT_EQ(t, cpuhp_cpu_state(1), (int)CPUHP_OFFLINE);
        char got[64] = "";
        for (int i = 0; i < ncalls; i++) {
            char one[8] = {calls[i].what, (char)('0' + calls[i].step - step_base), ' ', 0};
            KTEST_EXPECT_EQ(t, calls[i].cpu, 1u);
            strlcat(got, one, sizeof(got));
        }
        if (ncalls)
            got[strlen(got) - 1] = 0;
        KTEST_EXPECT_STREQ(t, got, r.order);
        for (int s = 3; s <= 5; s++)
            cpuhp_remove_state_nocalls(s);
    }
}

void offline_cpus_and_the_last_online_one(struct ktest *t)
{
    hp_fixture f;
    KTEST_EXPECT_EQ(t, cpu_down(0), -EBUSY);      // the last online CPU stays
    KTEST_EXPECT_EQ(t, cpu_up(0), 0);             // already at its target
    KTEST_EXPECT_EQ(t, cpuhp_cpu_state(0), (int)CPUHP_ONLINE);
    set_cpu_possible(1, false);
    KTEST_EXPECT_EQ(t, cpu_up(1), -EINVAL);
    KTEST_EXPECT_EQ(t, cpuhp_write_target(0, "100", 3), -EINVAL);
    KTEST_EXPECT_EQ(t, cpuhp_write_target(0, "0", 1), -EBUSY);
    cpu_hotplug_disable();
    set_cpu_possible(1, true);
    KTEST_EXPECT_EQ(t, cpu_up(1), -EBUSY);
    cpu_hotplug_enable();
}

void states_file_lists_every_named_step(struct ktest *t)
{
    hp_fixture f;
    static char buf[8192];
    ssize_t len = cpuhp_show_states(buf);
    KTEST_EXPECT_EQ(t, (size_t)len, strlen(buf));
    static const char *const lines[] = {"  0: offline\n", "  1: threads:prepare\n", " 89: cpu:bringup\n",
                                        "134: cpu:teardown\n136: smpboot/threads:online\n",
                                        "186: sched:active\n187: online\n"};
    for (const char *l : lines)
        KTEST_EXPECT_TRUE(t, strstr(buf, l) != nullptr);
    KTEST_EXPECT_TRUE(t, strstr(buf, "153:") == nullptr);
    char one[8];
    cpuhp_show_state(0, one);
    KTEST_EXPECT_STREQ(t, one, "187\n");
}

const struct ktest_case cpuhp_cases[] = {
    KTEST_CASE(dynamic_online_range_runs_out_with_a_warning),
    KTEST_CASE(fixed_steps_refuse_a_second_owner_and_bad_numbers),
    KTEST_CASE(registration_runs_the_startup_on_the_cpus_already_up),
    KTEST_CASE(a_failing_startup_is_rolled_back_in_reverse),
    KTEST_CASE(offline_cpus_and_the_last_online_one),
    KTEST_CASE(states_file_lists_every_named_step),
    {},
};

} // namespace

KTEST_SUITE(cpuhp_steps, cpuhp_cases);
