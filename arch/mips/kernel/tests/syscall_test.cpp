// The o32 system-call entry from user mode: arguments, the result and error
// convention, the indirect call, the stack checks and the tracing hooks.
#include <karvo/ktest.h>
#include <karvo/string.h>
#include <asm/thread_info.h>
#include "tfix.h"

TFIX_PROG(u_sys);
TFIX_PROG(u_sys_rawstack);

namespace {

constexpr unsigned long NR_RECORDED = 4337;   // SyS_fanotify_mark, recorded by the fixture

struct sys_out {
    unsigned long v0, a3;
    unsigned long s[7], fp, gp, ra, t9, sp;
};

// One call of u_sys: v0 = nr, a0-a3 and stack arguments 5-8.
struct sys_out call(struct ktest *t, unsigned long nr, const unsigned long args[8], struct tfix_exit *ex)
{
    struct tfix_uregs u = {};
    tfix_ureg(&u, 2, nr);
    for (int i = 0; i < 4; i++)
        tfix_ureg(&u, 4 + i, args[i]);
    tfix_ureg(&u, 16, TFIX_UDATA);
    for (int i = 0; i < 4; i++)
        tfix_ureg(&u, 17 + i, args[4 + i]);
    tfix_ureg(&u, 21, 0x21212121);
    tfix_ureg(&u, 22, 0x22222222);
    tfix_ureg(&u, 23, 0x23232323);
    tfix_ureg(&u, 30, 0x30303030);
    tfix_ureg(&u, 28, 0x28282828);
    tfix_ureg(&u, 31, 0x31313131);
    tfix_ureg(&u, 25, 0x25252525);
    TFIX_USER(u_sys, &u, ex);
    struct sys_out o;
    memset(&o, 0, sizeof(o));
    if (ex->kind == TFIX_EXIT_SYSCALL)
        memcpy(&o, tfix_kaddr(TFIX_UDATA), sizeof(o));
    return o;
}

const unsigned long args8[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

TFIX_CASE(eight_arguments_and_preserved_registers)
{
    struct tfix_exit ex;
    tfix_rec.ret = 0x1234;
    struct sys_out o = call(t, NR_RECORDED, args8, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    KTEST_ASSERT_EQ(t, tfix_rec.calls, 1);
    KTEST_EXPECT_MEMEQ(t, tfix_rec.args, args8, sizeof(args8));
    KTEST_EXPECT_EQ(t, o.v0, 0x1234ul);
    KTEST_EXPECT_EQ(t, o.a3, 0ul);
    KTEST_EXPECT_EQ(t, o.s[4], 0x21212121ul);
    KTEST_EXPECT_EQ(t, o.s[5], 0x22222222ul);
    KTEST_EXPECT_EQ(t, o.s[6], 0x23232323ul);
    KTEST_EXPECT_EQ(t, o.fp, 0x30303030ul);
    KTEST_EXPECT_EQ(t, o.gp, 0x28282828ul);
    KTEST_EXPECT_EQ(t, o.ra, 0x31313131ul);
    KTEST_EXPECT_EQ(t, o.t9, 0x25252525ul);
    KTEST_EXPECT_EQ(t, o.sp, TFIX_USP);
}

struct result_case {
    long ret;
    unsigned long v0, a3;
};

// -1133 .. -1 are errors, everything else a value.
const struct result_case results[] = {
    {0, 0, 0},
    {5, 5, 0},
    {-1, 1, 1},
    {-89, 89, 1},
    {-1133, 1133, 1},
    {-1134, (unsigned long)-1134, 0},
    {(long)0x80000000ul, 0x80000000ul, 0},
};

TFIX_CASE(result_and_error_flag)
{
    for (const struct result_case &c : results) {
        struct tfix_exit ex;
        tfix_rec.ret = c.ret;
        struct sys_out o = call(t, NR_RECORDED, args8, &ex);
        KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
        KTEST_EXPECT_EQ(t, o.v0, c.v0);
        KTEST_EXPECT_EQ(t, o.a3, c.a3);
    }
}

// The frame after the call, as the pending-work path hands it on: the
// number in r0 only after an error, a3 as it came in r26.
TFIX_CASE(restart_slots_of_the_frame)
{
    struct tfix_exit ex;
    tfix_rec_notify = true;
    tfix_rec.ret = -4;
    call(t, NR_RECORDED, args8, &ex);
    KTEST_ASSERT_EQ(t, tfix_notify_calls, 1);
    KTEST_EXPECT_EQ(t, tfix_notify_regs.regs[0], NR_RECORDED);
    KTEST_EXPECT_EQ(t, tfix_notify_regs.regs[26], 0x44ul);
    KTEST_EXPECT_EQ(t, tfix_notify_regs.regs[2], 4ul);
    KTEST_EXPECT_EQ(t, tfix_notify_regs.regs[7], 1ul);
    // The statics were completed for the work: s1 went in as argument 5.
    KTEST_EXPECT_EQ(t, tfix_notify_regs.regs[17], 0x55ul);

    tfix_rec.ret = 3;
    call(t, NR_RECORDED, args8, &ex);
    KTEST_ASSERT_EQ(t, tfix_notify_calls, 2);
    KTEST_EXPECT_EQ(t, tfix_notify_regs.regs[0], 0ul);
    KTEST_EXPECT_EQ(t, tfix_notify_regs.regs[7], 0ul);
}

struct enosys_case {
    unsigned long nr;
    unsigned long a0;
};

// Outside the table, a slot whose subsystem is not linked in, and the
// indirect call naming itself or nothing.
const struct enosys_case enosys[] = {
    {4366, 0}, {3999, 0}, {0, 0}, {0xffffffff, 0}, {4017, 0}, {4000, 4000}, {4000, 4366}, {4000, 17},
};

TFIX_CASE(no_such_call_is_enosys)
{
    for (const struct enosys_case &c : enosys) {
        struct tfix_exit ex;
        unsigned long a[8] = {c.a0, 2, 3, 4, 5, 6, 7, 8};
        struct sys_out o = call(t, c.nr, a, &ex);
        KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
        KTEST_EXPECT_EQ(t, o.v0, 89ul);
        KTEST_EXPECT_EQ(t, o.a3, 1ul);
    }
    KTEST_EXPECT_EQ(t, tfix_rec.calls, 0);
}

TFIX_CASE(indirect_call_shifts_the_arguments)
{
    struct tfix_exit ex;
    tfix_rec_notify = true;
    tfix_rec.ret = 9;
    unsigned long a[8] = {NR_RECORDED, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    struct sys_out o = call(t, 4000, a, &ex);
    KTEST_ASSERT_EQ(t, tfix_rec.calls, 1);
    const unsigned long shifted[8] = {0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x88};
    KTEST_EXPECT_MEMEQ(t, tfix_rec.args, shifted, sizeof(shifted));
    KTEST_EXPECT_EQ(t, o.v0, 9ul);
    // The real number stands in the frame for a restart.
    KTEST_EXPECT_EQ(t, tfix_notify_regs.regs[2], 9ul);
    KTEST_EXPECT_EQ(t, tfix_notify_regs.regs[4], 0x22ul);
    KTEST_EXPECT_EQ(t, tfix_notify_regs.regs[26], 0x55ul);
}

// The call runs with the stack arguments that could be read; unreadable
// words read as 0.  A stack outside user memory fails the call.
TFIX_CASE(stack_arguments_on_a_missing_page)
{
    struct tfix_exit ex;
    struct tfix_uregs u = {};
    // Run once to map the pages, then place argument 5 in the stack's last word.
    TFIX_USER(u_sys_rawstack, nullptr, &ex);
    unsigned long top = TFIX_USTACK + 0x1000;
    *(unsigned long *)tfix_kaddr(top - 4) = 0xabcd;

    tfix_ureg(&u, 2, NR_RECORDED);
    tfix_ureg(&u, 16, TFIX_UDATA);
    tfix_ureg(&u, 21, TFIX_USP);
    tfix_ureg(&u, 29, top - 20);
    TFIX_USER(u_sys_rawstack, &u, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    KTEST_ASSERT_EQ(t, tfix_rec.calls, 1);
    KTEST_EXPECT_EQ(t, tfix_rec.args[4], 0xabcdul);
    KTEST_EXPECT_EQ(t, tfix_rec.args[5], 0ul);
    KTEST_EXPECT_EQ(t, tfix_rec.args[6], 0ul);
    KTEST_EXPECT_EQ(t, tfix_rec.args[7], 0ul);

    tfix_ureg(&u, 29, 0x7fffffe8);
    TFIX_USER(u_sys_rawstack, &u, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    KTEST_EXPECT_EQ(t, tfix_rec.calls, 1);
    const unsigned long *data = (const unsigned long *)tfix_kaddr(TFIX_UDATA);
    KTEST_EXPECT_EQ(t, data[0], 14ul);
    KTEST_EXPECT_EQ(t, data[1], 1ul);
}

TFIX_CASE(traced_call_runs_the_tracers_number)
{
    struct tfix_exit ex;
    tfix_set_uflags(1ul << TIF_SYSCALL_TRACE);
    tfix_trace_nr_override = NR_RECORDED;
    tfix_rec.ret = 77;
    struct sys_out o = call(t, 4366, args8, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    KTEST_EXPECT_EQ(t, tfix_rec.calls, 1);
    KTEST_EXPECT_EQ(t, o.v0, 77ul);
    KTEST_EXPECT_EQ(t, o.a3, 0ul);
    // Entry and exit of the traced call, then the entry of the exit call.
    KTEST_EXPECT_EQ(t, tfix_trace_enter_calls, 2);
    KTEST_EXPECT_EQ(t, tfix_trace_leave_calls, 1);

    // The number of the indirect call is its first argument.
    unsigned long a[8] = {NR_RECORDED, 1, 2, 3, 4, 5, 6, 7};
    tfix_trace_nr_override = 0;
    call(t, 4000, a, &ex);
    KTEST_EXPECT_EQ(t, tfix_trace_nr_seen, 4001l);
    KTEST_EXPECT_EQ(t, tfix_rec.calls, 2);
}

TFIX_CASE(tracer_can_skip_the_call)
{
    struct tfix_exit ex;
    tfix_set_uflags(1ul << TIF_SYSCALL_TRACE);
    tfix_trace_skip = true;
    struct sys_out o = call(t, NR_RECORDED, args8, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    KTEST_EXPECT_EQ(t, tfix_rec.calls, 0);
    KTEST_EXPECT_EQ(t, o.v0, 0x5a5aul);
}

const struct ktest_case syscall_cases[] = {
    KTEST_CASE(eight_arguments_and_preserved_registers),
    KTEST_CASE(result_and_error_flag),
    KTEST_CASE(restart_slots_of_the_frame),
    KTEST_CASE(no_such_call_is_enosys),
    KTEST_CASE(indirect_call_shifts_the_arguments),
    KTEST_CASE(stack_arguments_on_a_missing_page),
    KTEST_CASE(traced_call_runs_the_tracers_number),
    KTEST_CASE(tracer_can_skip_the_call),
    {},
};

} // namespace

KTEST_SUITE(syscall, syscall_cases);
