// nanosleep from user mode, through the exception fixture: the o32 entry
// reaches it through the call table, the request in the user's data page.
#include <karvo/errno.h>
#include <karvo/ktest.h>
#include <karvo/string.h>
#include <karvo/time64.h>
#include "tfix.h"

TFIX_PROG(u_sys);

namespace {

constexpr unsigned long kNanosleep = 4166;
constexpr unsigned long REQ = TFIX_UDATA + 0x800;
constexpr unsigned long REM = TFIX_UDATA + 0x900;

struct result {
    long v0;
    unsigned long a3;
};

long user_call(unsigned long nr, unsigned long a0, unsigned long a1)
{
    struct tfix_uregs u = {};
    tfix_ureg(&u, 2, nr);
    tfix_ureg(&u, 4, a0);
    tfix_ureg(&u, 5, a1);
    tfix_ureg(&u, 16, TFIX_UDATA);
    struct tfix_exit ex;
    TFIX_USER(u_sys, &u, &ex);
    struct result r = {-9999, 9};
    if (ex.kind == TFIX_EXIT_SYSCALL)
        memcpy(&r, tfix_kaddr(TFIX_UDATA), sizeof(r));
    return r.a3 ? -r.v0 : r.v0;
}

} // namespace

// Requests that are not a time are refused before any sleep; the remaining
// time is not written.
TFIX_CASE(nanosleep_refuses_what_is_not_a_time)
{
    const struct timespec bad[] = {
        {0, 1000000000},
        {0, -1},
        {-1, 0},
        {5, (s32)0x80000000},
    };
    // A request the user cannot read.  (The first run also lays out the
    // user pages that the requests below are written into.)
    KTEST_EXPECT_EQ(t, user_call(kNanosleep, TFIX_UHOLE, REM), (long)-EFAULT);
    KTEST_EXPECT_EQ(t, user_call(kNanosleep, TFIX_UHOLE - 4, 0), (long)-EFAULT);
    for (const struct timespec &ts : bad) {
        memcpy(tfix_kaddr(REQ), &ts, sizeof(ts));
        memset(tfix_kaddr(REM), 0x5a, 8);
        KTEST_EXPECT_EQ(t, user_call(kNanosleep, REQ, REM), (long)-EINVAL);
        KTEST_EXPECT_EQ(t, *(u32 *)tfix_kaddr(REM), 0x5a5a5a5au);
    }
}

static const struct ktest_case nanosleep_user_cases[] = {
    KTEST_CASE(nanosleep_refuses_what_is_not_a_time),
    {},
};
KTEST_SUITE(nanosleep_user, nanosleep_user_cases);
