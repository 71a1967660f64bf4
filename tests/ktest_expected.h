#pragma once
// The ktest suites that must fail (lib/tests/ktest_selftest.cpp), as both
// runners check them: the bare runner on the host and the board harness of
// the in-kernel run.  Such a case passes only when it is reported failed
// with the log given here.
#include <cstring>
#include <string>

namespace karvo::test {

struct KtestExpectedFailure {
    const char *suite, *kase;
    const char *has;        // in the log
    const char *lacks;      // not in the log
    unsigned failures;      // checks that failed: "ktest_selftest.cpp:" places in the log
};

inline constexpr KtestExpectedFailure kKtestExpectedFailures[] = {
    {"ktest_must_fail", "assert_returns_from_its_case", "Expected 1 == 2", "ran past", 5},
    {"ktest_must_fail", "skip_after_failure_stays_a_failure", "Expected 3 == 4", nullptr, 1},
    {"ktest_must_fail", "streq_with_null_pointers_fails", "\"(null)\"", nullptr, 3},
    {"ktest_must_fail", "memeq_finds_the_last_byte", "over 9 bytes", nullptr, 1},
    {"ktest_must_fail", "absent_function_ends_its_case", "wait_for_completion is not in this image", "ran past", 0},
    {"ktest_must_fail_init", "init_failure_fails_the_case", "suite init failed", "the case body ran", 0},
};

inline const KtestExpectedFailure *ktest_expected_failure(const std::string &suite, const std::string &kase)
{
    for (const KtestExpectedFailure &e : kKtestExpectedFailures)
        if (suite == e.suite && kase == e.kase)
            return &e;
    return nullptr;
}

// Empty when the failed case's log is as expected, else what differs.
inline std::string ktest_check_expected_log(const KtestExpectedFailure &e, const std::string &log)
{
    std::string why;
    if (e.has && log.find(e.has) == std::string::npos)
        why += std::string("the log lacks \"") + e.has + "\"\n";
    if (e.lacks && log.find(e.lacks) != std::string::npos)
        why += std::string("the log has \"") + e.lacks + "\"\n";
    unsigned n = 0;
    for (size_t p = 0; (p = log.find("ktest_selftest.cpp:", p)) != std::string::npos; p++)
        n++;
    if (n != e.failures)
        why += std::to_string(n) + " failed checks logged instead of " + std::to_string(e.failures) + "\n";
    return why;
}

} // namespace karvo::test
