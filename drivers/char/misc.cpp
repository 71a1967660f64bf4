// Misc devices: one minor of major 10 per small driver.  Dynamic minors come
// from a 64-bit map, bit i for minor 63 - i, so they are handed out from 63
// downwards and never meet the fixed minors, which all lie above 63.
#include <karvo/bitmap.h>
#include <karvo/bug.h>
#include <karvo/device.h>
#include <karvo/errno.h>
#include <karvo/err.h>
#include <karvo/init.h>
#include <karvo/kdev_t.h>
#include <karvo/miscdevice.h>
#include <karvo/missing.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/sprintf.h>
#include <asm/bitops.h>

#define DYNAMIC_MINORS 64

extern "C" {
int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops) __weak;
}

static LIST_HEAD(misc_list);
static DEFINE_MUTEX(misc_mtx);
static unsigned long misc_minors[BITS_TO_LONGS(DYNAMIC_MINORS)];
static struct class_ misc_class_record = {.name = "misc"};
static struct class_ *misc_class;

int misc_register(struct miscdevice *misc)
{
    bool is_dynamic = (misc->minor == MISC_DYNAMIC_MINOR);
    int err = 0;

    INIT_LIST_HEAD(&misc->list);
    mutex_lock(&misc_mtx);

    if (is_dynamic) {
        unsigned int i = find_first_zero_bit(misc_minors, DYNAMIC_MINORS);
        if (i >= DYNAMIC_MINORS) {
            err = -EBUSY;
            goto out;
        }
        misc->minor = DYNAMIC_MINORS - (int)i - 1;
        set_bit(i, misc_minors);
    } else {
        struct miscdevice *c;
        list_for_each_entry(c, &misc_list, list) {
            if (c->minor == misc->minor) {
                err = -EBUSY;
                goto out;
            }
        }
    }

    {
        dev_t dev = MKDEV(MISC_MAJOR, misc->minor);
        misc->this_device =
            device_create_with_groups(misc_class, misc->parent, dev, misc, misc->groups, "%s", misc->name);
        if (IS_ERR(misc->this_device)) {
            if (is_dynamic) {
                int i = DYNAMIC_MINORS - misc->minor - 1;
                if (i < DYNAMIC_MINORS && i >= 0)
                    clear_bit((unsigned)i, misc_minors);
                misc->minor = MISC_DYNAMIC_MINOR;
            }
            err = (int)PTR_ERR(misc->this_device);
            goto out;
        }
    }
    list_add(&misc->list, &misc_list);
out:
    mutex_unlock(&misc_mtx);
    return err;
}

void misc_deregister(struct miscdevice *misc)
{
    if (WARN_ON(list_empty(&misc->list)))
        return;
    mutex_lock(&misc_mtx);
    list_del_init(&misc->list);
    device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
    if (misc->minor >= 0 && misc->minor < DYNAMIC_MINORS)
        clear_bit((unsigned)(DYNAMIC_MINORS - misc->minor - 1), misc_minors);
    mutex_unlock(&misc_mtx);
}

int misc_list_show(char *buf, size_t size)
{
    size_t len = 0;
    struct miscdevice *p;
    mutex_lock(&misc_mtx);
    list_for_each_entry(p, &misc_list, list)
        len += (size_t)scnprintf(buf + len, size - len, "%3i %s\n", p->minor, p->name ? p->name : "");
    mutex_unlock(&misc_mtx);
    return (int)len;
}

static int misc_init(void)
{
    int err = class_register(&misc_class_record);
    if (err)
        return err;
    misc_class = &misc_class_record;
    if (!register_chrdev) {
        call_missing("character devices (major 10 for misc devices)");
        return 0;
    }
    if (register_chrdev(MISC_MAJOR, "misc", nullptr)) {
        pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
        misc_class = nullptr;
        class_unregister(&misc_class_record);
        return -EIO;
    }
    return 0;
}
subsys_initcall(misc_init);
