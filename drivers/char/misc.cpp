// Misc devices: one minor of major 10 per small driver.  Dynamic minors come
// from a 64-bit map, bit i for minor 63 - i, so they are handed out from 63
// downwards and never meet the fixed minors, which all lie above 63.
#include <karvo/bitmap.h>
#include <karvo/bug.h>
#include <karvo/cdev.h>
#include <karvo/device.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/kdev_t.h>
#include <karvo/miscdevice.h>
#include <karvo/missing.h>
#include <karvo/module.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/proc_fs.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <asm/bitops.h>

// Also the bound misc_deregister uses: it clears the map bit for any minor from 0 to 63, so minor
// 63 frees bit 0.
#define DYNAMIC_MINORS 64

extern "C" {
// Weak, so it is null when nothing provides it; misc_open tests it before calling.
int __request_module(bool wait, const char *fmt, ...) __weak;
const struct file_operations *fops_get(const struct file_operations *fops);
void fops_put(const struct file_operations *fops);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
int misc_open(struct inode *inode, struct file *file);
char *misc_devnode(struct device *dev, umode_t *mode);
extern const struct file_operations misc_fops, misc_proc_fops;
extern const struct seq_operations misc_seq_ops;
int misc_init(void);
}

static LIST_HEAD(misc_list);
static DEFINE_MUTEX(misc_mtx);
// A set bit marks a dynamic minor in use; read and changed only under misc_mtx.
static unsigned long misc_minors[BITS_TO_LONGS(DYNAMIC_MINORS)];
static struct class_ misc_class_record = {.name = "misc"};
// Null until class_register succeeds in misc_init, and reset to null if the major cannot be had.
static struct class_ *misc_class;

// Holds misc_mtx from the free-minor check through the list insertion, so two registrations cannot
// claim the same minor; returns 0, -EBUSY or the error from device creation.
int misc_register(struct miscdevice *misc)
{
    bool is_dynamic = (misc->minor == MISC_DYNAMIC_MINOR);
    int err = 0;

    INIT_LIST_HEAD(&misc->list);
    mutex_lock(&misc_mtx);

    if (is_dynamic) {
        // Lowest clear bit wins: with bits 0 and 1 set, i is 2 and the device gets minor 61.
        unsigned int i = find_first_zero_bit(misc_minors, DYNAMIC_MINORS);
        if (i >= DYNAMIC_MINORS) {
            err = -EBUSY;
            goto out;
        }
        misc->minor = DYNAMIC_MINORS - (int)i - 1;
        set_bit(i, misc_minors);
    } else {
        struct miscdevice *c;
        // Fixed minors are checked only against registered devices, not the bitmap; a duplicate
        // gets -EBUSY.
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
            // The claimed bit is given back and the minor reset, so the struct reads as dynamic
            // again after a failed registration.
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
    // Listed only once its device exists, so misc_open never finds a device without a node.
    list_add(&misc->list, &misc_list);
out:
    mutex_unlock(&misc_mtx);
    return err;
}

void misc_deregister(struct miscdevice *misc)
{
    // INIT_LIST_HEAD in misc_register and list_del_init below leave the entry empty whenever the
    // device is not registered, so a repeated or unmatched deregister only warns.
    if (WARN_ON(list_empty(&misc->list)))
        return;
    mutex_lock(&misc_mtx);
    list_del_init(&misc->list);
    device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
    if (misc->minor >= 0 && misc->minor < DYNAMIC_MINORS)
        clear_bit((unsigned)(DYNAMIC_MINORS - misc->minor - 1), misc_minors);
    mutex_unlock(&misc_mtx);
}

// A registered device whose operations could be pinned, or null.  The
// caller holds misc_mtx.
static struct miscdevice *misc_find(int minor, const struct file_operations **fops)
{
    struct miscdevice *c;
    list_for_each_entry(c, &misc_list, list) {
        if (c->minor != minor)
            continue;
        *fops = fops_get(c->fops);
        return *fops ? c : nullptr;
    }
    return nullptr;
}

int misc_open(struct inode *inode, struct file *file)
{
    int minor = (int)MINOR(inode->i_rdev);
    const struct file_operations *new_fops = nullptr;
    int err = 0;

    mutex_lock(&misc_mtx);
    struct miscdevice *c = misc_find(minor, &new_fops);
    // The lock is dropped while the module loads, since its init may call misc_register, which
    // takes misc_mtx; the list is then searched again.
    if (!c) {
        mutex_unlock(&misc_mtx);
        if (__request_module)
            __request_module(true, "char-major-%d-%d", MISC_MAJOR, minor);
        else
            call_missing("__request_module: no driver module for a misc minor");
        mutex_lock(&misc_mtx);
        c = misc_find(minor, &new_fops);
        if (!c) {
            err = -ENODEV;
            goto fail;
        }
    }

    file->private_data = c;
    // The file's old operations are released and the pinned driver ones take their place.
    fops_put(file->f_op);
    file->f_op = new_fops;
    // The driver's open runs with misc_mtx held, and its error becomes this call's result.
    if (file->f_op->open)
        err = file->f_op->open(inode, file);
fail:
    mutex_unlock(&misc_mtx);
    return err;
}

char *misc_devnode(struct device *dev, umode_t *mode)
{
    struct miscdevice *c = (struct miscdevice *)dev_get_drvdata(dev);
    if (!c)
        return nullptr;
    // The device's mode replaces the default only when it is nonzero.
    if (mode && c->mode)
        *mode = c->mode;
    if (c->nodename)
        return kstrdup(c->nodename, GFP_KERNEL);
    return nullptr;
}

const struct file_operations misc_fops = {
    .llseek = noop_llseek,
    .open = misc_open,
};

// ---------------------------------------------------------------- /proc/misc

static void *misc_seq_start(struct seq_file *seq, loff_t *pos) __acquires(&misc_mtx) __no_thread_safety_analysis
{
    // Held from start to stop across the whole listing, so registrations wait until a read of
    // /proc/misc finishes.
    mutex_lock(&misc_mtx);
    return seq_list_start(&misc_list, *pos);
}

static void *misc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    return seq_list_next(v, &misc_list, pos);
}

static void misc_seq_stop(struct seq_file *seq, void *v) __releases(&misc_mtx) __no_thread_safety_analysis
{
    mutex_unlock(&misc_mtx);
}

static int misc_seq_show(struct seq_file *seq, void *v)
{
    const struct miscdevice *p = list_entry((struct list_head *)v, struct miscdevice, list);
    // Minor right-aligned in three columns, e.g. " 63 name".
    seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
    return 0;
}

const struct seq_operations misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

static int misc_seq_open(struct inode *inode, struct file *file)
{
    return seq_open(file, &misc_seq_ops);
}

const struct file_operations misc_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = misc_seq_open,
    .release = seq_release,
};

// Sets up the proc entry, the class, then the major; on failure each earlier step is undone in
// reverse, and the proc entry only if it was made.
int __init misc_init(void)
{
    struct proc_dir_entry *ret = nullptr;
    if (proc_create && seq_open)
        ret = proc_create("misc", 0, nullptr, &misc_proc_fops);
    else
        call_missing("proc_create: /proc/misc is not listed");

    int err = class_register(&misc_class_record);
    if (err)
        goto fail_remove;
    misc_class = &misc_class_record;

    if (register_chrdev(MISC_MAJOR, "misc", &misc_fops)) {
        pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
        misc_class = nullptr;
        class_unregister(&misc_class_record);
        err = -EIO;
        goto fail_remove;
    }
    // The node-name hook is set only once the major is secured.
    misc_class_record.devnode = misc_devnode;
    return 0;

fail_remove:
    if (ret)
        remove_proc_entry("misc", nullptr);
    return err;
}
subsys_initcall(misc_init);
