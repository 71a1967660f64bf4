// What the character devices show under proc: /proc/misc, and the random
// tunables of /proc/sys/kernel/random.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/ktest.h>
#include <karvo/miscdevice.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/pid.h>
#include <karvo/string.h>
#include <karvo/uuid.h>
#include <karvo/kstrtox.h>
#include <karvo/sprintf.h>
#include <asm/uaccess.h>
#include "../random_internal.h"

extern "C" {
// These let read_proc open a proc file by path with no descriptor.
struct file *get_empty_filp(void);
int vfs_open(const struct path *path, struct file *file, const struct cred *cred);
void fput(struct file *file);
}

namespace {

struct vfsmount *proc_mnt() { return init_pid_ns.proc_internal_mount; }

int proc_files_init(struct ktest *t)
{
    // ktest_skip marks the suite skipped, and each case checks that status through skipped()
    // before touching proc.
    if (IS_ERR_OR_NULL(proc_mnt()))
        ktest_skip(t, "proc has no internal mount in this image");
    return 0;
}

// The whole text of a proc file, NUL-terminated; its length or an error.
long read_proc(const char *name, char *buf, size_t size)
{
    struct path p;
    // The name is resolved from proc's root, following links.
    int err = vfs_path_lookup(proc_mnt()->mnt_root, proc_mnt(), name, WALK_FOLLOW, &p);
    if (err)
        return err;
    struct file *f = get_empty_filp();
    if (IS_ERR(f)) {
        path_put(&p);
        return PTR_ERR(f);
    }
    f->f_flags = O_RDONLY;
    f->f_mode = FMODE_READ;
    err = vfs_open(&p, f, f->f_cred);
    path_put(&p);
    if (err) {
        // The path was already put above, so only the unopened file remains to drop.
        fput(f);
        return err;
    }
    unsigned long old = get_fs();
    // Lets f_op->read copy into the kernel buffer as if it were user memory. The old limit is
    // restored before returning.
    set_fs(KERNEL_DS);
    loff_t pos = 0;
    size_t len = 0;
    for (;;) {
        // One byte is always kept for the NUL, so the request shrinks to 0 once the buffer is
        // full.
        ssize_t n = f->f_op->read(f, buf + len, size - 1 - len, &pos);
        if (n <= 0) {
            // An error discards partial text, leaving buf empty.
            if (n < 0)
                len = 0;
            err = (int)n;
            break;
        }
        len += (size_t)n;
    }
    set_fs(old);
    fput(f);
    buf[len] = 0;
    return err ? err : (long)len;
}

bool skipped(struct ktest *t) { return t->status == KTEST_SKIP; }

void proc_misc_lists_the_devices(struct ktest *t)
{
    if (skipped(t))
        return;
    static char text[4096];
    struct miscdevice a = {MISC_DYNAMIC_MINOR, "kt_proc_a"}, b = {MISC_DYNAMIC_MINOR, "kt_proc_b"};
    KTEST_ASSERT_EQ(t, misc_register(&a), 0);
    KTEST_ASSERT_EQ(t, misc_register(&b), 0);
    KTEST_ASSERT_GT(t, read_proc("misc", text, sizeof(text)), 0L);
    char want[64];
    // %3i right-aligns each minor in three columns, the same format /proc/misc uses.
    snprintf(want, sizeof(want), "%3i kt_proc_b\n%3i kt_proc_a\n", b.minor, a.minor);
    // Newest first, at the head of the list.
    KTEST_EXPECT_EQ(t, strncmp(text, want, strlen(want)), 0);
    misc_deregister(&b);
    misc_deregister(&a);
    KTEST_ASSERT_GE(t, read_proc("misc", text, sizeof(text)), 0L);
    // Once both devices are deregistered, neither name may remain in the list.
    KTEST_EXPECT_TRUE(t, strstr(text, "kt_proc_") == nullptr);
}

void random_tunables(struct ktest *t)
{
    if (skipped(t))
        return;
    char a[80], b[80];
    KTEST_ASSERT_GT(t, read_proc("sys/kernel/random/poolsize", a, sizeof(a)), 0L);
    KTEST_EXPECT_STREQ(t, a, "4096\n");
    KTEST_ASSERT_GT(t, read_proc("sys/kernel/random/read_wakeup_threshold", a, sizeof(a)), 0L);
    KTEST_EXPECT_STREQ(t, a, "64\n");
    KTEST_ASSERT_GT(t, read_proc("sys/kernel/random/write_wakeup_threshold", a, sizeof(a)), 0L);
    KTEST_EXPECT_STREQ(t, a, "896\n");
    KTEST_ASSERT_GT(t, read_proc("sys/kernel/random/entropy_avail", a, sizeof(a)), 0L);
    int avail = -1;
    KTEST_EXPECT_EQ(t, kstrtoint(a, 10, &avail), 0);
    KTEST_EXPECT_GE(t, avail, 0);
    KTEST_EXPECT_LE(t, avail, 4096);

    // A fresh UUID on every read of "uuid", the same one for the boot from
    // "boot_id"; both version 4.
    KTEST_ASSERT_EQ(t, read_proc("sys/kernel/random/uuid", a, sizeof(a)), 37L);
    KTEST_ASSERT_EQ(t, read_proc("sys/kernel/random/uuid", b, sizeof(b)), 37L);
    KTEST_EXPECT_TRUE(t, uuid_is_valid(a));
    KTEST_EXPECT_NE(t, strcmp(a, b), 0);
    // Index 14 is the version digit in the 8-4-4-4-12 layout.
    KTEST_EXPECT_EQ(t, a[14], '4');
    KTEST_ASSERT_EQ(t, read_proc("sys/kernel/random/boot_id", a, sizeof(a)), 37L);
    KTEST_ASSERT_EQ(t, read_proc("sys/kernel/random/boot_id", b, sizeof(b)), 37L);
    KTEST_EXPECT_TRUE(t, uuid_is_valid(a));
    KTEST_EXPECT_STREQ(t, a, b);
    KTEST_EXPECT_EQ(t, a[14], '4');
}

const struct ktest_case proc_files_cases[] = {
    KTEST_CASE(proc_misc_lists_the_devices),
    KTEST_CASE(random_tunables),
    {},
};

} // namespace

// No teardown, since the init only checks the mount.
KTEST_SUITE_FULL(chardev_proc_files, proc_files_cases, proc_files_init, nullptr);
