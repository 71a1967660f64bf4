// The gdb stub driven by gdb-multiarch in batch mode: threads, breakpoints
// kept outside guest memory, registers, memory through the translation,
// stepping.
#include "guest_asm.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace sim::test {
namespace {

#ifdef KARVO_TEST_GDB

// Reads a whole file into a string. A file that cannot be opened gives an empty string, which the
// port poll below treats as "not announced yet".
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The guest counts t0 down from 5 to 0, then at done copies the first word of value into the
// second and loads the instruction word at done into t6. It then spins at park, which gives gdb a
// breakpoint, registers, memory and a final guest read to check.
TEST(GdbStub, DebuggerSession)
{
    ElfImage img;
    std::string elf;
    ASSERT_EQ(assemble(R"(
    .globl start
start:
    li $t0, 5
loop:
    addiu $t0, $t0, -1
    bnez $t0, loop
    nop
    .globl done
done:
    la $t1, value
    lw $t2, 0($t1)
    sw $t2, 4($t1)
    # The guest's own read of the word at done, with the breakpoint set.
    la $t5, done
    lw $t6, 0($t5)
    .globl park
park:
    b park
    nop
    .data
    .globl value
value: .word 0x1badcafe, 0
)",
                       &img, &elf),
              "");
    char dir[] = "/tmp/karvo-gdb-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string d = dir, err = d + "/sim.err";
    // tcp::0 leaves the choice of port to the simulator. Its stderr goes to a file so the port it
    // announces can be read back.
    std::string sim = std::string(KARVO_SIM_PATH) + " -bare -unpaced -serial none -kernel " + elf +
                      " -gdb tcp::0 </dev/null 2>" + err + " >/dev/null";
    // The simulator runs on its own thread because system blocks until it exits, and it exits only
    // after gdb's kill.
    std::thread runner([&] { (void)!system(sim.c_str()); });
    unsigned port = 0;
    // Polls stderr for "localhost:PORT" up to 200 times at 20 ms, about 4 seconds, and leaves port
    // at 0 if nothing appears.
    for (int i = 0; i < 200 && !port; i++) {
        std::smatch m;
        std::string e = slurp(err);
        if (std::regex_search(e, m, std::regex("localhost:([0-9]+)")))
            port = (unsigned)std::stoul(m[1]);
        else
            usleep(20000);
    }
    ASSERT_NE(port, 0u) << slurp(err);
    std::string cmds = d + "/cmds";
    {
        std::ofstream c(cmds);
        // Each print makes a numbered gdb value, and the checks below rely on this order: $1 is t0
        // at the breakpoint, $2 is pc, $3 is the written t3, $4 is pc after two steps, $5 is t2
        // after the lw that reads value, and $6 is t6 at park. The write to value comes between
        // the two stepi pairs, so the lw in the second pair loads 0x600d.
        c << "set confirm off\nset pagination off\nfile " << elf << "\ntarget remote localhost:" << port << "\n"
          << "info threads\nbreak done\ncontinue\np/x $t0\np/x $pc\nx/wx &value\nset $t3 = 0x4321\n"
          << "p/x $t3\nstepi\nstepi\np/x $pc\nset {int}&value = 0x600d\nstepi\nstepi\np/x $t2\n"
          << "x/2i done\nbreak park\ncontinue\np/x $t6\nkill\n";
    }
    std::string out = d + "/gdb.out";
    (void)!system((std::string(KARVO_TEST_GDB) + " -q -nx -batch -x " + cmds + " >" + out + " 2>&1").c_str());
    // Joined only after gdb has finished, since gdb's kill is what ends the simulator.
    runner.join();
    std::string o = slurp(out);
    uint32_t done = 0;
    ASSERT_TRUE(img.lookup("done", &done));
    EXPECT_NE(o.find("TP0"), std::string::npos) << o;
    EXPECT_NE(o.find("TP1 in reset"), std::string::npos) << o;
    EXPECT_NE(o.find("Breakpoint 1, "), std::string::npos) << o;
    char want[64];
    std::snprintf(want, sizeof(want), "$2 = 0x%x", done);
    EXPECT_NE(o.find("$1 = 0x0"), std::string::npos) << o;  // the loop ran to its end
    EXPECT_NE(o.find(want), std::string::npos) << o;
    EXPECT_NE(o.find("0x1badcafe"), std::string::npos) << o;
    EXPECT_NE(o.find("$3 = 0x4321"), std::string::npos) << o;
    // Two steps from done pass both of la's instructions and land on the lw at done + 8.
    std::snprintf(want, sizeof(want), "$4 = 0x%x", done + 8);  // la is two instructions
    EXPECT_NE(o.find(want), std::string::npos) << o;
    EXPECT_NE(o.find("$5 = 0x600d"), std::string::npos) << o;  // a debugger write seen by the guest
    // x/2i done must show la's first instruction as lui.
    EXPECT_NE(o.find("lui"), std::string::npos) << o;
    // gdb hides breakpoints it writes into memory from what it reads itself;
    // the guest's own load sees the word as assembled.
    uint32_t word = 0;
    // The expected word is read from the ELF segment that contains done, so it holds the
    // instruction bytes as assembled.
    for (const sim::ElfSegment &seg : img.segments())
        if (done >= seg.vaddr && done + 4 <= seg.vaddr + seg.data.size())
            std::memcpy(&word, &seg.data[done - seg.vaddr], 4);
    // A zero word would mean done lies in no segment.
    ASSERT_NE(word, 0u);
    std::snprintf(want, sizeof(want), "$6 = 0x%x", word);
    EXPECT_NE(o.find(want), std::string::npos) << want << "\n" << o;
    (void)!system(("rm -rf " + d).c_str());
}

#else
// When gdb-multiarch is not available at build time, the test reports itself as skipped instead of
// passing.
TEST(GdbStub, DebuggerSession) { GTEST_SKIP() << "gdb-multiarch not installed"; }
#endif

} // namespace
} // namespace sim::test
