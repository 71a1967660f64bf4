// Watch registers: the probe of this core's pairs, a store hitting a
// thread's own watch point (SIGTRAP with the hit bits kept), and a stale
// pair left for a thread that does not own it (cleared, the store goes on).
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <asm/watch.h>
#include "tfix.h"

TFIX_PROG(u_watched_store);

namespace {

void arm_pair0(unsigned long uva)
{
    mips_probe_watch_registers(&cpu_data[0]);
    struct task_struct *u = tfix_utask();
    u->thread.watch.watchlo[0] = uva | 1;   // writes
    u->thread.watch.watchhi[0] = 0;
    for (int i = 1; i < 4; i++)
        u->thread.watch.watchlo[i] = u->thread.watch.watchhi[i] = 0;
    mips_install_watch_registers(u);
}

} // namespace

TFIX_CASE(probe_counts_pairs_and_their_bits)
{
    struct cpuinfo_mips c = cpu_data[0];
    c.options &= ~MIPS_CPU_WATCH;
    c.watch_reg_count = 0;
    mips_probe_watch_registers(&c);
    KTEST_EXPECT_EQ(t, c.watch_reg_count, 0u);

    c.options |= MIPS_CPU_WATCH;
    mips_probe_watch_registers(&c);
    KTEST_EXPECT_EQ(t, c.watch_reg_count, 4u);
    KTEST_EXPECT_EQ(t, c.watch_reg_use_cnt, 4u);
    for (int i = 0; i < 4; i++)
        KTEST_EXPECT_EQ(t, c.watch_reg_masks[i], 0xfffu);
    // The probe leaves no pair armed.
    KTEST_EXPECT_EQ(t, read_c0_watchlo0() & 7u, 0u);
    KTEST_EXPECT_EQ(t, read_c0_watchlo3() & 7u, 0u);
}

TFIX_CASE(owned_watch_point_sends_sigtrap)
{
    arm_pair0(TFIX_UDATA + 0x40);
    tfix_set_uflags(1ul << TIF_LOAD_WATCH);
    struct tfix_exit ex;
    TFIX_USER(u_watched_store, nullptr, &ex);
    KTEST_EXPECT_EQ(t, ex.kind, TFIX_EXIT_SIGNAL);
    KTEST_EXPECT_EQ(t, ex.sig, SIGTRAP);
    KTEST_EXPECT_EQ(t, ex.si_code, TRAP_HWBKPT);
    // The store itself is where the thread stopped, undone.
    KTEST_EXPECT_EQ(t, ex.regs.cp0_epc, TFIX_UCODE + 12);
    KTEST_EXPECT_EQ(t, *(volatile u32 *)tfix_kaddr(TFIX_UDATA + 0x40), 0u);
    KTEST_EXPECT_EQ(t, tfix_utask()->thread.watch.watchhi[0] & 7u, 1u);
    KTEST_EXPECT_EQ(t, read_c0_cause() & CAUSEF_WP, 0u);
}

TFIX_CASE(stale_watch_point_is_cleared)
{
    arm_pair0(TFIX_UDATA + 0x40);
    tfix_set_uflags(0);
    struct tfix_exit ex;
    TFIX_USER(u_watched_store, nullptr, &ex);
    KTEST_EXPECT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    KTEST_EXPECT_EQ(t, ex.code, 0l);
    KTEST_EXPECT_EQ(t, *(volatile u32 *)tfix_kaddr(TFIX_UDATA + 0x40), 0x77u);
    KTEST_EXPECT_EQ(t, read_c0_watchlo0(), 0u);
}

static const struct ktest_case watch_cases[] = {
    KTEST_CASE(probe_counts_pairs_and_their_bits),
    KTEST_CASE(owned_watch_point_sends_sigtrap),
    KTEST_CASE(stale_watch_point_is_cleared),
    {},
};
KTEST_SUITE(watch, watch_cases);
