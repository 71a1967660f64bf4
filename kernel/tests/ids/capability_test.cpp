// Capability sets, the capability test, the capset rules and the user
// format versions.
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

// A credential that is neither installed nor counted: the rules only read it.
struct cred make_cred(kernel_cap_t eff, kernel_cap_t perm, kernel_cap_t inh, kernel_cap_t bset)
{
    struct cred c = {};
    c.cap_effective = eff;
    c.cap_permitted = perm;
    c.cap_inheritable = inh;
    c.cap_bset = bset;
    c.user_ns = &init_user_ns;
    return c;
}

} // namespace

// Capability 32 and up sit in word 1; every operation works word by word.
static void set_arithmetic(struct ktest *t)
{
    kernel_cap_t c = CAP_EMPTY_SET;
    cap_raise(&c, 0);
    cap_raise(&c, 31);
    cap_raise(&c, 32);
    cap_raise(&c, CAP_LAST_CAP);
    KTEST_EXPECT_EQ(t, c.cap[0], 0x80000001u);
    KTEST_EXPECT_EQ(t, c.cap[1], 0x21u);
    KTEST_EXPECT_TRUE(t, cap_raised(c, 37));
    KTEST_EXPECT_FALSE(t, cap_raised(c, 36));
    cap_lower(&c, 31);
    cap_lower(&c, 37);
    KTEST_EXPECT_TRUE(t, same(c, set(1, 1)));

    static const struct {
        kernel_cap_t a, b, both, either, a_without_b;
        bool a_in_b;
    } cases[] = {
        {set(0, 0), set(0, 0), set(0, 0), set(0, 0), set(0, 0), true},
        {set(0x0f, 0), set(0xff, 0), set(0x0f, 0), set(0xff, 0), set(0, 0), true},
        // The same words crossed: not a subset in either direction.
        {set(1, 0), set(0, 1), set(0, 0), set(1, 1), set(1, 0), false},
        {set(0, 0x3f), set(~0u, 0x1f), set(0, 0x1f), set(~0u, 0x3f), set(0, 0x20), false},
        {set(0x12345678, 0x21), set(~0u, 0x3f), set(0x12345678, 0x21), set(~0u, 0x3f), set(0, 0), true},
    };
    for (const auto &k : cases) {
        KTEST_EXPECT_TRUE(t, same(cap_intersect(k.a, k.b), k.both));
        KTEST_EXPECT_TRUE(t, same(cap_combine(k.a, k.b), k.either));
        KTEST_EXPECT_TRUE(t, same(cap_drop(k.a, k.b), k.a_without_b));
        KTEST_EXPECT_EQ(t, cap_issubset(k.a, k.b), k.a_in_b);
        KTEST_EXPECT_TRUE(t, cap_issubset(k.both, k.a) && cap_issubset(k.a, k.either));
    }

    // Sets built from outside words never carry bits 38 to 63.
    KTEST_EXPECT_TRUE(t, same(cap_from_words(~0u, ~0u), CAP_FULL_SET));
    KTEST_EXPECT_TRUE(t, same(cap_invert(CAP_EMPTY_SET), CAP_FULL_SET));
    KTEST_EXPECT_TRUE(t, cap_isclear(cap_invert(CAP_FULL_SET)));
    KTEST_EXPECT_FALSE(t, cap_isclear(set(0, 1)));
}

static void header_versions(struct ktest *t)
{
    static const struct {
        u32 version;
        int records;
    } cases[] = {
        {0x19980330u, 1}, {0x20071026u, 2}, {0x20080522u, 2},
        {0, 0}, {0x20080523u, 0}, {0x19980331u, 0}, {~0u, 0},
    };
    for (const auto &k : cases)
        KTEST_EXPECT_EQ(t, cap_version_records(k.version), k.records);
    // The user records are three words, in this order.
    KTEST_EXPECT_EQ(t, sizeof(struct __user_cap_data_struct), 12u);
    KTEST_EXPECT_EQ(t, __builtin_offsetof(struct __user_cap_data_struct, permitted), 4u);
    KTEST_EXPECT_EQ(t, __builtin_offsetof(struct __user_cap_data_struct, inheritable), 8u);
    KTEST_EXPECT_EQ(t, sizeof(struct __user_cap_header_struct), 8u);
}

static void capable_reads_the_effective_bit(struct ktest *t)
{
    kernel_cap_t eff = CAP_EMPTY_SET;
    cap_raise(&eff, CAP_SYS_ADMIN);
    cap_raise(&eff, 33);
    struct cred c = make_cred(eff, CAP_FULL_SET, CAP_EMPTY_SET, CAP_FULL_SET);
    KTEST_EXPECT_EQ(t, cap_capable(&c, &init_user_ns, CAP_SYS_ADMIN, 1), 0);
    KTEST_EXPECT_EQ(t, cap_capable(&c, &init_user_ns, 33, 0), 0);
    // Permitted but not effective is not enough.
    KTEST_EXPECT_EQ(t, cap_capable(&c, &init_user_ns, CAP_SETPCAP, 1), -EPERM);
    KTEST_EXPECT_EQ(t, cap_capable(&c, &init_user_ns, 32, 1), -EPERM);
}

// capset's four tests in their order, each failing alone.
static void capset_rules(struct ktest *t)
{
    kernel_cap_t perm = set(0x0000ff00u, 0x3);
    kernel_cap_t inh = set(0x000f0000u, 0);
    kernel_cap_t bset = set(0x00ffffffu, 0x1);
    struct cred old = make_cred(perm, perm, inh, bset);
    old.cap_ambient = set(0x00000100u, 0);
    cap_lower(&old.cap_effective, CAP_SETPCAP);

    static const struct {
        bool setpcap;
        kernel_cap_t eff, inh, perm;
        int ret;
    } cases[] = {
        // Drop everything but one capability: allowed.
        {false, set(0x100, 0), set(0x100, 0), set(0x100, 0), 0},
        // Inheritable from the old permitted set and the old inheritable set.
        {false, set(0, 0), set(0x000f8000u, 0x1), set(0x0000ff00u, 0x3), 0},
        // An inheritable capability the task does not hold needs capability 8 ...
        {false, set(0, 0), set(0x00100000u, 0), perm, -EPERM},
        {true, set(0, 0), set(0x00100000u, 0), perm, 0},
        // ... and never one outside the bounding set (33 is not in it).
        {true, set(0, 0), set(0, 0x2), perm, -EPERM},
        {true, set(0, 0), set(0x01000000u, 0), perm, -EPERM},
        // Permitted only shrinks; effective stays inside the new permitted set.
        {false, set(0, 0), inh, set(0x0001ff00u, 0x3), -EPERM},
        {false, set(0, 0), inh, set(0, 0x4), -EPERM},
        {false, set(0x200, 0), inh, set(0x100, 0), -EPERM},
    };
    for (const auto &k : cases) {
        if (k.setpcap)
            cap_raise(&old.cap_effective, CAP_SETPCAP);
        else
            cap_lower(&old.cap_effective, CAP_SETPCAP);
        struct cred nw = old;
        int ret = cap_capset(&nw, &old, &k.eff, &k.inh, &k.perm);
        KTEST_EXPECT_EQ(t, ret, k.ret);
        if (ret) {
            // A refused request leaves the new record as it was copied.
            KTEST_EXPECT_TRUE(t, same(nw.cap_permitted, old.cap_permitted));
            KTEST_EXPECT_TRUE(t, same(nw.cap_inheritable, old.cap_inheritable));
            continue;
        }
        KTEST_EXPECT_TRUE(t, same(nw.cap_effective, k.eff));
        KTEST_EXPECT_TRUE(t, same(nw.cap_inheritable, k.inh));
        KTEST_EXPECT_TRUE(t, same(nw.cap_permitted, k.perm));
        KTEST_EXPECT_TRUE(t, cap_issubset(nw.cap_ambient, cap_intersect(k.perm, k.inh)));
    }

    // Ambient keeps only what stays both permitted and inheritable.
    struct cred a = make_cred(set(0, 0), set(0x300, 0), set(0x300, 0), CAP_FULL_SET);
    a.cap_ambient = set(0x300, 0);
    struct cred nw = a;
    kernel_cap_t e = set(0, 0), i = set(0x300, 0), p = set(0x100, 0);
    KTEST_EXPECT_EQ(t, cap_capset(&nw, &a, &e, &i, &p), 0);
    KTEST_EXPECT_TRUE(t, same(nw.cap_ambient, set(0x100, 0)));
    i = set(0, 0);
    p = set(0x300, 0);
    nw = a;
    KTEST_EXPECT_EQ(t, cap_capset(&nw, &a, &e, &i, &p), 0);
    KTEST_EXPECT_TRUE(t, cap_isclear(nw.cap_ambient));
}

static const struct ktest_case capability_cases[] = {
    KTEST_CASE(set_arithmetic),
    KTEST_CASE(header_versions),
    KTEST_CASE(capable_reads_the_effective_bit),
    KTEST_CASE(capset_rules),
    {},
};
KTEST_SUITE(capability, capability_cases);
