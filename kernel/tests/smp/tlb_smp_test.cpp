// A TLB shoot-down seen from the other CPU: two threads share one address
// space, one on each CPU.  The one on CPU 1 reads a page, so its TLB holds
// the translation; CPU 0 unmaps the page, and CPU 1's very next read must
// fault, since only the shoot-down's interrupt removed the entry there.
#include <karvo/atomic.h>
#include <karvo/cpu.h>
#include <karvo/cpuhotplug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/ktest_kthread.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <asm/uaccess.h>

#include "../../../mm/tests/kernel/own_mm.h"
#include "two_cpus.h"

namespace {

struct sharer {
    struct mm_struct *mm;
    unsigned long addr;
    volatile int stage;  // 1: read once, 2: unmapped, 3: read again
    volatile int first_err, second_err, cpu;
    volatile u32 first, second;
};

sharer sh;

// The second thread of the address space, on CPU 1.  It spins between its
// two reads, so that nothing but the shoot-down touches its TLB.
int second_user(void *)
{
    use_mm(sh.mm);
    u32 v = 0;
    sh.first_err = get_user(v, (u32 __user *)sh.addr);
    sh.first = v;
    sh.cpu = smp_processor_id();
    sh.stage = 1;
    while (sh.stage != 2)
        barrier();
    v = 0;
    sh.second_err = get_user(v, (u32 __user *)sh.addr);
    sh.second = v;
    sh.stage = 3;
    unuse_mm(sh.mm);
    ktest_sleep_until_stopped();
    return 0;
}

template <typename F> bool wait_for(F cond)
{
    for (long i = 0; i < 40000000; i++) {
        if (cond())
            return true;
        barrier();
    }
    return cond();
}

void unmap_body(struct ktest *t, struct mm_struct *mm)
{
    KTEST_ASSERT_EQ(t, set_cpus_allowed_ptr(current, cpumask_of(0)), 0);
    unsigned long a = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, 0);
    KTEST_ASSERT_LT(t, a, (unsigned long)-4095);
    KTEST_ASSERT_EQ(t, put_user(0x5eedu, (u32 __user *)a), 0);

    sh = {};
    sh.mm = mm;
    sh.addr = a;
    sh.cpu = -1;
    // A second user, as a thread of the same process would be: the space
    // is no longer this thread's alone, so a flush must reach CPU 1.
    atomic_inc(&mm->mm_users);
    struct task_struct *k = kthread_create(second_user, nullptr, "tlb-sharer");
    KTEST_ASSERT_FALSE(t, IS_ERR(k));
    kthread_bind(k, 1);
    wake_up_process(k);
    KTEST_EXPECT_TRUE(t, wait_for([] { return sh.stage == 1; }));

    KTEST_EXPECT_EQ(t, vm_munmap(a, PAGE_SIZE), 0);
    sh.stage = 2;
    KTEST_EXPECT_TRUE(t, wait_for([] { return sh.stage == 3; }));
    KTEST_EXPECT_EQ(t, kthread_stop(k), 0);
    atomic_dec(&mm->mm_users);

    KTEST_EXPECT_EQ(t, sh.cpu, 1);
    KTEST_EXPECT_EQ(t, sh.first_err, 0);
    KTEST_EXPECT_EQ(t, sh.first, 0x5eedu);
    KTEST_EXPECT_EQ(t, sh.second_err, -EFAULT);
    KTEST_EXPECT_EQ(t, sh.second, 0u);
}

void a_page_unmapped_on_cpu0_faults_on_cpu1_at_once(struct ktest *t)
{
    if (num_online_cpus() != 2) {
        ktest_skip(t, "CPU 1 is not online");
        return;
    }
    karvo::test::in_own_mm(t, unmap_body);
}

const struct ktest_case tlb_smp_cases[] = {
    KTEST_CASE(a_page_unmapped_on_cpu0_faults_on_cpu1_at_once),
    {},
};

} // namespace

KTEST_SUITE_FULL(smp_tlb, tlb_smp_cases, bring_up_cpu1, nullptr);
