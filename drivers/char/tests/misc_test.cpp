// Misc devices: dynamic minors from 63 down and their reuse, fixed minors
// and clashes, /proc/misc's lines, and opens of major 10 routed to the
// registered driver.
#include <karvo/ktest.h>
#include <karvo/miscdevice.h>
#include <karvo/seq_file.h>
#include <karvo/sprintf.h>
#include "chardev_fixture.h"

extern "C" {
extern const struct seq_operations misc_seq_ops;
}

using namespace chardev_fixture;

namespace {

// What /proc/misc shows, walked with its own sequence operations.
void proc_misc_text(char *out, size_t size)
{
    struct seq_file m = {};
    m.buf = out;
    m.size = size - 1;
    loff_t pos = 0;
    void *v = misc_seq_ops.start(&m, &pos);
    while (v) {
        misc_seq_ops.show(&m, v);
        v = misc_seq_ops.next(&m, v, &pos);
    }
    misc_seq_ops.stop(&m, v);
    out[m.count < size ? m.count : size - 1] = 0;
}

struct miscdevice dyn[3] = {
    {MISC_DYNAMIC_MINOR, "first"}, {MISC_DYNAMIC_MINOR, "second"}, {MISC_DYNAMIC_MINOR, "third"}};
struct miscdevice fixed = {HWRNG_MINOR, "hw_random"};
struct miscdevice clash = {HWRNG_MINOR, "clash"};

void minors_from_63_down_and_proc_misc(struct ktest *t)
{
    static char before[2048], text[2048];
    proc_misc_text(before, sizeof(before));
    for (auto &d : dyn)
        KTEST_ASSERT_EQ(t, misc_register(&d), 0);
    KTEST_EXPECT_EQ(t, dyn[0].minor, 63);
    KTEST_EXPECT_EQ(t, dyn[1].minor, 62);
    KTEST_EXPECT_EQ(t, dyn[2].minor, 61);
    KTEST_EXPECT_EQ(t, misc_register(&fixed), 0);
    KTEST_EXPECT_EQ(t, misc_register(&clash), -EBUSY);
    // A fixed request for a minor a dynamic device holds.
    struct miscdevice on_dynamic = {62, "on_dynamic"};
    KTEST_EXPECT_EQ(t, misc_register(&on_dynamic), -EBUSY);

    // Newest first, the minor right-aligned in three columns.
    proc_misc_text(text, sizeof(text));
    const char want[] = "183 hw_random\n 61 third\n 62 second\n 63 first\n";
    KTEST_EXPECT_EQ(t, strlen(text), strlen(want) + strlen(before));
    KTEST_EXPECT_MEMEQ(t, text, want, sizeof(want) - 1);
    KTEST_EXPECT_STREQ(t, text + sizeof(want) - 1, before);

    // A freed minor is handed out again, the lowest free bit first.
    misc_deregister(&dyn[0]);
    struct miscdevice again = {MISC_DYNAMIC_MINOR, "again"};
    KTEST_EXPECT_EQ(t, misc_register(&again), 0);
    KTEST_EXPECT_EQ(t, again.minor, 63);
    misc_deregister(&again);
    misc_deregister(&dyn[1]);
    misc_deregister(&dyn[2]);
    misc_deregister(&fixed);
    proc_misc_text(text, sizeof(text));
    KTEST_EXPECT_STREQ(t, text, before);
}

void the_dynamic_minors_run_out(struct ktest *t)
{
    static struct miscdevice many[65];
    static char names[65][8];
    int n = 0;
    int err = 0;
    for (; n < 65; n++) {
        snprintf(names[n], sizeof(names[n]), "many%d", n);
        many[n] = {MISC_DYNAMIC_MINOR, names[n]};
        err = misc_register(&many[n]);
        if (err)
            break;
    }
    // Whatever the image registered already, the rest of the 64 went out
    // one by one downwards, and the next asked for failed.
    KTEST_EXPECT_EQ(t, err, -EBUSY);
    KTEST_EXPECT_GT(t, n, 0);
    for (int i = 1; i < n; i++)
        KTEST_EXPECT_LT(t, many[i].minor, many[i - 1].minor);
    if (n > 0)
        KTEST_EXPECT_GE(t, many[n - 1].minor, 0);
    KTEST_EXPECT_EQ(t, many[n < 65 ? n : 64].minor, MISC_DYNAMIC_MINOR);
    for (int i = 0; i < n; i++)
        misc_deregister(&many[i]);
}

int opens_seen;
void *private_seen;
int dev_open(struct inode *, struct file *f)
{
    opens_seen++;
    private_seen = f->private_data;
    return 0;
}
ssize_t dev_read(struct file *, char __user *buf, size_t len, loff_t *)
{
    return copy_to_user(buf, "misc", 4) ? -EFAULT : 4;
}
const struct file_operations dev_fops = {
    .read = dev_read,
    .open = dev_open,
};

void opens_reach_the_registered_driver(struct ktest *t)
{
    struct miscdevice d = {MISC_DYNAMIC_MINOR, "ktmisc", &dev_fops};
    KTEST_ASSERT_EQ(t, misc_register(&d), 0);
    opens_seen = 0;
    long fd = open_node(t, "ktmisc", MISC_MAJOR, (unsigned)d.minor, O_RDONLY);
    KTEST_EXPECT_GE(t, fd, 0L);
    KTEST_EXPECT_EQ(t, opens_seen, 1);
    KTEST_EXPECT_TRUE(t, private_seen == &d);
    if (fd >= 0) {
        KTEST_EXPECT_TRUE(t, fd_file(fd)->f_op == &dev_fops);
        char buf[4];
        KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, buf, 4), 4L);
        KTEST_EXPECT_MEMEQ(t, buf, "misc", 4);
        KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
    }
    flush_delayed_fput();
    misc_deregister(&d);
    // Gone: the node no longer opens.
    KTEST_EXPECT_EQ(t, SyS_open("ktmisc", O_RDONLY, 0), (long)-ENODEV);
    // Nothing ever registered there.
    KTEST_EXPECT_EQ(t, open_node(t, "m200", MISC_MAJOR, 200, O_RDONLY), (long)-ENODEV);
}

const struct ktest_case misc_cases[] = {
    KTEST_CASE(minors_from_63_down_and_proc_misc),
    KTEST_CASE(the_dynamic_minors_run_out),
    KTEST_CASE(opens_reach_the_registered_driver),
    {},
};

} // namespace

KTEST_SUITE_FULL(misc_devices, misc_cases, fixture_init, fixture_exit);
