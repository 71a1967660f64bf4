// Unaligned loads and stores: the emulated integer accesses against the
// bytes they cover, delay slots, the policy switch and the failure cases.
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <asm/thread_info.h>
#include "tfix.h"

TFIX_PROG(u_unaligned);
TFIX_PROG(u_unaligned_ds);
TFIX_PROG(u_lb_at);
TFIX_PROG(u_sh_at);
TFIX_PROG(u_jump_unaligned);

extern "C" {
extern u32 unaligned_instructions;
extern u32 unaligned_action;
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

const struct ktest_case unaligned_cases[] = {
    KTEST_CASE(emulated_accesses_match_the_bytes),
    KTEST_CASE(delay_slots_continue_at_the_branch_outcome),
    KTEST_CASE(not_emulated_without_the_thread_flag),
    KTEST_CASE(unaligned_action_modes),
    KTEST_CASE(failures_of_the_emulation),
    KTEST_CASE(unaligned_instruction_fetch),
    {},
};

} // namespace

KTEST_SUITE(unaligned, unaligned_cases);
