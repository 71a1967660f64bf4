#pragma once
// KTAP as the kernel's test build prints it: a top-level plan of suites,
// each a nested subtest with its own plan, case result lines and the
// diagnostics ("# ...") that precede each result.
#include <string>
#include <vector>

namespace karvo::test {

struct KtapCase {
    unsigned number = 0;
    std::string name;
    bool ok = false;
    bool skipped = false;
    std::string skip_reason;
    std::string diagnostics;  // the "# " lines before the result, one per line
};

struct KtapSuite {
    std::string name;
    unsigned plan = 0;
    unsigned number = 0;  // its result line's number at the top level; 0 if missing
    bool ok = false;
    bool skipped = false;
    std::vector<KtapCase> cases;
};

struct KtapReport {
    bool version = false;  // "KTAP version 1" came first
    unsigned plan = 0;
    std::vector<KtapSuite> suites;
    // What does not follow the format: each a line of text.
    std::vector<std::string> errors;

    const KtapSuite *suite(const std::string &name) const;
};

// Parses console lines (without time stamps) from the first top-level
// "KTAP version 1" on; lines before it and lines that are not KTAP (other
// kernel messages) are ignored.
KtapReport parse_ktap(const std::vector<std::string> &lines);

} // namespace karvo::test
