// COP1 arithmetic: formats S, D, W and L, the compares, COP1X, and the
// FCSR update that decides between writing the result and SIGFPE.
#include <karvo/printk.h>

#include "cp1emu.h"
#include "ieee754.h"

namespace {

// The relation mask of each compare predicate (C.cond and CMP.cond), and
// of the negated release-6 predicates OR, UNE and NE.
const unsigned char cmptab[8] = {
    0,                                           // F
    IEEE754_REL_UN,                                 // UN
    IEEE754_REL_EQ,                                 // EQ
    IEEE754_REL_EQ | IEEE754_REL_UN,                   // UEQ
    IEEE754_REL_LT,                                 // OLT
    IEEE754_REL_LT | IEEE754_REL_UN,                   // ULT
    IEEE754_REL_LT | IEEE754_REL_EQ,                   // OLE
    IEEE754_REL_LT | IEEE754_REL_EQ | IEEE754_REL_UN,     // ULE
};

const unsigned char negative_cmptab[8] = {
    0,
    IEEE754_REL_LT | IEEE754_REL_EQ | IEEE754_REL_GT,     // OR
    IEEE754_REL_LT | IEEE754_REL_GT | IEEE754_REL_UN,     // UNE
    IEEE754_REL_LT | IEEE754_REL_GT,                   // NE
    0, 0, 0, 0,
};

// The cause and flag bit pair of each exception, with its counter.
u32 collect(const struct thread_fpu *ctx, u32 which)
{
    u32 cause = (ctx->fcr31 >> FCSR_CAUSE_SHIFT) & which;
    u32 bits = 0;
    if (cause & FPU_EXC_INEXACT) {
        FPUEMU_COUNT(ieee754_inexact);
        bits |= 0x1004;
    }
    if (cause & FPU_EXC_UNDERFLOW) {
        FPUEMU_COUNT(ieee754_underflow);
        bits |= 0x2008;
    }
    if (cause & FPU_EXC_OVERFLOW) {
        FPUEMU_COUNT(ieee754_overflow);
        bits |= 0x4010;
    }
    if (cause & FPU_EXC_ZERODIV) {
        FPUEMU_COUNT(ieee754_zerodiv);
        bits |= 0x8020;
    }
    if (cause & FPU_EXC_INVALID) {
        FPUEMU_COUNT(ieee754_invalidop);
        bits |= 0x10040;
    }
    return bits;
}

// The cause field becomes this instruction's exceptions; flags accumulate.
// True when one of them is enabled.
bool update_fcsr(struct thread_fpu *ctx, u32 bits)
{
    ctx->fcr31 = (ctx->fcr31 & ~FCSR_ALL_CAUSES) | bits;
    return (ctx->fcr31 >> 5) & ctx->fcr31 & FCSR_ALL_ENABLES;
}

enum class rfmt { s, d, w, l, cond };

struct result {
    rfmt fmt;
    u64 val;
};

// The library's single and double operations under one set of names, so
// that formats S and D share one decoder.
struct sp_lib {
    using bits = ieee754sp;
    static constexpr rfmt fmt = rfmt::s;
    static bits get(const struct thread_fpu *ctx, u32 n) { return get_fpr32(ctx, n); }
    static constexpr auto add = ieee754sp_add, sub = ieee754sp_sub, mul = ieee754sp_mul, div = ieee754sp_div;
    static constexpr auto sqrt = ieee754sp_sqrt, abs = ieee754sp_abs, neg = ieee754sp_neg;
    static constexpr auto recip = fpemu_sp_recip, rsqrt = fpemu_sp_rsqrt;
    static constexpr auto maddf = ieee754sp_maddf, msubf = ieee754sp_msubf;
    static constexpr auto rint = ieee754sp_rint;
    static constexpr auto fmin = ieee754sp_fmin, fmina = ieee754sp_fmina;
    static constexpr auto fmax = ieee754sp_fmax, fmaxa = ieee754sp_fmaxa;
    static constexpr auto tint = ieee754sp_tint;
    static constexpr auto tlong = ieee754sp_tlong;
    static constexpr auto cmp = ieee754sp_cmp;
    static constexpr auto class2008 = ieee754sp_2008class;
};

struct dp_lib {
    using bits = ieee754dp;
    static constexpr rfmt fmt = rfmt::d;
    static bits get(const struct thread_fpu *ctx, u32 n) { return get_fpr64(ctx, n); }
    static constexpr auto add = ieee754dp_add, sub = ieee754dp_sub, mul = ieee754dp_mul, div = ieee754dp_div;
    static constexpr auto sqrt = ieee754dp_sqrt, abs = ieee754dp_abs, neg = ieee754dp_neg;
    static constexpr auto recip = fpemu_dp_recip, rsqrt = fpemu_dp_rsqrt;
    static constexpr auto maddf = ieee754dp_maddf, msubf = ieee754dp_msubf;
    static constexpr auto rint = ieee754dp_rint;
    static constexpr auto fmin = ieee754dp_fmin, fmina = ieee754dp_fmina;
    static constexpr auto fmax = ieee754dp_fmax, fmaxa = ieee754dp_fmaxa;
    static constexpr auto tint = ieee754dp_tint;
    static constexpr auto tlong = ieee754dp_tlong;
    static constexpr auto cmp = ieee754dp_cmp;
    static constexpr auto class2008 = ieee754dp_2008class;
};

enum class outcome { write, sigill, untouched };

// A conversion to integer with the rounding mode that ROUND, TRUNC, CEIL
// and FLOOR name in their low funct bits, the program's mode restored after.
template <typename T, typename B> T convert_rounded(struct thread_fpu *ctx, T (*op)(u32 *, B), B x, u32 rm)
{
    u32 saved = ctx->fcr31 & FCSR_RM;
    ctx->fcr31 = (ctx->fcr31 & ~FCSR_RM) | rm;
    T r = op(&ctx->fcr31, x);
    ctx->fcr31 = (ctx->fcr31 & ~FCSR_RM) | saved;
    return r;
}

// Formats S and D.  On outcome::write, *bits holds the new FCSR bits.
template <class L>
outcome fmt_sd(struct pt_regs *xcp, struct thread_fpu *ctx, u32 ir, struct result *r, u32 *bits)
{
    using B = typename L::bits;
    u32 *csr = &ctx->fcr31;
    u32 ft = insn_rt(ir), fs = insn_rd(ir), fd = insn_re(ir), funct = insn_func(ir);
    B s = L::get(ctx, fs), t = L::get(ctx, ft);
    bool collects = true;
    r->fmt = L::fmt;

    switch (funct) {
    case 0x00:
        r->val = L::add(csr, s, t);
        break;
    case 0x01:
        r->val = L::sub(csr, s, t);
        break;
    case 0x02:
        r->val = L::mul(csr, s, t);
        break;
    case 0x03:
        r->val = L::div(csr, s, t);
        break;
    case 0x04:
        r->val = L::sqrt(csr, s);
        break;
    case 0x05:
        r->val = L::abs(csr, s);
        break;
    case 0x06:
        // No operation: the cause field left by the previous one is
        // collected (and counted) again.
        r->val = s;
        break;
    case 0x07:
        r->val = L::neg(csr, s);
        break;
    case 0x08: case 0x09: case 0x0a: case 0x0b:   // ROUND.L TRUNC.L CEIL.L FLOOR.L
        if (!cpu_has_isa(FPU_GATE_LFMT))
            return outcome::sigill;
        r->val = (u64)convert_rounded(ctx, L::tlong, s, funct & 3);
        r->fmt = rfmt::l;
        break;
    case 0x0c: case 0x0d: case 0x0e: case 0x0f:   // ROUND.W TRUNC.W CEIL.W FLOOR.W
        r->val = (u32)convert_rounded(ctx, L::tint, s, funct & 3);
        r->fmt = rfmt::w;
        break;
    case 0x10:   // SEL
        if (!cpu_has_isa(FPU_GATE_R6))
            return outcome::sigill;
        r->val = (L::get(ctx, fd) & 1) ? t : s;
        collects = false;
        break;
    case 0x11:   // MOVF.fmt, MOVT.fmt
        if (((ctx->fcr31 & fpucondbit[insn_cc(ir)]) != 0) != insn_tf(ir))
            return outcome::untouched;
        r->val = s;
        collects = false;
        break;
    case 0x12:   // MOVZ.fmt
        if (gpr(xcp, ft) != 0)
            return outcome::untouched;
        r->val = s;
        collects = false;
        break;
    case 0x13:   // MOVN.fmt
        if (gpr(xcp, ft) == 0)
            return outcome::untouched;
        r->val = s;
        collects = false;
        break;
    case 0x14:   // SELEQZ
    case 0x17:   // SELNEZ
        if (!cpu_has_isa(FPU_GATE_R6))
            return outcome::sigill;
        r->val = (bool)(t & 1) == (funct == 0x17) ? s : 0;
        collects = false;
        break;
    case 0x15:
        if (!cpu_has_isa(FPU_GATE_COP1X))
            return outcome::sigill;
        r->val = L::recip(csr, s);
        break;
    case 0x16:
        if (!cpu_has_isa(FPU_GATE_COP1X))
            return outcome::sigill;
        r->val = L::rsqrt(csr, s);
        break;
    case 0x18:   // MADDF
    case 0x19:   // MSUBF
        if (!cpu_has_isa(FPU_GATE_R6))
            return outcome::sigill;
        r->val = (funct == 0x18 ? L::maddf : L::msubf)(csr, L::get(ctx, fd), s, t);
        collects = false;
        break;
    case 0x1a:   // RINT
        if (!cpu_has_isa(FPU_GATE_R6))
            return outcome::sigill;
        r->val = L::rint(csr, s);
        break;
    case 0x1b:   // CLASS
        if (!cpu_has_isa(FPU_GATE_R6))
            return outcome::sigill;
        r->val = (u32)L::class2008(csr, s);
        r->fmt = rfmt::w;
        collects = false;
        break;
    case 0x1c: case 0x1d: case 0x1e: case 0x1f: {   // MIN MINA MAX MAXA
        if (!cpu_has_isa(FPU_GATE_R6))
            return outcome::sigill;
        static constexpr B (*const ops[4])(u32 *, B, B) = {L::fmin, L::fmina, L::fmax, L::fmaxa};
        r->val = ops[funct & 3](csr, s, t);
        collects = false;
        break;
    }
    case 0x20:   // CVT.S (from D only)
        if (L::fmt != rfmt::d)
            return outcome::sigill;
        r->val = ieee754sp_fdp(csr, (ieee754dp)s);
        r->fmt = rfmt::s;
        break;
    case 0x21:   // CVT.D (from S only)
        if (L::fmt != rfmt::s)
            return outcome::sigill;
        r->val = ieee754dp_fsp(csr, (ieee754sp)s);
        r->fmt = rfmt::d;
        break;
    case 0x24:   // CVT.W
        r->val = (u32)L::tint(csr, s);
        r->fmt = rfmt::w;
        break;
    case 0x25:   // CVT.L
        if (!cpu_has_isa(FPU_GATE_LFMT))
            return outcome::sigill;
        r->val = (u64)L::tlong(csr, s);
        r->fmt = rfmt::l;
        break;
    default:
        if (funct < 0x30 || cpu_has_isa(FPU_GATE_R6))
            return outcome::sigill;
        {
            int sig = funct & 8;
            r->val = L::cmp(csr, s, t, cmptab[funct & 7], sig);
            r->fmt = rfmt::cond;
            // A signalling compare that found a NaN reports exactly invalid,
            // and does not count it.
            if (sig && (ctx->fcr31 & (FPU_EXC_INVALID << FCSR_CAUSE_SHIFT))) {
                *bits = 0x10040;
                return outcome::write;
            }
        }
        break;
    }
    *bits = collects ? collect(ctx, FPU_EXC_ALL) : 0;
    return outcome::write;
}

// CMP.cond of release 6, for the W (single operands) and L (double
// operands) encodings.  All ones when true.
template <class L> outcome cmp_r6(struct thread_fpu *ctx, u32 ir, struct result *r, u32 *bits)
{
    u32 funct = insn_func(ir), pred = funct & 7;
    int sig = funct & 8;
    unsigned char rel;
    if (!(funct & 0x10)) {
        rel = cmptab[pred];
    } else if (pred >= 1 && pred <= 3) {
        rel = negative_cmptab[pred];
    } else {
        if (L::fmt == rfmt::d)
            printk(KERN_ERR "Reserved MIPS R6 CMP.condn.D operation\n");
        else
            printk(KERN_ERR "Reserved MIPS R6 CMP.condn.S operation\n");
        return outcome::sigill;
    }
    bool c = L::cmp(&ctx->fcr31, L::get(ctx, insn_rd(ir)), L::get(ctx, insn_rt(ir)), rel, sig);
    r->fmt = L::fmt;
    r->val = c ? ~0ull : 0;
    if (L::fmt == rfmt::s)
        r->val &= 0xffffffffull;
    if (sig && (ctx->fcr31 & (FPU_EXC_INVALID << FCSR_CAUSE_SHIFT)))
        *bits = 0x10040;
    else
        *bits = collect(ctx, FPU_EXC_ALL);
    return outcome::write;
}

// Formats W (32-bit integer in a single register) and L (64-bit integer in
// a double register).
outcome fmt_wl(struct thread_fpu *ctx, u32 ir, struct result *r, u32 *bits)
{
    u32 *csr = &ctx->fcr31;
    u32 fs = insn_rd(ir), funct = insn_func(ir);
    bool l = insn_rs(ir) == RS_FMT_L;

    switch (funct) {
    case 0x20:   // CVT.S.W, CVT.S.L
        r->fmt = rfmt::s;
        r->val = l ? ieee754sp_flong(csr, (s64)get_fpr64(ctx, fs)) : ieee754sp_fint(csr, (s32)get_fpr32(ctx, fs));
        break;
    case 0x21:   // CVT.D.W, CVT.D.L
        r->fmt = rfmt::d;
        r->val = l ? ieee754dp_flong(csr, (s64)get_fpr64(ctx, fs)) : ieee754dp_fint(csr, (s32)get_fpr32(ctx, fs));
        break;
    default:
        if ((funct & 0x20) || !cpu_has_isa(FPU_GATE_R6))
            return outcome::sigill;
        return l ? cmp_r6<dp_lib>(ctx, ir, r, bits) : cmp_r6<sp_lib>(ctx, ir, r, bits);
    }
    *bits = collect(ctx, FPU_EXC_ALL);
    return outcome::write;
}

} // namespace

int cop1_arith(struct pt_regs *xcp, struct thread_fpu *ctx, u32 ir)
{
    struct result r = {rfmt::s, 0};
    u32 bits = 0;
    outcome o;

    switch (insn_rs(ir)) {
    case RS_FMT_S:
        o = fmt_sd<sp_lib>(xcp, ctx, ir, &r, &bits);
        break;
    case RS_FMT_D:
        o = fmt_sd<dp_lib>(xcp, ctx, ir, &r, &bits);
        break;
    case RS_FMT_L:
        if (!cpu_has_isa(FPU_GATE_LFMT))
            return SIGILL;
        o = fmt_wl(ctx, ir, &r, &bits);
        break;
    case RS_FMT_W:
        o = fmt_wl(ctx, ir, &r, &bits);
        break;
    default:
        return SIGILL;
    }
    if (o == outcome::sigill)
        return SIGILL;
    if (o == outcome::untouched)
        return 0;

    if (update_fcsr(ctx, bits))
        return SIGFPE;

    u32 fd = insn_re(ir);
    switch (r.fmt) {
    case rfmt::s:
    case rfmt::w:
        set_fpr32(ctx, fd, (u32)r.val);
        break;
    case rfmt::d:
        set_fpr64(ctx, fd, r.val);
        break;
    case rfmt::l:
        if (!cpu_has_isa(FPU_GATE_LFMT))
            return SIGILL;
        set_fpr64(ctx, fd, r.val);
        break;
    case rfmt::cond: {
        // C.cond: the condition code is in the top bits of the fd field.
        u32 cbit = fpucondbit[fd >> 2];
        if (r.val)
            ctx->fcr31 |= cbit;
        else
            ctx->fcr31 &= ~cbit;
        break;
    }
    }
    return 0;
}

int cop1x_emulate(struct pt_regs *xcp, struct thread_fpu *ctx, u32 ir, void __user **fault_addr)
{
    FPUEMU_COUNT(cp1xops);

    u32 fr = insn_rs(ir), ft = insn_rt(ir), fs = insn_rd(ir), fd = insn_re(ir), funct = insn_func(ir);
    u32 *csr = &ctx->fcr31;
    unsigned long va = gpr(xcp, insn_rs(ir)) + gpr(xcp, insn_rt(ir));

    int sig;
    switch (funct) {
    case 0x00: {   // LWXC1
        u32 v;
        if ((sig = fpuemu_user_load(&v, va, 4, fault_addr)))
            return sig;
        set_fpr32(ctx, fd, v);
        return 0;
    }
    case 0x01: {   // LDXC1
        u64 v;
        if ((sig = fpuemu_user_load(&v, va, 8, fault_addr)))
            return sig;
        set_fpr64(ctx, fd, v);
        return 0;
    }
    case 0x08: {   // SWXC1
        u32 v = get_fpr32(ctx, fs);
        return fpuemu_user_store(va, &v, 4, fault_addr);
    }
    case 0x09: {   // SDXC1
        u64 v = get_fpr64(ctx, fs);
        return fpuemu_user_store(va, &v, 8, fault_addr);
    }
    case 0x0f:     // PREFX
        return 0;
    case 0x20: case 0x28: case 0x30: case 0x38: {   // MADD.S MSUB.S NMADD.S NMSUB.S
        static constexpr ieee754sp (*const ops[4])(u32 *, ieee754sp, ieee754sp, ieee754sp) = {
            fpemu_sp_madd, fpemu_sp_msub, fpemu_sp_nmadd, fpemu_sp_nmsub};
        u32 v = ops[(funct >> 3) & 3](csr, get_fpr32(ctx, fr), get_fpr32(ctx, fs), get_fpr32(ctx, ft));
        set_fpr32(ctx, fd, v);
        break;
    }
    case 0x21: case 0x29: case 0x31: case 0x39: {   // MADD.D MSUB.D NMADD.D NMSUB.D
        static constexpr ieee754dp (*const ops[4])(u32 *, ieee754dp, ieee754dp, ieee754dp) = {
            fpemu_dp_madd, fpemu_dp_msub, fpemu_dp_nmadd, fpemu_dp_nmsub};
        u64 v = ops[(funct >> 3) & 3](csr, get_fpr64(ctx, fr), get_fpr64(ctx, fs), get_fpr64(ctx, ft));
        set_fpr64(ctx, fd, v);
        break;
    }
    default:
        return SIGILL;
    }

    // The multiply-adds write their result before the exception check.
    u32 bits = collect(ctx, FPU_EXC_INEXACT | FPU_EXC_UNDERFLOW | FPU_EXC_OVERFLOW | FPU_EXC_INVALID);
    return update_fcsr(ctx, bits) ? SIGFPE : 0;
}
