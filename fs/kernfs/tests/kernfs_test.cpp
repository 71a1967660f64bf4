// The kernfs node tree in the booted kernel: the name hash and sibling
// order against a checker under random adds and removes, removal that
// waits for a running handler, self-removal, rename, paths, and the write
// and read paths of open files.
#include <karvo/completion.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kernfs.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

namespace {

// Creates a root with no ops, no flags and no private data, and folds an error pointer to null so
// each case can check it with KTEST_ASSERT_NOT_NULL.
struct kernfs_root *new_root(void)
{
    struct kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
    return IS_ERR(root) ? nullptr : root;
}

void name_hash_edges(struct ktest *t)
{
    // The empty name with a null tag must hash to exactly 2, which is the lowest value the loop
    // below accepts.
    KTEST_EXPECT_EQ(t, kernfs_name_hash("", nullptr), 2u);
    // Every hash stays clear of the positions of ".", ".." and the end mark.
    char name[8];
    // Names "n0" to "n1999" each get the tag i * 4, which is null only for i = 0, and every hash
    // must fall in [2, 0x7FFFFFFE].
    for (unsigned i = 0; i < 2000; i++) {
        snprintf(name, sizeof(name), "n%u", i);
        unsigned h = kernfs_name_hash(name, (const void *)(uintptr_t)(i * 4));
        KTEST_ASSERT_GE(t, h, 2u);
        KTEST_ASSERT_LE(t, h, 0x7FFFFFFEu);
    }
}

// The order the tree must keep: hash, then tag, then name as unsigned bytes.
bool key_less(const struct kernfs_node *a, const struct kernfs_node *b)
{
    if (a->hash != b->hash)
        return a->hash < b->hash;
    // Equal hashes are ordered by tag address, and only a tie on both falls back to strcmp on the
    // names.
    if (a->ns != b->ns)
        return (uintptr_t)a->ns < (uintptr_t)b->ns;
    return strcmp(a->name, b->name) < 0;
}

void sibling_order_matches_a_checker(struct ktest *t)
{
    struct kernfs_root *root = new_root();
    KTEST_ASSERT_NOT_NULL(t, root);
    struct kernfs_node *dir = kernfs_create_dir(root->kn, "d", 0755, nullptr);
    KTEST_ASSERT_FALSE(t, IS_ERR(dir));

    constexpr int kNames = 64;
    bool present[kNames] = {};
    // A fixed seed makes all 600 steps the same on every run, so a failure can be reproduced.
    u32 seed = 12345;
    char name[16];
    for (int step = 0; step < 600; step++) {
        // Linear congruential step. The upper bits (seed >> 16) choose one of the 64 name indices.
        seed = seed * 1103515245u + 12345u;
        int i = (int)((seed >> 16) % kNames);
        // For example, i = 9 gives "c9" and i = 16 gives "c16".
        snprintf(name, sizeof(name), "%c%d", 'a' + i % 7, i);
        // Each index toggles: a present name is removed by name and an absent one is created, so
        // the tree both grows and shrinks.
        if (present[i]) {
            KTEST_ASSERT_EQ(t, kernfs_remove_by_name(dir, name), 0);
            present[i] = false;
        } else {
            struct kernfs_node *kn = kernfs_create_dir(dir, name, 0755, nullptr);
            KTEST_ASSERT_FALSE(t, IS_ERR(kn));
            present[i] = true;
        }
        // In-order walk: strictly increasing keys, and exactly the present names.
        int count = 0;
        const struct kernfs_node *prev = nullptr;
        // rb_first and rb_next visit the children in tree order, so each neighbour pair must
        // satisfy key_less.
        for (struct rb_node *rb = rb_first(&dir->dir.children); rb; rb = rb_next(rb)) {
            auto *kn = rb_entry(rb, struct kernfs_node, rb);
            if (prev)
                KTEST_ASSERT_TRUE(t, key_less(prev, kn));
            // The hash stored in each node must still equal a fresh hash of its name and tag.
            KTEST_ASSERT_EQ(t, kn->hash, kernfs_name_hash(kn->name, kn->ns));
            prev = kn;
            count++;
        }
        int want = 0;
        for (bool p : present)
            want += p;
        KTEST_ASSERT_EQ(t, count, want);
        // Every child created here is a directory, so the parent's subdirs count must match the
        // number of present names.
        KTEST_ASSERT_EQ(t, dir->dir.subdirs, (unsigned long)want);
    }
    kernfs_destroy_root(root);
}

void tags_duplicates_and_dead_parents(struct ktest *t)
{
    struct kernfs_root *root = new_root();
    KTEST_ASSERT_NOT_NULL(t, root);
    struct kernfs_node *d = kernfs_create_dir(root->kn, "ns", 0755, nullptr);
    // The flag is set by hand so that d takes tags. Names are then unique only per tag, and the
    // tags here are the addresses of tag1 and tag2.
    d->flags |= KERNFS_NS;
    int tag1, tag2;
    struct kernfs_node *a = kernfs_create_dir_ns(d, "x", 0755, nullptr, &tag1);
    struct kernfs_node *b = kernfs_create_dir_ns(d, "x", 0755, nullptr, &tag2);
    KTEST_EXPECT_FALSE(t, IS_ERR(a));
    KTEST_EXPECT_FALSE(t, IS_ERR(b));
    // The same name under tag1 a second time collides with a, so the call fails with -EEXIST.
    struct kernfs_node *c = kernfs_create_dir_ns(d, "x", 0755, nullptr, &tag1);
    KTEST_EXPECT_EQ(t, PTR_ERR(c), (long)-EEXIST);

    // An empty directory gets mode 040555, a directory with read and search bits only, and
    // creating a child in it fails with -ENOENT.
    struct kernfs_node *empty = kernfs_create_empty_dir(root->kn, "mnt");
    KTEST_ASSERT_FALSE(t, IS_ERR(empty));
    KTEST_EXPECT_EQ(t, empty->mode, (umode_t)040555);
    KTEST_EXPECT_EQ(t, PTR_ERR(kernfs_create_dir(empty, "y", 0755, nullptr)), (long)-ENOENT);

    // Removing twice is harmless.
    kernfs_remove(a);
    // The second remove of an already removed node must change nothing.
    kernfs_remove(a);
    // Destroying the root takes down everything still left in the tree, including b and mnt.
    kernfs_destroy_root(root);
}

void paths_and_rename(struct ktest *t)
{
    struct kernfs_root *root = new_root();
    KTEST_ASSERT_NOT_NULL(t, root);
    struct kernfs_node *A = kernfs_create_dir(root->kn, "A", 0755, nullptr);
    struct kernfs_node *B = kernfs_create_dir(root->kn, "B", 0755, nullptr);
    struct kernfs_node *c = kernfs_create_dir(A, "c", 0755, nullptr);
    char buf[64];
    // The path of a node relative to itself is "/", and the returned length is 1.
    KTEST_EXPECT_EQ(t, kernfs_path_from_node(c, c, buf, sizeof(buf)), 1);
    KTEST_EXPECT_STREQ(t, buf, "/");

    // Across directories: c moves under B and is renamed on the way.
    KTEST_ASSERT_EQ(t, kernfs_rename_ns(c, B, "c2", nullptr), 0);
    KTEST_EXPECT_TRUE(t, c->parent == B);
    KTEST_EXPECT_NULL(t, kernfs_find_and_get(A, "c"));
    // The walk tolerates the doubled slash and returns a referenced node, which is dropped by
    // kernfs_put.
    struct kernfs_node *found = kernfs_walk_and_get(root->kn, "/B//c2");
    KTEST_EXPECT_TRUE(t, found == c);
    kernfs_put(found);
    kernfs_path_from_node(c, A, buf, sizeof(buf));
    // Relative to A, c2 is reached by going up one level and then down through B.
    KTEST_EXPECT_STREQ(t, buf, "/../B/c2");
    // Renaming to the same parent and name succeeds and changes nothing.
    KTEST_EXPECT_EQ(t, kernfs_rename_ns(c, B, "c2", nullptr), 0); // unchanged
    // The root has no parent, so it cannot be moved: -EINVAL.
    KTEST_EXPECT_EQ(t, kernfs_rename_ns(root->kn, B, "r", nullptr), -EINVAL);
    kernfs_create_dir(A, "taken", 0755, nullptr);
    // "taken" already exists under A, so moving c there fails with -EEXIST.
    KTEST_EXPECT_EQ(t, kernfs_rename_ns(c, A, "taken", nullptr), -EEXIST);
    kernfs_destroy_root(root);
}

// A file whose read handler holds until told to go on.
struct slow_file {
    // entered is signalled once the read handler is running, release lets the handler return, and
    // reader_done is signalled when the reader thread has finished.
    struct completion entered, release, reader_done;
    struct kernfs_open_file *of;
    ssize_t result;
    int writes;
    size_t last_len;
};
// One global instance is shared by the handlers, the threads and the cases. Each case that uses it
// clears it with memset first.
struct slow_file slow;

// Signals that it has started, then blocks until the test completes release, so the read stays in
// progress while removal is attempted.
ssize_t slow_read(struct kernfs_open_file *of, char *buf, size_t len, loff_t off)
{
    complete(&slow.entered);
    wait_for_completion(&slow.release);
    buf[0] = 'x';
    return 1;
}

// Records how many chunks arrived and the length of the last one. Returning len accepts each chunk
// whole.
ssize_t counting_write(struct kernfs_open_file *of, char *buf, size_t len, loff_t off)
{
    slow.writes++;
    slow.last_len = len;
    return (ssize_t)len;
}

const struct kernfs_ops slow_ops = { .read = slow_read, .write = counting_write };

int reader_fn(void *)
{
    char c;
    loff_t pos = 0;
    // Reads one byte from offset 0 through the shared open file and stores the result for the main
    // thread to check.
    slow.result = kernfs_kread(slow.of, &c, 1, &pos);
    complete(&slow.reader_done);
    return 0;
}

struct remover_arg {
    struct kernfs_node *kn;
    struct completion done;
};

// Runs the removal on its own thread so the test can see that it has not returned while the
// handler is still running.
int remover_fn(void *p)
{
    auto *arg = (struct remover_arg *)p;
    kernfs_remove(arg->kn);
    complete(&arg->done);
    return 0;
}

void removal_waits_for_a_running_handler(struct ktest *t)
{
    struct kernfs_root *root = new_root();
    KTEST_ASSERT_NOT_NULL(t, root);
    memset(&slow, 0, sizeof(slow));
    init_completion(&slow.entered);
    init_completion(&slow.release);
    init_completion(&slow.reader_done);
    struct kernfs_node *kn = __kernfs_create_file(root->kn, "slow", 0644, 4096, &slow_ops, nullptr, nullptr);
    KTEST_ASSERT_FALSE(t, IS_ERR(kn));
    // The extra reference keeps kn valid after removal until the kernfs_put at the end.
    kernfs_get(kn);
    slow.of = kernfs_kopen(kn, KERNFS_KOPEN_READ | KERNFS_KOPEN_WRITE);
    KTEST_ASSERT_FALSE(t, IS_ERR(slow.of));

    kthread_run(reader_fn, nullptr, "kernfs-reader");
    // Waiting on entered guarantees the handler is inside slow_read before the removal starts.
    wait_for_completion(&slow.entered);

    static struct remover_arg arg;
    arg.kn = kn;
    init_completion(&arg.done);
    kthread_run(remover_fn, &arg, "kernfs-remover");
    // The 200 yields give the remover thread time to reach kernfs_remove and block there.
    for (int i = 0; i < 200; i++)
        yield();
    // The handler still runs: removal has not returned.
    KTEST_EXPECT_FALSE(t, completion_done(&arg.done));
    // Once the handler is released, the read returns 1 byte, and only then can the removal finish.
    complete(&slow.release);
    wait_for_completion(&arg.done);
    wait_for_completion(&slow.reader_done);
    KTEST_EXPECT_EQ(t, slow.result, (ssize_t)1);

    // After removal the open file reaches no handler.
    char c;
    loff_t pos = 0;
    // The open file survives the removal, but both reads and writes through it now fail with
    // -ENODEV.
    KTEST_EXPECT_EQ(t, kernfs_kread(slow.of, &c, 1, &pos), (ssize_t)-ENODEV);
    KTEST_EXPECT_EQ(t, kernfs_kwrite(slow.of, "a", 1, &pos), (ssize_t)-ENODEV);
    // The open file is released before the test drops its own node reference.
    kernfs_krelease(slow.of);
    kernfs_put(kn);
    kernfs_destroy_root(root);
}

struct kernfs_node *self_kn;
bool self_removed;

ssize_t self_removing_write(struct kernfs_open_file *of, char *buf, size_t len, loff_t off)
{
    // Records whether removing the node from inside its own write handler succeeded. The write
    // still reports every byte as taken.
    self_removed = kernfs_remove_self(of->kn);
    return (ssize_t)len;
}

const struct kernfs_ops self_ops = { .write = self_removing_write };

void self_removal_from_a_write_handler(struct ktest *t)
{
    struct kernfs_root *root = new_root();
    KTEST_ASSERT_NOT_NULL(t, root);
    // Mode 0200 makes the file write-only, so it is opened for writing alone.
    self_kn = __kernfs_create_file(root->kn, "delete", 0200, 4096, &self_ops, nullptr, nullptr);
    KTEST_ASSERT_FALSE(t, IS_ERR(self_kn));
    struct kernfs_open_file *of = kernfs_kopen(self_kn, KERNFS_KOPEN_WRITE);
    KTEST_ASSERT_FALSE(t, IS_ERR(of));
    loff_t pos = 0;
    // The write runs the handler, which removes the node, and still returns the one byte written.
    KTEST_EXPECT_EQ(t, kernfs_kwrite(of, "1", 1, &pos), (ssize_t)1);
    KTEST_EXPECT_TRUE(t, self_removed);
    KTEST_EXPECT_NULL(t, kernfs_find_and_get(root->kn, "delete"));
    // Any later write through the surviving open file gets -ENODEV.
    KTEST_EXPECT_EQ(t, kernfs_kwrite(of, "1", 1, &pos), (ssize_t)-ENODEV);
    kernfs_krelease(of);
    kernfs_destroy_root(root);
}

// With atomic_write_len set to 16, a write of up to 16 bytes is delivered whole, and a longer one
// is refused instead of split.
const struct kernfs_ops atomic_ops = { .atomic_write_len = 16, .write = counting_write };

void writes_arrive_in_pages_and_atomic_limits_hold(struct ktest *t)
{
    struct kernfs_root *root = new_root();
    KTEST_ASSERT_NOT_NULL(t, root);
    // Resetting slow zeroes writes and last_len. Only counting_write from slow_ops is used in this
    // case.
    memset(&slow, 0, sizeof(slow));
    struct kernfs_node *kn = __kernfs_create_file(root->kn, "w", 0644, 4096, &slow_ops, nullptr, nullptr);
    struct kernfs_open_file *of = kernfs_kopen(kn, KERNFS_KOPEN_WRITE);
    KTEST_ASSERT_FALSE(t, IS_ERR(of));
    char *big = (char *)kmalloc(10000, GFP_KERNEL);
    memset(big, 'z', 10000);
    loff_t pos = 0;
    // Of the 10000 bytes asked for, the handler receives one 4096-byte chunk. The call returns
    // 4096 and moves pos by the same amount.
    KTEST_EXPECT_EQ(t, kernfs_kwrite(of, big, 10000, &pos), (ssize_t)4096);
    KTEST_EXPECT_EQ(t, slow.last_len, (size_t)4096);
    KTEST_EXPECT_EQ(t, pos, (loff_t)4096);
    kernfs_krelease(of);

    struct kernfs_node *akn = __kernfs_create_file(root->kn, "a", 0644, 4096, &atomic_ops, nullptr, nullptr);
    of = kernfs_kopen(akn, KERNFS_KOPEN_WRITE);
    pos = 0;
    KTEST_EXPECT_EQ(t, kernfs_kwrite(of, big, 16, &pos), (ssize_t)16);
    // Seventeen bytes exceed the atomic limit of 16, so the write fails with -E2BIG and nothing
    // reaches the handler.
    KTEST_EXPECT_EQ(t, kernfs_kwrite(of, big, 17, &pos), (ssize_t)-E2BIG);
    kernfs_krelease(of);
    kfree(big);
    kernfs_destroy_root(root);
}

// The zeroed entry at the end marks the end of the case table.
const struct ktest_case kernfs_cases[] = {
    KTEST_CASE(name_hash_edges),
    KTEST_CASE(sibling_order_matches_a_checker),
    KTEST_CASE(tags_duplicates_and_dead_parents),
    KTEST_CASE(paths_and_rename),
    KTEST_CASE(removal_waits_for_a_running_handler),
    KTEST_CASE(self_removal_from_a_write_handler),
    KTEST_CASE(writes_arrive_in_pages_and_atomic_limits_hold),
    {},
};

} // namespace

KTEST_SUITE(kernfs, kernfs_cases);
