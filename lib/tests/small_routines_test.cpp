// Small library routines: glob matching, windowed extremes, the OID registry
// and node-mask walks.
#include <karvo/glob.h>
#include <karvo/kernel.h>
#include <karvo/ktest.h>
#include <karvo/nodemask.h>
#include <karvo/oid_registry.h>
#include <karvo/percpu.h>
#include <karvo/debug_locks.h>
#include <karvo/dynamic_queue_limits.h>
#include <karvo/errno.h>
#include <karvo/jiffies.h>
#include <karvo/printk.h>
#include <karvo/string.h>
#include <karvo/uuid.h>
#include <karvo/win_minmax.h>

static void glob_match_patterns(struct ktest *t)
{
    static const struct {
        const char *pat, *str;
        bool match;
    } cases[] = {
        { "a*b", "ab", true },        { "a*b", "axyzb", true },   { "a*b", "axyzbc", false },
        { "a*b", "a/b", true },       { "[!a-c]x", "dx", true },  { "[!a-c]x", "bx", false },
        { "[a-c]x", "bx", true },     { "[]]", "]", true },       { "[]]", "a", false },
        { "[", "[", true },           { "[", "a", false },        { "[a", "[a", true },
        { "[!]]", "a", true },        { "[!]]", "]", false },     { "[a-]", "-", true },
        { "[a-]", "a", true },        { "\\*", "*", true },       { "\\*", "a", false },
        { "?", "", false },           { "?", "x", true },         { "*", "", true },
        { "", "", true },             { "", "a", false },         { "*.txt", "notes.txt", true },
        { "*.txt", "notes.txz", false }, { "a*b*c*d", "aXbYcZd", true }, { "a*b*c*d", "abcdX", false },
        { "[!a]", "", false },        { "*[!a]", "aaa", false },  { "*[!a]", "aab", true },
        { "x[0-9][0-9]", "x42", true }, { "x[0-9][0-9]", "x4a", false },
    };
    for (const auto &c : cases) {
        if (glob_match(c.pat, c.str) != c.match) {
            KTEST_FAIL(t, "glob_match wrong for pattern and string:");
            ktest_log_str(t, c.pat);
            ktest_log_str(t, " / ");
            ktest_log_str(t, c.str);
        }
    }
}

static void running_max_ages_out_the_best(struct ktest *t)
{
    struct minmax m = {};
    // The second sample is recorded once a quarter window has passed.
    KTEST_EXPECT_EQ(t, minmax_running_max(&m, 100, 0, 5), 5u);
    KTEST_EXPECT_EQ(t, minmax_running_max(&m, 100, 30, 3), 5u);
    KTEST_EXPECT_EQ(t, minmax_running_max(&m, 100, 120, 1), 3u);

    // Too soon for a second sample: the best ages out with nothing behind
    // it, and the filter resets to the new measurement.
    m = {};
    KTEST_EXPECT_EQ(t, minmax_running_max(&m, 100, 0, 5), 5u);
    KTEST_EXPECT_EQ(t, minmax_running_max(&m, 100, 10, 3), 5u);
    KTEST_EXPECT_EQ(t, minmax_running_max(&m, 100, 120, 1), 1u);

    // A larger measurement takes over at once.
    KTEST_EXPECT_EQ(t, minmax_running_max(&m, 100, 130, 9), 9u);
    KTEST_EXPECT_EQ(t, minmax_get(&m), 9u);

    // Time wraps: the window is measured by unsigned differences.
    minmax_reset(&m, 0xffffffe0u, 7);
    KTEST_EXPECT_EQ(t, minmax_running_max(&m, 100, 0x10, 2), 7u);
}

static void running_min_mirrors_max(struct ktest *t)
{
    struct minmax m;
    minmax_reset(&m, 0, ~0u);
    KTEST_EXPECT_EQ(t, minmax_running_min(&m, 100, 0, 5), 5u);
    KTEST_EXPECT_EQ(t, minmax_running_min(&m, 100, 30, 7), 5u);
    KTEST_EXPECT_EQ(t, minmax_running_min(&m, 100, 120, 9), 7u);
    KTEST_EXPECT_EQ(t, minmax_running_min(&m, 100, 121, 4), 4u);
}

// Encodes a dotted OID the long way round, independently of the registry.
static size_t encode_oid(const char *s, u8 *out)
{
    unsigned long arcs[12];
    size_t n = 0, len = 0;
    while (*s) {
        char *end;
        arcs[n++] = simple_strtoul(s, &end, 10);
        s = *end == '.' ? end + 1 : end;
    }
    out[len++] = (u8)(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < n; i++) {
        u8 groups[5];
        int g = 0;
        unsigned long v = arcs[i];
        do {
            groups[g++] = v & 0x7f;
            v >>= 7;
        } while (v);
        while (g-- > 0)
            out[len++] = groups[g] | (g ? 0x80 : 0);
    }
    return len;
}

static void oid_registry_looks_up_every_entry(struct ktest *t)
{
    static const struct {
        const char *dotted;
        enum OID oid;
    } cases[] = {
        { "1.2.840.10030.4.3", OID_dsa_with_sha1 },
        { "1.2.840.113549.1.1.1", OID_rsa_encryption },
        { "1.2.840.113549.1.1.11", OID_sha256_with_rsa },
        { "1.2.840.113549.1.9.16.2.11", OID_smime_authenticated_attrs },
        { "1.3.6.1.4.1.311.2.1.4", OID_codesign_indirect_data },
        { "1.3.14.3.2.26", OID_sha1 },
        { "2.16.840.1.101.3.4.2.1", OID_sha256 },
        { "2.5.4.3", OID_common_name },
        { "2.5.29.37", OID_ext_key_usage },
    };
    for (const auto &c : cases) {
        u8 enc[32];
        size_t len = encode_oid(c.dotted, enc);
        KTEST_EXPECT_EQ(t, look_up_OID(enc, len), c.oid);
        // The stored encoding is the same bytes.
        KTEST_EXPECT_EQ(t, (size_t)(oid_index[c.oid + 1] - oid_index[c.oid]), len);
        KTEST_EXPECT_MEMEQ(t, oid_data + oid_index[c.oid], enc, len);
    }

    // Every entry finds itself through the search table.
    for (int i = 0; i < OID__NR; i++)
        KTEST_EXPECT_EQ(t, look_up_OID(oid_data + oid_index[i], oid_index[i + 1] - oid_index[i]), i);

    // Near misses are not in the registry: a different last arc, a prefix,
    // an extension, nothing at all.
    static const char *const absent[] = { "2.5.4.5", "1.2.840.113549.1.1", "2.5.29.37.1",
                                          "1.2.840.113549.1.1.15", "2.5.4.99" };
    for (const char *d : absent) {
        u8 enc[32];
        size_t len = encode_oid(d, enc);
        KTEST_EXPECT_EQ(t, look_up_OID(enc, len), OID__NR);
    }
    KTEST_EXPECT_EQ(t, look_up_OID("", 0), OID__NR);
}

static void oid_search_table_is_ordered(struct ktest *t)
{
    // Hash, then length, then the bytes from the last one; each entry once.
    bool seen[OID__NR] = {};
    for (int i = 0; i < OID__NR; i++) {
        int oid = oid_search_table[i].oid;
        KTEST_ASSERT_LT(t, oid, (int)OID__NR);
        KTEST_EXPECT_FALSE(t, seen[oid]);
        seen[oid] = true;

        const u8 *p = oid_data + oid_index[oid];
        unsigned int len = oid_index[oid + 1] - oid_index[oid];
        unsigned int h = len - 1;
        for (unsigned int k = 0; k < len; k++)
            h += p[k] * 33;
        h = ((h >> 24) ^ (h >> 16) ^ (h >> 8) ^ h) & 0xff;
        KTEST_EXPECT_EQ(t, oid_search_table[i].hash, h);
        if (i == 0)
            continue;
        int prev = oid_search_table[i - 1].oid;
        unsigned int plen = oid_index[prev + 1] - oid_index[prev];
        KTEST_EXPECT_LE(t, oid_search_table[i - 1].hash, oid_search_table[i].hash);
        if (oid_search_table[i - 1].hash == oid_search_table[i].hash) {
            KTEST_EXPECT_LE(t, plen, len);
            if (plen == len) {
                const u8 *q = oid_data + oid_index[prev];
                unsigned int k = len;
                while (k > 0 && q[k - 1] == p[k - 1])
                    k--;
                KTEST_EXPECT_TRUE(t, k > 0 && q[k - 1] < p[k - 1]);
            }
        }
    }
    KTEST_EXPECT_EQ(t, oid_index[0], 0);
}

static void oid_text_form(struct ktest *t)
{
    static const u8 rsadsi[] = { 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d };
    char buf[64];
    KTEST_EXPECT_EQ(t, sprint_oid(rsadsi, sizeof(rsadsi), buf, sizeof(buf)), 14);
    KTEST_EXPECT_STREQ(t, buf, "1.2.840.113549");

    // A sub-identifier cut off in the middle, and an empty encoding.
    KTEST_EXPECT_EQ(t, sprint_oid(rsadsi, 2, buf, sizeof(buf)), -EBADMSG);
    KTEST_EXPECT_EQ(t, sprint_oid(rsadsi, 0, buf, sizeof(buf)), -EBADMSG);

    // Each arc's text must fit whole in what is left of the buffer.
    KTEST_EXPECT_EQ(t, sprint_oid(rsadsi, sizeof(rsadsi), buf, 14), -ENOBUFS);
    KTEST_EXPECT_EQ(t, sprint_oid(rsadsi, sizeof(rsadsi), buf, 15), 14);
    KTEST_EXPECT_EQ(t, sprint_oid(rsadsi, sizeof(rsadsi), buf, 3), -ENOBUFS);

    // Registry entries print as their dotted form.
    static const struct {
        enum OID oid;
        const char *text;
    } entries[] = {
        { OID_dsa_with_sha1, "1.2.840.10030.4.3" },
        { OID_smime_authenticated_attrs, "1.2.840.113549.1.9.16.2.11" },
        { OID_codesign_encrypt_key_pref, "1.3.6.1.4.1.311.16.4" },
        { OID_sha224, "2.16.840.1.101.3.4.2.4" },
        { OID_ext_key_usage, "2.5.29.37" },
    };
    for (const auto &e : entries) {
        KTEST_EXPECT_EQ(t, sprint_OID(e.oid, buf, sizeof(buf)), (int)strlen(e.text));
        KTEST_EXPECT_STREQ(t, buf, e.text);
    }
}

static void uuid_text_to_binary(struct ktest *t)
{
    static const char text[] = "00112233-4455-6677-8899-aabbccddeeff";
    static const u8 be[16] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
    static const u8 le[16] = { 0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };
    uuid_be b;
    uuid_le l;
    KTEST_EXPECT_EQ(t, uuid_be_to_bin(text, &b), 0);
    KTEST_EXPECT_MEMEQ(t, b.b, be, 16);
    KTEST_EXPECT_EQ(t, uuid_le_to_bin(text, &l), 0);
    KTEST_EXPECT_MEMEQ(t, l.b, le, 16);
    KTEST_EXPECT_EQ(t, uuid_be_to_bin("00112233-4455-6677-8899-AABBCCDDEEFF", &b), 0);
    KTEST_EXPECT_MEMEQ(t, b.b, be, 16);

    static const char *const bad[] = {
        "00112233-44556677-8899-aabbccddeeff0", // a "-" missing
        "00112233-4455-6677-8899-aabbccddeef",  // too short
        "00112233-4455-6677-8899-aabbccddeeg0", // not hex
        "0011223-34455-6677-8899-aabbccddeeff", // "-" in the wrong place
        "",
    };
    for (const char *s : bad) {
        KTEST_EXPECT_FALSE(t, uuid_is_valid(s));
        memset(&b, 0x5a, sizeof(b));
        KTEST_EXPECT_EQ(t, uuid_be_to_bin(s, &b), -EINVAL);
        KTEST_EXPECT_EQ(t, b.b[0], 0x5a);
    }
    // What follows the 36 characters is not looked at.
    KTEST_EXPECT_TRUE(t, uuid_is_valid("00112233-4455-6677-8899-aabbccddeeffXYZ"));
}

static void mac_addresses_parse(struct ktest *t)
{
    u8 mac[6];
    static const u8 want[6] = { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55 };
    KTEST_EXPECT_TRUE(t, mac_pton("00:11:22:33:44:55", mac));
    KTEST_EXPECT_MEMEQ(t, mac, want, 6);
    KTEST_EXPECT_TRUE(t, mac_pton("0A:bC:22:33:44:55 trailing", mac));
    KTEST_EXPECT_EQ(t, mac[0], 0x0a);
    KTEST_EXPECT_EQ(t, mac[1], 0xbc);

    static const char *const bad[] = { "00-11-22-33-44-55", "00:11:22:33:44:5", "00:11:22:33:44:5g",
                                       "0:11:22:33:44:555", "", "00:11:22:33:44" };
    for (const char *s : bad) {
        memset(mac, 0x5a, sizeof(mac));
        KTEST_EXPECT_FALSE(t, mac_pton(s, mac));
        KTEST_EXPECT_EQ(t, mac[0], 0x5a);
    }
}

// The tick count belongs to the time code: the case that needs it runs once
// that is linked in.  The log's own cases are in kernel/lib_services_test.cpp.
extern "C" volatile unsigned long jiffies __weak;

static void dql_grows_a_starved_limit(struct ktest *t)
{
    if (!&jiffies) {
        ktest_skip(t, "the tick count is not linked in");
        return;
    }
    struct dql d;
    dql_init(&d, 1000);
    KTEST_EXPECT_EQ(t, d.limit_max, 0x70000000u);
    KTEST_EXPECT_EQ(t, d.limit, 0u);

    // Over the (zero) limit with 100 bytes queued, all completed: the queue
    // ran dry while over its limit, so the limit grows by the bytes
    // completed in the interval plus the previous overlimit.
    dql_queued(&d, 100);
    KTEST_EXPECT_LT(t, dql_avail(&d), 0);
    dql_completed(&d, 100);
    KTEST_EXPECT_EQ(t, d.limit, 100u);
    KTEST_EXPECT_EQ(t, d.prev_overlimit, 0u);
    KTEST_EXPECT_EQ(t, d.avail_limit, 200u);
    KTEST_EXPECT_EQ(t, dql_avail(&d), 100);

    // Next interval: 300 queued against a limit of 100, 150 completed,
    // 150 still in flight: the overlimit is carried forward.
    dql_queued(&d, 300);
    dql_completed(&d, 150);
    KTEST_EXPECT_EQ(t, d.limit, 100u);
    KTEST_EXPECT_EQ(t, d.prev_overlimit, 200u);
    // All previously queued bytes complete: starvation with an overlimit,
    // the limit takes what completed beyond the interval plus that overlimit.
    dql_completed(&d, 150);
    KTEST_EXPECT_EQ(t, d.limit, 100u + 0u + 200u);

    // The bounds clamp the limit, the maximum winning over the minimum.
    d.limit_min = 1000;
    d.limit_max = 500;
    dql_queued(&d, 10);
    dql_completed(&d, 10);
    KTEST_EXPECT_EQ(t, d.limit, 500u);

    dql_reset(&d);
    KTEST_EXPECT_EQ(t, d.limit, 0u);
    KTEST_EXPECT_EQ(t, d.queued, 0u);
    KTEST_EXPECT_EQ(t, d.lowest_slack, 0xffffffffu);
}

static void next_node_wraps_round(struct ktest *t)
{
    nodemask_t mask = {};
    __set_bit(0, mask.bits);
    KTEST_EXPECT_EQ(t, __next_node_in(0, &mask), 0);
    KTEST_EXPECT_EQ(t, __next_node_in(-1, &mask), 0);
    KTEST_EXPECT_EQ(t, first_node(mask), 0);
    nodemask_t empty = {};
    KTEST_EXPECT_EQ(t, __next_node_in(0, &empty), MAX_NUMNODES);
    KTEST_EXPECT_EQ(t, first_node(empty), MAX_NUMNODES);
}

static const struct ktest_case small_cases[] = {
    KTEST_CASE(glob_match_patterns),
    KTEST_CASE(running_max_ages_out_the_best),
    KTEST_CASE(running_min_mirrors_max),
    KTEST_CASE(oid_registry_looks_up_every_entry),
    KTEST_CASE(oid_search_table_is_ordered),
    KTEST_CASE(oid_text_form),
    KTEST_CASE(uuid_text_to_binary),
    KTEST_CASE(mac_addresses_parse),
    KTEST_CASE(next_node_wraps_round),
    KTEST_CASE(dql_grows_a_starved_limit),
    {},
};
KTEST_SUITE(small_routines, small_cases);
