// /proc/iomem and /proc/ioports: the two resource trees in pre-order,
// indented by depth.  Only a reader whose file was opened with
// CAP_SYS_ADMIN sees the addresses.
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/init.h>
#include <karvo/ioport.h>
#include <karvo/proc_fs.h>
#include <karvo/seq_file.h>
#include <karvo/spinlock.h>

extern "C" {
// Held for reading from r_start until r_stop, so the tree cannot change while one batch of lines
// is produced.
extern rwlock_t resource_lock;

// Caps the ancestor walk in r_show: a resource nested deeper than five levels below the root is
// printed at depth 5, indented ten spaces.
#define MAX_IORES_LEVEL 5

// Pre-order successor: the first child; otherwise climb to the first node that has a sibling or
// has no parent, and return that node's sibling. Null ends the walk.
static void *r_next(struct seq_file *, void *v, loff_t *pos)
{
    struct resource *p = (struct resource *)v;
    (*pos)++;
    if (p->child)
        return p->child;
    while (!p->sibling && p->parent)
        p = p->parent;
    return p->sibling;
}

// Replays r_next from the root's first child *pos times. With root children A (child A1) and B,
// *pos 2 yields B. The lock is taken even when null is returned, because r_stop releases it.
static void *r_start(struct seq_file *m, loff_t *pos) __no_thread_safety_analysis
{
    struct resource *p = (struct resource *)m->private_data;
    loff_t l = 0;
    read_lock(&resource_lock);
    for (p = p->child; p && l < *pos; p = (struct resource *)r_next(m, p, &l))
        ;
    return p;
}

static void r_stop(struct seq_file *, void *) __no_thread_safety_analysis { read_unlock(&resource_lock); }

static int r_show(struct seq_file *m, void *v)
{
    struct resource *root = (struct resource *)m->private_data;
    struct resource *r = (struct resource *)v, *p;
    // Four hex digits when the root ends below 0x10000, otherwise eight. This is a minimum width,
    // so wider values still print in full.
    int width = root->end < 0x10000 ? 4 : 8;
    int depth;
    for (depth = 0, p = r; depth < MAX_IORES_LEVEL; depth++, p = p->parent)
        if (p->parent == root)
            break;
    const struct cred *cred = m->file ? m->file->f_cred : nullptr;
    // Uses the credentials of whoever opened the file, not of the current reader. Without a file,
    // the capability or the cap_capable symbol, both addresses print as zeros.
    bool show = cred && &cap_capable && cap_capable(cred, &init_user_ns, CAP_SYS_ADMIN, 0) == 0;
    unsigned long long start = show ? r->start : 0, end = show ? r->end : 0;
    seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, start, width, end, r->name ? r->name : "<BAD>");
    return 0;
}

static const struct seq_operations resource_op = {
    .start = r_start,
    .stop = r_stop,
    .next = r_next,
    .show = r_show,
};

static int ioresource_open(struct file *file, struct resource *root)
{
    // The root is stored in the seq_file only when seq_open succeeds; r_start and r_show read it
    // back from there.
    int res = seq_open(file, &resource_op);
    if (!res)
        ((struct seq_file *)file->private_data)->private_data = root;
    return res;
}

static int ioports_open(struct inode *, struct file *file) { return ioresource_open(file, &ioport_resource); }
static int iomem_open(struct inode *, struct file *file) { return ioresource_open(file, &iomem_resource); }

const struct file_operations proc_ioports_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ioports_open,
    .release = seq_release,
};

const struct file_operations proc_iomem_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = iomem_open,
    .release = seq_release,
};

static int __init ioresources_init(void)
{
    proc_create("ioports", 0, nullptr, &proc_ioports_operations);
    proc_create("iomem", 0, nullptr, &proc_iomem_operations);
    return 0;
}
__initcall(ioresources_init);

} // extern "C"
