// task_current_syscall: what it reads from a blocked task's saved frame.
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include <asm/ptrace.h>

namespace {

// A task whose kernel stack, thread_info and saved frame are laid out as the
// exception entry leaves them, installed as the running thread for the scope.
struct fake_task {
    // The thread_info shares storage with the start of a THREAD_SIZE block, so task.stack and the
    // thread_info are one address.
    union stack_area {
        struct thread_info ti;
        u8 bytes[THREAD_SIZE];
    };
    // One static area serves every fake_task, so only one may be live at a time. The constructor
    // wipes it, which keeps frames written by earlier cases out of later ones.
    alignas(THREAD_SIZE) static inline stack_area stack;
    struct task_struct task = {};
    void *saved_gp = nullptr;

    fake_task()
    {
        memset(&stack, 0, sizeof(stack));
        task.stack = &stack;
        task.state = STATE_INTERRUPTIBLE;
        stack.ti.task = &task;
        // $28 is saved before it is pointed at the fake thread_info, and the destructor puts it
        // back. While f is in scope, code that finds the running thread through $28 sees this
        // task.
        __asm__ __volatile__("move %0, $28" : "=r"(saved_gp));
        __asm__ __volatile__("move $28, %0" : : "r"(&stack.ti) : "memory");
    }
    ~fake_task() { __asm__ __volatile__("move $28, %0" : : "r"(saved_gp) : "memory"); }

    // task_pt_regs locates the frame from task.stack, so writes through this pointer land inside
    // the shared stack area.
    struct pt_regs *regs() { return task_pt_regs(&task); }
};

unsigned long user_stack[8];

// Fills the frame as a call leaves it: regs 4 to 7 hold 1 to 4, reg 29 points at user_stack, whose
// words are 0x100 to 0x107, and the pc is a fixed user address.
void enter_call(fake_task &f, long nr)
{
    struct pt_regs *r = f.regs();
    for (int i = 0; i < 4; i++)
        r->regs[4 + i] = 1 + i;
    r->regs[29] = (unsigned long)user_stack;
    r->cp0_epc = 0x00400abc;
    for (int i = 0; i < 8; i++)
        user_stack[i] = 0x100 + i;
    f.stack.ti.syscall_nr = nr;
}

void reads_the_frame_of_the_current_task(struct ktest *t)
{
    fake_task f;
    // The expected arguments trace as regs 4 to 7, giving 1 to 4, then user_stack words 4 and 5,
    // giving 0x104 and 0x105.
    enter_call(f, 4003);
    long nr = 0;
    unsigned long args[6] = {}, sp = 0, pc = 0;
    KTEST_ASSERT_EQ(t, task_current_syscall(&f.task, &nr, args, 6, &sp, &pc), 0);
    KTEST_EXPECT_EQ(t, nr, 4003);
    KTEST_EXPECT_EQ(t, sp, (unsigned long)user_stack);
    KTEST_EXPECT_EQ(t, pc, 0x00400abcul);
    const unsigned long want[6] = {1, 2, 3, 4, 0x104, 0x105};
    KTEST_EXPECT_MEMEQ(t, args, want, sizeof(want));
}

void indirect_call_shifts_the_arguments(struct ktest *t)
{
    fake_task f;
    // With number 4000 the expected list starts one register later, at reg 5, and the stack part
    // moves up one word to 0x104..0x106.
    enter_call(f, 4000);
    long nr = 0;
    unsigned long args[6] = {}, sp = 0, pc = 0;
    KTEST_ASSERT_EQ(t, task_current_syscall(&f.task, &nr, args, 6, &sp, &pc), 0);
    const unsigned long want[6] = {2, 3, 4, 0x104, 0x105, 0x106};
    KTEST_EXPECT_MEMEQ(t, args, want, sizeof(want));
}

void refused_stack_words_read_as_zero(struct ktest *t)
{
    fake_task f;
    enter_call(f, 4004);
    // The user stack above is a kernel address: a user limit refuses it.
    f.stack.ti.address_limit = USER_DS;
    long nr = 0;
    // The ~0 fill shows which slots the call overwrote. The register arguments still arrive, and
    // the two stack words come back as 0.
    unsigned long args[6] = {~0ul, ~0ul, ~0ul, ~0ul, ~0ul, ~0ul}, sp = 0, pc = 0;
    KTEST_ASSERT_EQ(t, task_current_syscall(&f.task, &nr, args, 6, &sp, &pc), 0);
    const unsigned long want[6] = {1, 2, 3, 4, 0, 0};
    KTEST_EXPECT_MEMEQ(t, args, want, sizeof(want));
}

void no_call_and_no_arguments_leave_args_alone(struct ktest *t)
{
    struct {
        long nr;
        unsigned int maxargs;
    } cases[] = {{-1, 6}, {4003, 0}};
    for (auto &c : cases) {
        fake_task f;
        enter_call(f, c.nr);
        long nr = 0;
        unsigned long args[6] = {7, 7, 7, 7, 7, 7}, sp = 0, pc = 0;
        KTEST_EXPECT_EQ(t, task_current_syscall(&f.task, &nr, args, c.maxargs, &sp, &pc), 0);
        KTEST_EXPECT_EQ(t, nr, c.nr);
        KTEST_EXPECT_EQ(t, args[0], 7ul);
        KTEST_EXPECT_EQ(t, pc, 0x00400abcul);
    }
}

void refusals(struct ktest *t)
{
    fake_task f;
    enter_call(f, 4003);
    long nr = 0;
    unsigned long args[7], sp, pc;
    // Seven arguments is more than the call accepts, so it returns -EINVAL.
    KTEST_EXPECT_EQ(t, task_current_syscall(&f.task, &nr, args, 7, &sp, &pc), -EINVAL);

    // Another task that is running cannot be read.
    struct task_struct other = {};
    // other has no stack and is not the running thread, so only its RUNNING state decides the
    // -EAGAIN result.
    other.state = STATE_RUNNING;
    KTEST_EXPECT_EQ(t, task_current_syscall(&other, &nr, args, 6, &sp, &pc), -EAGAIN);
}

// The empty entry ends the list.
const struct ktest_case syscall_cases[] = {
    KTEST_CASE(reads_the_frame_of_the_current_task),
    KTEST_CASE(indirect_call_shifts_the_arguments),
    KTEST_CASE(refused_stack_words_read_as_zero),
    KTEST_CASE(no_call_and_no_arguments_leave_args_alone),
    KTEST_CASE(refusals),
    {},
};

} // namespace

KTEST_SUITE(task_current_syscall, syscall_cases);
