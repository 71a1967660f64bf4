// Terminals as a user meets them, driven from the host end of ttyS0 like a
// person at a terminal: busybox getty and login with the fixture's hashed
// password, stty on the logged-in line, and the nodes and attributes of the
// terminal devices.
#include <gtest/gtest.h>

#include <string>

#include "first_program.h"

namespace karvo::test {
namespace {

// The fixture's account for these tests.  Only its hash is in the image
// (/etc/shadow); the test types it as its user would.
constexpr const char *kUser = "viewer";
constexpr const char *kPassword = "set-top box 42";

// The test build with busybox's shell as process 1 on ttyS0, the host
// typing into it.
class Terminal {
public:
    Terminal()
    {
        setup_.kernel = KARVO_TEST_KERNEL_ELF;
        setup_.cmdline = kConsole + "rdinit=/bin/sh";
        setup_.cmdline_given = true;
        setup_.insn_limit = 60'000'000'000ull;
        k_ = std::make_unique<KernelBoard>(setup_);
    }

    // Empty when the shell runs; otherwise why it cannot.
    std::string start()
    {
        std::string error;
        if (!k_->power_on(&error))
            return "power on: " + error;
        k_->skip_ktest_suites();
        skip_ = k_->run_to_planted_fixture();
        if (!skip_.empty())
            return "";
        k_->run_until_console("does not have kernel memory protection");
        k_->run_for(300'000'000);
        return "";
    }
    const std::string &skip() const { return skip_; }

    // Types `line` and runs until `want` shows after what was there
    // before; false when the run ends or the budget is spent first.  The
    // echo of the line comes first, so `want` must not be in the line.
    bool type(const std::string &line, const std::string &want)
    {
        mark_ = k_->console().size();
        k_->serial(0).feed(line);
        return wait_for(want);
    }
    // In short slices: an idle board runs far ahead in time on few
    // instructions, and login gives up on a user who takes a minute.
    bool wait_for(const std::string &want)
    {
        constexpr uint64_t kStep = 2'000'000;
        for (uint64_t done = 0; done < setup_.insn_limit; done += kStep) {
            sim::RunResult r = k_->run_for(kStep);
            if (since().find(want) != std::string::npos)
                return true;
            if (r.kind != sim::RunResult::Kind::Budget)
                return false;
        }
        return false;
    }
    // What the terminal showed since the last line typed, without the
    // returns that ONLCR adds.
    std::string since() const
    {
        std::string out;
        for (char c : k_->console().substr(mark_))
            if (c != '\r')
                out.push_back(c);
        return out;
    }
    std::string all() const { return k_->console(); }

private:
    BootSetup setup_;
    std::unique_ptr<KernelBoard> k_;
    std::string skip_;
    size_t mark_ = 0;
};

#define START_TERMINAL(t)                       \
    do {                                        \
        std::string why_ = (t).start();         \
        ASSERT_EQ(why_, "");                    \
        if (!(t).skip().empty())                \
            GTEST_SKIP() << (t).skip();         \
    } while (0)

const char *const kMounts = "mkdir -p /proc /sys /dev/pts; mount -t devtmpfs dev /dev; mount -t proc proc /proc; "
                            "mount -t sysfs sys /sys; mkdir -p /dev/pts; mount -t devpts pts /dev/pts; echo mounted-$((40+2))\r";

TEST(TtyLogin, HostLogsInThroughGettyAndLogin)
{
    Terminal t;
    START_TERMINAL(t);
    ASSERT_TRUE(t.type(kMounts, "mounted-42\n")) << t.all();
    ASSERT_TRUE(t.type("exec getty -L 115200 ttyS0 vt100\r", "login: ")) << t.all();

    // A wrong password is refused: the hash is checked, not just present.
    ASSERT_TRUE(t.type(std::string(kUser) + "\r", "Password: ")) << t.all();
    ASSERT_TRUE(t.type("not the password\r", "login: ")) << t.all();
    EXPECT_NE(t.since().find("Login incorrect"), std::string::npos) << t.since();

    ASSERT_TRUE(t.type(std::string(kUser) + "\r", "Password: ")) << t.all();
    // login reads the password with echo off: it never shows.
    ASSERT_TRUE(t.type(std::string(kPassword) + "\r", "$ ")) << t.all();
    EXPECT_EQ(t.since().find(kPassword), std::string::npos) << t.since();
    EXPECT_EQ(t.all().find(kPassword), std::string::npos);

    ASSERT_TRUE(t.type("id -u; tty; echo done-$((6*7))\r", "done-42\n")) << t.all();
    EXPECT_NE(t.since().find("\n1000\n/dev/ttyS0\n"), std::string::npos) << t.since();

    // The line as getty and login left it, then raw without echo.
    ASSERT_TRUE(t.type("stty -a; echo listed-$((40+2))\r", "listed-42\n")) << t.all();
    std::string cooked = t.since();
    for (const char *want : {"speed 115200 baud;", "intr = ^C;", "erase = ^?", " icanon ", " echo ", " onlcr", " cs8 "})
        EXPECT_NE(cooked.find(want), std::string::npos) << want << " in\n" << cooked;
    ASSERT_TRUE(t.type("stty raw -echo; stty -a; echo listed-$((40+2))\r", "listed-42")) << t.all();
    std::string raw = t.since();
    for (const char *want : {"-icanon", "-echo ", "-isig", "-opost", "min = 1;"})
        EXPECT_NE(raw.find(want), std::string::npos) << want << " in\n" << raw;

    // The session ends with its shell; login, process 1 here, waited for
    // it and ends too.
    ASSERT_TRUE(t.type("exit 5\r", "Rebooting in")) << t.all();
    EXPECT_NE(init_exit_status(t.all()), -1) << t.all();
}

// Runs of spaces made one, as column widths do not matter here.
std::string squeeze(const std::string &s)
{
    std::string out;
    for (char c : s)
        if (c != ' ' || out.empty() || out.back() != ' ')
            out.push_back(c);
    return out;
}

TEST(TtyNodes, NodesAttributesAndTheDriverFileAsAShellSeesThem)
{
    Terminal t;
    START_TERMINAL(t);
    ASSERT_TRUE(t.type(kMounts, "mounted-42\n")) << t.all();

    // devtmpfs gives /dev/tty and /dev/ptmx to everyone, the rest to root.
    ASSERT_TRUE(t.type("ls -ln /dev/tty /dev/ptmx /dev/console /dev/ttyS0; echo listed-$((40+2))\r", "listed-42\n")) << t.all();
    std::string ls = squeeze(t.since());
    for (const char *want : {"crw-rw-rw- 1 0 0 5, 0 ", "crw-rw-rw- 1 0 0 5, 2 ", "crw------- 1 0 0 5, 1 ",
                             "crw------- 1 0 0 4, 64 "})
        EXPECT_NE(ls.find(want), std::string::npos) << want << " in\n" << ls;

    ASSERT_TRUE(t.type("cd /sys/class/tty; cat console/active ttyS0/type ttyS0/line ttyS2/irq ttyS0/uartclk "
                       "ttyS2/iomem_base ttyS0/flags ttyS0/xmit_fifo_size ttyS0/io_type; cd /; echo read-$((40+2))\r",
                       "read-42\n"))
        << t.all();
    EXPECT_NE(t.since().find("\nttyS0\n4\n0\n64\n81000000\n0x10406880\n"), std::string::npos) << t.since();

    ASSERT_TRUE(t.type("cat /proc/tty/driver/serial; echo read-$((40+2))\r", "read-42\n")) << t.all();
    std::string proc = t.since();
    EXPECT_NE(proc.find("\nserinfo:1.0 driver revision:\n0: uart:16550A mmio:0x10406800 irq:62 tx:"),
              std::string::npos)
        << proc;
    // The console's line is open with its outputs raised; the host is there.
    size_t line0 = proc.find("\n0: uart:");
    ASSERT_NE(line0, std::string::npos) << proc;
    std::string l0 = proc.substr(line0 + 1, proc.find('\n', line0 + 1) - line0 - 1);
    EXPECT_EQ(l0.substr(l0.size() - std::string(" RTS|CTS|DTR|DSR|CD").size()), " RTS|CTS|DTR|DSR|CD") << l0;
    EXPECT_NE(proc.find("\n2: uart:16550A mmio:0x10406880 irq:64 tx:0 rx:0"), std::string::npos) << proc;
}

} // namespace
} // namespace karvo::test
