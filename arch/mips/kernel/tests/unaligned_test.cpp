// Unaligned loads and stores: the emulated integer accesses against the
// bytes they cover, delay slots, the policy switch and the failure cases.
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <asm/atomic.h>
#include <asm/bitops.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include "tfix.h"

TFIX_PROG(u_unaligned);
TFIX_PROG(u_unaligned_ds);
TFIX_PROG(u_lb_at);
TFIX_PROG(u_sh_at);
TFIX_PROG(u_jump_unaligned);

extern "C" {
extern u32 unaligned_instructions;
extern u32 unaligned_action;
extern atomic_t orvn_unaligned_fp_count;
void do_ade(struct pt_regs *regs);
}

namespace {

const unsigned long RESULTS = TFIX_UDATA + 0x800;

unsigned char *k(unsigned long uva)
{
    return (unsigned char *)tfix_kaddr(uva);
}

u32 le32(unsigned long uva)
{
    return k(uva)[0] | (u32)k(uva + 1)[0] << 8 | (u32)k(uva + 2)[0] << 16 | (u32)k(uva + 3)[0] << 24;
}

void map_pages(void)
{
    struct tfix_exit ex;
    TFIX_USER(u_lb_at, nullptr, &ex);
}

void fill(void)
{
    for (unsigned long a = TFIX_UDATA; a < TFIX_UDATA + 0x100; a++)
        *k(a) = (unsigned char)(0x80 + a * 13);
}

struct tfix_exit run_accesses(unsigned long load, unsigned long sh, unsigned long sw)
{
    struct tfix_uregs u = {};
    tfix_ureg(&u, 16, load);
    tfix_ureg(&u, 17, RESULTS);
    tfix_ureg(&u, 18, 0xbeef);
    tfix_ureg(&u, 19, 0x12345678);
    tfix_ureg(&u, 20, sh);
    tfix_ureg(&u, 21, sw);
    struct tfix_exit ex;
    TFIX_USER(u_unaligned, &u, &ex);
    return ex;
}

TFIX_CASE(emulated_accesses_match_the_bytes)
{
    map_pages();
    for (unsigned long off = 1; off < 4; off++) {
        fill();
        unsigned long a = TFIX_UDATA + 0x10 + off, sh = TFIX_UDATA + 0x40 + off, sw = TFIX_UDATA + 0x60 + off;
        u32 before = unaligned_instructions;
        tfix_set_uflags(1ul << TIF_FIXADE);
        struct tfix_exit ex = run_accesses(a, sh, sw);
        KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
        u32 half = k(a)[0] | (u32)k(a + 1)[0] << 8;
        const u32 *r = (const u32 *)k(RESULTS);
        // Odd addresses fault for the halfwords, all three for the word.
        bool half_unaligned = off & 1;
        KTEST_EXPECT_EQ(t, r[0], (u32)(s32)(s16)half);
        KTEST_EXPECT_EQ(t, r[1], half);
        KTEST_EXPECT_EQ(t, r[2], le32(a));
        KTEST_EXPECT_EQ(t, (u32)(k(sh)[0] | k(sh + 1)[0] << 8), 0xbeefu);
        KTEST_EXPECT_EQ(t, le32(sw), 0x12345678u);
        KTEST_EXPECT_EQ(t, unaligned_instructions - before, half_unaligned ? 5u : 2u);
    }
}

TFIX_CASE(delay_slots_continue_at_the_branch_outcome)
{
    map_pages();
    fill();
    tfix_set_uflags(1ul << TIF_FIXADE);
    struct tfix_uregs u = {};
    tfix_ureg(&u, 16, TFIX_UDATA + 0x21);
    tfix_ureg(&u, 17, RESULTS);
    struct tfix_exit ex;
    TFIX_USER(u_unaligned_ds, &u, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    const u32 *r = (const u32 *)k(RESULTS);
    KTEST_EXPECT_EQ(t, r[0], le32(TFIX_UDATA + 0x21));
    KTEST_EXPECT_EQ(t, r[1], 0x222u);
    // The loaded value, not the link of the bal.
    KTEST_EXPECT_EQ(t, r[2], le32(TFIX_UDATA + 0x21));
}

TFIX_CASE(not_emulated_without_the_thread_flag)
{
    map_pages();
    fill();
    u32 before = unaligned_instructions;
    struct tfix_exit ex = run_accesses(TFIX_UDATA + 0x11, TFIX_UDATA + 0x40, TFIX_UDATA + 0x60);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SIGNAL);
    KTEST_EXPECT_EQ(t, ex.sig, SIGBUS);
    KTEST_EXPECT_EQ(t, ex.regs.cp0_epc, TFIX_UCODE);
    KTEST_EXPECT_EQ(t, unaligned_instructions, before);
}

TFIX_CASE(unaligned_action_modes)
{
    map_pages();
    fill();
    tfix_set_uflags(1ul << TIF_FIXADE);
    unaligned_action = 1;
    struct tfix_exit ex = run_accesses(TFIX_UDATA + 0x11, TFIX_UDATA + 0x40, TFIX_UDATA + 0x60);
    KTEST_EXPECT_EQ(t, ex.kind, TFIX_EXIT_SIGNAL);
    KTEST_EXPECT_EQ(t, ex.sig, SIGBUS);

    static u32 words[2] = {0x44332211, 0x88776655};
    char msg[96] = "";
    bool died = tfix_expect_die(
        [](void *p) { *(volatile u32 *)((char *)p + 1); }, words, msg, sizeof(msg));
    KTEST_EXPECT_TRUE(t, died);
    KTEST_EXPECT_STREQ(t, msg, "Kernel unaligned instruction access");

    // Report, then emulate: in the kernel too.
    unaligned_action = 2;
    tfix_log_clear();
    u32 v = *(volatile u32 *)((char *)words + 1);
    KTEST_EXPECT_EQ(t, v, 0x55443322u);
    KTEST_EXPECT_TRUE(t, tfix_log_contains("epc   : "));
    ex = run_accesses(TFIX_UDATA + 0x13, TFIX_UDATA + 0x41, TFIX_UDATA + 0x62);
    KTEST_EXPECT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);

    unaligned_action = 0;
    tfix_log_clear();
    v = *(volatile u32 *)((char *)words + 3);
    KTEST_EXPECT_EQ(t, v, 0x77665544u);
    KTEST_EXPECT_FALSE(t, tfix_log_contains("epc   : "));
}

TFIX_CASE(failures_of_the_emulation)
{
    map_pages();
    tfix_set_uflags(1ul << TIF_FIXADE);
    struct tfix_uregs u = {};
    struct tfix_exit ex;

    // The second byte of a halfword store on the page that is not mapped.
    tfix_ureg(&u, 16, TFIX_UHOLE - 1);
    tfix_ureg(&u, 18, 0x4142);
    TFIX_USER(u_sh_at, &u, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SIGNAL);
    KTEST_EXPECT_EQ(t, ex.sig, SIGSEGV);
    KTEST_EXPECT_EQ(t, ex.regs.cp0_epc, TFIX_UCODE);

    // A byte load from a kernel address: only the address can be wrong.
    tfix_ureg(&u, 16, 0x80000000);
    TFIX_USER(u_lb_at, &u, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SIGNAL);
    KTEST_EXPECT_EQ(t, ex.sig, SIGBUS);

}

TFIX_CASE(unaligned_instruction_fetch)
{
    map_pages();
    tfix_set_uflags(1ul << TIF_FIXADE);
    struct tfix_uregs u = {};
    struct tfix_exit ex;
    tfix_ureg(&u, 16, TFIX_UCODE + 10);
    tfix_ureg(&u, 2, 4001);
    tfix_ureg(&u, 4, 99);
    TFIX_USER(u_jump_unaligned, &u, &ex);
    // A system call 99 here: the word below the unaligned PC ran instead.
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SIGNAL);
    KTEST_EXPECT_EQ(t, ex.sig, SIGBUS);
    KTEST_EXPECT_EQ(t, ex.regs.cp0_badvaddr, TFIX_UCODE + 10);
}

// This core raises coprocessor-unusable for FP loads and stores before it
// checks their address, so the FP forms reach the address-error handler only
// on a core with an FPU: they are driven here with the frame such a core
// would save.  The words at pc are put into the user code page, and the
// handler runs with the user address limit.
struct ade_run {
    struct pt_regs regs;
    u32 counted;        // what unaligned_instructions gained
    int fp_counted;     // what orvn_unaligned_fp_count gained
};

struct ade_run run_ade(const u32 *words, unsigned int n, unsigned long badvaddr, bool delay_slot,
                       const unsigned long *gprs = nullptr)
{
    struct ade_run r;
    memset(&r.regs, 0, sizeof(r.regs));
    for (unsigned int i = 0; i < n; i++)
        ((u32 *)k(TFIX_UCODE))[i] = words[i];
    if (gprs)
        memcpy(r.regs.regs, gprs, sizeof(r.regs.regs));
    r.regs.cp0_status = ST0_KSU_USER | ST0_EXL;
    r.regs.cp0_epc = TFIX_UCODE;
    r.regs.cp0_cause = (EXCCODE_ADEL << 2) | (delay_slot ? CAUSEF_BD : 0);
    r.regs.cp0_badvaddr = badvaddr;

    u32 before = unaligned_instructions;
    int fp_before = atomic_read(&orvn_unaligned_fp_count);
    unsigned long flags = current_thread_info()->flags;
    unsigned long seg = get_fs();
    set_bit(TIF_FIXADE, &current_thread_info()->flags);
    set_fs(USER_DS);
    do_ade(&r.regs);
    set_fs(seg);
    current_thread_info()->flags = flags;
    r.counted = unaligned_instructions - before;
    r.fp_counted = atomic_read(&orvn_unaligned_fp_count) - fp_before;
    return r;
}

u32 fp_insn(unsigned int op, unsigned int ft)
{
    return op << 26 | 16u << 21 | ft << 16;    // op $ft, 0($16)
}

u64 le64(unsigned long uva)
{
    return le32(uva) | (u64)le32(uva + 4) << 32;
}

TFIX_CASE(unaligned_fp_loads_and_stores)
{
    map_pages();
    struct fpu_reg_case {
        const char *name;
        unsigned int op;
        unsigned int ft;
        unsigned long off;
    };
    // LWC1 and SWC1 of an even and an odd register (the two halves of a
    // slot in the 32-bit register model), LDC1 and SDC1 of a pair.
    static const struct fpu_reg_case cases[] = {
        {"lwc1 $f4", 0x31, 4, 0x11}, {"lwc1 $f5", 0x31, 5, 0x13}, {"ldc1 $f6", 0x35, 6, 0x22},
        {"swc1 $f8", 0x39, 8, 0x31}, {"swc1 $f9", 0x39, 9, 0x42}, {"sdc1 $f10", 0x3d, 10, 0x53},
    };
    u64 *fpr = current->thread.fpu.fpr;
    for (const struct fpu_reg_case &c : cases) {
        fill();
        for (unsigned int i = 0; i < 32; i++)
            fpr[i] = 0x0123456789abcdefull * (i + 1);
        const u64 old = fpr[c.ft & ~1u];
        unsigned long a = TFIX_UDATA + c.off;
        unsigned long gprs[32] = {};
        gprs[16] = a;
        u32 insn = fp_insn(c.op, c.ft);
        u64 mem_before = le64(a);
        struct ade_run r = run_ade(&insn, 1, a, false, gprs);

        bool load = c.op == 0x31 || c.op == 0x35;
        unsigned int size = (c.op == 0x31 || c.op == 0x39) ? 4 : 8;
        u64 want_reg = old, want_mem = mem_before;
        u64 bytes = size == 4 ? 0xffffffffull : ~0ull;
        unsigned int shift = size == 4 && (c.ft & 1) ? 32 : 0;
        if (load)
            want_reg = (old & ~(bytes << shift)) | ((mem_before & bytes) << shift);
        else
            want_mem = (mem_before & ~bytes) | ((old >> shift) & bytes);
        bool ok = fpr[c.ft & ~1u] == want_reg && le64(a) == want_mem && r.regs.cp0_epc == TFIX_UCODE + 4 &&
                  r.counted == 1 && r.fp_counted == 1;
        if (!ok) {
            KTEST_FAIL(t, c.name);
            KTEST_EXPECT_EQ(t, fpr[c.ft & ~1u], want_reg);
            KTEST_EXPECT_EQ(t, le64(a), want_mem);
            KTEST_EXPECT_EQ(t, r.regs.cp0_epc, TFIX_UCODE + 4);
            KTEST_EXPECT_EQ(t, r.counted, 1u);
            KTEST_EXPECT_EQ(t, r.fp_counted, 1);
        }
        // No other register moved.
        for (unsigned int i = 0; i < 32; i += 2)
            if (i != (c.ft & ~1u) && fpr[i] != 0x0123456789abcdefull * (i + 1))
                KTEST_FAIL(t, "another FP register changed");
    }
}

TFIX_CASE(unaligned_fp_failures)
{
    map_pages();
    u64 *fpr = current->thread.fpu.fpr;
    unsigned long gprs[32] = {};

    // A range that crosses the task's address limit: SIGBUS, register untouched.
    fpr[2] = 0x1111222233334444ull;
    tfix_log_clear();
    u32 ldc1 = fp_insn(0x35, 2);
    struct ade_run r = run_ade(&ldc1, 1, 0x7ffffffdul, false, gprs);
    KTEST_EXPECT_EQ(t, fpr[2], 0x1111222233334444ull);
    KTEST_EXPECT_EQ(t, r.regs.cp0_epc, TFIX_UCODE);
    KTEST_EXPECT_EQ(t, r.counted, 0u);
    KTEST_EXPECT_EQ(t, r.fp_counted, 0);
    KTEST_EXPECT_TRUE(t, tfix_log_contains("signal 10 "));

    // The last bytes of an SDC1 on the page that is not mapped: SIGSEGV with
    // the PC back at the store.
    tfix_log_clear();
    u32 sdc1 = fp_insn(0x3d, 2);
    r = run_ade(&sdc1, 1, TFIX_UHOLE - 3, false, gprs);
    KTEST_EXPECT_EQ(t, r.regs.cp0_epc, TFIX_UCODE);
    KTEST_EXPECT_EQ(t, r.counted, 0u);
    KTEST_EXPECT_TRUE(t, tfix_log_contains("signal 11 "));

    // An indexed COP1X load names its registers elsewhere: not emulated.
    tfix_log_clear();
    fill();
    u32 ldxc1 = 0x13u << 26 | 16u << 21 | 17u << 16 | 2u << 6 | 1u;    // ldxc1 $f2, $17($16)
    r = run_ade(&ldxc1, 1, TFIX_UDATA + 0x11, false, gprs);
    KTEST_EXPECT_EQ(t, fpr[2], 0x1111222233334444ull);
    KTEST_EXPECT_EQ(t, r.counted, 0u);
    KTEST_EXPECT_TRUE(t, tfix_log_contains("signal 10 "));
}

// An access in the delay slot of a branch whose return address cannot be
// worked out (a DSP branch on a core without the DSP extension): the branch
// code signals, and the access is neither done nor counted.
TFIX_CASE(failed_advance_ends_the_emulation)
{
    map_pages();
    struct advance_case {
        const char *name;
        u32 slot;
        bool load;
    };
    static const struct advance_case cases[] = {
        {"lw", 0x8e090000u, true},      // lw $9, 0($16)
        {"sw", 0xae090000u, false},     // sw $9, 0($16)
        {"lh", 0x86090000u, true},      // lh $9, 0($16)
        {"sh", 0xa6090000u, false},     // sh $9, 0($16)
    };
    for (const struct advance_case &c : cases) {
        fill();
        unsigned long a = TFIX_UDATA + 0x21;
        u64 mem_before = le64(a);
        unsigned long gprs[32] = {};
        gprs[16] = a;
        gprs[9] = 0x5a5a5a5a;
        const u32 words[2] = {0x041c0004u, c.slot};    // bposge32 +4; the access
        tfix_log_clear();
        struct ade_run r = run_ade(words, 2, a, true, gprs);
        bool ok = r.regs.regs[9] == 0x5a5a5a5aul && le64(a) == mem_before && r.regs.cp0_epc == TFIX_UCODE &&
                  r.counted == 0 && tfix_log_contains("signal 10 ");
        if (!ok) {
            KTEST_FAIL(t, c.name);
            KTEST_EXPECT_EQ(t, r.regs.regs[9], 0x5a5a5a5aul);
            KTEST_EXPECT_EQ(t, le64(a), mem_before);
            KTEST_EXPECT_EQ(t, r.regs.cp0_epc, TFIX_UCODE);
            KTEST_EXPECT_EQ(t, r.counted, 0u);
            KTEST_EXPECT_TRUE(t, tfix_log_contains("signal 10 "));
        }
    }
}

const struct ktest_case unaligned_cases[] = {
    KTEST_CASE(emulated_accesses_match_the_bytes),
    KTEST_CASE(delay_slots_continue_at_the_branch_outcome),
    KTEST_CASE(not_emulated_without_the_thread_flag),
    KTEST_CASE(unaligned_action_modes),
    KTEST_CASE(failures_of_the_emulation),
    KTEST_CASE(unaligned_instruction_fetch),
    KTEST_CASE(unaligned_fp_loads_and_stores),
    KTEST_CASE(unaligned_fp_failures),
    KTEST_CASE(failed_advance_ends_the_emulation),
    {},
};

} // namespace

KTEST_SUITE(unaligned, unaligned_cases);
