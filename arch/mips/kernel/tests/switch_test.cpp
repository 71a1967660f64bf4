// A new kernel thread made by copy_thread, entered through resume and
// ret_from_kernel_thread, and the switch back: what each side finds in its
// registers, its thread record, the per-CPU kernel stack pointer and Status.
// The frame analysis of the stack walker on hand-made prologues.
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include "tfix.h"

extern "C" {
// Per-CPU kernel stack pointers; the case reads entry 0 on both sides of the switch and expects
// the top of the running thread's block, THREAD_SIZE - 32 above its thread_info.
extern unsigned long kernelsp[2];
// With PF_KTHREAD set in p, the case passes the thread's function as usp and its argument as
// kthread_arg, and expects 0 back.
int copy_thread(unsigned long clone_flags, unsigned long usp, unsigned long kthread_arg, struct task_struct *p);
void ret_from_kernel_thread(void);
// As the case reads the result, the low word is the task resume handed back and the high word is
// zero when s0-s7 and fp survived the switch.
u64 tsw_resume_checked(struct task_struct *prev, struct task_struct *next, struct thread_info *ti);
void tsw_clobber_and_resume(struct task_struct *prev, struct task_struct *next, struct thread_info *ti);

// The caller fills func and func_size; get_frame_info writes frame_size and pc_offset and, by the
// expectations below, returns 1 for a leaf, 0 for a framed function and -1 for a null func.
struct mips_frame_info {
    void *func;
    unsigned long func_size;
    int frame_size;
    int pc_offset;
};
int get_frame_info(struct mips_frame_info *info);

// Record of schedule_tail calls; the case resets the count itself before each switch.
struct task_struct *tsw_tail_prev;
int tsw_tail_calls;

// The scheduler's end of a switch into a new task.
__weak void schedule_tail(struct task_struct *prev)
{
    tsw_tail_prev = prev;
    tsw_tail_calls++;
}
}

namespace {

union thread_stack {
    struct thread_info ti;
    unsigned long words[THREAD_SIZE / sizeof(unsigned long)];
};
union thread_stack b_stack __aligned(THREAD_SIZE);
struct task_struct b_task;

// What the new thread saw on entry, stored before it switches back so the case can check it
// afterwards.
struct seen {
    struct thread_info *ti;
    void *arg;
    unsigned long kernelsp, status, sp;
} b_seen;

struct task_struct *a_task;

void b_main(void *arg)
{
    unsigned long sp;
    __asm__ __volatile__("move %0, $29" : "=r"(sp));
    b_seen = {current_thread_info(), arg, kernelsp[0], read_c0_status(), sp};
    // prev is the new thread, so the case's own resume returns &b_task; the loop keeps b_main from
    // running off its end.
    tsw_clobber_and_resume(&b_task, a_task, task_thread_info(a_task));
    for (;;)
        ;
}

} // namespace

TFIX_CASE(new_kernel_thread_runs_and_switches_back)
{
    // A hand-built task: zeroed, linked to its stack both ways, marked PF_KTHREAD, and given
    // USER_DS so the KERNEL_DS check below shows copy_thread's own work.
    memset(&b_stack, 0, sizeof(b_stack));
    memset(&b_task, 0, sizeof(b_task));
    b_stack.ti.task = &b_task;
    b_task.stack = &b_stack.ti;
    b_task.flags = PF_KTHREAD;
    b_stack.ti.address_limit = USER_DS;
    a_task = current;
    tsw_tail_calls = 0;

    KTEST_ASSERT_EQ(t, copy_thread(0, (unsigned long)b_main, 0x5a5a, &b_task), 0);
    // Top of the new stack with 32 bytes kept free above it; the child's pt_regs sits directly
    // below, and reg29 must point at it.
    unsigned long b_top = (unsigned long)&b_stack + THREAD_SIZE - 32;
    KTEST_EXPECT_EQ(t, b_task.thread.reg31, (unsigned long)ret_from_kernel_thread);
    KTEST_EXPECT_EQ(t, b_task.thread.reg29, b_top - sizeof(struct pt_regs));
    KTEST_EXPECT_EQ(t, b_stack.ti.address_limit, KERNEL_DS);
    const struct pt_regs *childregs = (const struct pt_regs *)(b_top - sizeof(struct pt_regs));
    KTEST_EXPECT_TRUE(t, childregs->cp0_status & ST0_EXL);
    KTEST_EXPECT_EQ(t, childregs->regs[29], 0ul);

    // The interrupt mask and enable bit stay the CPU's across the switch;
    // the rest of Status is the thread's own.
    unsigned long saved = read_c0_status();
    // Worked case: the CPU holds 0x55 in bits 15..8 with bit 0 clear, the thread's saved Status
    // 0x02 with bit 0 set; 0x5500 in those bits inside b_main shows they came from the CPU.
    write_c0_status((saved & ~0xff01ul) | 0x5500ul);
    b_task.thread.cp0_status = (saved & ~0xff01ul) | 0x0200ul | 0x1ul;
    u64 r = tsw_resume_checked(current, &b_task, &b_stack.ti);
    unsigned long after = read_c0_status();
    // Restored before the checks, so a failed expectation never leaves the altered mask in place.
    write_c0_status(saved);

    KTEST_EXPECT_EQ(t, (unsigned long)(u32)r, (unsigned long)&b_task);
    KTEST_EXPECT_EQ(t, (unsigned int)(r >> 32), 0u);  // s0-s7 and fp came back
    // schedule_tail runs once on the new thread's first entry, with the task it was switched from.
    KTEST_EXPECT_EQ(t, tsw_tail_calls, 1);
    KTEST_EXPECT_EQ(t, tsw_tail_prev, a_task);
    KTEST_EXPECT_EQ(t, b_seen.ti, &b_stack.ti);
    KTEST_EXPECT_EQ(t, b_seen.arg, (void *)0x5a5a);
    KTEST_EXPECT_EQ(t, b_seen.kernelsp, b_top);
    KTEST_EXPECT_EQ(t, b_seen.status & 0xff01ul, 0x5500ul);
    // The thread ran on its own block, below the top and above its thread_info.
    KTEST_EXPECT_TRUE(t, b_seen.sp < b_top && b_seen.sp > (unsigned long)&b_stack + sizeof(struct thread_info));
    KTEST_EXPECT_EQ(t, current_thread_info(), task_thread_info(a_task));
    KTEST_EXPECT_EQ(t, kernelsp[0], (unsigned long)task_thread_info(a_task) + THREAD_SIZE - 32);
    KTEST_EXPECT_EQ(t, after & 0xff01ul, 0x5500ul);
}

static void frame_analysis_of_prologues(struct ktest *t)
{
    // addiu sp,sp,-N; sw ra,off(sp) ... and leaves that jump first or never
    // build a frame.
    static const struct {
        const char *name;
        u32 code[6];
        int leaf, frame_size, pc_offset;
    } cases[] = {
        {"frame", {0x27bdffd8, 0xafb00010, 0xafbf0024, 0x03e00008, 0, 0}, 0, 40, 9},
        {"save before frame", {0xafbf0004, 0x27bdffe0, 0xafbf001c, 0, 0, 0}, 0, 32, 7},
        {"leaf jr", {0x00851021, 0x03e00008, 0x00000000, 0, 0, 0}, 1, 0, -1},
        {"jal first", {0x27bdffe8, 0x0c000100, 0xafbf0014, 0, 0, 0}, 1, 24, -1},
        {"no ra save", {0x27bdfff0, 0xafb00000, 0x8fb00000, 0x27bd0010, 0, 0}, 1, 16, -1},
        {"positive adjust", {0x27bd0010, 0xafbf0000, 0x03e00008, 0, 0, 0}, 1, 0, -1},
    };
    for (const auto &c : cases) {
        // 99 in both outputs makes a case that leaves them untouched visible.
        struct mips_frame_info info = {(void *)c.code, sizeof(c.code), 99, 99};
        int leaf = get_frame_info(&info);
        if (leaf != c.leaf || info.frame_size != c.frame_size || info.pc_offset != c.pc_offset) {
            KTEST_FAIL(t, c.name);
            ktest_log_str(t, " leaf ");
            ktest_log_s64(t, leaf);
            ktest_log_str(t, " frame ");
            ktest_log_s64(t, info.frame_size);
            ktest_log_str(t, " pc_offset ");
            ktest_log_s64(t, info.pc_offset);
            ktest_log_str(t, "\n");
        }
    }
    struct mips_frame_info none = {nullptr, 16, 0, 0};
    KTEST_EXPECT_EQ(t, get_frame_info(&none), -1);
    // The scan stops at the size it is given.
    static const u32 late[] = {0x27bdffe0, 0, 0xafbf001c};
    // Only the first two words fall within the 8 bytes; with the third unseen the function counts
    // as a leaf.
    struct mips_frame_info cut = {(void *)late, 8, 0, 0};
    KTEST_EXPECT_EQ(t, get_frame_info(&cut), 1);
}

static const struct ktest_case switch_cases[] = {
    KTEST_CASE(new_kernel_thread_runs_and_switches_back),
    KTEST_CASE(frame_analysis_of_prologues),
    {},
};
KTEST_SUITE(switch, switch_cases);
