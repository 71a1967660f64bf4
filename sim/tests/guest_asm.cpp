/*
 * Builds guest images from MIPS assembly with clang and lld, and runs them on a bare board for
 * tests. assemble hashes the linker script together with the source and reuses a cached ELF when
 * that ELF loads. Otherwise it assembles, links and loads in a scratch directory, then publishes
 * the result to the cache. AsmBoard creates and initialises a Board, and load writes the segments
 * through thread 0's translation and plugs any zero vectors. start points a thread at its entry,
 * and run_until arms breakpoints for a single run and removes them afterwards, so tests call load,
 * then start, then run_until.
 */
#include "guest_asm.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace sim::test {

namespace {

// Linker script: vectors at 0x80000000, code at 0x80010000 (also the entry), data and read-only
// data after the code, then bss. The MIPS ABI bookkeeping sections are discarded.
const char *const kScript = "ENTRY(0x80010000)\nSECTIONS {\n"
                            "  .vectors 0x80000000 : { KEEP(*(.vectors)) }\n"
                            "  .text 0x80010000 : { *(.text .text.*) }\n"
                            "  .data : { *(.data .data.* .rodata .rodata.*) }\n"
                            "  .bss : { *(.bss .bss.*) }\n"
                            "  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.pdr) }\n}\n";

// Runs a shell command with stderr merged into stdout. Returns empty on exit status zero;
// otherwise returns the captured output, or "failed: " plus the command when the command printed
// nothing.
std::string run_tool(const std::string &cmd)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return "cannot run " + cmd;
    char buf[512];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    int rc = pclose(p);
    return rc == 0 ? std::string() : (out.empty() ? "failed: " + cmd : out);
}

} // namespace

std::string assemble(const std::string &source, ElfImage *out, std::string *path)
{
    // Every test runs in a process of its own: keep linked images by the
    // hash of their source so a table is assembled once, not once per row.
    uint64_t h = 1469598103934665603ull;
    // The script is hashed with the source, so a change to the layout gives new cache names
    // instead of stale images.
    for (unsigned char ch : std::string(kScript) + source) {
        h ^= ch;
        h *= 1099511628211ull;
    }
    char name[32];
    // Sixteen hex digits: for example, h = 0x1f gives "/000000000000001f.elf".
    std::snprintf(name, sizeof(name), "/%016llx.elf", (unsigned long long)h);
    std::string cached = std::string(KARVO_TEST_ASM_CACHE) + name;
    // path receives the cache name even when the build below later fails.
    if (path)
        *path = cached;
    // A cached file that exists but does not load is rebuilt and overwritten.
    if (access(cached.c_str(), R_OK) == 0 && out->load(cached).empty())
        return {};

    char dir[] = "/tmp/karvo-asm-XXXXXX";
    if (!mkdtemp(dir))
        return "mkdtemp failed";
    std::string d = dir;
    {
        std::ofstream s(d + "/t.S");
        // noreorder keeps each branch's delay slot as the instruction written next, and noat lets
        // sources use $at freely.
        s << "    .set noreorder\n    .set noat\n    .text\n" << source << "\n";
        std::ofstream l(d + "/t.ld");
        l << kScript;
    }
    // Each step runs only if the previous one succeeded, so the text of the first failure is what
    // returns.
    std::string err = run_tool(std::string(KARVO_TEST_CLANG) +
                               " --target=mipsel-unknown-elf -march=mips32r2 -mno-abicalls -fno-pic -msoft-float"
                               " -c -o " + d + "/t.o " + d + "/t.S");
    if (err.empty())
        err = run_tool(std::string(KARVO_TEST_LLD) + " -T " + d + "/t.ld -o " + d + "/t.elf " + d + "/t.o");
    if (err.empty())
        err = out->load(d + "/t.elf");
    if (err.empty()) {
        run_tool("mkdir -p " + std::string(KARVO_TEST_ASM_CACHE));
        // Rename is atomic: tests running in parallel never see half a file.
        run_tool("cp " + d + "/t.elf " + cached + ".tmp" + std::to_string(getpid()) + " && mv " + cached +
                 ".tmp" + std::to_string(getpid()) + " " + cached);
    }
    // The scratch directory is removed on success and on failure alike.
    run_tool("rm -rf " + d);
    return err;
}

BoardConfig AsmBoard::small_config()
{
    BoardConfig cfg;
    cfg.bare = true;
    // 16u << 20 bytes is 16 MiB of DRAM.
    cfg.dram0_size = 16u << 20;
    return cfg;
}

AsmBoard::AsmBoard(BoardConfig cfg)
{
    board_ = std::make_unique<Board>(cfg, false);
    // Board log lines are discarded so that test output stays quiet.
    board_->set_log_sink([](const std::string &) {});
    std::string error;
    // An init failure is recorded as a non-fatal test failure, and construction continues.
    if (!board_->init(&error))
        ADD_FAILURE() << error;
    board_->core().reset();
    apply_test_mode(*board_);
}

std::string AsmBoard::load(const std::string &source)
{
    std::string err = assemble(source, &image_);
    if (!err.empty())
        return err;
    board_->set_image(image_);
    for (const ElfSegment &s : image_.segments()) {
        // The buffer is zero-padded to memsz, so the part beyond the file data, such as bss, is
        // cleared on every load.
        std::vector<uint8_t> bytes(s.memsz, 0);
        std::copy(s.data.begin(), s.data.end(), bytes.begin());
        // Segments are written through thread 0's virtual addresses, so every segment address must
        // be mapped for that thread.
        if (!tp(0).write_virt(s.vaddr, bytes.data(), bytes.size()))
            return "cannot load segment";
    }
    // Unused vectors hold a recognisable trap so the board does not report
    // them as empty before the test catches them.
    for (uint32_t v : {kVecRefill, kVecGeneral, kVecInterrupt}) {
        uint32_t w;
        // Only vectors the image left at zero get the loop. Vectors the source defines keep their
        // own code.
        tp(0).read_virt(v, &w, 4);
        if (w == 0) {
            uint32_t loop = 0x1000ffff;  // b . (with the next word as delay slot)
            tp(0).write_virt(v, &loop, 4);
        }
    }
    return {};
}

uint32_t AsmBoard::sym(const std::string &name) const
{
    uint32_t a = 0;
    // A missing symbol fails the test and returns 0.
    if (!image_.lookup(name, &a))
        ADD_FAILURE() << "no symbol " << name;
    return a;
}

void AsmBoard::start(unsigned t, uint32_t entry, uint32_t status)
{
    Cpu &c = tp(t);
    // Thread 1, when held in reset, is released and reset before use. Thread 0 is started as it
    // stands.
    if (t == 1 && c.in_reset()) {
        c.hold_in_reset(false);
        c.reset();
    }
    // CP0 register 12, select 0, is Status. It is written before the pc is set.
    c.set_cp0(12, 0, status);
    c.set_pc(entry);
}

uint32_t AsmBoard::run_until(std::initializer_list<uint32_t> stops, uint64_t budget, bool catch_vectors)
{
    for (uint32_t a : stops)
        board_->add_breakpoint(a);
    if (catch_vectors)
        for (uint32_t v : {kVecRefill, kVecGeneral, kVecInterrupt})
            board_->add_breakpoint(v);
    // clear_stop runs before run so that a stop left over from an earlier call does not end this
    // one at once.
    board_->clear_stop();
    last_ = board_->run(budget);
    uint32_t hit = 0;
    if (last_.kind == RunResult::Kind::Debug) {
        last_thread_ = last_.thread;
        hit = tp(last_.thread).pc();
        // The thread is taken out of debug so that the next run can continue from the breakpoint.
        board_->resume_from_debug(last_.thread);
    }
    // Breakpoints are removed after every run, so each call arms only its own stops and vectors.
    for (uint32_t a : stops)
        board_->remove_breakpoint(a);
    if (catch_vectors)
        for (uint32_t v : {kVecRefill, kVecGeneral, kVecInterrupt})
            board_->remove_breakpoint(v);
    return hit;
}

} // namespace sim::test
