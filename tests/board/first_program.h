#pragma once
// The test build booted to run one program of its planted fixture as
// process 1.  The program reports through its exit status, which reaches
// the console in the panic that the end of process 1 causes, so that the
// result needs no console descriptors of the program's own.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel_board.h"

namespace karvo::test {

// The test build on both CPUs, as its other boots have it.
inline const std::string kConsole = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200 ";
// Named for the programs that drive the second CPU, so they keep both
// whatever the default becomes.
inline const std::string kConsoleTwoCpus = kConsole;
// For runs that must see one CPU only.
inline const std::string kConsoleOneCpu = kConsole + "nr_cpus=1 ";

struct FirstProgram {
    std::string console;
    bool ended = false;       // the panic was printed whole
    std::string skip;         // why the fixture could not run anything
    std::string stop;         // how the run ended when it did not reach its text
    // Entries of the system-call table that the fixture's programs depend on
    // and that are still the not-implemented stand-in in this image.
    std::vector<std::string> stand_ins;

    bool lacks(const std::string &call) const
    {
        return std::find(stand_ins.begin(), stand_ins.end(), call) != stand_ins.end();
    }
};

// Calls whose absence makes a program skip cases (or a whole program
// unable to run) rather than fail.
inline const char *const kWatchedCalls[] = {"sys_pipe2"};

// The exit status of a self-checking program that failed nothing but
// skipped cases its kernel cannot run yet (user/programs/ktap.h).
constexpr long kProgramSkipped = 77 << 8;

// Runs until `until` shows on the console (by default the end of process
// 1's panic).
constexpr uint64_t kSlice = 100'000'000;

inline FirstProgram boot_first_program(const std::string &args, const std::string &until = "Rebooting in",
                                       uint64_t seed = 0, const std::string &console = kConsole)
{
    FirstProgram r;
    BootSetup setup;
    setup.seed = seed;
    setup.kernel = KARVO_TEST_KERNEL_ELF;
    setup.cmdline = console + args;
    setup.cmdline_given = true;
    setup.insn_limit = 20'000'000'000ull;
    KernelBoard k(setup);
    std::string error;
    if (!k.power_on(&error)) {
        ADD_FAILURE() << error;
        return r;
    }
    uint32_t off, ni;
    if (k.symbol("sys_ni_syscall", &ni))
        for (const char *call : kWatchedCalls)
            if (k.symbol(call, &off) && off == ni)
                r.stand_ins.push_back(call);
    k.skip_ktest_suites();
    r.skip = k.run_to_planted_fixture();
    r.console = k.console();
    if (!r.skip.empty())
        return r;
    // Until the text shows, or a subsystem the programs need reports that
    // it is not in the image.
    const char *const missing[] = {"file mappings (the VFS file records) is not in this image yet"};
    sim::RunResult end;
    for (uint64_t done = 0; done < setup.insn_limit; done += kSlice) {
        end = k.run_for(kSlice);
        r.console = k.console();
        if (r.console.find(until) != std::string::npos) {
            r.ended = true;
            return r;
        }
        for (const char *why : missing) {
            if (r.console.find(why) != std::string::npos) {
                r.skip = why;
                return r;
            }
        }
        if (end.kind != sim::RunResult::Kind::Budget)
            break;
    }
    r.stop = end.message;
    return r;
}

// The wait status of process 1 as the panic shows it, or -1.
inline long init_exit_status(const std::string &console)
{
    const std::string key = "Attempted to kill init! exitcode=0x";
    size_t at = console.find(key);
    if (at == std::string::npos)
        return -1;
    return std::strtol(console.c_str() + at + key.size(), nullptr, 16);
}

// Whether the test build's system-call slot `entry` (its table entry's
// symbol, such as "SyS_futex") is still the not-implemented stand-in: a
// case that cannot run without the call skips, naming it, until it lands.
inline bool call_is_stand_in(const char *entry)
{
    BootSetup setup;
    setup.kernel = KARVO_TEST_KERNEL_ELF;
    KernelBoard k(setup);
    std::string error;
    uint32_t at, ni;
    if (!k.power_on(&error)) {
        ADD_FAILURE() << error;
        return false;
    }
    return k.symbol("sys_ni_syscall", &ni) && k.symbol(entry, &at) && at == ni;
}

// What the kernel prints when one of its own checks fires: a warning, a bug
// or oops report, an RCU stall ("INFO: ... stall").  A run that printed one
// failed, whatever the program said.
inline const char *const kKernelComplaints[] = {"WARNING", "BUG", "Oops", "INFO: "};

// The kernel's checks at their most watchful within a run of a few seconds
// of the board's clock: an RCU grace period held up for three seconds is
// reported as a stall (the least timeout the kernel takes).
inline constexpr char kWatchfulKernel[] = "rcupdate.rcu_cpu_stall_timeout=3 ";

#define SKIP_WITHOUT_FIXTURE(r)              \
    do {                                     \
        if (!(r).skip.empty())               \
            GTEST_SKIP() << (r).skip;        \
    } while (0)

inline std::string stand_in_list(const FirstProgram &r)
{
    std::string list;
    for (const std::string &c : r.stand_ins)
        list += (list.empty() ? "" : ", ") + c;
    return list.empty() ? "none of the watched calls" : list;
}

// A program that passed everything it could run but skipped the rest.
#define SKIP_IF_PROGRAM_SKIPPED(r)                                                                   \
    do {                                                                                             \
        if (init_exit_status((r).console) == kProgramSkipped)                                        \
            GTEST_SKIP() << "the program passed its other cases and skipped those needing calls "     \
                            "that are not in this image yet (" << stand_in_list(r) << ")";           \
    } while (0)

} // namespace karvo::test
