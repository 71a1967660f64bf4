#pragma once
// The software IEEE 754 library behind the FPU emulator: binary32 ("sp") and
// binary64 ("dp") operations on packed values.
//
// Every operation takes the thread's FCSR word explicitly.  It reads the
// rounding mode, FS (flush denormals), NAN2008, ABS2008 and the underflow
// enable from it, clears the cause field when it starts and sets a cause bit
// with its flag bit for every exception it raises.  It never traps: deciding
// on SIGFPE is the emulator's job.
#include <karvo/compiler.h>
#include <karvo/types.h>
#include <asm/fpu_emulator.h>

typedef u32 ieee754sp;   // packed binary32
typedef u64 ieee754dp;   // packed binary64

enum {
    IEEE754_CL_NORM = 0,
    IEEE754_CL_ZERO = 1,
    IEEE754_CL_DNORM = 2,
    IEEE754_CL_INF = 3,
    IEEE754_CL_SNAN = 4,
    IEEE754_CL_QNAN = 5,
};

// Relations of the compare operations.
#define IEEE754_REL_LT 0x01
#define IEEE754_REL_EQ 0x02
#define IEEE754_REL_GT 0x04
#define IEEE754_REL_UN 0x08

// Indices into the special-value tables.
enum {
    IEEE754_SV_PZERO = 0,
    IEEE754_SV_NZERO = 1,
    IEEE754_SV_PONE = 2,
    IEEE754_SV_NONE = 3,
    IEEE754_SV_PTEN = 4,
    IEEE754_SV_NTEN = 5,
    IEEE754_SV_PINFINITY = 6,
    IEEE754_SV_NINFINITY = 7,
    IEEE754_SV_INDEF_LEG = 8,    // default NaN, legacy mode
    IEEE754_SV_INDEF_2008 = 9,   // default NaN, 2008 mode
    IEEE754_SV_PMAX = 10,
    IEEE754_SV_NMAX = 11,
    IEEE754_SV_PMIN = 12,        // smallest normal
    IEEE754_SV_NMIN = 13,
    IEEE754_SV_PMIND = 14,       // smallest denormal
    IEEE754_SV_NMIND = 15,
    IEEE754_SV_P1E31 = 16,       // 2^31
    IEEE754_SV_P1E63 = 17,       // 2^63
    IEEE754_SV_COUNT = 18,
};

__BEGIN_DECLS

extern const u32 __ieee754sp_spcvals[IEEE754_SV_COUNT];
extern const u64 __ieee754dp_spcvals[IEEE754_SV_COUNT];

// Classification (honours the NaN mode of *csr).
int ieee754sp_class(const u32 *csr, ieee754sp x);
int ieee754dp_class(const u32 *csr, ieee754dp x);

// Round and pack: the significand carries its hidden bit at bit 26 (sp) or
// bit 55 (dp), three extra bits below the last one kept.
ieee754sp ieee754sp_format(u32 *csr, int sign, int exp, u32 mant);
ieee754dp ieee754dp_format(u32 *csr, int sign, int exp, u64 mant);

// A signalling NaN operand: raises invalid and returns it quietened.
ieee754sp ieee754sp_nanxcpt(u32 *csr, ieee754sp x);
ieee754dp ieee754dp_nanxcpt(u32 *csr, ieee754dp x);

// The rounding increment of the current mode, applied to a significand with
// three extra bits (nothing happens when they are all zero).
u32 ieee754sp_get_rounding(const u32 *csr, int sign, u32 mant);
u64 ieee754dp_get_rounding(const u32 *csr, int sign, u64 mant);

// Arithmetic.
ieee754sp ieee754sp_add(u32 *csr, ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sub(u32 *csr, ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_mul(u32 *csr, ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_div(u32 *csr, ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_sqrt(u32 *csr, ieee754sp x);
ieee754sp ieee754sp_abs(u32 *csr, ieee754sp x);
ieee754sp ieee754sp_neg(u32 *csr, ieee754sp x);
int ieee754sp_cmp(u32 *csr, ieee754sp x, ieee754sp y, int cmp, int sig);

ieee754dp ieee754dp_add(u32 *csr, ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sub(u32 *csr, ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_mul(u32 *csr, ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_div(u32 *csr, ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_sqrt(u32 *csr, ieee754dp x);
ieee754dp ieee754dp_abs(u32 *csr, ieee754dp x);
ieee754dp ieee754dp_neg(u32 *csr, ieee754dp x);
int ieee754dp_cmp(u32 *csr, ieee754dp x, ieee754dp y, int cmp, int sig);

// Conversions.
ieee754dp ieee754dp_fsp(u32 *csr, ieee754sp x);
ieee754sp ieee754sp_fdp(u32 *csr, ieee754dp x);
s32 ieee754sp_tint(u32 *csr, ieee754sp x);
s32 ieee754dp_tint(u32 *csr, ieee754dp x);
s64 ieee754sp_tlong(u32 *csr, ieee754sp x);
s64 ieee754dp_tlong(u32 *csr, ieee754dp x);
ieee754sp ieee754sp_fint(u32 *csr, s32 x);
ieee754dp ieee754dp_fint(u32 *csr, s32 x);
ieee754sp ieee754sp_flong(u32 *csr, s64 x);
ieee754dp ieee754dp_flong(u32 *csr, s64 x);

// Release-6 operations.
ieee754sp ieee754sp_maddf(u32 *csr, ieee754sp z, ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_msubf(u32 *csr, ieee754sp z, ieee754sp x, ieee754sp y);
ieee754dp ieee754dp_maddf(u32 *csr, ieee754dp z, ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_msubf(u32 *csr, ieee754dp z, ieee754dp x, ieee754dp y);
int ieee754sp_2008class(const u32 *csr, ieee754sp x);
int ieee754dp_2008class(const u32 *csr, ieee754dp x);
ieee754sp ieee754sp_fmin(u32 *csr, ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_fmax(u32 *csr, ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_fmina(u32 *csr, ieee754sp x, ieee754sp y);
ieee754sp ieee754sp_fmaxa(u32 *csr, ieee754sp x, ieee754sp y);
ieee754dp ieee754dp_fmin(u32 *csr, ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_fmax(u32 *csr, ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_fmina(u32 *csr, ieee754dp x, ieee754dp y);
ieee754dp ieee754dp_fmaxa(u32 *csr, ieee754dp x, ieee754dp y);
// Round to an integral value in the current mode (RINT).
ieee754sp ieee754sp_rint(u32 *csr, ieee754sp x);
ieee754dp ieee754dp_rint(u32 *csr, ieee754dp x);

// The COP1 operations built from the library: reciprocal, reciprocal square
// root and the unfused multiply-adds of COP1X (product rounded, then sum).
ieee754sp fpemu_sp_recip(u32 *csr, ieee754sp x);
ieee754sp fpemu_sp_rsqrt(u32 *csr, ieee754sp x);
ieee754sp fpemu_sp_madd(u32 *csr, ieee754sp r, ieee754sp s, ieee754sp t);
ieee754sp fpemu_sp_msub(u32 *csr, ieee754sp r, ieee754sp s, ieee754sp t);
ieee754sp fpemu_sp_nmadd(u32 *csr, ieee754sp r, ieee754sp s, ieee754sp t);
ieee754sp fpemu_sp_nmsub(u32 *csr, ieee754sp r, ieee754sp s, ieee754sp t);
ieee754dp fpemu_dp_recip(u32 *csr, ieee754dp x);
ieee754dp fpemu_dp_rsqrt(u32 *csr, ieee754dp x);
ieee754dp fpemu_dp_madd(u32 *csr, ieee754dp r, ieee754dp s, ieee754dp t);
ieee754dp fpemu_dp_msub(u32 *csr, ieee754dp r, ieee754dp s, ieee754dp t);
ieee754dp fpemu_dp_nmadd(u32 *csr, ieee754dp r, ieee754dp s, ieee754dp t);
ieee754dp fpemu_dp_nmsub(u32 *csr, ieee754dp r, ieee754dp s, ieee754dp t);

__END_DECLS
