// "mounts", "mountinfo" and "mountstats" of a process directory: the mount
// namespace of the process as seen from its root directory, one line per
// mount, in formats that mount tools parse.  The namespace's event counter
// tells a reader (through poll, and the listing's own cache) that the tree
// changed between two reads.
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs_struct.h>
#include <karvo/kdev_t.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/nsproxy.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include "../mount.h"
#include "../pnode.h"
#include "internal.h"
#include "pid_internal.h"

extern "C" {

// Declared weak, so mounts_poll checks the symbol before calling it.
void poll_wait(struct file *filp, wait_queue_head_t *wait_address, struct poll_table_struct *p) __weak;

// Per-open state kept in the seq_file. The namespace and root are referenced from open until
// release. show picks the line format. The cached list node, with its index and the event it was
// valid for, lets the next read resume without walking from the head.
struct proc_mounts {
    struct mnt_namespace *ns;
    struct path root;
    int (*show)(struct seq_file *, struct vfsmount *);
    struct list_head *cached_mount;
    u64 cached_event;
    loff_t cached_index;
};

// Characters that would split or confuse a field: space, tab, newline and backslash.
static const char mount_escapes[] = " \t\n\\";

static struct proc_mounts *proc_mounts_of(struct seq_file *m) { return (struct proc_mounts *)m->private_data; }

// Writes `s` with every character of `esc` as a backslash and three octal
// digits; a text that does not fit marks the record full.
static void seq_escape(struct seq_file *m, const char *s, const char *esc)
{
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        if (strchr(esc, c)) {
            // For example, a space (32, octal 040) becomes \040 and a tab becomes \011.
            char oct[4] = { '\\', (char)('0' + ((c >> 6) & 7)), (char)('0' + ((c >> 3) & 7)), (char)('0' + (c & 7)) };
            seq_write(m, oct, 4);
        } else {
            seq_putc(m, (char)c);
        }
    }
}

// The escaping of a path already rendered at `p` inside the record's free
// space starting at `buf`; -1 when it does not fit.
static int seq_put_mangled(struct seq_file *m, char *buf, char *p, const char *esc)
{
    // The escaped copy is written forward from buf, which lies before p. Setting count to size
    // marks the record as overflowed, and seq_file then retries the record with a larger buffer.
    char *end = mangle_path(buf, p, esc);
    if (!end) {
        m->count = m->size;
        return -1;
    }
    m->count += (size_t)(end - buf);
    return 0;
}

// The mount point relative to `root`: 0, SEQ_SKIP when it lies outside
// that root, or a negative error.
static int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc)
{
    size_t size = m->count < m->size ? m->size - m->count : 0;
    if (!size) {
        m->count = m->size;
        return 0;
    }
    char *buf = m->buf + m->count;
    // A null result means the path lies outside root. SEQ_SKIP then drops the whole mount from the
    // listing.
    char *p = __d_path(path, root, buf, (int)size);
    if (!p)
        return SEQ_SKIP;
    if (IS_ERR(p)) {
        if (PTR_ERR(p) == -ENAMETOOLONG) {
            m->count = m->size;
            return 0;
        }
        return (int)PTR_ERR(p);
    }
    // Its failure is not returned, since it has already marked the record overflowed.
    seq_put_mangled(m, buf, p, esc);
    return 0;
}

// The dentry's path within its own filesystem.
static int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
    size_t size = m->count < m->size ? m->size - m->count : 0;
    if (!size) {
        m->count = m->size;
        return 0;
    }
    char *buf = m->buf + m->count;
    char *p = dentry_path_raw(dentry, buf, (int)size);
    // Any error is treated as lack of room, so the record is retried in a larger buffer.
    if (IS_ERR(p)) {
        m->count = m->size;
        return 0;
    }
    seq_put_mangled(m, buf, p, esc);
    return 0;
}

struct flag_name {
    unsigned long flag;
    const char *str;
};

static constexpr flag_name fs_info[] = {
    { MS_SYNCHRONOUS, ",sync" },
    { MS_DIRSYNC, ",dirsync" },
    { MS_MANDLOCK, ",mand" },
    { MS_LAZYTIME, ",lazytime" },
};

static constexpr flag_name mnt_info[] = {
    { MNT_NOSUID, ",nosuid" },   { MNT_NODEV, ",nodev" },           { MNT_NOEXEC, ",noexec" },
    { MNT_NOATIME, ",noatime" }, { MNT_NODIRATIME, ",nodiratime" }, { MNT_RELATIME, ",relatime" },
};

// Each set flag's text is appended in table order; nosuid with noexec prints ",nosuid,noexec".
static void show_flags(struct seq_file *m, const flag_name *names, size_t n, unsigned long flags)
{
    for (size_t i = 0; i < n; i++)
        if (flags & names[i].flag)
            seq_puts(m, names[i].str);
}

static int show_sb_opts(struct seq_file *m, struct super_block *sb)
{
    show_flags(m, fs_info, ARRAY_SIZE(fs_info), sb->s_flags);
    return 0;
}

static void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
    show_flags(m, mnt_info, ARRAY_SIZE(mnt_info), (unsigned long)mnt->mnt_flags);
}

static void show_type(struct seq_file *m, struct super_block *sb)
{
    seq_escape(m, sb->s_type->name, mount_escapes);
    // A non-empty subtype follows the type after a dot, as in type.subtype.
    if (sb->s_subtype && sb->s_subtype[0]) {
        seq_putc(m, '.');
        seq_escape(m, sb->s_subtype, mount_escapes);
    }
}

static bool mnt_is_readonly(struct vfsmount *mnt)
{
    // A mount counts as read-only here when either the mount or its superblock is read-only.
    return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & MS_RDONLY);
}

// The line has the device, the mount point, the type, rw or ro, the options, then " 0 0". An error
// from show_devname or the path stops the line early. An error from show_options is returned only
// after the line is finished.
static int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
    struct proc_mounts *p = proc_mounts_of(m);
    struct mount *r = real_mount(mnt);
    struct super_block *sb = mnt->mnt_sb;
    struct path mnt_path = { mnt, mnt->mnt_root };
    int err;
    if (sb->s_op->show_devname) {
        err = sb->s_op->show_devname(m, mnt->mnt_root);
        if (err)
            return err;
    } else {
        seq_escape(m, r->mnt_devname ? r->mnt_devname : "none", mount_escapes);
    }
    seq_putc(m, ' ');
    // SEQ_SKIP passes straight through, so a mount outside the reader's root produces no line.
    err = seq_path_root(m, &mnt_path, &p->root, mount_escapes);
    if (err)
        return err;
    seq_putc(m, ' ');
    show_type(m, sb);
    seq_puts(m, mnt_is_readonly(mnt) ? " ro" : " rw");
    show_sb_opts(m, sb);
    show_mnt_opts(m, mnt);
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt->mnt_root);
    seq_puts(m, " 0 0\n");
    return err;
}

static int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
    struct proc_mounts *p = proc_mounts_of(m);
    struct mount *r = real_mount(mnt);
    struct super_block *sb = mnt->mnt_sb;
    struct path mnt_path = { mnt, mnt->mnt_root };
    int err;
    // The mount id, the parent's id and the device numbers start the line.
    seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
    if (sb->s_op->show_path) {
        err = sb->s_op->show_path(m, mnt->mnt_root);
        if (err)
            return err;
    } else {
        // The mount's root within its own filesystem, as opposed to the mount point printed next.
        seq_dentry(m, mnt->mnt_root, mount_escapes);
    }
    seq_putc(m, ' ');
    err = seq_path_root(m, &mnt_path, &p->root, mount_escapes);
    if (err)
        return err;
    // This field reflects only the mount's own flag; the superblock's read-only state is printed
    // after the separator.
    seq_puts(m, mnt->mnt_flags & MNT_READONLY ? " ro" : " rw");
    show_mnt_opts(m, mnt);
    if (IS_MNT_SHARED(r))
        seq_printf(m, " shared:%i", r->mnt_group_id);
    if (IS_MNT_SLAVE(r)) {
        int master = r->mnt_master->mnt_group_id;
        // The dominating group is printed only when it is nonzero and differs from the master.
        int dom = get_dominating_id(r, &p->root);
        seq_printf(m, " master:%i", master);
        if (dom && dom != master)
            seq_printf(m, " propagate_from:%i", dom);
    }
    if (IS_MNT_UNBINDABLE(r))
        seq_puts(m, " unbindable");
    // The fields before the separator belong to the mount, and the ones after belong to the
    // superblock.
    seq_puts(m, " - ");
    show_type(m, sb);
    seq_putc(m, ' ');
    if (sb->s_op->show_devname) {
        err = sb->s_op->show_devname(m, mnt->mnt_root);
        if (err)
            return err;
    } else {
        seq_escape(m, r->mnt_devname ? r->mnt_devname : "none", mount_escapes);
    }
    seq_puts(m, sb->s_flags & MS_RDONLY ? " ro" : " rw");
    show_sb_opts(m, sb);
    if (sb->s_op->show_options)
        err = sb->s_op->show_options(m, mnt->mnt_root);
    seq_putc(m, '\n');
    return err;
}

static int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
    struct proc_mounts *p = proc_mounts_of(m);
    struct mount *r = real_mount(mnt);
    struct super_block *sb = mnt->mnt_sb;
    struct path mnt_path = { mnt, mnt->mnt_root };
    int err = 0;
    // "device" is printed before a device name whenever there is one, from the filesystem or the
    // mount; otherwise "no device".
    if (sb->s_op->show_devname) {
        seq_puts(m, "device ");
        err = sb->s_op->show_devname(m, mnt->mnt_root);
        if (err)
            return err;
    } else if (r->mnt_devname) {
        seq_puts(m, "device ");
        seq_escape(m, r->mnt_devname, mount_escapes);
    } else {
        seq_puts(m, "no device");
    }
    seq_puts(m, " mounted on ");
    err = seq_path_root(m, &mnt_path, &p->root, mount_escapes);
    if (err)
        return err;
    seq_putc(m, ' ');
    seq_puts(m, "with fstype ");
    show_type(m, sb);
    if (sb->s_op->show_stats) {
        seq_putc(m, ' ');
        err = sb->s_op->show_stats(m, mnt->mnt_root);
    }
    seq_putc(m, '\n');
    return err;
}

// ------------------------------------------------------------- iteration

static void *m_start(struct seq_file *m, loff_t *pos) __no_thread_safety_analysis
{
    // The namespace read lock is taken here and held until m_stop. If the event is unchanged and
    // pos equals the cached index, the cached node is returned. If pos is one past it, the cache
    // steps a single node, and reaching the list head means the end. Any other case walks from the
    // head.
    struct proc_mounts *p = proc_mounts_of(m);
    namespace_read_lock();
    if (p->cached_event == p->ns->event) {
        if (*pos == p->cached_index)
            return p->cached_mount;
        if (*pos == p->cached_index + 1) {
            struct list_head *next = p->cached_mount ? p->cached_mount->next : nullptr;
            p->cached_mount = next == &p->ns->list ? nullptr : next;
            p->cached_index++;
            return p->cached_mount;
        }
    }
    // A changed event means the list may have been altered, so the cached node is not trusted.
    p->cached_event = p->ns->event;
    p->cached_mount = seq_list_start(&p->ns->list, *pos);
    p->cached_index = *pos;
    return p->cached_mount;
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
    struct proc_mounts *p = proc_mounts_of(m);
    // The cache is updated on every step, so a later m_start at the same position can resume from
    // this node.
    p->cached_mount = seq_list_next(v, &p->ns->list, pos);
    p->cached_index = *pos;
    return p->cached_mount;
}

static void m_stop(struct seq_file *, void *) __no_thread_safety_analysis { namespace_read_unlock(); }

static int m_show(struct seq_file *m, void *v)
{
    struct proc_mounts *p = proc_mounts_of(m);
    // v is the list link of a mount; the mount is recovered from it and passed to the formatter
    // chosen at open.
    struct mount *r = list_entry((struct list_head *)v, struct mount, mnt_list);
    return p->show(m, &r->mnt);
}

static const struct seq_operations mounts_op = {
    .start = m_start,
    .stop = m_stop,
    .next = m_next,
    .show = m_show,
};

// The task is locked so its namespace and fs are read together. A namespace reference and a root
// reference are taken before the task is dropped. Each failure releases what was taken so far. No
// task or no namespace gives -EINVAL; no fs gives -ENOENT.
static int mounts_open_common(struct inode *inode, struct file *file,
                              int (*show)(struct seq_file *, struct vfsmount *))
{
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -EINVAL;
    task_lock(task);
    struct nsproxy *nsp = task->nsproxy;
    if (!nsp || !nsp->mnt_ns) {
        task_unlock(task);
        put_task_struct(task);
        return -EINVAL;
    }
    struct mnt_namespace *ns = nsp->mnt_ns;
    // This reference is dropped by put_mnt_ns in mounts_release or on the failure paths below.
    atomic_inc(&ns->count);
    if (!task->fs) {
        task_unlock(task);
        put_task_struct(task);
        put_mnt_ns(ns);
        return -ENOENT;
    }
    struct path root;
    get_fs_root(task->fs, &root);
    task_unlock(task);
    put_task_struct(task);

    int ret = seq_open_private(file, &mounts_op, sizeof(struct proc_mounts));
    if (ret) {
        path_put(&root);
        put_mnt_ns(ns);
        return ret;
    }
    struct seq_file *m = (struct seq_file *)file->private_data;
    // poll_seen starts at the current event, so a change made before open is not reported by the
    // first poll.
    m->poll_seen = (int)ns->event;
    struct proc_mounts *p = proc_mounts_of(m);
    p->ns = ns;
    p->root = root;
    p->show = show;
    // This marks the cache stale, so the first m_start finds its node by walking the list.
    p->cached_event = ~0ull;
    return 0;
}

static int mounts_release(struct inode *inode, struct file *file)
{
    struct seq_file *m = (struct seq_file *)file->private_data;
    struct proc_mounts *p = proc_mounts_of(m);
    // The root and namespace references from open are dropped before the seq_file and its private
    // area are freed.
    path_put(&p->root);
    put_mnt_ns(p->ns);
    return seq_release_private(inode, file);
}

// The file always reads as readable. POLLERR and POLLPRI are added once for each change of the
// event since the last poll or the open. For example, if open saw 5 and two mounts raised it to 7,
// the next poll reports the change and records 7, and a following poll with no change does not.
static unsigned int mounts_poll(struct file *file, struct poll_table_struct *wait)
{
    struct seq_file *m = (struct seq_file *)file->private_data;
    struct proc_mounts *p = proc_mounts_of(m);
    struct mnt_namespace *ns = p->ns;
    unsigned int res = POLLIN | POLLRDNORM;
    if (poll_wait)
        poll_wait(file, &ns->poll, wait);
    int event = (int)READ_ONCE(ns->event);
    if (m->poll_seen != event) {
        m->poll_seen = event;
        res |= POLLERR | POLLPRI;
    }
    return res;
}

static int mounts_open(struct inode *inode, struct file *file)
{
    return mounts_open_common(inode, file, show_vfsmnt);
}

static int mountinfo_open(struct inode *inode, struct file *file)
{
    return mounts_open_common(inode, file, show_mountinfo);
}

static int mountstats_open(struct inode *inode, struct file *file)
{
    return mounts_open_common(inode, file, show_vfsstat);
}

const struct file_operations proc_mounts_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mounts_open,
    .release = mounts_release,
    .poll = mounts_poll,
};

const struct file_operations proc_mountinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mountinfo_open,
    .release = mounts_release,
    .poll = mounts_poll,
};

// This uses the same open path with the statistics formatter; unlike the two tables above, it has
// no poll handler.
const struct file_operations proc_mountstats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = mountstats_open,
    .release = mounts_release,
};

} // extern "C"
