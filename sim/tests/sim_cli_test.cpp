// The karvo-sim command line as a user meets it: every bad input ends with
// one clear message and exit status 2 (never an abort or a hang), and the
// characters a guest wrote just before the board stopped reach the host.
#include "guest_asm.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace sim::test {
namespace {

// Holds the exit status, or 128 plus the signal number when the process was killed, as shells
// report it. It stays -1 until set.
struct Outcome {
    int status = -1;
    std::string err;
};

// Reads in binary mode and gives an empty string when the file is missing.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

class SimCli : public testing::Test {
protected:
    void SetUp() override
    {
        // Each test gets its own directory, which TearDown removes.
        char d[] = "/tmp/karvo-cli-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir_ = d;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    // Runs karvo-sim with `args`; a run that outlives the timeout counts as a hang.
    Outcome run(const std::string &args)
    {
        std::string err = dir_ + "/stderr";
        // timeout 20 kills a run that hangs, and the status is then timeout's own rather than 2.
        // stdin is empty and stdout is discarded, so only stderr is inspected.
        std::string cmd = "timeout 20 " + std::string(KARVO_SIM_PATH) + " " + args + " </dev/null >/dev/null 2>" + err;
        int rc = std::system(cmd.c_str());
        Outcome o;
        o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
        o.err = slurp(err);
        return o;
    }

    std::string write_file(const std::string &name, const void *data, size_t len)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream f(path, std::ios::binary);
        f.write(static_cast<const char *>(data), (std::streamsize)len);
        return path;
    }

    // A minimal little-endian MIPS ELF: the header, and one loadable segment
    // unless `type` is a relocatable object's.
    std::string elf(const std::string &name, uint16_t type, uint32_t entry, uint32_t memsz)
    {
        // The array holds a 52-byte ELF32 header, one 32-byte program header, then the 4 bytes the
        // segment maps at file offset 84 = 52 + 32. The ident bytes mark the file as 32-bit,
        // little-endian, version 1.
        uint8_t f[52 + 32 + 4] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
        auto put16 = [&](unsigned off, uint16_t v) { std::memcpy(f + off, &v, 2); };
        auto put32 = [&](unsigned off, uint32_t v) { std::memcpy(f + off, &v, 4); };
        put16(16, type);
        put16(18, 8);  // EM_MIPS
        // The header sets version 1 at offset 20 and the entry at 24, with header size 52 and
        // program-header entry size 32 at 40 and 42.
        put32(20, 1);
        put32(24, entry);
        put16(40, 52);
        put16(42, 32);
        // A relocatable file (type 1) gets no program header, so phoff and phnum stay zero.
        if (type != 1) {
            put32(28, 52);  // phoff
            put16(44, 1);   // phnum
            put32(52, 1);   // PT_LOAD
            put32(56, 84);  // offset
            // The segment loads at 0x80010000 with the caller's memsz. filesz stays 4, so a large
            // memsz needs no extra file bytes.
            put32(60, 0x80010000);
            put32(64, 0x00010000);
            put32(68, 4);  // filesz
            put32(72, memsz);
            put32(76, 7);
        }
        return write_file(name, f, sizeof(f));
    }

    // A linked guest image from assembler source.
    std::string image(const std::string &source)
    {
        ElfImage img;
        std::string path;
        std::string e = assemble(source, &img, &path);
        EXPECT_EQ(e, "");
        return path;
    }

    std::string dir_;
};

TEST_F(SimCli, BadInputsGetOneMessageAndStatusTwo)
{
    // good loops forever, so in these cases only argument checking can end a run early.
    std::string good = image("start:\n b start\n nop\n");
    std::string rel = elf("rel.o", 1, 0, 0);
    // noentry is an executable (type 2) whose entry is 0.
    std::string noentry = elf("noentry.elf", 2, 0, 4);
    // A memsz of 0xf0000000 (3.75 GiB) exceeds board memory, while the file itself stays 88 bytes.
    std::string huge = elf("huge.elf", 2, 0x80010000, 0xf0000000u);
    std::string env_ok = write_file("ok.env", "A=1\n", 4);
    struct {
        std::string args;
        const char *message;
    } cases[] = {
        {"-kernel " + dir_, "is a directory"},
        {"-bare -kernel " + dir_, "is a directory"},
        {"-kernel " + dir_ + "/missing.elf", "cannot open"},
        {"-bare -kernel " + dir_ + "/missing.elf", "cannot open"},
        {"-kernel " + good + " -env-file " + dir_ + "/missing.env", "cannot read"},
        {"-kernel " + good + " -env-file " + dir_, "a directory"},
        {"-kernel " + rel, "relocatable object"},
        {"-bare -kernel " + noentry, "no entry point"},
        {"-kernel " + noentry, "no entry point"},
        {"-bare -kernel " + huge, "larger than the board's memory"},
        {"-kernel " + huge, "larger than the board's memory"},
        {"-kernel " + good + " -gdb tcp::99999", "PORT 0 to 65535"},
        {"-kernel " + good + " -gdb tcp::12ab", "PORT 0 to 65535"},
        {"-kernel " + good + " -insn-limit abc", "-insn-limit wants a number"},
        {"-kernel " + good + " -insn-limit 10k", "-insn-limit wants a number"},
        {"-kernel " + good + " -time-limit abc", "-time-limit wants a number"},
        {"-kernel " + good + " -seed x1", "-seed wants a number"},
        {"-kernel " + good + " -seed -3", "-seed wants a number"},
        {"-kernel " + good + " -cpu-rev junk", "-cpu-rev wants a number from 0 to 255"},
        {"-kernel " + good + " -cpu-rev 0x100", "-cpu-rev wants a number from 0 to 255"},
        {"-kernel " + good + " -chip-id 7q", "-chip-id wants a number"},
        {"-kernel " + good + " -chip-id 0x100000000", "-chip-id wants a number"},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.args);
        // Every case also passes -serial none, so each bad argument is tested beside a valid one.
        Outcome o = run(k.args + " -serial none");
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_NE(o.err.find(k.message), std::string::npos) << o.err;
        // Counting newlines checks that stderr holds exactly one line. A message printed twice, or
        // followed by more text, fails this check.
        size_t lines = std::count(o.err.begin(), o.err.end(), '\n');
        EXPECT_EQ(lines, 1u) << "one message, once: " << o.err;
    }
    // The good inputs beside them are taken: the run ends at its limit.
    Outcome o = run("-kernel " + good + " -env-file " + env_ok + " -seed 0x10 -cpu-rev 0x44 -chip-id 7 "
                    "-insn-limit 5000 -serial none");
    // Status 4 is what the limit cases below also expect for a run that reaches its instruction
    // limit.
    EXPECT_EQ(o.status, 4) << o.err;
}

// Writes "hello, world\n" into ttyS0's FIFO without waiting, then stops the
// board at once, in the way `stop` says.
std::string line_then(const std::string &stop)
{
    // The program keeps a0 and a2 in s0 and s1 for the firmware-exit case and switches the UART
    // FIFO on. It then stores each byte of msg to offset 0 of the UART until the terminating zero,
    // with the pointer increment in the branch's delay slot. The caller's stop code follows label
    // 2, and blk is the 120-byte, 8-aligned block handed to the firmware call.
    return R"(
start:
    move $s0, $a0           # firmware handle
    move $s1, $a2           # firmware call entry
    lui $t0, 0xb040
    ori $t0, $t0, 0x6800    # UART0 through kseg1
    li $t1, 1
    sw $t1, 8($t0)          # FIFO on
    la $t2, msg
1:  lbu $t3, 0($t2)
    beqz $t3, 2f
    nop
    sw $t3, 0($t0)
    b 1b
    addiu $t2, $t2, 1
2:
)" + stop + R"(
    .data
msg: .asciz "hello, world\n"
    .align 3
blk: .space 120
)";
}

// The power-off stop builds 0xb0410000 - 0x8000 = 0xb0408000 and writes 0x1a, then 0x1b, at offset
// 4. The firmware-exit stop stores 1 at blk and 7 at blk + 40, then calls the entry with the
// handle in a0; 7 is also the exit status expected.
TEST_F(SimCli, ALineWrittenJustBeforeTheStopArrivesWhole)
{
    struct {
        const char *name;
        std::string stop;
        const char *args;
        int status;
    } cases[] = {
        {"instruction limit", "3: b 3b\n nop\n", "-insn-limit 3000", 4},
        {"time limit", "3: b 3b\n nop\n", "-time-limit 1", 4},
        {"fatal guest state", " break\n nop\n", "", 3},
        {"power-off",
         " lui $t4, 0xb041\n addiu $t4, $t4, -0x8000\n li $t5, 0x1a\n sw $t5, 4($t4)\n li $t5, 0x1b\n"
         " sw $t5, 4($t4)\n"
         "3: b 3b\n nop\n",
         "", 0},
        {"firmware exit",
         " la $a1, blk\n li $t5, 1\n sw $t5, 0($a1)\n li $t5, 7\n sw $t5, 40($a1)\n move $a0, $s0\n"
         " jalr $s1\n nop\n3: b 3b\n nop\n",
         "", 7},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        std::string out = dir_ + "/ttyS0";
        // The output file is removed between cases, so a case that writes nothing cannot pass on
        // the previous case's text.
        std::remove(out.c_str());
        Outcome o = run("-kernel " + image(line_then(k.stop)) + " -serial file:" + out + " " + k.args);
        EXPECT_EQ(o.status, k.status) << o.err;
        // The firmware may report after the line, never before or inside it.
        std::string got = slurp(out);
        // 13 is the length of "hello, world\n".
        EXPECT_EQ(got.substr(0, 13), "hello, world\n") << got;
    }
}

TEST_F(SimCli, AFatalStateIsReportedOnce)
{
    // The guest executes break as its first instruction, and that must end the run with status 3.
    Outcome o = run("-kernel " + image("start:\n break\n nop\n") + " -serial none");
    EXPECT_EQ(o.status, 3);
    const std::string what = "exception before the kernel's vectors";
    size_t at = o.err.find(what);
    ASSERT_NE(at, std::string::npos) << o.err;
    // Searching again from one past the first match finds a second copy if the message was printed
    // twice.
    EXPECT_EQ(o.err.find(what, at + 1), std::string::npos) << o.err;
}

} // namespace
} // namespace sim::test
