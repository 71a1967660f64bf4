#pragma once
// Debian's hackbench as the fixture's tests/hackbench.sh runs it: the
// options of one run, and its report on the console, for the board test and
// the bench alike.
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

namespace karvo::test {

struct HackbenchOptions {
    enum Mode { Processes, Threads };
    Mode mode = Processes;
    bool pipes = true;    // else local socket pairs
    int groups = 1;
    int fds = 1;          // receivers per group, and senders
    int loops = 1;        // messages from each sender to each receiver
    int datasize = 100;   // bytes per message
    bool fifo = false;    // the managing task at real-time priority

    int tasks() const { return groups * fds * 2; }

    // The script's argument: hackbench's options with colons between them.
    std::string script_args() const
    {
        std::string s = mode == Threads ? "-T" : "-P";
        if (pipes)
            s += ":-p";
        if (fifo)
            s += ":-F";
        s += ":-g:" + std::to_string(groups) + ":-f:" + std::to_string(fds) + ":-l:" + std::to_string(loops) +
             ":-s:" + std::to_string(datasize);
        return s;
    }
};

struct HackbenchReport {
    bool found = false;
    long millis = -1;  // the "Time:" line: the board's clock, in ms
};

// The three lines of hackbench's report, each with the figures the options
// ask for, in a row on the console.  It counts a group's descriptors as
// those of its senders and of its receivers together.
inline HackbenchReport parse_hackbench(const std::string &console, const HackbenchOptions &o)
{
    HackbenchReport r;
    std::regex report(std::string("Running in ") + (o.mode == HackbenchOptions::Threads ? "threaded" : "process") +
                      " mode with " + std::to_string(o.groups) + " groups using " + std::to_string(2 * o.fds) +
                      " file descriptors each \\(== " + std::to_string(o.tasks()) +
                      " tasks\\)\nEach sender will pass " + std::to_string(o.loops) + " messages of " +
                      std::to_string(o.datasize) + " bytes\nTime: ([0-9]+)\\.([0-9]{3})\n");
    std::smatch m;
    if (!std::regex_search(console, m, report))
        return r;
    r.found = true;
    r.millis = std::strtol(m[1].str().c_str(), nullptr, 10) * 1000 + std::strtol(m[2].str().c_str(), nullptr, 10);
    return r;
}

// hackbench's lines and the script's, for the log of a run.
inline std::string hackbench_lines(const std::string &console)
{
    std::istringstream in(console);
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("hackbench", 0) == 0 || line.rfind("Running in ", 0) == 0 ||
            line.rfind("Each sender ", 0) == 0 || line.rfind("Time: ", 0) == 0)
            out += line + "\n";
    return out;
}

} // namespace karvo::test
