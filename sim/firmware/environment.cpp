/*
 * Keeps the variables as a vector of name/value pairs searched linearly, so names stay in the
 * order they were first set and setting a name again overwrites its value in place rather than
 * adding a duplicate. build rebuilds the list from scratch. Every layer goes through set, so a
 * later layer replaces an earlier value without moving it. Errors come back as text, and an empty
 * string means success.
 */
#include "firmware/environment.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "soc/board_values.h"

namespace sim {

bool QbfEnvironment::get(const std::string &name, std::string *value) const
{
    for (const auto &[n, v] : vars_) {
        if (n == name) {
            *value = v;
            return true;
        }
    }
    return false;
}

void QbfEnvironment::set(const std::string &name, const std::string &value)
{
    for (auto &[n, v] : vars_) {
        if (n == name) {
            v = value;
            return;
        }
    }
    vars_.emplace_back(name, value);
}

std::string QbfEnvironment::parse_board_file(const std::string &text)
{
    std::istringstream in(text);
    std::string line;
    // Line numbers count every line, blank and comment lines included. A trailing CR from CRLF
    // text is dropped before the line is looked at.
    for (unsigned no = 1; std::getline(in, line); no++) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // A line with no '=' or one that starts with '=' stops the parse and reports its 1-based
        // number; the lines before it stay set. For example, 'A=b=c' sets A to 'b=c'.
        size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            return "line " + std::to_string(no) + ": not NAME=VALUE";
        set(line.substr(0, eq), line.substr(eq + 1));
    }
    return "";
}

std::string QbfEnvironment::build(const BoardConfig &cfg)
{
    vars_.clear();
    for (const board::EnvDefault &d : board::kEnvDefaults) {
        std::string v;
        // A default with no fixed value takes a DRAM size in MiB: a dram0_size of 0x20000000 gives
        // "512". Any other such default is set to the empty string.
        if (d.value)
            v = d.value;
        else if (std::string(d.name) == "DRAM0_SIZE")
            v = std::to_string(cfg.dram0_size >> 20);
        else if (std::string(d.name) == "DRAM1_SIZE")
            v = std::to_string(cfg.dram1_size >> 20);
        set(d.name, v);
    }
    if (!cfg.env_file.empty()) {
        // stat comes first so that a directory or device gets its own message instead of a bare
        // open failure.
        struct stat st;
        if (stat(cfg.env_file.c_str(), &st) != 0)
            return "cannot read " + cfg.env_file + ": " + std::strerror(errno);
        if (!S_ISREG(st.st_mode))
            return "cannot read " + cfg.env_file + ": " +
                   (S_ISDIR(st.st_mode) ? "a directory, not a file" : "not a regular file");
        std::ifstream f(cfg.env_file);
        if (!f)
            return "cannot read " + cfg.env_file;
        std::ostringstream text;
        text << f.rdbuf();
        std::string err = parse_board_file(text.str());
        if (!err.empty())
            return cfg.env_file + ": " + err;
    }
    if (cfg.append_given)
        set("BOOT_FLAGS", cfg.append);
    for (const auto &[n, v] : cfg.env)
        set(n, v);
    return "";
}

} // namespace sim
