// The fpu-oracle image: runs one library operation over a batch of operands
// that the host placed in fpu_oracle_cases, each from the same FCSR.
#include <karvo/types.h>

#include "../ieee754.h"
#include "oracle.h"

// The host fills and reads this array using its own build of struct fpu_oracle_case, so both sides
// must agree on the size: four 64-bit fields and two 32-bit ones make 40 bytes.
static_assert(sizeof(struct fpu_oracle_case) == 40, "fpu_oracle_case layout");

// C linkage keeps the symbol name unmangled, so the host can find the array it writes cases into.
extern "C" struct fpu_oracle_case fpu_oracle_cases[FPU_ORACLE_MAX];
struct fpu_oracle_case fpu_oracle_cases[FPU_ORACLE_MAX];

static u64 run_one(unsigned op, u32 *csr, u64 a, u64 b, u64 c)
{
    // Single-precision operations use only the low 32 bits of each operand, and the conversions
    // from int read the low word as signed.
    u32 sa = (u32)a, sb = (u32)b, sc = (u32)c;
    switch (op) {
    case FPU_ORACLE_SP_ADD: return ieee754sp_add(csr, sa, sb);
    case FPU_ORACLE_SP_SUB: return ieee754sp_sub(csr, sa, sb);
    case FPU_ORACLE_SP_MUL: return ieee754sp_mul(csr, sa, sb);
    case FPU_ORACLE_SP_DIV: return ieee754sp_div(csr, sa, sb);
    case FPU_ORACLE_SP_SQRT: return ieee754sp_sqrt(csr, sa);
    case FPU_ORACLE_DP_ADD: return ieee754dp_add(csr, a, b);
    case FPU_ORACLE_DP_SUB: return ieee754dp_sub(csr, a, b);
    case FPU_ORACLE_DP_MUL: return ieee754dp_mul(csr, a, b);
    case FPU_ORACLE_DP_DIV: return ieee754dp_div(csr, a, b);
    case FPU_ORACLE_DP_SQRT: return ieee754dp_sqrt(csr, a);
    // c packs the relation mask in bits 0-3 and the signalling flag above them, so c = 0x13 gives
    // mask 3 with signalling set.
    case FPU_ORACLE_SP_CMP: return (u64)ieee754sp_cmp(csr, sa, sb, (int)(c & 15), (int)(c >> 4));
    case FPU_ORACLE_DP_CMP: return (u64)ieee754dp_cmp(csr, a, b, (int)(c & 15), (int)(c >> 4));
    case FPU_ORACLE_DP_FSP: return ieee754dp_fsp(csr, sa);
    case FPU_ORACLE_SP_FDP: return ieee754sp_fdp(csr, a);
    // The u32 cast zero-extends, so a result of -1 comes back as 0x00000000ffffffff.
    case FPU_ORACLE_SP_TINT: return (u32)ieee754sp_tint(csr, sa);
    case FPU_ORACLE_DP_TINT: return (u32)ieee754dp_tint(csr, a);
    case FPU_ORACLE_SP_TLONG: return (u64)ieee754sp_tlong(csr, sa);
    case FPU_ORACLE_DP_TLONG: return (u64)ieee754dp_tlong(csr, a);
    case FPU_ORACLE_SP_FINT: return ieee754sp_fint(csr, (s32)sa);
    case FPU_ORACLE_DP_FINT: return ieee754dp_fint(csr, (s32)sa);
    case FPU_ORACLE_SP_FLONG: return ieee754sp_flong(csr, (s64)a);
    case FPU_ORACLE_DP_FLONG: return ieee754dp_flong(csr, (s64)a);
    case FPU_ORACLE_SP_MADDF: return ieee754sp_maddf(csr, sa, sb, sc);
    case FPU_ORACLE_DP_MADDF: return ieee754dp_maddf(csr, a, b, c);
    case FPU_ORACLE_SP_RINT: return ieee754sp_rint(csr, sa);
    case FPU_ORACLE_DP_RINT: return ieee754dp_rint(csr, a);
    case FPU_ORACLE_SP_MADD: return fpemu_sp_madd(csr, sa, sb, sc);
    case FPU_ORACLE_DP_MADD: return fpemu_dp_madd(csr, a, b, c);
    case FPU_ORACLE_SP_NMSUB: return fpemu_sp_nmsub(csr, sa, sb, sc);
    case FPU_ORACLE_DP_NMSUB: return fpemu_dp_nmsub(csr, a, b, c);
    // Every operation below FPU_ORACLE_OPS has a case above, so fpu_oracle_run never reaches this.
    default: return 0;
    }
}

// Returns the number of cases run, or -1 for an unknown operation.
extern "C" int fpu_oracle_run(unsigned op, unsigned csr, unsigned n)
{
    if (op >= FPU_ORACLE_OPS || n > FPU_ORACLE_MAX)
        return -1;
    for (unsigned i = 0; i < n; i++) {
        struct fpu_oracle_case *k = &fpu_oracle_cases[i];
        // Each case starts from a fresh copy of the caller's FCSR, so cause and flags from one
        // case never carry into the next.
        u32 c = csr;
        k->r = run_one(op, &c, k->a, k->b, k->c);
        k->csr = c;
    }
    return (int)n;
}
