// The spine of the terminal layer: the registry of terminal drivers, the
// record of one open line from its first open to its deferred free, the
// small calls drivers and disciplines use, and start-up.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/cdev.h>
#include <karvo/console.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kdev_t.h>
#include <karvo/jiffies.h>
#include <karvo/kernel.h>
#include <karvo/panic.h>
#include <karvo/missing.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/sched/signal.h>
#include <karvo/signal.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/tty.h>
#include <karvo/tty_file.h>
#include <karvo/fdtable.h>
#include <karvo/fs.h>
#include <karvo/file.h>

#include "tty_internal.h"

// Character devices and class devices come with the device model.
extern "C" {
// Each of these weak declarations is null when nothing provides it, so every caller tests the
// function's address before calling it.
struct device *device_create(void *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...) __weak;
struct device *device_create_with_groups(void *cls, struct device *parent, dev_t devt, void *drvdata,
                                         const struct attribute_group **groups, const char *fmt, ...) __weak;
void device_destroy(void *cls, dev_t devt) __weak;
// Each driver's information file, when the proc filesystem is built in.
void proc_tty_register_driver(struct tty_driver *driver) __weak;
void proc_tty_unregister_driver(struct tty_driver *driver) __weak;
}

// One character device for `count` lines from `index`, opening through the
// tty core.
static int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned index, unsigned count)
{
    // A cdev already held in this slot is deleted first, so registering the same index twice
    // replaces the old node instead of stacking two.
    if (driver->cdevs[index])
        cdev_del(driver->cdevs[index]);
    struct cdev *c = cdev_alloc();
    if (!c)
        return -ENOMEM;
    c->ops = &tty_fops;
    c->owner = driver->owner;
    // The one cdev covers count device numbers from dev, so the DYNAMIC_ALLOC case can serve every
    // line of the driver through slot 0.
    int err = cdev_add(c, dev, count);
    if (err) {
        // If adding fails, the freshly allocated cdev is released through its kobject and the slot
        // keeps no pointer to it.
        kobject_put(&c->kobj);
        return err;
    }
    driver->cdevs[index] = c;
    return 0;
}


// Default line settings: canonical input with echo and signal keys, CR mapped to NL on input, NL
// to CR-NL on output, 8-bit characters at 38400 baud, line discipline N_TTY.
struct termios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_line = N_TTY,
    // VINTR VQUIT VERASE VKILL VMIN VTIME VEOL2 VSWTC VSTART VSTOP VSUSP -
    // VREPRINT VDISCARD VWERASE VLNEXT VEOF VEOL
    .c_cc = {0x03, 0x1c, 0x7f, 0x15, 1, 0, 0, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f, 0x17, 0x16, 0x04, 0},
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

// Every registered driver is on this list, and it is changed only under tty_mutex.
LIST_HEAD(tty_drivers);
DEFINE_MUTEX(tty_mutex);
void *tty_class; // the "tty" class, once the device model has classes
// pty_line_name indexes this with the high nibble of a line number to get the letter of a pty
// name.
static const char ptychar[] = "pqrstuvwxyzabcde";

// ---- names ---------------------------------------------------------------

const char *tty_name(const struct tty_struct *tty)
{
    // A null record yields a fixed string instead of a dereference, so callers can print the name
    // unconditionally.
    if (!tty)
        return "NULL tty";
    return tty->name;
}

const char *tty_driver_name(const struct tty_struct *tty)
{
    // An empty string stands for a missing tty or driver, which keeps the result usable in a
    // printk.
    if (!tty || !tty->driver)
        return "";
    return tty->driver->name;
}

u32 tty_devnum(struct tty_struct *tty)
{
    // The line index is added to the driver's first device number; with major 4, minor_start 64
    // and index 1 the result is MKDEV(4, 65).
    return MKDEV(tty->driver->major, tty->driver->minor_start) + (u32)tty->index;
}

static void pty_line_name(struct tty_driver *driver, int index, char *p)
{
    // With i = 0x23 the name is the prefix, then ptychar[2], then the hex digit 3; slaves use the
    // prefix "tty" and masters use the driver's own name.
    int i = index + driver->name_base;
    sprintf(p, "%s%c%x", driver->subtype == PTY_TYPE_SLAVE ? "tty" : driver->name, ptychar[i >> 4 & 0xf],
            i & 0xf);
}

int tty_line_name(struct tty_driver *driver, int index, char *p)
{
    // An unnumbered driver has exactly one line, so the node carries the bare driver name with no
    // digits.
    if (driver->flags & TTY_DRIVER_UNNUMBERED_NODE)
        return sprintf(p, "%s", driver->name);
    // The number printed is offset by name_base; "ttyS" with name_base 0 and index 3 gives
    // "ttyS3". The return value is the length written.
    return sprintf(p, "%s%d", driver->name, index + driver->name_base);
}

int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
    // A nonzero return means the record must not be used: it is null, or its magic is not
    // TTY_MAGIC, as after free_tty_struct poisons it.
    if (!tty) {
        pr_warn("(%d:%d): %s: NULL tty\n", 0, 0, routine);
        return 1;
    }
    if (tty->magic != TTY_MAGIC) {
        pr_warn("(%d:%d): %s: bad magic number\n", 0, 0, routine);
        return 1;
    }
    return 0;
}

// ---- drivers ---------------------------------------------------------------

struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags)
{
    struct tty_driver *driver;
    unsigned int cdevs = 1;
    int err;

    // Zero lines is rejected, and so is an unnumbered node asked for more than one line, because
    // such a node has a single name.
    if (!lines || (flags & TTY_DRIVER_UNNUMBERED_NODE && lines > 1))
        return (struct tty_driver *)ERR_PTR(-EINVAL);
    // This keeps lines * sizeof(void *) below the bound, so the array sizes below cannot overflow;
    // with 8-byte pointers that allows up to 134217727 lines.
    if (lines > 0x3fffffffu / sizeof(void *))
        return (struct tty_driver *)ERR_PTR(-ENOMEM);

    driver = (struct tty_driver *)kzalloc(sizeof(*driver), GFP_KERNEL);
    if (!driver)
        return (struct tty_driver *)ERR_PTR(-ENOMEM);
    kref_init(&driver->kref);
    driver->magic = TTY_DRIVER_MAGIC;
    driver->num = lines;
    driver->owner = owner;
    driver->flags = flags;
    INIT_LIST_HEAD(&driver->tty_drivers);

    // With DEVPTS_MEM no per-line record or saved-settings arrays exist, so code reaching ttys or
    // saved_termios must handle them being null.
    if (!(flags & TTY_DRIVER_DEVPTS_MEM)) {
        driver->ttys = (struct tty_struct **)kzalloc(lines * sizeof(void *), GFP_KERNEL);
        driver->saved_termios = (struct termios **)kzalloc(lines * sizeof(void *), GFP_KERNEL);
        if (!driver->ttys || !driver->saved_termios) {
            err = -ENOMEM;
            goto err_free_all;
        }
    }
    // Without DYNAMIC_ALLOC the driver gets a fixed port array and one cdev slot per line; with it
    // there is a single cdev slot for all lines.
    if (!(flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        driver->ports = (struct tty_port **)kzalloc(lines * sizeof(void *), GFP_KERNEL);
        if (!driver->ports) {
            err = -ENOMEM;
            goto err_free_all;
        }
        cdevs = lines;
    }
    driver->cdevs = (struct cdev **)kzalloc(cdevs * sizeof(void *), GFP_KERNEL);
    if (!driver->cdevs) {
        err = -ENOMEM;
        goto err_free_all;
    }
    return driver;

// Every pointer freed here is either allocated or still null from kzalloc, so one label unwinds
// any of the failures above.
err_free_all:
    kfree(driver->ports);
    kfree(driver->ttys);
    kfree(driver->saved_termios);
    kfree(driver->cdevs);
    kfree(driver);
    return (struct tty_driver *)ERR_PTR(err);
}

static void destruct_tty_driver(struct kref *kref)
{
    struct tty_driver *driver = container_of(kref, struct tty_driver, kref);
    // Devices, per-line cdevs and saved settings are torn down only if registration fully
    // succeeded, because that is the only path that sets INSTALLED.
    if (driver->flags & TTY_DRIVER_INSTALLED) {
        // The guard covers DEVPTS_MEM drivers, which never had a saved_termios array.
        for (unsigned i = 0; driver->saved_termios && i < driver->num; i++) {
            kfree(driver->saved_termios[i]);
            driver->saved_termios[i] = nullptr;
        }
        if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV))
            for (unsigned i = 0; i < driver->num; i++)
                tty_unregister_device(driver, i);
        if ((driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) && driver->cdevs[0])
            cdev_del(driver->cdevs[0]);
    }
    kfree(driver->cdevs);
    kfree(driver->ports);
    kfree(driver->saved_termios);
    kfree(driver->ttys);
    kfree(driver);
}

void tty_driver_kref_put(struct tty_driver *driver)
{
    // The last put frees the driver, and every installed tty holds a reference taken in
    // tty_standard_install.
    kref_put(&driver->kref, destruct_tty_driver);
}

void put_tty_driver(struct tty_driver *driver)
{
    tty_driver_kref_put(driver);
}

void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op)
{
    driver->ops = op;
}

int tty_register_driver(struct tty_driver *driver)
{
    int error;
    dev_t dev;
    struct device *d;

    // A major of zero asks for a dynamically allocated region, and the major and first minor
    // actually granted are written back into the driver.
    if (!driver->major) {
        error = alloc_chrdev_region(&dev, (unsigned)driver->minor_start, driver->num, driver->name);
        if (!error) {
            driver->major = (int)MAJOR(dev);
            driver->minor_start = (int)MINOR(dev);
        }
    } else {
        dev = MKDEV(driver->major, driver->minor_start);
        error = register_chrdev_region(dev, driver->num, driver->name);
    }
    if (error < 0)
        return error;

    // For DYNAMIC_ALLOC one cdev is added at this point for every line; otherwise cdevs are added
    // line by line in tty_register_device_attr.
    if (driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) {
        error = tty_cdev_add(driver, MKDEV(driver->major, driver->minor_start), 0, driver->num);
        if (error) {
            unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
            return error;
        }
    }

    // The driver becomes visible on the global list only after its device numbers and cdev are in
    // place.
    mutex_lock(&tty_mutex);
    list_add(&driver->tty_drivers, &tty_drivers);
    mutex_unlock(&tty_mutex);
    if (proc_tty_register_driver)
        proc_tty_register_driver(driver);

    if (!(driver->flags & TTY_DRIVER_DYNAMIC_DEV)) {
        for (unsigned i = 0; i < driver->num; i++) {
            d = tty_register_device(driver, i, nullptr);
            if (IS_ERR(d)) {
                error = (int)PTR_ERR(d);
                // If one line fails, the lines already registered are removed in reverse order,
                // then the proc entry, the list entry and the device region.
                while (i--)
                    tty_unregister_device(driver, i);
                if (proc_tty_unregister_driver)
                    proc_tty_unregister_driver(driver);
                mutex_lock(&tty_mutex);
                list_del(&driver->tty_drivers);
                mutex_unlock(&tty_mutex);
                unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
                return error;
            }
        }
    }
    // Set last, so destruct_tty_driver tears down per-line state only for a driver whose
    // registration completed.
    driver->flags |= TTY_DRIVER_INSTALLED;
    return 0;
}

int tty_unregister_driver(struct tty_driver *driver)
{
    if (proc_tty_unregister_driver)
        proc_tty_unregister_driver(driver);
    // Only the region, the proc entry and the list entry are dropped here; devices, cdevs and
    // saved settings go with the last driver reference in destruct_tty_driver.
    unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
    mutex_lock(&tty_mutex);
    list_del(&driver->tty_drivers);
    mutex_unlock(&tty_mutex);
    return 0;
}

struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index, struct device *device,
                                        void *drvdata, const struct attribute_group **attr_grp)
{
    char name[64];
    // index is unsigned, so this single test rejects both negative values passed by callers and
    // lines past num.
    if (index >= driver->num) {
        pr_err("%s: Attempt to register invalid tty line number (%d)\n", driver->name, (int)index);
        return (struct device *)ERR_PTR(-EINVAL);
    }
    // pty drivers use the letter-and-hex naming scheme; every other driver uses the name and a
    // decimal number.
    if (driver->type == TTY_DRIVER_TYPE_PTY)
        pty_line_name(driver, (int)index, name);
    else
        tty_line_name(driver, (int)index, name);

    dev_t devt = MKDEV(driver->major, driver->minor_start) + index;
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        int err = tty_cdev_add(driver, devt, index, 1);
        if (err)
            return (struct device *)ERR_PTR(err);
    }
    // Without the device model the call returns null rather than an error pointer, so IS_ERR
    // checks in callers do not treat it as a failure.
    if (!device_create_with_groups) {
        call_missing("the device model (tty class devices)");
        return nullptr;
    }
    struct device *dev = device_create_with_groups(tty_class, device, devt, drvdata, attr_grp, "%s", name);
    // When creating the class device fails, the per-line cdev added above is removed, so the line
    // is left as if it had never been registered.
    if (IS_ERR(dev) && !(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC)) {
        cdev_del(driver->cdevs[index]);
        driver->cdevs[index] = nullptr;
    }
    return dev;
}

struct device *tty_register_device(struct tty_driver *driver, unsigned index, struct device *device)
{
    return tty_register_device_attr(driver, index, device, nullptr, nullptr);
}

void tty_unregister_device(struct tty_driver *driver, unsigned index)
{
    // Removes the class device if the device model is present, then drops this line's own cdev;
    // DYNAMIC_ALLOC drivers keep their shared cdev until the driver is destroyed.
    if (device_destroy)
        device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
    if (!(driver->flags & TTY_DRIVER_DYNAMIC_ALLOC) && driver->cdevs[index]) {
        cdev_del(driver->cdevs[index]);
        driver->cdevs[index] = nullptr;
    }
}

// ---- the tty record ---------------------------------------------------------------

static void do_tty_hangup(struct work_struct *work);
static void do_SAK_work(struct work_struct *work);

struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx)
{
    struct tty_struct *tty = (struct tty_struct *)kzalloc(sizeof(*tty), GFP_KERNEL);
    if (!tty)
        return nullptr;
    // The kref starts at one and belongs to the caller; the final tty_kref_put queues the free.
    kref_init(&tty->kref);
    tty->magic = TTY_MAGIC;
    tty_ldisc_init(tty);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    mutex_init(&tty->legacy_mutex);
    mutex_init(&tty->throttle_mutex);
    init_rwsem(&tty->termios_rwsem);
    mutex_init(&tty->winsize_mutex);
    __init_ldsem(&tty->ldisc_sem, "&tty->ldisc_sem", nullptr);
    init_waitqueue_head(&tty->write_wait);
    init_waitqueue_head(&tty->read_wait);
    // hangup_work starts as the hang-up handler and is re-pointed at release_one_tty when the last
    // reference goes, so one work item serves both purposes.
    INIT_WORK(&tty->hangup_work, do_tty_hangup);
    mutex_init(&tty->atomic_write_lock);
    spin_lock_init(&tty->ctrl_lock);
    spin_lock_init(&tty->flow_lock);
    spin_lock_init(&tty->files_lock);
    INIT_LIST_HEAD(&tty->tty_files);
    INIT_WORK(&tty->SAK_work, do_SAK_work);
    tty->driver = driver;
    tty->ops = driver->ops;
    tty->index = idx;
    // The name is built with tty_line_name even for pty lines, unlike the pty naming used for
    // device nodes.
    tty_line_name(driver, idx, tty->name);
    return tty;
}

static void free_tty_struct(struct tty_struct *tty)
{
    tty_ldisc_deinit(tty);
    kfree(tty->write_buf);
    // Poisoning the magic makes tty_paranoia_check reject any stale pointer to this record.
    tty->magic = (int)0xDEADDEAD;
    kfree(tty);
}

void tty_init_termios(struct tty_struct *tty)
{
    struct termios *tp;
    int idx = tty->index;

    // RESET_TERMIOS drivers always start from init_termios. Other drivers reuse what release_tty
    // saved for this line, but the line discipline is reset to the driver default.
    if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
        tty->termios = tty->driver->init_termios;
    } else {
        tp = tty->driver->saved_termios[idx];
        if (tp != nullptr) {
            tty->termios = *tp;
            tty->termios.c_line = tty->driver->init_termios.c_line;
        } else {
            tty->termios = tty->driver->init_termios;
        }
    }
    // Both speed fields are recomputed from the settings just copied, so they match the baud bits
    // of c_cflag.
    tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
    tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
    tty_init_termios(tty);
    // The driver reference taken here is dropped in release_one_tty, so the driver outlives every
    // record installed in it.
    kref_get(&driver->kref);
    tty->count++;
    driver->ttys[tty->index] = tty;
    return 0;
}

static int tty_driver_install_tty(struct tty_driver *driver, struct tty_struct *tty)
{
    // A driver's own install hook replaces the standard one entirely, including the termios setup,
    // the reference and the slot assignment.
    return driver->ops->install ? driver->ops->install(driver, tty) : tty_standard_install(driver, tty);
}

static void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty)
{
    if (driver->ops->remove)
        driver->ops->remove(driver, tty);
    else
        driver->ttys[tty->index] = nullptr;
}

// On success the record is returned still locked by tty_lock, and the caller must unlock it.
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
    struct tty_struct *tty = alloc_tty_struct(driver, idx);
    int retval;

    if (!tty)
        return (struct tty_struct *)ERR_PTR(-ENOMEM);

    tty_lock(tty);
    retval = tty_driver_install_tty(driver, tty);
    if (retval < 0) {
        tty_unlock(tty);
        free_tty_struct(tty);
        return (struct tty_struct *)ERR_PTR(retval);
    }
    // A port set by the install hook wins; otherwise the driver's port array supplies one for this
    // index.
    if (!tty->port)
        tty->port = driver->ports ? driver->ports[idx] : nullptr;
    if (!tty->port) {
        pr_warn("%s: %s driver does not set tty->port. This will crash the kernel later. Fix the driver!\n",
                __func__, tty->driver->name);
    } else {
        tty->port->itty = tty;
    }

    // If the line discipline cannot be set up, release_tty undoes the install, including the slot,
    // the saved settings and the reference. The lock is dropped first.
    retval = tty_ldisc_setup(tty, tty->link);
    if (retval) {
        tty_unlock(tty);
        pr_info("%s %s: ldisc open failed (%d), clearing slot %d\n", tty_driver_name(tty), tty_name(tty), retval,
                idx);
        release_tty(tty, idx);
        return (struct tty_struct *)ERR_PTR(retval);
    }
    return tty;
}

static void release_one_tty(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
    struct tty_driver *driver = tty->driver;

    // The driver cleanup hook runs before the driver reference is put, so the hook's code and data
    // are still present.
    if (tty->ops->cleanup)
        tty->ops->cleanup(tty);
    tty->magic = 0;
    tty_driver_kref_put(driver);

    spin_lock(&tty->files_lock);
    list_del_init(&tty->tty_files);
    spin_unlock(&tty->files_lock);

    // The session and process-group pids still held are released here, and the record is freed
    // last.
    put_pid(tty->pgrp);
    put_pid(tty->session);
    free_tty_struct(tty);
}

static void queue_release_one_tty(struct kref *kref)
{
    struct tty_struct *tty = container_of(kref, struct tty_struct, kref);
    // The free never runs under the caller's locks.
    INIT_WORK(&tty->hangup_work, release_one_tty);
    // The free runs from the work queue, so tty_kref_put may be called under locks that
    // release_one_tty or the driver cleanup would take.
    schedule_work(&tty->hangup_work);
}

struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
    // A null tty passes through unchanged, so results such as get_current_tty can be forwarded
    // without a test.
    if (tty)
        kref_get(&tty->kref);
    return tty;
}

void tty_kref_put(struct tty_struct *tty)
{
    if (tty)
        kref_put(&tty->kref, queue_release_one_tty);
}

void release_tty(struct tty_struct *tty, int idx)
{
    // A shutdown hook replaces the saving of settings. Otherwise the current termios is kept per
    // line for the next tty_init_termios, and an allocation failure just skips the save.
    if (tty->ops->shutdown)
        tty->ops->shutdown(tty);
    else if (!(tty->driver->flags & TTY_DRIVER_RESET_TERMIOS) && tty->driver->saved_termios) {
        struct termios *tp = tty->driver->saved_termios[idx];
        if (tp == nullptr) {
            tp = (struct termios *)kmalloc(sizeof(*tp), GFP_KERNEL);
            tty->driver->saved_termios[idx] = tp;
        }
        if (tp)
            *tp = tty->termios;
    }
    // Clearing the slot and both ports' back pointers stops new lookups and port code from
    // reaching this record before it is freed.
    tty_driver_remove_tty(tty->driver, tty);
    if (tty->port)
        tty->port->itty = nullptr;
    if (tty->link && tty->link->port)
        tty->link->port->itty = nullptr;
    if (tty->port)
        tty_buffer_cancel_work(tty->port);
    // The linked record's reference is dropped first, then this record's own initial reference.
    tty_kref_put(tty->link);
    tty_kref_put(tty);
}

struct tty_struct *get_current_tty(void)
{
    unsigned long flags;
    // siglock keeps signal->tty from changing between the read and the reference; the caller owns
    // the returned reference and must put it.
    spin_lock_irqsave(&current->sighand->siglock, flags);
    struct tty_struct *tty = tty_kref_get(current->signal->tty);
    spin_unlock_irqrestore(&current->sighand->siglock, flags);
    return tty;
}

// ---- small calls for drivers and disciplines ----------------------------------------

void tty_wakeup(struct tty_struct *tty)
{
    // The discipline's write_wakeup runs only when the discipline asked for it by setting
    // TTY_DO_WRITE_WAKEUP. Pollers of write_wait are woken either way.
    if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags)) {
        struct tty_ldisc *ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->write_wakeup)
                ld->ops->write_wakeup(tty);
            tty_ldisc_deref(ld);
        }
    }
    wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

void __stop_tty(struct tty_struct *tty)
{
    // Stopping twice is harmless; the driver stop hook runs only on the transition from running to
    // stopped.
    if (tty->stopped)
        return;
    tty->stopped = 1;
    if (tty->ops->stop)
        tty->ops->stop(tty);
}

void stop_tty(struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->flow_lock, flags);
    __stop_tty(tty);
    spin_unlock_irqrestore(&tty->flow_lock, flags);
}

void __start_tty(struct tty_struct *tty)
{
    // Output stays stopped while flow_stopped is set, and a restart also wakes writers waiting for
    // room.
    if (!tty->stopped || tty->flow_stopped)
        return;
    tty->stopped = 0;
    if (tty->ops->start)
        tty->ops->start(tty);
    tty_wakeup(tty);
}

void start_tty(struct tty_struct *tty)
{
    unsigned long flags;
    spin_lock_irqsave(&tty->flow_lock, flags);
    __start_tty(tty);
    spin_unlock_irqrestore(&tty->flow_lock, flags);
}

int tty_put_char(struct tty_struct *tty, u8 ch)
{
    if (tty->ops->put_char)
        return tty->ops->put_char(tty, ch);
    // Drivers without put_char get a one-byte write, whose return value is passed back unchanged.
    return tty->ops->write(tty, &ch, 1);
}

void tty_write_unlock(struct tty_struct *tty) __no_thread_safety_analysis
{
    // Writers sleeping on write_wait are woken after the lock is released so they can try to take
    // it.
    mutex_unlock(&tty->atomic_write_lock);
    wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

int tty_write_lock(struct tty_struct *tty, int ndelay) __no_thread_safety_analysis
{
    // On success the lock is held and the caller must call tty_write_unlock. A nonblocking caller
    // gets -EAGAIN, and a signal while waiting gives -ERESTARTSYS.
    if (!mutex_trylock(&tty->atomic_write_lock)) {
        if (ndelay)
            return -EAGAIN;
        if (mutex_lock_interruptible(&tty->atomic_write_lock))
            return -ERESTARTSYS;
    }
    return 0;
}

int tty_send_xchar(struct tty_struct *tty, char ch)
{
    // The stopped state is sampled before any lock is taken, and only this snapshot decides
    // whether output is restarted and then stopped again around the byte.
    bool was_stopped = tty->stopped;
    if (tty->ops->send_xchar) {
        down_read(&tty->termios_rwsem);
        tty->ops->send_xchar(tty, ch);
        up_read(&tty->termios_rwsem);
        return 0;
    }
    if (tty_write_lock(tty, 0) < 0)
        return -ERESTARTSYS;
    down_read(&tty->termios_rwsem);
    // Output is started briefly so the control character goes out even while output is stopped;
    // start_tty has no effect while flow_stopped is set.
    if (was_stopped)
        start_tty(tty);
    u8 c = (u8)ch;
    tty->ops->write(tty, &c, 1);
    if (was_stopped)
        stop_tty(tty);
    up_read(&tty->termios_rwsem);
    tty_write_unlock(tty);
    return 0;
}

void tty_write_message(struct tty_struct *tty, char *msg) __no_thread_safety_analysis
{
    if (tty) {
        // The write lock is taken before the tty lock, the same order tty_write_lock callers use,
        // and the message is written only while the line is open.
        mutex_lock(&tty->atomic_write_lock);
        tty_lock(tty);
        if (tty->ops->write && tty->count > 0)
            tty->ops->write(tty, (const u8 *)msg, (int)strlen(msg));
        tty_unlock(tty);
        tty_write_unlock(tty);
    }
}

int send_break(struct tty_struct *tty, unsigned int duration)
{
    int retval;
    if (tty->ops->break_ctl == nullptr)
        return 0;
    // Hardware-timed breaks get the full duration in one call. Otherwise the break is turned on
    // with -1, held by sleeping, and turned off with 0.
    if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
        return tty->ops->break_ctl(tty, (int)duration);

    if (tty_write_lock(tty, 0) < 0)
        return -EINTR;
    retval = tty->ops->break_ctl(tty, -1);
    if (retval)
        goto out;
    if (!signal_pending(current)) {
        // The sleep loops on the time left, so an early wakeup sleeps again; a pending signal ends
        // it early, and the result then becomes -EINTR.
        long left = msecs_to_jiffies(duration);
        while (left > 0 && !signal_pending(current))
            left = tty_sleep_interruptible(left);
    }
    retval = tty->ops->break_ctl(tty, 0);
out:
    tty_write_unlock(tty);
    if (signal_pending(current))
        retval = -EINTR;
    return retval;
}

// ---- hang-up ---------------------------------------------------------------

// Clears the controlling terminal of every task of the tty's session and
// signals its leaders; returns how many references to drop.
static int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
    struct task_struct *p;
    int refs = 0;
    struct pid *tty_pgrp = nullptr;

    read_lock(&tasklist_lock);
    // Every task of the session loses this controlling tty. Each task cleared counts as one
    // reference for the caller to drop, and only session leaders get SIGHUP and SIGCONT.
    if (tty->session) {
        for_each_process(p) {
            if (task_session(p) != tty->session)
                continue;
            spin_lock_irq(&p->sighand->siglock);
            if (p->signal->tty == tty) {
                p->signal->tty = nullptr;
                refs++;
            }
            if (!p->signal->leader) {
                spin_unlock_irq(&p->sighand->siglock);
                continue;
            }
            __group_send_sig_info(SIGHUP, SEND_SIG_PRIV, p);
            __group_send_sig_info(SIGCONT, SEND_SIG_PRIV, p);
            put_pid(p->signal->tty_old_pgrp);
            spin_lock(&tty->ctrl_lock);
            tty_pgrp = get_pid(tty->pgrp);
            if (tty->pgrp)
                p->signal->tty_old_pgrp = get_pid(tty->pgrp);
            spin_unlock(&tty->ctrl_lock);
            spin_unlock_irq(&p->sighand->siglock);
        }
    }
    read_unlock(&tasklist_lock);

    // The foreground group is signalled only when exit_session is nonzero, and that value is
    // passed through as kill_pgrp's third argument.
    if (tty_pgrp) {
        if (exit_session)
            kill_pgrp(tty_pgrp, SIGHUP, exit_session);
        put_pid(tty_pgrp);
    }
    return refs;
}

void __tty_hangup(struct tty_struct *tty, int exit_session)
{
    unsigned long flags;
    struct file *cons_filp = nullptr;

    // The redirect file is taken before the tty lock and released with fput only after the lock is
    // dropped.
    struct file *f = tty_take_redirect(tty);

    tty_lock(tty);
    // A line already hung up is left as it is, so repeated or queued hang-ups act once.
    if (test_bit(TTY_HUPPED, &tty->flags)) {
        tty_unlock(tty);
        if (f)
            fput(f);
        return;
    }

    // Files of "/dev/console" keep their operations: the console stays.
    int closecount = tty_hangup_files(tty, &cons_filp);

    // Each reference counted by tty_signal_session_leader is dropped here, now that no task points
    // at this tty.
    int refs = tty_signal_session_leader(tty, exit_session);
    while (refs--)
        tty_kref_put(tty);

    tty_ldisc_hangup(tty, cons_filp != nullptr);

    spin_lock_irqsave(&tty->ctrl_lock, flags);
    clear_bit(TTY_THROTTLED, &tty->flags);
    clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
    put_pid(tty->session);
    put_pid(tty->pgrp);
    tty->session = nullptr;
    tty->pgrp = nullptr;
    tty->ctrl_status = 0;
    spin_unlock_irqrestore(&tty->ctrl_lock, flags);

    // A console file that was kept open gets one close call for each file hung up, in place of the
    // driver's hangup hook.
    if (cons_filp) {
        if (tty->ops->close)
            for (int n = 0; n < closecount; n++)
                tty->ops->close(tty, cons_filp);
    } else if (tty->ops->hangup) {
        tty->ops->hangup(tty);
    }
    set_bit(TTY_HUPPED, &tty->flags);
    tty_unlock(tty);
    if (f)
        fput(f);
}

static void do_tty_hangup(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
    __tty_hangup(tty, 0);
}

void tty_hangup(struct tty_struct *tty)
{
    // The hang-up runs later on the work queue, so this can be called where sleeping or taking the
    // tty lock is not allowed; tty_vhangup does it at once.
    schedule_work(&tty->hangup_work);
}

void tty_vhangup(struct tty_struct *tty)
{
    __tty_hangup(tty, 0);
}

// ---- the secure attention key ---------------------------------------------------------

// The descriptor number plus one of a file open on the tty, for iterate_fd.
static int this_tty(const void *t, struct file *file, unsigned fd)
{
    // Only files whose read is tty_read are tty files. Returning fd plus one keeps descriptor 0
    // apart from the 0 that means no match.
    if (likely(file->f_op->read != tty_read))
        return 0;
    return file_tty(file) != t ? 0 : (int)fd + 1;
}

void __do_SAK(struct tty_struct *tty)
{
    struct task_struct *p;
    if (!tty)
        return;
    // Pending input and output are discarded before any process is killed.
    tty_ldisc_flush(tty);
    tty_driver_flush_buffer(tty);

    read_lock(&tasklist_lock);
    for_each_process(p) {
        // First pass: every process in the tty's session is killed.
        if (tty->session && task_session(p) == tty->session) {
            pr_notice("%s %s: SAK: killed process %d (%s): by session\n", tty_driver_name(tty), tty_name(tty),
                      task_pid_nr(p), p->comm);
            group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
        }
    }
    struct task_struct *g;
    for_each_process(g) for_each_thread(g, p) {
        // Second pass, over every thread: a thread whose controlling tty is this one is killed,
        // and so is any thread holding an open descriptor on it. The fd printed is the found value
        // minus one.
        if (p->signal->tty == tty) {
            pr_notice("%s %s: SAK: killed process %d (%s): by controlling tty\n", tty_driver_name(tty),
                      tty_name(tty), task_pid_nr(p), p->comm);
            group_send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
            continue;
        }
        // task_lock keeps the thread's files table from changing while its descriptors are
        // scanned.
        task_lock(p);
        int fd = p->files ? iterate_fd(p->files, 0, this_tty, tty) : 0;
        if (fd) {
            pr_notice("%s %s: SAK: killed process %d (%s): by fd#%d\n", tty_driver_name(tty), tty_name(tty),
                      task_pid_nr(p), p->comm, fd - 1);
            force_sig(SIGKILL, p);
        }
        task_unlock(p);
    }
    read_unlock(&tasklist_lock);
}

static void do_SAK_work(struct work_struct *work)
{
    struct tty_struct *tty = container_of(work, struct tty_struct, SAK_work);
    __do_SAK(tty);
}

void do_SAK(struct tty_struct *tty)
{
    if (!tty)
        return;
    // The kill pass runs from the work queue through do_SAK_work, so callers that cannot sleep can
    // request it.
    schedule_work(&tty->SAK_work);
}

// ---- start-up ---------------------------------------------------------------

void console_init(void)
{
    // Line disciplines are set up before any console init call runs; the calls then run in the
    // order they appear in their section.
    tty_ldisc_begin();
    for (const initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
        (*call)();
}
