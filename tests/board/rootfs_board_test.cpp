// The initial root on the booted board: process 1 stops where it first
// looks for a program, after every init call, and the tree start-up left is
// read back through the calls a program would make.  The boot line's
// rootfstype= decides the backing: tmpfs unless it names a type list
// without tmpfs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel_board.h"

namespace karvo::test {
namespace {

constexpr uint32_t kTmpfsMagic = 0x01021994;
constexpr uint32_t kRamfsMagic = 0x858458f6;
constexpr uint32_t kEnodev = (uint32_t)-19;
constexpr uint64_t kCallBudget = 200'000'000;

// Offsets in the o32 records the calls fill.
constexpr size_t kStat64Size = 104, kStatMode = 24, kStatRdev = 40;
constexpr size_t kStatfsSize = 68;

uint32_t word_at(const std::vector<uint8_t> &bytes, size_t off)
{
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + off, sizeof(v));
    return v;
}

struct node_case {
    const char *path;
    uint32_t mode; // type and permission bits
    uint32_t rdev; // as stat64 encodes it
};

const node_case kTree[] = {
    {"/dev", 0040755, 0},
    {"/dev/console", 0020600, (5u << 8) | 1u},
    {"/root", 0040700, 0},
};

struct backing_case {
    const char *word; // added to the boot line
    uint32_t magic;
    uint32_t is_tmpfs;
};

TEST(RootfsBoard, StartUpLeavesTheMinimalTreeOnItsBacking)
{
    const backing_case cases[] = {
        {"", kTmpfsMagic, 1},
        {" rootfstype=tmpfs", kTmpfsMagic, 1},
        {" rootfstype=ext2,tmpfs", kTmpfsMagic, 1},
        {" rootfstype=ramfs", kRamfsMagic, 0},
    };
    for (const backing_case &c : cases) {
        SCOPED_TRACE(std::string("boot word \"") + c.word + "\"");
        BootSetup setup;
        setup.cmdline = std::string("earlycon=uart,mmio32,0x10406800 console=ttyS0,115200") + c.word;
        setup.cmdline_given = true;
        setup.insn_limit = 6'000'000'000ull;
        KernelBoard k(setup);
        std::string error;
        ASSERT_TRUE(k.power_on(&error)) << error;
        // Process 1 asks for "/init" once the init calls are done.
        sim::RunResult r = k.run_to("SyS_access");
        ASSERT_EQ(r.kind, sim::RunResult::Kind::StopPc) << describe(r) << "\n" << k.console();
        EXPECT_EQ(k.console().find("Failed to create a rootfs"), std::string::npos) << k.console();
        EXPECT_EQ(k.read_u32("rootfs_is_tmpfs") & 0xff, c.is_tmpfs);

        for (const node_case &n : kTree) {
            SCOPED_TRACE(n.path);
            uint32_t name = k.put_string(n.path);
            std::vector<uint8_t> zero(kStat64Size, 0xee);
            uint32_t buf = k.put_bytes(zero.data(), zero.size());
            uint32_t got = 1;
            ASSERT_EQ(k.call("SyS_stat64", {name, buf}, kCallBudget, &got).kind, sim::RunResult::Kind::StopPc);
            ASSERT_EQ(got, 0u);
            std::vector<uint8_t> st = k.read_bytes(buf, kStat64Size);
            EXPECT_EQ(word_at(st, kStatMode), n.mode) << std::oct << word_at(st, kStatMode);
            EXPECT_EQ(word_at(st, kStatRdev), n.rdev) << std::hex << word_at(st, kStatRdev);
        }

        uint32_t root = k.put_string("/");
        std::vector<uint8_t> fill(kStatfsSize, 0xee);
        uint32_t buf = k.put_bytes(fill.data(), fill.size());
        uint32_t got = 1;
        ASSERT_EQ(k.call("SyS_statfs", {root, buf}, kCallBudget, &got).kind, sim::RunResult::Kind::StopPc);
        ASSERT_EQ(got, 0u);
        EXPECT_EQ(word_at(k.read_bytes(buf, kStatfsSize), 0), c.magic) << std::hex;

        // The one instance is made by start-up; any later mount is refused.
        uint32_t type_name = k.put_string("rootfs");
        uint32_t type = 0;
        ASSERT_EQ(k.call("get_fs_type", {type_name}, kCallBudget, &type).kind, sim::RunResult::Kind::StopPc);
        ASSERT_NE(type, 0u);
        uint32_t mnt = 0;
        ASSERT_EQ(k.call("vfs_kern_mount", {type, 0, type_name, 0}, kCallBudget, &mnt).kind,
                  sim::RunResult::Kind::StopPc);
        EXPECT_EQ(mnt, kEnodev);
    }
}

} // namespace
} // namespace karvo::test
