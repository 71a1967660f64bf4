// ktest-runner IMAGE [gtest flags]: every case of every ktest suite linked
// into the bare image becomes one GoogleTest test, run on a freshly reloaded
// board so no case sees what another left behind.
#include "harness/guest.h"
#include "../../gtest_skip.h"
#include "../../ktest_expected.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Locates one case by the suite's index and the case's index within that suite, both counted in
// the order the image lists them; must_fail is non-null only for cases listed as expected
// failures.
struct Entry {
    unsigned suite, kase;
    const karvo::test::KtestExpectedFailure *must_fail;
};

// Holds the single guest that every test shares, plus the addresses of the run and log entry
// points that main resolves before any test is registered.
struct Runner {
    std::unique_ptr<sim::Guest> guest;
    uint32_t run_fn = 0, log_fn = 0;
};

// Set by main to a Runner on its own stack, which stays alive until run_all_tests returns.
Runner *g_runner;

class KtestCase : public testing::Test {
public:
    explicit KtestCase(Entry e) : e_(e) {}

    void TestBody() override
    {
        sim::Guest &g = *g_runner->guest;
        // Reloading before each call means a case never starts from memory another case changed.
        g.reload();
        uint64_t status = 0;
        if (!g.call(g_runner->run_fn, {e_.suite, e_.kase}, &status)) {
            FAIL() << "the case did not return:\n" << g.last_error();
            return;
        }
        uint64_t log_addr = 0;
        std::string log;
        // The log is fetched only if the log call returns; if it does not, the failure messages
        // below carry an empty log.
        if (g.call(g_runner->log_fn, {}, &log_addr))
            log = g.read_string((uint32_t)log_addr);
        if (e_.must_fail) {
            // A case of the harness's own that must be reported failed.
            ASSERT_EQ((int32_t)(uint32_t)status, 1) << "a case that must fail was not reported failed:\n" << log;
            std::string why = karvo::test::ktest_check_expected_log(*e_.must_fail, log);
            EXPECT_EQ(why, "") << log;
            return;
        }
        // The guest reports 0 for pass, 1 for fail, 2 for skip and -1 for a suite and case pair it
        // does not know.
        switch ((int32_t)(uint32_t)status) {
        case 0:
            return;
        case 1:
            FAIL() << log;
            return;
        case 2:
            GTEST_SKIP() << log;
            return;
        case -1:
            FAIL() << "no such case in the image";
            return;
        default:
            FAIL() << "unexpected status " << (int32_t)(uint32_t)status << "\n" << log;
        }
    }

private:
    Entry e_;
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ktest-runner IMAGE [gtest flags]\n");
        return 2;
    }
    std::string image = argv[1];
    // What follows the image belongs to GoogleTest.
    argv[1] = argv[0];
    argc--;
    argv++;
    testing::InitGoogleTest(&argc, argv);

    Runner runner;
    g_runner = &runner;
    std::string error;
    runner.guest = sim::Guest::open(image, &error);
    uint32_t list_fn = 0;
    if (!runner.guest) {
        std::fprintf(stderr, "ktest-runner: %s\n", error.c_str());
        return 2;
    }
    if (!runner.guest->symbol("ktest_bare_list", &list_fn) || !runner.guest->symbol("ktest_bare_run", &runner.run_fn) ||
        !runner.guest->symbol("ktest_bare_log", &runner.log_fn)) {
        std::fprintf(stderr, "ktest-runner: %s has no ktest runtime\n", image.c_str());
        return 2;
    }
    uint64_t list_addr = 0;
    if (!runner.guest->call(list_fn, {}, &list_addr)) {
        std::fprintf(stderr, "ktest-runner: listing the cases failed:\n%s\n", runner.guest->last_error().c_str());
        return 2;
    }
    // Each listed line is "suite<TAB>case"; lines without a tab are skipped.
    std::istringstream lines(runner.guest->read_string((uint32_t)list_addr));
    std::string line, last_suite;
    unsigned suite = 0, kase = 0;
    bool any = false;
    while (std::getline(lines, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        std::string s = line.substr(0, tab), c = line.substr(tab + 1);
        // A new suite index starts whenever the name differs from the line before, so "a x", "a
        // y", "b z" give (0,0), (0,1), (1,0); this matches the guest only if each suite's cases
        // are listed together.
        if (any && s != last_suite) {
            suite++;
            kase = 0;
        }
        last_suite = s;
        any = true;
        Entry e{suite, kase++, karvo::test::ktest_expected_failure(s, c)};
        // The factory captures the Entry by value, so each registered test builds its own
        // KtestCase.
        testing::RegisterTest(s.c_str(), c.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                              [e]() -> testing::Test * { return new KtestCase(e); });
    }
    // An image that lists nothing exits with 2 instead of reporting zero tests as a pass.
    if (!any) {
        std::fprintf(stderr, "ktest-runner: %s lists no cases\n", image.c_str());
        return 2;
    }
    return karvo::test::run_all_tests();
}
