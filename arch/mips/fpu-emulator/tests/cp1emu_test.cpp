// The COP1 emulator on a hand-built frame: the emulation loop, moves,
// control registers, loads and stores, branches and delay slots, gates.
#include <karvo/ktest.h>
#include <asm/signal.h>

#include "fpu_test_env.h"

namespace {

// Registers used by the programs below.
enum { T0 = 8, T1 = 9, T2 = 10, T3 = 11, RA = 31 };

constexpr u32 ADDU_T0 = 0x01094021;   // addu t0, t0, t1: not floating point
constexpr u32 NOP = 0;

u32 mtc1(u32 rt, u32 fs) { return enc_r(0x11, 4, rt, fs, 0, 0); }
u32 mfc1(u32 rt, u32 fs) { return enc_r(0x11, 0, rt, fs, 0, 0); }
u32 mthc1(u32 rt, u32 fs) { return enc_r(0x11, 7, rt, fs, 0, 0); }
u32 mfhc1(u32 rt, u32 fs) { return enc_r(0x11, 3, rt, fs, 0, 0); }
u32 cfc1(u32 rt, u32 fs) { return enc_r(0x11, 2, rt, fs, 0, 0); }
u32 ctc1(u32 rt, u32 fs) { return enc_r(0x11, 6, rt, fs, 0, 0); }
u32 lwc1(u32 ft, u32 base, s32 off) { return enc_i(0x31, base, ft, off); }
u32 ldc1(u32 ft, u32 base, s32 off) { return enc_i(0x35, base, ft, off); }
u32 swc1(u32 ft, u32 base, s32 off) { return enc_i(0x39, base, ft, off); }
u32 sdc1(u32 ft, u32 base, s32 off) { return enc_i(0x3d, base, ft, off); }
u32 movcf(u32 rd, u32 rs, u32 cc, bool tf) { return enc_r(0, rs, cc << 2 | (u32)tf, rd, 0, 1); }

int run(struct fpu_test *ft, int has_fpu)
{
    return fpu_emulator_cop1Handler(&ft->regs, &ft->ctx, has_fpu, &ft->fault_addr);
}

// Consecutive FP instructions are emulated in one trap, up to the first
// that is not: that one then runs natively (0), EPC on it.
void run_of_instructions_stops_at_non_fp(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    const u32 prog[] = {mtc1(T0, 3), mthc1(T1, 4), mfhc1(T2, 4), mfc1(T3, 3), mfc1(0, 3), ADDU_T0};
    fpu_test_code(ft, 0, prog, 6);
    ft->regs.regs[T0] = 0x11111111;
    ft->regs.regs[T1] = 0x22222222;
    ft->regs.regs[0] = 4001;   // what a system call may leave in the r0 slot

    KTEST_ASSERT_EQ(t, run(ft, 0), 0);
    KTEST_EXPECT_EQ(t, ft->regs.cp0_epc, fpu_test_uaddr(20));
    // FR = 0: single register 3 is the high word of slot 2; MTHC1 and MFHC1
    // use the high word of slot fs itself.
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[2], 0x1111111100000000ull);
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[4], 0x2222222200000000ull);
    KTEST_EXPECT_EQ(t, ft->regs.regs[T2], 0x22222222ul);
    KTEST_EXPECT_EQ(t, ft->regs.regs[T3], 0x11111111ul);
    KTEST_EXPECT_EQ(t, ft->regs.regs[0], 4001ul);
    KTEST_EXPECT_EQ(t, fpu_test_stats().emulated, 6u);
    KTEST_EXPECT_GE(t, fpu_test_resched_calls(), 5u);
}

void non_fp_first_is_sigill(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    const u32 prog[] = {ADDU_T0};
    fpu_test_code(ft, 0, prog, 1);
    KTEST_EXPECT_EQ(t, run(ft, 0), SIGILL);
    KTEST_EXPECT_EQ(t, ft->regs.cp0_epc, fpu_test_uaddr(0));
    KTEST_EXPECT_EQ(t, fpu_test_stats().emulated, 1u);
}

// A NOP between FP instructions is skipped; a taken backward branch ends the
// run after its delay slot.
void nop_skipped_and_backward_branch_ends_run(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    const u32 prog[] = {mtc1(T0, 0), NOP, mtc1(T1, 1), enc_bc1(0, false, false, -4), mtc1(T2, 6), ADDU_T0};
    fpu_test_code(ft, 0, prog, 6);
    ft->regs.regs[T0] = 1;
    ft->regs.regs[T1] = 2;
    ft->regs.regs[T2] = 3;

    KTEST_ASSERT_EQ(t, run(ft, 0), 0);
    KTEST_EXPECT_EQ(t, ft->regs.cp0_epc, fpu_test_uaddr(0));
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[0], 0x0000000200000001ull);
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[6], 3ull);
    KTEST_EXPECT_EQ(t, fpu_test_stats().emulated, 4u);   // the delay slot counts again
    KTEST_EXPECT_EQ(t, ft->regs.cp0_cause & CAUSEF_BD, 0ul);
}

// Trapped in the delay slot of a jump: the jump links and decides where to go.
void delay_slot_of_jal(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    unsigned long base = fpu_test_uaddr(0x100);
    u32 jal = (0x03u << 26) | (u32)((base + 0x40) >> 2 & 0x03ffffff);
    const u32 prog[] = {jal, mtc1(T0, 8)};
    fpu_test_code(ft, 0x100, prog, 2);
    ft->regs.cp0_cause = CAUSEF_BD;
    ft->regs.regs[T0] = 0xabcd;

    KTEST_ASSERT_EQ(t, run(ft, 1), 0);
    KTEST_EXPECT_EQ(t, ft->regs.cp0_epc, base + 0x40);
    KTEST_EXPECT_EQ(t, ft->regs.regs[RA], base + 8);
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[8], 0xabcdull);
    KTEST_EXPECT_EQ(t, ft->regs.cp0_cause & CAUSEF_BD, 0ul);
}

// Not taken: a likely branch skips its delay slot, a plain one leaves it
// for the next instruction.
void branches_not_taken(struct ktest *t)
{
    static const struct {
        bool likely;
        unsigned long next;
    } cases[] = {{true, 8}, {false, 4}};
    for (const auto &c : cases) {
        struct fpu_test *ft = fpu_test_of(t);
        ft->regs = {};
        ft->ctx.fcr31 = 0;
        const u32 prog[] = {enc_bc1(0, c.likely, true, 16), mtc1(T0, 0)};
        fpu_test_code(ft, 0, prog, 2);
        ft->regs.regs[T0] = 7;
        KTEST_EXPECT_EQ(t, run(ft, 1), 0);
        KTEST_EXPECT_EQ(t, ft->regs.cp0_epc, fpu_test_uaddr(0) + c.next);
        KTEST_EXPECT_EQ(t, ft->ctx.fpr[0], 0ull);
        KTEST_EXPECT_EQ(t, ft->regs.cp0_cause & CAUSEF_BD, 0ul);
    }
}

void taken_branch_runs_fp_delay_slot(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    // bc1t cc3, +5 words; add.s $f4, $f0, $f2
    const u32 prog[] = {enc_bc1(3, false, true, 5), enc_fp(16, 2, 0, 4, 0)};
    fpu_test_code(ft, 0, prog, 2);
    ft->ctx.fcr31 = fpucondbit[3];
    ft->ctx.fpr[0] = 0x3f800000;   // 1.0
    ft->ctx.fpr[2] = 0x40000000;   // 2.0

    KTEST_ASSERT_EQ(t, run(ft, 1), 0);
    KTEST_EXPECT_EQ(t, ft->regs.cp0_epc, fpu_test_uaddr(4 + 5 * 4));
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[4], 0x40400000ull);   // 3.0
    KTEST_EXPECT_EQ(t, fpu_test_stats().emulated, 2u);
}

void taken_branch_with_nop_delay_slot(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    const u32 prog[] = {enc_bc1(0, false, false, -8), NOP};
    fpu_test_code(ft, 0x200, prog, 2);
    KTEST_ASSERT_EQ(t, run(ft, 1), 0);
    KTEST_EXPECT_EQ(t, ft->regs.cp0_epc, fpu_test_uaddr(0x200 + 4 - 32));
}

// The delay slot of a branch is never itself a branch of ours.
void fp_branch_in_delay_slot_is_refused(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    const u32 prog[] = {enc_i(0x04, 0, 0, 3), enc_bc1(0, false, false, 2)};   // beq zero, zero; bc1f
    fpu_test_code(ft, 0, prog, 2);
    ft->regs.cp0_cause = CAUSEF_BD;
    KTEST_EXPECT_EQ(t, run(ft, 1), SIGILL);
    KTEST_EXPECT_EQ(t, ft->regs.cp0_epc, fpu_test_uaddr(0));
}

// A fault in the delay slot of an emulated branch is reported at the branch.
void fault_in_delay_slot_reports_the_branch(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    const u32 prog[] = {enc_bc1(0, false, false, 4), lwc1(0, T0, 0)};
    fpu_test_code(ft, 0, prog, 2);
    ft->regs.regs[T0] = FPU_TEST_UNMAPPED;
    KTEST_EXPECT_EQ(t, run(ft, 1), SIGSEGV);
    KTEST_EXPECT_EQ(t, ft->regs.cp0_epc, fpu_test_uaddr(0));
    KTEST_EXPECT_EQ(t, ft->fault_addr, (void *)FPU_TEST_UNMAPPED);
}

// One CFC1 or CTC1 at a time, through the real emulation entry.
int one(struct fpu_test *ft, u32 insn)
{
    const u32 prog[] = {insn};
    fpu_test_code(ft, 0x300, prog, 1);
    return run(ft, 1);
}

void control_registers(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    ft->ctx.fcr31 = fpucondbit[0] | fpucondbit[3];
    KTEST_ASSERT_EQ(t, one(ft, cfc1(T0, 25)), 0);
    KTEST_EXPECT_EQ(t, ft->regs.regs[T0], 0x09ul);

    ft->ctx.fcr31 = 0xfe000003u | fpucondbit[0];
    ft->regs.regs[T1] = 0x09;
    KTEST_ASSERT_EQ(t, one(ft, ctc1(T1, 25)), 0);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, 0x00000003u | fpucondbit[0] | fpucondbit[3]);

    // FEXR: causes and flags.  FENR: enables, rounding mode and FS as bit 2.
    ft->ctx.fcr31 = 0x0103f07fu;   // FS, every cause and flag, RM 3
    KTEST_ASSERT_EQ(t, one(ft, cfc1(T0, 26)), 0);
    KTEST_EXPECT_EQ(t, ft->regs.regs[T0], 0x0003f07cul);
    ft->ctx.fcr31 = FCSR_FS | 0xf80 | 2;
    KTEST_ASSERT_EQ(t, one(ft, cfc1(T0, 28)), 0);
    KTEST_EXPECT_EQ(t, ft->regs.regs[T0], 0xf86ul);
    ft->regs.regs[T1] = 0x1;   // FS off, no enables, RM 1
    KTEST_ASSERT_EQ(t, one(ft, ctc1(T1, 28)), 0);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, 1u);
    ft->regs.regs[T1] = 0x0001f07c;
    KTEST_ASSERT_EQ(t, one(ft, ctc1(T1, 26)), 0);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, 0x0001f07du);

    // FIR reads the CPU record and ignores writes; unknown numbers read 0.
    KTEST_ASSERT_EQ(t, one(ft, cfc1(T0, 0)), 0);
    KTEST_EXPECT_EQ(t, ft->regs.regs[T0], (unsigned long)cpu_data[0].fpu_id);
    ft->ctx.fcr31 = 0;
    ft->regs.regs[T1] = 0xffffffff;
    KTEST_ASSERT_EQ(t, one(ft, ctc1(T1, 0)), 0);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, 0u);
    KTEST_ASSERT_EQ(t, one(ft, cfc1(T0, 5)), 0);
    KTEST_EXPECT_EQ(t, ft->regs.regs[T0], 0ul);

    // CTC1 to FCSR keeps the bits of the write mask (NAN2008 and ABS2008 here).
    ft->ctx.fcr31 = FCSR_NAN2008;
    ft->regs.regs[T1] = FCSR_ABS2008 | FCSR_FS | 2;
    KTEST_ASSERT_EQ(t, one(ft, ctc1(T1, 31)), 0);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, FCSR_NAN2008 | FCSR_FS | 2);
    // CTC1 from $zero writes 0 whatever the r0 slot holds.
    ft->regs.regs[0] = 4001;
    KTEST_ASSERT_EQ(t, one(ft, ctc1(0, 31)), 0);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, FCSR_NAN2008);
}

void ctc1_with_enabled_cause_is_sigfpe(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    ft->regs.regs[T1] = 0x00010800;   // invalid cause and invalid enable
    KTEST_EXPECT_EQ(t, one(ft, ctc1(T1, 31)), SIGFPE);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, 0x00010800u);
    KTEST_EXPECT_EQ(t, ft->regs.cp0_epc, fpu_test_uaddr(0x300));
    // A cause without its enable does not trap.
    ft->regs.regs[T1] = 0x00010400;
    KTEST_EXPECT_EQ(t, one(ft, ctc1(T1, 31)), 0);
}

void conditional_gpr_moves(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    ft->regs.regs[0] = 0;
    ft->regs.regs[T0] = 5;
    ft->ctx.fcr31 = fpucondbit[2];
    KTEST_ASSERT_EQ(t, one(ft, movcf(0, T0, 2, true)), 0);   // movt $zero: nothing
    KTEST_EXPECT_EQ(t, ft->regs.regs[0], 0ul);
    KTEST_ASSERT_EQ(t, one(ft, movcf(T1, T0, 2, true)), 0);
    KTEST_EXPECT_EQ(t, ft->regs.regs[T1], 5ul);
    KTEST_ASSERT_EQ(t, one(ft, movcf(T2, T0, 2, false)), 0);   // movf: cc2 is set
    KTEST_EXPECT_EQ(t, ft->regs.regs[T2], 0ul);
    KTEST_ASSERT_EQ(t, one(ft, movcf(T2, T0, 1, false)), 0);
    KTEST_EXPECT_EQ(t, ft->regs.regs[T2], 5ul);
}

void loads_and_stores(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    u32 *data = (u32 *)&fpu_test_user[0x1000];
    data[0] = 0x11223344;
    data[2] = 0x55667788;
    data[3] = 0x99aabbcc;
    ft->regs.regs[T0] = fpu_test_uaddr(0x1000) + 0x10;
    const u32 prog[] = {
        lwc1(5, T0, -0x10),   // odd register: high word of slot 4
        ldc1(2, T0, -0x8),    // 8 bytes, low word first
        swc1(5, T0, 0),
        sdc1(3, T0, 8),       // double register 3 is slot 2
        ADDU_T0,
    };
    fpu_test_code(ft, 0, prog, 5);
    KTEST_ASSERT_EQ(t, run(ft, 0), 0);
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[4], 0x1122334400000000ull);
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[2], 0x99aabbcc55667788ull);
    KTEST_EXPECT_EQ(t, data[4], 0x11223344u);
    KTEST_EXPECT_EQ(t, data[6], 0x55667788u);
    KTEST_EXPECT_EQ(t, data[7], 0x99aabbccu);
    KTEST_EXPECT_EQ(t, fpu_test_stats().loads, 2u);
    KTEST_EXPECT_EQ(t, fpu_test_stats().stores, 2u);
    KTEST_EXPECT_EQ(t, fpu_test_stats().errors, 0u);

    // Unmapped user address: SIGSEGV; kernel address: SIGBUS; EPC stays.
    static const struct {
        unsigned long addr;
        int sig;
    } bad[] = {{FPU_TEST_UNMAPPED + 4, SIGSEGV}, {0x80000100ul, SIGBUS}};
    for (const auto &b : bad) {
        ft->regs.regs[T0] = b.addr;
        ft->fault_addr = nullptr;
        KTEST_EXPECT_EQ(t, one(ft, lwc1(0, T0, 0)), b.sig);
        KTEST_EXPECT_EQ(t, ft->fault_addr, (void *)b.addr);
        KTEST_EXPECT_EQ(t, ft->regs.cp0_epc, fpu_test_uaddr(0x300));
        ft->fault_addr = nullptr;
        KTEST_EXPECT_EQ(t, one(ft, sdc1(0, T0, 0)), b.sig);
        KTEST_EXPECT_EQ(t, ft->fault_addr, (void *)b.addr);
    }
    KTEST_EXPECT_EQ(t, fpu_test_stats().errors, 4u);
}

void fetch_failure_is_sigbus(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    ft->regs.cp0_epc = FPU_TEST_UNMAPPED;
    KTEST_EXPECT_EQ(t, run(ft, 0), SIGBUS);
    KTEST_EXPECT_NULL(t, ft->fault_addr);
    KTEST_EXPECT_EQ(t, fpu_test_stats().errors, 1u);
    KTEST_EXPECT_EQ(t, fpu_test_stats().emulated, 0u);
}

// Which instructions each processor admits.  Release 2 defines MFHC1/MTHC1,
// COP1X, RECIP/RSQRT and the L format; release 6 alone the SEL, MADDF,
// CLASS, MIN/MAX, RINT, CMP and BC1EQZ/BC1NEZ families, and no C.cond;
// DMFC1/DMTC1 need a 64-bit ISA.
void gates_follow_the_isa_level(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    enum { R1 = 1, R2 = 2, R6 = 4 };
    static const struct {
        const char *name;
        u32 insn;
        unsigned admitted;
    } cases[] = {
        {"mfhc1", enc_r(0x11, 3, T0, 2, 0, 0), R2 | R6},
        {"mthc1", enc_r(0x11, 7, T0, 2, 0, 0), R2 | R6},
        {"lwxc1", enc_r(0x13, T0, 0, 0, 2, 0x00), R2 | R6},
        {"prefx", enc_r(0x13, T0, 0, 0, 0, 0x0f), R2 | R6},
        {"madd.s", enc_x(0, 2, 4, 6, 0x20), R2 | R6},
        {"recip.s", enc_fp(16, 0, 2, 4, 0x15), R2 | R6},
        {"rsqrt.d", enc_fp(17, 0, 2, 4, 0x16), R2 | R6},
        {"cvt.l.s", enc_fp(16, 0, 2, 4, 0x25), R2 | R6},
        {"round.l.d", enc_fp(17, 0, 2, 4, 0x08), R2 | R6},
        {"floor.l.s", enc_fp(16, 0, 2, 4, 0x0b), R2 | R6},
        {"cvt.d.l", enc_fp(21, 0, 2, 4, 0x21), R2 | R6},
        {"cvt.s.l", enc_fp(21, 0, 2, 4, 0x20), R2 | R6},
        {"dmfc1", enc_r(0x11, 1, T0, 2, 0, 0), 0},
        {"dmtc1", enc_r(0x11, 5, T0, 2, 0, 0), 0},
        {"sel.s", enc_fp(16, 0, 2, 4, 0x10), R6},
        {"maddf.d", enc_fp(17, 0, 2, 4, 0x18), R6},
        {"class.s", enc_fp(16, 0, 2, 4, 0x1b), R6},
        {"min.d", enc_fp(17, 0, 2, 4, 0x1c), R6},
        {"rint.s", enc_fp(16, 0, 2, 4, 0x1a), R6},
        {"cmp.eq.s", enc_fp(20, 0, 2, 4, 0x02), R6},
        {"bc1eqz", enc_i(0x11, 9, 2, 4), R6},
        {"c.eq.s", enc_c(16, 2, 0, 2, 0), R1 | R2},
        {"cvt.w.s", enc_fp(16, 0, 2, 4, 0x24), R1 | R2 | R6},
        {"cvt.s.s", enc_fp(16, 0, 2, 4, 0x20), 0},
    };
    static const struct {
        unsigned bit;
        u32 isa;
    } cpus[] = {{R1, FPU_TEST_ISA_M32R1}, {R2, FPU_TEST_ISA_M32R2}, {R6, FPU_TEST_ISA_M32R6}};
    ft->regs.regs[T0] = fpu_test_uaddr(0x1000);
    for (const auto &cpu : cpus) {
        cpu_data[0].isa_level = cpu.isa;
        for (const auto &c : cases) {
            const u32 prog[] = {c.insn, NOP};
            fpu_test_code(ft, 0x400, prog, 2);
            ft->regs.cp0_cause = 0;
            int sig = run(ft, 1);
            bool admitted = c.admitted & cpu.bit;
            if ((sig != SIGILL) != admitted) {
                KTEST_FAIL(t, c.name);
                ktest_log_str(t, admitted ? " refused on ISA " : " admitted on ISA ");
                ktest_log_hex(t, cpu.isa);
                ktest_log_str(t, "\n");
            }
        }
    }
}

const struct ktest_case cp1emu_cases[] = {
    KTEST_CASE(run_of_instructions_stops_at_non_fp),
    KTEST_CASE(non_fp_first_is_sigill),
    KTEST_CASE(nop_skipped_and_backward_branch_ends_run),
    KTEST_CASE(delay_slot_of_jal),
    KTEST_CASE(branches_not_taken),
    KTEST_CASE(taken_branch_runs_fp_delay_slot),
    KTEST_CASE(taken_branch_with_nop_delay_slot),
    KTEST_CASE(fp_branch_in_delay_slot_is_refused),
    KTEST_CASE(fault_in_delay_slot_reports_the_branch),
    KTEST_CASE(control_registers),
    KTEST_CASE(ctc1_with_enabled_cause_is_sigfpe),
    KTEST_CASE(conditional_gpr_moves),
    KTEST_CASE(loads_and_stores),
    KTEST_CASE(fetch_failure_is_sigbus),
    KTEST_CASE(gates_follow_the_isa_level),
    {},
};

} // namespace

KTEST_SUITE_FULL(cp1emu, cp1emu_cases, fpu_test_init, fpu_test_exit);
