// COP1 arithmetic through the emulator: the FCSR update, SIGFPE, compares,
// the release-6 forms, COP1X and the statistics they count.
#include <karvo/ktest.h>
#include <karvo/printk.h>
#include <asm/signal.h>

#include "fpu_test_env.h"

namespace {

enum { S = 16, D = 17, W = 20, L = 21 };
enum { T0 = 8, T1 = 9 };

constexpr u32 SP_ONE = 0x3f800000, SP_TWO = 0x40000000, SP_2M30 = 0x30800000;
constexpr u64 DP_ONE = 0x3ff0000000000000ull;
constexpr u32 CAUSE_SHIFT = 12, FLAG_SHIFT = 2;

// Emulates one instruction; returns its signal (0 when it completed).
int emulate(struct fpu_test *ft, u32 insn)
{
    const u32 prog[] = {insn, 0};
    fpu_test_code(ft, 0x100, prog, 2);
    return fpu_emulator_cop1Handler(&ft->regs, &ft->ctx, 1, &ft->fault_addr);
}

u32 causes(const struct fpu_test *ft)
{
    return (ft->ctx.fcr31 >> CAUSE_SHIFT) & 0x3f;
}

u32 flags(const struct fpu_test *ft)
{
    return (ft->ctx.fcr31 >> FLAG_SHIFT) & 0x1f;
}

// An inexact ADD.S sets cause and flag and counts once; MOV.S collects the
// same cause again.
void inexact_add_then_mov(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    ft->ctx.fpr[0] = SP_ONE;
    ft->ctx.fpr[2] = SP_2M30;
    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(S, 2, 0, 4, 0x00)), 0);
    KTEST_EXPECT_EQ(t, (u32)ft->ctx.fpr[4], SP_ONE);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, 0x1004u);
    struct fpuemu_stats st = fpu_test_stats();
    KTEST_EXPECT_EQ(t, st.emulated, 1u);
    KTEST_EXPECT_EQ(t, st.cp1ops, 1u);
    KTEST_EXPECT_EQ(t, st.ieee754_inexact, 1u);

    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(S, 0, 4, 6, 0x06)), 0);
    KTEST_EXPECT_EQ(t, (u32)ft->ctx.fpr[6], SP_ONE);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, 0x1004u);
    KTEST_EXPECT_EQ(t, fpu_test_stats().ieee754_inexact, 2u);

    // An exact operation clears the cause; the flag stays.
    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(S, 0, 0, 6, 0x00)), 0);
    KTEST_EXPECT_EQ(t, (u32)ft->ctx.fpr[6], SP_TWO);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, 0x0004u);
}

void enabled_exception_is_sigfpe_without_write(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    ft->ctx.fpr[0] = DP_ONE;
    ft->ctx.fpr[2] = 0;
    ft->ctx.fpr[4] = 0x1234;
    ft->ctx.fcr31 = FPU_EXC_ZERODIV << FCSR_ENABLE_SHIFT;
    KTEST_EXPECT_EQ(t, emulate(ft, enc_fp(D, 2, 0, 4, 0x03)), SIGFPE);
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[4], 0x1234ull);
    KTEST_EXPECT_EQ(t, causes(ft), FPU_EXC_ZERODIV);
    KTEST_EXPECT_EQ(t, flags(ft), FPU_EXC_ZERODIV);
    KTEST_EXPECT_EQ(t, ft->regs.cp0_epc, fpu_test_uaddr(0x100));
    // The same division with the enable clear completes: +infinity.
    ft->ctx.fcr31 = 0;
    KTEST_EXPECT_EQ(t, emulate(ft, enc_fp(D, 2, 0, 4, 0x03)), 0);
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[4], 0x7ff0000000000000ull);
}

void compare_sets_only_its_condition_code(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    ft->ctx.fpr[0] = SP_ONE;
    ft->ctx.fpr[2] = SP_ONE;
    ft->ctx.fpr[4] = SP_TWO;
    const u32 others = fpucondbit[0] | fpucondbit[7] | 1;
    ft->ctx.fcr31 = others;
    KTEST_ASSERT_EQ(t, emulate(ft, enc_c(S, 2, 2, 0, 3)), 0);   // c.eq.s $fcc3, $f0, $f2
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, others | (1u << 27));
    KTEST_ASSERT_EQ(t, emulate(ft, enc_c(S, 2, 4, 0, 3)), 0);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, others);
}

// A signalling compare on a NaN reports exactly invalid and does not count it.
void signalling_compare_on_nan(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    ft->ctx.fpr[0] = 0x7ff7ffffffffffffull;   // quiet NaN in legacy mode
    ft->ctx.fpr[2] = DP_ONE;
    ft->ctx.fcr31 = fpucondbit[1] | 0x1004;
    KTEST_ASSERT_EQ(t, emulate(ft, enc_c(D, 0xa, 2, 0, 1)), 0);   // c.seq.d $fcc1
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, 0x10040u | 0x4);
    KTEST_EXPECT_EQ(t, fpu_test_stats().ieee754_invalidop, 0u);
    // The quiet form raises nothing and sets the condition for UN.
    KTEST_ASSERT_EQ(t, emulate(ft, enc_c(D, 0x1, 2, 0, 1)), 0);   // c.un.d
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, fpucondbit[1] | 0x44);
}

void release6_cmp(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    cpu_data[0].isa_level = FPU_TEST_ISA_M32R6;
    ft->ctx.fpr[0] = 0x7ff7ffffffffffffull;
    ft->ctx.fpr[2] = DP_ONE;
    ft->ctx.fpr[4] = 0;
    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(L, 2, 0, 4, 0x01)), 0);   // cmp.un.d
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[4], ~0ull);
    KTEST_EXPECT_EQ(t, causes(ft), 0u);

    ft->ctx.fpr[6] = 0x7fbfffff;   // single quiet NaN
    ft->ctx.fpr[8] = 0x5555555500000000ull;
    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(W, 2, 6, 8, 0x09)), 0);   // cmp.sun.s
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[8], 0x55555555ffffffffull);
    KTEST_EXPECT_EQ(t, causes(ft), FPU_EXC_INVALID);
    KTEST_EXPECT_EQ(t, flags(ft), FPU_EXC_INVALID);

    // The negated predicates: OR, UNE and NE exist, the others are reserved.
    ft->ctx.fpr[10] = SP_ONE;
    ft->ctx.fpr[12] = SP_TWO;
    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(W, 12, 10, 8, 0x13)), 0);   // cmp.ne.s
    KTEST_EXPECT_EQ(t, (u32)ft->ctx.fpr[8], 0xffffffffu);
    KTEST_EXPECT_EQ(t, emulate(ft, enc_fp(W, 12, 10, 8, 0x14)), SIGILL);
    KTEST_EXPECT_STREQ(t, fpu_test_last_printk(), KERN_ERR "Reserved MIPS R6 CMP.condn.S operation\n");
    KTEST_EXPECT_EQ(t, emulate(ft, enc_fp(L, 2, 0, 4, 0x10)), SIGILL);
    KTEST_EXPECT_STREQ(t, fpu_test_last_printk(), KERN_ERR "Reserved MIPS R6 CMP.condn.D operation\n");
}

// ROUND, TRUNC, CEIL and FLOOR use their own rounding and leave the
// program's mode as it was.
void directed_conversions_keep_the_mode(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    static const struct {
        u32 funct;
        u32 in;
        s32 out;
    } cases[] = {
        {0x0c, 0x40200000, 2}, {0x0c, 0xc0200000, -2}, {0x0d, 0x40200000, 2}, {0x0d, 0xc0200000, -2},
        {0x0e, 0x40200000, 3}, {0x0e, 0xc0200000, -2}, {0x0f, 0x40200000, 2}, {0x0f, 0xc0200000, -3},
        {0x0f, 0xbfc00000, -2},
    };
    for (const auto &c : cases) {
        ft->ctx.fpr[0] = c.in;
        ft->ctx.fcr31 = FCSR_RU;
        KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(S, 0, 0, 2, c.funct)), 0);
        KTEST_EXPECT_EQ(t, (s32)(u32)ft->ctx.fpr[2], c.out);
        KTEST_EXPECT_EQ(t, ft->ctx.fcr31, FCSR_RU | 0x1004);
    }
}

// The release-6 operations that clear the cause: even an enabled overflow
// of MADDF does not trap.
void maddf_leaves_no_cause(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    cpu_data[0].isa_level = FPU_TEST_ISA_M32R6;
    ft->ctx.fpr[4] = 0x7f7fffff;   // fd: z
    ft->ctx.fpr[0] = 0x7f7fffff;
    ft->ctx.fpr[2] = SP_TWO;
    ft->ctx.fcr31 = FPU_EXC_OVERFLOW << FCSR_ENABLE_SHIFT;
    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(S, 2, 0, 4, 0x18)), 0);
    KTEST_EXPECT_EQ(t, (u32)ft->ctx.fpr[4], 0x7f800000u);
    KTEST_EXPECT_EQ(t, causes(ft), 0u);
    KTEST_EXPECT_EQ(t, flags(ft), FPU_EXC_OVERFLOW | FPU_EXC_INEXACT);
}

void release6_selects_and_class(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    cpu_data[0].isa_level = FPU_TEST_ISA_M32R6;
    ft->ctx.fpr[0] = SP_ONE;   // fs
    ft->ctx.fpr[2] = SP_TWO;   // ft, bit 0 clear
    static const struct {
        u32 funct;
        u64 fd_before;
        u32 fd_after;
    } cases[] = {
        {0x10, 1, SP_TWO},   // SEL: fd bit 0 set picks ft
        {0x10, 0, SP_ONE},
        {0x14, 0, SP_ONE},   // SELEQZ: ft bit 0 clear keeps fs
        {0x17, 0x77, 0},     // SELNEZ: ft bit 0 clear gives 0
    };
    for (const auto &c : cases) {
        ft->ctx.fpr[4] = c.fd_before;
        KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(S, 2, 0, 4, c.funct)), 0);
        KTEST_EXPECT_EQ(t, (u32)ft->ctx.fpr[4], c.fd_after);
    }
    // CLASS.D writes a 32-bit mask into the single view of fd.
    ft->ctx.fpr[6] = 0x8000000000000000ull;
    ft->ctx.fpr[8] = 0xdeadbeefcafebabeull;
    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(D, 0, 6, 8, 0x1b)), 0);
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[8], 0xdeadbeef00000020ull);
}

// MOVZ, MOVN and MOVF/MOVT.fmt that do not move leave everything alone;
// when they move, the cause is cleared.
void conditional_fp_moves(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    ft->ctx.fpr[0] = 0x1111;
    ft->ctx.fpr[4] = 0x2222;
    ft->regs.regs[T0] = 1;
    ft->ctx.fcr31 = 0x1004;
    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(D, T0, 0, 4, 0x12)), 0);   // movz.d: t0 != 0
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[4], 0x2222ull);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, 0x1004u);
    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(D, 1 << 2 | 1, 0, 4, 0x11)), 0);   // movt.d $fcc1: clear
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[4], 0x2222ull);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, 0x1004u);
    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(D, T0, 0, 4, 0x13)), 0);   // movn.d
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[4], 0x1111ull);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, 0x0004u);
}

// COP1X MADD rounds the product and then the sum: (1 + 2^-12)^2 - (1 + 2^-11)
// is 2^-24 exactly, but the rounded product cancels to 0.  The cause
// holds the product's inexact; an enabled one traps after the write.
void cop1x_multiply_add_rounds_twice(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    ft->ctx.fpr[0] = 0x3f800800;   // fs = 1 + 2^-12
    ft->ctx.fpr[2] = 0x3f800800;   // ft
    ft->ctx.fpr[6] = 0xbf801000;   // fr = -(1 + 2^-11)
    ft->ctx.fpr[4] = 0x9999;
    KTEST_ASSERT_EQ(t, emulate(ft, enc_x(6, 2, 0, 4, 0x20)), 0);   // madd.s $f4, $f6, $f0, $f2
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[4], 0ull);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, 0x1004u);

    ft->ctx.fpr[4] = 0x9999;
    ft->ctx.fcr31 = FPU_EXC_INEXACT << FCSR_ENABLE_SHIFT;
    KTEST_EXPECT_EQ(t, emulate(ft, enc_x(6, 2, 0, 4, 0x30)), SIGFPE);   // nmadd.s
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[4], 0x80000000ull);
    KTEST_EXPECT_EQ(t, causes(ft), FPU_EXC_INEXACT);
    KTEST_EXPECT_EQ(t, fpu_test_stats().cp1xops, 2u);
}

void cop1x_indexed_loads_and_stores(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    u32 *data = (u32 *)&fpu_test_user[0x1000];
    data[0] = 0xa1a2a3a4;
    ft->regs.regs[T0] = fpu_test_uaddr(0x0ff0);
    ft->regs.regs[T1] = 0x10;
    ft->ctx.fpr[2] = 0x0102030405060708ull;
    KTEST_ASSERT_EQ(t, emulate(ft, enc_x(T0, T1, 0, 3, 0x00)), 0);   // lwxc1 $f3, t1(t0)
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[2], 0xa1a2a3a405060708ull);
    ft->regs.regs[T1] = 0x18;
    KTEST_ASSERT_EQ(t, emulate(ft, enc_x(T0, T1, 2, 0, 0x09)), 0);   // sdxc1 $f2, t1(t0)
    KTEST_EXPECT_EQ(t, data[2], 0x05060708u);
    KTEST_EXPECT_EQ(t, data[3], 0xa1a2a3a4u);
    KTEST_ASSERT_EQ(t, emulate(ft, enc_x(T0, T1, 0, 0, 0x0f)), 0);   // prefx
    ft->regs.regs[T0] = FPU_TEST_UNMAPPED;
    KTEST_EXPECT_EQ(t, emulate(ft, enc_x(T0, T1, 0, 3, 0x01)), SIGSEGV);   // ldxc1
    KTEST_EXPECT_EQ(t, ft->fault_addr, (void *)(FPU_TEST_UNMAPPED + 0x18));
    struct fpuemu_stats st = fpu_test_stats();
    KTEST_EXPECT_EQ(t, st.cp1xops, 4u);
    KTEST_EXPECT_EQ(t, st.loads, 2u);
    KTEST_EXPECT_EQ(t, st.stores, 1u);
    KTEST_EXPECT_EQ(t, st.errors, 1u);
}

// The L format on this release-2 core: conversions in both directions and
// the 64-bit write-back.
void l_format_on_release2(struct ktest *t)
{
    struct fpu_test *ft = fpu_test_of(t);
    ft->ctx.fpr[0] = 0x4270000000000000ull;   // 2^40
    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(D, 0, 0, 2, 0x25)), 0);   // cvt.l.d
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[2], 0x10000000000ull);
    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(L, 0, 2, 4, 0x21)), 0);   // cvt.d.l
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[4], 0x4270000000000000ull);
    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(L, 0, 2, 6, 0x20)), 0);   // cvt.s.l
    KTEST_EXPECT_EQ(t, (u32)ft->ctx.fpr[6], 0x53800000u);
    ft->ctx.fpr[8] = 0xc0200000;   // -2.5
    KTEST_ASSERT_EQ(t, emulate(ft, enc_fp(S, 0, 8, 10, 0x08)), 0);   // round.l.s
    KTEST_EXPECT_EQ(t, ft->ctx.fpr[10], (u64)-2ll);
    KTEST_EXPECT_EQ(t, ft->ctx.fcr31, 0x1004u);
}

const struct ktest_case cp1_arith_cases[] = {
    KTEST_CASE(inexact_add_then_mov),
    KTEST_CASE(enabled_exception_is_sigfpe_without_write),
    KTEST_CASE(compare_sets_only_its_condition_code),
    KTEST_CASE(signalling_compare_on_nan),
    KTEST_CASE(release6_cmp),
    KTEST_CASE(directed_conversions_keep_the_mode),
    KTEST_CASE(maddf_leaves_no_cause),
    KTEST_CASE(release6_selects_and_class),
    KTEST_CASE(conditional_fp_moves),
    KTEST_CASE(cop1x_multiply_add_rounds_twice),
    KTEST_CASE(cop1x_indexed_loads_and_stores),
    KTEST_CASE(l_format_on_release2),
    {},
};

} // namespace

KTEST_SUITE_FULL(cp1_arith, cp1_arith_cases, fpu_test_init, fpu_test_exit);
