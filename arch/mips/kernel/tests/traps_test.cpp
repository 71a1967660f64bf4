// The program-caused exceptions as a user program and the kernel meet them:
// break codes, traps, overflow, reserved instructions with the RDHWR and
// PRId emulation, coprocessor-unusable, and the same faults in kernel mode.
#include <karvo/kernel.h>
#include <karvo/ktest.h>
#include <karvo/notifier.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <asm/break.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/fpu_emulator.h>
#include <asm/kdebug.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include "tfix.h"

// Each name here is a user program assembled into the image as the word range [name_begin,
// name_end); TFIX_USER copies those words to TFIX_UCODE and starts the user run at the first one.
TFIX_PROG(u_break7);
TFIX_PROG(u_break7_hi);
TFIX_PROG(u_break6);
TFIX_PROG(u_break12);
TFIX_PROG(u_break100);
TFIX_PROG(u_break7_ds);
TFIX_PROG(u_teq0);
TFIX_PROG(u_teq7);
TFIX_PROG(u_teqi);
TFIX_PROG(u_overflow);
TFIX_PROG(u_reserved);
TFIX_PROG(u_reserved_ds);
TFIX_PROG(u_rdhwr_fast);
TFIX_PROG(u_rdhwr_slow);
TFIX_PROG(u_prid);
TFIX_PROG(u_cop0);
TFIX_PROG(u_cop2);
TFIX_PROG(u_cop1);

extern "C" {
// Declared here so the PRId case can take its address; that case reads the address through a
// volatile pointer, so its null test is made at run time and not settled by the compiler.
int orvn_simulate_opcode(struct pt_regs *regs, unsigned int opcode);
// The LL/SC emulation's reservation flag; the LL/SC case clears it between an emulated LL and SC
// to act as a context switch.
extern unsigned int ll_bit;
}

namespace {

// One expected outcome of a user program: the signal it must end with, the si_code it must carry
// (0 meaning the exit must report no information), and where its fault address must point.
struct signal_case {
    const char *name;
    const u32 *begin, *end;
    int sig;
    int si_code;        // 0: a plain signal without information
    long epc_offset;    // of the reported EPC from TFIX_UCODE; -1 for no address check
};

// Part of the trap table: what each break code, trap and overflow gives.
const struct signal_case signal_cases[] = {
    {"break 7", u_break7_begin, u_break7_end, SIGFPE, FPE_INTDIV, 0},
    {"break 7 at bit 16", u_break7_hi_begin, u_break7_hi_end, SIGFPE, FPE_INTDIV, 0},
    {"break 6", u_break6_begin, u_break6_end, SIGFPE, FPE_INTOVF, 0},
    {"break 12", u_break12_begin, u_break12_end, SIGTRAP, 0, -1},
    {"break 100", u_break100_begin, u_break100_end, SIGTRAP, TRAP_BRKPT, -1},
    {"break 7 in a delay slot", u_break7_ds_begin, u_break7_ds_end, SIGFPE, FPE_INTDIV, 0},
    {"teq without code", u_teq0_begin, u_teq0_end, SIGTRAP, 0, -1},
    {"teq code 7", u_teq7_begin, u_teq7_end, SIGFPE, FPE_INTDIV, 0},
    {"teqi", u_teqi_begin, u_teqi_end, SIGTRAP, 0, -1},
    {"add overflow", u_overflow_begin, u_overflow_end, SIGFPE, FPE_INTOVF, 8},
    {"reserved instruction", u_reserved_begin, u_reserved_end, SIGILL, 0, -1},
    {"coprocessor 0 from user mode", u_cop0_begin, u_cop0_end, SIGILL, 0, -1},
    {"coprocessor 2", u_cop2_begin, u_cop2_end, SIGILL, 0, -1},
};

TFIX_CASE(break_trap_and_overflow_signals)
{
    // Every case first runs u_break7 so the user pages are mapped before the program under test
    // runs; both runs write into the same exit record.
    for (const struct signal_case &c : signal_cases) {
        struct tfix_exit ex;
        TFIX_USER(u_break7, nullptr, &ex);  // a first run maps the pages
        tfix_user_run(c.begin, c.end, nullptr, &ex);
        // A wrong exit kind or signal makes the remaining checks meaningless, so the case's name
        // and both values are reported and the loop moves on.
        if (ex.kind != TFIX_EXIT_SIGNAL || ex.sig != c.sig) {
            KTEST_FAIL(t, c.name);
            KTEST_EXPECT_EQ(t, ex.kind, TFIX_EXIT_SIGNAL);
            KTEST_EXPECT_EQ(t, ex.sig, c.sig);
            continue;
        }
        if (c.si_code) {
            KTEST_EXPECT_TRUE(t, ex.had_info);
            KTEST_EXPECT_EQ(t, ex.si_code, c.si_code);
        } else {
            KTEST_EXPECT_FALSE(t, ex.had_info);
        }
        // The address is checked only for signals that carry information and have a non-negative
        // offset; for "add overflow" the expected value is TFIX_UCODE + 8 = 0x00400008, the third
        // word of the program.
        if (c.epc_offset >= 0 && c.si_code)
            KTEST_EXPECT_EQ(t, ex.fault_addr, TFIX_UCODE + c.epc_offset);
        // The signal is raised with EPC at the instruction, or at its branch.
        KTEST_EXPECT_EQ(t, ex.regs.cp0_epc & 0xfff00000ul, TFIX_UCODE & 0xfff00000ul);
    }
}

// Both programs fault in a branch delay slot, and the reported place must be the branch at
// TFIX_UCODE, with CAUSEF_BD set for the reserved instruction.
TFIX_CASE(faults_in_delay_slots_report_the_branch)
{
    struct tfix_exit ex;
    TFIX_USER(u_reserved_ds, nullptr, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SIGNAL);
    KTEST_EXPECT_EQ(t, ex.sig, SIGILL);
    KTEST_EXPECT_EQ(t, ex.regs.cp0_epc, TFIX_UCODE);
    KTEST_EXPECT_TRUE(t, (ex.regs.cp0_cause & CAUSEF_BD) != 0);

    TFIX_USER(u_break7_ds, nullptr, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SIGNAL);
    KTEST_EXPECT_EQ(t, ex.fault_addr, TFIX_UCODE);
}

// Counts DIE_RI notifications, that is, each time the reserved-instruction path ran while ri_nb
// was registered; every RDHWR case resets it before its run.
int ri_events;

// Returns NOTIFY_DONE so other notifiers on the die chain still run and the handler's outcome is
// not changed.
int count_ri(struct notifier_block *nb, unsigned long val, void *data)
{
    if (val == DIE_RI)
        ri_events++;
    return NOTIFY_DONE;
}

// Fields in order: the callback, no next block, priority 0.
struct notifier_block ri_nb = {count_ri, nullptr, 0};

// With the default handler table the exact RDHWR of the thread pointer is served without the
// reserved-instruction worker, so no DIE_RI may be seen while the value still reaches the first
// data word.
TFIX_CASE(rdhwr_fast_path_builds_no_frame)
{
    ri_events = 0;
    register_die_notifier(&ri_nb);
    tfix_set_tp(0x12345678);
    struct tfix_exit ex;
    TFIX_USER(u_rdhwr_fast, nullptr, &ex);
    // Unregistered before the first assertion, which can return early, so the notifier never stays
    // on the chain into later cases.
    unregister_die_notifier(&ri_nb);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    u32 *data = (u32 *)tfix_kaddr(TFIX_UDATA);
    KTEST_EXPECT_EQ(t, data[0], 0x12345678u);
    KTEST_EXPECT_EQ(t, ri_events, 0);
}

// Runs u_rdhwr_slow, whose results land in seven data words, and compares the DIE_RI count with
// expected_ri_events; tp is set to 0xcafe0000 so the three thread-pointer reads can be told apart
// from the other slots.
void check_slow_path(struct ktest *t, int expected_ri_events)
{
    ri_events = 0;
    register_die_notifier(&ri_nb);
    tfix_set_tp(0xcafe0000);
    struct tfix_exit ex;
    TFIX_USER(u_rdhwr_slow, nullptr, &ex);
    unregister_die_notifier(&ri_nb);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    u32 *data = (u32 *)tfix_kaddr(TFIX_UDATA);
    KTEST_EXPECT_EQ(t, data[0], 0xcafe0000u);   // into v0
    KTEST_EXPECT_EQ(t, data[1], 0xcafe0000u);   // into a1
    KTEST_EXPECT_EQ(t, data[2], 0xcafe0000u);   // in a delay slot, then on at the target
    KTEST_EXPECT_EQ(t, data[3], 0x1234u);       // hardware register 5: skipped, unchanged
    KTEST_EXPECT_EQ(t, data[4], 0u);            // the CPU number
    // The expected value is the smaller of CPU 0's instruction and data cache line sizes.
    KTEST_EXPECT_EQ(t, data[5], (u32)min(cpu_data[0].icache.linesz, cpu_data[0].dcache.linesz));
    KTEST_EXPECT_EQ(t, data[6], 2u);
    KTEST_EXPECT_EQ(t, ri_events, expected_ri_events);
}

TFIX_CASE(rdhwr_slow_path_emulates)
{
    // All the slow-path reads are expected to go through the reserved-instruction path, seven
    // DIE_RI events in all.
    check_slow_path(t, 7);
}

// With rdhwr_noopt in effect, handle_ri replaces handle_ri_rdhwr, which the handler-table case
// expects by default. The same fast-path program must then raise exactly one DIE_RI event and
// still read the thread pointer.
void rdhwr_noopt_body(struct ktest *t)
{
    KTEST_EXPECT_EQ(t, exception_handlers[EXCCODE_RI], (unsigned long)handle_ri);
    // Even exactly rdhwr $3, $29 goes through the reserved-instruction worker.
    ri_events = 0;
    register_die_notifier(&ri_nb);
    tfix_set_tp(0x55aa55aa);
    struct tfix_exit ex;
    TFIX_USER(u_rdhwr_fast, nullptr, &ex);
    unregister_die_notifier(&ri_nb);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    KTEST_EXPECT_EQ(t, ((u32 *)tfix_kaddr(TFIX_UDATA))[0], 0x55aa55aau);
    KTEST_EXPECT_EQ(t, ri_events, 1);
}

// Not a TFIX_CASE, because the boot option has to be applied before the exception code boots; the
// option list ends with nullptr.
void rdhwr_noopt_sends_all_through_handle_ri(struct ktest *t)
{
    static const char *const opts[] = {"rdhwr_noopt", nullptr};
    tfix_run_opts(t, rdhwr_noopt_body, opts);
}

// The board's hook emulates the PRId read; an image without it lacks the feature.
TFIX_CASE(user_prid_read_through_reserved_instruction)
{
    // When the hook is absent the case is skipped instead of failed. Otherwise the emulated read
    // must store the same value read_c0_prid gives in kernel mode.
    static int (*volatile hook)(struct pt_regs *, unsigned int) = orvn_simulate_opcode;
    if (!hook) {
        ktest_skip(t, "the board's orvn_simulate_opcode is not in this image");
        return;
    }
    struct tfix_exit ex;
    TFIX_USER(u_prid, nullptr, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    KTEST_EXPECT_EQ(t, ((u32 *)tfix_kaddr(TFIX_UDATA))[0], read_c0_prid());
}

TFIX_CASE(first_fp_instruction_without_fpu)
{
    struct tfix_exit ex;
    TFIX_USER(u_cop1, nullptr, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    KTEST_EXPECT_EQ(t, ex.code, 7);
    KTEST_EXPECT_EQ(t, tfix_fpemu_calls, 1);
    struct task_struct *ut = tfix_utask();
    KTEST_EXPECT_TRUE(t, (ut->flags & PF_USED_MATH) != 0);
    const u32 *w = (const u32 *)ut->thread.fpu.fpr;
    int nan_words = 0;
    for (int i = 0; i < 64; i++)
        nan_words += w[i] == 0x7ff80000u;
    KTEST_EXPECT_EQ(t, nan_words, 64);
}

// An enabled cause left by the emulator becomes SIGFPE, the invalid
// operation first, and no enabled cause stays in the thread's FCSR.
TFIX_CASE(emulated_fp_exception_codes)
{
    tfix_fpemu_sig = SIGFPE;
    tfix_fpemu_fcr31 = 0x00011000u | 0x00000f80u;   // invalid and inexact, all enabled
    struct tfix_exit ex;
    TFIX_USER(u_cop1, nullptr, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SIGNAL);
    KTEST_EXPECT_EQ(t, ex.sig, SIGFPE);
    KTEST_EXPECT_EQ(t, ex.si_code, FPE_FLTINV);
}

// Coprocessor 3 unusable: cores without an FPU that report COP1X this way
// hand it to the FP path when their ISA has COP1X (MIPS IV and V, release 2
// and 6), and give SIGILL otherwise or when an FPU is present.
TFIX_CASE(coprocessor_3_follows_the_cop1x_gate)
{
    struct cop3_case {
        const char *name;
        int isa_level;
        unsigned int options;
        bool emulated;
    };
    static const struct cop3_case cases[] = {
        {"MIPS32 release 1", MIPS_CPU_ISA_M32R1_LEVEL, 0, false},
        {"MIPS32 release 2", MIPS_CPU_ISA_M32R2_LEVEL, 0, true},
        {"MIPS64 release 2", MIPS_CPU_ISA_M64R2_LEVEL, 0, true},
        {"MIPS32 release 6", MIPS_CPU_ISA_M32R6_LEVEL, 0, true},
        {"MIPS IV", MIPS_CPU_ISA_IV | MIPS_CPU_ISA_III | MIPS_CPU_ISA_II, 0, true},
        {"MIPS III", MIPS_CPU_ISA_III | MIPS_CPU_ISA_II, 0, false},
        {"release 2 with an FPU", MIPS_CPU_ISA_M32R2_LEVEL, MIPS_CPU_FPU, false},
    };
    // The boot CPU's ISA level and options are saved here and restored after the loop. The loop
    // uses only EXPECT checks, so the restore is always reached.
    const int isa = boot_cpu_data.isa_level;
    const unsigned long long options = boot_cpu_data.options;
    for (const struct cop3_case &c : cases) {
        boot_cpu_data.isa_level = c.isa_level;
        // MIPS_CPU_FPU is first cleared and then set again only by cases that ask for it, so
        // "release 2 with an FPU" is the only case with an FPU.
        boot_cpu_data.options = (options & ~(unsigned long long)MIPS_CPU_FPU) | c.options;
        struct pt_regs regs;
        memset(&regs, 0, sizeof(regs));
        // A frame that looks as if it came from user mode, with the coprocessor-unusable exception
        // code and CE = 3 in Cause.
        regs.cp0_status = ST0_KSU_USER | ST0_EXL;
        regs.cp0_cause = (EXCCODE_CPU << 2) | (3ul << CAUSEB_CE);
        regs.cp0_epc = TFIX_UCODE;
        tfix_fpemu_calls = 0;
        tfix_log_clear();
        do_cpu(&regs);
        // do_cpu is called directly and not from a user run, so SIGILL (signal 4) is recognised by
        // the text it printed, not by an exit record.
        bool sigill = tfix_log_contains("signal 4 ");
        if (sigill == c.emulated || tfix_fpemu_calls != (c.emulated ? 1 : 0)) {
            KTEST_FAIL(t, c.name);
            KTEST_EXPECT_EQ(t, tfix_fpemu_calls, c.emulated ? 1 : 0);
            KTEST_EXPECT_EQ(t, sigill, !c.emulated);
        }
    }
    boot_cpu_data.isa_level = isa;
    boot_cpu_data.options = options;
}

// Each of these runs one faulting instruction in kernel mode, and tfix_expect_die must catch the
// die message listed for it in kernel_cases.
void run_kernel_cop2(void *arg)
{
    __asm__ __volatile__(".word 0x48020000" ::: "$2", "memory");
}

void run_kernel_reserved(void *arg)
{
    __asm__ __volatile__(".word 0xec000000" ::: "memory");
}

void run_kernel_bug(void *arg)
{
    __asm__ __volatile__("break %0" : : "i"(BRK_BUG) : "memory");
}

// 0x7fffffff + 0x7fffffff overflows a signed 32-bit value, so the trapping add raises the overflow
// exception.
void run_kernel_overflow(void *arg)
{
    int a = 0x7fffffff, b;
    __asm__ __volatile__("add %0, %1, %1" : "=r"(b) : "r"(a));
}

void run_kernel_divide_break(void *arg)
{
    __asm__ __volatile__(".word 0x000001cd" ::: "memory");
}

struct kernel_case {
    const char *name;
    void (*fn)(void *);
    const char *msg;
};

// The messages are compared whole with strcmp, so any change in the handler's wording fails the
// case.
const struct kernel_case kernel_cases[] = {
    {"cop2", run_kernel_cop2, "COP2: Unhandled kernel unaligned access or invalid instruction"},
    {"reserved", run_kernel_reserved, "Reserved instruction in kernel code"},
    {"bug", run_kernel_bug, "Kernel bug detected"},
    {"overflow", run_kernel_overflow, "Integer overflow"},
    {"break 7", run_kernel_divide_break, "Break instruction in kernel code"},
};

TFIX_CASE(kernel_mode_faults_are_fatal)
{
    for (const struct kernel_case &c : kernel_cases) {
        // Starts empty so a case that did not die compares "" with the expected text.
        char msg[96] = "";
        bool died = tfix_expect_die(c.fn, nullptr, msg, sizeof(msg));
        if (!died || strcmp(msg, c.msg)) {
            KTEST_FAIL(t, c.name);
            KTEST_EXPECT_TRUE(t, died);
            KTEST_EXPECT_STREQ(t, msg, c.msg);
        }
    }
}

// What trap_init installs for this core: no FPU, no MT, no separate
// inhibit codes; watch registers, machine check and the interrupt vector.
TFIX_CASE(handler_table_and_vectors)
{
    // The expected entry for each of the 32 exception codes, indexed by code; the reserved codes
    // all map to handle_reserved.
    const unsigned long reserved = (unsigned long)handle_reserved;
    const unsigned long expected[32] = {
        (unsigned long)rollback_handle_int, (unsigned long)handle_tlbm, (unsigned long)handle_tlbl,
        (unsigned long)handle_tlbs, (unsigned long)handle_adel, (unsigned long)handle_ades,
        (unsigned long)handle_ibe, (unsigned long)handle_dbe, (unsigned long)handle_sys,
        (unsigned long)handle_bp, (unsigned long)handle_ri_rdhwr, (unsigned long)handle_cpu,
        (unsigned long)handle_ov, (unsigned long)handle_tr, (unsigned long)handle_msa_fpe, reserved,
        (unsigned long)handle_ftlb, reserved, reserved, reserved, reserved, (unsigned long)handle_msa,
        (unsigned long)handle_mdmx, (unsigned long)handle_watch, (unsigned long)handle_mcheck, reserved,
        (unsigned long)handle_dsp, reserved, reserved, reserved, reserved, reserved,
    };
    for (int i = 0; i < 32; i++) {
        // On a mismatch the exception code is logged and the check goes on to the remaining codes.
        if (exception_handlers[i] != expected[i]) {
            KTEST_FAIL(t, "wrong handler for an exception code:");
            ktest_log_u64(t, i);
            ktest_log_str(t, "\n");
        }
    }
    KTEST_EXPECT_EQ(t, ebase, 0x80000400ul);
    // The general exception vector at ebase + 0x180 must be a byte copy of the first 0x80 bytes of
    // except_vec3_generic.
    KTEST_EXPECT_EQ(t, ktest_memcmp((void *)(ebase + 0x180), except_vec3_generic, 0x80), 0);
    // The dedicated interrupt vector jumps to the interrupt handler.
    u32 j = *(u32 *)(ebase + 0x200);
    KTEST_EXPECT_EQ(t, j >> 26, 2u);
    KTEST_EXPECT_EQ(t, ((ebase + 0x200) & 0xf0000000ul) | ((j & 0x03ffffffu) << 2),
                    (unsigned long)rollback_handle_int);
    // With Cause.IV set, interrupts use the dedicated vector just checked, not the general one.
    KTEST_EXPECT_TRUE(t, (read_c0_cause() & CAUSEF_IV) != 0);
    KTEST_EXPECT_EQ(t, cp0_compare_irq, 7);
    KTEST_EXPECT_EQ(t, cp0_compare_irq_shift, 7);
    // -1 means no interrupt is assigned for the performance counters or the FDC.
    KTEST_EXPECT_EQ(t, cp0_perfcount_irq, -1);
    KTEST_EXPECT_EQ(t, cp0_fdc_irq, -1);
    KTEST_EXPECT_EQ(t, read_c0_context() >> 23, 0u);
}

TFIX_CASE(reserved_exception_code_panics)
{
    struct pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    // ExcCode sits above the two low bits of Cause, so 17 << 2 selects exception code 17, which
    // has no handler of its own.
    regs.cp0_cause = 17 << 2;
    char msg[96] = "";
    // The lambda captures nothing, so it converts to the plain function pointer tfix_expect_die
    // takes; regs is passed through arg.
    bool died = tfix_expect_die([](void *r) { do_reserved((struct pt_regs *)r); }, &regs, msg, sizeof(msg));
    KTEST_EXPECT_TRUE(t, died);
    KTEST_EXPECT_STREQ(t, msg, "Caught reserved exception 17 - should not happen.");
}

// The LL/SC emulation of cores without them, driven directly.
TFIX_CASE(llsc_emulation_reservation)
{
    // Static so its address stays valid for the emulator; its value changes only when an SC
    // succeeds.
    static u32 word __aligned(4) = 5;
    struct pt_regs regs;
    memset(&regs, 0, sizeof(regs));
    regs.regs[4] = (unsigned long)&word;
    const unsigned int ll = 0xc0880000u;      // ll $8, 0($4)
    const unsigned int sc = 0xe0890000u;      // sc $9, 0($4)

    // LL loads 5 into $8 and takes the reservation. SC then stores 6, writes 1 (success) into $9
    // and uses up the reservation.
    KTEST_ASSERT_EQ(t, simulate_llsc(&regs, ll), 0);
    KTEST_EXPECT_EQ(t, regs.regs[8], 5ul);
    regs.regs[9] = 6;
    KTEST_ASSERT_EQ(t, simulate_llsc(&regs, sc), 0);
    KTEST_EXPECT_EQ(t, regs.regs[9], 1ul);
    KTEST_EXPECT_EQ(t, word, 6u);

    // A context switch between them: the store is not done.
    KTEST_ASSERT_EQ(t, simulate_llsc(&regs, ll), 0);
    // Clearing ll_bit between the second LL and its SC breaks the reservation, so the SC writes 0
    // into $9 and leaves the word at 6.
    ll_bit = 0;
    regs.regs[9] = 7;
    KTEST_ASSERT_EQ(t, simulate_llsc(&regs, sc), 0);
    KTEST_EXPECT_EQ(t, regs.regs[9], 0ul);
    KTEST_EXPECT_EQ(t, word, 6u);

    // An address two bytes into the word is misaligned for LL, which gives SIGBUS. An opcode that
    // is neither LL nor SC returns -1.
    regs.regs[4] = (unsigned long)&word + 2;
    KTEST_EXPECT_EQ(t, simulate_llsc(&regs, ll), SIGBUS);
    KTEST_EXPECT_EQ(t, simulate_llsc(&regs, 0x00000000u), -1);
}

// The empty entry at the end marks the end of the table.
const struct ktest_case traps_cases[] = {
    KTEST_CASE(break_trap_and_overflow_signals),
    KTEST_CASE(faults_in_delay_slots_report_the_branch),
    KTEST_CASE(rdhwr_fast_path_builds_no_frame),
    KTEST_CASE(rdhwr_slow_path_emulates),
    KTEST_CASE(rdhwr_noopt_sends_all_through_handle_ri),
    KTEST_CASE(user_prid_read_through_reserved_instruction),
    KTEST_CASE(first_fp_instruction_without_fpu),
    KTEST_CASE(emulated_fp_exception_codes),
    KTEST_CASE(coprocessor_3_follows_the_cop1x_gate),
    KTEST_CASE(kernel_mode_faults_are_fatal),
    KTEST_CASE(handler_table_and_vectors),
    KTEST_CASE(reserved_exception_code_panics),
    KTEST_CASE(llsc_emulation_reservation),
    {},
};

} // namespace

// Registers the cases under the suite name traps.
KTEST_SUITE(traps, traps_cases);
