// /proc/consoles: one line per registered console, with what it can do,
// its flags and the terminal it stands for.
#include <karvo/console.h>
#include <karvo/init.h>
#include <karvo/kdev_t.h>
#include <karvo/proc_fs.h>
#include <karvo/seq_file.h>
#include <karvo/tty.h>

// Braille consoles are not built; the letter keeps its place in the line.
#define CONSOLE_BRAILLE 0x20

extern "C" {

static int show_console_dev(struct seq_file *m, void *v)
{
    // Table order fixes the position of each letter in the flag column. For example, a console
    // with only CONSOLE_ENABLED and CONSOLE_BOOT set shows "E B   ": E, blank, B, then three
    // blanks.
    static constexpr struct {
        short flag;
        char name;
    } con_flags[] = {
        { CONSOLE_ENABLED, 'E' }, { CONSOLE_PREFERRED, 'C' }, { CONSOLE_BOOT, 'B' },
        { CONSOLE_REPLAY, 'p' },  { CONSOLE_BRAILLE, 'b' },   { CONSOLE_ANYTIME, 'a' },
    };
    // One byte per table entry plus the terminating zero, which makes seven bytes for the six
    // flags.
    char flags[sizeof(con_flags) / sizeof(con_flags[0]) + 1];
    struct console *con = (struct console *)v;
    unsigned int a;
    for (a = 0; a < sizeof(con_flags) / sizeof(con_flags[0]); a++)
        flags[a] = (con->flags & con_flags[a].flag) ? con_flags[a].name : ' ';
    flags[a] = 0;

    // dev stays 0 when the console has no device callback or the callback returns no driver. In
    // that case the major:minor column is left off the line.
    dev_t dev = 0;
    if (con->device) {
        int index;
        const struct tty_driver *driver = con->device(con, &index);
        if (driver)
            dev = MKDEV(driver->major, driver->minor_start + index);
    }
    // The growth of m->count gives the width of the printed name and index, which is then padded
    // out to column 21. "ttyS0" is 5 characters, so 16 spaces follow; a name of 21 or more
    // characters still gets one space.
    size_t before = m->count;
    seq_printf(m, "%s%d", con->name, con->index);
    size_t width = m->count - before;
    seq_printf(m, "%*s", width < 21 ? (int)(21 - width) : 1, "");
    seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-', con->write ? 'W' : '-', con->unblank ? 'U' : '-', flags);
    if (dev)
        seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
    seq_putc(m, '\n');
    return 0;
}

// Takes the console lock and returns with it still held. c_stop releases it, so the list cannot
// change while start, next and show run. The loop skips consoles until it reaches the *pos-th one
// and returns wherever it stopped.
static void *c_start(struct seq_file *, loff_t *pos) __no_thread_safety_analysis
{
    struct console *con;
    loff_t off = 0;
    console_lock();
    for_each_console(con)
        if (off++ == *pos)
            break;
    return con;
}

static void *c_next(struct seq_file *, void *v, loff_t *pos)
{
    struct console *con = (struct console *)v;
    // Advances the position together with the list pointer, so a later c_start at the same *pos
    // resumes at the same console.
    ++*pos;
    return con->next;
}

// Releases the lock that c_start took; the two calls always come in pairs.
static void c_stop(struct seq_file *, void *) __no_thread_safety_analysis { console_unlock(); }

static const struct seq_operations consoles_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_console_dev,
};

static int consoles_open(struct inode *, struct file *file) { return seq_open(file, &consoles_op); }

const struct file_operations proc_consoles_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = consoles_open,
    .release = seq_release,
};

static int __init proc_consoles_init(void)
{
    proc_create("consoles", 0, nullptr, &proc_consoles_operations);
    return 0;
}
fs_initcall(proc_consoles_init);

} // extern "C"
