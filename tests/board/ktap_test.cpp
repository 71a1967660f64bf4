// board_ktap: the kernel's test build (karvo-test.elf) booted on the board;
// the KTAP its suites print becomes one GoogleTest result per case.
//
//   board_ktap --boot LOG [--seed N]     boots the image until its suites end
//              [--one-cpu]               and keeps the console in LOG; with
//                                        --one-cpu CPU 1 is left out
//   board_ktap --log LOG [gtest flags]   one test per case linked into the
//                                        image, judged by the KTAP in LOG
//   --kernel ELF first                   another test build than karvo-test.elf
//
// The cases are listed from the image's own suite table, so a case that the
// run never reported (a crash, a lost line) fails by name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "../gtest_skip.h"
#include "../ktest_expected.h"
#include "core/elf.h"
#include "kernel_board.h"
#include "ktap.h"

namespace karvo::test {
namespace {

// The whole run: the boot, every suite, and the console at a slow pace.
constexpr uint64_t kRunLimit = 60'000'000'000ull;

std::string g_log_path;
KtapReport g_report;
std::string g_console;

std::vector<std::string> console_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        // "[    0.000000] " before each line of the log.
        size_t close = l.find("] ");
        if (!l.empty() && l[0] == '[' && close != std::string::npos &&
            l.find_first_not_of(" 0123456789.", 1) == close)
            l.erase(0, close + 2);
        out.push_back(l);
    }
    return out;
}

// ------------------------------------------------------ the image's suites
struct ImageCase {
    std::string suite, kase;
};

class ImageReader {
public:
    bool load(const std::string &path, std::string *error)
    {
        *error = img_.load(path);
        return error->empty();
    }
    bool lookup(const std::string &name, uint32_t *v) const { return img_.lookup(name, v); }
    bool u32(uint32_t va, uint32_t *out) const
    {
        uint8_t b[4];
        for (int i = 0; i < 4; i++)
            if (!byte(va + i, &b[i]))
                return false;
        *out = b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
        return true;
    }
    std::string str(uint32_t va) const
    {
        std::string s;
        uint8_t c;
        while (s.size() < 256 && byte(va + (uint32_t)s.size(), &c) && c)
            s.push_back((char)c);
        return s;
    }

private:
    bool byte(uint32_t va, uint8_t *out) const
    {
        for (const sim::ElfSegment &s : img_.segments()) {
            if (va >= s.vaddr && va - s.vaddr < s.memsz) {
                uint32_t off = va - s.vaddr;
                *out = off < s.data.size() ? s.data[off] : 0;
                return true;
            }
        }
        return false;
    }
    sim::ElfImage img_;
};

// struct ktest_suite { name, cases, init, exit }; struct ktest_case { name, run }.
bool image_cases(const std::string &path, std::vector<ImageCase> *out, std::string *error)
{
    ImageReader r;
    if (!r.load(path, error))
        return false;
    uint32_t start = 0, stop = 0;
    if (!r.lookup("__start_ktest_suites", &start) || !r.lookup("__stop_ktest_suites", &stop)) {
        *error = path + " has no ktest suite table";
        return false;
    }
    for (uint32_t p = start; p < stop; p += 4) {
        uint32_t suite = 0, name = 0, cases = 0;
        if (!r.u32(p, &suite) || !r.u32(suite, &name) || !r.u32(suite + 4, &cases)) {
            *error = "unreadable suite table";
            return false;
        }
        std::string sname = r.str(name);
        for (uint32_t c = cases;; c += 8) {
            uint32_t cname = 0, run = 0;
            if (!r.u32(c, &cname) || !r.u32(c + 4, &run)) {
                *error = "unreadable case table of " + sname;
                return false;
            }
            if (!run)
                break;
            out->push_back({sname, r.str(cname)});
        }
    }
    return true;
}

// --------------------------------------------------------------- the tests
class KtapCaseTest : public testing::Test {
public:
    explicit KtapCaseTest(ImageCase c) : c_(std::move(c)) {}

    void TestBody() override
    {
        const KtapSuite *s = g_report.suite(c_.suite);
        ASSERT_NE(s, nullptr) << "suite " << c_.suite << " not reported; the console ends:\n" << tail();
        const KtapCase *k = nullptr;
        for (const KtapCase &c : s->cases)
            if (c.name == c_.kase)
                k = &c;
        ASSERT_NE(k, nullptr) << "case not reported; the console ends:\n" << tail();
        if (const KtestExpectedFailure *e = ktest_expected_failure(c_.suite, c_.kase)) {
            ASSERT_FALSE(k->ok) << "a case that must fail was reported \"ok\"\n" << k->diagnostics;
            EXPECT_EQ(ktest_check_expected_log(*e, k->diagnostics), "") << k->diagnostics;
            return;
        }
        if (k->skipped)
            GTEST_SKIP() << k->skip_reason << "\n" << k->diagnostics;
        EXPECT_TRUE(k->ok) << k->diagnostics;
    }

private:
    std::string tail() const
    {
        return g_console.size() > 3000 ? g_console.substr(g_console.size() - 3000) : g_console;
    }
    ImageCase c_;
};

// The report as a whole follows KTAP and agrees with its own totals.
class KtapFormatTest : public testing::Test {
public:
    void TestBody() override
    {
        EXPECT_TRUE(g_report.version);
        std::string errors;
        for (const std::string &e : g_report.errors)
            errors += e + "\n";
        EXPECT_EQ(errors, "");
        unsigned passed = 0, failed = 0, skipped = 0;
        for (const KtapSuite &s : g_report.suites)
            for (const KtapCase &c : s.cases)
                (c.skipped ? skipped : c.ok ? passed : failed)++;
        char want[96];
        std::snprintf(want, sizeof(want), "\n# ktest: %u passed, %u failed, %u skipped\n", passed, failed, skipped);
        std::string plain;
        for (const std::string &l : console_lines(g_console))
            plain += l + "\n";
        EXPECT_NE(plain.find(want), std::string::npos) << want;
    }
};

std::string g_kernel = KARVO_TEST_KERNEL_ELF;

// The simulator is deterministic whichever engine runs the code: the same
// boot must print the same bytes.
int same_console(const std::string &out, const std::string &other_path)
{
    std::ifstream in(other_path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string other = text.str();
    if (!in || other.empty()) {
        std::fprintf(stderr, "board_ktap: no console to compare with in %s\n", other_path.c_str());
        return 1;
    }
    if (out == other)
        return 0;
    size_t at = 0;
    while (at < out.size() && at < other.size() && out[at] == other[at])
        at++;
    size_t line = (size_t)std::count(out.begin(), out.begin() + (long)at, '\n') + 1;
    std::fprintf(stderr, "board_ktap: the console differs from %s at byte %zu (line %zu): %zu against %zu bytes\n",
                 other_path.c_str(), at, line, out.size(), other.size());
    return 1;
}

int boot(const std::string &log_path, uint64_t seed, bool translate, bool one_cpu, const std::string &same_as,
         const std::string &append)
{
    BootSetup setup;
    setup.seed = seed;
    setup.kernel = g_kernel;
    setup.cmdline = "earlycon=uart,mmio32,0x10406800 console=ttyS0,115200";
    // Both CPUs by default; some cases run only while CPU 1 is absent.
    if (one_cpu)
        setup.cmdline += " nr_cpus=1";
    // Extra words shift every later step's timing as a build on another
    // host does (its version line differs), which a seed alone does not.
    if (!append.empty())
        setup.cmdline += " " + append;
    setup.cmdline_given = true;
    setup.insn_limit = kRunLimit;
    setup.test_irq = true;   // the interrupt suites drive lines through it
    setup.translate = translate;
    KernelBoard k(setup);
    std::string error;
    if (!k.power_on(&error)) {
        std::fprintf(stderr, "board_ktap: %s\n", error.c_str());
        return 1;
    }
    sim::RunResult r = k.run_to("ktest_ktap_finished");
    std::ofstream(log_path) << k.console();
    if (r.kind != sim::RunResult::Kind::StopPc) {
        // The board's report up to its backtrace; the instruction trace
        // after it is too long for a test log.
        std::string why = describe(r);
        size_t trace = why.find("  last ");
        if (trace != std::string::npos)
            why.erase(trace);
        const std::string out = k.console();
        std::fprintf(stderr, "board_ktap: the suites did not run to their end: %s\nthe console ends:\n%s\n",
                     why.c_str(), out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
        return 1;
    }
    std::printf("%s", k.console().c_str());
    if (!same_as.empty())
        return same_console(k.console(), same_as);
    return 0;
}

} // namespace
} // namespace karvo::test

int main(int argc, char **argv)
{
    using namespace karvo::test;
    if (argc >= 3 && std::string(argv[1]) == "--kernel") {
        g_kernel = argv[2];
        argv[2] = argv[0];
        argc -= 2;
        argv += 2;
    }
    if (argc >= 3 && std::string(argv[1]) == "--boot") {
        uint64_t seed = 0;
        bool translate = true, one_cpu = false;
        std::string same_as, append;
        for (int i = 3; i < argc; i++) {
            std::string a = argv[i];
            if (a == "--seed" && i + 1 < argc)
                seed = std::strtoull(argv[++i], nullptr, 0);
            else if (a == "--no-translate")
                translate = false;
            else if (a == "--one-cpu")
                one_cpu = true;
            else if (a == "--same-as" && i + 1 < argc)
                same_as = argv[++i];
            else if (a == "--append" && i + 1 < argc)
                append = argv[++i];
        }
        return boot(argv[2], seed, translate, one_cpu, same_as, append);
    }
    if (argc < 3 || std::string(argv[1]) != "--log") {
        std::fprintf(stderr, "usage: board_ktap --boot LOG [--seed N] [--no-translate] [--one-cpu] [--same-as LOG] [--append WORDS] | --log LOG [gtest flags]\n");
        return 2;
    }
    g_log_path = argv[2];
    argv[2] = argv[0];
    argc -= 2;
    argv += 2;
    testing::InitGoogleTest(&argc, argv);

    std::vector<ImageCase> cases;
    std::string error;
    if (!image_cases(g_kernel, &cases, &error)) {
        std::fprintf(stderr, "board_ktap: %s\n", error.c_str());
        return 2;
    }
    std::ifstream in(g_log_path);
    std::stringstream text;
    text << in.rdbuf();
    g_console = text.str();
    g_report = parse_ktap(console_lines(g_console));

    testing::RegisterTest("KtapReport", "FollowsTheFormat", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test * { return new KtapFormatTest(); });
    for (const ImageCase &c : cases)
        testing::RegisterTest(c.suite.c_str(), c.kase.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                              [c]() -> testing::Test * { return new KtapCaseTest(c); });
    return run_all_tests();
}
