/*
 * The process-control call from user mode, run as process 1: every option's
 * refusals from one table, then the settings that must read back as they
 * were written (name, parent-death signal, dumpable mode, timer slack,
 * machine-check policy, huge-page default, subreaper, no-new-privileges)
 * and the layout changes with and without the resource capability.
 * Prints KTAP; the exit status is ktap_status().
 */
#include <errno.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "ktap.h"

int prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5);
int setresuid(uid_t r, uid_t e, uid_t s);

/* An address no program maps: the first page. */
#define BAD_PTR 16ul

/* The call's result, or minus errno when it failed. */
static long pr(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
    errno = 0;
    long r = prctl(option, a2, a3, a4, a5);
    return r == -1 && errno ? -errno : r;
}

static int refusals_table(void)
{
    static const struct {
        int option;
        unsigned long a2, a3, a4, a5;
        long want;
    } cases[] = {
        /* Numbers the call does not know. */
        {0, 0, 0, 0, 0, -EINVAL},
        {5, 0, 0, 0, 0, -EINVAL},
        {6, 0, 0, 0, 0, -EINVAL},
        {9, 0, 0, 0, 0, -EINVAL},
        {12, 0, 0, 0, 0, -EINVAL},
        {17, 0, 0, 0, 0, -EINVAL},
        {20, 0, 0, 0, 0, -EINVAL},
        {25, 0, 0, 0, 0, -EINVAL},
        {26, 0, 0, 0, 0, -EINVAL},
        {31, 0, 0, 0, 0, -EINVAL},
        {32, 0, 0, 0, 0, -EINVAL},
        {40, 0, 0, 0, 0, -EINVAL},
        {43, 0, 0, 0, 0, -EINVAL},
        {44, 0, 0, 0, 0, -EINVAL},
        {48, 0, 0, 0, 0, -EINVAL},
        {1000, 0, 0, 0, 0, -EINVAL},
        /* Out-of-range values. */
        {1, 129, 0, 0, 0, -EINVAL},
        {1, 0xffffffff, 0, 0, 0, -EINVAL},
        {4, 2, 0, 0, 0, -EINVAL},
        {14, 1, 0, 0, 0, -EINVAL},
        {22, 0, 0, 0, 0, -EINVAL},
        {22, 3, 0, 0, 0, -EINVAL},
        {33, 2, 0, 0, 0, -EINVAL},
        {33, 0, 1, 0, 0, -EINVAL},
        {33, 1, 0, 1, 0, -EINVAL},
        {33, 1, 0, 0, 1, -EINVAL},
        {34, 1, 0, 0, 0, -EINVAL},
        {34, 0, 0, 0, 1, -EINVAL},
        {38, 2, 0, 0, 0, -EINVAL},
        {38, 0, 0, 0, 0, -EINVAL},
        {38, 1, 1, 0, 0, -EINVAL},
        {39, 1, 0, 0, 0, -EINVAL},
        {41, 1, 1, 0, 0, -EINVAL},
        {42, 0, 0, 1, 0, -EINVAL},
        /* Bad pointers. */
        {2, BAD_PTR, 0, 0, 0, -EFAULT},
        {15, BAD_PTR, 0, 0, 0, -EFAULT},
        {16, BAD_PTR, 0, 0, 0, -EFAULT},
        {37, BAD_PTR, 0, 0, 0, -EFAULT},
        /* The layout: stray arguments, an unknown sub-option, addresses outside the user range. */
        {35, 7, 0x10000, 0, 1, -EINVAL},
        {35, 7, 0x10000, 1, 0, -EINVAL},
        {35, 14, 0, 0, 0, -EINVAL},
        {35, 15, 0, 0, 0, -EINVAL},
        {35, 99, 0x10000, 0, 0, -EINVAL},
        {35, 1, 0x80000000, 0, 0, -EINVAL},
        {35, 1, 0, 0, 0, -EINVAL},
        {35, 12, 0x10000, 177, 0, -EINVAL},
        {35, 12, BAD_PTR, 8, 0, -EFAULT},
        {35, 13, 999, 0, 0, -EBADF},
        /* Fixed answers. */
        {13, 0, 0, 0, 0, 0},
        {14, 0, 0, 0, 0, 0},
    };
    int ok = 1;
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        long got = pr(cases[i].option, cases[i].a2, cases[i].a3, cases[i].a4, cases[i].a5);
        if (got != cases[i].want) {
            ktap_diag("option %d (%#lx, %#lx, %#lx, %#lx): %ld, want %ld", cases[i].option, cases[i].a2,
                      cases[i].a3, cases[i].a4, cases[i].a5, got, cases[i].want);
            ok = 0;
        }
    }
    return ok;
}

static int capability_options_come_first(void)
{
    /* Keep-capabilities and the bounding set are the capability rules'
     * options: they answer through this call. */
    CHECK(pr(8, 1, 0, 0, 0) == 0);
    CHECK(pr(7, 0, 0, 0, 0) == 1);
    CHECK(pr(8, 0, 0, 0, 0) == 0);
    CHECK(pr(7, 0, 0, 0, 0) == 0);
    CHECK(pr(8, 2, 0, 0, 0) == -EINVAL);
    CHECK(pr(23, 0, 0, 0, 0) == 1);
    return 1;
}

static int name_is_cut_to_fifteen_bytes(void)
{
    char old[16], got[16];
    CHECK(pr(16, (unsigned long)old, 0, 0, 0) == 0);
    CHECK(pr(15, (unsigned long)"abcdefghijklmnopqrst", 0, 0, 0) == 0);
    memset(got, 'x', sizeof(got));
    CHECK(pr(16, (unsigned long)got, 0, 0, 0) == 0);
    CHECK(memcmp(got, "abcdefghijklmno", 16) == 0);
    CHECK(pr(15, (unsigned long)"init", 0, 0, 0) == 0);
    CHECK(pr(16, (unsigned long)got, 0, 0, 0) == 0);
    CHECK(strcmp(got, "init") == 0);
    /* A name that failed to copy leaves the old one. */
    CHECK(pr(15, BAD_PTR, 0, 0, 0) == -EFAULT);
    CHECK(pr(16, (unsigned long)got, 0, 0, 0) == 0 && strcmp(got, "init") == 0);
    CHECK(pr(15, (unsigned long)old, 0, 0, 0) == 0);
    return 1;
}

static int settings_read_back(void)
{
    static const struct {
        int set;
        unsigned long value;
        int get;
        int by_pointer;
        long want;
    } cases[] = {
        {1, 128, 2, 1, 128},
        {1, 9, 2, 1, 9},
        {1, 0, 2, 1, 0},
        {4, 0, 3, 0, 0},
        {4, 1, 3, 0, 1},
        {29, 50000, 30, 0, 50000},
        {29, 0xfffffffful, 30, 0, 0xfffffffful},
        {41, 1, 42, 0, 1},
        {41, 0, 42, 0, 0},
        {36, 7, 37, 1, 1},
        {36, 0, 37, 1, 0},
    };
    int ok = 1;
    for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        int out = -1;
        long set = pr(cases[i].set, cases[i].value, 0, 0, 0);
        long got = cases[i].by_pointer ? pr(cases[i].get, (unsigned long)&out, 0, 0, 0) : pr(cases[i].get, 0, 0, 0, 0);
        if (cases[i].by_pointer && got == 0)
            got = out;
        if (set != 0 || got != cases[i].want) {
            ktap_diag("option %d with %#lx: %ld, then option %d: %ld, want %ld", cases[i].set, cases[i].value, set,
                      cases[i].get, got, cases[i].want);
            ok = 0;
        }
    }
    pr(29, 0, 0, 0, 0);
    return ok;
}

static int timer_slack_zero_restores_the_start(void)
{
    long start = pr(30, 0, 0, 0, 0);
    CHECK(start > 0);
    CHECK(pr(29, 12345, 0, 0, 0) == 0 && pr(30, 0, 0, 0, 0) == 12345);
    CHECK(pr(29, 0, 0, 0, 0) == 0);
    CHECK(pr(30, 0, 0, 0, 0) == start);
    return 1;
}

static int machine_check_policy(void)
{
    static const struct {
        unsigned long a2, a3;
        long result, then;
    } steps[] = {
        {1, 1, 0, 1},        /* early */
        {1, 0, 0, 0},        /* late */
        {1, 1, 0, 1},
        {1, 7, -EINVAL, 1},  /* refused, but the choice stays made */
        {1, 2, 0, 2},        /* back to the system default */
        {1, 0, 0, 0},
        {0, 0, 0, 2},        /* cleared */
    };
    CHECK(pr(34, 0, 0, 0, 0) == 2);
    int ok = 1;
    for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        long r = pr(33, steps[i].a2, steps[i].a3, 0, 0);
        long then = pr(34, 0, 0, 0, 0);
        if (r != steps[i].result || then != steps[i].then) {
            ktap_diag("step %u (%lu, %lu): %ld then %ld, want %ld then %ld", i, steps[i].a2, steps[i].a3, r, then,
                      steps[i].result, steps[i].then);
            ok = 0;
        }
    }
    return ok;
}

static int no_new_privileges_sticks(void)
{
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        if (pr(39, 0, 0, 0, 0) != 0)
            _exit(1);
        if (pr(38, 1, 0, 0, 0) != 0 || pr(39, 0, 0, 0, 0) != 1)
            _exit(2);
        /* There is no way back. */
        if (pr(38, 0, 0, 0, 0) != -EINVAL || pr(39, 0, 0, 0, 0) != 1)
            _exit(3);
        int grandchild = fork();
        if (grandchild == 0)
            _exit(pr(39, 0, 0, 0, 0) == 1 ? 0 : 4);
        int status;
        if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild)
            _exit(5);
        _exit(WEXITSTATUS(status));
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(pr(39, 0, 0, 0, 0) == 0);
    return 1;
}

static int layout_needs_the_resource_capability(void)
{
    /* With it: the whole-map sub-option is not taken, and the heap end at
     * or below the end of the data is refused. */
    CHECK(pr(35, 14, 0x10000, 0, 0) == -EINVAL);
    unsigned long auxv[4] = {6, 4096, 0, 0};
    CHECK(pr(35, 12, (unsigned long)auxv, sizeof(auxv), 0) == 0);
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        /* Leaving root drops every capability. */
        if (setresuid(1000, 1000, 1000))
            _exit(1);
        if (pr(35, 14, 0x10000, 0, 0) != -EPERM)
            _exit(2);
        if (pr(35, 7, 0x10000, 0, 0) != -EPERM)
            _exit(3);
        _exit(0);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return 1;
}

/* A process that becomes a subreaper after its child was forked still
 * adopts that child's orphans. */
static int subreaper_mark_reaches_existing_children(void)
{
    int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        int me = getpid(), go[2];
        if (pipe(go))
            _exit(1);
        int mid = fork();
        if (mid == 0) {
            char c;
            if (read(go[0], &c, 1) != 1)
                _exit(1);
            int leaf = fork();
            if (leaf == 0) {
                for (int i = 0; i < 1000 && getppid() != me; i++)
                    sleep_ms(1);
                _exit(getppid() == me ? 0 : 1);
            }
            _exit(leaf > 0 ? 0 : 1);
        }
        if (mid < 0 || pr(36, 1, 0, 0, 0) != 0 || write(go[1], "g", 1) != 1)
            _exit(2);
        int status, bad = 0;
        for (int i = 0; i < 2; i++)
            if (waitpid(-1, &status, 0) < 0 || status != 0)
                bad = 1;
        _exit(bad ? 3 : 0);
    }
    int status;
    CHECK(waitpid(pid, &status, 0) == pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return 1;
}

int main(void);

static int heap_end_below_the_data_is_refused(void)
{
    /* The program's code lies below the end of its data. */
    CHECK(pr(35, 7, (unsigned long)main, 0, 0) == -EINVAL);
    return 1;
}

int main(void)
{
    static const struct {
        int (*fn)(void);
        const char *name;
    } cases[] = {
#define C(f) {f, #f}
        C(refusals_table),
        C(capability_options_come_first),
        C(name_is_cut_to_fifteen_bytes),
        C(settings_read_back),
        C(timer_slack_zero_restores_the_start),
        C(machine_check_policy),
        C(no_new_privileges_sticks),
        C(layout_needs_the_resource_capability),
        C(heap_end_below_the_data_is_refused),
        C(subreaper_mark_reaches_existing_children),
#undef C
    };
    int n = sizeof(cases) / sizeof(cases[0]);
    ktap_plan(n);
    for (int i = 0; i < n; i++)
        ktap_result(cases[i].fn(), cases[i].name);
    return ktap_status();
}
