// The MIPS-specific system calls from user mode, and the floating-point
// checks the ELF loader asks for.
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/string.h>
#include <asm/cpu-info.h>
#include <asm/elf.h>
#include <asm/thread_info.h>
#include "tfix.h"

// The user program call3 runs; it reports the registers it got back through TFIX_UDATA.
TFIX_PROG(u_sys);

extern "C" {
// Set per case by elf_nan_encoding_checks, which puts the saved values back afterwards.
extern int mips_use_nan_legacy;
extern int mips_use_nan_2008;
long sys_sysmips(long cmd, unsigned long arg1, unsigned long arg2);
long SyS_mips_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                   unsigned long fd, long offset);
long SyS_cachectl(char __user *addr, int nbytes, int op);
}

namespace {

// The o32 number for sysmips, which call3 places in register 2.
constexpr unsigned long NR_SYSMIPS = 4149;

// v0 and a3 as the user program stored them after the call.
struct result {
    unsigned long v0, a3;
};

result call3(unsigned long nr, unsigned long a0, unsigned long a1, unsigned long a2, struct tfix_exit *ex)
{
    struct tfix_uregs u = {};
    // Register 2 holds the call number, 4 to 6 the arguments, and 16 the data address from which r
    // is read back.
    tfix_ureg(&u, 2, nr);
    tfix_ureg(&u, 4, a0);
    tfix_ureg(&u, 5, a1);
    tfix_ureg(&u, 6, a2);
    tfix_ureg(&u, 16, TFIX_UDATA);
    TFIX_USER(u_sys, &u, ex);
    // Both fields stay all-ones when the program did not end with a system call, so the value
    // checks fail visibly.
    result r = {~0ul, ~0ul};
    if (ex->kind == TFIX_EXIT_SYSCALL)
        memcpy(&r, tfix_kaddr(TFIX_UDATA), sizeof(r));
    return r;
}

} // namespace

// The old word comes back as a value, even one that looks like an error.
TFIX_CASE(sysmips_atomic_set_returns_the_old_word)
{
    struct tfix_exit ex;
    unsigned long word = TFIX_UDATA + 0x800;
    call3(NR_SYSMIPS, 0, 0, 0, &ex);   // maps the pages
    *(unsigned long *)tfix_kaddr(word) = 0xffffffff;
    // Command 2001 stores 0x1234 and returns the old word.
    result r = call3(NR_SYSMIPS, 2001, word, 0x1234, &ex);
    if (ex.kind != TFIX_EXIT_SYSCALL)
        ktest_log_str(t, ex.msg);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    KTEST_EXPECT_EQ(t, r.v0, 0xfffffffful);
    KTEST_EXPECT_EQ(t, r.a3, 0ul);
    KTEST_EXPECT_EQ(t, *(unsigned long *)tfix_kaddr(word), 0x1234ul);

    // A word that is not 4-byte aligned: the error comes back as positive EINVAL in v0 with a3 set
    // to 1.
    r = call3(NR_SYSMIPS, 2001, word + 2, 1, &ex);
    KTEST_EXPECT_EQ(t, r.v0, (unsigned long)EINVAL);
    KTEST_EXPECT_EQ(t, r.a3, 1ul);
    // Outside the user range, so access_ok refuses it.
    r = call3(NR_SYSMIPS, 2001, 0x80000000ul, 1, &ex);
    KTEST_EXPECT_EQ(t, r.v0, (unsigned long)EINVAL);
    // An unmapped user word faults.
    r = call3(NR_SYSMIPS, 2001, TFIX_UHOLE, 1, &ex);
    KTEST_EXPECT_EQ(t, r.v0, (unsigned long)EFAULT);
    KTEST_EXPECT_EQ(t, r.a3, 1ul);
}

TFIX_CASE(sysmips_fixade_and_the_rest)
{
    // Command 7 with 4 has a bit beyond the two flag bits allowed.
    KTEST_EXPECT_EQ(t, sys_sysmips(7, 4, 0), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, sys_sysmips(7, 3, 0), 0L);
    KTEST_EXPECT_TRUE(t, test_thread_flag(TIF_FIXADE) && test_thread_flag(TIF_LOGADE));
    KTEST_EXPECT_EQ(t, sys_sysmips(7, 0, 0), 0L);
    KTEST_EXPECT_FALSE(t, test_thread_flag(TIF_FIXADE) || test_thread_flag(TIF_LOGADE));
    // 3 flushes the cache, while 1 is no known command.
    KTEST_EXPECT_EQ(t, sys_sysmips(3, 0, 0), 0L);
    KTEST_EXPECT_EQ(t, sys_sysmips(1, 0, 0), (long)-EINVAL);
    KTEST_EXPECT_EQ(t, SyS_cachectl(nullptr, 0, 0), (long)-ENOSYS);
    // A byte offset that is not a whole page is refused before anything.
    KTEST_EXPECT_EQ(t, SyS_mips_mmap(0, 4096, 3, 0x22, ~0ul, 4097), (long)-EINVAL);
}

// The NaN encoding decides; the interpreter must agree with the program.
static void elf_nan_encoding_checks(struct ktest *t)
{
    int legacy = mips_use_nan_legacy, nan2008 = mips_use_nan_2008;
    Elf32_Ehdr prog = {}, interp = {};
    prog.e_ident[EI_CLASS] = ELFCLASS32;
    interp.e_ident[EI_CLASS] = ELFCLASS32;
    struct arch_elf_state st = {-1, 0, 0};
    // Columns: the kernel's legacy and 2008 NaN settings, the program and interpreter flags,
    // whether there is an interpreter, and the expected return and nan_2008; for example {1, 1, 0,
    // EF_MIPS_NAN2008, true, -84, 0} gives a legacy program with a 2008 interpreter, expects -84,
    // and nan_2008 is taken from the program as 0.
    static const struct {
        int legacy, nan2008;
        u32 prog_flags, interp_flags;
        bool has_interp;
        int ret, nan;
    } cases[] = {
        {1, 0, 0, 0, false, 0, 0},
        {1, 0, EF_MIPS_NAN2008, 0, false, -ENOEXEC, -1},
        {0, 1, 0, 0, false, -ENOEXEC, -1},
        {0, 1, EF_MIPS_NAN2008, EF_MIPS_NAN2008, true, 0, 1},
        {1, 1, 0, EF_MIPS_NAN2008, true, -84, 0},
        {1, 1, EF_MIPS_NAN2008, 0, true, -84, 1},
    };
    for (const auto &k : cases) {
        mips_use_nan_legacy = k.legacy;
        mips_use_nan_2008 = k.nan2008;
        prog.e_flags = k.prog_flags;
        interp.e_flags = k.interp_flags;
        // Reset before each case, so a refused case is expected to leave -1.
        st.nan_2008 = -1;
        KTEST_EXPECT_EQ(t, arch_check_elf(&prog, k.has_interp, &interp, &st), k.ret);
        KTEST_EXPECT_EQ(t, st.nan_2008, k.nan);
    }
    mips_use_nan_legacy = legacy;
    mips_use_nan_2008 = nan2008;
}

static void elf_abi_flags_segment(struct ktest *t)
{
    Elf32_Ehdr eh = {};
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_flags = EF_MIPS_FP64;
    Elf32_Phdr ph = {};
    ph.p_type = 1; // an ordinary load segment
    struct arch_elf_state st = {0, 0, 0};
    // An old 64-bit FP object is FP ABI 4 whatever its segments say.
    KTEST_EXPECT_EQ(t, arch_elf_pt_proc(&eh, &ph, nullptr, false, &st), 0);
    KTEST_EXPECT_EQ(t, st.fp_abi, 4);
    KTEST_EXPECT_EQ(t, arch_elf_pt_proc(&eh, &ph, nullptr, true, &st), 0);
    KTEST_EXPECT_EQ(t, st.interp_fp_abi, 4);
    ph.p_type = PT_MIPS_ABIFLAGS;
    ph.p_filesz = 20;
    // An ABI-flags segment with a null file is expected to give -EINVAL.
    KTEST_EXPECT_EQ(t, arch_elf_pt_proc(&eh, &ph, nullptr, false, &st), -EINVAL);
    // Without execute-inhibit every program's readable mappings execute.
    KTEST_EXPECT_EQ(t, mips_elf_read_implies_exec(&eh, 0), 1);
    // With EXSTACK_DISABLE_X the answer depends on whether the CPU has execute-inhibit
    // (cpu_has_rixi).
    KTEST_EXPECT_EQ(t, mips_elf_read_implies_exec(&eh, EXSTACK_DISABLE_X), cpu_has_rixi ? 0 : 1);
}

// The empty entry ends the list.
static const struct ktest_case arch_calls_cases[] = {
    KTEST_CASE(sysmips_atomic_set_returns_the_old_word),
    KTEST_CASE(sysmips_fixade_and_the_rest),
    KTEST_CASE(elf_nan_encoding_checks),
    KTEST_CASE(elf_abi_flags_segment),
    {},
};

KTEST_SUITE(arch_calls, arch_calls_cases);
