// The harness other tests build on: calling o32 functions of a bare image.
#include "guest_asm.h"

#include "harness/guest.h"

namespace sim::test {
namespace {

// sum8 follows o32: arguments 5 to 8 come from the caller's stack at 16..28($sp), past the 16
// bytes set aside for a0 to a3. Its xor sits in jr's delay slot, so it runs before the return.
// bump increments counter (41 in .data) and zeroed (in bss). forever never returns, and crash
// jumps to address 0.
const char *const kImage = R"(
    .globl bare_return_trap
bare_return_trap:
    b bare_return_trap
    nop
    .globl sum8             # v0 = a0 + ... + arg8, v1 = a0 ^ arg8
sum8:
    addu $v0, $a0, $a1
    addu $v0, $v0, $a2
    addu $v0, $v0, $a3
    lw $t0, 16($sp)
    lw $t1, 20($sp)
    lw $t2, 24($sp)
    lw $t3, 28($sp)
    addu $v0, $v0, $t0
    addu $v0, $v0, $t1
    addu $v0, $v0, $t2
    addu $v0, $v0, $t3
    jr $ra
    xor $v1, $a0, $t3
    .globl bump             # ++counter (in .data), ++zeroed (in .bss); returns both
bump:
    la $t0, counter
    lw $v0, 0($t0)
    addiu $v0, $v0, 1
    sw $v0, 0($t0)
    la $t0, zeroed
    lw $v1, 0($t0)
    addiu $v1, $v1, 1
    jr $ra
    sw $v1, 0($t0)
    .globl forever
forever:
    b forever
    nop
    .globl crash
crash:
    jr $zero
    nop
    .data
    .globl counter
counter: .word 41
    .globl greeting
greeting: .asciz "hello, board"
    .bss
    .globl zeroed
zeroed: .space 4
    .space 4096
    .globl bare_stack_top
bare_stack_top:
)";

class GuestTest : public testing::Test {
protected:
    // assemble leaves the image at its cache path, and Guest opens that file, so each test starts
    // from a fresh load.
    void SetUp() override
    {
        ElfImage img;
        std::string path, error;
        ASSERT_EQ(assemble(kImage, &img, &path), "");
        g = Guest::open(path, &error);
        ASSERT_TRUE(g) << error;
    }
    uint32_t sym(const char *n)
    {
        uint32_t a = 0;
        EXPECT_TRUE(g->symbol(n, &a)) << n;
        return a;
    }
    std::unique_ptr<Guest> g;
};

// (uint32_t)r is v0 and r >> 32 is v1: 28 + 0x100 = 0x11c, and 1 ^ 0x100 = 0x101.
TEST_F(GuestTest, CallPassesEightArgumentsAndReturnsBothWords)
{
    uint64_t r = 0;
    ASSERT_TRUE(g->call(sym("sum8"), {1, 2, 3, 4, 5, 6, 7, 0x100}, &r)) << g->last_error();
    EXPECT_EQ((uint32_t)r, 1 + 2 + 3 + 4 + 5 + 6 + 7 + 0x100u);
    EXPECT_EQ((uint32_t)(r >> 32), 1u ^ 0x100u);
    EXPECT_GT(g->instructions(), 10u);
}

// Two bumps take counter from 41 to 43 and zeroed from 0 to 2. After reload, one bump gives 42 and
// 1, which shows both data and bss were restored.
TEST_F(GuestTest, ReloadRestoresDataAndClearsBss)
{
    uint64_t r = 0;
    ASSERT_TRUE(g->call(sym("bump"), {}, &r));
    ASSERT_TRUE(g->call(sym("bump"), {}, &r));
    EXPECT_EQ(r, 43u | (uint64_t)2 << 32);
    g->reload();
    ASSERT_TRUE(g->call(sym("bump"), {}, &r));
    EXPECT_EQ(r, 42u | (uint64_t)1 << 32);
}

TEST_F(GuestTest, MemoryThroughTheTranslation)
{
    EXPECT_EQ(g->read_string(sym("greeting")), "hello, board");
    uint32_t v = 7;
    ASSERT_TRUE(g->write(sym("counter"), &v, 4));
    uint64_t r = 0;
    ASSERT_TRUE(g->call(sym("bump"), {}, &r));
    // counter was set to 7 from outside the guest, so bump returns 8.
    EXPECT_EQ((uint32_t)r, 8u);
    EXPECT_FALSE(g->read(0x00001000, &v, 4)) << "kuseg is not mapped on a bare board";
}

TEST_F(GuestTest, FailuresSayWhy)
{
    uint64_t r = 0;
    // forever uses up the 10000-instruction budget. The error must name the budget and the symbol
    // where the pc stood.
    EXPECT_FALSE(g->call(sym("forever"), {}, &r, 10000));
    EXPECT_NE(g->last_error().find("budget"), std::string::npos) << g->last_error();
    EXPECT_NE(g->last_error().find("<forever"), std::string::npos) << g->last_error();
    // crash jumps to address 0, which must be reported as a fatal guest state.
    EXPECT_FALSE(g->call(sym("crash"), {}, &r));
    EXPECT_NE(g->last_error().find("fatal guest state"), std::string::npos) << g->last_error();
    // The harness recovers: the next call works.
    EXPECT_TRUE(g->call(sym("sum8"), {1, 1, 1, 1, 1, 1, 1, 1}, &r)) << g->last_error();
    EXPECT_EQ((uint32_t)r, 8u);
}

} // namespace
} // namespace sim::test
