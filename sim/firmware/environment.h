#pragma once
// The firmware's environment variables: the plain board's defaults, then the
// board file, then -append as BOOT_FLAGS, then each -env in order.
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"

namespace sim {

class QbfEnvironment {
public:
    // Empty string on success, else what is wrong with the board file.
    std::string build(const BoardConfig &cfg);

    // Board-file text: NAME=VALUE lines; blank lines and lines starting with
    // '#' are skipped; the value runs to the end of the line, unquoted.
    std::string parse_board_file(const std::string &text);

    bool get(const std::string &name, std::string *value) const;
    void set(const std::string &name, const std::string &value);
    const std::vector<std::pair<std::string, std::string>> &vars() const { return vars_; }

private:
    std::vector<std::pair<std::string, std::string>> vars_;
};

} // namespace sim
