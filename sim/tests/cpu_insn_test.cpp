// Integer instruction semantics, one table row per behaviour: registers in,
// one instruction (or a short sequence), registers out.
#include "guest_asm.h"

#include <vector>

namespace sim::test {
namespace {

// One register and the 32-bit value it is given before the row runs (in `in`) or must hold
// afterwards (in `out`).
struct RegVal {
    Reg r;
    uint32_t v;
};

// `code` is assembled between the labels rowN and rowN_end. Registers in `in` are set over a
// poison fill. Only registers listed in `out` are compared. `name` serves both as the trace and,
// once sanitized, as the test name.
struct Row {
    const char *name;
    const char *code;
    std::vector<RegVal> in;
    std::vector<RegVal> out;
    // HI/LO before and after, when the row uses them (~0ull: don't care).
    uint64_t hilo_in = 0;
    // ~0ull is the sentinel that skips the HI/LO check, so a row cannot expect HI and LO both to
    // be 0xffffffff.
    uint64_t hilo_out = ~0ull;
};

// Packs HI above LO. For example, hilo(1, 0xfffffffe) is 0x1fffffffe, the 64-bit product of
// 0xffffffff and 2.
constexpr uint64_t hilo(uint32_t hi, uint32_t lo) { return (uint64_t)hi << 32 | lo; }
// Two's-complement reinterpretation, so u(-5) is 0xfffffffb. The int32_t-to-uint32_t conversion is
// defined modulo 2^32.
constexpr uint32_t u(int32_t v) { return (uint32_t)v; }

// Built once on first call. source() and the instantiation both index this same vector, so row i's
// code sits under label "row<i>" and runs as test parameter i.
const std::vector<Row> &rows()
{
    // Worked values: srav uses 33 & 31 = 1, so 0x80000001 becomes 0xc0000000. rotrv uses 36 & 31 =
    // 4, so 0x12345678 becomes 0x81234567. div -7 / 2 gives LO = -3 and HI = -1, the remainder
    // keeping the dividend's sign. madd gives 10 + (-2 × 3) = 4. ins puts the low 12 bits 0xabc of
    // t0 at bit 8 of 0x11111111, giving 0x111abc11.
    static const std::vector<Row> r = {
        // Arithmetic and logic.
        {"addu wraps", "addu $t2, $t0, $t1", {{t0, 0xffffffff}, {t1, 2}}, {{t2, 1}}},
        {"add without overflow", "add $t2, $t0, $t1", {{t0, u(-5)}, {t1, 3}}, {{t2, u(-2)}}},
        {"subu", "subu $t2, $t0, $t1", {{t0, 1}, {t1, 2}}, {{t2, 0xffffffff}}},
        {"addiu sign-extends", "addiu $t2, $t0, -1", {{t0, 0}}, {{t2, 0xffffffff}}},
        {"andi zero-extends", "andi $t2, $t0, 0x8001", {{t0, 0xffffffff}}, {{t2, 0x8001}}},
        {"ori zero-extends", "ori $t2, $t0, 0xffff", {{t0, 0x12340000}}, {{t2, 0x1234ffff}}},
        {"xori zero-extends", "xori $t2, $t0, 0xffff", {{t0, 0xffffffff}}, {{t2, 0xffff0000}}},
        {"lui", "lui $t2, 0x8001", {}, {{t2, 0x80010000}}},
        {"and or xor nor", "and $t2, $t0, $t1\n or $t3, $t0, $t1\n xor $t4, $t0, $t1\n nor $t5, $t0, $t1",
         {{t0, 0xff00ff00}, {t1, 0x0ff00ff0}},
         {{t2, 0x0f000f00}, {t3, 0xfff0fff0}, {t4, 0xf0f0f0f0}, {t5, 0x000f000f}}},
        {"slt is signed, sltu unsigned", "slt $t2, $t0, $t1\n sltu $t3, $t0, $t1",
         {{t0, 0xffffffff}, {t1, 1}}, {{t2, 1}, {t3, 0}}},
        {"slti sign-extends", "slti $t2, $t0, -1", {{t0, u(-2)}}, {{t2, 1}}},
        {"sltiu compares the sign-extended immediate unsigned", "sltiu $t2, $t0, -1",
         {{t0, 0xfffffffe}}, {{t2, 1}}},
        {"writes to $zero vanish", "addiu $zero, $zero, 5\n addu $t2, $zero, $zero", {}, {{t2, 0}}},
        // Shifts and rotates.
        {"sll srl sra", "sll $t2, $t0, 4\n srl $t3, $t0, 4\n sra $t4, $t0, 4", {{t0, 0x80000010}},
         {{t2, 0x00000100}, {t3, 0x08000001}, {t4, 0xf8000001}}},
        {"variable shifts use the low five bits", "sllv $t2, $t0, $t1\n srlv $t3, $t0, $t1\n srav $t4, $t0, $t1",
         {{t0, 0x80000001}, {t1, 33}}, {{t2, 0x00000002}, {t3, 0x40000000}, {t4, 0xc0000000}}},
        {"rotr rotrv", "rotr $t2, $t0, 8\n rotrv $t3, $t0, $t1", {{t0, 0x12345678}, {t1, 36}},
         {{t2, 0x78123456}, {t3, 0x81234567}}},
        // Conditional moves.
        {"movz moves on zero", "movz $t2, $t0, $zero\n movz $t3, $t0, $t1", {{t0, 7}, {t1, 1}, {t3, 9}},
         {{t2, 7}, {t3, 9}}},
        {"movn moves on non-zero", "movn $t2, $t0, $t1\n movn $t3, $t0, $zero", {{t0, 7}, {t1, 1}, {t3, 9}},
         {{t2, 7}, {t3, 9}}},
        // Multiply and divide.
        {"mult is signed", "mult $t0, $t1", {{t0, u(-3)}, {t1, 5}}, {}, 0, (uint64_t)(int64_t)-15},
        {"multu is unsigned", "multu $t0, $t1", {{t0, 0xffffffff}, {t1, 2}}, {}, 0, hilo(1, 0xfffffffe)},
        {"div rounds toward zero", "div $zero, $t0, $t1", {{t0, u(-7)}, {t1, 2}}, {}, 0, hilo(u(-1), u(-3))},
        {"divu", "divu $zero, $t0, $t1", {{t0, 0xffffffff}, {t1, 16}}, {}, 0, hilo(15, 0x0fffffff)},
        {"div of the most negative by -1", "div $zero, $t0, $t1", {{t0, 0x80000000}, {t1, u(-1)}}, {}, 0,
         hilo(0, 0x80000000)},
        {"mfhi mflo mthi mtlo", "mthi $t0\n mtlo $t1\n mfhi $t2\n mflo $t3", {{t0, 1}, {t1, 2}},
         {{t2, 1}, {t3, 2}}, 0, hilo(1, 2)},
        {"madd accumulates signed", "madd $t0, $t1", {{t0, u(-2)}, {t1, 3}}, {}, hilo(0, 10), hilo(0, 4)},
        {"maddu carries into hi", "maddu $t0, $t1", {{t0, 0x80000000}, {t1, 2}}, {}, hilo(0, 1), hilo(1, 1)},
        {"msub", "msub $t0, $t1", {{t0, 2}, {t1, 3}}, {}, hilo(0, 1), (uint64_t)(int64_t)-5},
        {"msubu borrows from hi", "msubu $t0, $t1", {{t0, 1}, {t1, 1}}, {}, hilo(1, 0), hilo(0, 0xffffffff)},
        {"mul keeps the low word", "mul $t2, $t0, $t1", {{t0, 0x10001}, {t1, 0x10001}}, {{t2, 0x20001}}},
        // Bit operations of release 2.
        {"clz clo", "clz $t2, $t0\n clo $t3, $t1\n clz $t4, $zero\n clo $t5, $t1",
         {{t0, 0x00010000}, {t1, 0xff000000}}, {{t2, 15}, {t3, 8}, {t4, 32}, {t5, 8}}},
        {"clo of all ones", "clo $t2, $t0", {{t0, 0xffffffff}}, {{t2, 32}}},
        {"ext", "ext $t2, $t0, 4, 8\n ext $t3, $t0, 0, 32", {{t0, 0x12345678}},
         {{t2, 0x67}, {t3, 0x12345678}}},
        {"ins", "ins $t2, $t0, 8, 12", {{t0, 0xfffffabc}, {t2, 0x11111111}}, {{t2, 0x111abc11}}},
        {"wsbh seb seh", "wsbh $t2, $t0\n seb $t3, $t0\n seh $t4, $t0", {{t0, 0x1234f680}},
         {{t2, 0x341280f6}, {t3, 0xffffff80}, {t4, 0xfffff680}}},
        // Branches, jumps and their delay slots.
        {"taken branch runs its delay slot", "beq $t0, $t1, 1f\n addiu $t2, $t2, 1\n addiu $t2, $t2, 10\n1:",
         {{t0, 3}, {t1, 3}, {t2, 0}}, {{t2, 1}}},
        {"branch not taken runs its delay slot too", "bne $t0, $t1, 1f\n addiu $t2, $t2, 1\n addiu $t2, $t2, 10\n1:",
         {{t0, 3}, {t1, 3}, {t2, 0}}, {{t2, 11}}},
        {"likely not taken skips the delay slot", "beql $t0, $t1, 1f\n addiu $t2, $t2, 1\n addiu $t2, $t2, 10\n1:",
         {{t0, 3}, {t1, 4}, {t2, 0}}, {{t2, 10}}},
        {"likely taken runs the delay slot", "bnel $t0, $t1, 1f\n addiu $t2, $t2, 1\n addiu $t2, $t2, 10\n1:",
         {{t0, 3}, {t1, 4}, {t2, 0}}, {{t2, 1}}},
        {"blez bgtz bltz bgez on zero",
         "blez $zero, 1f\n nop\n addiu $t2, $t2, 1\n1: bgtz $zero, 2f\n nop\n addiu $t2, $t2, 2\n"
         "2: bltz $zero, 3f\n nop\n addiu $t2, $t2, 4\n3: bgez $zero, 4f\n nop\n addiu $t2, $t2, 8\n4:",
         {{t2, 0}}, {{t2, 6}}},
        {"jal links past the delay slot", "jal 1f\n addiu $t2, $zero, 1\n addiu $t2, $zero, 2\n1: nop",
         {}, {{t2, 1}}},
        // Loads and stores.
        {"lb sign-extends, lbu zero-extends", "la $t0, bytes\n lb $t2, 1($t0)\n lbu $t3, 1($t0)", {},
         {{t2, 0xffffff81}, {t3, 0x81}}},
        {"lh sign-extends, lhu zero-extends", "la $t0, bytes\n lh $t2, 2($t0)\n lhu $t3, 2($t0)", {},
         {{t2, 0xffff8382}, {t3, 0x8382}}},
        {"lw", "la $t0, bytes\n lw $t2, 4($t0)", {}, {{t2, 0x87868584}}},
        {"lwl lwr assemble an unaligned word", "la $t0, bytes\n lwr $t2, 1($t0)\n lwl $t2, 4($t0)", {},
         {{t2, 0x84838281}}},
        {"lwr at offset 0 and lwl at offset 3 are whole words",
         "la $t0, bytes\n lwr $t2, 0($t0)\n lwl $t3, 3($t0)", {}, {{t2, 0x83828180}, {t3, 0x83828180}}},
        {"lwl keeps the low bytes it does not load", "la $t0, bytes\n lwl $t2, 1($t0)", {{t2, 0x11223344}},
         {{t2, 0x81803344}}},
        {"sb sh sw", "la $t0, scratch\n sw $zero, 0($t0)\n sb $t1, 0($t0)\n sh $t1, 2($t0)\n lw $t2, 0($t0)",
         {{t1, 0xaabbccdd}}, {{t2, 0xccdd00dd}}},
        {"swl swr store an unaligned word",
         "la $t0, scratch\n sw $zero, 0($t0)\n sw $zero, 4($t0)\n swr $t1, 1($t0)\n swl $t1, 4($t0)\n"
         " lw $t2, 0($t0)\n lw $t3, 4($t0)",
         {{t1, 0x44332211}}, {{t2, 0x33221100}, {t3, 0x00000044}}},
        {"swl at offset 0 stores one byte", "la $t0, scratch\n sw $zero, 0($t0)\n swl $t1, 0($t0)\n lw $t2, 0($t0)",
         {{t1, 0xaabbccdd}}, {{t2, 0x000000aa}}},
        {"ll sc succeed without interference",
         "la $t0, scratch\n ll $t2, 0($t0)\n addiu $t2, $t2, 1\n sc $t2, 0($t0)\n lw $t3, 0($t0)", {},
         {{t2, 1}}},
        {"eret between ll and sc makes sc fail",
         "la $t0, scratch\n sw $zero, 0($t0)\n la $t1, 1f\n mtc0 $t1, $14\n ll $t2, 0($t0)\n"
         " mfc0 $t3, $12\n ori $t3, $t3, 2\n mtc0 $t3, $12\n ehb\n eret\n1: li $t2, 5\n sc $t2, 0($t0)\n"
         " lw $t3, 0($t0)",
         {}, {{t2, 0}, {t3, 0}}},
        {"sc without ll fails", "la $t0, scratch\n li $t2, 9\n sc $t2, 0($t0)", {}, {{t2, 0}}},
        // Coprocessor 0 moves and hardware registers in kernel mode.
        {"mfc0 PRId", "mfc0 $t2, $15", {}, {{t2, 0x0002a044}}},
        {"di ei return the old Status", "di $t2\n ei $t3\n di $zero", {}, {{t2, kStCu0}, {t3, kStCu0}}},
        {"rdhwr in kernel mode", "rdhwr $t2, $0\n rdhwr $t3, $1\n rdhwr $t4, $3", {},
         {{t2, 0}, {t3, 64}, {t4, 2}}},
    };
    // A reference to the static, which stays valid for the whole run.
    return r;
}

// The parameter is an index into rows().
class Insn : public testing::TestWithParam<size_t> {};

// Concatenates every row into one program. Each row is followed by its end label and a nop, so the
// end label always names an instruction where run_until can stop. Rows use numeric local labels
// such as "1:" with "1f", which the assembler resolves to the nearest one, so rows can reuse them.
std::string source()
{
    std::string s;
    for (size_t i = 0; i < rows().size(); i++)
        s += "row" + std::to_string(i) + ":\n" + rows()[i].code + "\nrow" + std::to_string(i) + "_end:\n nop\n";
    // The load rows depend on these bytes read little-endian. For example, lh at bytes+2 reads
    // 0x82 then 0x83, giving 0x8382, which sign-extends to 0xffff8382. scratch starts with
    // whatever earlier rows left there, so rows that read it back store zeroes first.
    s += "\n .data\n .align 4\nbytes: .byte 0x80,0x81,0x82,0x83,0x84,0x85,0x86,0x87\nscratch: .space 16\n";
    return s;
}

TEST_P(Insn, Semantics)
{
    // The board and the assembled program are shared by every row. Memory such as scratch carries
    // over from row to row, which is why each row resets the registers below.
    static AsmBoard b;
    // Static as well: a failed load is reported by every row, not only the first.
    static std::string err = b.load(source());
    ASSERT_EQ(err, "");
    const Row &row = rows()[GetParam()];
    SCOPED_TRACE(row.name);
    std::string label = "row" + std::to_string(GetParam());
    Cpu &c = b.tp(0);
    // Poisons $1 to $31 with 0xdead0000 + r. A register the row forgot to set, or a value left
    // over from the previous row, then cannot match by accident. $zero is skipped.
    for (unsigned r = 1; r < 32; r++)
        c.set_gpr(r, 0xdead0000 + r);
    for (auto [r, v] : row.in)
        c.set_gpr(r, v);
    // HI and LO are always loaded, defaulting to 0, even in rows that do not check them.
    c.set_hi((uint32_t)(row.hilo_in >> 32));
    c.set_lo((uint32_t)row.hilo_in);
    b.start(0, b.sym(label));
    // run_until returns the address it stopped at. Anything other than the end label means the row
    // faulted into a vector or hit the step limit.
    ASSERT_EQ(b.run_until({b.sym(label + "_end")}), b.sym(label + "_end")) << "exception or runaway";
    for (auto [r, v] : row.out)
        EXPECT_EQ(c.gpr(r), v) << "register " << r;
    // Compares HI and LO only when the row set hilo_out.
    if (row.hilo_out != ~0ull) {
        EXPECT_EQ(c.hi(), (uint32_t)(row.hilo_out >> 32));
        EXPECT_EQ(c.lo(), (uint32_t)row.hilo_out);
    }
}

// Creates one test per row over [0, rows().size()).
INSTANTIATE_TEST_SUITE_P(Table, Insn, testing::Range<size_t>(0, rows().size()),
                         [](const testing::TestParamInfo<size_t> &i) {
                             // Test names may contain only letters, digits and underscores, so
                             // every other character becomes '_'. For example, "slt is signed,
                             // sltu unsigned" becomes "slt_is_signed__sltu_unsigned".
                             std::string n = rows()[i.param].name;
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

// Links that the table cannot express as constants: return addresses.
TEST(InsnLinks, ReturnAddressesPointPastTheDelaySlot)
{
    // Uses its own board, because this program is separate from the table's.
    AsmBoard b;
    // t0 = 1, so bltzal is not taken but still links. jal links to "back", the instruction after
    // its delay slot. jalr names $t3 as its link register, so it writes $t3 and leaves $ra alone.
    ASSERT_EQ(b.load("start:\n bltzal $t0, 1f\n nop\n1: jal 2f\n nop\nback: nop\n2: la $t0, 3f\n jalr $t3, $t0\n"
                     " nop\nafter_jalr: nop\n3: nop\ndone: nop\n"),
              "");
    b.tp(0).set_gpr(t0, 1);
    b.start(0, b.sym("start"));
    uint32_t bal_ra = 0;
    // start + 8 is the jal just past bltzal's delay slot. Stopping there reads $ra before jal
    // overwrites it.
    ASSERT_EQ(b.run_until({b.sym("start") + 8}), b.sym("start") + 8);
    bal_ra = b.tp(0).gpr(ra);
    EXPECT_EQ(bal_ra, b.sym("start") + 8);  // linked although not taken
    // Runs through the jal to label 2, then through the jalr to label 3, and on to done.
    ASSERT_EQ(b.run_until({b.sym("done")}), b.sym("done"));
    EXPECT_EQ(b.tp(0).gpr(ra), b.sym("back"));
    EXPECT_EQ(b.tp(0).gpr(t3), b.sym("after_jalr"));
}

} // namespace
} // namespace sim::test
