// Atomic bit operations, exchanges and counters in both of their forms: the
// LL/SC sequences and the interrupts-off fall-backs, chosen by cpu_data.
#include <karvo/atomic.h>
#include <karvo/ktest.h>
#include <asm/bitops.h>
#include <asm/io.h>

// Runs `body` once with the LL/SC option and once without, restoring the record.
template <typename F> static void both_paths(F body)
{
    // Only MIPS_CPU_LLSC is forced on and then off. The other option bits keep their saved values,
    // and the whole saved word is put back after both runs.
    u64 saved = cpu_data[0].options;
    cpu_data[0].options = saved | MIPS_CPU_LLSC;
    body(true);
    cpu_data[0].options = saved & ~MIPS_CPU_LLSC;
    body(false);
    cpu_data[0].options = saved;
}

enum bit_op { SET, CLEAR, CHANGE, TEST_SET, TEST_CLEAR, TEST_CHANGE, TEST_SET_LOCK };

// Calls that give no result return -1, which matches the -1 rows of the case table. The -2 after
// the switch is for a value outside the enum, and it fails every row's expectation.
static int apply(enum bit_op op, unsigned long nr, unsigned long *w)
{
    switch (op) {
    case SET: set_bit(nr, w); return -1;
    case CLEAR: clear_bit(nr, w); return -1;
    case CHANGE: change_bit(nr, w); return -1;
    case TEST_SET: return test_and_set_bit(nr, w);
    case TEST_CLEAR: return test_and_clear_bit(nr, w);
    case TEST_CHANGE: return test_and_change_bit(nr, w);
    case TEST_SET_LOCK: return test_and_set_bit_lock(nr, w);
    }
    return -2;
}

static void bit_operations_hit_one_bit_of_the_right_word(struct ktest *t)
{
    // Each row is a two-word buffer before and after one call. SET 63 lands in word 1 as
    // 0x80000000 (63 >> 5 = 1, 63 & 31 = 31). CLEAR 33 turns an all-ones word 1 into ~2ul.
    static const struct {
        enum bit_op op;
        unsigned long nr;
        unsigned long before[2];
        unsigned long after[2];
        int ret; // -1: no result
    } cases[] = {
        {SET, 0, {0, 0}, {1, 0}, -1},
        {SET, 63, {0, 0}, {0, 0x80000000}, -1},
        {CLEAR, 33, {~0ul, ~0ul}, {~0ul, ~2ul}, -1},
        {CHANGE, 31, {0x80000001, 0}, {1, 0}, -1},
        {TEST_SET, 5, {0x20, 0}, {0x20, 0}, 1},
        {TEST_SET, 37, {0, 0}, {0, 0x20}, 0},
        {TEST_CLEAR, 33, {0, 0x3}, {0, 0x1}, 1},
        {TEST_CLEAR, 33, {~0ul, 0x1}, {~0ul, 0x1}, 0},
        {TEST_CHANGE, 0, {1, 0}, {0, 0}, 1},
        {TEST_CHANGE, 32, {0, 0}, {0, 1}, 0},
        {TEST_SET_LOCK, 1, {0, 0}, {2, 0}, 0},
    };
    both_paths([&](bool llsc) {
        for (const auto &c : cases) {
            // Each row gets a fresh copy of its starting words, so no row depends on what the one
            // before it left.
            unsigned long w[2] = {c.before[0], c.before[1]};
            int ret = apply(c.op, c.nr, w);
            KTEST_EXPECT_EQ(t, ret, c.ret);
            KTEST_EXPECT_EQ(t, w[0], c.after[0]);
            KTEST_EXPECT_EQ(t, w[1], c.after[1]);
            // Adds the path, the op number and the bit to the log, so a failed row in either run
            // can be found.
            if (ret != c.ret || w[0] != c.after[0] || w[1] != c.after[1]) {
                ktest_log_str(t, llsc ? "    (LL/SC) op " : "    (irq-off) op ");
                ktest_log_u64(t, c.op);
                ktest_log_str(t, " bit ");
                ktest_log_u64(t, c.nr);
                ktest_log_str(t, "\n");
            }
        }
    });
}

static void fallbacks_keep_the_interrupt_state(struct ktest *t)
{
    unsigned long w[2] = {};
    // The fallbacks are called directly, whatever cpu_data says. The status register read before
    // them must equal the one read after, which shows the restore returned the interrupt state to
    // its earlier value.
    unsigned int before = read_c0_status();
    // Bit 40 is mask 0x100 in w[1]. The first call sees it clear and returns 0, and the second
    // sees it set and returns 1.
    KTEST_EXPECT_EQ(t, __mips_test_and_set_bit(40, w), 0);
    KTEST_EXPECT_EQ(t, __mips_test_and_set_bit(40, w), 1);
    __mips_clear_bit(40, w);
    KTEST_EXPECT_EQ(t, w[1], 0ul);
    KTEST_EXPECT_EQ(t, read_c0_status(), before);
}

static void exchange_and_compare_exchange(struct ktest *t)
{
    both_paths([&](bool) {
        u32 v = 5;
        KTEST_EXPECT_EQ(t, xchg(&v, 9u), 5u);
        KTEST_EXPECT_EQ(t, v, 9u);
        // When the expected value (3) is not the current one, cmpxchg returns the current value 9
        // and leaves v alone. Only the matching call below stores 7.
        KTEST_EXPECT_EQ(t, cmpxchg(&v, 3u, 7u), 9u);
        KTEST_EXPECT_EQ(t, v, 9u);
        KTEST_EXPECT_EQ(t, cmpxchg(&v, 9u, 7u), 9u);
        KTEST_EXPECT_EQ(t, v, 7u);

        // Trace: -1 becomes 4 by cmpxchg (which returns -1), 4 + 3 = 7, 7 - 8 = -1, the increment
        // reaches 0 so the test is true, and xchg returns that 0 and stores 12.
        atomic_t a = ATOMIC_INIT(-1);
        KTEST_EXPECT_EQ(t, atomic_cmpxchg(&a, -1, 4), -1);
        KTEST_EXPECT_EQ(t, atomic_add_return(3, &a), 7);
        KTEST_EXPECT_EQ(t, atomic_sub_return(8, &a), -1);
        KTEST_EXPECT_TRUE(t, atomic_inc_and_test(&a));
        KTEST_EXPECT_EQ(t, atomic_xchg(&a, 12), 0);
        KTEST_EXPECT_EQ(t, atomic_read(&a), 12);
    });
}

static void io_accessors_width_and_order(struct ktest *t)
{
    u32 reg = 0;
    // The big-endian write stores the byte-swapped value, so reg holds 0x44332211 whatever the
    // CPU's byte order.
    iowrite32be(0x11223344, &reg);
    KTEST_EXPECT_EQ(t, reg, 0x44332211u);
    KTEST_EXPECT_EQ(t, ioread32be(&reg), 0x11223344u);
    // These reads expect a little-endian layout. The halfword at &reg is 0x2211, which swaps to
    // 0x1122, and byte 1 is 0x22.
    KTEST_EXPECT_EQ(t, ioread16be(&reg), 0x1122u);
    KTEST_EXPECT_EQ(t, ioread8((u8 *)&reg + 1), 0x22u);
    iowrite16(0xbeef, &reg);
    // iowrite16 replaces only the low halfword and leaves 0x4433 on top.
    KTEST_EXPECT_EQ(t, reg, 0x4433beefu);

    // The repeat forms hit the same address every time.
    u16 src[3] = {1, 2, 3}, dst[3] = {};
    u16 fifo = 0;
    // Three writes to the same halfword leave the last one, 3.
    iowrite16_rep(&fifo, src, 3);
    KTEST_EXPECT_EQ(t, fifo, 3u);
    // Two reads fill dst[0] and dst[1] with the same value. dst[2] is never written.
    ioread16_rep(&fifo, dst, 2);
    KTEST_EXPECT_EQ(t, dst[0], 3u);
    KTEST_EXPECT_EQ(t, dst[1], 3u);
    KTEST_EXPECT_EQ(t, dst[2], 0u);
    // The count of (unsigned long)-1 reads as -1 when cast to long, so nothing is read and dst[2]
    // stays 0.
    ioread16_rep(&fifo, dst, (unsigned long)-1);
    KTEST_EXPECT_EQ(t, dst[2], 0u);

    // A port maps to mips_io_port_base + port. Port 0x10000 and above give nullptr.
    KTEST_EXPECT_EQ(t, (unsigned long)ioport_map(0x3f8, 8), 0xffffffff + 0x3f8ul);
    KTEST_EXPECT_NULL(t, ioport_map(0x10000, 1));
}

// The empty entry ends the table.
static const struct ktest_case arch_lib_cases[] = {
    KTEST_CASE(bit_operations_hit_one_bit_of_the_right_word),
    KTEST_CASE(fallbacks_keep_the_interrupt_state),
    KTEST_CASE(exchange_and_compare_exchange),
    KTEST_CASE(io_accessors_width_and_order),
    {},
};
KTEST_SUITE(arch_lib, arch_lib_cases);
