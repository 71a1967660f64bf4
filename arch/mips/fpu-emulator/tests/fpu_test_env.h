#pragma once
// What the emulator's suites stand on in a bare image, where no processes,
// address spaces or scheduler exist: a register frame and FP context built
// by hand, a buffer that plays the program's mapped user memory, and the
// CPU record.  Kept to the test images.
#include <karvo/ktest.h>
#include <karvo/types.h>
#include <asm/cpu-info.h>
#include <asm/fpu_emulator.h>
#include <asm/ptrace.h>

// User memory of the emulated program.  Other addresses below the kernel
// half count as unmapped (a copy faults); addresses above it fail the
// address-limit check.
#define FPU_TEST_USER_SIZE 8192u
extern "C" u8 fpu_test_user[FPU_TEST_USER_SIZE];
#define FPU_TEST_UNMAPPED 0x00400000ul

// The ISA levels of the processors the gates tell apart.
#define FPU_TEST_ISA_M32R1 0x00000011u   // MIPS II + MIPS32 r1
#define FPU_TEST_ISA_M32R2 0x00000031u   // this core
#define FPU_TEST_ISA_M32R6 0x00000100u

struct fpu_test {
    struct pt_regs regs;
    struct thread_fpu ctx;
    void __user *fault_addr;
    unsigned long saved_gp;
};

// Per-case set-up: a zeroed frame and context, a release-2 CPU record and a
// thread_info for CPU 0 in gp (the statistics are counted per CPU).
int fpu_test_init(struct ktest *t);
void fpu_test_exit(struct ktest *t);

static inline struct fpu_test *fpu_test_of(struct ktest *t)
{
    return (struct fpu_test *)t->priv;
}

// The user address of a place in fpu_test_user.
static inline unsigned long fpu_test_uaddr(unsigned off)
{
    return (unsigned long)&fpu_test_user[off];
}

// Places instruction words in user memory at `off` and points EPC at them.
void fpu_test_code(struct fpu_test *ft, unsigned off, const u32 *words, unsigned n);

struct fpuemu_stats fpu_test_stats(void);
unsigned fpu_test_resched_calls(void);
const char *fpu_test_last_printk(void);

// Instruction encoders.
static inline u32 enc_r(u32 op, u32 rs, u32 rt, u32 rd, u32 re, u32 funct)
{
    return op << 26 | rs << 21 | rt << 16 | rd << 11 | re << 6 | funct;
}
static inline u32 enc_i(u32 op, u32 rs, u32 rt, s32 imm)
{
    return op << 26 | rs << 21 | rt << 16 | ((u32)imm & 0xffff);
}
// COP1 arithmetic: fmt 16 S, 17 D, 20 W, 21 L.
static inline u32 enc_fp(u32 fmt, u32 ft, u32 fs, u32 fd, u32 funct)
{
    return enc_r(0x11, fmt, ft, fs, fd, funct);
}
// BC1F/BC1T and their likely forms.
static inline u32 enc_bc1(u32 cc, bool likely, bool tf, s32 off)
{
    return enc_i(0x11, 8, cc << 2 | (u32)likely << 1 | (u32)tf, off);
}
// C.cond.fmt with condition code cc.
static inline u32 enc_c(u32 fmt, u32 cond, u32 ft, u32 fs, u32 cc)
{
    return enc_fp(fmt, ft, fs, cc << 2, 0x30 | cond);
}
// COP1X: fr, ft (or index), fs, fd, funct.
static inline u32 enc_x(u32 fr, u32 ft, u32 fs, u32 fd, u32 funct)
{
    return enc_r(0x13, fr, ft, fs, fd, funct);
}
