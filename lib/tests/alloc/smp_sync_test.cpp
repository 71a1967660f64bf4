// 64-bit atomics and lockref from both hardware threads at once.  The case
// releases TP1 from reset itself: its reset vector is relocated to the
// bottom of RAM, below the image, where a jump to tp1_entry is written.
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <karvo/atomic.h>
#include <karvo/ktest.h>
#include <karvo/lockref.h>
#include <karvo/spinlock.h>

extern "C" {
struct thread_info tp1_thread_info;
char tp1_stack[4096] __aligned(16);
void tp1_main(void);
void tp1_entry(void);
}

// TP1 leaves reset with ERL and BEV set and interrupts therefore off.
__asm__(".text\n"
        ".set push\n"
        ".set noreorder\n"
        ".globl tp1_entry\n"
        "tp1_entry:\n"
        "    la $sp, tp1_stack + 4096 - 16\n"
        "    la $28, tp1_thread_info\n"
        "    jal tp1_main\n"
        "    nop\n"
        "1:  wait\n"
        "    b 1b\n"
        "    nop\n"
        ".set pop\n");

namespace {

// The reset-vector control word of TP1 in the core register block: vectors
// relocated to 0x80000000, and a release enters that reset vector.
volatile u32 *const kTp1ResetControl = (volatile u32 *)0x9f038000u;
constexpr u32 kRelocatedBootWord = 0xa0080800u;

struct tp1_job {
    void (*fn)(void *arg);
    void *arg;
    volatile int started;
    volatile int done;
};

tp1_job *volatile job;

// Starts fn(arg) on TP1 and returns at once.
void tp1_start(tp1_job *j)
{
    job = j;
    u32 entry = (u32)(unsigned long)tp1_entry;
    // lui t9, hi; ori t9, t9, lo; jr t9; nop -- written uncached, so TP1's
    // first fetch finds it in memory.
    volatile u32 *vec = (volatile u32 *)0xa0000000u;
    vec[0] = 0x3c190000u | (entry >> 16);
    vec[1] = 0x37390000u | (entry & 0xffffu);
    vec[2] = 0x03200008u;
    vec[3] = 0;
    *kTp1ResetControl = kRelocatedBootWord;
    (void)*kTp1ResetControl;
    tp1_thread_info.cpu = 1;
    __sync_synchronize();
    write_c0_qmips_action(read_c0_qmips_action() | 1u);
}

// Waits for TP1 to finish; false if it never did.
bool tp1_wait(tp1_job *j)
{
    for (unsigned long spins = 0; spins < 200000000ul; spins++)
        if (j->done)
            return true;
    return false;
}

} // namespace

extern "C" void tp1_main(void)
{
    tp1_job *j = job;
    j->started = 1;
    j->fn(j->arg);
    __sync_synchronize();
    j->done = 1;
}

namespace {

constexpr int kRounds = 20000;

// Two counters in one cache line share a hashed lock.
struct counters {
    atomic64_t a;
    atomic64_t b;
    struct lockref ref;
    // fetch_add results that were not the thread's own previous one plus 1:
    // the other thread got in between.
    volatile int interleaved[2];
} __aligned(64);

void hammer(struct counters *c, int who) __no_thread_safety_analysis
{
    s64 last = -2;
    int seen = 0;
    for (int i = 0; i < kRounds; i++) {
        s64 old = atomic64_fetch_add(1, &c->a);
        if (old != last + 1)
            seen++;
        last = old;
        // Across the 32-bit carry on every round: low words near the top.
        atomic64_add(0xffffffffLL, &c->b);
        atomic64_sub(0xfffffffeLL, &c->b);

        lockref_get(&c->ref);
        if (!lockref_put_or_lock(&c->ref)) {
            // The locked path: drop the last reference under the lock.
            c->ref.count--;
            spin_unlock(&c->ref.lock);
        }
    }
    c->interleaved[who] = seen;
}

void tp1_hammer(void *arg)
{
    hammer((struct counters *)arg, 1);
}

void no_update_is_lost_between_the_threads(struct ktest *t) __no_thread_safety_analysis
{
    static struct counters c;
    c.a = ATOMIC64_INIT(0);
    c.b = ATOMIC64_INIT(0xfffffff0LL);
    c.ref = {};
    c.ref.count = 1;
    // Thread 0's own record for the case's scope.
    static struct thread_info ti0;
    ti0.cpu = 0;
    void *saved;
    __asm__ __volatile__("move %0, $28" : "=r"(saved));
    __asm__ __volatile__("move $28, %0" : : "r"(&ti0) : "memory");

    static tp1_job j;
    j.fn = tp1_hammer;
    j.arg = &c;
    tp1_start(&j);
    hammer(&c, 0);
    bool finished = tp1_wait(&j);
    __asm__ __volatile__("move $28, %0" : : "r"(saved) : "memory");

    KTEST_ASSERT_TRUE(t, j.started);
    KTEST_ASSERT_TRUE(t, finished);
    KTEST_EXPECT_EQ(t, atomic64_read(&c.a), 2LL * kRounds);
    KTEST_EXPECT_EQ(t, atomic64_read(&c.b), 0xfffffff0LL + 2LL * kRounds);
    KTEST_EXPECT_EQ(t, c.ref.count, 1);
    KTEST_EXPECT_FALSE(t, spin_is_locked(&c.ref.lock));
    // Both threads ran at the same time, not one after the other.
    KTEST_EXPECT_GT(t, c.interleaved[0], 100);
    KTEST_EXPECT_GT(t, c.interleaved[1], 100);
}

struct ktest_case smp_sync_cases[] = {
    KTEST_CASE(no_update_is_lost_between_the_threads),
    {},
};

} // namespace

KTEST_SUITE(smp_sync, smp_sync_cases);
