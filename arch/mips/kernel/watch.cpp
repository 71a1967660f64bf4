// Watch registers: WatchLo holds the address and the instruction, read and
// write enables, WatchHi the address mask, the match-any-ASID bit and the
// hit bits.  Only the first four pairs are ever used.
#include <karvo/bug.h>
#include <karvo/irqflags.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/watch.h>

// Loads the thread's saved pairs into the first watch_reg_use_cnt hardware pairs, highest first,
// through the fallthroughs; for example, a count of 2 writes pair 1 and then pair 0. A count of 0
// or above 4 hits BUG().
extern "C" void mips_install_watch_registers(struct task_struct *t)
{
    struct mips3264_watch_reg_state *watches = &t->thread.watch;
    // Any ASID matches, and the hit bits are cleared by writing them.
    const unsigned int watchhi = MIPS_WATCHHI_G | MIPS_WATCHHI_IRW;

    switch (current_cpu_data.watch_reg_use_cnt) {
    default:
        BUG();
    case 4:
        write_c0_watchlo3(watches->watchlo[3]);
        write_c0_watchhi3(watchhi | watches->watchhi[3]);
        [[fallthrough]];
    case 3:
        write_c0_watchlo2(watches->watchlo[2]);
        write_c0_watchhi2(watchhi | watches->watchhi[2]);
        [[fallthrough]];
    case 2:
        write_c0_watchlo1(watches->watchlo[1]);
        write_c0_watchhi1(watchhi | watches->watchhi[1]);
        [[fallthrough]];
    case 1:
        write_c0_watchlo0(watches->watchlo[0]);
        write_c0_watchhi0(watchhi | watches->watchhi[0]);
    }
}

// Saves only the WatchHi address-mask and hit bits of each used pair into the current thread;
// WatchLo is not read back.
extern "C" void mips_read_watch_registers(void)
{
    struct mips3264_watch_reg_state *watches = &current->thread.watch;
    const unsigned int mask = MIPS_WATCHHI_MASK | MIPS_WATCHHI_IRW;

    switch (current_cpu_data.watch_reg_use_cnt) {
    default:
        BUG();
    case 4:
        watches->watchhi[3] = read_c0_watchhi3() & mask;
        [[fallthrough]];
    case 3:
        watches->watchhi[2] = read_c0_watchhi2() & mask;
        [[fallthrough]];
    case 2:
        watches->watchhi[1] = read_c0_watchhi1() & mask;
        [[fallthrough]];
    case 1:
        watches->watchhi[0] = read_c0_watchhi0() & mask;
    }
}

// Disables every pair present, up to 8, by zeroing its WatchLo, including pairs beyond the usable
// four. watch_reg_count must lie between 1 and 8.
extern "C" void mips_clear_watch_registers(void)
{
    switch (current_cpu_data.watch_reg_count) {
    default:
        BUG();
    case 8:
        write_c0_watchlo7(0);
        [[fallthrough]];
    case 7:
        write_c0_watchlo6(0);
        [[fallthrough]];
    case 6:
        write_c0_watchlo5(0);
        [[fallthrough]];
    case 5:
        write_c0_watchlo4(0);
        [[fallthrough]];
    case 4:
        write_c0_watchlo3(0);
        [[fallthrough]];
    case 3:
        write_c0_watchlo2(0);
        [[fallthrough]];
    case 2:
        write_c0_watchlo1(0);
        [[fallthrough]];
    case 1:
        write_c0_watchlo0(0);
    }
}

// One usable pair: which enable and mask bits stick, and whether another follows.
#define PROBE_PAIR(n)                                                   \
    do {                                                                \
        write_c0_watchlo##n(MIPS_WATCHLO_IRW);                          \
        back_to_back_c0_hazard();                                       \
        t = read_c0_watchlo##n();                                       \
        write_c0_watchlo##n(0);                                         \
        c->watch_reg_masks[n] = t & MIPS_WATCHLO_IRW;                   \
        c->watch_reg_count = n + 1;                                     \
        c->watch_reg_use_cnt = n + 1;                                   \
        t = read_c0_watchhi##n();                                       \
        write_c0_watchhi##n(t | MIPS_WATCHHI_MASK);                     \
        back_to_back_c0_hazard();                                       \
        t = read_c0_watchhi##n();                                       \
        c->watch_reg_masks[n] |= t & MIPS_WATCHHI_MASK;                 \
        if (!(t & MIPS_WATCHHI_M))                                      \
            return;                                                     \
    } while (0)

// Probes each pair by writing all the enable bits to WatchLo and all the mask bits to WatchHi,
// then recording which bits stick. The counts are set before each early return, so a clear M bit
// on pair 1 leaves both counts at 2.
extern "C" void mips_probe_watch_registers(struct cpuinfo_mips *c)
{
    unsigned int t;

    // Without the watch option, nothing is probed and the counts stay as they were.
    if (!(c->options & MIPS_CPU_WATCH))
        return;

    PROBE_PAIR(0);
    PROBE_PAIR(1);
    PROBE_PAIR(2);
    PROBE_PAIR(3);

    // Pairs beyond the fourth are counted, never used.
    c->watch_reg_count = 5;
    // Pair 4 exists because pair 3's M bit was set; pairs after that are only counted by reading
    // their M bits, with nothing written.
    if (!(read_c0_watchhi4() & MIPS_WATCHHI_M))
        return;
    c->watch_reg_count = 6;
    if (!(read_c0_watchhi5() & MIPS_WATCHHI_M))
        return;
    c->watch_reg_count = 7;
    if (!(read_c0_watchhi6() & MIPS_WATCHHI_M))
        return;
    c->watch_reg_count = 8;
}

extern "C" void do_watch(struct pt_regs *regs)
{
    clear_c0_cause(CAUSEF_WP);

    // For a thread that owns the installed pairs, the hit bits are saved while interrupts are
    // still off. This means they come from this CPU's registers as the exception left them.
    if (test_thread_flag(TIF_LOAD_WATCH)) {
        mips_read_watch_registers();
        local_irq_enable();
        // The siginfo is zeroed so that unset fields reach user mode as zero, and TRAP_HWBKPT
        // marks the trap as a hardware watchpoint.
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        info.si_signo = SIGTRAP;
        info.si_code = TRAP_HWBKPT;
        force_sig_info(SIGTRAP, &info, current);
    } else {
        // Pairs left enabled for a thread that does not own them.
        mips_clear_watch_registers();
        local_irq_enable();
    }
}
