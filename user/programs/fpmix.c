/*
 * Floating-point instructions of every kind the core can be asked to run:
 * arithmetic in all four rounding modes, conversions, compares with their
 * condition codes, moves, loads and stores, the multiply-add family, square
 * roots, and FP instructions in branch delay slots.  The core has no FPU, so
 * on the board each of these is the kernel's emulator at work.
 *
 * Expected values come from the compiler, which folds the same expressions
 * in round-to-nearest at build time; the other rounding modes are checked
 * against round-to-nearest by their ordering.  Expected exception flags are
 * the ones IEEE 754 prescribes for each case.  NaNs are written as bit
 * patterns in this core's legacy encoding (the quiet bit clear means quiet),
 * which the compiler does not know, so NaN results are checked by class.
 *
 * The program leaves all floating-point arithmetic to the asm statements:
 * the compiler does not know that its own FP instructions change FCSR and
 * could move them between an FCSR write and its read.
 *
 * Every computed row is printed as a "#" line (unless the first argument is
 * "-q") so that a reference can be compared with the whole table.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ktap.h"

/* FCSR: rounding mode in bits 0-1, flags in 2-6, cause in 12-16 (with the
 * unimplemented-operation bit 17), FCC0 in bit 23, FCC1-7 in bits 25-31. */
enum { RN, RZ, RU, RD };
enum { F_I = 1, F_U = 2, F_O = 4, F_Z = 8, F_V = 16 };

static int verbose = 1;
static int row_failures;

static inline unsigned fcsr_get(void)
{
    unsigned v;

    __asm__ volatile("cfc1 %0, $31" : "=r"(v));
    return v;
}

static inline void fcsr_set(unsigned v)
{
    __asm__ volatile("ctc1 %0, $31" : : "r"(v));
}

static uint64_t dbits(double d)
{
    uint64_t b;

    __builtin_memcpy(&b, &d, sizeof(b));
    return b;
}

static double dval(uint64_t b)
{
    double d;

    __builtin_memcpy(&d, &b, sizeof(d));
    return d;
}

static uint32_t fbits(float f)
{
    uint32_t b;

    __builtin_memcpy(&b, &f, sizeof(b));
    return b;
}

static float fval(uint32_t b)
{
    float f;

    __builtin_memcpy(&f, &b, sizeof(f));
    return f;
}

static int dnan(uint64_t b)
{
    return (b & 0x7fffffffffffffffULL) > 0x7ff0000000000000ULL;
}

static int fnan(uint32_t b)
{
    return (b & 0x7fffffffu) > 0x7f800000u;
}

/* Legacy encoding: a NaN is quiet when the top fraction bit is clear. */
#define QNAN_D 0x7ff7ffffffffffffULL
#define SNAN_D 0x7ff8000000000000ULL
#define QNAN_F 0x7fbfffffu
#define SNAN_F 0x7fc00000u

/* Orders bit patterns as the values they encode, -0 just below +0. */
static uint64_t dkey(uint64_t b)
{
    return b >> 63 ? ~b : b | 1ULL << 63;
}

static uint32_t fkey(uint32_t b)
{
    return b >> 31 ? ~b : b | 1u << 31;
}

/* Exception bits of the last operation: the cause field must agree with
 * the flags, which start cleared; returns the flags, or -1 if they differ. */
static int op_flags(unsigned fcsr)
{
    unsigned cause = fcsr >> 12 & 0x3f, flags = fcsr >> 2 & 0x1f;

    return cause == flags ? (int)flags : -1;
}

static void row_fail(const char *what)
{
    row_failures++;
    ktap_diag("FAIL %s", what);
}

/* ---------------------------------------------------------------- arithmetic */

enum arith { ADD, SUB, MUL, DIV };
static const char *const arith_d[] = { "add.d", "sub.d", "mul.d", "div.d" };
static const char *const arith_s[] = { "add.s", "sub.s", "mul.s", "div.s" };

static double run_d(enum arith op, double a, double b, unsigned rm, unsigned *fcsr)
{
    double r;

    fcsr_set(rm);
    switch (op) {
    case ADD:
        __asm__ volatile("add.d %0, %1, %2" : "=f"(r) : "f"(a), "f"(b));
        break;
    case SUB:
        __asm__ volatile("sub.d %0, %1, %2" : "=f"(r) : "f"(a), "f"(b));
        break;
    case MUL:
        __asm__ volatile("mul.d %0, %1, %2" : "=f"(r) : "f"(a), "f"(b));
        break;
    default:
        __asm__ volatile("div.d %0, %1, %2" : "=f"(r) : "f"(a), "f"(b));
        break;
    }
    *fcsr = fcsr_get();
    return r;
}

static float run_s(enum arith op, float a, float b, unsigned rm, unsigned *fcsr)
{
    float r;

    fcsr_set(rm);
    switch (op) {
    case ADD:
        __asm__ volatile("add.s %0, %1, %2" : "=f"(r) : "f"(a), "f"(b));
        break;
    case SUB:
        __asm__ volatile("sub.s %0, %1, %2" : "=f"(r) : "f"(a), "f"(b));
        break;
    case MUL:
        __asm__ volatile("mul.s %0, %1, %2" : "=f"(r) : "f"(a), "f"(b));
        break;
    default:
        __asm__ volatile("div.s %0, %1, %2" : "=f"(r) : "f"(a), "f"(b));
        break;
    }
    *fcsr = fcsr_get();
    return r;
}

struct dcase {
    enum arith op;
    double a, b, want;
    int flags;
};

struct scase {
    enum arith op;
    float a, b, want;
    int flags;
};

#define OPSYM_ADD +
#define OPSYM_SUB -
#define OPSYM_MUL *
#define OPSYM_DIV /
#define D(op, x, y, fl) { op, x, y, (x) OPSYM_##op (y), fl }
#define S(op, x, y, fl) { op, x, y, (x) OPSYM_##op (y), fl }

#define P2(e) __builtin_ldexp(1.0, e)
#define DMAX __DBL_MAX__
#define DMIN __DBL_MIN__
#define DTRUE_MIN __DBL_DENORM_MIN__
#define FMAX __FLT_MAX__
#define FMIN __FLT_MIN__
#define FTRUE_MIN __FLT_DENORM_MIN__
#define INF __builtin_inf()
#define INFF __builtin_inff()

static const struct dcase dcases[] = {
    D(ADD, 1.0, 2.0, 0),
    D(ADD, 0.1, 0.2, F_I),
    D(ADD, -0.0, 0.0, 0),
    D(ADD, -0.0, -0.0, 0),
    D(ADD, 1.0, 0x1p-53, F_I),          /* a tie, kept even */
    D(ADD, 1.0, 0x1.8p-52, F_I),        /* rounds up */
    D(ADD, DMAX, DMAX, F_O | F_I),
    D(ADD, INF, 1.0, 0),
    D(ADD, -INF, -INF, 0),
    D(ADD, DTRUE_MIN, DTRUE_MIN, 0),
    D(ADD, 1e308, -1e308, 0),
    D(SUB, 1.0, 1.0, 0),
    D(SUB, -0.0, 0.0, 0),
    D(SUB, 0x1.0000000000001p0, 1.0, 0),
    D(SUB, 1.0, 0x1p-54, F_I),
    D(SUB, -DMAX, DMAX, F_O | F_I),
    D(SUB, 3.0, 0.1, F_I),
    D(SUB, DMIN, 0x1.0000000000001p-1022, 0),
    D(MUL, 3.0, -0.5, 0),
    D(MUL, 1.1, 1.1, F_I),
    D(MUL, DMAX, 2.0, F_O | F_I),
    D(MUL, -DMAX, 1.5, F_O | F_I),
    D(MUL, DMIN, 0.5, 0),               /* subnormal but exact: no underflow */
    D(MUL, DMIN, 0.3, F_U | F_I),
    D(MUL, DTRUE_MIN, 0.5, F_U | F_I),  /* a tie at zero, kept even */
    D(MUL, DTRUE_MIN, -0.75, F_U | F_I),
    D(MUL, 0x1.fffffffffffffp0, 0x1.fffffffffffffp0, F_I),
    D(MUL, INF, -2.0, 0),
    D(MUL, -0.0, 5.0, 0),
    D(DIV, 1.0, 3.0, F_I),
    D(DIV, -2.0, 3.0, F_I),
    D(DIV, 6.0, 3.0, 0),
    D(DIV, 1.0, 0.0, F_Z),
    D(DIV, -1.0, 0.0, F_Z),
    D(DIV, 1.0, -0.0, F_Z),
    D(DIV, DMAX, 0.5, F_O | F_I),
    D(DIV, DMIN, 3.0, F_U | F_I),
    D(DIV, 1.0, INF, 0),
    D(DIV, 0x1p-1000, 0x1p40, 0),       /* exact subnormal */
    D(DIV, 7.0, 0x1.8p1, F_I),
};

static const struct scase scases[] = {
    S(ADD, 1.0f, 2.0f, 0),
    S(ADD, 0.1f, 0.2f, F_I),
    S(ADD, 16777216.0f, 1.0f, F_I),     /* a tie, kept even */
    S(ADD, 16777216.0f, 3.0f, F_I),     /* a tie, rounded up to even */
    S(ADD, FMAX, FMAX, F_O | F_I),
    S(ADD, -0.0f, 0.0f, 0),
    S(ADD, FTRUE_MIN, FTRUE_MIN, 0),
    S(SUB, 1.0f, 1.0f, 0),
    S(SUB, 1.0f, 0x1p-25f, F_I),
    S(SUB, 0.3f, 0.1f, F_I),
    S(MUL, 3.0f, -0.5f, 0),
    S(MUL, 1.1f, 1.1f, F_I),
    S(MUL, FMAX, 2.0f, F_O | F_I),
    S(MUL, FMIN, 0.5f, 0),
    S(MUL, FMIN, 0.3f, F_U | F_I),
    S(MUL, FTRUE_MIN, 0.5f, F_U | F_I),
    S(DIV, 1.0f, 3.0f, F_I),
    S(DIV, 1.0f, 0.0f, F_Z),
    S(DIV, -5.0f, 0.0f, F_Z),
    S(DIV, FMAX, 0.25f, F_O | F_I),
    S(DIV, FMIN, 3.0f, F_U | F_I),
    S(DIV, 9.0f, 3.0f, 0),
};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

static int check_arith_d(void)
{
    int before = row_failures;

    for (unsigned i = 0; i < COUNT(dcases); i++) {
        const struct dcase *c = &dcases[i];
        unsigned fcsr;
        uint64_t r = dbits(run_d(c->op, c->a, c->b, RN, &fcsr));

        if (verbose)
            printf("# %s %016llx %016llx -> %016llx fcsr %08x\n", arith_d[c->op],
                   (unsigned long long)dbits(c->a), (unsigned long long)dbits(c->b),
                   (unsigned long long)r, fcsr);
        if (r != dbits(c->want) || op_flags(fcsr) != c->flags) {
            ktap_diag("row %u: want %016llx flags %02x", i,
                      (unsigned long long)dbits(c->want), c->flags);
            row_fail(arith_d[c->op]);
        }
    }
    return row_failures == before;
}

static int check_arith_s(void)
{
    int before = row_failures;

    for (unsigned i = 0; i < COUNT(scases); i++) {
        const struct scase *c = &scases[i];
        unsigned fcsr;
        uint32_t r = fbits(run_s(c->op, c->a, c->b, RN, &fcsr));

        if (verbose)
            printf("# %s %08x %08x -> %08x fcsr %08x\n", arith_s[c->op], fbits(c->a),
                   fbits(c->b), r, fcsr);
        if (r != fbits(c->want) || op_flags(fcsr) != c->flags) {
            ktap_diag("row %u: want %08x flags %02x", i, fbits(c->want), c->flags);
            row_fail(arith_s[c->op]);
        }
    }
    return row_failures == before;
}

/* Directed roundings bracket the nearest one: RD <= RN <= RU, one step
 * apart when inexact and equal when exact, with RZ the one nearer zero.
 * Zero results are left to the signed-zero case below. */
static int check_rounding_d(void)
{
    int before = row_failures;

    for (unsigned i = 0; i < COUNT(dcases); i++) {
        const struct dcase *c = &dcases[i];
        uint64_t r[4];
        unsigned fcsr[4];

        for (unsigned rm = RN; rm <= RD; rm++)
            r[rm] = dbits(run_d(c->op, c->a, c->b, rm, &fcsr[rm]));
        if ((r[RN] << 1) == 0 || dnan(r[RN]))
            continue;
        if (verbose)
            printf("# %s %016llx %016llx rz %016llx ru %016llx rd %016llx\n",
                   arith_d[c->op], (unsigned long long)dbits(c->a),
                   (unsigned long long)dbits(c->b), (unsigned long long)r[RZ],
                   (unsigned long long)r[RU], (unsigned long long)r[RD]);
        int inexact = op_flags(fcsr[RN]) & F_I;
        uint64_t lo = dkey(r[RD]), mid = dkey(r[RN]), hi = dkey(r[RU]);
        uint64_t toward_zero = r[RN] >> 63 ? r[RU] : r[RD];
        int ok = lo <= mid && mid <= hi && hi - lo == (inexact ? 1u : 0u) &&
                 r[RZ] == toward_zero;
        for (unsigned rm = RZ; rm <= RD; rm++)
            ok &= (op_flags(fcsr[rm]) & F_I) == inexact;
        if (!ok) {
            ktap_diag("row %u", i);
            row_fail(arith_d[c->op]);
        }
    }
    return row_failures == before;
}

static int check_rounding_s(void)
{
    int before = row_failures;

    for (unsigned i = 0; i < COUNT(scases); i++) {
        const struct scase *c = &scases[i];
        uint32_t r[4];
        unsigned fcsr[4];

        for (unsigned rm = RN; rm <= RD; rm++)
            r[rm] = fbits(run_s(c->op, c->a, c->b, rm, &fcsr[rm]));
        if ((r[RN] << 1) == 0 || fnan(r[RN]))
            continue;
        if (verbose)
            printf("# %s %08x %08x rz %08x ru %08x rd %08x\n", arith_s[c->op], fbits(c->a),
                   fbits(c->b), r[RZ], r[RU], r[RD]);
        int inexact = op_flags(fcsr[RN]) & F_I;
        uint32_t lo = fkey(r[RD]), mid = fkey(r[RN]), hi = fkey(r[RU]);
        uint32_t toward_zero = r[RN] >> 31 ? r[RU] : r[RD];
        int ok = lo <= mid && mid <= hi && hi - lo == (inexact ? 1u : 0u) &&
                 r[RZ] == toward_zero;
        for (unsigned rm = RZ; rm <= RD; rm++)
            ok &= (op_flags(fcsr[rm]) & F_I) == inexact;
        if (!ok) {
            ktap_diag("row %u", i);
            row_fail(arith_s[c->op]);
        }
    }
    return row_failures == before;
}

/* x - x is +0 in every mode but round-down, where it is -0. */
static int check_signed_zero(void)
{
    int ok = 1;

    for (unsigned rm = RN; rm <= RD; rm++) {
        unsigned fcsr;
        uint64_t d = dbits(run_d(SUB, 2.5, 2.5, rm, &fcsr));
        uint32_t s = fbits(run_s(SUB, 2.5f, 2.5f, rm, &fcsr));

        ok &= d == (rm == RD ? 1ULL << 63 : 0) && s == (rm == RD ? 1u << 31 : 0);
    }
    return ok;
}

/* NaN operands: a quiet NaN passes through silently, a signalling one (or
 * an invalid operation) gives a quiet NaN and the invalid flag. */
static const struct {
    enum arith op;
    uint64_t a, b;
    int flags;
} nan_dcases[] = {
    { ADD, QNAN_D, 0x3ff0000000000000ULL, 0 },
    { MUL, 0x4000000000000000ULL, QNAN_D, 0 },
    { SUB, SNAN_D, 0x3ff0000000000000ULL, F_V },
    { DIV, 0x3ff0000000000000ULL, SNAN_D, F_V },
    { SUB, 0x7ff0000000000000ULL, 0x7ff0000000000000ULL, F_V }, /* inf - inf */
    { MUL, 0x7ff0000000000000ULL, 0, F_V },                     /* inf * 0 */
    { DIV, 0, 0, F_V },
    { DIV, 0xfff0000000000000ULL, 0x7ff0000000000000ULL, F_V },
};

static const struct {
    enum arith op;
    uint32_t a, b;
    int flags;
} nan_scases[] = {
    { ADD, QNAN_F, 0x3f800000u, 0 },
    { SUB, SNAN_F, 0x3f800000u, F_V },
    { MUL, 0x7f800000u, 0x80000000u, F_V },
    { DIV, 0, 0x80000000u, F_V },
};

static int quiet_d(uint64_t b)
{
    return dnan(b) && !(b >> 51 & 1);
}

static int quiet_f(uint32_t b)
{
    return fnan(b) && !(b >> 22 & 1);
}

static int check_nans(void)
{
    int before = row_failures;

    for (unsigned i = 0; i < COUNT(nan_dcases); i++) {
        unsigned fcsr;
        uint64_t r = dbits(run_d(nan_dcases[i].op, dval(nan_dcases[i].a),
                                 dval(nan_dcases[i].b), RN, &fcsr));

        if (verbose)
            printf("# %s %016llx %016llx -> %016llx fcsr %08x\n", arith_d[nan_dcases[i].op],
                   (unsigned long long)nan_dcases[i].a, (unsigned long long)nan_dcases[i].b,
                   (unsigned long long)r, fcsr);
        if (!quiet_d(r) || op_flags(fcsr) != nan_dcases[i].flags)
            row_fail(arith_d[nan_dcases[i].op]);
    }
    for (unsigned i = 0; i < COUNT(nan_scases); i++) {
        unsigned fcsr;
        uint32_t r = fbits(run_s(nan_scases[i].op, fval(nan_scases[i].a),
                                 fval(nan_scases[i].b), RN, &fcsr));

        if (verbose)
            printf("# %s %08x %08x -> %08x fcsr %08x\n", arith_s[nan_scases[i].op],
                   nan_scases[i].a, nan_scases[i].b, r, fcsr);
        if (!quiet_f(r) || op_flags(fcsr) != nan_scases[i].flags)
            row_fail(arith_s[nan_scases[i].op]);
    }
    return row_failures == before;
}

/* --------------------------------------------------------------- conversions */

enum to_word { CVT, ROUND, TRUNC, CEIL, FLOOR };
static const char *const to_word_d[] = { "cvt.w.d", "round.w.d", "trunc.w.d", "ceil.w.d",
                                         "floor.w.d" };

static int run_to_word(enum to_word op, double x, unsigned rm, unsigned *fcsr)
{
    int r;
    float t;

    fcsr_set(rm);
    switch (op) {
    case CVT:
        __asm__ volatile("cvt.w.d %1, %2\n\tmfc1 %0, %1" : "=r"(r), "=&f"(t) : "f"(x));
        break;
    case ROUND:
        __asm__ volatile("round.w.d %1, %2\n\tmfc1 %0, %1" : "=r"(r), "=&f"(t) : "f"(x));
        break;
    case TRUNC:
        __asm__ volatile("trunc.w.d %1, %2\n\tmfc1 %0, %1" : "=r"(r), "=&f"(t) : "f"(x));
        break;
    case CEIL:
        __asm__ volatile("ceil.w.d %1, %2\n\tmfc1 %0, %1" : "=r"(r), "=&f"(t) : "f"(x));
        break;
    default:
        __asm__ volatile("floor.w.d %1, %2\n\tmfc1 %0, %1" : "=r"(r), "=&f"(t) : "f"(x));
        break;
    }
    *fcsr = fcsr_get();
    return r;
}

/* What each rounding makes of x, with the flags of all but floor and the
 * flags of floor.  Out of range is invalid, with the core's default result
 * 2^31 - 1 whatever the sign. */
#define WMIN (-2147483647 - 1)
#define WMAX 2147483647
static const struct {
    double x;
    int nearest, trunc, ceil, floor;
    int flags, floor_flags;
} to_word_cases[] = {
    { 2.0, 2, 2, 2, 2, 0, 0 },
    { 2.5, 2, 2, 3, 2, F_I, F_I },
    { 3.5, 4, 3, 4, 3, F_I, F_I },
    { -2.5, -2, -2, -2, -3, F_I, F_I },
    { -0.4, 0, 0, 0, -1, F_I, F_I },
    { 0.6, 1, 0, 1, 0, F_I, F_I },
    { -0.0, 0, 0, 0, 0, 0, 0 },
    { 2147483647.0, WMAX, WMAX, WMAX, WMAX, 0, 0 },
    { -2147483648.0, WMIN, WMIN, WMIN, WMIN, 0, 0 },
    { -2147483648.5, WMIN, WMIN, WMIN, WMAX, F_I, F_V },
    { 1e10, WMAX, WMAX, WMAX, WMAX, F_V, F_V },
    { -3e9, WMAX, WMAX, WMAX, WMAX, F_V, F_V },
    { INF, WMAX, WMAX, WMAX, WMAX, F_V, F_V },
};

static int check_to_word(void)
{
    int before = row_failures;

    for (unsigned i = 0; i < COUNT(to_word_cases); i++) {
        double x = to_word_cases[i].x;
        int want[5] = { to_word_cases[i].nearest, to_word_cases[i].nearest,
                        to_word_cases[i].trunc, to_word_cases[i].ceil, to_word_cases[i].floor };
        int flags = to_word_cases[i].flags, floor_flags = to_word_cases[i].floor_flags;

        for (unsigned op = CVT; op <= FLOOR; op++) {
            unsigned fcsr;
            int r = run_to_word(op, x, RN, &fcsr);
            int want_flags = op == FLOOR ? floor_flags : flags;
            if (verbose)
                printf("# %s %016llx -> %08x fcsr %08x\n", to_word_d[op],
                       (unsigned long long)dbits(x), (unsigned)r, fcsr);
            if (r != want[op] || op_flags(fcsr) != want_flags) {
                ktap_diag("row %u: want %d flags %02x", i, want[op], want_flags);
                row_fail(to_word_d[op]);
            }
        }
        /* cvt.w follows the rounding mode; the others ignore it. */
        static const unsigned mode_slot[4] = { 0, 2, 3, 4 }; /* RN RZ RU RD */
        for (unsigned rm = RZ; rm <= RD; rm++) {
            unsigned fcsr;
            int r = run_to_word(CVT, x, rm, &fcsr);
            int w = want[mode_slot[rm]];
            int wf = rm == RD ? floor_flags : flags;
            if (r != w || op_flags(fcsr) != wf || run_to_word(TRUNC, x, rm, &fcsr) != want[TRUNC]) {
                ktap_diag("row %u rounding mode %u: cvt.w.d gave %d, want %d", i, rm, r, w);
                row_fail("cvt.w.d");
            }
        }
    }
    return row_failures == before;
}

/* Between the two precisions and from words.  Widening is always exact. */
#define NARROW(d, fl) { d, (float)(d), (double)(float)(d), fl }
static const struct {
    double d;
    float want;
    double wide;
    int flags;
} narrow_cases[] = {
    NARROW(1.5, 0),
    NARROW(0.1, F_I),
    NARROW(-0.0, 0),
    NARROW(0x1.000002p0, 0),
    NARROW(0x1.000001p0, F_I),  /* a tie, kept even (down) */
    NARROW(0x1.000003p0, F_I),  /* a tie, kept even (up) */
    NARROW(0x1.0000018p0, F_I), /* rounds up */
    { 1e300, INFF, INF, F_O | F_I },
    { -1e300, -INFF, -INF, F_O | F_I },
    NARROW(1e-300, F_U | F_I),
    NARROW(0x1p-149, 0),         /* the smallest subnormal, exact */
    NARROW(0x1.8p-149, F_U | F_I), /* a tie between subnormals, kept even */
    NARROW(INF, 0),
};

/* Every word fits a double; a float holds 24 bits. */
#define WORD(w, fl) { w, (double)(w), (float)(w), fl }
static const struct {
    int w;
    double d;
    float f;
    int s_flags;
} word_cases[] = {
    WORD(0, 0),
    WORD(1, 0),
    WORD(-1, 0),
    WORD(16777216, 0),
    WORD(16777217, F_I),
    WORD(-16777219, F_I),
    WORD(WMAX, F_I),
    WORD(WMIN, 0),
};

static int check_narrow_and_words(void)
{
    int before = row_failures;

    for (unsigned i = 0; i < COUNT(narrow_cases); i++) {
        double d = narrow_cases[i].d;
        float f;
        double back;
        unsigned fcsr, fcsr_back;

        fcsr_set(RN);
        __asm__ volatile("cvt.s.d %0, %1" : "=f"(f) : "f"(d));
        fcsr = fcsr_get();
        fcsr_set(RN);
        __asm__ volatile("cvt.d.s %0, %1" : "=f"(back) : "f"(f));
        fcsr_back = fcsr_get();
        if (verbose)
            printf("# cvt.s.d %016llx -> %08x fcsr %08x\n", (unsigned long long)dbits(d),
                   fbits(f), fcsr);
        /* Widening is always exact. */
        if (fbits(f) != fbits(narrow_cases[i].want) || op_flags(fcsr) != narrow_cases[i].flags ||
            dbits(back) != dbits(narrow_cases[i].wide) || op_flags(fcsr_back) != 0) {
            ktap_diag("row %u", i);
            row_fail("cvt.s.d/cvt.d.s");
        }
    }
    for (unsigned i = 0; i < COUNT(word_cases); i++) {
        int w = word_cases[i].w;
        double d;
        float f, t;
        unsigned fcsr_d, fcsr_s;

        fcsr_set(RN);
        __asm__ volatile("mtc1 %2, %1\n\tcvt.d.w %0, %1" : "=f"(d), "=&f"(t) : "r"(w));
        fcsr_d = fcsr_get();
        fcsr_set(RN);
        __asm__ volatile("mtc1 %2, %1\n\tcvt.s.w %0, %1" : "=f"(f), "=&f"(t) : "r"(w));
        fcsr_s = fcsr_get();
        if (verbose)
            printf("# cvt.d.w/cvt.s.w %08x -> %016llx %08x\n", (unsigned)w,
                   (unsigned long long)dbits(d), fbits(f));
        if (dbits(d) != dbits(word_cases[i].d) || op_flags(fcsr_d) != 0 ||
            fbits(f) != fbits(word_cases[i].f) || op_flags(fcsr_s) != word_cases[i].s_flags) {
            ktap_diag("word %d", w);
            row_fail("cvt.d.w/cvt.s.w");
        }
    }
    return row_failures == before;
}

/* ------------------------------------------------------------------ compares */

/* c.cond.d into a chosen condition code, read back three ways: a movt, a
 * movf and a bc1t whose delay slot holds an FP instruction. */
enum cond { C_UN, C_EQ, C_OLT, C_ULE, C_LT, C_LE, C_SEQ, C_NGT };

/* Returns the condition, or -1 when the three readings disagree. */
static int run_cond(enum cond cond, double a, double b, unsigned *fcsr)
{
    int t = 0, f = 0, br = 0;
    double scratch;

    fcsr_set(RN);
    switch (cond) {
    case C_UN:
        __asm__ volatile("c.un.d $fcc1, %2, %3\n\tmovt %0, %4, $fcc1\n\tmovf %1, %4, $fcc1"
                         : "+r"(t), "+r"(f) : "f"(a), "f"(b), "r"(1));
        break;
    case C_EQ:
        __asm__ volatile("c.eq.d %2, %3\n\tmovt %0, %4, $fcc0\n\tmovf %1, %4, $fcc0"
                         : "+r"(t), "+r"(f) : "f"(a), "f"(b), "r"(1));
        break;
    case C_OLT:
        __asm__ volatile("c.olt.d $fcc2, %2, %3\n\tmovt %0, %4, $fcc2\n\tmovf %1, %4, $fcc2"
                         : "+r"(t), "+r"(f) : "f"(a), "f"(b), "r"(1));
        break;
    case C_ULE:
        __asm__ volatile("c.ule.d $fcc3, %2, %3\n\tmovt %0, %4, $fcc3\n\tmovf %1, %4, $fcc3"
                         : "+r"(t), "+r"(f) : "f"(a), "f"(b), "r"(1));
        break;
    case C_LT:
        __asm__ volatile("c.lt.d $fcc4, %2, %3\n\tmovt %0, %4, $fcc4\n\tmovf %1, %4, $fcc4"
                         : "+r"(t), "+r"(f) : "f"(a), "f"(b), "r"(1));
        break;
    case C_LE:
        __asm__ volatile("c.le.d $fcc5, %2, %3\n\tmovt %0, %4, $fcc5\n\tmovf %1, %4, $fcc5"
                         : "+r"(t), "+r"(f) : "f"(a), "f"(b), "r"(1));
        break;
    case C_SEQ:
        __asm__ volatile("c.seq.d $fcc6, %2, %3\n\tmovt %0, %4, $fcc6\n\tmovf %1, %4, $fcc6"
                         : "+r"(t), "+r"(f) : "f"(a), "f"(b), "r"(1));
        break;
    default:
        __asm__ volatile("c.ngt.d $fcc7, %2, %3\n\tmovt %0, %4, $fcc7\n\tmovf %1, %4, $fcc7"
                         : "+r"(t), "+r"(f) : "f"(a), "f"(b), "r"(1));
        break;
    }
    *fcsr = fcsr_get();
    /* The condition code just set, tested by a branch on FCC0..7 alike. */
    unsigned cc = cond == C_EQ ? 0 : cond == C_UN ? 1 : (unsigned)cond;
    unsigned bit = cc == 0 ? 1u << 23 : 1u << (24 + cc);
    if (!!(*fcsr & bit) != t || t == f)
        return -1;
    if (cc == 0) {
        __asm__ volatile(".set push\n\t.set noreorder\n\t"
                         "bc1t 1f\n\t"
                         "mov.d %1, %2\n\t"
                         "b 2f\n\t"
                         "nop\n"
                         "1:\tli %0, 1\n"
                         "2:\n\t.set pop"
                         : "+r"(br), "=&f"(scratch) : "f"(a));
        if (br != t || dbits(scratch) != dbits(a))
            return -1;
    }
    return t;
}

static const char *const cond_name[] = { "c.un.d", "c.eq.d", "c.olt.d", "c.ule.d",
                                         "c.lt.d", "c.le.d", "c.seq.d", "c.ngt.d" };

static const uint64_t cmp_values[] = {
    0x3ff0000000000000ULL, /* 1 */
    0xbff0000000000000ULL, /* -1 */
    0,                     /* +0 */
    0x8000000000000000ULL, /* -0 */
    0x0000000000000001ULL, /* smallest subnormal */
    0x7ff0000000000000ULL, /* inf */
    0xfff0000000000000ULL, /* -inf */
    QNAN_D,
    SNAN_D,
};

static int check_compares(void)
{
    int before = row_failures;

    for (unsigned i = 0; i < COUNT(cmp_values); i++)
        for (unsigned j = 0; j < COUNT(cmp_values); j++) {
            uint64_t a = cmp_values[i], b = cmp_values[j];
            int un = dnan(a) || dnan(b);
            int signalling = (dnan(a) && !quiet_d(a)) || (dnan(b) && !quiet_d(b));
            /* Integer ordering of the encodings, with the two zeros equal. */
            uint64_t ka = (a << 1) == 0 ? dkey(0) : dkey(a);
            uint64_t kb = (b << 1) == 0 ? dkey(0) : dkey(b);
            int eq = !un && ka == kb, lt = !un && ka < kb;
            int want[8] = { un, eq, lt, un || lt || eq, lt, lt || eq, eq, un || !(ka > kb) };

            char got[9] = "????????";

            for (unsigned c = C_UN; c <= C_NGT; c++) {
                unsigned fcsr;
                int r = run_cond(c, dval(a), dval(b), &fcsr);
                /* The second half of the predicates signal on any NaN. */
                int want_flags = signalling || (c >= C_LT && un) ? F_V : 0;

                if (r >= 0)
                    got[c] = (char)('0' + r);
                if (r != want[c] || op_flags(fcsr) != want_flags) {
                    ktap_diag("%s %016llx %016llx: want %d flags %02x", cond_name[c],
                              (unsigned long long)a, (unsigned long long)b, want[c], want_flags);
                    row_fail(cond_name[c]);
                }
            }
            if (verbose)
                printf("# c.un/eq/olt/ule/lt/le/seq/ngt.d %016llx %016llx -> %s\n",
                       (unsigned long long)a, (unsigned long long)b, got);
        }
    return row_failures == before;
}

/* --------------------------------------------------- moves, loads and stores */

static const uint64_t move_values[] = {
    0x3ff0000000000000ULL, 0x8000000000000000ULL, 0x0000000000000001ULL,
    0x7ff0000000000000ULL, QNAN_D, SNAN_D, 0x0123456789abcdefULL, 0xfedcba9876543210ULL,
};

/* Data moves never look at the value: every pattern, NaNs included, must
 * arrive bit for bit and raise nothing. */
static int check_moves(void)
{
    int before = row_failures;
    static volatile uint64_t mem[4];

    for (unsigned i = 0; i < COUNT(move_values); i++) {
        uint64_t v = move_values[i];
        uint32_t lo = (uint32_t)v, hi = (uint32_t)(v >> 32);
        uint32_t out_lo, out_hi, single;
        double d, e;
        unsigned fcsr;
        int ok = 1;

        fcsr_set(RN);
        mem[0] = v;
        __asm__ volatile("ldc1 %0, 0(%1)\n\tsdc1 %0, 8(%1)" : "=&f"(d) : "r"(mem) : "memory");
        ok &= mem[1] == v;
        __asm__ volatile("lwc1 $f5, 0(%1)\n\tswc1 $f5, 16(%1)\n\tlwc1 $f5, 4(%1)\n\t"
                         "swc1 $f5, 20(%1)\n\tmfc1 %0, $f5"
                         : "=r"(single) : "r"(mem) : "$f5", "memory");
        ok &= mem[2] == v && single == hi;
        __asm__ volatile("ldxc1 %0, %2(%1)\n\tsdxc1 %0, %3(%1)"
                         : "=&f"(e) : "r"(mem), "r"(0), "r"(24) : "memory");
        ok &= mem[3] == v;
        __asm__ volatile("lwxc1 $f7, %1(%0)\n\tswxc1 $f7, %2(%0)"
                         : : "r"(mem), "r"(4), "r"(8) : "$f7", "memory");
        ok &= (uint32_t)mem[1] == hi;
        __asm__ volatile("mtc1 %1, %0\n\tmthc1 %2, %0" : "=f"(d) : "r"(lo), "r"(hi));
        __asm__ volatile("mov.d %0, %1" : "=f"(e) : "f"(d));
        __asm__ volatile("mfc1 %0, %2\n\tmfhc1 %1, %2" : "=&r"(out_lo), "=r"(out_hi) : "f"(e));
        ok &= out_lo == lo && out_hi == hi && dbits(e) == v;
        /* Conditional moves: on a register and on a condition code. */
        double zero = 0.0, got = 0.0;
        __asm__ volatile("movn.d %0, %1, %2" : "+f"(got) : "f"(d), "r"(1));
        __asm__ volatile("movz.d %0, %1, %2" : "+f"(zero) : "f"(d), "r"(1));
        ok &= dbits(got) == v && dbits(zero) == 0;
        got = 0.0;
        __asm__ volatile("c.eq.d $fcc3, %2, %2\n\tmovt.d %0, %1, $fcc3\n\tmovf.d %0, %2, $fcc3"
                         : "+f"(got) : "f"(d), "f"(0.0));
        ok &= dbits(got) == v;
        fcsr = fcsr_get();
        ok &= op_flags(fcsr) == 0;
        if (verbose)
            printf("# moves %016llx fcsr %08x\n", (unsigned long long)v, fcsr);
        if (!ok) {
            ktap_diag("pattern %016llx", (unsigned long long)v);
            row_fail("moves");
        }
    }
    return row_failures == before;
}

/* abs and neg touch only the sign on numbers. */
static int check_sign_ops(void)
{
    static const double dvalues[] = { 1.5, -2.25, 0.0, -0.0, DTRUE_MIN, -DMAX, INF };
    static const float fvalues[] = { 1.5f, -2.25f, 0.0f, -0.0f, FTRUE_MIN, -FMAX, -INFF };
    int ok = 1;

    for (unsigned i = 0; i < COUNT(dvalues); i++) {
        double x = dvalues[i], a, n;
        float fx = fvalues[i], fa, fn;
        unsigned fcsr;

        fcsr_set(RN);
        __asm__ volatile("abs.d %0, %2\n\tneg.d %1, %2" : "=&f"(a), "=f"(n) : "f"(x));
        __asm__ volatile("abs.s %0, %2\n\tneg.s %1, %2" : "=&f"(fa), "=f"(fn) : "f"(fx));
        fcsr = fcsr_get();
        ok &= dbits(a) == (dbits(x) & ~(1ULL << 63)) && dbits(n) == (dbits(x) ^ 1ULL << 63);
        ok &= fbits(fa) == (fbits(fx) & ~(1u << 31)) && fbits(fn) == (fbits(fx) ^ 1u << 31);
        ok &= op_flags(fcsr) == 0;
    }
    return ok;
}

/* -------------------------------------------------- multiply-add and roots */

/* This core's madd rounds the product before the sum (it is not fused):
 * with these operands a fused result would be -2^-60, the rounded one 0. */
static int check_multiply_add(void)
{
    const double a = 1.0 + 0x1p-30, b = 1.0 - 0x1p-30, c = -1.0;
    const double x = 1.25, y = 3.0, z = 0.5;
    double r[5];
    unsigned fcsr;
    int ok = 1;

    fcsr_set(RN);
    __asm__ volatile("madd.d %0, %1, %2, %3" : "=f"(r[0]) : "f"(c), "f"(a), "f"(b));
    __asm__ volatile("madd.d %0, %1, %2, %3" : "=f"(r[1]) : "f"(z), "f"(x), "f"(y));
    __asm__ volatile("msub.d %0, %1, %2, %3" : "=f"(r[2]) : "f"(z), "f"(x), "f"(y));
    __asm__ volatile("nmadd.d %0, %1, %2, %3" : "=f"(r[3]) : "f"(z), "f"(x), "f"(y));
    __asm__ volatile("nmsub.d %0, %1, %2, %3" : "=f"(r[4]) : "f"(z), "f"(x), "f"(y));
    fcsr = fcsr_get();
    static const double want[5] = {
        (1.0 + 0x1p-30) * (1.0 - 0x1p-30) + -1.0, 1.25 * 3.0 + 0.5, 1.25 * 3.0 - 0.5,
        -(1.25 * 3.0 + 0.5), -(1.25 * 3.0 - 0.5),
    };
    for (unsigned i = 0; i < 5; i++) {
        if (verbose)
            printf("# madd family %u -> %016llx\n", i, (unsigned long long)dbits(r[i]));
        ok &= dbits(r[i]) == dbits(want[i]);
    }
    /* Only the first product was inexact; the cause is the last one's. */
    ok &= (fcsr >> 2 & 0x1f) == F_I && (fcsr >> 12 & 0x3f) == 0;

    float fr, fa = 1.5f, fb = 2.0f, fc = 0.25f;
    fcsr_set(RN);
    __asm__ volatile("madd.s %0, %1, %2, %3" : "=f"(fr) : "f"(fc), "f"(fa), "f"(fb));
    ok &= fbits(fr) == fbits(1.5f * 2.0f + 0.25f) && op_flags(fcsr_get()) == 0;
    return ok;
}

static int check_sqrt(void)
{
    /* Each root has few enough bits for its square to be exact. */
#define ROOT(x) { x, (x) * (x) }
    static const struct {
        double root, square;
    } roots[] = { ROOT(1.5), ROOT(3.0), ROOT(0x1p-520), ROOT(12345.0), ROOT(0x1.fffffp10) };
    int ok = 1;
    unsigned fcsr;
    double r;
    float fr;

    for (unsigned i = 0; i < COUNT(roots); i++) {
        double sq = roots[i].square;

        fcsr_set(RN);
        __asm__ volatile("sqrt.d %0, %1" : "=f"(r) : "f"(sq));
        fcsr = fcsr_get();
        if (verbose)
            printf("# sqrt.d %016llx -> %016llx fcsr %08x\n", (unsigned long long)dbits(sq),
                   (unsigned long long)dbits(r), fcsr);
        ok &= dbits(r) == dbits(roots[i].root) && op_flags(fcsr) == 0;
    }
    /* sqrt.s(2) must be the float nearest the root.  It is M * 2^-23 with
     * M of 24 bits, so the squares of its half-ulp neighbours are
     * (2M -+ 1)^2 * 2^-48, which must bracket 2 = 2^49 * 2^-48. */
    float two = 2.0f;
    fcsr_set(RN);
    __asm__ volatile("sqrt.s %0, %1" : "=f"(fr) : "f"(two));
    fcsr = fcsr_get();
    uint64_t m = (fbits(fr) & 0x7fffff) | 0x800000;
    ok &= fbits(fr) >> 23 == 127 && (2 * m - 1) * (2 * m - 1) < 1ULL << 49 &&
          (2 * m + 1) * (2 * m + 1) > 1ULL << 49 && op_flags(fcsr) == F_I;

    static const struct {
        uint64_t x, want;
        int flags;
    } specials[] = {
        { 0x8000000000000000ULL, 0x8000000000000000ULL, 0 }, /* -0 */
        { 0x7ff0000000000000ULL, 0x7ff0000000000000ULL, 0 }, /* inf */
        { 0xbff0000000000000ULL, QNAN_D, F_V },              /* -1 */
        { 0xfff0000000000000ULL, QNAN_D, F_V },              /* -inf */
    };
    for (unsigned i = 0; i < COUNT(specials); i++) {
        double x = dval(specials[i].x);

        fcsr_set(RN);
        __asm__ volatile("sqrt.d %0, %1" : "=f"(r) : "f"(x));
        fcsr = fcsr_get();
        int same = dnan(specials[i].want) ? quiet_d(dbits(r)) : dbits(r) == specials[i].want;
        ok &= same && op_flags(fcsr) == specials[i].flags;
    }
    return ok;
}

/* ------------------------------------------------------------- delay slots */

/* An FP instruction in a branch delay slot runs once, whether the branch is
 * taken or not, and the branch still goes where it should; in the slot of a
 * branch-likely that falls through it does not run at all. */
static int check_delay_slots(void)
{
    static const double a = 1.5, b = 2.25, c = 10.0;
    static const double sum = 1.5 + 2.25, sum_less = 1.5 + 2.25 - 10.0, product = 1.5 * 2.25;
    double r;
    unsigned long ra, label;
    int ok = 1;

    fcsr_set(RN);
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "beq $zero, $zero, 1f\n\t"
                     "add.d %0, %1, %2\n\t"
                     "mov.d %0, %3\n"
                     "1:\n\t.set pop"
                     : "=&f"(r) : "f"(a), "f"(b), "f"(c));
    ok &= dbits(r) == dbits(sum);

    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "bne $zero, $zero, 1f\n\t"
                     "add.d %0, %1, %2\n\t"
                     "sub.d %0, %0, %3\n"
                     "1:\n\t.set pop"
                     : "=&f"(r) : "f"(a), "f"(b), "f"(c));
    ok &= dbits(r) == dbits(sum_less);

    /* A link branch: ra must point past the slot, not past the emulation. */
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "bal 1f\n\t"
                     "mul.d %0, %3, %4\n"
                     "2:\tnop\n"
                     "1:\tmove %1, $ra\n\t"
                     "la %2, 2b\n\t.set pop"
                     : "=&f"(r), "=&r"(ra), "=&r"(label) : "f"(a), "f"(b) : "$31");
    ok &= dbits(r) == dbits(product) && ra == label;

    /* Branch-likely not taken: the slot is skipped. */
    r = c;
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "bnel $zero, $zero, 1f\n\t"
                     "add.d %0, %1, %2\n"
                     "1:\n\t.set pop"
                     : "+f"(r) : "f"(a), "f"(b));
    ok &= dbits(r) == dbits(c);

    /* Branch-likely taken: the slot runs. */
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "beql $zero, $zero, 1f\n\t"
                     "add.d %0, %1, %2\n\t"
                     "mov.d %0, %3\n"
                     "1:\n\t.set pop"
                     : "+f"(r) : "f"(a), "f"(b), "f"(c));
    ok &= dbits(r) == dbits(sum);

    /* An FP branch with an FP load in its slot, taken (1.5 < 2.25) and
     * not taken (2.25 < 1.5 is false): the load runs either way. */
    static volatile double cell = 0x1.5p3;
    double loaded = 0.0;
    int fell_through = 0;
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "c.lt.d %3, %4\n\t"
                     "bc1t 1f\n\t"
                     "ldc1 %1, 0(%2)\n\t"
                     "li %0, 1\n"
                     "1:\n\t.set pop"
                     : "+r"(fell_through), "=&f"(loaded) : "r"(&cell), "f"(a), "f"(b) : "memory");
    ok &= fell_through == 0 && dbits(loaded) == dbits(cell);
    loaded = 0.0;
    __asm__ volatile(".set push\n\t.set noreorder\n\t"
                     "c.lt.d %3, %4\n\t"
                     "bc1t 1f\n\t"
                     "ldc1 %1, 0(%2)\n\t"
                     "li %0, 1\n"
                     "1:\n\t.set pop"
                     : "+r"(fell_through), "=&f"(loaded) : "r"(&cell), "f"(b), "f"(a) : "memory");
    ok &= fell_through == 1 && dbits(loaded) == dbits(cell);
    return ok;
}

static const struct {
    const char *name;
    int (*run)(void);
} cases[] = {
    { "double arithmetic, round to nearest", check_arith_d },
    { "single arithmetic, round to nearest", check_arith_s },
    { "double arithmetic, directed rounding", check_rounding_d },
    { "single arithmetic, directed rounding", check_rounding_s },
    { "the sign of an exact zero", check_signed_zero },
    { "NaN operands and invalid operations", check_nans },
    { "double to word, every rounding", check_to_word },
    { "between precisions and from words", check_narrow_and_words },
    { "compares into condition codes", check_compares },
    { "moves, loads and stores keep every bit", check_moves },
    { "abs and neg", check_sign_ops },
    { "multiply-add family", check_multiply_add },
    { "square roots", check_sqrt },
    { "FP instructions in delay slots", check_delay_slots },
};

int main(int argc, char **argv)
{
    int n = (int)COUNT(cases);

    if (argc > 1 && strcmp(argv[1], "-q") == 0)
        verbose = 0;
    ktap_plan(n);
    for (int i = 0; i < n; i++)
        ktap_result(cases[i].run(), cases[i].name);
    fcsr_set(RN);
    return ktap_status();
}
