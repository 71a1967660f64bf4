// The driver core in the booted kernel: the undo chain of device_add under
// fault injection, the device message prefix and dictionary, platform
// binding by override, id table and name, deferral with its retries,
// managed resources, the board's devices, /sys/kernel and the CPU devices,
// and a walk that lists what the boot made.
#include <asm/orvnstb.h>
#include <karvo/completion.h>
#include <karvo/container.h>
#include <karvo/cpu_device.h>
#include <karvo/cpumask.h>
#include <karvo/device_link.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kdev_t.h>
#include <karvo/kobject.h>
#include <karvo/kthread.h>
#include <karvo/ktest.h>
#include <karvo/platform_device.h>
#include <karvo/pm.h>
#include <karvo/printk.h>
#include <karvo/property.h>
#include <karvo/serial_8250.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/transport_class.h>

#include "../../../arch/mips/board/platform.h"
#include "../base.h"
#include "log_watch.h"

using devmodel_test::log_find;
using devmodel_test::log_mark_now;

namespace {

// Looks up a path relative to the sysfs root; a found node comes back with a reference that the
// caller must drop with kernfs_put.
struct kernfs_node *sys_node(const char *path)
{
    return kernfs_walk_and_get(sysfs_root_kn, path);
}

// Drops the lookup reference at once and reports only whether the node was found; after the put
// the pointer is compared, never dereferenced.
bool sys_exists(const char *path)
{
    struct kernfs_node *kn = sys_node(path);
    kernfs_put(kn);
    return kn != nullptr;
}

// The text of an attribute file, as a read from position 0 returns it.
ssize_t sys_read(const char *path, char *buf)
{
    struct kernfs_node *kn = sys_node(path);
    if (!kn)
        return -ENOENT;
    ssize_t n;
    // Attributes with a show callback are rendered into buf directly; other files are opened, read
    // for up to 4096 bytes from position 0, and released.
    if (kn->flags & KERNFS_HAS_SEQ_SHOW) {
        n = sysfs_kf_show_page(kn, buf);
    } else {
        struct kernfs_open_file *of = kernfs_kopen(kn, KERNFS_KOPEN_READ);
        loff_t pos = 0;
        n = IS_ERR(of) ? PTR_ERR(of) : kernfs_kread(of, buf, 4096, &pos);
        if (!IS_ERR(of))
            kernfs_krelease(of);
    }
    // Terminates the text so callers can compare it as a string; on a negative result buf is left
    // as it was.
    if (n >= 0)
        buf[n] = 0;
    kernfs_put(kn);
    return n;
}

// Writes len bytes at position 0 through an open, a write and a release. Returns the byte count or
// a negative errno, which is -ENOENT when the path is missing.
ssize_t sys_write(const char *path, const char *text, size_t len)
{
    struct kernfs_node *kn = sys_node(path);
    if (!kn)
        return -ENOENT;
    struct kernfs_open_file *of = kernfs_kopen(kn, KERNFS_KOPEN_WRITE);
    loff_t pos = 0;
    ssize_t n = IS_ERR(of) ? PTR_ERR(of) : kernfs_kwrite(of, text, len, &pos);
    if (!IS_ERR(of))
        kernfs_krelease(of);
    kernfs_put(kn);
    return n;
}

// ---- device_add and its undo chain ----------------------------------------------

struct class_ test_class = { .name = "kt-class" };
// Counts calls to test_dev_release, so a test can prove that its last put freed the device.
int test_releases;

void test_dev_release(struct device *dev)
{
    test_releases++;
    kfree(dev);
}

// Returns an initialized device that has not been added, holding the single reference from
// device_initialize. Once added, the devt gives it a "dev" attribute and a /sys/dev/char link.
// Dropping the last reference frees it through test_dev_release.
struct device *new_class_device(const char *name, dev_t devt)
{
    auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
    device_initialize(dev);
    dev->class_ = &test_class;
    dev->devt = devt;
    dev->release = test_dev_release;
    dev_set_name(dev, "%s", name);
    return dev;
}

// Each round builds a fresh device and sets device_add_fail_step, which makes that numbered step
// of device_add fail with -ENOMEM. steps counts the failed rounds, and the loop gives up after
// step 39.
void add_fails_cleanly_at_every_step(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, class_register(&test_class), 0);
    // Fail the first failable step, then the next, until an add succeeds.
    int steps = 0;
    for (int step = 1; step < 40; step++) {
        struct device *dev = new_class_device("kt-undo", MKDEV(4, 70));
        // Taken before the add, so each failed round can check that device_add gave back every
        // reference it took.
        long refs_before = atomic_read(&dev->kobj.kref.refcount);
        device_add_fail_step = step;
        int err = device_add(dev);
        if (!err) {
            // Reset before anything else is added, or later adds would fail at the same step.
            device_add_fail_step = 0;
            KTEST_EXPECT_TRUE(t, sys_exists("devices/virtual/kt-class/kt-undo/dev"));
            KTEST_EXPECT_TRUE(t, sys_exists("class/kt-class/kt-undo"));
            KTEST_EXPECT_TRUE(t, sys_exists("dev/char/4:70"));
            device_unregister(dev);
            break;
        }
        steps++;
        KTEST_EXPECT_EQ(t, err, -ENOMEM);
        // Nothing is left behind: no directory, link, glue directory or reference.
        KTEST_EXPECT_FALSE(t, sys_exists("devices/virtual/kt-class/kt-undo"));
        // The class glue directory under devices/virtual must go too, because this device was its
        // only child.
        KTEST_EXPECT_FALSE(t, sys_exists("devices/virtual/kt-class"));
        KTEST_EXPECT_FALSE(t, sys_exists("class/kt-class/kt-undo"));
        KTEST_EXPECT_FALSE(t, sys_exists("dev/char/4:70"));
        KTEST_EXPECT_NULL(t, dev->p);
        KTEST_EXPECT_EQ(t, (long)atomic_read(&dev->kobj.kref.refcount), refs_before);
        int released = test_releases;
        // With the reference count back where it started, this put is the last one, so exactly one
        // release must follow.
        put_device(dev);
        KTEST_EXPECT_EQ(t, test_releases, released + 1);
    }
    // Private part, sysfs, uevent file, three class links, three group
    // sets, bus, "dev" and the /sys/dev link (the PM steps are not in
    // this image).
    KTEST_EXPECT_GE(t, steps, 8);
    // The glue directory is also gone after the successful round's unregister.
    KTEST_EXPECT_FALSE(t, sys_exists("devices/virtual/kt-class"));
    class_unregister(&test_class);
}

// A device that was never given a name through dev_set_name is refused with -EINVAL and gets no
// private part.
void nameless_device_and_bus_names(struct ktest *t)
{
    auto *dev = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
    device_initialize(dev);
    dev->release = test_dev_release;
    KTEST_EXPECT_EQ(t, device_add(dev), -EINVAL);
    KTEST_EXPECT_NULL(t, dev->p);
    put_device(dev);
}

void message_prefix_and_dictionary(struct ktest *t)
{
    // Id 5 makes the device name "kt-msg.5"; the message prefix is the bus name followed by that
    // name.
    struct platform_device *pdev = platform_device_alloc("kt-msg", 5);
    KTEST_ASSERT_EQ(t, platform_device_add(pdev), 0);
    auto m = log_mark_now();
    dev_err(&pdev->dev, "message %d\n", 42);
    // Preset to a level no message uses, so the checks below prove that log_find filled it in.
    unsigned level = 9;
    char dict[128];
    KTEST_EXPECT_TRUE(t, log_find(m, "platform kt-msg.5: message 42", &level, dict, sizeof(dict)));
    // dev_err logs at level 3 and dev_warn at level 4. The dictionary names the subsystem and, for
    // this device without a devt, "+" followed by the bus and device name.
    KTEST_EXPECT_EQ(t, level, 3u);
    KTEST_EXPECT_STREQ(t, dict, "SUBSYSTEM=platform|DEVICE=+platform:kt-msg.5");

    m = log_mark_now();
    dev_warn(nullptr, "nobody\n");
    // A null device still logs, with placeholder text as its prefix.
    KTEST_EXPECT_TRUE(t, log_find(m, "(NULL device *): nobody", &level));
    KTEST_EXPECT_EQ(t, level, 4u);
    platform_device_unregister(pdev);

    KTEST_ASSERT_EQ(t, class_register(&test_class), 0);
    // Char device 4:1 with no parent lands under devices/virtual/kt-class; its dictionary DEVICE
    // entry is built from the major and minor as "c4:1".
    struct device *cdev = device_create(&test_class, nullptr, MKDEV(4, 1), nullptr, "kt-tty");
    KTEST_ASSERT_FALSE(t, IS_ERR(cdev));
    m = log_mark_now();
    dev_info(cdev, "hi\n");
    KTEST_EXPECT_TRUE(t, log_find(m, "kt-class kt-tty: hi", &level, dict, sizeof(dict)));
    KTEST_EXPECT_STREQ(t, dict, "SUBSYSTEM=kt-class|DEVICE=c4:1");
    char buf[4096];
    // "4:1\n" is four bytes, the count sys_read returns before adding its terminator.
    KTEST_EXPECT_EQ(t, sys_read("devices/virtual/kt-class/kt-tty/dev", buf), (ssize_t)4);
    KTEST_EXPECT_STREQ(t, buf, "4:1\n");
    sys_read("devices/virtual/kt-class/kt-tty/uevent", buf);
    KTEST_EXPECT_STREQ(t, buf, "MAJOR=4\nMINOR=1\nDEVNAME=kt-tty\n");
    device_destroy(&test_class, MKDEV(4, 1));
    // Destroying the device by its devt also removes the /sys/dev/char link.
    KTEST_EXPECT_FALSE(t, sys_exists("dev/char/4:1"));
    class_unregister(&test_class);
}

// A class device moved between parents: its directory follows, its
// "device" link is made again, and order 3 leaves it last in the list.
void device_move_reparents(struct ktest *t)
{
    struct platform_device *p1 = platform_device_alloc("kt-par", 1), *p2 = platform_device_alloc("kt-par", 2);
    KTEST_ASSERT_TRUE(t, p1 && p2);
    KTEST_ASSERT_EQ(t, platform_device_add(p1), 0);
    KTEST_ASSERT_EQ(t, platform_device_add(p2), 0);
    KTEST_ASSERT_EQ(t, class_register(&test_class), 0);
    // Created under p1, so its directory sits in a kt-class subdirectory of kt-par.1.
    struct device *cdev = device_create(&test_class, &p1->dev, MKDEV(4, 2), nullptr, "kt-mv");
    KTEST_ASSERT_FALSE(t, IS_ERR(cdev));
    KTEST_EXPECT_TRUE(t, sys_exists("devices/platform/kt-par.1/kt-class/kt-mv"));

    KTEST_ASSERT_EQ(t, device_move(cdev, &p2->dev, DPM_ORDER_DEV_LAST), 0);
    KTEST_EXPECT_EQ(t, cdev->parent, &p2->dev);
    KTEST_EXPECT_FALSE(t, sys_exists("devices/platform/kt-par.1/kt-class/kt-mv"));
    KTEST_EXPECT_TRUE(t, sys_exists("devices/platform/kt-par.2/kt-class/kt-mv"));
    struct kernfs_node *link = sys_node("devices/platform/kt-par.2/kt-class/kt-mv/device");
    KTEST_ASSERT_NOT_NULL(t, link);
    // The "device" link now points at p2's sysfs directory, not at p1's.
    KTEST_EXPECT_EQ(t, link->symlink.target_kn, p2->dev.kobj.sd);
    kernfs_put(link);
    KTEST_EXPECT_EQ(t, list_last_entry(&cdev->kobj.kset->list, struct kobject, entry), &cdev->kobj);
    // Only the new parent lists it among its children.
    KTEST_EXPECT_EQ(t, device_find_child(&p1->dev, cdev, [](struct device *d, void *want) { return d == want ? 1 : 0; }),
                    (struct device *)nullptr);
    // The lambda matches by identity; device_find_child returns the device with a reference taken,
    // which is why it is put below.
    struct device *found = device_find_child(&p2->dev, cdev, [](struct device *d, void *want) { return d == want ? 1 : 0; });
    KTEST_EXPECT_EQ(t, found, cdev);
    put_device(found);

    // To no parent: the link goes.
    KTEST_ASSERT_EQ(t, device_move(cdev, nullptr, DPM_ORDER_NONE), 0);
    // With no parent, the class device moves to devices/virtual/kt-class and loses its "device"
    // link.
    KTEST_EXPECT_NULL(t, cdev->parent);
    KTEST_EXPECT_TRUE(t, sys_exists("devices/virtual/kt-class/kt-mv"));
    KTEST_EXPECT_FALSE(t, sys_exists("devices/virtual/kt-class/kt-mv/device"));
    // A null device is refused with -EINVAL.
    KTEST_EXPECT_EQ(t, device_move(nullptr, &p1->dev, DPM_ORDER_NONE), -EINVAL);

    device_destroy(&test_class, MKDEV(4, 2));
    class_unregister(&test_class);
    platform_device_unregister(p1);
    platform_device_unregister(p2);
}

// ---- the PM list -------------------------------------------------------------------

struct pm_order {
    // The three devices whose positions the letters a, b and c stand for.
    struct device *want[3];
    // Letters in visit order; three letters and a terminator fill it.
    char seen[4];
};

// Appends the letter of dev when it is one of the three wanted devices; every other device on the
// PM list is ignored.
void note_pm_order(struct device *dev, void *data)
{
    auto *o = (struct pm_order *)data;
    for (int i = 0; i < 3; i++)
        if (dev == o->want[i]) {
            size_t n = strlen(o->seen);
            o->seen[n] = (char)('a' + i);
            o->seen[n + 1] = 0;
        }
}

int pm_suspend_cb(struct device *) { return 0; }
int pm_probe(struct platform_device *) { return 0; }
// Only a runtime callback, so binding a driver with this table leaves no_pm_callbacks set.
const struct dev_pm_ops runtime_only_ops = { .runtime_suspend = pm_suspend_cb };
// A system sleep callback, so binding a driver with this table clears no_pm_callbacks.
const struct dev_pm_ops sleep_ops = { .suspend = pm_suspend_cb };
struct platform_driver pm_runtime_drv = { .probe = pm_probe, .driver = { .name = "kt-pma", .pm = &runtime_only_ops } };
struct platform_driver pm_sleep_drv = { .probe = pm_probe, .driver = { .name = "kt-pmb", .pm = &sleep_ops } };

// Registration order is PM order; reparenting moves a device as asked; a
// device off the list cannot supply a link; a driver's table counts only
// when it has a sleep callback.
void pm_list_follows_registration_and_moves(struct ktest *t)
{
    static const char *const names[] = {"kt-pma", "kt-pmb", "kt-pmc"};
    struct platform_device *d[3];
    for (int i = 0; i < 3; i++) {
        d[i] = platform_device_alloc(names[i], -1);
        KTEST_ASSERT_NOT_NULL(t, d[i]);
    }
    // A device joins the PM list only when it is added.
    KTEST_EXPECT_FALSE(t, (bool)d[0]->dev.power.in_dpm_list);
    // d[0] is not on the PM list yet, so it cannot act as a supplier and no link is made.
    KTEST_EXPECT_NULL(t, device_link_add(&d[1]->dev, &d[0]->dev, 0));
    for (int i = 0; i < 3; i++) {
        KTEST_ASSERT_EQ(t, platform_device_add(d[i]), 0);
        KTEST_EXPECT_TRUE(t, (bool)d[i]->dev.power.in_dpm_list);
        // Without a driver, a device has no PM callbacks.
        KTEST_EXPECT_TRUE(t, (bool)d[i]->dev.power.no_pm_callbacks);
    }
    // Each row moves one device and gives the expected PM order; a dev of -1 only checks the
    // order.
    struct {
        int dev, parent; // -1: no parent
        int order;
        const char *want;
    } moves[] = {
        {-1, -1, DPM_ORDER_NONE, "abc"},
        {0, 2, DPM_ORDER_DEV_AFTER_PARENT, "bca"},
        {0, 1, DPM_ORDER_PARENT_BEFORE_DEV, "cba"},
        {2, -1, DPM_ORDER_DEV_LAST, "bac"},
        {0, -1, DPM_ORDER_NONE, "bac"},
    };
    // Trace: registration gives "abc"; a placed after its new parent c gives "bca"; parent b moved
    // before a gives "cba"; c sent to the end gives "bac"; moving a with no order leaves "bac".
    for (auto &m : moves) {
        if (m.dev >= 0)
            KTEST_ASSERT_EQ(t, device_move(&d[m.dev]->dev, m.parent >= 0 ? &d[m.parent]->dev : nullptr, m.order), 0);
        struct pm_order o = {{&d[0]->dev, &d[1]->dev, &d[2]->dev}, ""};
        dpm_for_each_dev(&o, note_pm_order);
        KTEST_EXPECT_STREQ(t, o.seen, m.want);
    }

    KTEST_ASSERT_EQ(t, platform_driver_register(&pm_runtime_drv), 0);
    KTEST_ASSERT_EQ(t, platform_driver_register(&pm_sleep_drv), 0);
    // Each device binds the driver whose name matches its own.
    KTEST_EXPECT_EQ(t, d[0]->dev.driver, &pm_runtime_drv.driver);
    KTEST_EXPECT_TRUE(t, (bool)d[0]->dev.power.no_pm_callbacks);
    KTEST_EXPECT_EQ(t, d[1]->dev.driver, &pm_sleep_drv.driver);
    KTEST_EXPECT_FALSE(t, (bool)d[1]->dev.power.no_pm_callbacks);
    platform_driver_unregister(&pm_sleep_drv);
    // Unbinding removes the driver and its callbacks, so the flag is set again.
    KTEST_EXPECT_TRUE(t, (bool)d[1]->dev.power.no_pm_callbacks);
    platform_driver_unregister(&pm_runtime_drv);

    // Deleting, unlike unregistering, takes the device off the PM list but keeps it for the put
    // below.
    platform_device_del(d[1]);
    KTEST_EXPECT_FALSE(t, (bool)d[1]->dev.power.in_dpm_list);
    struct pm_order o = {{&d[0]->dev, &d[1]->dev, &d[2]->dev}, ""};
    dpm_for_each_dev(&o, note_pm_order);
    // Only a and c remain, in the order the moves left them.
    KTEST_EXPECT_STREQ(t, o.seen, "ac");
    platform_device_put(d[1]);
    platform_device_unregister(d[0]);
    platform_device_unregister(d[2]);
}

// ---- attribute containers and transport classes ------------------------------------

int tc_calls[3]; // setup, configure, remove
// How often anon_configure ran, and how often it got no class device.
int anon_configures, anon_null_cdevs;

int tc_setup(struct transport_container *, struct device *, struct device *) { tc_calls[0]++; return 0; }
int tc_configure(struct transport_container *, struct device *, struct device *) { tc_calls[1]++; return 0; }
int tc_remove(struct transport_container *, struct device *, struct device *) { tc_calls[2]++; return 0; }
int anon_configure(struct transport_container *, struct device *, struct device *cdev)
{
    anon_configures++;
    anon_null_cdevs += cdev == nullptr;
    return 0;
}

// Three bytes, the length the read below expects.
ssize_t speed_show(struct device *, struct device_attribute *, char *buf) { return sprintf(buf, "42\n"); }
struct device_attribute dev_attr_speed = __ATTR(speed, 0444, speed_show, nullptr);
struct device_attribute *tc_attrs[] = { &dev_attr_speed, nullptr };

// Matches names that begin with "kt-host", so "kt-host.1" matches and "kt-other.1" does not.
int match_hosts(struct attribute_container *, struct device *dev) { return !strncmp(dev_name(dev), "kt-host", 7); }

struct transport_class kt_tclass = { .class_ = { .name = "kt-tc" }, .setup = tc_setup, .configure = tc_configure,
                                     .remove = tc_remove };
// Filled in at run time, before it is registered.
struct transport_container kt_tcont;
struct anon_transport_class kt_anon = { .tclass = { .class_ = { .name = "kt-anon" }, .configure = anon_configure } };

void transport_class_lifecycle(struct ktest *t)
{
    KTEST_ASSERT_EQ(t, transport_class_register(&kt_tclass), 0);
    // The container's class, attributes and match function are set before registration.
    kt_tcont.ac.class_ = &kt_tclass.class_;
    kt_tcont.ac.attrs = tc_attrs;
    kt_tcont.ac.match = match_hosts;
    KTEST_ASSERT_EQ(t, transport_container_register(&kt_tcont), 0);
    kt_anon.container.match = match_hosts;
    KTEST_ASSERT_EQ(t, anon_transport_class_register(&kt_anon), 0);

    struct platform_device *host = platform_device_alloc("kt-host", 1), *other = platform_device_alloc("kt-other", 1);
    KTEST_ASSERT_TRUE(t, host && other);
    KTEST_ASSERT_EQ(t, platform_device_add(host), 0);
    KTEST_ASSERT_EQ(t, platform_device_add(other), 0);
    struct platform_device *pair[] = { host, other };
    memset(tc_calls, 0, sizeof(tc_calls));
    anon_configures = anon_null_cdevs = 0;

    for (struct platform_device *p : pair)
        transport_setup_device(&p->dev);
    // Setup runs once, because only host matches the container.
    KTEST_EXPECT_EQ(t, tc_calls[0], 1);
    struct device *cdev = attribute_container_find_class_device(&kt_tcont.ac, &host->dev);
    KTEST_ASSERT_NOT_NULL(t, cdev);
    KTEST_EXPECT_NULL(t, attribute_container_find_class_device(&kt_tcont.ac, &other->dev));
    // The class device takes the name of the device it was made for.
    KTEST_EXPECT_STREQ(t, dev_name(cdev), "kt-host.1");
    KTEST_EXPECT_EQ(t, attribute_container_classdev_to_container(cdev), &kt_tcont.ac);
    KTEST_EXPECT_FALSE(t, sys_exists("devices/platform/kt-host.1/kt-tc/kt-host.1")); // set up, not added

    for (struct platform_device *p : pair)
        transport_add_device(&p->dev);
    char buf[4096];
    // Adding created the class device's directory and its speed attribute.
    KTEST_EXPECT_EQ(t, sys_read("devices/platform/kt-host.1/kt-tc/kt-host.1/speed", buf), (ssize_t)3);
    KTEST_EXPECT_STREQ(t, buf, "42\n");
    for (struct platform_device *p : pair)
        transport_configure_device(&p->dev);
    // Configure also reaches only host.
    KTEST_EXPECT_EQ(t, tc_calls[1], 1);
    // The anonymous class has no class devices: it is called with none.
    KTEST_EXPECT_EQ(t, anon_configures, 1);
    KTEST_EXPECT_EQ(t, anon_null_cdevs, 1);

    // A container that still has class devices is refused with -EBUSY; once the devices are
    // unregistered below, the same call succeeds.
    KTEST_EXPECT_EQ(t, attribute_container_unregister(&kt_tcont.ac), -EBUSY);
    for (struct platform_device *p : pair)
        transport_unregister_device(&p->dev);
    // Remove runs once, for host only.
    KTEST_EXPECT_EQ(t, tc_calls[2], 1);
    KTEST_EXPECT_FALSE(t, sys_exists("devices/platform/kt-host.1/kt-tc/kt-host.1"));
    KTEST_EXPECT_NULL(t, attribute_container_find_class_device(&kt_tcont.ac, &host->dev));
    KTEST_EXPECT_EQ(t, attribute_container_unregister(&kt_tcont.ac), 0);
    anon_transport_class_unregister(&kt_anon);
    transport_class_unregister(&kt_tclass);
    platform_device_unregister(host);
    platform_device_unregister(other);
}

// ---- device properties ----------------------------------------------------------------

void device_properties_from_a_set(struct ktest *t)
{
    static const u32 sizes[] = { 10, 20, 30 };
    static const u8 mac[] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
    static const char *const modes[] = { "fast", "slow" };
    // The empty entry ends the table.
    static const struct property_entry props[] = {
        PROPERTY_ENTRY_U32_ARRAY("sizes", sizes),
        PROPERTY_ENTRY_U8_ARRAY("local-mac-address", mac),
        PROPERTY_ENTRY_STRING_ARRAY("modes", modes),
        PROPERTY_ENTRY_STRING("phy-connection-type", "RGMII-ID"),
        PROPERTY_ENTRY_U32("answer", 42),
        {},
    };
    struct platform_device_info info = {};
    info.name = "kt-props";
    info.id = 1;
    info.properties = props;
    // Registers the device together with a copy of the property set.
    struct platform_device *pdev = platform_device_register_full(&info);
    KTEST_ASSERT_FALSE(t, IS_ERR(pdev));
    struct device *dev = &pdev->dev;

    u32 got[3] = {};
    // A null buffer asks for the element count, which is 3.
    KTEST_EXPECT_EQ(t, device_property_read_u32_array(dev, "sizes", nullptr, 0), 3);
    KTEST_EXPECT_EQ(t, device_property_read_u32_array(dev, "sizes", got, 3), 0);
    KTEST_EXPECT_EQ(t, got[2], 30u);
    // Asking for more elements than are stored gives -EOVERFLOW, an absent name gives -EINVAL, and
    // a single value reads as a one-element array.
    struct {
        const char *name;
        size_t n;
        int err;
    } reads[] = {
        { "sizes", 4, -EOVERFLOW },
        { "missing", 1, -EINVAL },
        { "answer", 1, 0 },
        { "answer", 2, -EOVERFLOW },
    };
    for (auto &r : reads)
        KTEST_EXPECT_EQ(t, device_property_read_u32_array(dev, r.name, got, r.n), r.err);
    u32 answer = 0;
    KTEST_EXPECT_EQ(t, device_property_read_u32(dev, "answer", &answer), 0);
    KTEST_EXPECT_EQ(t, answer, 42u);
    KTEST_EXPECT_TRUE(t, device_property_present(dev, "modes"));
    KTEST_EXPECT_FALSE(t, device_property_present(dev, "missing"));

    const char *str = nullptr;
    // A string array read as a single string gives its first element.
    KTEST_EXPECT_EQ(t, device_property_read_string(dev, "modes", &str), 0);
    KTEST_EXPECT_STREQ(t, str, "fast");
    // A u32 property read as a string is refused with -EILSEQ.
    KTEST_EXPECT_EQ(t, device_property_read_string(dev, "sizes", &str), -EILSEQ);
    // Matching returns the index of the string in the array, 1 for "slow", or -ENODATA when it is
    // absent.
    KTEST_EXPECT_EQ(t, device_property_match_string(dev, "modes", "slow"), 1);
    KTEST_EXPECT_EQ(t, device_property_match_string(dev, "modes", "medium"), -ENODATA);
    // The set is a copy: the table may go away.
    KTEST_EXPECT_NE(t, (const void *)str, (const void *)modes[0]);

    char addr[6];
    // On success the function returns the buffer it was given.
    KTEST_EXPECT_EQ(t, (char *)device_get_mac_address(dev, addr, 6), addr);
    KTEST_EXPECT_MEMEQ(t, addr, mac, 6);
    KTEST_EXPECT_EQ(t, device_get_phy_mode(dev), 8); // "rgmii-id", without regard to case
    platform_device_unregister(pdev);

    // No properties at all.
    struct platform_device *bare = platform_device_alloc("kt-props", 2);
    KTEST_ASSERT_EQ(t, platform_device_add(bare), 0);
    // A device with no property set answers -ENXIO.
    KTEST_EXPECT_EQ(t, device_property_read_u32(&bare->dev, "answer", &answer), -ENXIO);
    KTEST_EXPECT_NULL(t, device_get_mac_address(&bare->dev, addr, 6));
    // Adding a null property set is refused with -EINVAL.
    KTEST_EXPECT_EQ(t, device_add_properties(&bare->dev, nullptr), -EINVAL);
    platform_device_unregister(bare);
}

// ---- platform binding --------------------------------------------------------------

int probes[4];
// What drv_probe0 returns; each test sets it before a probe can happen.
int probe_result;

int drv_probe0(struct platform_device *) { probes[0]++; return probe_result; }
int drv_probe1(struct platform_device *) { probes[1]++; return 0; }
int drv_probe2(struct platform_device *) { probes[2]++; return 0; }

// Matched by device name; the entry for "kt-baz" carries 9 as its driver data, and the empty entry
// ends the table.
const struct platform_device_id id_table[] = { { "kt-bar", 0 }, { "kt-baz", 9 }, {} };

struct platform_driver foo_drv = { .probe = drv_probe0, .driver = { .name = "kt-foo" } };
// Has an id table, so it binds only through the table.
struct platform_driver table_drv = { .probe = drv_probe1, .driver = { .name = "kt-foo-too" }, .id_table = id_table };
struct platform_driver other_drv = { .probe = drv_probe2, .driver = { .name = "kt-other" } };

void binding_by_name_table_and_override(struct ktest *t)
{
    memset(probes, 0, sizeof(probes));
    probe_result = 0;
    KTEST_ASSERT_EQ(t, platform_driver_register(&foo_drv), 0);
    KTEST_ASSERT_EQ(t, platform_driver_register(&table_drv), 0);
    KTEST_ASSERT_EQ(t, platform_driver_register(&other_drv), 0);

    static const struct {
        const char *name;
        int id;
        const char *dev_name;
        struct platform_driver *bound;
    } cases[] = {
        { "kt-foo", -1, "kt-foo", &foo_drv },
        { "kt-foo", 3, "kt-foo.3", &foo_drv },
        { "kt-baz", -1, "kt-baz", &table_drv },
        { "kt-foo-too", -1, "kt-foo-too", nullptr }, // an id table never falls back to the name
    };
    // Each case adds a device, checks its name (id -1 adds no suffix, id 3 adds ".3") and the
    // driver it bound to, then unregisters it.
    for (const auto &c : cases) {
        struct platform_device *pdev = platform_device_alloc(c.name, c.id);
        KTEST_ASSERT_EQ(t, platform_device_add(pdev), 0);
        KTEST_EXPECT_STREQ(t, dev_name(&pdev->dev), c.dev_name);
        KTEST_EXPECT_TRUE(t, pdev->dev.driver == (c.bound ? &c.bound->driver : nullptr));
        // id_entry points at the table entry that matched.
        if (c.bound == &table_drv)
            KTEST_EXPECT_EQ(t, pdev->id_entry->driver_data, 9u);
        platform_device_unregister(pdev);
    }

    // Automatic ids come back after removal.
    struct platform_device *a = platform_device_alloc("kt-auto", PLATFORM_DEVID_AUTO);
    KTEST_ASSERT_EQ(t, platform_device_add(a), 0);
    const char *first = dev_name(&a->dev);
    char saved[32];
    // Copied because the name goes away with the device.
    strlcpy(saved, first, sizeof(saved));
    KTEST_EXPECT_TRUE(t, strstr(saved, ".auto") != nullptr);
    platform_device_unregister(a);
    a = platform_device_alloc("kt-auto", PLATFORM_DEVID_AUTO);
    KTEST_ASSERT_EQ(t, platform_device_add(a), 0);
    // The freed automatic id is reused, so the second device gets the same name.
    KTEST_EXPECT_STREQ(t, dev_name(&a->dev), saved);
    platform_device_unregister(a);

    // Override: only the named driver binds, after a probe by name.
    struct platform_device *pdev = platform_device_alloc("kt-plain", -1);
    KTEST_ASSERT_EQ(t, platform_device_add(pdev), 0);
    // No driver is named "kt-plain", so the device stays unbound.
    KTEST_EXPECT_NULL(t, pdev->dev.driver);
    // Nine bytes including the newline. The write only sets the override; nothing binds until the
    // probe request.
    KTEST_EXPECT_EQ(t, sys_write("devices/platform/kt-plain/driver_override", "kt-other\n", 9), (ssize_t)9);
    KTEST_EXPECT_EQ(t, sys_write("bus/platform/drivers_probe", "kt-plain\n", 9), (ssize_t)9);
    KTEST_EXPECT_TRUE(t, pdev->dev.driver == &other_drv.driver);
    KTEST_EXPECT_TRUE(t, sys_exists("devices/platform/kt-plain/driver"));
    KTEST_EXPECT_TRUE(t, sys_exists("bus/platform/drivers/kt-other/kt-plain"));
    char buf[4096];
    sys_read("devices/platform/kt-plain/modalias", buf);
    // modalias is still the bus name and the device name; the override does not change it.
    KTEST_EXPECT_STREQ(t, buf, "platform:kt-plain\n");
    platform_device_unregister(pdev);

    // A second driver of the same name is refused.
    struct platform_driver dup = { .probe = drv_probe2, .driver = { .name = "kt-foo" } };
    auto m = log_mark_now();
    // Driver names must be unique on the bus, so a second "kt-foo" fails and logs.
    KTEST_EXPECT_EQ(t, platform_driver_register(&dup), -EBUSY);
    KTEST_EXPECT_TRUE(t, log_find(m, "Error: Driver 'kt-foo' is already registered, aborting..."));

    platform_driver_unregister(&other_drv);
    platform_driver_unregister(&table_drv);
    platform_driver_unregister(&foo_drv);
}

void probe_errors_and_resource_claims(struct ktest *t)
{
    static const struct {
        int result;
        bool logged;
    } cases[] = { { -ENXIO, false }, { -ENODEV, false }, { -EINVAL, true } };
    // -ENXIO and -ENODEV leave the device unbound without a log line; -EINVAL is logged as error
    // -22.
    for (const auto &c : cases) {
        probe_result = c.result;
        struct platform_device *pdev = platform_device_alloc("kt-foo", 7);
        KTEST_ASSERT_EQ(t, platform_device_add(pdev), 0);
        auto m = log_mark_now();
        // The device is already added, so registering the driver probes it at once.
        KTEST_ASSERT_EQ(t, platform_driver_register(&foo_drv), 0);
        KTEST_EXPECT_NULL(t, pdev->dev.driver);
        KTEST_EXPECT_EQ(t, log_find(m, "kt-foo: probe of kt-foo.7 failed with error -22"), c.logged);
        platform_driver_unregister(&foo_drv);
        platform_device_unregister(pdev);
    }
    probe_result = 0;

    // A window that overlaps another without nesting in it cannot be claimed.
    static struct resource win = DEFINE_RES_MEM(0x1f000000, 0x100);
    // Runs from 0x1f000080 to 0x1f00017f: it starts inside win (0x1f000000 to 0x1f0000ff) and ends
    // beyond it.
    static struct resource across = DEFINE_RES_MEM(0x1f000080, 0x100);
    struct platform_device *owner = platform_device_alloc("kt-res", 0);
    platform_device_add_resources(owner, &win, 1);
    KTEST_ASSERT_EQ(t, platform_device_add(owner), 0);
    struct platform_device *clash = platform_device_alloc("kt-res", PLATFORM_DEVID_AUTO);
    platform_device_add_resources(clash, &across, 1);
    auto m = log_mark_now();
    KTEST_EXPECT_EQ(t, platform_device_add(clash), -EBUSY);
    KTEST_EXPECT_TRUE(t, log_find(m, "failed to claim resource 0"));
    // The automatic id is given back when the add fails.
    KTEST_EXPECT_EQ(t, clash->id, PLATFORM_DEVID_AUTO);
    // The resource was never inserted in the resource tree.
    KTEST_EXPECT_NULL(t, clash->resource[0].parent);
    // Never added, so it is put rather than unregistered.
    platform_device_put(clash);
    platform_device_unregister(owner);
}

// ---- deferral ---------------------------------------------------------------

bool supplier_ready;
int consumer_probes;

int supplier_probe(struct platform_device *)
{
    supplier_ready = true;
    return 0;
}

// Defers until supplier_probe has run.
int consumer_probe(struct platform_device *)
{
    consumer_probes++;
    return supplier_ready ? 0 : -EPROBE_DEFER;
}

struct platform_driver supplier_drv = { .probe = supplier_probe, .driver = { .name = "kt-supplier" } };
struct platform_driver consumer_drv = { .probe = consumer_probe, .driver = { .name = "kt-consumer" } };
struct platform_driver linked_drv = { .probe = drv_probe1, .driver = { .name = "kt-linked" } };

void deferred_probe_retries_when_a_supplier_binds(struct ktest *t)
{
    supplier_ready = false;
    consumer_probes = 0;
    struct platform_device *sup = platform_device_alloc("kt-supplier", -1);
    struct platform_device *con = platform_device_alloc("kt-consumer", -1);
    struct platform_device *lnk = platform_device_alloc("kt-linked", -1);
    KTEST_ASSERT_EQ(t, platform_device_add(sup), 0);
    KTEST_ASSERT_EQ(t, platform_device_add(con), 0);
    KTEST_ASSERT_EQ(t, platform_device_add(lnk), 0);
    // The linked device may probe only once its supplier is bound.
    struct device_link *link = device_link_add(&lnk->dev, &sup->dev, 0);
    KTEST_ASSERT_NOT_NULL(t, link);

    KTEST_ASSERT_EQ(t, platform_driver_register(&consumer_drv), 0);
    KTEST_ASSERT_EQ(t, platform_driver_register(&linked_drv), 0);
    // The consumer probed once and deferred.
    KTEST_EXPECT_EQ(t, consumer_probes, 1);
    KTEST_EXPECT_NULL(t, con->dev.driver);
    KTEST_EXPECT_NULL(t, lnk->dev.driver);
    // Refused by its links: deferred, and its status stays "probing".
    KTEST_EXPECT_EQ(t, (int)lnk->dev.links.status, (int)DL_DEV_PROBING);
    KTEST_EXPECT_FALSE(t, list_empty(&lnk->dev.p->deferred_probe));

    // Binding the supplier makes the core retry the deferred probes, and wait_for_device_probe
    // returns only after those retries end.
    KTEST_ASSERT_EQ(t, platform_driver_register(&supplier_drv), 0);
    wait_for_device_probe();
    // The second probe succeeds now that supplier_ready is set.
    KTEST_EXPECT_EQ(t, consumer_probes, 2);
    KTEST_EXPECT_TRUE(t, con->dev.driver == &consumer_drv.driver);
    KTEST_EXPECT_TRUE(t, lnk->dev.driver == &linked_drv.driver);
    KTEST_EXPECT_EQ(t, (int)link->status, (int)DL_STATE_ACTIVE);

    // Unbinding the supplier unbinds its bound consumer first.
    platform_driver_unregister(&supplier_drv);
    KTEST_EXPECT_NULL(t, lnk->dev.driver);
    device_link_del(link);
    platform_driver_unregister(&linked_drv);
    platform_driver_unregister(&consumer_drv);
    platform_device_unregister(lnk);
    platform_device_unregister(con);
    platform_device_unregister(sup);
}

// probe_entered tells the test that the probe has begun; probe_gate holds the probe until the test
// opens it.
struct completion probe_gate;
struct completion probe_entered;

int slow_probe(struct platform_device *)
{
    complete(&probe_entered);
    wait_for_completion(&probe_gate);
    return 0;
}

struct platform_driver slow_drv = { .probe = slow_probe, .driver = { .name = "kt-slow" } };
struct completion waiter_done;

// Signals waiter_done only after wait_for_device_probe returns.
int waiter_fn(void *)
{
    wait_for_device_probe();
    complete(&waiter_done);
    return 0;
}

// Registering probes the already added device, which blocks in slow_probe, so registration runs in
// its own thread.
int register_fn(void *)
{
    (void)platform_driver_register(&slow_drv);
    return 0;
}

void wait_for_device_probe_waits_for_running_probes(struct ktest *t)
{
    init_completion(&probe_gate);
    init_completion(&probe_entered);
    init_completion(&waiter_done);
    struct platform_device *pdev = platform_device_alloc("kt-slow", -1);
    KTEST_ASSERT_EQ(t, platform_device_add(pdev), 0);
    kthread_run(register_fn, nullptr, "kt-register");
    // Waiting here makes sure the probe is running before the waiter starts.
    wait_for_completion(&probe_entered);
    kthread_run(waiter_fn, nullptr, "kt-waiter");
    // Gives the waiter time to run; if it had finished, it would not have waited for the probe.
    for (int i = 0; i < 200; i++)
        yield();
    KTEST_EXPECT_FALSE(t, completion_done(&waiter_done));
    // Opening the gate lets the probe finish first, and then the waiter.
    complete(&probe_gate);
    wait_for_completion(&waiter_done);
    KTEST_EXPECT_TRUE(t, pdev->dev.driver == &slow_drv.driver);
    platform_driver_unregister(&slow_drv);
    platform_device_unregister(pdev);
}

// ---- managed resources -----------------------------------------------------------

int order[16];
// Number of entries written to order.
int norder;

void record_release(struct device *, void *res)
{
    // Appends the resource's value, so order records the releases in sequence.
    order[norder++] = *(int *)res;
}

void add_res(struct device *dev, int v)
{
    // An int-sized managed resource that is released through record_release.
    int *r = (int *)devres_alloc(record_release, sizeof(int), GFP_KERNEL);
    *r = v;
    devres_add(dev, r);
}

void managed_resources_newest_first_with_groups(struct ktest *t)
{
    struct platform_device *pdev = platform_device_alloc("kt-devres", -1);
    KTEST_ASSERT_EQ(t, platform_device_add(pdev), 0);
    struct device *dev = &pdev->dev;

    // 1 [g1: 2 [g2: 3] 4] 5, then g1 released: 4 3 2 go, 1 and 5 stay.
    norder = 0;
    add_res(dev, 1);
    void *g1 = devres_open_group(dev, nullptr, GFP_KERNEL);
    add_res(dev, 2);
    void *g2 = devres_open_group(dev, nullptr, GFP_KERNEL);
    add_res(dev, 3);
    devres_close_group(dev, g2);
    add_res(dev, 4);
    devres_close_group(dev, g1);
    add_res(dev, 5);
    // Returns the number of resources released.
    KTEST_EXPECT_EQ(t, devres_release_group(dev, g1), 3);
    static const int want1[] = { 4, 3, 2 };
    KTEST_ASSERT_EQ(t, norder, 3);
    KTEST_EXPECT_MEMEQ(t, order, want1, sizeof(want1));

    // Crossed groups: [a: 6 [b: 7 a] 8 b]; releasing a takes 7 and 6 only.
    norder = 0;
    void *ga = devres_open_group(dev, nullptr, GFP_KERNEL);
    add_res(dev, 6);
    void *gb = devres_open_group(dev, nullptr, GFP_KERNEL);
    add_res(dev, 7);
    devres_close_group(dev, ga);
    add_res(dev, 8);
    devres_close_group(dev, gb);
    KTEST_EXPECT_EQ(t, devres_release_group(dev, ga), 2);
    static const int want2[] = { 7, 6 };
    KTEST_EXPECT_MEMEQ(t, order, want2, sizeof(want2));

    // Everything left goes newest first.
    norder = 0;
    char *s = devm_kasprintf(dev, GFP_KERNEL, "x%d", 1);
    KTEST_EXPECT_STREQ(t, s, "x1");
    // Freed at once, so it is not among the resources released next.
    devm_kfree(dev, s);
    // The three left are 1 and 5 from the first part and 8 from the second.
    KTEST_EXPECT_EQ(t, devres_release_all(dev), 3);
    static const int want3[] = { 8, 5, 1 };
    KTEST_EXPECT_MEMEQ(t, order, want3, sizeof(want3));
    platform_device_unregister(pdev);
}

void managed_resource_claims(struct ktest *t)
{
    struct platform_device *pdev = platform_device_alloc("kt-devm", -1);
    KTEST_ASSERT_EQ(t, platform_device_add(pdev), 0);
    struct device *dev = &pdev->dev;
    static struct resource a = DEFINE_RES_NAMED(0x1e000000, 0x100, "kt-a", IORESOURCE_MEM);
    static struct resource b = DEFINE_RES_NAMED(0x1e000080, 0x100, "kt-b", IORESOURCE_MEM);
    // a covers 0x1e000000 to 0x1e0000ff; b starts at 0x1e000080, inside it.
    KTEST_EXPECT_EQ(t, devm_request_resource(dev, &iomem_resource, &a), 0);
    auto m = log_mark_now();
    KTEST_EXPECT_EQ(t, devm_request_resource(dev, &iomem_resource, &b), -EBUSY);
    // The collision log names the resource that already holds the range.
    KTEST_EXPECT_TRUE(t, log_find(m, "resource collision: "));
    KTEST_EXPECT_TRUE(t, log_find(m, " conflicts with kt-a "));
    KTEST_EXPECT_NOT_NULL(t, __devm_request_region(dev, &iomem_resource, 0x1e001000, 0x10, "kt-r"));
    // The managed region holds the range, so an unmanaged request for it fails.
    KTEST_EXPECT_NULL(t, __request_region(&iomem_resource, 0x1e001000, 0x10, "kt-x", 0));
    // Unbinding gives everything back.
    devres_release_all(dev);
    // Releasing the managed claim takes a out of the tree.
    KTEST_EXPECT_NULL(t, a.parent);
    struct resource *again = __request_region(&iomem_resource, 0x1e001000, 0x10, "kt-x", 0);
    KTEST_EXPECT_NOT_NULL(t, again);
    // Releases only a region that was actually obtained.
    if (again)
        __release_region(&iomem_resource, 0x1e001000, 0x10);
    platform_device_unregister(pdev);
}

// ---- the board's devices, /sys/kernel and the CPUs ------------------------------------

void board_serial_ports_and_devices(struct ktest *t)
{
    // Returns the device with a reference taken, which put_device drops below.
    struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "serial8250.0");
    KTEST_ASSERT_NOT_NULL(t, dev);
    // The platform data is an array of ports; the first three describe the board's UARTs.
    auto *ports = (struct serial8250_platform_port *)dev->platform_data;
    static const struct {
        u32 base;
        u32 irq;
    } want[] = { { 0x10406800, 62 }, { 0x10406840, 63 }, { 0x10406880, 64 } };
    // The three ports sit 0x40 apart at IRQs 62 to 64, with the same clock, type, register shift
    // and access width.
    for (unsigned i = 0; i < 3; i++) {
        KTEST_EXPECT_EQ(t, ports[i].iomem_base, want[i].base);
        KTEST_EXPECT_EQ(t, ports[i].irq, want[i].irq);
        KTEST_EXPECT_EQ(t, ports[i].uartclk, 81000000u);
        KTEST_EXPECT_EQ(t, ports[i].type, (u32)PORT_TYPE_16550A);
        KTEST_EXPECT_EQ(t, ports[i].reg_shift, 2);
        KTEST_EXPECT_EQ(t, ports[i].io_type, IOTYPE_MEM32);
    }
    // The fourth entry has flags 0, which ends the array.
    KTEST_EXPECT_EQ(t, ports[3].flags, 0u);
    put_device(dev);
    KTEST_EXPECT_TRUE(t, sys_exists("devices/platform/serial8250.0/modalias"));
    KTEST_EXPECT_TRUE(t, sys_exists("bus/platform/devices/serial8250.0"));
    // The SD host is there unless the command line said nommc.
    KTEST_EXPECT_EQ(t, sys_exists("devices/platform/sdhci-orvnstb.0"), !nommc);
    KTEST_EXPECT_TRUE(t, sys_exists("devices/platform/ovnkelmo.0"));
}

void ethernet_phy_settings(struct ktest *t)
{
    static const struct {
        const char *phy;
        const char *addr;
        int no_mdio;
        int mode;
        int phy_id;
        bool warns;
    } cases[] = {
        { "RGMII", "probe", 0, PHY_IFACE_RGMII_TXID, -1, false },
        { "", "7", 0, PHY_IFACE_NONE, 1, false }, // internal PHY: address ignored
        { "MII", "32", 0, PHY_IFACE_MII, 1, true },
        { "MII", "12", 0, PHY_IFACE_MII, 12, false },
        { "RVMII", "3", 1, PHY_IFACE_REVMII, -2, false },
        { "RGMII_NO_ID", "4", 0, PHY_IFACE_RGMII, 4, false },
    };
    // Address "probe" gives phy id -1. "32" is rejected with a warning and the preset id 1 stays.
    // A valid number replaces the id, and no_mdio gives -2. An empty type gives no interface and
    // ignores the address.
    for (const auto &c : cases) {
        // Each case starts from the same port: an internal PHY with id 1.
        struct kelmo_port p = { .reg_offset = 0x430000, .phy_type = KELMO_PHY_INT, .phy_id = 1 };
        auto m = log_mark_now();
        orvn_eth0_settings(&p, c.phy, c.addr, c.no_mdio, 0);
        struct kelmo_eth_data d;
        orvn_kelmo_data(&p, 0, &d);
        KTEST_EXPECT_EQ(t, d.phy_interface, c.mode);
        KTEST_EXPECT_EQ(t, d.phy_id, c.phy_id);
        // Every case yields version 2.
        KTEST_EXPECT_EQ(t, d.version, 2);
        KTEST_EXPECT_EQ(t, log_find(m, "Invalid ETH0_PHYADDR, ignoring"), c.warns);
    }
}

void mac_addresses_count_up(struct ktest *t)
{
    u8 saved[6];
    memcpy(saved, orvn_primary_macaddr, 6);
    // Byte 4 is set to a known value so the additions below can be followed.
    orvn_primary_macaddr[4] = 0xbb;
    u8 a[6];
    // orvn_get_macaddr adds its argument to byte 4: 0xbb plus 3 is 0xbe.
    orvn_get_macaddr(a, 3);
    KTEST_EXPECT_EQ(t, a[4], 0xbe);
    orvn_primary_macaddr[4] = 0xff;
    orvn_get_macaddr(a, 1);
    // 0xff plus 1 wraps to 0x00 and byte 3 does not change, so nothing carries.
    KTEST_EXPECT_EQ(t, a[4], 0x00);
    KTEST_EXPECT_EQ(t, a[3], orvn_primary_macaddr[3]);
    u8 b[6];
    orvn_primary_macaddr[4] = 0x10;
    // Each allocation hands out the current address and then increments byte 4 of the primary:
    // 0x10, then 0x11, leaving 0x12.
    orvn_alloc_macaddr(a);
    orvn_alloc_macaddr(b);
    KTEST_EXPECT_EQ(t, a[4], 0x10);
    KTEST_EXPECT_EQ(t, b[4], 0x11);
    KTEST_EXPECT_EQ(t, orvn_primary_macaddr[4], 0x12);
    // Restores the primary address for later users.
    memcpy(orvn_primary_macaddr, saved, 6);
}

void kernel_directory_files(struct ktest *t)
{
    char buf[4096];
    char want[32];
    KTEST_ASSERT_GE(t, sys_read("kernel/fscaps", buf), (ssize_t)0);
    KTEST_EXPECT_STREQ(t, buf, "1\n");
    // Built from the counter just before the read, so no uevent may be sent between the two.
    snprintf(want, sizeof(want), "%llu\n", (unsigned long long)uevent_seqnum);
    sys_read("kernel/uevent_seqnum", buf);
    KTEST_EXPECT_STREQ(t, buf, want);
    sys_read("kernel/rcu_expedited", buf);
    KTEST_EXPECT_STREQ(t, buf, "0\n");
    sys_read("kernel/rcu_normal", buf);
    KTEST_EXPECT_STREQ(t, buf, "0\n");
    // Text that is not a number is refused with -EINVAL.
    KTEST_EXPECT_EQ(t, sys_write("kernel/rcu_normal", "x", 1), (ssize_t)-EINVAL);

    char path[256];
    memset(path, 'h', sizeof(path));
    // 256 bytes are refused and 255 are accepted and stored in full.
    KTEST_EXPECT_EQ(t, sys_write("kernel/uevent_helper", path, 256), (ssize_t)-ENOENT);
    KTEST_EXPECT_EQ(t, sys_write("kernel/uevent_helper", path, 255), (ssize_t)255);
    KTEST_EXPECT_EQ(t, strlen(uevent_helper), (size_t)255);
    KTEST_EXPECT_EQ(t, sys_write("kernel/uevent_helper", "/sbin/x\n", 8), (ssize_t)8);
    sys_read("kernel/uevent_helper", buf);
    KTEST_EXPECT_STREQ(t, buf, "/sbin/x\n");
    sys_write("kernel/uevent_helper", "", 0);
    // After the empty write, the buffer is also cleared directly.
    uevent_helper[0] = 0;

    // The build-ID note: 4-byte name size, description size 20, type 3, "GNU".
    struct kernfs_node *kn = sys_node("kernel/notes");
    KTEST_ASSERT_NOT_NULL(t, kn);
    // 36 bytes: three 4-byte header words, "GNU" with its terminator in 4 bytes, and a 20-byte
    // description.
    KTEST_EXPECT_EQ(t, kn->attr.size, (loff_t)36);
    struct kernfs_open_file *of = kernfs_kopen(kn, KERNFS_KOPEN_READ);
    // Reading from position 4 skips the name size and returns the remaining 32 bytes.
    loff_t pos = 4;
    KTEST_EXPECT_EQ(t, kernfs_kread(of, buf, 4096, &pos), (ssize_t)32);
    u32 words[2];
    memcpy(words, buf, 8);
    KTEST_EXPECT_EQ(t, words[0], 20u);
    KTEST_EXPECT_EQ(t, words[1], 3u);
    KTEST_EXPECT_MEMEQ(t, buf + 8, "GNU", 4);
    kernfs_krelease(of);
    kernfs_put(kn);
}

void cpu_devices_and_masks(struct ktest *t)
{
    char buf[4096];
    KTEST_EXPECT_TRUE(t, sys_exists("devices/system/cpu/cpu0"));
    KTEST_EXPECT_TRUE(t, sys_exists("devices/system/cpu/cpu0/topology/core_siblings_list"));
    sys_read("devices/system/cpu/kernel_max", buf);
    KTEST_EXPECT_STREQ(t, buf, "1\n");
    sys_read("devices/system/cpu/possible", buf);
    // possible is in list form: "0-1" with two possible CPUs, otherwise "0".
    KTEST_EXPECT_STREQ(t, buf, num_possible_cpus() == 2 ? "0-1\n" : "0\n");
    char want[16];
    // true asks for list form, the form the online file uses.
    KTEST_ASSERT_GT(t, bitmap_print_to_pagebuf(true, want, cpumask_bits(cpu_online_mask), (int)nr_cpu_ids), 0);
    sys_read("devices/system/cpu/online", buf);
    KTEST_EXPECT_STREQ(t, buf, want);
    // cpu1 has a directory exactly when it is present.
    KTEST_EXPECT_EQ(t, sys_exists("devices/system/cpu/cpu1"), cpumask_test_cpu(1, cpu_present_mask));
    KTEST_EXPECT_NULL(t, get_cpu_device(2));
    KTEST_EXPECT_TRUE(t, sys_exists("devices/system/cpu/cpu0/online"));
    KTEST_EXPECT_FALSE(t, sys_exists("devices/system/cpu/cpu0/cache"));
}

// Container devices go offline through their own operation when they have
// one, and at once when they have none.
int kt_container_refuses(struct container_dev *)
{
    return -EBUSY;
}

void kt_container_release(struct device *) {}

void container_devices_go_offline(struct ktest *t)
{
    KTEST_EXPECT_TRUE(t, sys_exists("devices/system/container"));
    KTEST_EXPECT_TRUE(t, sys_exists("bus/container"));
    struct {
        int (*offline)(struct container_dev *);
        int want;
    } cases[] = {{nullptr, 0}, {kt_container_refuses, -EBUSY}};
    for (auto &c : cases) {
        // Lives on the stack, so the release callback frees nothing.
        struct container_dev cdev = {};
        cdev.offline = c.offline;
        cdev.dev.bus = &container_subsys;
        // The bus and id 0 give it the name container0.
        cdev.dev.id = 0;
        cdev.dev.release = kt_container_release;
        KTEST_ASSERT_EQ(t, device_register(&cdev.dev), 0);
        KTEST_EXPECT_TRUE(t, sys_exists("devices/system/container/container0/online"));
        KTEST_EXPECT_EQ(t, device_offline(&cdev.dev), c.want);
        // The offline flag is set only when going offline succeeded.
        KTEST_EXPECT_EQ(t, (bool)cdev.dev.offline, c.want == 0);
        // Back online; one that stayed online says so with 1.
        KTEST_EXPECT_EQ(t, device_online(&cdev.dev), c.want == 0 ? 0 : 1);
        KTEST_EXPECT_FALSE(t, (bool)cdev.dev.offline);
        // Unregistered before the next round reuses the name container0.
        device_unregister(&cdev.dev);
        KTEST_EXPECT_FALSE(t, sys_exists("devices/system/container/container0"));
    }
}

// What the boot made, listed for the log until user programs can list /sys.
void list_dir(struct ktest *t, const char *path)
{
    struct kernfs_node *dir = sys_node(path);
    KTEST_ASSERT_NOT_NULL(t, dir);
    printk(KERN_INFO "sysfs walk: /sys/%s:", path);
    // kernfs_mutex is held while walking the children tree and is dropped before the line is
    // ended.
    mutex_lock(&kernfs_mutex);
    for (struct rb_node *rb = rb_first(&dir->dir.children); rb; rb = rb_next(rb))
        pr_cont(" %s", rb_entry(rb, struct kernfs_node, rb)->name);
    mutex_unlock(&kernfs_mutex);
    pr_cont("\n");
    kernfs_put(dir);
}

void boot_walk_lists_devices(struct ktest *t)
{
    list_dir(t, "");
    list_dir(t, "devices/platform");
    list_dir(t, "devices/platform/serial8250.0");
    list_dir(t, "devices/system/cpu");
    list_dir(t, "kernel");
    KTEST_EXPECT_TRUE(t, sys_exists("devices/platform/serial8250.0"));
    KTEST_EXPECT_TRUE(t, sys_exists("kernel/uevent_helper"));
    KTEST_EXPECT_TRUE(t, sys_exists("bus/cpu/devices/cpu0"));
}

// The suite's cases in run order; the empty entry ends the table.
const struct ktest_case devmodel_cases[] = {
    KTEST_CASE(add_fails_cleanly_at_every_step),
    KTEST_CASE(nameless_device_and_bus_names),
    KTEST_CASE(message_prefix_and_dictionary),
    KTEST_CASE(device_move_reparents),
    KTEST_CASE(pm_list_follows_registration_and_moves),
    KTEST_CASE(transport_class_lifecycle),
    KTEST_CASE(device_properties_from_a_set),
    KTEST_CASE(binding_by_name_table_and_override),
    KTEST_CASE(probe_errors_and_resource_claims),
    KTEST_CASE(deferred_probe_retries_when_a_supplier_binds),
    KTEST_CASE(wait_for_device_probe_waits_for_running_probes),
    KTEST_CASE(managed_resources_newest_first_with_groups),
    KTEST_CASE(managed_resource_claims),
    KTEST_CASE(board_serial_ports_and_devices),
    KTEST_CASE(ethernet_phy_settings),
    KTEST_CASE(mac_addresses_count_up),
    KTEST_CASE(kernel_directory_files),
    KTEST_CASE(cpu_devices_and_masks),
    KTEST_CASE(container_devices_go_offline),
    KTEST_CASE(boot_walk_lists_devices),
    {},
};

} // namespace

// Registers the cases as the devmodel suite.
KTEST_SUITE(devmodel, devmodel_cases);
