// The capability fix-ups after an id change, by kind, and the secure bits
// that change them.
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/ktest.h>

namespace {

kernel_cap_t set(u32 lo, u32 hi)
{
    return (kernel_cap_t){{lo, hi}};
}

bool same(kernel_cap_t a, kernel_cap_t b)
{
    return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1];
}

struct cred ids(uid_t uid, uid_t euid, uid_t suid, uid_t fsuid)
{
    struct cred c = {};
    c.uid = uid;
    c.euid = euid;
    c.suid = suid;
    c.fsuid = fsuid;
    c.cap_permitted = set(0xfff, 0x3);
    c.cap_effective = set(0xfff, 0x3);
    c.cap_inheritable = set(0x0f0, 0);
    c.cap_ambient = set(0x030, 0);
    c.cap_bset = CAP_FULL_SET;
    c.user_ns = &init_user_ns;
    return c;
}

} // namespace

static void setuid_fixups_by_kind(struct ktest *t)
{
    const kernel_cap_t full = set(0xfff, 0x3), none = set(0, 0), amb = set(0x030, 0), some = set(0x00f, 0);
    static const struct {
        uid_t o[3], n[3];   // uid, euid, suid before and after
        unsigned securebits;
        int kind;
        kernel_cap_t old_eff, perm, eff, ambient;
    } cases[] = {
        // Leaving root entirely: everything goes ...
        {{0, 0, 0}, {1000, 1000, 1000}, 0, 1, full, none, none, none},
        // ... unless the capabilities are kept: then effective and ambient go.
        {{0, 0, 0}, {1000, 1000, 1000}, SECBIT_KEEP_CAPS, 4, full, full, none, none},
        // One root id left: only the effective set follows the effective id.
        {{0, 0, 0}, {0, 1000, 0}, 0, 2, full, full, none, amb},
        // Back to effective root: effective becomes the permitted set.
        {{1000, 1000, 0}, {1000, 0, 0}, 0, 4, some, full, full, amb},
        // Nothing at all with the fix-ups switched off.
        {{0, 0, 0}, {1000, 1000, 1000}, SECBIT_NO_SETUID_FIXUP, 1, full, full, full, amb},
        // Non-root to non-root changes nothing.
        {{1000, 1000, 1000}, {1001, 1001, 1001}, 0, 2, some, full, some, amb},
    };
    for (const auto &k : cases) {
        struct cred old = ids(k.o[0], k.o[1], k.o[2], k.o[1]);
        old.securebits = k.securebits;
        old.cap_effective = k.old_eff;
        struct cred nw = old;
        nw.uid = k.n[0];
        nw.euid = k.n[1];
        nw.suid = k.n[2];
        KTEST_EXPECT_EQ(t, cap_task_fix_setuid(&nw, &old, k.kind), 0);
        KTEST_EXPECT_TRUE(t, same(nw.cap_permitted, k.perm));
        KTEST_EXPECT_TRUE(t, same(nw.cap_effective, k.eff));
        KTEST_EXPECT_TRUE(t, same(nw.cap_ambient, k.ambient));
    }
    struct cred old = ids(0, 0, 0, 0), nw = old;
    KTEST_EXPECT_EQ(t, cap_task_fix_setuid(&nw, &old, 3), -EINVAL);
    KTEST_EXPECT_EQ(t, cap_task_fix_setuid(&nw, &old, 16), -EINVAL);
}

// The filesystem capabilities are 0-4, 9, 27 and 32, and only they follow
// the filesystem uid.
static void fsuid_fixup_moves_the_filesystem_capabilities(struct ktest *t)
{
    struct cred old = ids(0, 0, 0, 0);
    old.cap_permitted = CAP_FULL_SET;
    old.cap_effective = CAP_FULL_SET;
    struct cred nw = old;
    nw.fsuid = 1000;
    KTEST_EXPECT_EQ(t, cap_task_fix_setuid(&nw, &old, 8), 0);
    KTEST_EXPECT_TRUE(t, same(nw.cap_effective, set(~0x0800021Fu, 0x3e)));

    // And back: only those the permitted set holds return.
    struct cred back_old = nw;
    back_old.cap_permitted = set(0x00000003u, 0x1);
    struct cred back = back_old;
    back.fsuid = 0;
    back.cap_effective = set(0, 0);
    KTEST_EXPECT_EQ(t, cap_task_fix_setuid(&back, &back_old, 8), 0);
    KTEST_EXPECT_TRUE(t, same(back.cap_effective, set(0x3, 0x1)));

    // An unchanged root filesystem id leaves the set alone.
    struct cred same_old = ids(0, 0, 0, 0), same_new = same_old;
    KTEST_EXPECT_EQ(t, cap_task_fix_setuid(&same_new, &same_old, 8), 0);
    KTEST_EXPECT_TRUE(t, same(same_new.cap_effective, same_old.cap_effective));
}

static const struct ktest_case transition_cases[] = {
    KTEST_CASE(setuid_fixups_by_kind),
    KTEST_CASE(fsuid_fixup_moves_the_filesystem_capabilities),
    {},
};

KTEST_SUITE(cap_transitions, transition_cases);
