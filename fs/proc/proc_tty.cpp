// /proc/tty: the list of registered terminal drivers with their device
// ranges, and one information file per driver that offers one.
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kdev_t.h>
#include <karvo/list.h>
#include <karvo/mutex.h>
#include <karvo/seq_file.h>
#include <karvo/tty.h>
#include "internal.h"

extern "C" {

// Builds the /proc/tty tree and produces the tty/drivers listing from the terminal core's driver
// list. Reading tty/drivers walks that list under tty_mutex through the seq_file start, next and
// stop callbacks. show_tty_driver writes four fixed system devices ahead of the first driver, then
// one line for each major number a driver's device range touches, each formatted by
// show_tty_range. proc_tty_register_driver and proc_tty_unregister_driver add and remove
// per-driver info files in the directory that proc_tty_init creates. The list and mutex are weak
// references, and proc_tty_init creates the listing only when both are linked in.
extern struct list_head tty_drivers __weak;
extern struct mutex tty_mutex __weak;

// Parent directory for the per-driver info files. It stays null if proc_tty_init never ran or
// could not create its directories.
static struct proc_dir_entry *proc_tty_driver;

// Writes one line for the num devices starting at from, all sharing from's major: the driver name
// or "unknown", the node prefix, the major, the minor span or single minor, and a type label. For
// example, a driver with num 4 starting at minor 64 of major 4 prints "  4 64-67".
static void show_tty_range(struct seq_file *m, struct tty_driver *p, dev_t from, int num)
{
    seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
    seq_printf(m, "/dev/%-8s ", p->name);
    // The span form depends on the driver's whole count p->num; num only sets where the printed
    // span ends.
    if (p->num > 1)
        seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
    else
        seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
    switch (p->type) {
    case TTY_DRIVER_TYPE_SYSTEM:
        seq_puts(m, "system");
        if (p->subtype == 1)
            seq_puts(m, ":/dev/tty");
        else if (p->subtype == 3)
            seq_puts(m, ":console");
        else if (p->subtype == 2)
            seq_puts(m, ":vtmaster");
        break;
    case TTY_DRIVER_TYPE_CONSOLE:
        seq_puts(m, "console");
        break;
    case TTY_DRIVER_TYPE_SERIAL:
        seq_puts(m, "serial");
        break;
    case TTY_DRIVER_TYPE_PTY:
        if (p->subtype == PTY_TYPE_MASTER)
            seq_puts(m, "pty:master");
        else if (p->subtype == PTY_TYPE_SLAVE)
            seq_puts(m, "pty:slave");
        else
            seq_puts(m, "pty");
        break;
    // Types with no label print their raw numbers, for example type 7, subtype 2 gives "type:7.2".
    default:
        seq_printf(m, "type:%d.%d", p->type, p->subtype);
    }
    seq_putc(m, '\n');
}

// v is the driver's tty_drivers link as handed out by seq_list_start or seq_list_next. [from, to)
// is the driver's device range, with to one past its last device.
static int show_tty_driver(struct seq_file *m, void *v)
{
    struct tty_driver *p = list_entry((struct list_head *)v, struct tty_driver, tty_drivers);
    dev_t from = MKDEV(p->major, p->minor_start);
    dev_t to = from + p->num;
    // Only the list's first driver triggers the fixed lines, so they appear once, ahead of all
    // drivers, in a read that starts from the top.
    if (&p->tty_drivers == tty_drivers.next) {
        // The devices every system has, whoever drives them.
        static constexpr struct {
            const char *path, *name;
            int major, minor;
            const char *type;
        } fixed[] = {
            { "/dev/tty", "tty", 5, 0, "system:/dev/tty\n" },
            { "/dev/console", "console", 5, 1, "system:console\n" },
            { "/dev/ptmx", "ptmx", 5, 2, "system\n" },
            { "/dev/vc/0", "vc/0", 4, 0, "system:vtmaster\n" },
        };
        for (const auto &f : fixed) {
            seq_printf(m, "%-20s /dev/%-8s ", f.path, f.name);
            seq_printf(m, "%3d %7d ", f.major, f.minor);
            seq_puts(m, f.type);
        }
    }
    // One line per major the range touches.
    while (MAJOR(from) < MAJOR(to)) {
        // A range that runs past the end of one major's minors is split: each full step prints
        // from the current position up to minor 0 of the next major.
        dev_t next = MKDEV(MAJOR(from) + 1, 0);
        show_tty_range(m, p, from, (int)(next - from));
        from = next;
    }
    // Prints the part left in the last major. This is skipped when the range ended exactly on a
    // major boundary or num was zero.
    if (from != to)
        show_tty_range(m, p, from, (int)(to - from));
    return 0;
}

// Takes tty_mutex for the whole read pass. seq_file pairs this call with t_stop even when the
// position is past the list's end, so the lock is released there.
static void *t_start(struct seq_file *, loff_t *pos) __no_thread_safety_analysis
{
    mutex_lock(&tty_mutex);
    return seq_list_start(&tty_drivers, *pos);
}

static void *t_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &tty_drivers, pos); }

static void t_stop(struct seq_file *, void *) __no_thread_safety_analysis { mutex_unlock(&tty_mutex); }

static const struct seq_operations tty_drivers_op = {
    .start = t_start,
    .stop = t_stop,
    .next = t_next,
    .show = show_tty_driver,
};

static int tty_drivers_open(struct inode *, struct file *file) { return seq_open(file, &tty_drivers_op); }

static const struct file_operations proc_tty_drivers_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tty_drivers_open,
    .release = seq_release,
};

// Creates tty/driver/<driver_name> with the driver's own file operations, and passes the driver as
// the entry's data. A driver with no name, no proc_fops, or an existing entry is left alone, so
// repeating the call creates no duplicate.
void proc_tty_register_driver(struct tty_driver *driver)
{
    if (!driver->driver_name || driver->proc_entry || !driver->ops->proc_fops)
        return;
    driver->proc_entry =
        proc_create_data(driver->driver_name, 0444, proc_tty_driver, driver->ops->proc_fops, driver);
}

void proc_tty_unregister_driver(struct tty_driver *driver)
{
    // A driver that never got an entry needs no removal. Clearing proc_entry afterwards lets a
    // later registration create the entry again.
    if (!driver->proc_entry)
        return;
    remove_proc_entry(driver->driver_name, proc_tty_driver);
    driver->proc_entry = nullptr;
}

void __init proc_tty_init(void)
{
    // If the tty directory cannot be made, nothing is created below it.
    if (!proc_mkdir("tty", nullptr))
        return;
    proc_mkdir("tty/ldisc", nullptr);
    // Driver files may show what only root should see.
    proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
    // The list of drivers exists only with the terminal core.
    if (&tty_drivers && &tty_mutex)
        proc_create("tty/drivers", 0444, nullptr, &proc_tty_drivers_operations);
}

} // extern "C"
