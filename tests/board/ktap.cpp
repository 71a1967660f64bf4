/*
 * Builds a KtapReport from console lines. Parsing starts at the first top-level "KTAP version 1"
 * and takes the top-level plan. After that, four-space-indented lines make up the body of the open
 * suite, and an unindented result line closes that suite. Breaks in numbering, plans and agreement
 * between a suite's result and its cases are collected as text in errors, and parsing carries on.
 * suite() then looks up a parsed suite by name.
 */
#include "ktap.h"

#include <cstdlib>
#include <regex>

namespace karvo::test {

// Returns the first suite with that name, or null; the pointer is into suites and lasts only while
// that vector is not changed.
const KtapSuite *KtapReport::suite(const std::string &name) const
{
    for (const KtapSuite &s : suites)
        if (s.name == name)
            return &s;
    return nullptr;
}

namespace {

// "ok 3 name", "not ok 3 name", "ok 3 name # SKIP why"
bool result_line(const std::string &l, bool *ok, unsigned *number, std::string *name, bool *skipped,
                 std::string *reason)
{
    // Names may hold neither spaces nor '#'. Group 4 is the skip directive, so "ok 3 x # SKIP"
    // gives skipped with an empty reason.
    static const std::regex re("^(ok|not ok) ([0-9]+) ([^ #]+)( # SKIP ?(.*))?$");
    std::smatch m;
    if (!std::regex_match(l, m, re))
        return false;
    *ok = m[1] == "ok";
    *number = (unsigned)std::strtoul(m[2].str().c_str(), nullptr, 10);
    *name = m[3];
    *skipped = m[4].matched;
    *reason = m[5];
    return true;
}

bool plan_line(const std::string &l, unsigned *n)
{
    static const std::regex re("^1\\.\\.([0-9]+)$");
    std::smatch m;
    if (!std::regex_match(l, m, re))
        return false;
    *n = (unsigned)std::strtoul(m[1].str().c_str(), nullptr, 10);
    return true;
}

} // namespace

KtapReport parse_ktap(const std::vector<std::string> &lines)
{
    KtapReport r;
    size_t i = 0;
    while (i < lines.size() && lines[i] != "KTAP version 1")
        i++;
    if (i == lines.size()) {
        r.errors.push_back("no \"KTAP version 1\" line");
        return r;
    }
    r.version = true;
    i++;
    bool have_plan = false;
    KtapSuite *open = nullptr;   // the subtest whose lines come now
    std::string diag;            // diagnostics waiting for their case
    for (; i < lines.size(); i++) {
        const std::string &l = lines[i];
        bool ok, skipped;
        unsigned n;
        std::string name, reason;
        // Until the top-level plan is seen, every line is dropped, suites included.
        if (!have_plan) {
            if (plan_line(l, &n)) {
                r.plan = n;
                have_plan = true;
            }
            continue;
        }
        // A nested "KTAP version 1" opens a new suite. Other indented lines are ignored while no
        // suite is open.
        if (l.rfind("    ", 0) == 0) {
            std::string in = l.substr(4);
            if (in == "KTAP version 1") {
                if (open)
                    r.errors.push_back("suite " + open->name + " has no result line");
                r.suites.emplace_back();
                // emplace_back may move earlier suites, so open is taken afresh from back() each
                // time.
                open = &r.suites.back();
                diag.clear();
            } else if (!open) {
                continue;
            } else if (in.rfind("# Subtest: ", 0) == 0) {
                open->name = in.substr(11);
            } else if (plan_line(in, &n)) {
                open->plan = n;
            } else if (in.rfind("# ", 0) == 0) {
                // Diagnostics gather here until the next case result takes them; a new subtest
                // throws away any left over.
                diag += in.substr(2) + "\n";
            } else if (result_line(in, &ok, &n, &name, &skipped, &reason)) {
                KtapCase c;
                c.number = n;
                c.name = name;
                c.ok = ok;
                c.skipped = skipped;
                c.skip_reason = reason;
                c.diagnostics = diag;
                diag.clear();
                // Cases must count 1, 2, 3 in order. A third case numbered 4 is reported as
                // "numbered 4, not 3" but is still kept.
                if (n != open->cases.size() + 1)
                    r.errors.push_back("suite " + open->name + ": case " + name + " numbered " + std::to_string(n) +
                                       ", not " + std::to_string(open->cases.size() + 1));
                if (!ok && skipped)
                    r.errors.push_back("suite " + open->name + ": case " + name + " is \"not ok\" and skipped");
                open->cases.push_back(c);
            }
            continue;
        }
        if (result_line(l, &ok, &n, &name, &skipped, &reason)) {
            // The closing line must carry the open suite's name; otherwise the error is noted and
            // the suite stays open.
            if (!open || open->name != name) {
                r.errors.push_back("result line \"" + l + "\" closes no open suite");
                continue;
            }
            open->number = n;
            open->ok = ok;
            open->skipped = skipped;
            if (n != r.suites.size())
                r.errors.push_back("suite " + name + " numbered " + std::to_string(n) + ", not " +
                                   std::to_string(r.suites.size()));
            if (open->plan != open->cases.size())
                r.errors.push_back("suite " + name + " planned " + std::to_string(open->plan) + " cases, reported " +
                                   std::to_string(open->cases.size()));
            // all_skipped starts false for a suite with no cases. For cases ok, ok and skipped,
            // any_failed is false and all_skipped is false, so the suite must be "ok" with no
            // SKIP.
            bool any_failed = false, all_skipped = !open->cases.empty();
            for (const KtapCase &c : open->cases) {
                any_failed |= !c.ok;
                all_skipped &= c.skipped;
            }
            if (ok == any_failed)
                r.errors.push_back("suite " + name + " is \"" + (ok ? "ok" : "not ok") + "\" but " +
                                   (any_failed ? "a case failed" : "no case failed"));
            if (skipped != all_skipped)
                r.errors.push_back("suite " + name + (skipped ? " skipped but not every case skipped"
                                                              : " not skipped though every case skipped"));
            open = nullptr;
        }
    }
    if (!have_plan)
        r.errors.push_back("no top-level plan");
    if (open)
        r.errors.push_back("suite " + open->name + " has no result line");
    // The top-level plan counts suites, and it is checked only when a plan was seen.
    if (have_plan && r.plan != r.suites.size())
        r.errors.push_back("planned " + std::to_string(r.plan) + " suites, reported " +
                           std::to_string(r.suites.size()));
    return r;
}

} // namespace karvo::test
