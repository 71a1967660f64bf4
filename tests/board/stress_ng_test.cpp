// Debian's stress-ng, each stressor of the name and memory calls and CPU
// hot-plug for a bounded number of operations on the initial root (tmpfs),
// as the first program's children (tests/stress-ng.sh of the fixture) on
// both CPUs.  A stressor passes when stress-ng reports a completed run with
// the operations done, the script saw it exit with 0 and both CPUs online
// after it, and the kernel printed no warning on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>

#include "first_program.h"

namespace karvo::test {
namespace {

struct Stressor {
    const char *name;
    // The script's NAME:OPS[:OPTION...], sized so that each run ends in a
    // few seconds of the board's time.
    const char *spec;
    // A system call the stressor cannot do without, by its entry, and why:
    // while the image has only the not-implemented stand-in in its slot,
    // the stressor is skipped with that reason.
    const char *needs = nullptr;
    const char *why = nullptr;
    // A line the kernel prints for each operation, so that the operations
    // counted were really done, and kernel flags that the run adds.
    const char *each_op = nullptr;
    const char *flags = "";
};

const Stressor kStressors[] = {
    // Name operations.
    {"rename", "rename:200"},
    {"link", "link:2"},
    {"symlink", "symlink:2"},
    {"dentry", "dentry:20:--dentries:64"},
    {"dir", "dir:20:--dir-dirs:64"},
    {"getdent", "getdent:20"},
    // Address spaces.
    {"vm", "vm:20:--vm-bytes:1m"},
    {"mmap", "mmap:10:--mmap-bytes:1m"},
    {"mremap", "mremap:10:--mremap-bytes:1m"},
    {"mprotect", "mprotect:200"},
    {"mlock", "mlock:10"},
    {"madvise", "madvise:50"},
    {"mincore", "mincore:20"},
    {"memfd", "memfd:10:--memfd-bytes:2m:--memfd-fds:16"},
    {"fallocate", "fallocate:20:--fallocate-bytes:1m"},
    // CPU hot-plug as root: each operation takes CPU 1 down and brings it
    // back through its sysfs "online" file, with the RCU stall check at its
    // shortest so that a grace period the hot-plug holds up shows.  stress-ng
    // counts the stressor among those that can hang a machine and runs it
    // only when told to.
    {"cpu-online", "cpu-online:100:--pathological", nullptr, nullptr, "SMP: CPU1 is offline\n",
     kWatchfulKernel},
};

void PrintTo(const Stressor &s, std::ostream *os)
{
    *os << s.spec;
}

// stress-ng's own lines and the script's, for the log of the run.
std::string stress_lines(const std::string &console)
{
    std::istringstream in(console);
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("stress-ng", 0) == 0)
            out += line + "\n";
    return out;
}

// The bogo operations that stress-ng's brief metrics give the stressor, or -1.
long bogo_ops(const std::string &console, const std::string &name)
{
    std::smatch m;
    std::regex row("metrc: \\[[0-9]+\\] " + name + " +([0-9]+) +[0-9]+\\.[0-9]+ ");
    if (!std::regex_search(console, m, row))
        return -1;
    return std::strtol(m[1].str().c_str(), nullptr, 10);
}

class StressNg : public testing::TestWithParam<Stressor> {};

TEST_P(StressNg, RunsToItsOperationCount)
{
    const Stressor &s = GetParam();
    if (s.needs && call_is_stand_in(s.needs))
        GTEST_SKIP() << s.name << ": " << s.why;
    FirstProgram r = boot_first_program(s.flags + std::string("rdinit=/bin/sh -- /tests/stress-ng.sh ") + s.spec);
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    const std::string &c = r.console;
    std::cout << stress_lines(c);
    EXPECT_NE(c.find(std::string("stress-ng.sh: ") + s.name + " exit 0\n"), std::string::npos) << c;
    EXPECT_NE(c.find("successful run completed"), std::string::npos) << c;
    // The time limit only catches a stressor that stopped making progress:
    // a run ends by doing its operations.
    long ops = std::strtol(std::strchr(s.spec, ':') + 1, nullptr, 10);
    EXPECT_GE(bogo_ops(c, s.name), ops) << c;
    if (s.each_op) {
        long done = 0;
        for (size_t at = c.find(s.each_op); at != std::string::npos; at = c.find(s.each_op, at + 1))
            done++;
        EXPECT_GE(done, ops) << "the kernel printed \"" << s.each_op << "\" " << done << " times\n" << c;
    }
    EXPECT_NE(c.find(std::string("stress-ng.sh: ") + s.name + " left CPUs 0-1 online\n"), std::string::npos)
        << c;
    EXPECT_EQ(init_exit_status(c), 0) << c;
    for (const char *bad : kKernelComplaints)
        EXPECT_EQ(c.find(bad), std::string::npos) << "the kernel printed \"" << bad << "\"\n" << c;
}

INSTANTIATE_TEST_SUITE_P(Stressors, StressNg, testing::ValuesIn(kStressors),
                         [](const testing::TestParamInfo<Stressor> &p) {
                             std::string name = p.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
} // namespace karvo::test
