// busybox's ps, free, mount, sysctl, dmesg, uptime and top run against a
// /proc that process 1 mounts itself (tests/procfs.sh of the fixture).  The
// script checks what a tool must agree with and exits with the number of
// its first failed check; the host reads the tools' output off the console
// for the formats the script cannot see.
#include <gtest/gtest.h>

#include <string>

#include "first_program.h"

namespace karvo::test {
namespace {

// The console text between "== name" and the "== end" after it.
std::string section(const std::string &console, const std::string &name)
{
    std::string key = "== " + name + "\n";
    size_t at = console.find(key);
    if (at == std::string::npos)
        return {};
    at += key.size();
    size_t end = console.find("== end\n", at);
    return console.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST(ProcTools, BusyboxToolsReadProc)
{
    FirstProgram r = boot_first_program("rdinit=/bin/sh -- /tests/procfs.sh");
    SKIP_WITHOUT_FIXTURE(r);
    if (r.lacks("sys_pipe2"))
        GTEST_SKIP() << "the script's command substitutions need pipes";
    ASSERT_TRUE(r.ended) << r.console << r.stop;
    EXPECT_EQ(init_exit_status(r.console), 0) << "the script's first failed check is the exit status\n"
                                              << r.console;

    // ps: its header, process 1 as the shell running the script, and the
    // kernel threads by their names in brackets.
    std::string ps = section(r.console, "ps");
    EXPECT_EQ(ps.rfind("PID   USER     COMMAND\n", 0), 0u) << ps;
    EXPECT_NE(ps.find("\n    1 root     /bin/sh /tests/procfs.sh\n"), std::string::npos) << ps;
    EXPECT_NE(ps.find("\n    2 root     [kthreadd]\n"), std::string::npos) << ps;

    // free: the three rows busybox makes of /proc/meminfo.
    std::string free = section(r.console, "free");
    EXPECT_EQ(free.rfind("              total        used        free      shared  buff/cache   available\n", 0), 0u)
        << free;
    EXPECT_NE(free.find("\nMem:"), std::string::npos) << free;
    EXPECT_NE(free.find("\nSwap:"), std::string::npos) << free;

    // cpuinfo: the board's block for processor 0, without an FPU part.
    std::string cpuinfo = section(r.console, "cat /proc/cpuinfo");
    EXPECT_EQ(cpuinfo.rfind("system type\t\t: ", 0), 0u) << cpuinfo;
    EXPECT_NE(cpuinfo.find("\nmachine\t\t\t: "), std::string::npos) << cpuinfo;
    size_t model = cpuinfo.find("\nprocessor\t\t: 0\ncpu model\t\t: ");
    ASSERT_NE(model, std::string::npos) << cpuinfo;
    EXPECT_EQ(cpuinfo.find("FPU", model), std::string::npos) << cpuinfo;
    for (const char *line : {"\nBogoMIPS\t\t: ", "\nwait instruction\t: ", "\nmicrosecond timers\t: yes\n",
                             "\ntlb_entries\t\t: ", "\nisa\t\t\t: mips1", "\nASEs implemented\t:",
                             "\nshadow register sets\t: ", "\nkscratch registers\t: ", "\npackage\t\t\t: 0\n",
                             "\ncore\t\t\t: ", "\nVCED exceptions\t\t: not available\n",
                             "\nVCEI exceptions\t\t: not available\n\n"})
        EXPECT_NE(cpuinfo.find(line), std::string::npos) << "no \"" << line << "\" in\n" << cpuinfo;

    // devices: both headers, the memory major first among the characters.
    std::string devices = section(r.console, "cat /proc/devices");
    EXPECT_EQ(devices.rfind("Character devices:\n  1 mem\n", 0), 0u) << devices;
    EXPECT_NE(devices.find("\n\nBlock devices:\n"), std::string::npos) << devices;

    // consoles: the serial console, enabled and preferred, with its device.
    std::string consoles = section(r.console, "cat /proc/consoles");
    EXPECT_NE(consoles.find("ttyS0                -W- (EC   a)    4:64\n"), std::string::npos) << consoles;

    std::string mount = section(r.console, "mount");
    EXPECT_NE(mount.find("proc on /proc type proc (rw,relatime)\n"), std::string::npos) << mount;

    std::string top = section(r.console, "top -b -n 1");
    EXPECT_NE(top.find("Load average: "), std::string::npos) << top;
}

} // namespace
} // namespace karvo::test
