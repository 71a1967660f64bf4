// The "self" and "thread-self" links every proc superblock carries: they
// resolve, at each walk, to the reader's own process and thread directory
// as the superblock's PID namespace numbers them.
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/namei.h>
#include <karvo/pid.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include "../internal.h"
#include "internal.h"

extern "C" {

// Defines the self and thread-self symlinks that proc_fill_super adds to each superblock's root.
// Their inode numbers are allocated once at boot by the two init functions. proc_setup_link
// creates each link's dentry and a fresh inode under the root inode's lock, and the namespace
// keeps the dentry so proc_kill_sb can drop it. Following either link calls proc_self_text. It
// formats the reader's thread-group id, plus the thread id for thread-self, as the superblock's
// namespace numbers them, into a buffer freed once the path walk is done with it.
void kfree_link(void *p);

// Shared by every superblock; zero until proc_self_init and proc_thread_self_init run.
unsigned int self_inum;
unsigned int thread_self_inum;

// "%d/task/%d" of two ten-digit numbers and the terminating zero.
#define PROC_SELF_LINK_MAX 32

// Returns the link target, for example "1234" for self or "1234/task/1240" for thread-self. A
// reader with no number in this superblock's namespace gets -ENOENT.
static const char *proc_self_text(struct dentry *dentry, struct inode *inode, struct delayed_release *done,
                                  bool thread)
{
    struct pid_namespace *ns = (struct pid_namespace *)inode->i_sb->s_fs_info;
    int tgid = task_tgid_nr_ns(current, ns);
    if (!tgid)
        return (const char *)ERR_PTR(-ENOENT);
    int pid = thread ? __task_pid_nr_ns(current, PIDTYPE_PID, ns) : 0;
    if (thread && !pid)
        return (const char *)ERR_PTR(-ENOENT);
    // Without a dentry the walk is in RCU mode and must not sleep; -ECHILD
    // makes it retry with references.
    char *name = (char *)kmalloc(PROC_SELF_LINK_MAX, dentry ? GFP_KERNEL : GFP_ATOMIC);
    if (!name)
        return (const char *)ERR_PTR(dentry ? -ENOMEM : -ECHILD);
    if (thread)
        snprintf(name, PROC_SELF_LINK_MAX, "%d/task/%d", tgid, pid);
    else
        snprintf(name, PROC_SELF_LINK_MAX, "%d", tgid);
    // Ownership passes to the walk, which later calls kfree_link on the text; this function does
    // not free it.
    set_delayed_release(done, kfree_link, name);
    return name;
}

static const char *proc_self_get_link(struct dentry *dentry, struct inode *inode, struct delayed_release *done)
{
    return proc_self_text(dentry, inode, done, false);
}

static const char *proc_thread_self_get_link(struct dentry *dentry, struct inode *inode,
                                             struct delayed_release *done)
{
    return proc_self_text(dentry, inode, done, true);
}

const struct inode_operations proc_self_inode_operations = {
    .get_link = proc_self_get_link,
};

const struct inode_operations proc_thread_self_inode_operations = {
    .get_link = proc_thread_self_get_link,
};

// Adds a named child of the root: a symlink readable, writable and executable by all, owned by uid
// and gid 0, with a fresh inode. Returns null if either the dentry or the inode cannot be
// allocated.
static struct dentry *proc_setup_link(struct super_block *s, const char *name, unsigned int inum,
                                      const struct inode_operations *iops)
{
    struct inode *root_inode = s->s_root->d_inode;
    inode_lock(root_inode);
    struct dentry *link = d_alloc_name(s->s_root, name);
    if (link) {
        struct inode *inode = new_inode_pseudo(s);
        if (inode) {
            inode->i_ino = inum;
            inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
            inode->i_mode = S_IFLNK | S_IRWXUGO;
            inode->i_uid = 0;
            inode->i_gid = 0;
            inode->i_op = iops;
            d_add(link, inode);
        } else {
            // The dentry that got no inode is put back so nothing is left half-made.
            dput(link);
            link = nullptr;
        }
    }
    inode_unlock(root_inode);
    return link;
}

// Stores the dentry in the namespace for proc_kill_sb. A failure makes proc_fill_super fail with
// -ENOMEM.
int proc_setup_self(struct super_block *s)
{
    struct pid_namespace *ns = (struct pid_namespace *)s->s_fs_info;
    struct dentry *self = proc_setup_link(s, "self", self_inum, &proc_self_inode_operations);
    if (!self) {
        pr_err("proc_fill_super: can't allocate /proc/self\n");
        return -ENOMEM;
    }
    ns->self_dentry = self;
    return 0;
}

int proc_setup_thread_self(struct super_block *s)
{
    struct pid_namespace *ns = (struct pid_namespace *)s->s_fs_info;
    struct dentry *link =
        proc_setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations);
    if (!link) {
        pr_err("proc_fill_super: can't allocate /proc/thread_self\n");
        return -ENOMEM;
    }
    ns->thread_self_dentry = link;
    return 0;
}

// These must run before any superblock is filled, because every link inode is stamped with these
// numbers.
void __init proc_self_init(void) { proc_alloc_inum(&self_inum); }

void __init proc_thread_self_init(void) { proc_alloc_inum(&thread_self_inum); }

} // extern "C"
