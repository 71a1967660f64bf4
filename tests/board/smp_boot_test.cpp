// The kernel image brings up the second hardware thread at boot, and the CPU
// count options keep it offline.
#include <gtest/gtest.h>

#include <sstream>

#include "cpu/core.h"
#include "kernel_board.h"

namespace karvo::test {
namespace {

const std::string kBootFlags = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200";

std::vector<std::string> log_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        size_t close = l.find("] ");
        if (!l.empty() && l[0] == '[' && close != std::string::npos &&
            l.find_first_not_of(" 0123456789.", 1) == close)
            l.erase(0, close + 2);
        out.push_back(l);
    }
    return out;
}

// Boots until process 1 has brought the CPUs up and the scheduler takes
// them over.
struct SmpBoot {
    std::unique_ptr<KernelBoard> board;
    std::vector<std::string> lines;
    uint32_t online = 0;

    explicit SmpBoot(const std::string &flags)
    {
        BootSetup setup;
        setup.cmdline = flags;
        setup.cmdline_given = true;
        board = std::make_unique<KernelBoard>(setup);
        std::string error;
        if (!board->power_on(&error)) {
            ADD_FAILURE() << error;
            return;
        }
        sim::RunResult r = board->run_to("sched_init_smp");
        EXPECT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r) << "\n" << board->console();
        lines = log_lines(board->console());
        online = board->read_u32("__cpu_online_mask");
    }

    // Index of the first line equal to `text` at or after `from`, or -1.
    int find(const std::string &text, int from = 0) const
    {
        for (int i = from; i < (int)lines.size(); i++)
            if (lines[i] == text)
                return i;
        return -1;
    }
};

TEST(SmpBoot, BothCpusComeUpWithTheirLinesInOrder)
{
    SmpBoot b(kBootFlags);
    int bringing = b.find("smp: Bringing up secondary CPUs ...");
    ASSERT_GE(bringing, 0) << b.board->console();
    int booting = b.find("SMP: Booting CPU1...", bringing);
    int running = b.find("SMP: CPU1 is running", booting);
    int brought = b.find("smp: Brought up 1 node, 2 CPUs", running);
    EXPECT_GT(booting, bringing);
    EXPECT_GT(running, booting);
    EXPECT_GT(brought, running) << b.board->console();
    EXPECT_EQ(b.online, 3u);
    // TP1 left reset through register 22 select 2 and runs.
    EXPECT_EQ(b.board->board().core().r22(2) & 1u, 1u);
    EXPECT_FALSE(b.board->board().core().tp(1).in_reset());
}

TEST(SmpBoot, CpuCountOptionsLeaveCpu1Offline)
{
    // nr_cpus= takes CPU 1 out of the possible CPUs, and so out of the
    // present ones; the other two only hold it back.
    struct {
        const char *opt;
        uint32_t present;
    } rows[] = {{"maxcpus=1", 3u}, {"nosmp", 3u}, {"nr_cpus=1", 1u}};
    for (const auto &row : rows) {
        const char *opt = row.opt;
        SCOPED_TRACE(opt);
        SmpBoot b(kBootFlags + " " + opt);
        EXPECT_EQ(b.board->read_u32("__cpu_present_mask"), row.present);
        EXPECT_GE(b.find("smp: Brought up 1 node, 1 CPU"), 0) << b.board->console();
        EXPECT_LT(b.find("SMP: Booting CPU1..."), 0);
        EXPECT_EQ(b.online, 1u);
        EXPECT_EQ(b.board->board().core().r22(2) & 1u, 0u) << "TP1 stays in reset";
    }
}

} // namespace
} // namespace karvo::test
