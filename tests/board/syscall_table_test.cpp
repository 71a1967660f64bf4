// The o32 system-call table as the image carries it: every word is an entry
// function, the numbers nothing implements hold sys_ni_syscall, which answers
// ENOSYS, and the calls that are linked in hold their own functions.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "kernel_board.h"

namespace karvo::test {
namespace {

constexpr uint32_t kFirst = 4000;
constexpr uint32_t kCount = 366;

// The numbers the kernel does not implement at all.
const std::set<uint32_t> kUnimplemented = {
    4017, 4018, 4028, 4031, 4032, 4035, 4044, 4048, 4051, 4053, 4056, 4058, 4082, 4084,
    4098, 4101, 4110, 4112, 4113, 4123, 4127, 4130, 4131, 4137, 4150, 4187, 4189, 4208,
    4209, 4221, 4247, 4268, 4269, 4270, 4271, 4272, 4273, 4274, 4275, 4276, 4277, 4279,
    4287, 4308, 4311, 4318, 4333, 4347, 4355, 4357, 4363, 4364, 4365,
};

// Entries that the architecture itself provides, so they are always linked.
const char *const kArchEntries[][2] = {
    {"4000", "sys_syscall"},
    {"4147", "sys_cacheflush"},
};

struct Table {
    std::unique_ptr<KernelBoard> board;
    uint32_t table = 0, ni = 0;
};

Table boot_to_start_kernel()
{
    Table t;
    t.board = std::make_unique<KernelBoard>(BootSetup{});
    std::string error;
    if (!t.board->power_on(&error)) {
        ADD_FAILURE() << error;
        return t;
    }
    sim::RunResult r = t.board->run_to("start_kernel");
    EXPECT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    EXPECT_TRUE(t.board->symbol("sys_call_table", &t.table)) << "no sys_call_table in the image";
    EXPECT_TRUE(t.board->symbol("sys_ni_syscall", &t.ni)) << "no sys_ni_syscall in the image";
    return t;
}

TEST(SyscallTable, NoWordIsNullAndTheUnimplementedNumbersAnswerEnosys)
{
    Table t = boot_to_start_kernel();
    ASSERT_NE(t.table, 0u);
    ASSERT_NE(t.ni, 0u);
    unsigned ni_slots = 0;
    for (uint32_t n = 0; n < kCount; n++) {
        uint32_t entry = t.board->read_u32(t.table + 4 * n);
        EXPECT_NE(entry, 0u) << "call " << kFirst + n << " has a null entry";
        if (kUnimplemented.count(kFirst + n))
            EXPECT_EQ(entry, t.ni) << "call " << kFirst + n << " is not sys_ni_syscall";
        if (entry == t.ni)
            ni_slots++;
    }
    // The unimplemented numbers, and every call whose subsystem is absent.
    EXPECT_GE(ni_slots, kUnimplemented.size());
    EXPECT_LT(ni_slots, kCount);

    for (const auto &e : kArchEntries) {
        uint32_t addr = 0;
        ASSERT_TRUE(t.board->symbol(e[1], &addr)) << e[1];
        uint32_t n = (uint32_t)std::stoul(e[0]);
        EXPECT_EQ(t.board->read_u32(t.table + 4 * (n - kFirst)), addr) << e[1];
        EXPECT_NE(addr, t.ni) << e[1];
    }
}

// A number whose table entry is still the stand-in while the same call is
// linked under another of the entry prefixes answers ENOSYS by mistake: the
// table names the wrong function.
TEST(SyscallTable, NoEntryIsAStandInForACallThatIsLinked)
{
    Table t = boot_to_start_kernel();
    ASSERT_NE(t.table, 0u);
    ASSERT_NE(t.ni, 0u);
    std::ifstream in(KARVO_SYSCALL_TABLE);
    ASSERT_TRUE(in) << KARVO_SYSCALL_TABLE;
    static const char *const kPrefixes[] = {"sys_", "SyS_", "sysm_", "__sys_"};
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line.substr(0, line.find('#')));
        uint32_t number;
        std::string entry;
        if (!(words >> number >> entry) || entry == "sys_ni_syscall")
            continue;
        if (t.board->read_u32(t.table + 4 * (number - kFirst)) != t.ni)
            continue;
        std::string base = entry.substr(entry.find('_') + 1);
        if (entry.rfind("__sys_", 0) == 0)
            base = entry.substr(6);
        for (const char *prefix : kPrefixes) {
            uint32_t addr = 0;
            std::string other = prefix + base;
            if (other != entry && t.board->symbol(other, &addr))
                EXPECT_EQ(addr, t.ni) << "call " << number << " names " << entry << ", a stand-in, while " << other
                                      << " is linked";
        }
    }
}

TEST(SyscallTable, SysNiSyscallReturnsMinusEnosys)
{
    Table t = boot_to_start_kernel();
    ASSERT_NE(t.ni, 0u);
    uint32_t v0 = 0;
    sim::RunResult r = t.board->call("sys_ni_syscall", {1, 2, 3, 4}, 1'000'000, &v0);
    ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r);
    EXPECT_EQ((int32_t)v0, -89);
}

} // namespace
} // namespace karvo::test
