// The "tty" class: every terminal line's device belongs to it, so that its
// node appears under /dev and its attributes under /sys/class/tty; and the
// attribute of the console device that names the consoles behind it.
#include <karvo/console.h>
#include <karvo/device.h>
#include <karvo/init.h>
#include <karvo/kdev_t.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/sprintf.h>
#include <karvo/sysfs.h>
#include <karvo/tty.h>
#include <karvo/tty_file.h>

extern "C" {
extern void *tty_class;
int tty_class_init(void);
}
extern struct device *consdev;

// ---- the console device's "active" attribute ---------------------------------------

// The consoles a write to "/dev/console" reaches, the preferred one last.
static ssize_t show_cons_active(struct device *, struct device_attribute *, char *buf)
{
    struct console *cs[16];
    int n = 0;
    struct console *c;
    console_lock();
    for_each_console(c)
    {
        if (!c->device || !c->write || !(c->flags & CONSOLE_ENABLED))
            continue;
        cs[n++] = c;
        if (n >= (int)ARRAY_SIZE(cs))
            break;
    }
    ssize_t count = 0;
    while (n--) {
        int index = cs[n]->index;
        struct tty_driver *drv = cs[n]->device(cs[n], &index);
        char name[64];
        if (drv && (cs[n]->index > 0 || drv->major != TTY_MAJOR)) {
            if (drv->flags & TTY_DRIVER_UNNUMBERED_NODE)
                snprintf(name, sizeof(name), "%s", drv->name);
            else
                snprintf(name, sizeof(name), "%s%d", drv->name, index + drv->name_base);
        } else {
            snprintf(name, sizeof(name), "%s%d", cs[n]->name, cs[n]->index);
        }
        count += snprintf(buf + count, PAGE_SIZE - (size_t)count, "%s%c", name, n ? ' ' : '\n');
    }
    console_unlock();
    return count;
}
static struct device_attribute dev_attr_active = __ATTR(active, 0444, show_cons_active, nullptr);

static struct attribute *cons_dev_attrs[] = {&dev_attr_active.attr, nullptr};
static const struct attribute_group cons_dev_group = {.attrs = cons_dev_attrs};
const struct attribute_group *cons_dev_groups[] = {&cons_dev_group, nullptr};

// Readers polling "active" learn that the console list changed.
void console_sysfs_notify(void)
{
    if (consdev)
        sysfs_notify(&consdev->kobj, nullptr, "active");
}

// Anyone may open their controlling terminal and a new pseudo-terminal;
// every other line keeps the default mode.
static char *tty_devnode(struct device *dev, umode_t *mode)
{
    if (mode && (dev->devt == MKDEV(TTYAUX_MAJOR, 0) || dev->devt == MKDEV(TTYAUX_MAJOR, 2)))
        *mode = 0666;
    return nullptr;
}

static struct class_ tty_class_record = {.name = "tty", .devnode = tty_devnode};

int __init tty_class_init(void)
{
    int err = class_register(&tty_class_record);
    if (err) {
        pr_err("tty: the tty class could not be registered: %d\n", err);
        return err;
    }
    tty_class = &tty_class_record;
    return 0;
}
postcore_initcall(tty_class_init);
