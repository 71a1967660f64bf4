// Futexes in the booted kernel: a kernel thread takes an address space of
// its own and calls the futex code on words of its user mappings, with
// helper threads that adopt the same space to wait there, so keys, the
// locked user accesses with their fault handling, and the queue order are
// seen the way a program's calls meet them.
#include <karvo/completion.h>
#include <karvo/cpumask.h>
#include <karvo/delay.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/jhash.h>
#include <karvo/kthread.h>
#include <karvo/log2.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/sched.h>
#include <karvo/uaccess.h>
#include <asm/cpu-info.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>

#include "../../../mm/tests/kernel/own_mm.h"
#include "../futex.h"

extern "C" {
int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param);
struct rusage;
long SyS_wait4(int upid, int __user *stat_addr, int options, struct rusage __user *ru);
}

namespace {

// The body in a kernel thread on an address space of its own; the thread
// is reaped, so that no child of the runner is left for later suites'
// waits to find.
void in_own_mm(struct ktest *t, void (*body)(struct ktest *t, struct mm_struct *mm))
{
    struct karvo::test::mm_run r;
    r.body = body;
    r.t = t;
    r.as_process = false;
    init_completion(&r.done);
    long pid = kernel_thread(karvo::test::run_in_own_mm, &r, SIGCHLD);
    KTEST_ASSERT_TRUE(t, pid > 0);
    wait_for_completion(&r.done);
    KTEST_EXPECT_EQ(t, SyS_wait4((int)pid, nullptr, 0, nullptr), pid);
}

constexpr unsigned long PRW = PROT_READ | PROT_WRITE;

unsigned long map(unsigned long len, unsigned long prot, unsigned long flags)
{
    return vm_mmap(nullptr, 0, len, prot, flags, 0);
}

u32 __user *word_at(unsigned long a)
{
    return (u32 __user *)a;
}

// How many tasks wait on the word (private key): a compare-requeue of
// all of them onto the word itself wakes nobody and counts them.
long waiters_on(u32 __user *w)
{
    u32 v = 0;
    if (get_user(v, w))
        return -EFAULT;
    return do_futex(w, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE_FLAG, 0, nullptr, w, 0x7fffffff, v);
}

bool await_waiters(u32 __user *w, long n)
{
    for (int i = 0; i < 1000; i++) {
        if (waiters_on(w) == n)
            return true;
        msleep(1);
    }
    return false;
}

void keys_by_kind_body(struct ktest *t, struct mm_struct *mm)
{
    unsigned long priv = map(2 * PAGE_SIZE, PRW, MAP_PRIVATE | MAP_ANONYMOUS);
    unsigned long shm = map(4 * PAGE_SIZE, PRW, MAP_SHARED | MAP_ANONYMOUS);
    unsigned long ro = map(PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(priv) || IS_ERR_VALUE(shm) || IS_ERR_VALUE(ro));
    KTEST_ASSERT_EQ(t, put_user(1u, word_at(priv + PAGE_SIZE + 8)), 0);
    KTEST_ASSERT_EQ(t, put_user(1u, word_at(shm + 2 * PAGE_SIZE + 12)), 0);
    u32 v;
    KTEST_ASSERT_EQ(t, get_user(v, word_at(ro)), 0);

    struct futex_key k = FUTEX_KEY_INIT;
    // Private: the address space and the address, no reference.
    int users = atomic_read(&mm->mm_count);
    KTEST_ASSERT_EQ(t, get_futex_key(word_at(priv + PAGE_SIZE + 8), 0, &k, FUTEX_READ), 0);
    KTEST_EXPECT_EQ(t, k.word, priv + PAGE_SIZE);
    KTEST_EXPECT_TRUE(t, k.ptr == mm);
    KTEST_EXPECT_EQ(t, k.offset, 8u);
    KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_count), users);
    drop_futex_key_refs(&k);

    // Shared on a private anonymous page: kind 2, holding the record.
    KTEST_ASSERT_EQ(t, get_futex_key(word_at(priv + PAGE_SIZE + 8), 1, &k, FUTEX_READ), 0);
    KTEST_EXPECT_EQ(t, k.word, priv + PAGE_SIZE);
    KTEST_EXPECT_TRUE(t, k.ptr == mm);
    KTEST_EXPECT_EQ(t, k.offset, 8u | FUT_OFF_MMSHARED);
    KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_count), users + 1);
    drop_futex_key_refs(&k);
    KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_count), users);

    // Shared memory: kind 1, the page's index in its file and the inode.
    KTEST_ASSERT_EQ(t, get_futex_key(word_at(shm + 2 * PAGE_SIZE + 12), 1, &k, FUTEX_READ), 0);
    struct vm_area_struct *vma = find_vma(mm, shm);
    KTEST_ASSERT_TRUE(t, vma && vma->file);
    struct inode *inode = vma->file->f_mapping->m_host;
    KTEST_EXPECT_TRUE(t, k.ptr == inode);
    KTEST_EXPECT_EQ(t, k.word, 2ul);
    KTEST_EXPECT_EQ(t, k.offset, 12u | FUT_OFF_INODE);
    int icount = atomic_read(&inode->i_count);
    drop_futex_key_refs(&k);
    KTEST_EXPECT_EQ(t, atomic_read(&inode->i_count), icount - 1);

    // Refusals: a misaligned word, and a page this space may only read,
    // which no other process could share.
    KTEST_EXPECT_EQ(t, get_futex_key(word_at(priv + 2), 0, &k, FUTEX_READ), -EINVAL);
    KTEST_EXPECT_EQ(t, get_futex_key(word_at(priv + 2), 1, &k, FUTEX_READ), -EINVAL);
    KTEST_EXPECT_EQ(t, get_futex_key(word_at(ro), 1, &k, FUTEX_READ), -EFAULT);
    KTEST_EXPECT_EQ(t, get_futex_key(word_at(ro), 1, &k, FUTEX_WRITE), -EFAULT);
    KTEST_EXPECT_EQ(t, atomic_read(&mm->mm_count), users);
}

void keys_name_the_word_by_its_kind(struct ktest *t)
{
    in_own_mm(t, keys_by_kind_body);
}

// The bucket is lookup3 over key words 0 and 1 seeded with word 2, in a
// table of 256 64-byte buckets per possible CPU.
void buckets_follow_the_hash_of_the_key(struct ktest *t)
{
    static unsigned long mask;
    mask = roundup_pow_of_two(256 * num_possible_cpus()) - 1;
    static const struct futex_key keys[] = {
        {0x00400000, (void *)0x81000000, 0},
        {0x00401000, (void *)0x81000000, 4},
        {0x7fff0000, (void *)0x81234560, 0xffc | FUT_OFF_MMSHARED},
        {17, (void *)0x80f00000, 0x10 | FUT_OFF_INODE},
        {0x10000000, (void *)0x81000040, 0x800},
    };
    auto index = [](const struct futex_key &k) {
        u32 w[2] = {(u32)k.word, (u32)(unsigned long)k.ptr};
        return (long)(jhash2(w, 2, k.offset) & mask);
    };
    struct futex_hash_bucket *base = hash_futex(&keys[0]) - index(keys[0]);
    for (const struct futex_key &k : keys)
        KTEST_EXPECT_EQ(t, hash_futex(&k) - base, index(k));
}

void locked_access_body(struct ktest *t, struct mm_struct *mm)
{
    KTEST_EXPECT_EQ(t, futex_cmpxchg_enabled, 1);
    unsigned long a = map(PAGE_SIZE, PRW, MAP_PRIVATE | MAP_ANONYMOUS);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a));
    u32 __user *w = word_at(a + 16);
    u32 v = 0xdead;
    // Not yet faulted in: with faults disabled both fail instead of paging.
    KTEST_EXPECT_EQ(t, get_futex_value_locked(&v, w), -EFAULT);
    KTEST_EXPECT_EQ(t, cmpxchg_futex_value_locked(&v, w, 0, 5), -EFAULT);
    KTEST_EXPECT_EQ(t, current->pagefault_disabled, 0);
    KTEST_ASSERT_EQ(t, fault_in_user_writeable(w), 0);
    KTEST_EXPECT_EQ(t, get_futex_value_locked(&v, w), 0);
    KTEST_EXPECT_EQ(t, v, 0u);
    KTEST_EXPECT_EQ(t, cmpxchg_futex_value_locked(&v, w, 0, 5), 0);
    KTEST_EXPECT_EQ(t, v, 0u);
    KTEST_EXPECT_EQ(t, cmpxchg_futex_value_locked(&v, w, 0, 7), 0);
    KTEST_EXPECT_EQ(t, v, 5u);
    KTEST_EXPECT_EQ(t, get_user(v, w), 0);
    KTEST_EXPECT_EQ(t, v, 5u);
    // No mapping at all: the fault-in itself fails.
    KTEST_EXPECT_EQ(t, fault_in_user_writeable(word_at(a + 4 * PAGE_SIZE + 0x100000)), -EFAULT);
}

void locked_accesses_fault_instead_of_sleeping(struct ktest *t)
{
    in_own_mm(t, locked_access_body);
}

// Every operation on words whose pages are not in yet: the locked access
// faults, the page comes in unlocked and the operation runs again.
void fault_retry_body(struct ktest *t, struct mm_struct *mm)
{
    static const int privs[] = {FUTEX_PRIVATE_FLAG, 0};
    for (int priv : privs) {
        unsigned long a = map(6 * PAGE_SIZE, PRW, MAP_SHARED | MAP_ANONYMOUS);
        unsigned long b = map(6 * PAGE_SIZE, PRW, MAP_PRIVATE | MAP_ANONYMOUS);
        KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a) || IS_ERR_VALUE(b));
        const unsigned long bases[] = {a, b};
        for (unsigned long base : bases) {
            ktime_t past = 0;
            KTEST_EXPECT_EQ(t, do_futex(word_at(base), FUTEX_WAIT_BITSET | priv, 0, &past, nullptr, 0, ~0u),
                            (long)-ETIMEDOUT);
            KTEST_EXPECT_EQ(t, do_futex(word_at(base + PAGE_SIZE), FUTEX_CMP_REQUEUE | priv, 1, nullptr,
                                        word_at(base + 2 * PAGE_SIZE), 1, 0),
                            0L);
            KTEST_EXPECT_EQ(t, do_futex(word_at(base + 3 * PAGE_SIZE), FUTEX_WAKE_OP | priv, 1, nullptr,
                                        word_at(base + 4 * PAGE_SIZE), 1, 9u << 12),
                            0L);
            u32 v = 0;
            KTEST_EXPECT_EQ(t, get_user(v, word_at(base + 4 * PAGE_SIZE)), 0);
            KTEST_EXPECT_EQ(t, v, 9u);
        }
    }
}

void operations_fault_their_pages_in_and_retry(struct ktest *t)
{
    in_own_mm(t, fault_retry_body);
}

void pi_waiter_body(struct ktest *t, struct mm_struct *mm)
{
    unsigned long a = map(PAGE_SIZE, PRW, MAP_PRIVATE | MAP_ANONYMOUS);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a));
    u32 __user *w = word_at(a), *w2 = word_at(a + 64);
    KTEST_ASSERT_EQ(t, put_user(0u, w), 0);
    // A waiter of a priority-inheritance operation, queued as that code
    // would queue it (its state is never looked at here).
    struct futex_q q;
    futex_q_init(&q);
    KTEST_ASSERT_EQ(t, get_futex_key(w, 0, &q.key, FUTEX_READ), 0);
    struct futex_hash_bucket *hb = queue_lock(&q);
    q.pi_state = (struct futex_pi_state *)&q;
    __queue_me(&q, hb);
    queue_unlock(hb);
    hb_waiters_inc(hb); // queue_unlock gave back what the queued record holds

    KTEST_EXPECT_EQ(t, do_futex(w, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0, 0), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, do_futex(w, FUTEX_REQUEUE | FUTEX_PRIVATE_FLAG, 1, nullptr, w2, 1, 0), (long)-EINVAL);
    // The second word is looked at only when its comparison holds: here
    // it does not (set 0, then "old value != 0").
    KTEST_EXPECT_EQ(t, do_futex(w2, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, nullptr, w, 1, 1u << 24), 0L);
    KTEST_EXPECT_EQ(t, do_futex(w, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, nullptr, w2, 1, 0), (long)-EINVAL);
    // Still queued, still on its own bucket.
    KTEST_EXPECT_FALSE(t, plist_node_empty(&q.list));
    KTEST_EXPECT_TRUE(t, q.lock_ptr == &hb->lock);
    q.pi_state = nullptr;
    KTEST_EXPECT_EQ(t, unqueue_me(&q), 1);
    KTEST_EXPECT_EQ(t, atomic_read(&hb->waiters), 0);
}

void plain_operations_refuse_pi_waiters(struct ktest *t)
{
    in_own_mm(t, pi_waiter_body);
}

// The priority-inheritance commands need the user compare-and-exchange;
// the real-time clock goes only with the waits.
void commands_without_their_prerequisites(struct ktest *t)
{
    u32 word = 0;
    u32 __user *w = (u32 __user *)&word;
    int saved = futex_cmpxchg_enabled;
    futex_cmpxchg_enabled = 0;
    static const int pi_cmds[] = {FUTEX_LOCK_PI, FUTEX_UNLOCK_PI, FUTEX_TRYLOCK_PI, FUTEX_WAIT_REQUEUE_PI,
                                  FUTEX_CMP_REQUEUE_PI};
    static const int not_waits[] = {FUTEX_WAKE, FUTEX_REQUEUE, FUTEX_CMP_REQUEUE, FUTEX_WAKE_OP, FUTEX_LOCK_PI,
                                    FUTEX_WAKE_BITSET};
    for (int cmd : pi_cmds)
        KTEST_EXPECT_EQ(t, do_futex(w, cmd | FUTEX_PRIVATE_FLAG, 0, nullptr, w, 0, 0), (long)-ENOSYS);
    futex_cmpxchg_enabled = saved;
    for (int cmd : not_waits)
        KTEST_EXPECT_EQ(t, do_futex(w, cmd | FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME, 0, nullptr, w, 0, 0),
                        (long)-ENOSYS);
    KTEST_EXPECT_EQ(t, word, 0u);
}

// A core without load-linked/store-conditional cannot change a user word
// atomically: the user compare-and-exchange and the wake operation refuse.
void no_llsc_body(struct ktest *t, struct mm_struct *mm)
{
    unsigned long a = map(PAGE_SIZE, PRW, MAP_PRIVATE | MAP_ANONYMOUS);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a));
    u32 __user *w = word_at(a), *w2 = word_at(a + 64);
    KTEST_ASSERT_EQ(t, put_user(3u, w2), 0);
    u32 v = 0;
    // The kernel's own atomics fall back to interrupts off while the
    // option is cleared, which is atomic only on this one CPU, with
    // interrupts kept off for as long.
    unsigned long flags = arch_local_irq_save();
    boot_cpu_data.options &= ~MIPS_CPU_LLSC;
    int cmpxchg = cmpxchg_futex_value_locked(&v, w2, 3, 4);
    long wake_op = do_futex(w, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 1, nullptr, w2, 1, 1u << 28 | 1u << 12);
    boot_cpu_data.options |= MIPS_CPU_LLSC;
    arch_local_irq_restore(flags);
    KTEST_EXPECT_EQ(t, cmpxchg, -ENOSYS);
    KTEST_EXPECT_EQ(t, wake_op, (long)-ENOSYS);
    KTEST_EXPECT_EQ(t, get_user(v, w2), 0);
    KTEST_EXPECT_EQ(t, v, 3u);
}

void user_atomics_need_ll_sc(struct ktest *t)
{
    if (num_online_cpus() > 1) {
        ktest_skip(t, "the option can only be cleared with one CPU online");
        return;
    }
    in_own_mm(t, no_llsc_body);
}

struct rt_waiter_run {
    struct mm_struct *mm;
    u32 __user *word;
    int policy, prio;
    long ret;
    int order;
    struct completion done;
};

int ordered_returns;

int rt_waiter_thread(void *data)
{
    struct rt_waiter_run *r = (struct rt_waiter_run *)data;
    if (r->policy != SCHED_NORMAL) {
        struct sched_param sp = {.sched_priority = r->prio};
        sched_setscheduler_nocheck(current, r->policy, &sp);
    }
    use_mm(r->mm);
    r->ret = do_futex(r->word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0, nullptr, nullptr, 0, 0);
    r->order = __atomic_add_fetch(&ordered_returns, 1, __ATOMIC_SEQ_CST);
    unuse_mm(r->mm);
    complete(&r->done);
    return 0;
}

void rt_first_body(struct ktest *t, struct mm_struct *mm)
{
    unsigned long a = map(PAGE_SIZE, PRW, MAP_PRIVATE | MAP_ANONYMOUS);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a));
    u32 __user *w = word_at(a);
    KTEST_ASSERT_EQ(t, put_user(0u, w), 0);
    // Two ordinary waiters queue first, then a real-time one of priority 10.
    static struct rt_waiter_run runs[3];
    const int policies[3] = {SCHED_NORMAL, SCHED_NORMAL, SCHED_FIFO};
    ordered_returns = 0;
    for (int i = 0; i < 3; i++) {
        runs[i] = {};
        runs[i].mm = mm;
        runs[i].word = w;
        runs[i].policy = policies[i];
        runs[i].prio = 10;
        init_completion(&runs[i].done);
        struct task_struct *k = kthread_run(rt_waiter_thread, &runs[i], "futex-waiter/%d", i);
        KTEST_ASSERT_FALSE(t, IS_ERR(k));
        KTEST_ASSERT_TRUE(t, await_waiters(w, i + 1));
    }
    for (int n = 0; n < 3; n++) {
        KTEST_EXPECT_EQ(t, do_futex(w, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1, nullptr, nullptr, 0, 0), 1L);
        KTEST_EXPECT_TRUE(t, await_waiters(w, 2 - n));
        int which = n == 0 ? 2 : n - 1;
        wait_for_completion(&runs[which].done);
        KTEST_EXPECT_EQ(t, runs[which].ret, 0L);
        KTEST_EXPECT_EQ(t, runs[which].order, n + 1);
    }
}

void real_time_waiter_is_woken_before_older_ones(struct ktest *t)
{
    in_own_mm(t, rt_first_body);
}

const struct ktest_case futex_cases[] = {
    KTEST_CASE(keys_name_the_word_by_its_kind),
    KTEST_CASE(buckets_follow_the_hash_of_the_key),
    KTEST_CASE(locked_accesses_fault_instead_of_sleeping),
    KTEST_CASE(operations_fault_their_pages_in_and_retry),
    KTEST_CASE(plain_operations_refuse_pi_waiters),
    KTEST_CASE(commands_without_their_prerequisites),
    KTEST_CASE(user_atomics_need_ll_sc),
    KTEST_CASE(real_time_waiter_is_woken_before_older_ones),
    {},
};

} // namespace

KTEST_SUITE(futex, futex_cases);
