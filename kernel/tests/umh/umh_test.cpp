// Helper programs and module requests in the booted test build, from
// process 1 (helpers are enabled before the init calls run): the refusals
// that need no program, and a request answered by the fixture's
// /sbin/modprobe, which records its arguments and environment.
#include <karvo/atomic.h>
#include <karvo/binfmts.h>
#include <karvo/errno.h>
#include <karvo/kmod.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include <karvo/umh.h>
#include <karvo/vmalloc.h>

extern "C" {
extern atomic_t kmod_concurrent;
extern int karvo_fixture_planted __weak;
}

namespace {

struct saved_path {
    char path[KMOD_PATH_LEN];
    saved_path() { memcpy(path, modprobe_path, sizeof(path)); }
    ~saved_path() { memcpy(modprobe_path, path, sizeof(path)); }
};

void empty_modprobe_path_asks_nothing(struct ktest *t)
{
    saved_path keep;
    modprobe_path[0] = '\0';
    KTEST_EXPECT_EQ(t, request_module("anything-at-all"), 0);
}

void module_names_of_60_characters_are_refused(struct ktest *t)
{
    saved_path keep;
    // A helper that cannot exist: a name that is not refused reaches it
    // and fails there instead.
    (void)strscpy(modprobe_path, "/no/such/modprobe", sizeof(modprobe_path));
    char name[61];
    memset(name, 'm', 60);
    name[60] = '\0';
    KTEST_EXPECT_EQ(t, request_module("%s", name), -ENAMETOOLONG);
    name[59] = '\0';
    KTEST_EXPECT_NE(t, request_module("%s", name), -ENAMETOOLONG);
}

void runaway_requests_are_cut(struct ktest *t)
{
    saved_path keep;
    (void)strscpy(modprobe_path, "/no/such/modprobe", sizeof(modprobe_path));
    int limit = max_threads / 2 < 50 ? max_threads / 2 : 50;
    int before = atomic_read(&kmod_concurrent);
    atomic_set(&kmod_concurrent, limit);
    int ret = request_module("runaway");
    atomic_set(&kmod_concurrent, before);
    KTEST_EXPECT_EQ(t, ret, -ENOMEM);
}

int cleanups;

void count_cleanup(struct subprocess_info *)
{
    cleanups++;
}

void disabled_helpers_refuse_and_clean_up(struct ktest *t)
{
    static char *argv[] = {(char *)"/no/such/helper", nullptr};
    static char *envp[] = {nullptr};
    cleanups = 0;
    __usermodehelper_set_disable_depth(HELPERS_DISABLED);
    struct subprocess_info *info =
        call_usermodehelper_setup(argv[0], argv, envp, GFP_KERNEL, nullptr, count_cleanup, nullptr);
    KTEST_ASSERT_NOT_NULL(t, info);
    int ret = call_usermodehelper_exec(info, HELPER_WAIT_PROC);
    __usermodehelper_set_disable_depth(HELPERS_ENABLED);
    KTEST_EXPECT_EQ(t, ret, -EBUSY);
    KTEST_EXPECT_EQ(t, cleanups, 1);
}

bool file_says(const char *path, const char *want, char *got, size_t got_len)
{
    void *buf = nullptr;
    loff_t size = 0;
    got[0] = '\0';
    if (kernel_read_file_from_path(path, &buf, &size, 0, READING_UNKNOWN))
        return false;
    size_t n = (size_t)size < got_len - 1 ? (size_t)size : got_len - 1;
    memcpy(got, buf, n);
    got[n] = '\0';
    vfree(buf);
    return strstr(got, want) != nullptr;
}

void modprobe_gets_quiet_name_and_fixed_environment(struct ktest *t)
{
    if (!&karvo_fixture_planted || !karvo_fixture_planted) {
        ktest_skip(t, "the fixture's /sbin/modprobe is not planted in this image");
        return;
    }
    KTEST_ASSERT_EQ(t, request_module("char-major-%d-%d", 4, 64), 0);
    char got[512];
    KTEST_EXPECT_TRUE(t, file_says("/tmp/modprobe.log", "-q -- char-major-4-64\n", got, sizeof(got)));
    static const char *const vars[] = {"HOME=/\n", "PATH=/sbin:/usr/sbin:/bin:/usr/bin\n", "TERM=karvo\n"};
    for (const char *var : vars)
        KTEST_EXPECT_TRUE(t, file_says("/tmp/modprobe.env", var, got, sizeof(got)));
}

// What the caller gets back for each way a helper can end, by wait mode:
// the exec's error when it cannot start, else 0 for a caller that waits
// only for the exec, or the helper's wait status for one that waits for its
// exit.  Every row must end: a helper that never reports would hang here.
void helper_results_by_program_and_mode(struct ktest *t)
{
    if (!&karvo_fixture_planted || !karvo_fixture_planted) {
        ktest_skip(t, "the fixture's programs are not planted in this image");
        return;
    }
    static const struct {
        const char *path;
        int mode;
        int want;
    } rows[] = {
        {"/no/such/helper", HELPER_WAIT_PROC, -ENOENT},
        {"/no/such/helper", HELPER_WAIT_EXEC, -ENOENT},
        {"/no/such/helper", HELPER_WAIT_PROC | HELPER_KILLABLE, -ENOENT},
        {"/tests", HELPER_WAIT_PROC, -EACCES},
        {"/tests/crafted/text", HELPER_WAIT_PROC, -ENOEXEC},
        {"/tests/crafted/text", HELPER_WAIT_EXEC, -ENOEXEC},
        {"/tests/true-exit", HELPER_WAIT_PROC, 0},
        {"/tests/exit7.sh", HELPER_WAIT_PROC, 7 << 8},
        {"/tests/exit7.sh", HELPER_WAIT_EXEC, 0},
    };
    static char *envp[] = {(char *)"HOME=/", (char *)"PATH=/sbin:/bin", nullptr};
    for (const auto &row : rows) {
        char *argv[] = {(char *)row.path, nullptr};
        int ret = call_usermodehelper(row.path, argv, envp, row.mode);
        if (ret != row.want) {
            ktest_log_str(t, row.path);
            ktest_log_str(t, ":\n");
        }
        KTEST_EXPECT_EQ(t, ret, row.want);
    }
}

void missing_modprobe_fails_the_request(struct ktest *t)
{
    saved_path keep;
    (void)strscpy(modprobe_path, "/no/such/modprobe", sizeof(modprobe_path));
    KTEST_EXPECT_EQ(t, request_module("char-major-%d-%d", 4, 65), -ENOENT);
}

const struct ktest_case umh_cases[] = {
    KTEST_CASE(empty_modprobe_path_asks_nothing),
    KTEST_CASE(module_names_of_60_characters_are_refused),
    KTEST_CASE(runaway_requests_are_cut),
    KTEST_CASE(disabled_helpers_refuse_and_clean_up),
    KTEST_CASE(modprobe_gets_quiet_name_and_fixed_environment),
    KTEST_CASE(helper_results_by_program_and_mode),
    KTEST_CASE(missing_modprobe_fails_the_request),
    {},
};

} // namespace

KTEST_SUITE(umh, umh_cases);
