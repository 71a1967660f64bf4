// The strict instruction-cache model: fetch sees a store only after the
// data-cache line was written back and the instruction-cache line invalidated.
#include "guest_asm.h"

namespace sim::test {
namespace {

// a0: the new first instruction of func; a1: 1 to run func once first (so
// the instruction cache holds it); a2/a3: the cache operations to apply to
// func's line after the store (0xff: none).  v0 of the second call: 1 = old
// code ran, 2 = new code ran.
const char *const kPatch = R"(
    .align 6
func:
    li $v0, 1
    jr $ra
    nop
    .align 6
main:
    beqz $a1, 1f
    nop
    jal func
    nop
1:  la $t0, func
    sw $a0, 0($t0)
    li $t1, 0xff
    beq $a2, $t1, 2f
    nop
    jal do_cache
    move $t2, $a2
2:  beq $a3, $t1, 3f
    nop
    jal do_cache
    move $t2, $a3
3:  jal func
    nop
done:
    nop
do_cache:               # cache op t2 on 0(t0), or on the four ways of its index for index ops
    li $t3, 0x00
    beq $t2, $t3, 5f
    li $t3, 0x01
    beq $t2, $t3, 5f
    nop
    li $t3, 0x10
    beq $t2, $t3, 10f
    li $t3, 0x11
    beq $t2, $t3, 11f
    li $t3, 0x15
    beq $t2, $t3, 15f
    li $t3, 0x19
    beq $t2, $t3, 19f
    nop
    jr $ra
    nop
10: cache 0x10, 0($t0)
    jr $ra
    nop
11: cache 0x11, 0($t0)
    jr $ra
    nop
15: cache 0x15, 0($t0)
    jr $ra
    nop
19: cache 0x19, 0($t0)
    jr $ra
    nop
5:  li $t4, 0x1fff       # index ops: kseg0 base | set bits | way 0..3
    and $t4, $t0, $t4
    lui $t5, 0x8000
    or $t4, $t4, $t5
    li $t6, 4
6:  bnez $t2, 7f
    nop
    cache 0x00, 0($t4)
    b 8f
    nop
7:  cache 0x01, 0($t4)
8:  addiu $t6, $t6, -1
    addiu $t4, $t4, 0x2000
    bnez $t6, 6b
    nop
    jr $ra
    nop
lostdata:               # a store invalidated without write-back is lost
    la $t0, word
    li $t1, 0x1234
    sw $t1, 0($t0)
    cache 0x11, 0($t0)
    lw $v1, 0($t0)
lost_done:
    nop
    .data
    .align 6
word: .word 0x5678
)";

constexpr uint32_t kNone = 0xff;

TEST(ICache, FetchSeesStoresOnlyAfterWritebackAndInvalidate)
{
    struct {
        const char *what;
        bool strict;
        bool warm;
        uint32_t op1, op2;
        uint32_t v0;
    } cases[] = {
        {"no flush, line cached", true, true, kNone, kNone, 1},
        {"no flush, line never fetched: memory behind the cache is old", true, false, kNone, kNone, 1},
        {"write-back only", true, true, 0x19, kNone, 1},
        {"invalidate only", true, true, 0x10, kNone, 1},
        {"invalidate only, line never fetched", true, false, 0x10, kNone, 1},
        {"write-back and invalidate", true, true, 0x19, 0x10, 2},
        {"write-back-invalidate and invalidate", true, true, 0x15, 0x10, 2},
        {"index write-back-invalidate and index invalidate over all ways", true, true, 0x01, 0x00, 2},
        {"not strict: stores reach fetch at once", false, true, kNone, kNone, 2},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.what);
        BoardConfig cfg = AsmBoard::small_config();
        cfg.strict_icache = k.strict;
        AsmBoard b(cfg);
        ASSERT_EQ(b.load(kPatch), "");
        Cpu &c = b.tp(0);
        b.start(0, b.sym("main"));
        c.set_gpr(a0, 0x24020002);  // li v0, 2
        c.set_gpr(a1, k.warm);
        c.set_gpr(a2, k.op1);
        c.set_gpr(a3, k.op2);
        ASSERT_EQ(b.run_until({b.sym("done")}), b.sym("done"));
        EXPECT_EQ(c.gpr(v0), k.v0);
    }
}

TEST(DCache, InvalidateWithoutWritebackLosesTheStore)
{
    AsmBoard b;
    ASSERT_EQ(b.load(kPatch), "");
    b.start(0, b.sym("lostdata"));
    ASSERT_EQ(b.run_until({b.sym("lost_done")}), b.sym("lost_done"));
    EXPECT_EQ(b.tp(0).gpr(v1), 0x5678u);
}

} // namespace
} // namespace sim::test
