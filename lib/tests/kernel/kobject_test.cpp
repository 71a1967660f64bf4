// Kobjects, uevents and sysfs files in the booted kernel: the release at
// the last reference, names and paths, kset filters and the sequence
// number, the environment's limits and the datagram layout, and the
// attribute files' show cap, binary clamp, duplicates and groups.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kobject.h>
#include <karvo/ktest.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

#include "../../../drivers/base/tests/log_watch.h"

using devmodel_test::log_find;
using devmodel_test::log_mark_now;

namespace {

// Counts calls to counting_release; each test that checks it resets it to zero first.
int releases;

// The release hook for every kobject of counting_ktype: it counts the call and frees the object,
// so each such kobject must have come from kzalloc and must not be touched after its last put.
void counting_release(struct kobject *kobj)
{
    releases++;
    kfree(kobj);
}

const struct kobj_type counting_ktype = { .release = counting_release, .sysfs_ops = &kobj_sysfs_ops };

void release_runs_at_the_last_put(struct ktest *t)
{
    releases = 0;
    auto *k = (struct kobject *)kzalloc(sizeof(struct kobject), GFP_KERNEL);
    // The name is formatted from "kt-%s" and "a/b"; the next check expects the stored name and the
    // sysfs directory both to read "kt-a!b", with the slash turned into '!'.
    KTEST_ASSERT_EQ(t, kobject_init_and_add(k, &counting_ktype, nullptr, "kt-%s", "a/b"), 0);
    KTEST_EXPECT_STREQ(t, kobject_name(k), "kt-a!b");
    KTEST_EXPECT_NOT_NULL(t, kernfs_find_and_get(sysfs_root_kn, "kt-a!b"));
    kernfs_put(kernfs_find_and_get(sysfs_root_kn, "kt-a!b"));
    // The extra get raises the count to two, so the first put leaves one reference and no release
    // runs; the second put drops it to zero, runs counting_release and frees k.
    kobject_get(k);
    kobject_put(k);
    KTEST_EXPECT_EQ(t, releases, 0);
    kobject_put(k);
    KTEST_EXPECT_EQ(t, releases, 1);
    // The directory went with it.
    KTEST_EXPECT_NULL(t, kernfs_find_and_get(sysfs_root_kn, "kt-a!b"));
}

void paths_names_and_misuse(struct ktest *t)
{
    struct kobject *top = kobject_create_and_add("kt-devices", nullptr);
    struct kobject *cpu = kobject_create_and_add("cpu", top);
    KTEST_ASSERT_NOT_NULL(t, cpu);
    // The path is built from the top object down with a leading slash, and the caller frees the
    // string with kfree.
    char *p = kobject_get_path(top, GFP_KERNEL);
    KTEST_EXPECT_STREQ(t, p, "/kt-devices");
    kfree(p);
    p = kobject_get_path(cpu, GFP_KERNEL);
    KTEST_EXPECT_STREQ(t, p, "/kt-devices/cpu");
    kfree(p);

    // Zeroed and never passed to kobject_init, so kobject_add refuses it with -EINVAL and logs.
    // log_mark_now sets the point after which log_find searches.
    struct kobject raw = {};
    auto m = log_mark_now();
    KTEST_EXPECT_EQ(t, kobject_add(&raw, nullptr, "x"), -EINVAL);
    KTEST_EXPECT_TRUE(t, log_find(m, "tried to add an uninitialized object, something is seriously wrong."));
    // The reference count is taken before the failed rename so the check can show that the failure
    // leaves it unchanged.
    int refs = atomic_read(&top->kref.refcount);
    KTEST_EXPECT_EQ(t, kobject_rename(top, "other"), -EINVAL); // no parent
    KTEST_EXPECT_EQ(t, atomic_read(&top->kref.refcount), refs);
    kobject_put(cpu);
    kobject_put(top);
}

// ---- uevents ------------------------------------------------------------------

int filter_result;
// Holds the datagram text rendered by test_uevent; captured_len is its length as returned by
// uevent_msg_fill.
char captured[256];
int captured_len;

// Zero makes kobject_uevent drop the event; nonzero lets it through.
int test_filter(struct kset *, struct kobject *)
{
    return filter_result;
}

// Adds OWN=7 after the standard keys, then renders the environment with a fixed action and path.
// It returns the add result, so a full environment makes the callback fail.
int test_uevent(struct kset *, struct kobject *, struct kobj_uevent_env *env)
{
    int r = add_uevent_var(env, "OWN=%d", 7);
    // Everything so far, laid out as the datagram carries it.
    captured_len = (int)uevent_msg_fill(captured, sizeof(captured), "change", "/kt-set/x", env);
    return r;
}

const struct kset_uevent_ops test_uevent_ops = { .filter = test_filter, .uevent = test_uevent };

void kset_filter_seqnum_and_layout(struct ktest *t)
{
    struct kset *set = kset_create_and_add("kt-set", &test_uevent_ops, nullptr);
    KTEST_ASSERT_NOT_NULL(t, set);
    auto *k = (struct kobject *)kzalloc(sizeof(struct kobject), GFP_KERNEL);
    kobject_init(k, &counting_ktype);
    // The kset is set before kobject_add with a null parent, which puts x under the kset's
    // directory, as the path check shows.
    k->kset = set;
    KTEST_ASSERT_EQ(t, kobject_add(k, nullptr, "x"), 0);
    char *p = kobject_get_path(k, GFP_KERNEL);
    KTEST_EXPECT_STREQ(t, p, "/kt-set/x"); // a kset member without parent sits in the kset
    kfree(p);

    // A filtered event still returns 0, but the sequence number does not move.
    filter_result = 0;
    u64 before = uevent_seqnum;
    KTEST_EXPECT_EQ(t, kobject_uevent(k, KOBJ_CHANGE), 0);
    KTEST_EXPECT_EQ(t, uevent_seqnum, before);

    filter_result = 1;
    KTEST_EXPECT_EQ(t, kobject_uevent(k, KOBJ_CHANGE), 0);
    KTEST_EXPECT_EQ(t, uevent_seqnum, before + 1);
    // "action@devpath", then ACTION, DEVPATH, SUBSYSTEM (the kset's name) and the callback's OWN,
    // each ended by a NUL; sizeof counts the final one, so the captured length must include it.
    static const char want[] = "change@/kt-set/x\0ACTION=change\0DEVPATH=/kt-set/x\0SUBSYSTEM=kt-set\0OWN=7";
    KTEST_EXPECT_EQ(t, captured_len, (int)sizeof(want));
    KTEST_EXPECT_MEMEQ(t, captured, want, sizeof(want));

    // No kset anywhere above: -EINVAL.
    struct kobject *lone = kobject_create_and_add("kt-lone", nullptr);
    KTEST_EXPECT_EQ(t, kobject_uevent(lone, KOBJ_ADD), -EINVAL);
    kobject_put(lone);
    // The member is put before its kset is unregistered.
    kobject_put(k);
    kset_unregister(set);
}

void environment_limits(struct ktest *t)
{
    auto *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
    KTEST_ASSERT_NOT_NULL(t, env);
    // Exactly UEVENT_NUM_ENVP keys fit; the next is refused with -ENOMEM and a log line, and
    // envp_idx stays at the limit.
    for (int i = 0; i < UEVENT_NUM_ENVP; i++)
        KTEST_ASSERT_EQ(t, add_uevent_var(env, "K%d=v", i), 0);
    auto m = log_mark_now();
    KTEST_EXPECT_EQ(t, add_uevent_var(env, "ONE=more"), -ENOMEM);
    KTEST_EXPECT_TRUE(t, log_find(m, "add_uevent_var: too many keys"));
    KTEST_EXPECT_EQ(t, env->envp_idx, UEVENT_NUM_ENVP);

    memset(env, 0, sizeof(*env));
    // A 2048-character string does not fit with its NUL; 2046 do, and
    // leave one byte, too little for any further key.
    char *big = (char *)kzalloc(UEVENT_BUFFER_SIZE, GFP_KERNEL);
    // kzalloc leaves the rest zero, so "A=" plus UEVENT_BUFFER_SIZE - 2 bytes of 'v' is
    // UEVENT_BUFFER_SIZE characters; with its NUL that is one byte too many, and the refused key
    // leaves envp_idx at 0.
    memset(big, 'v', UEVENT_BUFFER_SIZE - 2);
    KTEST_EXPECT_EQ(t, add_uevent_var(env, "A=%s", big), -ENOMEM);
    KTEST_EXPECT_EQ(t, env->envp_idx, 0);
    // Now UEVENT_BUFFER_SIZE - 4 bytes of 'v' remain, so "A=..." plus NUL takes UEVENT_BUFFER_SIZE
    // - 1 bytes, which is what buflen records.
    big[UEVENT_BUFFER_SIZE - 4] = 0;
    KTEST_EXPECT_EQ(t, add_uevent_var(env, "A=%s", big), 0);
    KTEST_EXPECT_EQ(t, env->buflen, UEVENT_BUFFER_SIZE - 1);
    m = log_mark_now();
    // "B" with its NUL needs two bytes, but only one is left.
    KTEST_EXPECT_EQ(t, add_uevent_var(env, "B"), -ENOMEM);
    KTEST_EXPECT_TRUE(t, log_find(m, "add_uevent_var: buffer size too small"));
    kfree(big);
    kfree(env);
}

void action_words(struct ktest *t)
{
    static const struct {
        const char *text;
        size_t len;
        int result;
        int action;
    } cases[] = {
        { "add", 3, 0, KOBJ_ADD },       { "add\n", 4, 0, KOBJ_ADD },  { "offline", 7, 0, KOBJ_OFFLINE },
        { "ad", 2, -EINVAL, 0 },         { "addx", 4, -EINVAL, 0 },    { "\n", 1, -EINVAL, 0 },
        { "", 0, -EINVAL, 0 },
    };
    for (const auto &c : cases) {
        // Starting at KOBJ_MAX means a successful parse that stored nothing would fail the
        // comparison.
        enum kobject_action a = KOBJ_MAX;
        KTEST_EXPECT_EQ(t, kobject_action_type(c.text, c.len, &a), c.result);
        if (!c.result)
            KTEST_EXPECT_EQ(t, (int)a, c.action);
    }
}

// ---- sysfs files ----------------------------------------------------------------

ssize_t fill_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    // Fills a whole 4096-byte page and claims all of it; the read below gets 4095 bytes and a
    // "returned bad count" log line.
    memset(buf, 'p', 4096);
    return 4096;
}

ssize_t small_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "hello\n");
}

// The test at the node shows SYSFS_PREALLOC does not appear in its mode: only S_IFREG | 0444.
struct kobj_attribute fill_attr = { { "fill", 0444 | SYSFS_PREALLOC }, fill_show, nullptr };
struct kobj_attribute small_attr = { { "small", 0644 }, small_show, nullptr };

// Count and offset from the latest call to bin_read.
size_t bin_seen_count;
loff_t bin_seen_off;

ssize_t bin_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
    bin_seen_count = count;
    bin_seen_off = off;
    memset(buf, 'b', count);
    return (ssize_t)count;
}

ssize_t bin_write(struct file *, struct kobject *, struct bin_attribute *, char *, loff_t, size_t count)
{
    return (ssize_t)count;
}

// Declares a size of 100, which the reads and the write below are clamped or refused against.
struct bin_attribute bin100 = { { "bin", 0644 }, 100, nullptr, bin_read, bin_write, nullptr };

// Opens name under kobj's directory for reading, reads up to count bytes at pos, then releases
// both the open file and the node reference. It returns the byte count, the open error, or -ENOENT
// when there is no such file.
ssize_t read_file(struct kobject *kobj, const char *name, char *buf, size_t count, loff_t pos)
{
    struct kernfs_node *kn = kernfs_find_and_get(kobj->sd, name);
    if (!kn)
        return -ENOENT;
    struct kernfs_open_file *of = kernfs_kopen(kn, KERNFS_KOPEN_READ);
    ssize_t n = IS_ERR(of) ? PTR_ERR(of) : kernfs_kread(of, buf, count, &pos);
    if (!IS_ERR(of))
        kernfs_krelease(of);
    kernfs_put(kn);
    return n;
}

void show_cap_bin_clamp_and_duplicates(struct ktest *t)
{
    struct kobject *k = kobject_create_and_add("kt-files", nullptr);
    KTEST_ASSERT_NOT_NULL(t, k);
    KTEST_ASSERT_EQ(t, sysfs_create_file(k, &fill_attr.attr), 0);
    struct kernfs_node *kn = kernfs_find_and_get(k->sd, "fill");
    KTEST_EXPECT_EQ(t, kn->mode, (umode_t)(S_IFREG | 0444));
    kernfs_put(kn);

    char *buf = (char *)kzalloc(8192, GFP_KERNEL);
    auto m = log_mark_now();
    KTEST_EXPECT_EQ(t, read_file(k, "fill", buf, 8192, 0), (ssize_t)4095);
    KTEST_EXPECT_TRUE(t, log_find(m, "fill_read_buffer: "));
    KTEST_EXPECT_TRUE(t, log_find(m, "returned bad count"));
    // At 4090 only 5 of the 4095 bytes remain, so 10 asked gives 5.
    KTEST_EXPECT_EQ(t, read_file(k, "fill", buf, 10, 4090), (ssize_t)5);

    KTEST_ASSERT_EQ(t, sysfs_create_bin_file(k, &bin100), 0);
    // At 90, 50 asked gives the 10 bytes left before 100; at 100 nothing is left; 0 with 100 reads
    // it all. The last read reaches bin_read at offset 0.
    static const struct {
        loff_t pos;
        size_t count;
        ssize_t result;
    } reads[] = { { 90, 50, 10 }, { 100, 10, 0 }, { 0, 100, 100 } };
    for (const auto &r : reads)
        KTEST_EXPECT_EQ(t, read_file(k, "bin", buf, r.count, r.pos), r.result);
    KTEST_EXPECT_EQ(t, bin_seen_off, (loff_t)0);

    kn = kernfs_find_and_get(k->sd, "bin");
    struct kernfs_open_file *of = kernfs_kopen(kn, KERNFS_KOPEN_WRITE);
    // A write starting at the declared size 100 is refused with -EFBIG.
    loff_t pos = 100;
    KTEST_EXPECT_EQ(t, kernfs_kwrite(of, "x", 1, &pos), (ssize_t)-EFBIG);
    kernfs_krelease(of);
    kernfs_put(kn);

    KTEST_ASSERT_EQ(t, sysfs_create_file(k, &small_attr.attr), 0);
    m = log_mark_now();
    // The duplicate is refused and logged with the full path of the existing file.
    KTEST_EXPECT_EQ(t, sysfs_create_file(k, &small_attr.attr), -EEXIST);
    KTEST_EXPECT_TRUE(t, log_find(m, "sysfs: cannot create duplicate filename '/kt-files/small'"));
    kfree(buf);
    kobject_put(k);
}

// Returning 0 hides the attribute at that index, so gb is never created; the 0755 returned for the
// others still yields 0644 for ga.
umode_t hide_second(struct kobject *, struct attribute *, int index)
{
    return index == 1 ? 0 : 0755;
}

struct kobj_attribute ga = { { "ga", 0644 }, small_show, nullptr };
struct kobj_attribute gb = { { "gb", 0644 }, small_show, nullptr };
// Write-only; in plain_group, which has no visibility hook, it keeps 0220 and again shows no
// SYSFS_PREALLOC bit.
struct kobj_attribute gc = { { "gc", 0220 | SYSFS_PREALLOC }, small_show, nullptr };
struct attribute *group_attrs[] = { &ga.attr, &gb.attr, &gc.attr, nullptr };
// Both groups share one attribute array but make separate subdirectories, so they can coexist
// under kt-groups.
const struct attribute_group vis_group = { .name = "grp", .is_visible = hide_second, .attrs = group_attrs };
const struct attribute_group plain_group = { .name = "plain", .attrs = group_attrs };

void groups_visibility_and_modes(struct ktest *t)
{
    struct kobject *k = kobject_create_and_add("kt-groups", nullptr);
    KTEST_ASSERT_EQ(t, sysfs_create_group(k, &vis_group), 0);
    struct kernfs_node *a = kernfs_walk_and_get(k->sd, "grp/ga");
    struct kernfs_node *b = kernfs_walk_and_get(k->sd, "grp/gb");
    KTEST_ASSERT_NOT_NULL(t, a);
    KTEST_EXPECT_EQ(t, a->mode, (umode_t)(S_IFREG | 0644)); // 0755 masked
    KTEST_EXPECT_NULL(t, b);
    kernfs_put(a);

    KTEST_ASSERT_EQ(t, sysfs_create_group(k, &plain_group), 0);
    struct kernfs_node *c = kernfs_walk_and_get(k->sd, "plain/gc");
    KTEST_ASSERT_NOT_NULL(t, c);
    KTEST_EXPECT_EQ(t, c->mode, (umode_t)(S_IFREG | 0220));
    kernfs_put(c);

    sysfs_remove_group(k, &vis_group);
    KTEST_EXPECT_NULL(t, kernfs_find_and_get(k->sd, "grp"));
    auto m = log_mark_now();
    // The group is already gone, so this second removal only logs that it was not found.
    sysfs_remove_group(k, &vis_group);
    KTEST_EXPECT_TRUE(t, log_find(m, "sysfs group 'grp' not found for kobject 'kt-groups'"));
    kobject_put(k);
}

// The empty entry ends the table.
const struct ktest_case kobject_cases[] = {
    KTEST_CASE(release_runs_at_the_last_put),
    KTEST_CASE(paths_names_and_misuse),
    KTEST_CASE(kset_filter_seqnum_and_layout),
    KTEST_CASE(environment_limits),
    KTEST_CASE(action_words),
    KTEST_CASE(show_cap_bin_clamp_and_duplicates),
    KTEST_CASE(groups_visibility_and_modes),
    {},
};

} // namespace

KTEST_SUITE(kobject, kobject_cases);
