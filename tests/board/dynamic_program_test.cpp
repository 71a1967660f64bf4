// A program that Debian built against its shared C library, run as process
// 1 of the test build: the kernel maps the program and the dynamic linker
// its PT_INTERP names, the linker maps the library with mmap and relocates
// both from the auxiliary vector, and the program prints and exits.
#include <gtest/gtest.h>

#include <string>

#include "first_program.h"

namespace karvo::test {
namespace {

TEST(DynamicProgram, RunsUnderTheDistributionsDynamicLinker)
{
    FirstProgram r = boot_first_program("rdinit=/usr/bin/hello");
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    EXPECT_EQ(r.console.find("Failed to execute"), std::string::npos) << r.console;
    EXPECT_NE(r.console.find("Hello, world!\n"), std::string::npos) << r.console;
    EXPECT_EQ(init_exit_status(r.console), 0) << r.console;
}

// Its arguments reach it through the linker's start-up: the greeting it is
// given is what it prints.
TEST(DynamicProgram, ArgumentsPassThroughTheLinker)
{
    FirstProgram r = boot_first_program("rdinit=/usr/bin/hello -- --greeting=Karvo");
    SKIP_WITHOUT_FIXTURE(r);
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    EXPECT_NE(r.console.find("Karvo\n"), std::string::npos) << r.console;
    EXPECT_EQ(init_exit_status(r.console), 0) << r.console;
}

} // namespace
} // namespace karvo::test
