#pragma once
// The batch interface between the fpu-oracle image and the host test that
// checks the library against the host's FPU.  Plain types only: both the
// kernel (freestanding) and the host include this.

enum fpu_oracle_op {
    FPU_ORACLE_SP_ADD,
    FPU_ORACLE_SP_SUB,
    FPU_ORACLE_SP_MUL,
    FPU_ORACLE_SP_DIV,
    FPU_ORACLE_SP_SQRT,
    FPU_ORACLE_DP_ADD,
    FPU_ORACLE_DP_SUB,
    FPU_ORACLE_DP_MUL,
    FPU_ORACLE_DP_DIV,
    FPU_ORACLE_DP_SQRT,
    FPU_ORACLE_SP_CMP,     // c: relation mask | signalling << 4
    FPU_ORACLE_DP_CMP,
    FPU_ORACLE_DP_FSP,
    FPU_ORACLE_SP_FDP,
    FPU_ORACLE_SP_TINT,
    FPU_ORACLE_DP_TINT,
    FPU_ORACLE_SP_TLONG,
    FPU_ORACLE_DP_TLONG,
    FPU_ORACLE_SP_FINT,
    FPU_ORACLE_DP_FINT,
    FPU_ORACLE_SP_FLONG,
    FPU_ORACLE_DP_FLONG,
    FPU_ORACLE_SP_MADDF,   // a + b * c, fused
    FPU_ORACLE_DP_MADDF,
    FPU_ORACLE_SP_RINT,
    FPU_ORACLE_DP_RINT,
    FPU_ORACLE_SP_MADD,    // b * c + a, COP1X: two roundings
    FPU_ORACLE_DP_MADD,
    FPU_ORACLE_SP_NMSUB,   // -(b * c - a)
    FPU_ORACLE_DP_NMSUB,
    FPU_ORACLE_OPS,
};

// Operands a, b, c in; result r and the FCSR after the operation out.
struct fpu_oracle_case {
    unsigned long long a, b, c;
    unsigned long long r;
    unsigned int csr;
    unsigned int pad;
};

#define FPU_ORACLE_MAX 2048
