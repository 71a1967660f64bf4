// The file-system exercisers of user/programs on the board, each as the
// first program (or under the fixture's on-tmpfs.sh, which mounts a tmpfs
// of its own at /mnt/fs first), under several seeds: the same number seeds
// the program's operations and the board's interleaving.
//   fsx: one file against its in-memory copy through reads, writes, shared
//   mappings, truncation, preallocation, hole punching and SEEK_DATA/HOLE.
//   fsstress: processes changing one tree at once, on one CPU or on both,
//   then the tree's link counts, sizes and the filesystem's block and inode
//   counts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "first_program.h"

namespace karvo::test {
namespace {

std::string fsx_line(const FirstProgram &r)
{
    size_t at = r.console.find("fsx: all ");
    return at == std::string::npos ? std::string() : r.console.substr(at, r.console.find('\n', at) - at);
}

struct FsxRun {
    const char *name;
    const char *where; // "tmpfs" or a directory of rootfs
    unsigned seed;
    unsigned ops;
    const char *extra; // more options for fsx
};

std::string fsx_cmdline(const FsxRun &run)
{
    std::string args = "-s " + std::to_string(run.seed) + " -N " + std::to_string(run.ops) + " " + run.extra;
    if (std::string(run.where) == "tmpfs")
        return "rdinit=/bin/sh -- /tests/on-tmpfs.sh /tests/fsx " + args + " /mnt/fs/fsx.file";
    return std::string("rdinit=/tests/fsx -- ") + args + " " + run.where + "/fsx.file";
}

class Fsx : public testing::TestWithParam<FsxRun> {};

TEST_P(Fsx, FileMatchesItsModel)
{
    const FsxRun &run = GetParam();
    FirstProgram r = boot_first_program(fsx_cmdline(run), "Rebooting in", run.seed);
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    ASSERT_EQ(init_exit_status(r.console), 0) << r.console;
    // Every kind of operation ran, so that the seed exercised them all;
    // fsync is left to the case below.
    std::string done = fsx_line(r);
    ASSERT_NE(done, "") << r.console;
    for (const char *kind : {"read", "write", "mapread", "mapwrite", "truncate", "falloc", "falloc-keep", "punch",
                             "seek-data", "seek-hole", "reopen"}) {
        size_t at = done.find(std::string(" ") + kind + " ");
        ASSERT_NE(at, std::string::npos) << kind << ": " << done;
        EXPECT_NE(std::atoi(done.c_str() + at + std::string(kind).size() + 2), 0) << kind << ": " << done;
    }
    EXPECT_EQ(r.console.find("fallocate: not supported"), std::string::npos) << r.console;
}

INSTANTIATE_TEST_SUITE_P(Seeds, Fsx,
                         testing::Values(FsxRun{"tmpfs_seed1", "tmpfs", 1, 3000, ""},
                                         FsxRun{"tmpfs_seed2", "tmpfs", 2, 3000, ""},
                                         FsxRun{"tmpfs_seed3", "tmpfs", 3, 3000, ""},
                                         // Small operations on a small file: many edge pages.
                                         FsxRun{"tmpfs_small_seed4", "tmpfs", 4, 3000, "-l 20000 -o 5000"},
                                         FsxRun{"rootfs_seed5", "/root", 5, 2000, ""}),
                         [](const testing::TestParamInfo<FsxRun> &p) { return std::string(p.param.name); });

// fsync between the other operations; until the kernel has the call, fsx
// reports it left out and this case shows as skipped.
TEST(FsxFsync, SyncsBetweenOperations)
{
    FirstProgram r = boot_first_program(fsx_cmdline({"", "tmpfs", 6, 600, ""}), "Rebooting in", 6);
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    ASSERT_EQ(init_exit_status(r.console), 0) << r.console;
    if (r.console.find("fsx: fsync: not in this kernel") != std::string::npos)
        GTEST_SKIP() << "fsync is not in this kernel yet (the other operations passed)";
    std::string done = fsx_line(r);
    size_t at = done.find(" fsync ");
    ASSERT_NE(at, std::string::npos) << done;
    EXPECT_NE(std::atoi(done.c_str() + at + 7), 0) << done;
}

struct StressRun {
    unsigned seed;
    unsigned procs;
    unsigned ops;
    unsigned cpus = 1;
};

class Fsstress : public testing::TestWithParam<StressRun> {};

TEST_P(Fsstress, TreeStaysConsistent)
{
    const StressRun &run = GetParam();
    std::string cmd = "rdinit=/bin/sh -- /tests/on-tmpfs.sh /tests/fsstress -s " + std::to_string(run.seed) + " -p " +
                      std::to_string(run.procs) + " -n " + std::to_string(run.ops) + " /mnt/fs/tree";
    const std::string &console = run.cpus == 2 ? kConsoleTwoCpus : kConsoleOneCpu;
    FirstProgram r = boot_first_program(cmd, "Rebooting in", run.seed, console);
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    if (run.cpus == 2)
        ASSERT_NE(r.console.find("smp: Brought up 1 node, 2 CPUs"), std::string::npos) << r.console;
    EXPECT_EQ(r.console.find("Oops"), std::string::npos) << r.console;
    EXPECT_EQ(r.console.find("detected stall"), std::string::npos) << r.console;
    EXPECT_EQ(init_exit_status(r.console), 0) << r.console;
    EXPECT_NE(r.console.find("fsstress: all checks passed"), std::string::npos) << r.console;
    // Each worker finished, and enough of its calls succeeded that the
    // tree was really changed rather than refused everywhere (most calls
    // on random names meet a missing parent).
    for (unsigned w = 0; w < run.procs; w++) {
        std::string key = "fsstress[" + std::to_string(w) + "]: " + std::to_string(run.ops) + " operations, ";
        size_t at = r.console.find(key);
        ASSERT_NE(at, std::string::npos) << key << "\n" << r.console;
        EXPECT_GT(std::atoi(r.console.c_str() + at + key.size()), (int)run.ops / 10) << r.console;
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Fsstress,
                         testing::Values(StressRun{1, 4, 2000}, StressRun{2, 4, 2000}, StressRun{3, 3, 3000},
                                         StressRun{4, 6, 1500},
                                         // One process alone: a rename onto a negative entry once
                                         // left that entry in its hash chain after freeing it.
                                         StressRun{5, 1, 2000},
                                         // Both CPUs: two walks meeting one name that is being
                                         // looked up, the second waiting for the first's answer.
                                         // The waiter once went back to the lookup's wait queue
                                         // after the lookup had ended and its frame was gone.
                                         StressRun{31, 4, 1500, 2}, StressRun{32, 4, 1500, 2},
                                         StressRun{33, 4, 1500, 2},
                                         // Six workers on both CPUs: this seed once ended with a
                                         // file under two names in the tree but one link.
                                         StressRun{252, 6, 2000, 2},
                                         // A stat on one CPU met an rmdir on the other between
                                         // its two link drops and saw the directory with one.
                                         StressRun{227, 4, 1500, 2}),
                         [](const testing::TestParamInfo<StressRun> &p) {
                             return "seed" + std::to_string(p.param.seed) + "_procs" + std::to_string(p.param.procs) +
                                    (p.param.cpus == 2 ? "_two_cpus" : "");
                         });

// Opt-in, for interleavings too rare for the seeds above:
//   KARVO_FSSTRESS_SWEEP=FIRST-LAST[:PROCS:OPS] board_tests --gtest_filter='Sweep/Fsstress.*'
// runs the two-CPU case under every seed from FIRST to LAST (4 workers of
// 1500 operations unless given).
std::vector<StressRun> sweep_runs()
{
    std::vector<StressRun> runs;
    const char *env = std::getenv("KARVO_FSSTRESS_SWEEP");
    unsigned first = 0, last = 0, procs = 4, ops = 1500;
    if (!env || std::sscanf(env, "%u-%u:%u:%u", &first, &last, &procs, &ops) < 2)
        return runs;
    for (unsigned seed = first; seed <= last; seed++)
        runs.push_back(StressRun{seed, procs, ops, 2});
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Sweep, Fsstress, testing::ValuesIn(sweep_runs()),
                         [](const testing::TestParamInfo<StressRun> &p) {
                             return "seed" + std::to_string(p.param.seed);
                         });

} // namespace
} // namespace karvo::test
