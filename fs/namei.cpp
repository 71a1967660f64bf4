// The path walk: names turned into (mount, dentry) pairs over the dentry
// cache, lock-free first, with references when that cannot go on, and once
// more revalidating everything after a stale handle; symlinks on a stack of
// at most 40; the names cache; permission checks.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/fs_struct.h>
#include <karvo/kernel.h>
#include <karvo/missing.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/mutex.h>
#include <karvo/kdev_t.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>
#include "internal.h"
#include "mount.h"

#ifndef CAP_DAC_OVERRIDE
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#endif

extern "C" {
// legitimize_path reads the int form as 0 when a reference on the mount was taken and still
// matches the sampled mount_seq. A positive result means the walk holds no mount reference, so it
// clears the pointer and terminate_walk will not put it. A negative result leaves the pointer set,
// so the mount is still put later.
bool legitimize_mnt(struct vfsmount *bastard, unsigned seq);
int __legitimize_mnt(struct vfsmount *bastard, unsigned seq);
// Holds objects of PATH_MAX bytes (see names_cache_init). Each is either a struct filename with
// its name stored inline after the header, or, for a long name, a bare name buffer whose header
// sits in a separate kmalloc block.
struct kmem_cache *names_cachep;
// When nonzero, trailing_symlink refuses some links in sticky, world-writable directories.
int sysctl_protected_symlinks;
int sysctl_protected_hardlinks;

// One entry per symlink the walk is inside. The link path is referenced in reference mode. The
// release action is filled by get_link and run by drop_links. name is where the outer string
// resumes once the link body has been walked, and seq is the d_seq sample used to legitimize the
// link when leaving lock-free mode.
struct saved_link {
    struct path link;
    struct delayed_release done;
    const char *name;
    unsigned seq;
};

// State for a single lookup, reused across the lock-free, reference and REVAL passes. path_init
// resets what each pass needs, and terminate_walk puts what a pass holds.
struct walk_state {
    // Where the walk stands now. In reference mode both members are referenced by the walk; in
    // lock-free mode they are only sampled.
    struct path path;
    // The component most recently split off by link_path_walk. Its name points into the walked
    // string, so a following '/' shows a trailing slash.
    struct hashed_name last;
    // Lazily set by set_root, or supplied by the caller with WALK_ROOT, in which case the walk
    // never puts it.
    struct path root;
    // The inode of path.dentry as read when the position was taken. Lock-free checks use it
    // without dereferencing the dentry again.
    struct inode *inode;
    unsigned int flags;
    // seq is the d_seq sample of path.dentry, mount_seq is the mount_lock sample taken in
    // path_init, and root_seq is the sample of root.dentry.
    unsigned seq, mount_seq, root_seq;
    // A COMPONENT_* value: NORMAL, DOT, DOTDOT, ROOT at the start, or JUMP after a link body moved
    // the walk.
    int last_type;
    // The number of stack entries in use, that is, the links currently being walked through.
    unsigned depth;
    // Links followed so far in this walk and in the walks enclosing it, checked against
    // MAXSYMLINKS in pick_link.
    int link_count;
    // stack starts at embedded and moves to a heap array of MAXSYMLINKS entries once
    // EMBEDDED_LEVELS links are nested.
    struct saved_link *stack, embedded[EMBEDDED_LEVELS];
    struct filename *name;
    // The walk this one was started inside, restored by restore_walk_data.
    struct walk_state *outer;
    // The inode of the symlink pick_link just pushed. get_link reads it because nd->inode still
    // describes the directory holding the link.
    struct inode *link_inode;
    int dfd;
};

// The task's innermost walk: a walk started from inside another (a
// filesystem resolving a name in its get_link) shares the outer one's link
// budget, and nd_jump_link moves the walk in progress.
#define current_walk ((struct walk_state *)current->nameidata)

// A hook for tests: run once per component in lock-free mode.
void (*walk_rcu_test_hook)(struct dentry *dentry) = nullptr;

// Callers read a null result as no credentials and treat it as fsuid 0 with no group membership.
static const struct cred *walk_cred(void) { return current_cred ? current_cred() : nullptr; }

// Every capability test in this file goes through here.
static bool cred_capable(int cap) { return capable(cap); }

// Owner, group or others: the three low bits that apply to this caller.
static int acl_permission_check(struct inode *inode, int mask)
{
    // The shift moves the bits of the class that applies down to the low three. For mode 0754 with
    // the caller in the file's group but not its owner, mode >> 3 leaves r-x in the low bits. A
    // PERM_WRITE request then fails, because it relies on PERM_READ, PERM_WRITE and PERM_EXEC
    // lining up with the r, w and x bits.
    unsigned mode = inode->i_mode;
    const struct cred *c = walk_cred();
    uid_t fsuid = c ? c->fsuid : 0;
    if (fsuid == inode->i_uid)
        mode >>= 6;
    else if (c && (c->fsgid == inode->i_gid || in_group_p(inode->i_gid)))
        mode >>= 3;
    if ((mask & ~mode & (PERM_READ | PERM_WRITE | PERM_EXEC)) == 0)
        return 0;
    return -EACCES;
}

// The mode bits are checked first, and any result other than -EACCES stands. Only after a refusal
// are capabilities consulted. For a directory, CAP_DAC_READ_SEARCH grants any request without
// PERM_WRITE, and CAP_DAC_OVERRIDE grants everything. For other files, READ_SEARCH covers a pure
// read, and OVERRIDE covers the rest unless execution is asked of a file with no execute bit.
int generic_permission(struct inode *inode, int mask)
{
    int ret = acl_permission_check(inode, mask);
    if (ret != -EACCES)
        return ret;
    if (S_ISDIR(inode->i_mode)) {
        if (!(mask & PERM_WRITE) && cred_capable(CAP_DAC_READ_SEARCH))
            return 0;
        if (cred_capable(CAP_DAC_OVERRIDE))
            return 0;
        return -EACCES;
    }
    // Trimming drops bits such as PERM_NOT_BLOCK, PERM_OPEN or PERM_APPEND, so a read with those
    // extras still matches mask == PERM_READ.
    mask &= PERM_READ | PERM_WRITE | PERM_EXEC;
    if (mask == PERM_READ && cred_capable(CAP_DAC_READ_SEARCH))
        return 0;
    // Executing needs at least one execute bit even for the privileged.
    if (!(mask & PERM_EXEC) || (inode->i_mode & S_IXUGO))
        if (cred_capable(CAP_DAC_OVERRIDE))
            return 0;
    return -EACCES;
}

// A filesystem without a permission method gets IOPF_GENERIC_PERM set the first time. After that,
// lookups skip the i_op test and go straight to generic_permission.
static int do_inode_permission(struct inode *inode, int mask)
{
    if (unlikely(!(inode->i_opflags & IOPF_GENERIC_PERM))) {
        if (likely(inode->i_op->permission))
            return inode->i_op->permission(inode, mask);
        // i_opflags is shared by every user of the inode, so the bit is set under i_lock.
        spin_lock(&inode->i_lock);
        inode->i_opflags |= IOPF_GENERIC_PERM;
        spin_unlock(&inode->i_lock);
    }
    return generic_permission(inode, mask);
}

// Writes to an immutable inode are refused with -EPERM before the filesystem is asked. The
// read-only mount test belongs to inode_permission, which the path walk bypasses by calling this
// directly.
int __inode_permission(struct inode *inode, int mask)
{
    if (unlikely(mask & PERM_WRITE)) {
        if (IS_IMMUTABLE(inode))
            return -EPERM;
    }
    return do_inode_permission(inode, mask);
}

// A read-only mount refuses writes only to regular files, directories and symlinks. Device nodes,
// FIFOs and sockets pass to the inode check, since writing them does not change the filesystem.
int inode_permission(struct inode *inode, int mask)
{
    if (unlikely(mask & PERM_WRITE)) {
        umode_t mode = inode->i_mode;
        if (IS_RDONLY(inode) && (S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode)))
            return -EROFS;
    }
    return __inode_permission(inode, mask);
}

// Copies a user path into a names_cache object and returns it with one reference. The copy is
// first limited to the space after the header. A name that fills that space is copied again over
// the whole object, with the header moved to kmalloc memory. An empty name sets *empty and fails
// with -ENOENT unless WALK_EMPTY is in flags.
struct filename *getname_flags(const char __user *filename, int flags, int *empty)
{
    struct filename *result = (struct filename *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
    if (unlikely(!result))
        return (struct filename *)ERR_PTR(-ENOMEM);
    char *kname = (char *)result->iname;
    result->name = kname;
    // The inline space: PATH_MAX bytes minus the header at the front of the same object.
    long max = PATH_MAX - (long)sizeof(struct filename);
    long len = strncpy_from_user(kname, filename, max);
    if (unlikely(len < 0)) {
        kmem_cache_free(names_cachep, result);
        return (struct filename *)ERR_PTR(len);
    }
    // A name that fills the embedded buffer moves to a whole page of its own.
    if (unlikely(len == max)) {
        struct filename *tmp = (struct filename *)kmalloc(sizeof(*tmp), GFP_KERNEL);
        if (!tmp) {
            kmem_cache_free(names_cachep, result);
            return (struct filename *)ERR_PTR(-ENOMEM);
        }
        // The long-name case reuses the entire cache object as the name buffer, overwriting the
        // old header. That is why the failure paths below free kname to the cache rather than
        // result.
        kname = (char *)result;
        tmp->name = kname;
        len = strncpy_from_user(kname, filename, PATH_MAX);
        if (unlikely(len < 0)) {
            kfree(tmp);
            kmem_cache_free(names_cachep, kname);
            return (struct filename *)ERR_PTR(len);
        }
        // Filling all PATH_MAX bytes leaves no room for the terminating NUL, so the name is too
        // long.
        if (unlikely(len == PATH_MAX)) {
            kfree(tmp);
            kmem_cache_free(names_cachep, kname);
            return (struct filename *)ERR_PTR(-ENAMETOOLONG);
        }
        result = tmp;
    }
    result->refcnt = 1;
    // *empty is reported even when WALK_EMPTY allows the empty name, so callers such as
    // user_path_at_empty learn of it either way.
    if (unlikely(!len)) {
        if (empty)
            *empty = 1;
        if (!(flags & WALK_EMPTY)) {
            putname(result);
            return (struct filename *)ERR_PTR(-ENOENT);
        }
    }
    // Only names from user space record their source pointer; getname_kernel leaves it null.
    result->uptr = filename;
    return result;
}

struct filename *getname(const char __user *filename) { return getname_flags(filename, 0, nullptr); }

// The kernel-space counterpart of getname_flags. The length is known up front, so the layout is
// chosen before copying. len counts the NUL, so a string of PATH_MAX - 1 characters (len ==
// PATH_MAX) still fits the long-name layout, and one more character gives -ENAMETOOLONG.
struct filename *getname_kernel(const char *filename)
{
    int len = strlen(filename) + 1;
    struct filename *result = (struct filename *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
    if (unlikely(!result))
        return (struct filename *)ERR_PTR(-ENOMEM);
    if (len <= (int)(PATH_MAX - sizeof(struct filename))) {
        result->name = (char *)result->iname;
    } else if (len <= PATH_MAX) {
        struct filename *tmp = (struct filename *)kmalloc(sizeof(*tmp), GFP_KERNEL);
        if (unlikely(!tmp)) {
            kmem_cache_free(names_cachep, result);
            return (struct filename *)ERR_PTR(-ENOMEM);
        }
        tmp->name = (char *)result;
        result = tmp;
    } else {
        kmem_cache_free(names_cachep, result);
        return (struct filename *)ERR_PTR(-ENAMETOOLONG);
    }
    memcpy((char *)result->name, filename, len);
    result->uptr = nullptr;
    result->refcnt = 1;
    return result;
}

// Drops one reference, and at zero frees by layout. A name stored apart from its header means the
// name buffer is a cache object and the header is kmalloc memory. An inline name means one cache
// object holds both.
void putname(struct filename *name)
{
    BUG_ON(name->refcnt <= 0);
    if (--name->refcnt > 0)
        return;
    if (name->name != name->iname) {
        kmem_cache_free(names_cachep, (void *)name->name);
        kfree(name);
    } else {
        kmem_cache_free(names_cachep, name);
    }
}

// Pushes the walk onto the task's chain. It starts with the outer walk's link_count, so a lookup
// nested inside a get_link cannot reset the MAXSYMLINKS budget.
static void set_walk_data(struct walk_state *nd, int dfd, struct filename *name)
{
    nd->stack = nd->embedded;
    nd->dfd = dfd;
    nd->name = name;
    nd->link_count = current_walk ? current_walk->link_count : 0;
    nd->outer = current_walk;
    current->nameidata = nd;
}

// Pops the walk and hands its link count back to the outer walk, so links followed by the nested
// lookup stay counted. It frees the heap stack if pick_link grew one.
static void restore_walk_data(struct walk_state *nd)
{
    current->nameidata = nd->outer;
    if (nd->outer)
        nd->outer->link_count = nd->link_count;
    if (nd->stack != nd->embedded)
        kfree(nd->stack);
}

// When a mount shows its filesystem's whole tree, every dentry reached is inside it. For a mount
// of a subtree, '..' may have climbed out, for example after a rename moved the directory, so
// ancestry under mnt_root is checked.
static bool path_connected(const struct path *path)
{
    struct vfsmount *mnt = path->mnt;
    if (mnt->mnt_sb->s_root == mnt->mnt_root)
        return true;
    return is_subdir(path->dentry, mnt->mnt_root);
}

// Runs the release actions left by get_link from the innermost link outward.
static void drop_links(struct walk_state *nd)
{
    for (unsigned i = nd->depth; i--;)
        do_delayed_release(&nd->stack[i].done);
}

// Ends a pass so another can start on the same walk_state. In reference mode it puts the position,
// every stacked link, and the root unless the caller owns it through WALK_ROOT. In lock-free mode
// nothing is referenced: it leaves the RCU read section and clears a sampled root so the next pass
// samples again. depth 0 leaves an empty link stack either way.
static void terminate_walk(struct walk_state *nd)
{
    drop_links(nd);
    if (!(nd->flags & WALK_RCU)) {
        path_put(&nd->path);
        for (unsigned i = 0; i < nd->depth; i++)
            path_put(&nd->stack[i].link);
        if (nd->flags & WALK_ROOT)
            ;
        else if (nd->root.mnt)
            path_put(&nd->root);
        nd->root.mnt = nullptr;
    } else {
        nd->flags &= ~WALK_RCU;
        if (!(nd->flags & WALK_ROOT))
            nd->root.mnt = nullptr;
        rcu_read_unlock();
    }
    nd->depth = 0;
}

// A reference taken lock-free is good only if the dentry did not change
// since it was sampled.
static bool legitimize_path(struct walk_state *nd, struct path *path, unsigned seq)
{
    // The steps run in order: mount reference, dentry reference (refused for a dead dentry), then
    // the sequence check. A pointer is nulled only when no reference on it was taken, so
    // terminate_walk puts exactly what this took, even when the final sequence check fails.
    int res = __legitimize_mnt(path->mnt, nd->mount_seq);
    if (unlikely(res)) {
        if (res > 0)
            path->mnt = nullptr;
        path->dentry = nullptr;
        return false;
    }
    if (unlikely(!lockref_get_not_dead(&path->dentry->d_lockref))) {
        path->dentry = nullptr;
        return false;
    }
    return !read_seqcount_retry(&path->dentry->d_seq, seq);
}

// On failure at entry i, the entries above i hold no references while entries 0..i do, entry i
// partly. Setting depth to i + 1 makes terminate_walk put just those. The release actions are run
// here for all entries, since the stack is being cut short.
static bool legitimize_links(struct walk_state *nd)
{
    for (unsigned i = 0; i < nd->depth; i++) {
        struct saved_link *last = nd->stack + i;
        if (unlikely(!legitimize_path(nd, &last->link, last->seq))) {
            drop_links(nd);
            nd->depth = i + 1;
            return false;
        }
    }
    return true;
}

// A caller-owned root needs no reference, and a root never sampled has none to take.
static bool legitimize_root(struct walk_state *nd)
{
    if (!nd->root.mnt || (nd->flags & WALK_ROOT))
        return true;
    return legitimize_path(nd, &nd->root, nd->root_seq);
}

// Leave lock-free mode in place: every pointer the walk holds must still
// be what it was when sampled, then it gets a reference.  `dentry` is a
// child about to be stepped onto, or null.
static int unlazy_walk(struct walk_state *nd, struct dentry *dentry, unsigned seq)
{
    // Whichever way this returns, WALK_RCU is cleared first, so the walk is in reference mode
    // afterward. On -ECHILD the labels null every pointer that got no reference: out2 none, out1
    // the mount only, out the mount and parent, drop_dentry the same after putting the child.
    // terminate_walk then puts what remains, and filename_lookup retries the lookup in reference
    // mode.
    struct dentry *parent = nd->path.dentry;
    BUG_ON(!(nd->flags & WALK_RCU));
    nd->flags &= ~WALK_RCU;
    if (unlikely(!legitimize_links(nd)))
        goto out2;
    if (unlikely(!legitimize_mnt(nd->path.mnt, nd->mount_seq)))
        goto out2;
    if (unlikely(!lockref_get_not_dead(&parent->d_lockref)))
        goto out1;
    // With no child, the parent's own sample must still hold. With a child, the child's sample is
    // checked instead, since lookup_fast took it after confirming the parent.
    if (!dentry) {
        if (unlikely(read_seqcount_retry(&parent->d_seq, nd->seq)))
            goto out;
    } else {
        if (unlikely(!lockref_get_not_dead(&dentry->d_lockref)))
            goto out;
        if (unlikely(read_seqcount_retry(&dentry->d_seq, seq)))
            goto drop_dentry;
    }
    if (unlikely(!legitimize_root(nd))) {
        if (dentry)
            goto drop_dentry;
        goto out;
    }
    // The walk keeps its reference on the parent: it is still the walk's
    // position, and a child that fails revalidation may die at once.
    rcu_read_unlock();
    return 0;
drop_dentry:
    rcu_read_unlock();
    dput(dentry);
    goto drop_root_mnt;
out2:
    nd->path.mnt = nullptr;
out1:
    nd->path.dentry = nullptr;
out:
    rcu_read_unlock();
drop_root_mnt:
    if (!(nd->flags & WALK_ROOT))
        nd->root.mnt = nullptr;
    return -ECHILD;
}

// Leaves lock-free mode while a link is being pushed. The link is legitimized first. If that
// fails, the walk is stripped to nothing referenced, leaving only the link's partial reference,
// which the final path_put drops. On success, 0 is returned with the link referenced. If
// unlazy_walk then fails, the link is put as well.
static int unlazy_link(struct walk_state *nd, struct path *link, unsigned seq)
{
    if (unlikely(!legitimize_path(nd, link, seq))) {
        drop_links(nd);
        nd->depth = 0;
        nd->flags &= ~WALK_RCU;
        nd->path.mnt = nullptr;
        nd->path.dentry = nullptr;
        if (!(nd->flags & WALK_ROOT))
            nd->root.mnt = nullptr;
        rcu_read_unlock();
    } else if (likely(unlazy_walk(nd, nullptr, 0) == 0)) {
        return 0;
    }
    path_put(link);
    return -ECHILD;
}

// Ends a pass that found its target. Outside a caller-supplied root, a lock-free walk forgets the
// root first, so unlazy_walk takes no reference on it. After a jump (root, '..', a mount crossing
// or a link moving the walk), no lookup revalidated the final dentry, so d_weak_revalidate runs.
// Its 0 becomes -ESTALE, which sends filename_lookup to the REVAL pass.
static int complete_walk(struct walk_state *nd)
{
    if (nd->flags & WALK_RCU) {
        if (!(nd->flags & WALK_ROOT))
            nd->root.mnt = nullptr;
        if (unlikely(unlazy_walk(nd, nullptr, 0)))
            return -ECHILD;
    }
    if (likely(!(nd->flags & WALK_JUMPED)))
        return 0;
    struct dentry *dentry = nd->path.dentry;
    if (likely(!(dentry->d_flags & DF_OP_WEAK_REVALIDATE)))
        return 0;
    int status = dentry->d_op->d_weak_revalidate(dentry, nd->flags);
    if (status > 0)
        return 0;
    if (!status)
        status = -ESTALE;
    return status;
}

// The lock-free branch repeats until fs->seq is unchanged, so the root and its d_seq sample come
// from one consistent state of fs_struct.
static void set_root(struct walk_state *nd)
{
    struct fs_struct *fs = current->fs;
    if (nd->flags & WALK_RCU) {
        unsigned seq;
        do {
            seq = read_seqcount_begin(&fs->seq);
            nd->root = fs->root;
            nd->root_seq = read_seqcount_begin(&nd->root.dentry->d_seq);
        } while (read_seqcount_retry(&fs->seq, seq));
    } else {
        get_fs_root(fs, &nd->root);
    }
}

// In lock-free mode the root's d_seq must still match the sample from set_root, or the jump fails
// with -ECHILD. In reference mode the old position is put and the root gains a reference for the
// walk. WALK_JUMPED makes complete_walk weakly revalidate the result.
static int nd_jump_root(struct walk_state *nd)
{
    if (nd->flags & WALK_RCU) {
        nd->path = nd->root;
        struct dentry *d = nd->path.dentry;
        nd->inode = d->d_inode;
        nd->seq = nd->root_seq;
        if (unlikely(read_seqcount_retry(&d->d_seq, nd->seq)))
            return -ECHILD;
    } else {
        path_put(&nd->path);
        nd->path = nd->root;
        path_get(&nd->path);
        nd->inode = nd->path.dentry->d_inode;
    }
    nd->flags |= WALK_JUMPED;
    return 0;
}

// Lets a filesystem's get_link move the walk in progress to path, taking over the caller's
// reference on it. With no walk in progress the reference is just dropped.
void nd_jump_link(struct path *path)
{
    struct walk_state *nd = current_walk;
    if (!nd) {
        path_put(path);
        return;
    }
    path_put(&nd->path);
    nd->path = *path;
    nd->inode = nd->path.dentry->d_inode;
    nd->flags |= WALK_JUMPED;
}

// Pops the top link: runs its release action, and in reference mode drops the link's reference.
static void put_link(struct walk_state *nd)
{
    struct saved_link *last = nd->stack + --nd->depth;
    do_delayed_release(&last->done);
    if (!(nd->flags & WALK_RCU))
        path_put(&last->link);
}

// Lock-free, the exec check is first tried without blocking. -ECHILD means it would have to block,
// so the walk leaves lock-free mode and asks again allowing it. Any other result, success or
// error, stands.
static int may_lookup(struct walk_state *nd)
{
    if (nd->flags & WALK_RCU) {
        int err = __inode_permission(nd->inode, PERM_EXEC | PERM_NOT_BLOCK);
        if (err != -ECHILD)
            return err;
        if (unlazy_walk(nd, nullptr, 0))
            return -ECHILD;
    }
    return __inode_permission(nd->inode, PERM_EXEC);
}

// In reference mode the walk's old dentry is put. Its mount is put only when the new path is on
// another mount, because a path on the same mount borrowed the walk's mount reference rather than
// taking its own.
static void path_to_nameidata(const struct path *path, struct walk_state *nd)
{
    if (!(nd->flags & WALK_RCU)) {
        dput(nd->path.dentry);
        if (nd->path.mnt != path->mnt)
            mntput(nd->path.mnt);
    }
    nd->path.mnt = path->mnt;
    nd->path.dentry = path->dentry;
}

// Moves the lock-free walk up one level. Inside a mount it steps to d_parent, sampling the
// parent's d_seq before confirming the child's sample still holds. At a mount's root it climbs to
// the mountpoint in the parent mount and repeats. For example, at the root of a mount on /mnt/usb,
// the first pass reaches the dentry usb in the parent mount, and the second reaches /mnt. Stopping
// at the walk's root keeps '..' inside a chroot.
static int follow_dotdot_rcu(struct walk_state *nd)
{
    struct inode *inode = nd->inode;
    for (;;) {
        if (nd->path.dentry == nd->root.dentry && nd->path.mnt == nd->root.mnt)
            break;
        if (nd->path.dentry != nd->path.mnt->mnt_root) {
            struct dentry *old = nd->path.dentry;
            struct dentry *parent = old->d_parent;
            inode = parent->d_inode;
            unsigned seq = read_seqcount_begin(&parent->d_seq);
            if (unlikely(read_seqcount_retry(&old->d_seq, nd->seq)))
                return -ECHILD;
            nd->path.dentry = parent;
            nd->seq = seq;
            if (unlikely(!path_connected(&nd->path)))
                return -ENOENT;
            break;
        }
        struct mount *mnt = real_mount(nd->path.mnt);
        struct mount *mparent = mnt->mnt_parent;
        struct dentry *mountpoint = mnt->mnt_mountpoint;
        struct inode *inode2 = mountpoint->d_inode;
        unsigned seq = read_seqcount_begin(&mountpoint->d_seq);
        // Any change to the mount tree since path_init invalidates the climb, so the walk drops to
        // reference mode.
        if (unlikely(read_seqretry(&mount_lock, nd->mount_seq)))
            return -ECHILD;
        // A mount that is its own parent is the top of its namespace, so '..' stays put.
        if (&mparent->mnt == nd->path.mnt)
            break;
        nd->path.dentry = mountpoint;
        nd->path.mnt = &mparent->mnt;
        inode = inode2;
        nd->seq = seq;
    }
    // The directory reached may itself have mounts on it, so the walk descends to the topmost,
    // sampling each new root's d_seq.
    while (unlikely(d_mountpoint(nd->path.dentry))) {
        struct mount *mounted = __lookup_mnt(nd->path.mnt, nd->path.dentry);
        if (unlikely(read_seqretry(&mount_lock, nd->mount_seq)))
            return -ECHILD;
        if (!mounted)
            break;
        nd->path.mnt = &mounted->mnt;
        nd->path.dentry = mounted->mnt.mnt_root;
        inode = nd->path.dentry->d_inode;
        nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
    }
    nd->inode = inode;
    return 0;
}

// The reference-mode descent through stacked mounts. Each hop puts the old dentry and mount and
// holds the new ones.
static void follow_mount(struct path *path)
{
    while (d_mountpoint(path->dentry)) {
        struct vfsmount *mounted = lookup_mnt(path);
        if (!mounted)
            break;
        dput(path->dentry);
        mntput(path->mnt);
        path->mnt = mounted;
        path->dentry = dget(mounted->mnt_root);
    }
}

// The reference-mode form of follow_dotdot_rcu. dget_parent and follow_up move the references, and
// follow_up returning false at the namespace top ends the climb.
static int follow_dotdot(struct walk_state *nd)
{
    for (;;) {
        if (nd->path.dentry == nd->root.dentry && nd->path.mnt == nd->root.mnt)
            break;
        if (nd->path.dentry != nd->path.mnt->mnt_root) {
            struct dentry *old = nd->path.dentry;
            nd->path.dentry = dget_parent(old);
            dput(old);
            if (unlikely(!path_connected(&nd->path)))
                return -ENOENT;
            break;
        }
        if (!follow_up(&nd->path))
            break;
    }
    follow_mount(&nd->path);
    nd->inode = nd->path.dentry->d_inode;
    return 0;
}

// Only '..' moves the walk, and it needs the root first so it can stop there. '.' and a JUMP left
// by a link body change nothing.
static int handle_dots(struct walk_state *nd, int type)
{
    if (type == COMPONENT_DOTDOT) {
        if (!nd->root.mnt)
            set_root(nd);
        if (nd->flags & WALK_RCU)
            return follow_dotdot_rcu(nd);
        return follow_dotdot(nd);
    }
    return 0;
}

// Returns true when the lock-free walk may go on from path. Returns false to make the caller leave
// lock-free mode. d_manage is called in its lock-free form: -EISDIR means to stay on this dentry
// without transit, and any other nonzero result needs blocking. An automount point cannot be
// handled lock-free. A change in mount_lock since path_init voids every crossing made here.
static bool __follow_mount_rcu(struct walk_state *nd, struct path *path, struct inode **inode, unsigned *seqp)
{
    for (;;) {
        if (unlikely(path->dentry->d_flags & DF_MANAGE_TRANSIT)) {
            int r = path->dentry->d_op->d_manage(path, true);
            if (r)
                return r == -EISDIR;
        }
        if (!d_mountpoint(path->dentry))
            return !(path->dentry->d_flags & DF_AUTOMOUNT);
        struct mount *mounted = __lookup_mnt(path->mnt, path->dentry);
        if (!mounted)
            break;
        path->mnt = &mounted->mnt;
        path->dentry = mounted->mnt.mnt_root;
        nd->flags |= WALK_JUMPED;
        *seqp = read_seqcount_begin(&path->dentry->d_seq);
        *inode = path->dentry->d_inode;
    }
    return !read_seqretry(&mount_lock, nd->mount_seq) && !(path->dentry->d_flags & DF_AUTOMOUNT);
}

// The reference-mode handling of managed dentries. Returns 1 with path on the final dentry, or an
// error with path's references dropped. need_mntput records whether path->mnt is a mount reference
// taken here rather than the walk's own borrowed one. Every crossing marks the walk as jumped, so
// complete_walk revalidates the result.
static int follow_managed(struct path *path, struct walk_state *nd)
{
    struct vfsmount *mnt = path->mnt;
    unsigned flags;
    bool need_mntput = false;
    int ret = 0;
    while (flags = READ_ONCE(path->dentry->d_flags), unlikely(flags & DF_MANAGED)) {
        if (flags & DF_MANAGE_TRANSIT) {
            BUG_ON(!path->dentry->d_op || !path->dentry->d_op->d_manage);
            ret = path->dentry->d_op->d_manage(path, false);
            if (ret < 0)
                break;
        }
        if (flags & DF_MOUNTED) {
            struct vfsmount *mounted = lookup_mnt(path);
            if (mounted) {
                dput(path->dentry);
                if (need_mntput)
                    mntput(path->mnt);
                path->mnt = mounted;
                path->dentry = dget(mounted->mnt_root);
                need_mntput = true;
                continue;
            }
        }
        if (flags & DF_AUTOMOUNT) {
            // Automounting needs the tree operations of a later step.
            if (!path->dentry->d_op || !path->dentry->d_op->d_automount) {
                ret = -EREMOTE;
                break;
            }
            // With none of these intents, a positive automount point is simply the answer. -EISDIR
            // becomes 1 below, leaving the walk on the point itself.
            if (!(nd->flags & (WALK_PARENT | WALK_DIRECTORY | WALK_OPEN | WALK_CREATE | WALK_AUTOMOUNT)) &&
                path->dentry->d_inode) {
                ret = -EISDIR;
                break;
            }
            ret = -EREMOTE;
            break;
        }
        break;
    }
    // A crossing that led back onto the walk's own mount holds a reference the walk does not
    // count, so it is dropped here.
    if (need_mntput && path->mnt == mnt)
        mntput(path->mnt);
    if (ret == -EISDIR || !ret)
        ret = 1;
    if (need_mntput)
        nd->flags |= WALK_JUMPED;
    if (unlikely(ret < 0)) {
        dput(path->dentry);
        if (path->mnt != nd->path.mnt)
            mntput(path->mnt);
    }
    return ret;
}

// Returns >0 if the dentry is still good, 0 if it is invalid, or a negative error. Without
// DF_OP_REVALIDATE the cache is trusted.
static int d_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (unlikely(dentry->d_flags & DF_OP_REVALIDATE))
        return dentry->d_op->d_revalidate(dentry, flags);
    return 1;
}

// Looks the last component up in the dentry cache. Returns 1 with path and *inode set, 0 if the
// cache cannot answer and lookup_slow must run (the walk is then in reference mode), or a negative
// error. Lock-free, a found dentry's inode and negativity are read before its d_seq is rechecked,
// and the parent's d_seq is checked next. Together these prove the dentry was a child of that
// parent when read.
static int lookup_fast(struct walk_state *nd, struct path *path, struct inode **inode, unsigned *seqp)
{
    struct vfsmount *mnt = nd->path.mnt;
    struct dentry *dentry, *parent = nd->path.dentry;
    int status = 1;
    if (nd->flags & WALK_RCU) {
        unsigned seq;
        dentry = __d_lookup_rcu(parent, &nd->last, &seq);
        if (unlikely(!dentry)) {
            if (unlazy_walk(nd, nullptr, 0))
                return -ECHILD;
            return 0;
        }
        *inode = dentry->d_inode;
        bool negative = d_is_negative(dentry);
        if (unlikely(read_seqcount_retry(&dentry->d_seq, seq)))
            return -ECHILD;
        if (unlikely(read_seqcount_retry(&parent->d_seq, nd->seq)))
            return -ECHILD;
        *seqp = seq;
        status = d_revalidate(dentry, nd->flags);
        if (likely(status > 0)) {
            if (unlikely(negative))
                return -ENOENT;
            path->mnt = mnt;
            path->dentry = dentry;
            if (likely(__follow_mount_rcu(nd, path, inode, seqp)))
                return 1;
        }
        // Revalidation failed, asked to block, or a mount crossing needs references. The walk
        // leaves lock-free mode holding the child, and d_revalidate is repeated in its blocking
        // form if -ECHILD came back.
        if (unlazy_walk(nd, dentry, seq))
            return -ECHILD;
        if (unlikely(status == -ECHILD))
            status = d_revalidate(dentry, nd->flags);
    } else {
        dentry = __d_lookup(parent, &nd->last);
        if (unlikely(!dentry))
            return 0;
        status = d_revalidate(dentry, nd->flags);
    }
    // 0 means the filesystem no longer backs this name, so it is invalidated and the caller's 0
    // sends the walk to lookup_slow.
    if (unlikely(status <= 0)) {
        if (!status)
            d_invalidate(dentry);
        dput(dentry);
        return status;
    }
    if (unlikely(d_is_negative(dentry))) {
        dput(dentry);
        return -ENOENT;
    }
    path->mnt = mnt;
    path->dentry = dentry;
    int err = follow_managed(path, nd);
    if (likely(err > 0))
        *inode = path->dentry->d_inode;
    return err;
}

// Asks the filesystem under the directory's shared lock. d_alloc_parallel hands back either a
// dentry already in the cache or a new one in in-lookup state. Only the holder of an in-lookup
// dentry calls i_op->lookup, and others asking for the same name wait on wq. d_lookup_done ends
// that state. A found dentry that fails revalidation is invalidated and the allocation repeats.
static struct dentry *lookup_slow(const struct hashed_name *name, struct dentry *dir, unsigned int flags)
    __no_thread_safety_analysis
{
    struct inode *inode = dir->d_inode;
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    struct dentry *dentry;
    inode_lock_shared(inode);
    if (unlikely(IS_DEADDIR(inode))) {
        dentry = (struct dentry *)ERR_PTR(-ENOENT);
        goto out;
    }
again:
    dentry = d_alloc_parallel(dir, name, &wq);
    if (IS_ERR(dentry))
        goto out;
    if (unlikely(!d_in_lookup(dentry))) {
        if ((dentry->d_flags & DF_OP_REVALIDATE) && !(flags & WALK_NO_REVAL)) {
            int error = d_revalidate(dentry, flags);
            if (unlikely(error <= 0)) {
                if (!error) {
                    d_invalidate(dentry);
                    dput(dentry);
                    goto again;
                }
                dput(dentry);
                dentry = (struct dentry *)ERR_PTR(error);
            }
        }
    } else {
        struct dentry *old = inode->i_op->lookup(inode, dentry, flags);
        d_lookup_done(dentry);
        if (unlikely(old)) {
            dput(dentry);
            dentry = old;
        }
    }
out:
    inode_unlock_shared(inode);
    return dentry;
}

// Pushes a symlink the walk must follow and returns 1, or fails. Past MAXSYMLINKS the link becomes
// the walk's position, so terminate_walk drops it with the rest. Lock-free, the stack cannot grow
// with a sleeping allocation. GFP_ATOMIC is tried first, and only after unlazy_link succeeds is
// GFP_KERNEL allowed.
static int pick_link(struct walk_state *nd, struct path *link, struct inode *inode, unsigned seq)
{
    if (unlikely(nd->link_count++ >= MAXSYMLINKS)) {
        path_to_nameidata(link, nd);
        return -ELOOP;
    }
    if (!(nd->flags & WALK_RCU)) {
        // A link on the walk's own mount borrowed that mount reference. The stack entry is put on
        // its own by put_link, so it needs a reference of its own.
        if (link->mnt == nd->path.mnt)
            mntget(link->mnt);
    }
    if (unlikely(nd->depth == EMBEDDED_LEVELS && nd->stack == nd->embedded)) {
        struct saved_link *p;
        if (nd->flags & WALK_RCU) {
            p = (struct saved_link *)kmalloc(MAXSYMLINKS * sizeof(*p), GFP_ATOMIC);
            if (!p) {
                if (unlikely(unlazy_link(nd, link, seq)))
                    return -ECHILD;
                p = (struct saved_link *)kmalloc(MAXSYMLINKS * sizeof(*p), GFP_KERNEL);
            }
        } else {
            p = (struct saved_link *)kmalloc(MAXSYMLINKS * sizeof(*p), GFP_KERNEL);
        }
        if (unlikely(!p)) {
            // Only in reference mode does the link hold references to drop; lock-free it was never
            // referenced.
            if (!(nd->flags & WALK_RCU))
                path_put(link);
            return -ENOMEM;
        }
        memcpy(p, nd->embedded, sizeof(nd->embedded));
        nd->stack = p;
    }
    struct saved_link *last = nd->stack + nd->depth++;
    last->link = *link;
    // Cleared so that running this entry's release action does nothing until get_link fills it. A
    // null name also tells link_path_walk there is no remainder yet.
    last->done.fn = nullptr;
    last->done.arg = nullptr;
    last->name = nullptr;
    last->seq = seq;
    nd->link_inode = inode;
    return 1;
}

// WALK_FOLLOW_ALWAYS follows a symlink even without WALK_FOLLOW, as for every component except the
// last. WALK_MORE says more components follow in the same string.
enum { WALK_FOLLOW_ALWAYS = 1, WALK_MORE = 2 };

// Moves the walk onto path, or pushes it as a link to follow. Returns 0 when moved, 1 when pushed,
// or a negative error. Without WALK_MORE this component ends the body of the top link, so that
// link is popped first. Lock-free, the link's d_seq is checked before pushing, so the entry's
// sample matches what was seen.
static int step_into(struct walk_state *nd, struct path *path, int flags, struct inode *inode, unsigned seq)
{
    if (!(flags & WALK_MORE) && nd->depth)
        put_link(nd);
    if (likely(!d_is_symlink(path->dentry)) || !(flags & WALK_FOLLOW_ALWAYS || nd->flags & WALK_FOLLOW)) {
        path_to_nameidata(path, nd);
        nd->inode = inode;
        nd->seq = seq;
        return 0;
    }
    if (nd->flags & WALK_RCU) {
        if (read_seqcount_retry(&path->dentry->d_seq, seq))
            return -ECHILD;
    }
    return pick_link(nd, path, inode, seq);
}

// Resolves nd->last from the current position, trying lookup_fast and falling back to lookup_slow
// on 0. The slow path always runs in reference mode, which is why seq is left at 0 there. A
// negative result from the slow path becomes the position before -ENOENT, so terminate_walk puts
// it.
static int walk_component(struct walk_state *nd, int flags)
{
    struct path path;
    struct inode *inode = nullptr;
    unsigned seq = 0;
    if (unlikely(nd->last_type != COMPONENT_NORMAL)) {
        int err = handle_dots(nd, nd->last_type);
        if (!(flags & WALK_MORE) && nd->depth)
            put_link(nd);
        return err;
    }
    if ((nd->flags & WALK_RCU) && walk_rcu_test_hook)
        walk_rcu_test_hook(nd->path.dentry);
    int err = lookup_fast(nd, &path, &inode, &seq);
    if (unlikely(err <= 0)) {
        if (err < 0)
            return err;
        path.dentry = lookup_slow(&nd->last, nd->path.dentry, nd->flags);
        if (IS_ERR(path.dentry))
            return PTR_ERR(path.dentry);
        path.mnt = nd->path.mnt;
        err = follow_managed(&path, nd);
        if (unlikely(err < 0))
            return err;
        if (unlikely(d_is_negative(path.dentry))) {
            path_to_nameidata(&path, nd);
            return -ENOENT;
        }
        seq = 0;
        inode = path.dentry->d_inode;
    }
    return step_into(nd, &path, flags, inode, seq);
}

// The next component's hash and length, the salt being the directory.
static u64 hash_name(const void *salt, const char *name)
{
    u32 h = (u32)(uintptr_t)salt;
    u32 len = 0;
    unsigned char c;
    while ((c = (unsigned char)name[len]) && c != '/') {
        h = (h + ((u32)c << 4) + (c >> 4)) * 11;
        len++;
    }
    return HASHLEN(h * 0x61C88647u, len);
}

// Resolves the top link's body. An inline i_link is used as is. Otherwise, lock-free, get_link is
// called without a dentry, and -ECHILD from it makes the walk leave lock-free mode and call again
// with the dentry. A null body means the filesystem already moved the walk, through nd_jump_link.
// An absolute body jumps to the root and skips its slashes. A body left empty comes back as null,
// meaning there is nothing more to walk.
static const char *get_link(struct walk_state *nd)
{
    struct saved_link *last = nd->stack + nd->depth - 1;
    struct dentry *dentry = last->link.dentry;
    struct inode *inode = nd->link_inode;
    const char *res;
    // Marks the walk as moved by a link. If the body ends up empty, the component left in nd->last
    // is a JUMP that handle_dots treats as nothing to do.
    nd->last_type = COMPONENT_JUMP;
    res = READ_ONCE(inode->i_link);
    if (!res) {
        const char *(*gl)(struct dentry *, struct inode *, struct delayed_release *) = inode->i_op->get_link;
        if (nd->flags & WALK_RCU) {
            res = gl(nullptr, inode, &last->done);
            if (res == (const char *)ERR_PTR(-ECHILD)) {
                if (unlikely(unlazy_walk(nd, nullptr, 0)))
                    return (const char *)ERR_PTR(-ECHILD);
                res = gl(dentry, inode, &last->done);
            }
        } else {
            res = gl(dentry, inode, &last->done);
        }
        if (IS_ERR_OR_NULL(res))
            return res;
    }
    if (*res == '/') {
        if (!nd->root.mnt)
            set_root(nd);
        if (unlikely(nd_jump_root(nd)))
            return (const char *)ERR_PTR(-ECHILD);
        while (unlikely(*++res == '/'))
            ;
    }
    if (!*res)
        res = nullptr;
    return res;
}

// Walks every component of name except the last, which stays in nd->last and nd->last_type for the
// caller. Each step checks search permission on the current directory, hashes and classifies the
// component, and lets the filesystem rehash it. Symlinks met on the way are pushed, and their
// bodies walked in place of the rest of the string.
static int link_path_walk(const char *name, struct walk_state *nd)
{
    int err;
    if (IS_ERR(name))
        return (int)PTR_ERR(name);
    while (*name == '/')
        name++;
    if (!*name)
        return 0;
    for (;;) {
        err = may_lookup(nd);
        if (err)
            return err;
        u64 hash_len = hash_name(nd->path.dentry, name);
        int type = COMPONENT_NORMAL;
        if (name[0] == '.') {
            switch (hashlen_len(hash_len)) {
            case 2:
                if (name[1] == '.') {
                    type = COMPONENT_DOTDOT;
                    // '..' marks the walk as jumped and a normal name clears the mark, so at the
                    // end WALK_JUMPED tells whether the final position came by lookup.
                    nd->flags |= WALK_JUMPED;
                }
                break;
            case 1:
                type = COMPONENT_DOT;
            }
        }
        if (likely(type == COMPONENT_NORMAL)) {
            struct dentry *parent = nd->path.dentry;
            nd->flags &= ~WALK_JUMPED;
            if (unlikely(parent->d_flags & DF_OP_HASH)) {
                struct hashed_name this_name;
                this_name.hash_len = hash_len;
                this_name.name = (const unsigned char *)name;
                err = parent->d_op->d_hash(parent, &this_name);
                if (err < 0)
                    return err;
                hash_len = this_name.hash_len;
                name = (const char *)this_name.name;
            }
        }
        nd->last.hash_len = hash_len;
        nd->last.name = (const unsigned char *)name;
        nd->last_type = type;
        // After the component: at the string's end the last component is found. Otherwise the
        // separating slashes are skipped. If only slashes remain, this is still the last
        // component, but nd->last.name[len] is now '/' and marks a trailing slash.
        name += hashlen_len(hash_len);
        if (!*name)
            goto OK;
        do {
            name++;
        } while (unlikely(*name == '/'));
        if (unlikely(!*name)) {
        OK:
            // The end of a link body when depth > 0. The saved remainder is where the outer string
            // resumes, and a null remainder means the link was a trailing one, left to the caller.
            // Otherwise the body's last component is walked without WALK_MORE, which pops the
            // link. For a/l/b with l pointing to x/y, "b" is saved at l, x and y are walked, and y
            // pops l before b continues.
            if (!nd->depth)
                return 0;
            name = nd->stack[nd->depth - 1].name;
            if (!name)
                return 0;
            err = walk_component(nd, WALK_FOLLOW_ALWAYS);
        } else {
            err = walk_component(nd, WALK_FOLLOW_ALWAYS | WALK_MORE);
        }
        if (err < 0)
            return err;
        // A pushed link. Its body replaces name, and the rest of the current string is saved on
        // the link's entry. A link whose body turned out empty is popped at once.
        if (err) {
            const char *s = get_link(nd);
            if (IS_ERR(s))
                return PTR_ERR(s);
            err = 0;
            if (unlikely(!s)) {
                put_link(nd);
            } else {
                nd->stack[nd->depth - 1].name = name;
                name = s;
                continue;
            }
        }
        // Every position except the last must be a directory that can be looked into.
        if (unlikely(!d_can_lookup(nd->path.dentry))) {
            if (nd->flags & WALK_RCU) {
                if (unlazy_walk(nd, nullptr, 0))
                    return -ECHILD;
            }
            return -ENOTDIR;
        }
    }
}

// Sets the walk's starting point and returns the string to walk, or an error. The starting point
// is the caller's root, the root for an absolute name, the cwd for AT_FDCWD, or the directory of
// dfd. An empty name never walks lock-free. mount_seq is sampled before any crossing, so every
// lock-free crossing is checked against it. Lock-free, the cwd is read under fs->seq like set_root
// reads the root.
static const char *path_init(struct walk_state *nd, unsigned flags)
{
    const char *s = nd->name->name;
    if (!*s)
        flags &= ~WALK_RCU;
    if (flags & WALK_RCU)
        rcu_read_lock();
    nd->last_type = COMPONENT_ROOT;
    // A fresh walk counts as jumped until a normal component is looked up, so a lookup ending at
    // its start is weakly revalidated.
    nd->flags = flags | WALK_JUMPED | WALK_PARENT;
    nd->depth = 0;
    if (flags & WALK_ROOT) {
        struct dentry *root = nd->root.dentry;
        struct inode *inode = root->d_inode;
        if (*s && unlikely(!d_can_lookup(root)))
            return (const char *)ERR_PTR(-ENOTDIR);
        nd->path = nd->root;
        nd->inode = inode;
        if (flags & WALK_RCU) {
            nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
            nd->root_seq = nd->seq;
            nd->mount_seq = read_seqbegin(&mount_lock);
        } else {
            path_get(&nd->path);
        }
        return s;
    }
    nd->root.mnt = nullptr;
    nd->path.mnt = nullptr;
    nd->path.dentry = nullptr;
    nd->mount_seq = read_seqbegin(&mount_lock);
    if (*s == '/') {
        set_root(nd);
        if (likely(!nd_jump_root(nd)))
            return s;
        // The sampled root was never referenced, so it is forgotten before the -ECHILD that sends
        // filename_lookup to reference mode.
        nd->root.mnt = nullptr;
        rcu_read_unlock();
        return (const char *)ERR_PTR(-ECHILD);
    }
    if (nd->dfd == AT_FDCWD) {
        struct fs_struct *fs = current->fs;
        if (flags & WALK_RCU) {
            unsigned seq;
            do {
                seq = read_seqcount_begin(&fs->seq);
                nd->path = fs->pwd;
                nd->inode = nd->path.dentry->d_inode;
                nd->seq = read_seqcount_begin(&nd->path.dentry->d_seq);
            } while (read_seqcount_retry(&fs->seq, seq));
        } else {
            get_fs_pwd(fs, &nd->path);
            nd->inode = nd->path.dentry->d_inode;
        }
        return s;
    }
    {
        struct fd f = fdget_raw((unsigned)nd->dfd);
        if (!f.file)
            return (const char *)ERR_PTR(-EBADF);
        struct dentry *dentry = f.file->f_path.dentry;
        if (*s && unlikely(!d_can_lookup(dentry))) {
            fdput(f);
            return (const char *)ERR_PTR(-ENOTDIR);
        }
        // The descriptor's file may go once it is put: walk with references.
        if (nd->flags & WALK_RCU) {
            nd->flags &= ~WALK_RCU;
            rcu_read_unlock();
        }
        nd->path = f.file->f_path;
        path_get(&nd->path);
        nd->inode = nd->path.dentry->d_inode;
        fdput(f);
        return s;
    }
}

// Prepares to walk a link found as the last component. With protected symlinks on, a link is
// refused in a directory that is both sticky and world-writable when neither the caller nor the
// directory's owner owns the link. The refusal is only given in reference mode. WALK_PARENT is set
// again because the body's components are intermediate. stack[0].name is null so link_path_walk
// stops at the body's end. A null body becomes "", so link_path_walk returns at once and the JUMP
// component is handled as the last.
static const char *trailing_symlink(struct walk_state *nd)
{
    if (unlikely(sysctl_protected_symlinks)) {
        struct inode *inode = nd->link_inode;
        struct inode *parent = nd->inode;
        const struct cred *c = walk_cred();
        uid_t fsuid = c ? c->fsuid : 0;
        if (fsuid != inode->i_uid && (parent->i_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
            parent->i_uid != inode->i_uid) {
            if (nd->flags & WALK_RCU)
                return (const char *)ERR_PTR(-ECHILD);
            return (const char *)ERR_PTR(-EACCES);
        }
    }
    nd->flags |= WALK_PARENT;
    nd->stack[0].name = nullptr;
    const char *s = get_link(nd);
    return s ? s : "";
}

// A trailing slash on the last name requires a directory and follows a symlink there, as for inner
// components. walk_component is called without WALK_FOLLOW_ALWAYS, so otherwise a link is followed
// only under WALK_FOLLOW.
static int lookup_last(struct walk_state *nd)
{
    if (nd->last_type == COMPONENT_NORMAL && nd->last.name[nd->last.len])
        nd->flags |= WALK_FOLLOW | WALK_DIRECTORY;
    nd->flags &= ~WALK_PARENT;
    return walk_component(nd, 0);
}

// Runs one pass. While the last component is a followed symlink, lookup_last returns 1 and the
// link's body is walked as a new string. On success the position is handed to *path with its
// references, and cleared here so terminate_walk does not put it.
static int path_lookupat(struct walk_state *nd, unsigned flags, struct path *path)
{
    const char *s = path_init(nd, flags);
    int err;
    while (!(err = link_path_walk(s, nd)) && ((err = lookup_last(nd)) > 0)) {
        s = trailing_symlink(nd);
        if (IS_ERR(s)) {
            err = PTR_ERR(s);
            break;
        }
    }
    if (IS_ERR(s) && err == 0)
        err = PTR_ERR(s);
    if (!err)
        err = complete_walk(nd);
    if (!err && (nd->flags & WALK_DIRECTORY))
        if (!d_can_lookup(nd->path.dentry))
            err = -ENOTDIR;
    if (!err) {
        *path = nd->path;
        nd->path.mnt = nullptr;
        nd->path.dentry = nullptr;
    }
    terminate_walk(nd);
    return err;
}

// Tests force one pass (0 all three as usual, 1 reference mode only, 2
// REVAL only) and read which passes ended a lookup.
unsigned walk_forced_mode;
// Counts of lookups by the pass that ended them: 0 lock-free, 1 reference mode, 2 REVAL.
unsigned long walk_pass_results[3];

// Tries a lock-free pass, falls back to reference mode on -ECHILD, and to WALK_REVAL on -ESTALE.
// Under walk_forced_mode 2 the skipped passes leave -ECHILD, which reaches the REVAL pass alone.
// The walk_state starts zeroed, so root.mnt is null unless the caller supplied one. name is
// consumed in every case, including failure.
static int filename_lookup(int dfd, struct filename *name, unsigned flags, struct path *path,
                           struct path *root)
{
    if (IS_ERR(name))
        return PTR_ERR(name);
    struct walk_state nd;
    memset(&nd, 0, sizeof(nd));
    if (unlikely(root)) {
        nd.root = *root;
        flags |= WALK_ROOT;
    }
    set_walk_data(&nd, dfd, name);
    int retval = -ECHILD;
    int pass = 0;
    if (walk_forced_mode == 0)
        retval = path_lookupat(&nd, flags | WALK_RCU, path);
    if (unlikely(retval == -ECHILD) && walk_forced_mode != 2) {
        pass = 1;
        retval = path_lookupat(&nd, flags, path);
    }
    if (unlikely(retval == -ESTALE || (retval == -ECHILD && walk_forced_mode == 2))) {
        pass = 2;
        retval = path_lookupat(&nd, flags | WALK_REVAL, path);
    }
    walk_pass_results[pass]++;
    restore_walk_data(&nd);
    putname(name);
    return retval;
}

// One pass that stops before the final component, leaving it in nd->last. The parent directory
// becomes *parent with its references.
static int path_parentat(struct walk_state *nd, unsigned flags, struct path *parent)
{
    const char *s = path_init(nd, flags);
    int err = IS_ERR(s) ? PTR_ERR(s) : link_path_walk(s, nd);
    if (!err)
        err = complete_walk(nd);
    if (!err) {
        *parent = nd->path;
        nd->path.mnt = nullptr;
        nd->path.dentry = nullptr;
    }
    terminate_walk(nd);
    return err;
}

// The same three passes as filename_lookup, stopping at the parent. On success, name is returned
// still held, because *last points into its string, and the caller puts it after using *last. On
// failure name is put here and the error is returned in its place.
static struct filename *filename_parentat(int dfd, struct filename *name, unsigned flags, struct path *parent,
                                          struct hashed_name *last, int *type)
{
    if (IS_ERR(name))
        return name;
    struct walk_state nd;
    memset(&nd, 0, sizeof(nd));
    set_walk_data(&nd, dfd, name);
    int retval = path_parentat(&nd, flags | WALK_RCU, parent);
    if (unlikely(retval == -ECHILD))
        retval = path_parentat(&nd, flags, parent);
    if (unlikely(retval == -ESTALE))
        retval = path_parentat(&nd, flags | WALK_REVAL, parent);
    if (likely(!retval)) {
        *last = nd.last;
        *type = nd.last_type;
    } else {
        putname(name);
        name = (struct filename *)ERR_PTR(retval);
    }
    restore_walk_data(&nd);
    return name;
}

// A kernel-space path from the cwd, with no caller root.
int kern_path(const char *name, unsigned int flags, struct path *path)
{
    return filename_lookup(AT_FDCWD, getname_kernel(name), flags, path, nullptr);
}

// Resolves name with (mnt, dentry) as the root: neither absolute names nor '..' leave it.
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
                    struct path *path)
{
    struct path root = { mnt, dentry };
    return filename_lookup(AT_FDCWD, getname_kernel(name), flags, path, &root);
}

int user_path_at_empty(int dfd, const char __user *name, unsigned flags, struct path *path, int *empty)
{
    return filename_lookup(dfd, getname_flags(name, flags, empty), flags, path, nullptr);
}

// Steps down exactly one mount level. Returns 1 with the references moved, or 0 with path
// untouched.
int follow_down_one(struct path *path)
{
    struct vfsmount *mounted = lookup_mnt(path);
    if (mounted) {
        dput(path->dentry);
        mntput(path->mnt);
        path->mnt = mounted;
        path->dentry = dget(mounted->mnt_root);
        return 1;
    }
    return 0;
}

// Returns the cached dentry, null on a miss, or an error. Invalidity yields ERR_PTR(0), a null
// pointer, so an invalidated dentry reads as a miss and __lookup_hash asks the filesystem.
static struct dentry *lookup_dcache(const struct hashed_name *name, struct dentry *dir, unsigned int flags)
{
    struct dentry *dentry = d_lookup(dir, name);
    if (dentry) {
        int error = d_revalidate(dentry, flags);
        if (unlikely(error <= 0)) {
            if (!error)
                d_invalidate(dentry);
            dput(dentry);
            return (struct dentry *)ERR_PTR(error);
        }
    }
    return dentry;
}

// With the directory locked exclusively: the cached dentry, or a new one
// the filesystem has looked up.
static struct dentry *__lookup_hash(const struct hashed_name *name, struct dentry *base, unsigned int flags)
{
    struct dentry *dentry = lookup_dcache(name, base, flags);
    if (dentry)
        return dentry;
    // A directory already removed accepts no new names.
    struct inode *dir = base->d_inode;
    if (unlikely(IS_DEADDIR(dir)))
        return (struct dentry *)ERR_PTR(-ENOENT);
    dentry = d_alloc(base, name);
    if (unlikely(!dentry))
        return (struct dentry *)ERR_PTR(-ENOMEM);
    struct dentry *old = dir->i_op->lookup(dir, dentry, flags);
    if (unlikely(old)) {
        dput(dentry);
        dentry = old;
    }
    return dentry;
}

// Looks up a single name of len bytes that the caller already has, rather than a path. Empty
// names, "." , ".." and names holding '/' or NUL are refused with -EACCES. The filesystem may
// rehash the name, and search permission on base is required before the lookup.
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
    struct hashed_name this_name;
    this_name.name = (const unsigned char *)name;
    this_name.len = len;
    this_name.hash = full_name_hash(base, name, len);
    if (!len)
        return (struct dentry *)ERR_PTR(-EACCES);
    if (unlikely(name[0] == '.') && (len < 2 || (len == 2 && name[1] == '.')))
        return (struct dentry *)ERR_PTR(-EACCES);
    for (int i = 0; i < len; i++)
        if (name[i] == '/' || name[i] == 0)
            return (struct dentry *)ERR_PTR(-EACCES);
    if (base->d_flags & DF_OP_HASH) {
        int err = base->d_op->d_hash(base, &this_name);
        if (err < 0)
            return (struct dentry *)ERR_PTR(err);
    }
    int err = inode_permission(base->d_inode, PERM_EXEC);
    if (err)
        return (struct dentry *)ERR_PTR(err);
    return __lookup_hash(&this_name, base, 0);
}

// Returns true when the sticky bit forbids removing inode from dir: neither it nor dir is owned by
// the caller, and the caller lacks CAP_FOWNER.
static bool check_sticky(struct inode *dir, struct inode *inode)
{
    const struct cred *c = walk_cred();
    uid_t fsuid = c ? c->fsuid : 0;
    if (!(dir->i_mode & S_ISVTX))
        return false;
    if (inode->i_uid == fsuid || dir->i_uid == fsuid)
        return false;
    return !cred_capable(CAP_FOWNER);
}

// Checks in order: the victim exists and is a child of dir, dir is writable and searchable, and
// dir is not append-only. Then the victim may be removed by these rules: sticky bit, append-only,
// immutable, swap file. Last, its type matches what isdir asked for. A filesystem's root directory
// cannot be removed (-EBUSY), and a dead dir gives -ENOENT.
static int may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
    struct inode *inode = victim->d_inode;
    if (d_is_negative(victim))
        return -ENOENT;
    BUG_ON(victim->d_parent->d_inode != dir);
    int error = inode_permission(dir, PERM_WRITE | PERM_EXEC);
    if (error)
        return error;
    if (IS_APPEND(dir))
        return -EPERM;
    if (check_sticky(dir, inode) || IS_APPEND(inode) || IS_IMMUTABLE(inode) || (inode->i_flags & IFL_SWAPFILE))
        return -EPERM;
    if (isdir) {
        if (!d_is_dir(victim))
            return -ENOTDIR;
        if (IS_ROOT(victim))
            return -EBUSY;
    } else if (d_is_dir(victim)) {
        return -EISDIR;
    }
    if (IS_DEADDIR(dir))
        return -ENOENT;
    return 0;
}

// The name must still be negative and dir alive, then dir must be writable and searchable.
static int may_create(struct inode *dir, struct dentry *child)
{
    if (child->d_inode)
        return -EEXIST;
    if (IS_DEADDIR(dir))
        return -ENOENT;
    return inode_permission(dir, PERM_WRITE | PERM_EXEC);
}

// The type is forced to regular and only permission and special bits of mode survive.
int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl)
{
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->create)
        return -EACCES;
    mode &= S_IALLUGO;
    mode |= S_IFREG;
    return dir->i_op->create(dir, dentry, mode, want_excl);
}

// Only permission bits and the sticky bit are kept. Each subdirectory adds a link to its parent
// through its "..", so a parent at the filesystem's link limit gets -EMLINK.
int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int error = may_create(dir, dentry);
    unsigned max_links = dir->i_sb->s_max_links;
    if (error)
        return error;
    if (!dir->i_op->mkdir)
        return -EPERM;
    mode &= (S_IRWXUGO | S_ISVTX);
    if (max_links && dir->i_nlink >= max_links)
        return -EMLINK;
    return dir->i_op->mkdir(dir, dentry, mode);
}

#ifndef CAP_MKNOD
#define CAP_MKNOD 27
#endif

// Character and block devices need CAP_MKNOD. FIFOs, sockets and regular nodes only need the
// create checks.
int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !cred_capable(CAP_MKNOD))
        return -EPERM;
    if (!dir->i_op->mknod)
        return -EPERM;
    return dir->i_op->mknod(dir, dentry, mode, dev);
}

int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname)
{
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->symlink)
        return -EPERM;
    return dir->i_op->symlink(dir, dentry, oldname);
}

// Both names must be on one filesystem, and directories cannot be linked. The inode lock makes the
// link count test and the link one step. A count of 0 is allowed only for an inode marked
// IST_LINKABLE, as do_tmpfile leaves one. After a successful link the mark is cleared, so only the
// first link depends on it.
int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
             struct inode **delegated_inode) __no_thread_safety_analysis
{
    struct inode *inode = old_dentry->d_inode;
    unsigned max_links = dir->i_sb->s_max_links;
    if (!inode)
        return -ENOENT;
    int error = may_create(dir, new_dentry);
    if (error)
        return error;
    if (dir->i_sb != inode->i_sb)
        return -EXDEV;
    if (IS_APPEND(inode) || IS_IMMUTABLE(inode))
        return -EPERM;
    if (!dir->i_op->link)
        return -EPERM;
    if (S_ISDIR(inode->i_mode))
        return -EPERM;
    inode_lock(inode);
    if (inode->i_nlink == 0 && !(inode->i_state & IST_LINKABLE))
        error = -ENOENT;
    else if (max_links && inode->i_nlink >= max_links)
        error = -EMLINK;
    else
        error = dir->i_op->link(old_dentry, dir, new_dentry);
    if (!error && (inode->i_state & IST_LINKABLE)) {
        spin_lock(&inode->i_lock);
        inode->i_state &= ~IST_LINKABLE;
        spin_unlock(&inode->i_lock);
    }
    inode_unlock(inode);
    return error;
}

// Mounts of other namespaces on a name that goes away go with it.
static void detach_mounts(struct dentry *dentry)
{
    if (d_mountpoint(dentry))
        __detach_mounts(dentry);
}

// Set under the dentry's lock, so nothing can be mounted on a name that has been removed.
static void dont_mount(struct dentry *dentry)
{
    spin_lock(&dentry->d_lockref.lock);
    dentry->d_flags |= DF_NO_MOUNT;
    spin_unlock(&dentry->d_lockref.lock);
}

// The extra reference keeps the dentry across d_delete. A directory with a mount in this namespace
// is busy. After removal, its cached children are shrunk and its inode is marked dead, so lookups
// and creations inside it see IS_DEADDIR and fail with -ENOENT.
int vfs_rmdir(struct inode *dir, struct dentry *dentry) __no_thread_safety_analysis
{
    int error = may_delete(dir, dentry, true);
    if (error)
        return error;
    if (!dir->i_op->rmdir)
        return -EPERM;
    dget(dentry);
    inode_lock(dentry->d_inode);
    error = -EBUSY;
    if (__is_local_mountpoint(dentry))
        goto out;
    error = dir->i_op->rmdir(dir, dentry);
    if (error)
        goto out;
    shrink_dcache_parent(dentry);
    dentry->d_inode->i_flags |= IFL_DEAD;
    dont_mount(dentry);
    detach_mounts(dentry);
out:
    inode_unlock(dentry->d_inode);
    dput(dentry);
    if (!error)
        d_delete(dentry);
    return error;
}

// The target's lock covers the mountpoint test and the filesystem's unlink. The dentry is deleted
// from the cache only after the lock is released.
int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode)
    __no_thread_safety_analysis
{
    struct inode *target = dentry->d_inode;
    int error = may_delete(dir, dentry, false);
    if (error)
        return error;
    if (!dir->i_op->unlink)
        return -EPERM;
    inode_lock(target);
    if (__is_local_mountpoint(dentry)) {
        error = -EBUSY;
    } else {
        error = dir->i_op->unlink(dir, dentry);
        if (!error) {
            dont_mount(dentry);
            detach_mounts(dentry);
        }
    }
    inode_unlock(target);
    if (!error && !(dentry->d_flags & DF_OP_DELETE))
        d_delete(dentry);
    else if (!error)
        d_delete(dentry);
    return error;
}

// Locks two parent directories for a rename. The second value returned is what do_renameat2 calls
// the trap. One directory is locked once, with no trap. Otherwise the filesystem's rename mutex
// keeps the ancestry of the two from changing while it is tested. When d_ancestor relates p2 above
// p1, p2 is locked first, otherwise p1.
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2) __no_thread_safety_analysis
{
    if (p1 == p2) {
        inode_lock(p1->d_inode);
        return nullptr;
    }
    mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    struct dentry *p = d_ancestor(p2, p1);
    if (p) {
        inode_lock(p2->d_inode);
        inode_lock(p1->d_inode);
        return p;
    }
    p = d_ancestor(p1, p2);
    inode_lock(p1->d_inode);
    inode_lock(p2->d_inode);
    return p;
}

// Undoes lock_rename: for one directory just its lock, for two both locks and the rename mutex.
void unlock_rename(struct dentry *p1, struct dentry *p2) __no_thread_safety_analysis
{
    inode_unlock(p1->d_inode);
    if (p1 != p2) {
        inode_unlock(p2->d_inode);
        mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    }
}

// A whiteout is made as a character node with device 0 and no permission bits, so the filesystem's
// mknod is required.
int vfs_whiteout(struct inode *dir, struct dentry *dentry)
{
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->mknod)
        return -EPERM;
    return dir->i_op->mknod(dir, dentry, S_IFCHR, 0);
}

// Renaming a name onto another name for the same inode succeeds with nothing done. The source must
// be removable. The target must be creatable if negative, or else removable. A replaced target
// must match the source's type, while an exchanged one keeps its own. Non-directories and
// exchanges lock both inodes. A plain directory rename locks only the target.
int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
               struct inode **delegated_inode, unsigned int flags) __no_thread_safety_analysis
{
    struct inode *source = old_dentry->d_inode;
    struct inode *target = new_dentry->d_inode;
    bool new_is_dir = false;
    unsigned max_links = new_dir->i_sb->s_max_links;
    if (source == target)
        return 0;
    int error = may_delete(old_dir, old_dentry, d_is_dir(old_dentry));
    if (error)
        return error;
    if (!target) {
        error = may_create(new_dir, new_dentry);
    } else {
        new_is_dir = d_is_dir(new_dentry);
        if (!(flags & RENAME_EXCHANGE))
            error = may_delete(new_dir, new_dentry, d_is_dir(old_dentry));
        else
            error = may_delete(new_dir, new_dentry, new_is_dir);
    }
    if (error)
        return error;
    if (!old_dir->i_op->rename)
        return -EPERM;
    bool is_dir = d_is_dir(old_dentry);
    // A directory moving to another parent rewrites its "..": it needs write access.
    if (new_dir != old_dir) {
        if (is_dir) {
            error = inode_permission(source, PERM_WRITE);
            if (error)
                return error;
        }
        if ((flags & RENAME_EXCHANGE) && new_is_dir) {
            error = inode_permission(target, PERM_WRITE);
            if (error)
                return error;
        }
    }
    dget(new_dentry);
    if (!is_dir || (flags & RENAME_EXCHANGE))
        lock_two_nondirectories(source, target);
    else if (target)
        inode_lock(target);
    error = -EBUSY;
    if (__is_local_mountpoint(old_dentry) || __is_local_mountpoint(new_dentry))
        goto out;
    // A directory arriving in new_dir brings a ".." link to it. An exchange that sends a directory
    // back to old_dir does the same there, so either parent at the link limit gives -EMLINK.
    if (max_links && new_dir != old_dir) {
        error = -EMLINK;
        if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
            goto out;
        if ((flags & RENAME_EXCHANGE) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links)
            goto out;
    }
    // A directory being replaced must drop its cached children before the filesystem removes it.
    if (is_dir && !(flags & RENAME_EXCHANGE) && target)
        shrink_dcache_parent(new_dentry);
    error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry, flags);
    if (error)
        goto out;
    if (!(flags & RENAME_EXCHANGE) && target) {
        if (is_dir)
            target->i_flags |= IFL_DEAD;
        dont_mount(new_dentry);
        detach_mounts(new_dentry);
    }
    // Unless the filesystem moves the dentries itself, the cache is updated here to match.
    if (!(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE)) {
        if (!(flags & RENAME_EXCHANGE))
            d_move(old_dentry, new_dentry);
        else
            d_exchange(old_dentry, new_dentry);
    }
out:
    if (!is_dir || (flags & RENAME_EXCHANGE))
        unlock_two_nondirectories(source, target);
    else if (target)
        inode_unlock(target);
    dput(new_dentry);
    return error;
}

// The parent of a name to be made, locked, and a negative dentry for it.
static struct dentry *filename_create(int dfd, struct filename *name, struct path *path, unsigned lookup_flags)
    __no_thread_safety_analysis
{
    struct hashed_name last;
    int type;
    bool is_dir = lookup_flags & WALK_DIRECTORY;
    lookup_flags &= WALK_REVAL;
    name = filename_parentat(dfd, name, lookup_flags, path, &last, &type);
    if (IS_ERR(name))
        return (struct dentry *)name;
    struct dentry *dentry = (struct dentry *)ERR_PTR(-EEXIST);
    if (unlikely(type != COMPONENT_NORMAL))
        goto out;
    {
        int error;
        int err2 = mnt_want_write(path->mnt);
        lookup_flags |= WALK_CREATE | WALK_EXCL;
        inode_lock(path->dentry->d_inode);
        dentry = __lookup_hash(&last, path->dentry, lookup_flags);
        if (IS_ERR(dentry))
            goto unlock;
        error = -EEXIST;
        if (d_is_positive(dentry))
            goto fail;
        // "foo/" names a directory: only mkdir may create it.
        if (unlikely(!is_dir && last.name[last.len])) {
            error = -ENOENT;
            goto fail;
        }
        if (unlikely(err2)) {
            error = err2;
            goto fail;
        }
        putname(name);
        return dentry;
    fail:
        dput(dentry);
        dentry = (struct dentry *)ERR_PTR(error);
    unlock:
        inode_unlock(path->dentry->d_inode);
        if (!err2)
            mnt_drop_write(path->mnt);
    }
out:
    path_put(path);
    putname(name);
    return dentry;
}

// The kernel-space form of user_path_create.
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags)
{
    return filename_create(dfd, getname_kernel(pathname), path, lookup_flags);
}

// Releases what a successful filename_create left held, in reverse order.
void done_path_create(struct path *path, struct dentry *dentry) __no_thread_safety_analysis
{
    dput(dentry);
    inode_unlock(path->dentry->d_inode);
    mnt_drop_write(path->mnt);
    path_put(path);
}

static struct dentry *user_path_create(int dfd, const char __user *pathname, struct path *path,
                                       unsigned lookup_flags)
{
    return filename_create(dfd, getname(pathname), path, lookup_flags);
}

// o32 device numbers from user space: 14-bit major, 18-bit minor.
static dev_t new_decode_dev(u32 dev)
{
    // The major comes from bits 8 to 19, and the minor from bits 0 to 7 with bits 20 to 31 above
    // them. For 0x12345678 that is major 0x456 and minor 0x12378.
    unsigned major = (dev & 0xfff00) >> 8;
    unsigned minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
    return MKDEV(major, minor);
}

long do_mknodat(int dfd, const char __user *filename, umode_t mode, unsigned dev)
{
    // Type 0 is treated as a regular file, a directory must be made by mkdir, and any other type
    // is invalid.
    switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
        break;
    case S_IFDIR:
        return -EPERM;
    default:
        return -EINVAL;
    }
    struct path path;
    unsigned lookup_flags = 0;
retry:
    struct dentry *dentry = user_path_create(dfd, filename, &path, lookup_flags);
    if (IS_ERR(dentry))
        return PTR_ERR(dentry);
    if (!(current_umask() & 0) && !IS_POSIXACL(path.dentry->d_inode))
        mode &= ~current_umask();
    int error;
    switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
        error = vfs_create(path.dentry->d_inode, dentry, mode, true);
        break;
    case S_IFCHR:
    case S_IFBLK:
        error = vfs_mknod(path.dentry->d_inode, dentry, mode, new_decode_dev(dev));
        break;
    default:
        error = vfs_mknod(path.dentry->d_inode, dentry, mode, 0);
        break;
    }
    done_path_create(&path, dentry);
    // A stale handle gets one more attempt with WALK_REVAL. A second -ESTALE is returned.
    if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
        lookup_flags |= WALK_REVAL;
        goto retry;
    }
    return error;
}

long SyS_mknodat(int dfd, const char __user *filename, umode_t mode, unsigned dev)
{
    return do_mknodat(dfd, filename, mode, dev);
}

long SyS_mknod(const char __user *filename, umode_t mode, unsigned dev)
{
    return do_mknodat(AT_FDCWD, filename, mode, dev);
}

long do_mkdirat(int dfd, const char __user *pathname, umode_t mode)
{
    struct path path;
    // WALK_DIRECTORY lets filename_create accept a trailing slash, as in "foo/".
    unsigned lookup_flags = WALK_DIRECTORY;
retry:
    struct dentry *dentry = user_path_create(dfd, pathname, &path, lookup_flags);
    if (IS_ERR(dentry))
        return PTR_ERR(dentry);
    if (!IS_POSIXACL(path.dentry->d_inode))
        mode &= ~current_umask();
    int error = vfs_mkdir(path.dentry->d_inode, dentry, mode);
    done_path_create(&path, dentry);
    if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
        lookup_flags |= WALK_REVAL;
        goto retry;
    }
    return error;
}

long SyS_mkdirat(int dfd, const char __user *pathname, umode_t mode) { return do_mkdirat(dfd, pathname, mode); }
long SyS_mkdir(const char __user *pathname, umode_t mode) { return do_mkdirat(AT_FDCWD, pathname, mode); }

// ".." gives -ENOTEMPTY, "." gives -EINVAL and the root gives -EBUSY, all before write access is
// requested. A missing name gives -ENOENT.
static long do_rmdir(int dfd, const char __user *pathname) __no_thread_safety_analysis
{
    struct path path;
    struct hashed_name last;
    int type;
    unsigned lookup_flags = 0;
retry:
    struct filename *name = filename_parentat(dfd, getname(pathname), lookup_flags, &path, &last, &type);
    if (IS_ERR(name))
        return PTR_ERR(name);
    int error;
    switch (type) {
    case COMPONENT_DOTDOT:
        error = -ENOTEMPTY;
        goto exit1;
    case COMPONENT_DOT:
        error = -EINVAL;
        goto exit1;
    case COMPONENT_ROOT:
        error = -EBUSY;
        goto exit1;
    }
    error = mnt_want_write(path.mnt);
    if (error)
        goto exit1;
    inode_lock(path.dentry->d_inode);
    {
        struct dentry *dentry = __lookup_hash(&last, path.dentry, lookup_flags);
        error = PTR_ERR(dentry);
        if (IS_ERR(dentry))
            goto exit2;
        if (!dentry->d_inode)
            error = -ENOENT;
        else
            error = vfs_rmdir(path.dentry->d_inode, dentry);
        dput(dentry);
    }
exit2:
    inode_unlock(path.dentry->d_inode);
    mnt_drop_write(path.mnt);
exit1:
    path_put(&path);
    putname(name);
    if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
        lookup_flags |= WALK_REVAL;
        goto retry;
    }
    return error;
}

long SyS_rmdir(const char __user *pathname) { return do_rmdir(AT_FDCWD, pathname); }

// Takes ownership of name. A trailing slash on the last component turns every outcome into an
// error: -ENOENT, -EISDIR or -ENOTDIR by what the name is. The victim's inode is held across the
// unlink, so its last iput happens only after the parent's lock is released.
long do_unlinkat(int dfd, struct filename *name) __no_thread_safety_analysis
{
    struct path path;
    struct hashed_name last;
    int type;
    struct inode *inode = nullptr;
    unsigned lookup_flags = 0;
    int error;
retry:
    name = filename_parentat(dfd, name, lookup_flags, &path, &last, &type);
    if (IS_ERR(name))
        return PTR_ERR(name);
    error = -EISDIR;
    if (type != COMPONENT_NORMAL)
        goto exit1;
    error = mnt_want_write(path.mnt);
    if (error)
        goto exit1;
    inode_lock(path.dentry->d_inode);
    {
        struct dentry *dentry = __lookup_hash(&last, path.dentry, lookup_flags);
        error = PTR_ERR(dentry);
        if (!IS_ERR(dentry)) {
            if (last.name[last.len])
                error = d_is_negative(dentry) ? -ENOENT : d_is_dir(dentry) ? -EISDIR : -ENOTDIR;
            else if (d_is_negative(dentry))
                error = -ENOENT;
            else {
                inode = dentry->d_inode;
                ihold(inode);
                error = vfs_unlink(path.dentry->d_inode, dentry, nullptr);
            }
            dput(dentry);
        }
    }
    inode_unlock(path.dentry->d_inode);
    if (inode)
        iput(inode);
    inode = nullptr;
    mnt_drop_write(path.mnt);
exit1:
    path_put(&path);
    if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
        lookup_flags |= WALK_REVAL;
        goto retry;
    }
    putname(name);
    return error;
}

// Only AT_REMOVEDIR is accepted, and it selects rmdir instead of unlink.
long SyS_unlinkat(int dfd, const char __user *pathname, int flag)
{
    if ((flag & ~AT_REMOVEDIR) != 0)
        return -EINVAL;
    if (flag & AT_REMOVEDIR)
        return do_rmdir(dfd, pathname);
    return do_unlinkat(dfd, getname(pathname));
}

long SyS_unlink(const char __user *pathname) { return do_unlinkat(AT_FDCWD, getname(pathname)); }

// The link's body is copied from user space once and reused by a retry.
long do_symlinkat(const char __user *oldname, int newdfd, const char __user *newname)
{
    struct filename *from = getname(oldname);
    if (IS_ERR(from))
        return PTR_ERR(from);
    struct path path;
    unsigned lookup_flags = 0;
    int error;
retry:
    struct dentry *dentry = user_path_create(newdfd, newname, &path, lookup_flags);
    error = PTR_ERR(dentry);
    if (IS_ERR(dentry))
        goto out_putname;
    error = vfs_symlink(path.dentry->d_inode, dentry, from->name);
    done_path_create(&path, dentry);
    if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
        lookup_flags |= WALK_REVAL;
        goto retry;
    }
out_putname:
    putname(from);
    return error;
}

long SyS_symlinkat(const char __user *oldname, int newdfd, const char __user *newname)
{
    return do_symlinkat(oldname, newdfd, newname);
}
long SyS_symlink(const char __user *oldname, const char __user *newname)
{
    return do_symlinkat(oldname, AT_FDCWD, newname);
}

// AT_EMPTY_PATH links the file dfd already refers to and needs CAP_DAC_READ_SEARCH, otherwise
// -ENOENT. Both ends must be on the same mount. After -ESTALE the source is put and looked up
// again with WALK_REVAL.
long do_linkat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname, int flags)
{
    if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0)
        return -EINVAL;
    unsigned how = 0;
    if (flags & AT_EMPTY_PATH) {
        if (!cred_capable(CAP_DAC_READ_SEARCH))
            return -ENOENT;
        how = WALK_EMPTY;
    }
    if (flags & AT_SYMLINK_FOLLOW)
        how |= WALK_FOLLOW;
    struct path old_path, new_path;
    int error;
retry:
    error = user_path_at_empty(olddfd, oldname, how, &old_path, nullptr);
    if (error)
        return error;
    struct dentry *new_dentry = user_path_create(newdfd, newname, &new_path, how & WALK_REVAL);
    error = PTR_ERR(new_dentry);
    if (IS_ERR(new_dentry))
        goto out;
    error = -EXDEV;
    if (old_path.mnt != new_path.mnt)
        goto out_dput;
    error = vfs_link(old_path.dentry, new_path.dentry->d_inode, new_dentry, nullptr);
out_dput:
    done_path_create(&new_path, new_dentry);
    if (error == -ESTALE && !(how & WALK_REVAL)) {
        path_put(&old_path);
        how |= WALK_REVAL;
        goto retry;
    }
out:
    path_put(&old_path);
    return error;
}

long SyS_linkat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname, int flags)
{
    return do_linkat(olddfd, oldname, newdfd, newname, flags);
}
long SyS_link(const char __user *oldname, const char __user *newname)
{
    return do_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

// Checks the flags: exchange excludes noreplace and whiteout, and a whiteout needs CAP_MKNOD. An
// exchange creates nothing, so its target lookup gets no create intent. Both parents are found,
// and a last component other than a normal name gives -EBUSY, or -EEXIST for the target under
// RENAME_NOREPLACE. Then both parents are locked and both names looked up under the lock, trailing
// slashes and ancestry are checked, and vfs_rename runs.
long do_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
                  unsigned int flags) __no_thread_safety_analysis
{
    struct path old_path, new_path;
    struct hashed_name old_last, new_last;
    int old_type, new_type;
    unsigned lookup_flags = 0, target_flags = WALK_RENAME_TARGET | WALK_CREATE;
    struct filename *from, *to;
    int error;
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        return -EINVAL;
    if ((flags & (RENAME_NOREPLACE | RENAME_WHITEOUT)) && (flags & RENAME_EXCHANGE))
        return -EINVAL;
    if ((flags & RENAME_WHITEOUT) && !cred_capable(CAP_MKNOD))
        return -EPERM;
    if (flags & RENAME_EXCHANGE)
        target_flags = 0;
retry:
    from = filename_parentat(olddfd, getname(oldname), lookup_flags, &old_path, &old_last, &old_type);
    if (IS_ERR(from))
        return PTR_ERR(from);
    to = filename_parentat(newdfd, getname(newname), lookup_flags, &new_path, &new_last, &new_type);
    if (IS_ERR(to)) {
        error = PTR_ERR(to);
        goto exit1;
    }
    error = -EXDEV;
    if (old_path.mnt != new_path.mnt)
        goto exit2;
    error = -EBUSY;
    if (old_type != COMPONENT_NORMAL)
        goto exit2;
    if (flags & RENAME_NOREPLACE)
        error = -EEXIST;
    if (new_type != COMPONENT_NORMAL)
        goto exit2;
    error = mnt_want_write(old_path.mnt);
    if (error)
        goto exit2;
    {
        struct dentry *trap = lock_rename(new_path.dentry, old_path.dentry);
        struct dentry *old_dentry = __lookup_hash(&old_last, old_path.dentry, lookup_flags);
        struct dentry *new_dentry;
        error = PTR_ERR(old_dentry);
        if (IS_ERR(old_dentry))
            goto exit3;
        error = -ENOENT;
        if (d_is_negative(old_dentry))
            goto exit4;
        new_dentry = __lookup_hash(&new_last, new_path.dentry, lookup_flags | target_flags);
        error = PTR_ERR(new_dentry);
        if (IS_ERR(new_dentry))
            goto exit4;
        error = -EEXIST;
        if ((flags & RENAME_NOREPLACE) && d_is_positive(new_dentry))
            goto exit5;
        if (flags & RENAME_EXCHANGE) {
            error = -ENOENT;
            if (d_is_negative(new_dentry))
                goto exit5;
            // In an exchange a non-directory target cannot carry a trailing slash.
            if (!d_is_dir(new_dentry)) {
                error = -ENOTDIR;
                if (new_last.name[new_last.len])
                    goto exit5;
            }
        }
        // A non-directory source cannot carry a trailing slash, nor can the name it moves to
        // unless the two are exchanged.
        if (!d_is_dir(old_dentry)) {
            error = -ENOTDIR;
            if (old_last.name[old_last.len])
                goto exit5;
            if (!(flags & RENAME_EXCHANGE) && new_last.name[new_last.len])
                goto exit5;
        }
        // The source must not be an ancestor of the target ...
        error = -EINVAL;
        if (old_dentry == trap)
            goto exit5;
        // ... and the target not an ancestor of the source.
        if (!(flags & RENAME_EXCHANGE))
            error = -ENOTEMPTY;
        if (new_dentry == trap)
            goto exit5;
        error = vfs_rename(old_path.dentry->d_inode, old_dentry, new_path.dentry->d_inode, new_dentry, nullptr,
                           flags);
    exit5:
        dput(new_dentry);
    exit4:
        dput(old_dentry);
    exit3:
        unlock_rename(new_path.dentry, old_path.dentry);
        mnt_drop_write(old_path.mnt);
    }
exit2:
    // After -ESTALE every reference and name is dropped, and the whole rename repeats once with
    // WALK_REVAL.
    if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) {
        lookup_flags |= WALK_REVAL;
        path_put(&new_path);
        putname(to);
        path_put(&old_path);
        putname(from);
        goto retry;
    }
    path_put(&new_path);
    putname(to);
exit1:
    path_put(&old_path);
    putname(from);
    return error;
}

long SyS_renameat2(int olddfd, const char __user *oldname, int newdfd, const char __user *newname,
                   unsigned int flags)
{
    return do_renameat2(olddfd, oldname, newdfd, newname, flags);
}
long SyS_renameat(int olddfd, const char __user *oldname, int newdfd, const char __user *newname)
{
    return do_renameat2(olddfd, oldname, newdfd, newname, 0);
}
long SyS_rename(const char __user *oldname, const char __user *newname)
{
    return do_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

void names_cache_init(void)
{
    // Each object holds a filename header with its inline name, or a bare PATH_MAX name buffer
    // when the header lives apart.
    names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, CF_HWALIGN | CF_PANIC, nullptr);
}

// Weak: do_last checks for its absence before truncating.
int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp) __weak;

// Checks a final dentry before open. A symlink gives -ELOOP, and a directory cannot be opened for
// writing. Devices are refused on a nodev mount. For devices, FIFOs and sockets, O_TRUNC is
// ignored in the checks below. An append-only inode can only be written in append mode, never
// truncated. O_NOATIME needs ownership or CAP_FOWNER.
static int may_open(const struct path *path, int acc_mode, int flag)
{
    struct dentry *dentry = path->dentry;
    struct inode *inode = dentry->d_inode;
    if (!inode)
        return -ENOENT;
    switch (inode->i_mode & S_IFMT) {
    case S_IFLNK:
        return -ELOOP;
    case S_IFDIR:
        if (acc_mode & PERM_WRITE)
            return -EISDIR;
        break;
    case S_IFBLK:
    case S_IFCHR:
        if (path->mnt->mnt_flags & MNT_NODEV)
            return -EACCES;
        [[fallthrough]];
    case S_IFIFO:
    case S_IFSOCK:
        flag &= ~O_TRUNC;
        break;
    }
    int error = inode_permission(inode, acc_mode | PERM_OPEN);
    if (error)
        return error;
    if (IS_APPEND(inode)) {
        if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
            return -EPERM;
        if (flag & O_TRUNC)
            return -EPERM;
    }
    if (flag & O_NOATIME) {
        const struct cred *c = walk_cred();
        if (c && c->fsuid != inode->i_uid && !cred_capable(CAP_FOWNER))
            return -EPERM;
    }
    return 0;
}

// With the directory locked: the existing dentry, or one the filesystem
// looked up, created when asked and allowed.
static int lookup_open(struct walk_state *nd, struct path *path, struct file *file,
                       const struct open_params *op, bool got_write, int *opened)
{
    struct dentry *dir = nd->path.dentry;
    struct inode *dir_inode = dir->d_inode;
    int open_flag = op->open_flag;
    int create_error = 0;
    if (unlikely(IS_DEADDIR(dir_inode)))
        return -ENOENT;
    *opened &= ~OPEN_RESULT_CREATED;
    wait_queue_head_t wq;
    init_waitqueue_head(&wq);
    // A cached dentry is tried first. Only a miss, or an invalidated hit, goes through
    // d_alloc_parallel.
    struct dentry *dentry = d_lookup(dir, &nd->last);
    for (;;) {
        if (!dentry) {
            dentry = d_alloc_parallel(dir, &nd->last, &wq);
            if (IS_ERR(dentry))
                return PTR_ERR(dentry);
        }
        if (d_in_lookup(dentry))
            break;
        int error = d_revalidate(dentry, nd->flags);
        if (likely(error > 0))
            break;
        if (error)
            goto out_dput_err;
        d_invalidate(dentry);
        dput(dentry);
        dentry = nullptr;
        continue;
    out_dput_err:
        dput(dentry);
        return error;
    }
    if (dentry->d_inode)
        goto out_no_open;
    {
        umode_t mode = op->mode;
        if ((open_flag & O_CREAT) && !IS_POSIXACL(dir_inode))
            mode &= ~current_umask();
        if (open_flag & O_CREAT) {
            if (!got_write)
                create_error = -EROFS;
            else
                create_error = inode_permission(dir_inode, PERM_WRITE | PERM_EXEC);
            if (create_error)
                open_flag &= ~O_CREAT;
        }
        if (d_in_lookup(dentry)) {
            struct dentry *res = dir_inode->i_op->lookup(dir_inode, dentry, nd->flags);
            d_lookup_done(dentry);
            if (unlikely(res)) {
                if (IS_ERR(res)) {
                    dput(dentry);
                    return PTR_ERR(res);
                }
                dput(dentry);
                dentry = res;
            }
        }
        if (!dentry->d_inode && (open_flag & O_CREAT)) {
            *opened |= OPEN_RESULT_CREATED;
            int error = -EACCES;
            if (dir_inode->i_op->create)
                error = dir_inode->i_op->create(dir_inode, dentry, mode, open_flag & O_EXCL);
            if (error) {
                dput(dentry);
                return error;
            }
        }
        if (unlikely(create_error) && !dentry->d_inode) {
            dput(dentry);
            return create_error;
        }
    }
out_no_open:
    path->dentry = dentry;
    path->mnt = nd->path.mnt;
    return 1;
}

// Handles the last component of an open. Without O_CREAT, lookup_fast is tried first, and a
// trailing slash asks for a directory. With O_CREAT the walk is completed first, and a trailing
// slash gives -EISDIR. Write access to the mount is requested before the directory is locked,
// exclusively when creating, and lookup_open runs. Returns 1 when the last component is a symlink
// to follow, 0 when opened, or an error.
static int do_last(struct walk_state *nd, struct file *file, const struct open_params *op, int *opened)
    __no_thread_safety_analysis
{
    struct dentry *dir = nd->path.dentry;
    int open_flag = op->open_flag;
    bool will_truncate = (open_flag & O_TRUNC) != 0;
    bool got_write = false;
    int acc_mode = op->acc_mode;
    struct inode *inode;
    struct path path;
    unsigned seq = 0;
    int error;
    nd->flags &= ~WALK_PARENT;
    nd->flags |= op->intent;
    if (nd->last_type != COMPONENT_NORMAL) {
        error = handle_dots(nd, nd->last_type);
        if (unlikely(error))
            return error;
        goto finish_open;
    }
    if (!(open_flag & O_CREAT)) {
        if (nd->last.name[nd->last.len])
            nd->flags |= WALK_FOLLOW | WALK_DIRECTORY;
        error = lookup_fast(nd, &path, &inode, &seq);
        if (likely(error > 0))
            goto finish_lookup;
        if (error < 0)
            return error;
    } else {
        error = complete_walk(nd);
        if (error)
            return error;
        if (unlikely(nd->last.name[nd->last.len]))
            return -EISDIR;
    }
    if (open_flag & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR))
        got_write = !mnt_want_write(nd->path.mnt);
    if (open_flag & O_CREAT)
        inode_lock(dir->d_inode);
    else
        inode_lock_shared(dir->d_inode);
    error = lookup_open(nd, &path, file, op, got_write, opened);
    if (open_flag & O_CREAT)
        inode_unlock(dir->d_inode);
    else
        inode_unlock_shared(dir->d_inode);
    if (error < 0)
        goto out;
    // A file created here skips truncation and the permission check of its own mode, so the
    // creator can open it as asked even with mode 0444.
    if (*opened & OPEN_RESULT_CREATED) {
        open_flag &= ~O_TRUNC;
        will_truncate = false;
        acc_mode = 0;
        path_to_nameidata(&path, nd);
        nd->inode = path.dentry->d_inode;
        goto finish_open_created;
    }
    // Write access is kept only for creating. An existing file gets it back below, and only if it
    // must be truncated.
    if (got_write) {
        mnt_drop_write(nd->path.mnt);
        got_write = false;
    }
    error = follow_managed(&path, nd);
    if (unlikely(error < 0))
        return error;
    if (unlikely(d_is_negative(path.dentry))) {
        path_to_nameidata(&path, nd);
        return -ENOENT;
    }
    if (unlikely((open_flag & (O_EXCL | O_CREAT)) == (O_EXCL | O_CREAT))) {
        path_to_nameidata(&path, nd);
        return -EEXIST;
    }
    seq = 0;
    inode = path.dentry->d_inode;
finish_lookup:
    // Flags 0: the final link is followed only under WALK_FOLLOW. Following returns 1, and
    // path_openat then walks the link's body.
    error = step_into(nd, &path, 0, inode, seq);
    if (unlikely(error))
        return error;
finish_open:
    error = complete_walk(nd);
    if (error)
        return error;
    error = -EISDIR;
    if ((open_flag & O_CREAT) && d_is_dir(nd->path.dentry))
        goto out;
    error = -ENOTDIR;
    if ((nd->flags & WALK_DIRECTORY) && !d_can_lookup(nd->path.dentry))
        goto out;
    // Only a regular file is truncated, so O_TRUNC on a device or directory asks nothing of the
    // mount.
    if (!d_is_reg(nd->path.dentry))
        will_truncate = false;
    if (will_truncate) {
        error = mnt_want_write(nd->path.mnt);
        if (error)
            goto out;
        got_write = true;
    }
finish_open_created:
    error = may_open(&nd->path, acc_mode, open_flag);
    if (error)
        goto out;
    file->f_flags = open_flag;
    error = vfs_open(&nd->path, file, file->f_cred);
    if (error)
        goto out;
    *opened |= OPEN_RESULT_OPENED;
    if (will_truncate) {
        if (do_truncate)
            error = do_truncate(nd->path.dentry, 0, IA_MTIME | IA_CTIME | IA_OPEN, file);
        else
            call_missing("do_truncate");
    }
out:
    if (unlikely(error > 0)) {
        WARN_ON(1);
        error = -EINVAL;
    }
    if (error && (*opened & OPEN_RESULT_OPENED))
        fput(file), *opened |= 0x100;
    if (got_write)
        mnt_drop_write(nd->path.mnt);
    return error;
}

void d_tmpfile(struct dentry *dentry, struct inode *inode);

// An unnamed file in a directory: it gets a name only through linkat, and
// only when O_EXCL did not forbid it.
static int do_tmpfile(struct walk_state *nd, unsigned flags, const struct open_params *op, struct file *file,
                      int *opened)
{
    static const struct hashed_name slash_name = { { { 0, 1 } }, (const unsigned char *)"/" };
    struct path path;
    int error = path_lookupat(nd, flags | WALK_DIRECTORY, &path);
    if (unlikely(error))
        return error;
    error = mnt_want_write(path.mnt);
    if (unlikely(error))
        goto out;
    {
        struct inode *dir = path.dentry->d_inode;
        error = inode_permission(dir, PERM_WRITE | PERM_EXEC);
        if (error)
            goto out2;
        error = -EOPNOTSUPP;
        if (!dir->i_op->tmpfile)
            goto out2;
        struct dentry *child = d_alloc(path.dentry, &slash_name);
        error = -ENOMEM;
        if (unlikely(!child))
            goto out2;
        dput(path.dentry);
        path.dentry = child;
        error = dir->i_op->tmpfile(dir, child, op->mode);
        if (error)
            goto out2;
        error = may_open(&path, 0, op->open_flag);
        if (error)
            goto out2;
        error = vfs_open(&path, file, file->f_cred);
        if (error)
            goto out2;
        *opened |= OPEN_RESULT_OPENED;
        if (!(op->open_flag & O_EXCL)) {
            struct inode *inode = child->d_inode;
            spin_lock(&inode->i_lock);
            inode->i_state |= IST_LINKABLE;
            spin_unlock(&inode->i_lock);
        }
    }
out2:
    mnt_drop_write(path.mnt);
out:
    path_put(&path);
    return error;
}

// Opens op's target into a new file. O_TMPFILE and O_PATH take their own routes, and O_PATH opens
// whatever path_lookupat finds. Otherwise link_path_walk and do_last loop while the final
// component is a followed symlink. The open and create intents are cleared while its body is
// walked, so only the final target carries them. A file never opened is released with put_filp,
// and an error always accompanies that case.
static struct file *path_openat(struct walk_state *nd, const struct open_params *op, unsigned flags)
{
    int opened = 0;
    struct file *file = get_empty_filp();
    if (IS_ERR(file))
        return file;
    file->f_flags = op->open_flag;
    int error;
    if (unlikely(file->f_flags & __O_TMPFILE)) {
        error = do_tmpfile(nd, flags, op, file, &opened);
        goto out2;
    }
    if (unlikely(file->f_flags & O_PATH)) {
        struct path path;
        error = path_lookupat(nd, flags, &path);
        if (!error) {
            error = vfs_open(&path, file, file->f_cred);
            if (!error)
                opened |= OPEN_RESULT_OPENED;
            path_put(&path);
        }
        goto out2;
    }
    {
        const char *s = path_init(nd, flags);
        if (IS_ERR(s)) {
            put_filp(file);
            return (struct file *)s;
        }
        while (!(error = link_path_walk(s, nd)) && (error = do_last(nd, file, op, &opened)) > 0) {
            nd->flags &= ~(WALK_OPEN | WALK_CREATE | WALK_EXCL);
            s = trailing_symlink(nd);
            if (IS_ERR(s)) {
                error = PTR_ERR(s);
                break;
            }
        }
        terminate_walk(nd);
    }
out2:
    if (!(opened & OPEN_RESULT_OPENED)) {
        BUG_ON(!error);
        put_filp(file);
    }
    if (unlikely(error)) {
        if (error == -518)
            error = (flags & WALK_RCU) ? -ECHILD : -ESTALE;
        if (!(opened & 0x100) && (opened & OPEN_RESULT_OPENED))
            fput(file);
        return (struct file *)ERR_PTR(error);
    }
    return file;
}

// Runs a reference-mode pass, then a WALK_REVAL pass after -ESTALE. pathname stays owned by the
// caller.
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_params *op)
{
    struct walk_state nd;
    memset(&nd, 0, sizeof(nd));
    int flags = op->lookup_flags;
    set_walk_data(&nd, dfd, pathname);
    // The open pass runs with references: the look-up-or-create step
    // needs them anyway.
    struct file *filp = path_openat(&nd, op, flags);
    if (unlikely(filp == (struct file *)ERR_PTR(-ESTALE)))
        filp = path_openat(&nd, op, flags | WALK_REVAL);
    restore_walk_data(&nd);
    return filp;
}

// Turns open flags and mode into open_params. mode counts only when creating. O_CLOEXEC belongs to
// the descriptor and is dropped. __O_SYNC implies O_DSYNC. O_TMPFILE needs its full bit set, write
// access and no O_CREAT. O_PATH keeps only O_DIRECTORY, O_NOFOLLOW and O_PATH and asks no access.
// For O_WRONLY|O_CREAT|O_TRUNC the result is acc_mode PERM_WRITE, intent WALK_OPEN|WALK_CREATE,
// and lookup WALK_FOLLOW.
int build_open_flags(int flags, umode_t mode, struct open_params *op)
{
    int lookup_flags = 0;
    int acc_mode = 0;
    if (flags & (O_CREAT | __O_TMPFILE))
        op->mode = (mode & S_IALLUGO) | S_IFREG;
    else
        op->mode = 0;
    flags &= ~(O_CLOEXEC | FMODE_NONOTIFY_OPEN);
    if (flags & __O_SYNC)
        flags |= O_DSYNC;
    if (flags & __O_TMPFILE) {
        if ((flags & O_TMPFILE) != O_TMPFILE)
            return -EINVAL;
        if (!((flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR))
            return -EINVAL;
        if (flags & O_CREAT)
            return -EINVAL;
    } else if (flags & O_PATH) {
        flags &= O_DIRECTORY | O_NOFOLLOW | O_PATH;
        acc_mode = 0;
    } else {
        // Indexed by the access mode, where the value 3 is given read and write.
        static const int acc[4] = { PERM_READ, PERM_WRITE, PERM_READ | PERM_WRITE, PERM_READ | PERM_WRITE };
        acc_mode = acc[flags & O_ACCMODE];
    }
    op->open_flag = flags;
    if (flags & O_TRUNC)
        acc_mode |= PERM_WRITE;
    if (flags & O_APPEND)
        acc_mode |= PERM_APPEND;
    op->acc_mode = acc_mode;
    op->intent = (flags & O_PATH) ? 0 : WALK_OPEN;
    if (flags & O_CREAT) {
        op->intent |= WALK_CREATE;
        if (flags & O_EXCL)
            op->intent |= WALK_EXCL;
    }
    if (flags & O_DIRECTORY)
        lookup_flags |= WALK_DIRECTORY;
    if (!(flags & O_NOFOLLOW))
        lookup_flags |= WALK_FOLLOW;
    op->lookup_flags = lookup_flags;
    return 0;
}

// name stays owned by the caller, so do_filp_open does not consume it.
struct file *file_open_name(struct filename *name, int flags, umode_t mode)
{
    struct open_params op;
    int err = build_open_flags(flags, mode, &op);
    return err ? (struct file *)ERR_PTR(err) : do_filp_open(AT_FDCWD, name, &op);
}

// Wraps a kernel string, opens it from the cwd, and puts the name whatever the result.
struct file *filp_open(const char *filename, int flags, umode_t mode)
{
    struct filename *name = getname_kernel(filename);
    if (IS_ERR(name))
        return (struct file *)name;
    struct file *file = file_open_name(name, flags, mode);
    putname(name);
    return file;
}
}
