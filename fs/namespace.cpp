// Mounts and the mount tree: the mount and mountpoint hashes, references,
// write access, kernel-internal mounts, mount namespaces and mnt_init.
#include <karvo/bootmem.h>
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs_struct.h>
#include <karvo/idr.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/kernfs.h>
#include <karvo/kobject.h>
#include <karvo/kstrtox.h>
#include <karvo/list.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/namei.h>
#include <karvo/nsproxy.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/sysfs.h>
#include <karvo/uaccess.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include "internal.h"
#include "mount.h"
#include "pnode.h"

extern "C" {
struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data);
void deactivate_super(struct super_block *s);
int do_remount_sb(struct super_block *sb, int sb_flags, void *data, int force);
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
struct file_system_type *get_fs_type(const char *name);
void put_filesystem(struct file_system_type *fs);
int init_rootfs(void) __weak;
unsigned int proc_alloc_inum_fallback;
int proc_alloc_inum(unsigned int *inum) __weak;
void proc_free_inum(unsigned int inum) __weak;

// Writers take this through lock_mount_hash, which moves the sequence so lock-free readers such as
// lookup_mnt retry. Callers of read_seqlock_excl get exclusion from writers and from each other
// without making those readers retry.
seqlock_t mount_lock = { { 0 }, __SPIN_LOCK_UNLOCKED };
// Serialises changes to the shape of the mount tree. namespace_unlock also drops the references of
// mounts queued on the unmounted list, after the semaphore is released.
static DECLARE_RWSEM(namespace_sem);
// mnt_init fills these from the table allocation. m_hash and mp_hash use the shift to fold high
// pointer bits down and the mask to pick a bucket.
static unsigned int m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
static struct hlist_head *mount_hashtable, *mountpoint_hashtable;
static struct kmem_cache *mnt_cache;
// Mount ids come from this allocator. mnt_id_start is a search hint kept under mnt_id_lock, so the
// lowest freed id is handed out again first.
static DEFINE_IDA(mnt_id_ida);
static DEFINE_SPINLOCK(mnt_id_lock);
static int mnt_id_start;
// Set from the boot parameters below before mnt_init sizes the two hash tables.
static unsigned long mhash_entries, mphash_entries;
static DEFINE_IDA(mnt_group_ida);
// Group ids are searched from 1 upward, so a mnt_group_id of 0 can mean that the mount has no peer
// group. cleanup_group_ids and mnt_release_group_id rely on that.
static int mnt_group_start = 1;
// Disconnected unmounted mounts whose references namespace_unlock drops.
static LIST_HEAD(unmounted);
// A global change counter. Namespaces copy its value into their own event field when they wake
// their pollers, and __touch_mnt_namespace compares against that copy.
static u64 event;
// Gives each namespace a creation number that only grows. mnt_ns_loop compares these numbers to
// tell older namespaces from newer ones.
static atomic64_t mnt_ns_seq;
// The most mounts one namespace may hold. graft_simple and count_mounts check against it,
// including mounts reserved in pending_mounts.
unsigned int sysctl_mount_max = 100000;

// Parses with base 0, so decimal, 0x-prefixed hex and 0-prefixed octal are all accepted. It
// returns 1 to claim the parameter, or 0 when no value follows the equals sign.
static int set_mhash_entries(char *str)
{
    if (!str)
        return 0;
    mhash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("mhash_entries=", set_mhash_entries);

static int set_mphash_entries(char *str)
{
    if (!str)
        return 0;
    mphash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("mphash_entries=", set_mphash_entries);

// Each pointer is divided by 64, dropping its six low bits, and the two results are summed. The
// high part is folded in by the shift and the mask picks a bucket. For example, a mount at 0x1000
// and a dentry at 0x2000 give 0x40 + 0x80 = 192; with a shift of 8 and a mask of 255, 192 + 0
// leaves bucket 192.
static struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
    unsigned long tmp = (unsigned long)mnt / 64 + (unsigned long)dentry / 64;
    tmp = tmp + (tmp >> m_hash_shift);
    return &mount_hashtable[tmp & m_hash_mask];
}

// Works the same way as m_hash, but is keyed by the dentry alone, because one mountpoint entry
// serves every mount standing on that dentry.
static struct hlist_head *mp_hash(struct dentry *dentry)
{
    unsigned long tmp = (unsigned long)dentry / 64;
    tmp = tmp + (tmp >> mp_hash_shift);
    return &mountpoint_hashtable[tmp & mp_hash_mask];
}

void lock_mount_hash(void) __no_thread_safety_analysis { write_seqlock(&mount_lock); }
void unlock_mount_hash(void) __no_thread_safety_analysis { write_sequnlock(&mount_lock); }

// The allocator's memory is prepared before the spinlock is taken, because a GFP_KERNEL allocation
// may sleep. -EAGAIN means another caller used up that preparation, so the whole step is redone.
// On success the hint moves past the new id: with ids 1 to 5 taken and a start of 6, the mount
// gets 6 and the start becomes 7.
static int mnt_alloc_id(struct mount *mnt)
{
    int res;
retry:
    ida_pre_get(&mnt_id_ida, GFP_KERNEL);
    spin_lock(&mnt_id_lock);
    res = ida_get_new_above(&mnt_id_ida, mnt_id_start, &mnt->mnt_id);
    if (!res)
        mnt_id_start = mnt->mnt_id + 1;
    spin_unlock(&mnt_id_lock);
    if (res == -EAGAIN)
        goto retry;
    return res;
}

// Lowering the hint to a freed id makes it the first candidate again. With the start at 7, freeing
// id 3 sets the start to 3, so the next allocation searches from 3.
static void mnt_free_id(struct mount *mnt)
{
    int id = mnt->mnt_id;
    spin_lock(&mnt_id_lock);
    ida_remove(&mnt_id_ida, id);
    if (mnt_id_start > id)
        mnt_id_start = id;
    spin_unlock(&mnt_id_lock);
}

// Returns a zeroed mount that has an id, an optional copy of the device name and a count of one.
// On any failure it undoes the finished steps in reverse and returns nullptr, which callers turn
// into -ENOMEM.
static struct mount *alloc_vfsmnt(const char *name)
{
    struct mount *mnt = (struct mount *)kmem_cache_zalloc(mnt_cache, GFP_KERNEL);
    if (!mnt)
        return nullptr;
    if (mnt_alloc_id(mnt)) {
        kmem_cache_free(mnt_cache, mnt);
        return nullptr;
    }
    if (name) {
        mnt->mnt_devname = kstrdup_const(name, GFP_KERNEL);
        if (!mnt->mnt_devname) {
            mnt_free_id(mnt);
            kmem_cache_free(mnt_cache, mnt);
            return nullptr;
        }
    }
    // This single reference belongs to the caller. Nothing links the mount anywhere yet.
    atomic_set(&mnt->mnt_count, 1);
    atomic_set(&mnt->mnt_writers, 0);
    INIT_HLIST_NODE(&mnt->mnt_hash);
    INIT_LIST_HEAD(&mnt->mnt_child);
    INIT_LIST_HEAD(&mnt->mnt_mounts);
    INIT_LIST_HEAD(&mnt->mnt_list);
    INIT_LIST_HEAD(&mnt->mnt_expire);
    INIT_LIST_HEAD(&mnt->mnt_share);
    INIT_LIST_HEAD(&mnt->mnt_slave_list);
    INIT_LIST_HEAD(&mnt->mnt_slave);
    INIT_LIST_HEAD(&mnt->mnt_instance);
    INIT_HLIST_NODE(&mnt->mnt_mp_list);
    INIT_LIST_HEAD(&mnt->mnt_umounting);
    INIT_LIST_HEAD(&mnt->mnt_umount_children);
    return mnt;
}

// The mount id is not released here. Every path that frees a mount which got an id calls
// mnt_free_id first, as cleanup_mnt and the error branch of vfs_kern_mount do.
static void free_vfsmnt(struct mount *mnt)
{
    kfree_const(mnt->mnt_devname);
    kmem_cache_free(mnt_cache, mnt);
}

// A sched-RCU callback: it finds the mount from the rcu head embedded in it and frees it.
static void delayed_free_vfsmnt(struct rcu_head *head)
{
    free_vfsmnt(container_of(head, struct mount, mnt_rcu));
}

// A null pointer passes through, so callers can take a reference on an optional mount without
// testing it first.
struct vfsmount *mntget(struct vfsmount *mnt)
{
    if (mnt)
        atomic_inc(&real_mount(mnt)->mnt_count);
    return mnt;
}

// The last step of an unmounted mount: its old mountpoint and the
// reference the tree held.
static void drop_mountpoint(struct mount *mnt)
{
    // The field is cleared before dput, so no later reader of the mount finds a dentry that has
    // already been released.
    struct dentry *ex = mnt->mnt_ex_mountpoint;
    mnt->mnt_ex_mountpoint = nullptr;
    dput(ex);
    mntput(&mnt->mnt);
}

// Runs once the count has reached zero and MNT_DOOMED is set, so nothing else can reach the mount.
// No writer may be left at that point.
static void cleanup_mnt(struct mount *mnt)
{
    WARN_ON(atomic_read(&mnt->mnt_writers));
    // Children left connected by a lazy unmount go with their parent.
    while (!list_empty(&mnt->mnt_umount_children)) {
        struct mount *c = list_first_entry(&mnt->mnt_umount_children, struct mount, mnt_umounting);
        list_del_init(&c->mnt_umounting);
        drop_mountpoint(c);
    }
    // The root dentry and the superblock's active reference are released before the id and the
    // memory. The memory is released last.
    dput(mnt->mnt.mnt_root);
    deactivate_super(mnt->mnt.mnt_sb);
    mnt_free_id(mnt);
    // call_rcu_sched is tested as an address. When it is present, the memory outlives a grace
    // period so lock-free __lookup_mnt walkers can finish with the mount; when it is absent, the
    // mount is freed at once.
    if (call_rcu_sched)
        call_rcu_sched(&mnt->mnt_rcu, delayed_free_vfsmnt);
    else
        free_vfsmnt(mnt);
}

static void umount_mnt(struct mount *mnt);

// Only the caller that brings the count to zero and first sets MNT_DOOMED tears the mount down.
// Everyone else returns early.
static void mntput_no_expire(struct mount *mnt)
{
    rcu_read_lock();
    // The fast path leaves while references remain, or while the mount still belongs to a
    // namespace. A namespace pointer holding an error value counts as none.
    if (atomic_dec_return(&mnt->mnt_count) > 0 || (mnt->mnt_ns && !IS_ERR(mnt->mnt_ns))) {
        rcu_read_unlock();
        return;
    }
    lock_mount_hash();
    // The count is checked again under the lock, because legitimize_mnt may have taken a reference
    // between the decrement and this point. DOOMED stops a second teardown.
    if (atomic_read(&mnt->mnt_count) || (mnt->mnt.mnt_flags & MNT_DOOMED)) {
        rcu_read_unlock();
        unlock_mount_hash();
        return;
    }
    mnt->mnt.mnt_flags |= MNT_DOOMED;
    rcu_read_unlock();
    list_del(&mnt->mnt_instance);
    struct list_head *p, *n;
    // Children still linked here are the ones umount_tree left connected. umount_mnt parks each
    // child's mountpoint dentry in mnt_ex_mountpoint and unhashes it. The mnt_umount_children loop
    // in cleanup_mnt then drops them.
    list_for_each_safe(p, n, &mnt->mnt_mounts) {
        struct mount *child = list_entry(p, struct mount, mnt_child);
        umount_mnt(child);
    }
    unlock_mount_hash();
    // No task work on this kernel yet: the release runs here.
    cleanup_mnt(mnt);
}

// Dropping a reference counts as using the mount. Clearing the expiry mark means
// mark_mounts_for_expiry, or an MNT_EXPIRE unmount, must find the mount untouched on two passes in
// a row before it goes.
void mntput(struct vfsmount *mnt)
{
    if (mnt) {
        struct mount *m = real_mount(mnt);
        if (unlikely(m->mnt_expiry_mark))
            m->mnt_expiry_mark = 0;
        mntput_no_expire(m);
    }
}

// Returns the mount whose parent is mnt and whose mountpoint is dentry, without taking a
// reference. The chain is read with READ_ONCE, so callers either hold mount_lock or check the
// result against a sequence with legitimize_mnt.
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry)
{
    struct hlist_head *head = m_hash(mnt, dentry);
    for (struct hlist_node *n = READ_ONCE(head->first); n; n = READ_ONCE(n->next)) {
        struct mount *p = hlist_entry(n, struct mount, mnt_hash);
        if (&p->mnt_parent->mnt == mnt && p->mnt_mountpoint == dentry)
            return p;
    }
    return nullptr;
}

// Returns 0 when the result is valid, with a reference now held when there is a mount; a null
// mount checked against an unchanged sequence also gives 0. Returns 1 when the caller must retry
// and holds nothing. Returns -1 when a reference was taken on a stale mount and must be dropped
// with mntput.
int __legitimize_mnt(struct vfsmount *bastard, unsigned seq)
{
    if (read_seqretry(&mount_lock, seq))
        return 1;
    if (!bastard)
        return 0;
    struct mount *mnt = real_mount(bastard);
    atomic_inc(&mnt->mnt_count);
    if (likely(!read_seqretry(&mount_lock, seq)))
        return 0;
    // A mount unmounted with UMOUNT_SYNC still has its tree reference, which waits on the
    // unmounted list. A plain decrement therefore returns this reference without running the
    // release from here.
    if (bastard->mnt_flags & MNT_SYNC_UMOUNT) {
        atomic_dec(&mnt->mnt_count);
        return 1;
    }
    return -1;
}

// For the -1 case, the RCU read section is left around mntput, because the put may run the full
// teardown. The section is then re-entered, since the caller still expects to be inside it.
bool legitimize_mnt(struct vfsmount *bastard, unsigned seq)
{
    int res = __legitimize_mnt(bastard, seq);
    if (likely(!res))
        return true;
    if (unlikely(res < 0)) {
        rcu_read_unlock();
        mntput(bastard);
        rcu_read_lock();
    }
    return false;
}

// Returns, with a reference, the mount stacked directly on path, or nullptr. The lookup is redone
// until it matches a stable sequence of mount_lock.
struct vfsmount *lookup_mnt(const struct path *path)
{
    struct vfsmount *m;
    rcu_read_lock();
    unsigned seq;
    do {
        seq = read_seqbegin(&mount_lock);
        struct mount *child = __lookup_mnt(path->mnt, path->dentry);
        m = child ? &child->mnt : nullptr;
    } while (!legitimize_mnt(m, seq));
    rcu_read_unlock();
    return m;
}

// A mount is read-only if either its own flag is set or its superblock is mounted read-only.
static bool __mnt_is_readonly(struct vfsmount *mnt)
{
    return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & MS_RDONLY);
}

// The writer count is raised before MNT_WRITE_HOLD is read, and the full barrier orders the two.
// sb_prepare_remount_readonly and mnt_make_readonly set the hold and then read the count. So
// either this side waits for the hold to clear, or that side sees a writer and fails with -EBUSY.
int __mnt_want_write(struct vfsmount *m)
{
    struct mount *mnt = real_mount(m);
    atomic_inc(&mnt->mnt_writers);
    smp_mb();
    while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD)
        barrier();
    // The read barrier pairs with the write barrier made before the hold is cleared. A writer
    // released from the wait therefore sees the new MNT_READONLY or s_readonly_remount, and backs
    // out with -EROFS.
    smp_rmb();
    if (m->mnt_sb->s_readonly_remount || __mnt_is_readonly(m)) {
        atomic_dec(&mnt->mnt_writers);
        return -EROFS;
    }
    return 0;
}

// Freeze protection on the superblock comes first and is undone if the mount refuses the write. A
// success must be paired with mnt_drop_write, which releases both in reverse.
int mnt_want_write(struct vfsmount *m)
{
    __sb_start_write(m->mnt_sb, SB_FREEZE_WRITE, true);
    int ret = __mnt_want_write(m);
    if (ret)
        __sb_end_write(m->mnt_sb, SB_FREEZE_WRITE);
    return ret;
}

void __mnt_drop_write(struct vfsmount *mnt) { atomic_dec(&real_mount(mnt)->mnt_writers); }

void mnt_drop_write(struct vfsmount *mnt)
{
    __mnt_drop_write(mnt);
    __sb_end_write(mnt->mnt_sb, SB_FREEZE_WRITE);
}

// Used by a file that already holds write access. Its existing writer count keeps any read-only
// change refused, so there is no hold to wait for, only a read-only check.
int mnt_clone_write(struct vfsmount *mnt)
{
    if (__mnt_is_readonly(mnt))
        return -EROFS;
    atomic_inc(&real_mount(mnt)->mnt_writers);
    return 0;
}

// FMODE_WRITER tells whether the file already counts as a writer. Freeze protection is taken on
// the inode's superblock, and the same one is released in mnt_drop_write_file.
int mnt_want_write_file(struct file *file)
{
    __sb_start_write(file->f_inode->i_sb, SB_FREEZE_WRITE, true);
    int ret = (file->f_mode & FMODE_WRITER) ? mnt_clone_write(file->f_path.mnt)
                                            : __mnt_want_write(file->f_path.mnt);
    if (ret)
        __sb_end_write(file->f_inode->i_sb, SB_FREEZE_WRITE);
    return ret;
}

void mnt_drop_write_file(struct file *file)
{
    __mnt_drop_write(file->f_path.mnt);
    __sb_end_write(file->f_inode->i_sb, SB_FREEZE_WRITE);
}

// Sets MNT_WRITE_HOLD on every writable mount of the superblock and fails with -EBUSY at the first
// one that has writers. A nonzero s_remove_count also refuses, both before and after the holds are
// set.
int sb_prepare_remount_readonly(struct super_block *sb)
{
    if (atomic_read(&sb->s_remove_count))
        return -EBUSY;
    int err = 0;
    lock_mount_hash();
    struct list_head *l;
    list_for_each(l, &sb->s_mounts) {
        struct mount *mnt = list_entry(l, struct mount, mnt_instance);
        if (!(mnt->mnt.mnt_flags & MNT_READONLY)) {
            mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
            smp_mb();
            if (atomic_read(&mnt->mnt_writers) > 0) {
                err = -EBUSY;
                break;
            }
        }
    }
    if (!err && atomic_read(&sb->s_remove_count))
        err = -EBUSY;
    // s_readonly_remount is published before any hold is cleared. A writer waiting in
    // __mnt_want_write then sees it after its read barrier and returns -EROFS.
    if (!err) {
        sb->s_readonly_remount = 1;
        smp_wmb();
    }
    // Holds are cleared on every mount of the list, including those after the point where the
    // first loop stopped. Clearing a flag that was never set leaves that mount unchanged.
    list_for_each(l, &sb->s_mounts) {
        struct mount *mnt = list_entry(l, struct mount, mnt_instance);
        mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    }
    unlock_mount_hash();
    return err;
}

// One mount read-only: refused while it has writers.
int mnt_make_readonly(struct mount *mnt)
{
    // Uses the same hold-and-count exchange as sb_prepare_remount_readonly, but for one mount. The
    // write barrier makes MNT_READONLY visible before the hold clears.
    int ret = 0;
    lock_mount_hash();
    mnt->mnt.mnt_flags |= MNT_WRITE_HOLD;
    smp_mb();
    if (atomic_read(&mnt->mnt_writers) > 0)
        ret = -EBUSY;
    else
        mnt->mnt.mnt_flags |= MNT_READONLY;
    smp_wmb();
    mnt->mnt.mnt_flags &= ~MNT_WRITE_HOLD;
    unlock_mount_hash();
    return ret;
}

// The caller holds mount_lock. On a match the entry's count is raised and the entry returned. A
// dentry that is unhashed and not a root gives -ENOENT instead. nullptr means the dentry has no
// entry.
static struct mountpoint *lookup_mountpoint(struct dentry *dentry)
{
    struct hlist_head *chain = mp_hash(dentry);
    struct hlist_node *n;
    hlist_for_each(n, chain) {
        struct mountpoint *mp = hlist_entry(n, struct mountpoint, m_hash);
        if (mp->m_dentry == dentry) {
            if (d_unhashed(dentry) && !IS_ROOT(dentry))
                return (struct mountpoint *)ERR_PTR(-ENOENT);
            mp->m_count++;
            return mp;
        }
    }
    return nullptr;
}

// Returns the dentry's mountpoint entry with one more count, creating it if needed. DF_MOUNTED is
// only a hint checked without the lock, so the hash is searched under mount_lock.
struct mountpoint *get_mountpoint(struct dentry *dentry) __no_thread_safety_analysis
{
    struct mountpoint *mp, *nw = nullptr;
    int ret;
    if (d_mountpoint(dentry)) {
    mountpoint:
        read_seqlock_excl(&mount_lock);
        mp = lookup_mountpoint(dentry);
        read_sequnlock_excl(&mount_lock);
        if (mp)
            goto done;
    }
    // The new entry is allocated outside the lock, because GFP_KERNEL may sleep. After a retry the
    // first allocation is kept and reused.
    if (!nw)
        nw = (struct mountpoint *)kmalloc(sizeof(*nw), GFP_KERNEL);
    if (!nw)
        return (struct mountpoint *)ERR_PTR(-ENOMEM);
    // -EBUSY means another caller marked the dentry first, so the code goes back and looks that
    // caller's entry up. Any other error is returned as an error pointer.
    ret = d_set_mounted(dentry);
    if (ret == -EBUSY)
        goto mountpoint;
    mp = (struct mountpoint *)ERR_PTR(ret);
    if (ret)
        goto done;
    read_seqlock_excl(&mount_lock);
    nw->m_dentry = dentry;
    nw->m_count = 1;
    hlist_add_head(&nw->m_hash, mp_hash(dentry));
    INIT_HLIST_HEAD(&nw->m_list);
    read_sequnlock_excl(&mount_lock);
    mp = nw;
    nw = nullptr;
// nw is non-null here only when an existing entry was found or an error was returned, so the
// allocation that was not used is freed.
done:
    kfree(nw);
    return mp;
}

// The caller holds mount_lock. The last put requires that no mount still stands on the entry. It
// clears DF_MOUNTED under the dentry's lock before the entry leaves the hash and is freed. The
// entry itself holds no dentry reference.
void put_mountpoint(struct mountpoint *mp)
{
    if (!--mp->m_count) {
        struct dentry *dentry = mp->m_dentry;
        BUG_ON(!hlist_empty(&mp->m_list));
        spin_lock(&dentry->d_lockref.lock);
        dentry->d_flags &= ~DF_MOUNTED;
        spin_unlock(&dentry->d_lockref.lock);
        hlist_del(&mp->m_hash);
        kfree(mp);
    }
}

// Takes three references for the child: a count on the mountpoint entry, one on the parent mount,
// and one on the mountpoint dentry. It does not hash the child, so attach_recursive_mnt can set
// the place first and let commit_tree hash it later.
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt)
{
    mp->m_count++;
    mntget(&mnt->mnt);
    child_mnt->mnt_mountpoint = dget(mp->m_dentry);
    child_mnt->mnt_parent = mnt;
    child_mnt->mnt_mp = mp;
    hlist_add_head(&child_mnt->mnt_mp_list, &mp->m_list);
}

static void __attach_mnt(struct mount *mnt, struct mount *parent)
{
    // Hashing with the RCU variant lets lock-free __lookup_mnt walkers see either no entry or a
    // whole one.
    hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp)
{
    mnt_set_mountpoint(parent, mp, mnt);
    __attach_mnt(mnt, parent);
}

// The mount becomes its own parent, standing on its own root, so mnt_has_parent turns false. Only
// the mountpoint entry's count is dropped here. The parent and dentry references stay with the
// caller to move or release.
static void unhash_mnt(struct mount *mnt)
{
    mnt->mnt_parent = mnt;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    list_del_init(&mnt->mnt_child);
    hlist_del_init_rcu(&mnt->mnt_hash);
    hlist_del_init(&mnt->mnt_mp_list);
    put_mountpoint(mnt->mnt_mp);
    mnt->mnt_mp = nullptr;
}

static void umount_mnt(struct mount *mnt)
{
    // The dentry reference moves into mnt_ex_mountpoint, where drop_mountpoint or cleanup_mnt
    // releases it later.
    mnt->mnt_ex_mountpoint = mnt->mnt_mountpoint;
    unhash_mnt(mnt);
}

// Detach one mount with no children from the tree, for kernel users and
// for the unmount of a leaf.
void detach_mnt_simple(struct mount *mnt)
{
    // The old place's references are kept in locals so that dput and mntput run only after
    // mount_lock is released. The mount's own reference is not touched.
    struct dentry *old_mp = nullptr;
    struct mount *old_parent = nullptr;
    lock_mount_hash();
    if (mnt_has_parent(mnt)) {
        old_parent = mnt->mnt_parent;
        old_mp = mnt->mnt_mountpoint;
        unhash_mnt(mnt);
    }
    list_del_init(&mnt->mnt_list);
    if (mnt->mnt_ns && !IS_ERR(mnt->mnt_ns))
        mnt->mnt_ns->mounts--;
    mnt->mnt_ns = nullptr;
    unlock_mount_hash();
    dput(old_mp);
    if (old_parent)
        mntput(&old_parent->mnt);
}

// d_path's step from a mount's root to the place it is mounted on.
static int mount_parent_step(struct path *p)
{
    // Takes no references; it returns 0 at the top of a tree. mnt_init installs it as
    // path_mount_parent.
    struct mount *mnt = real_mount(p->mnt);
    if (!mnt_has_parent(mnt))
        return 0;
    p->dentry = mnt->mnt_mountpoint;
    p->mnt = &mnt->mnt_parent->mnt;
    return 1;
}

// References on the parent and the mountpoint are taken under the lock before the old path's
// references are dropped, so the path never refers to released objects. Returns 1 after moving up
// and 0 at the top.
int follow_up(struct path *path)
{
    struct mount *mnt = real_mount(path->mnt);
    read_seqlock_excl(&mount_lock);
    struct mount *parent = mnt->mnt_parent;
    if (parent == mnt) {
        read_sequnlock_excl(&mount_lock);
        return 0;
    }
    mntget(&parent->mnt);
    struct dentry *mountpoint = dget(mnt->mnt_mountpoint);
    read_sequnlock_excl(&mount_lock);
    dput(path->dentry);
    path->dentry = mountpoint;
    mntput(path->mnt);
    path->mnt = &parent->mnt;
    return 1;
}

// Climbs mounts from path1 until it reaches path2's mount or a top, then compares dentries. For
// example, with path1 inside a mount stacked on /mnt of path2's mount, the climb ends on that
// mount at the /mnt dentry, and is_subdir checks /mnt against path2's dentry.
bool path_is_under(const struct path *path1, const struct path *path2)
{
    struct mount *mnt = real_mount(path1->mnt);
    struct dentry *dentry = path1->dentry;
    bool res;
    read_seqlock_excl(&mount_lock);
    while (&mnt->mnt != path2->mnt && mnt_has_parent(mnt)) {
        dentry = mnt->mnt_mountpoint;
        mnt = mnt->mnt_parent;
    }
    res = &mnt->mnt == path2->mnt && is_subdir(dentry, path2->dentry);
    read_sequnlock_excl(&mount_lock);
    return res;
}

// Builds a mount for a fresh superblock instance. The mount is in no namespace, is its own parent,
// and the caller gets its single reference. A null type gives -ENODEV, and an error from mount_fs
// is returned as the same error pointer.
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data)
{
    if (!type)
        return (struct vfsmount *)ERR_PTR(-ENODEV);
    struct mount *mnt = alloc_vfsmnt(name);
    if (!mnt)
        return (struct vfsmount *)ERR_PTR(-ENOMEM);
    // The mount is freshly zeroed, so this assignment leaves MNT_INTERNAL as its only flag.
    if (flags & MS_KERNMOUNT)
        mnt->mnt.mnt_flags = MNT_INTERNAL;
    struct dentry *root = mount_fs(type, flags, name, data);
    if (IS_ERR(root)) {
        mnt_free_id(mnt);
        free_vfsmnt(mnt);
        return (struct vfsmount *)root;
    }
    mnt->mnt.mnt_root = root;
    mnt->mnt.mnt_sb = root->d_sb;
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    lock_mount_hash();
    // s_mounts is walked under mount_lock by sb_prepare_remount_readonly, so the mount joins it
    // under that lock.
    list_add_tail(&mnt->mnt_instance, &root->d_sb->s_mounts);
    unlock_mount_hash();
    return &mnt->mnt;
}

struct vfsmount *kern_mount_data(struct file_system_type *type, void *data)
{
    struct vfsmount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
    // kern_unmount resets this marker to null before the last reference is dropped.
    if (!IS_ERR(mnt))
        real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
    return mnt;
}

void kern_unmount(struct vfsmount *mnt)
{
    // An error or null pointer from a failed kern_mount_data is ignored. When synchronize_sched is
    // present, the wait lets lock-free users finish before the final put.
    if (!IS_ERR_OR_NULL(mnt)) {
        real_mount(mnt)->mnt_ns = nullptr;
        if (synchronize_sched)
            synchronize_sched();
        mntput(mnt);
    }
}

// A mount attached below `parent` at `where`, in the parent's namespace.
int graft_simple(struct mount *mnt, struct mount *parent, struct dentry *where)
{
    // The limit check is strict: with sysctl_mount_max at 100000 and 100000 mounts already
    // counted, the graft is refused with -ENOSPC.
    struct mnt_namespace *ns = parent->mnt_ns;
    if (ns && !IS_ERR(ns) && ns->mounts + 1 > sysctl_mount_max)
        return -ENOSPC;
    // get_mountpoint is called before mount_lock is taken, because it may allocate.
    struct mountpoint *mp = get_mountpoint(where);
    if (IS_ERR(mp))
        return PTR_ERR(mp);
    lock_mount_hash();
    attach_mnt(mnt, parent, mp);
    if (ns && !IS_ERR(ns)) {
        mnt->mnt_ns = ns;
        list_add_tail(&mnt->mnt_list, &ns->list);
        ns->mounts++;
    }
    // attach_mnt took its own count on the entry, so the lookup's count is returned here. event is
    // raised, but no poller is woken.
    put_mountpoint(mp);
    event++;
    unlock_mount_hash();
    return 0;
}

struct mnt_namespace *alloc_mnt_ns(void)
{
    // The namespace is zeroed. A proc inode number is taken only when proc_alloc_inum is present.
    // seq takes the next creation number, so the first namespace gets 1.
    struct mnt_namespace *ns = (struct mnt_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
    if (!ns)
        return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
    if (proc_alloc_inum) {
        int ret = proc_alloc_inum(&ns->ns.inum);
        if (ret) {
            kfree(ns);
            return (struct mnt_namespace *)ERR_PTR(ret);
        }
    }
    ns->ns.ops = &mntns_operations;
    ns->seq = atomic64_add_return(1, &mnt_ns_seq);
    atomic_set(&ns->count, 1);
    INIT_LIST_HEAD(&ns->list);
    init_waitqueue_head(&ns->poll);
    return ns;
}

// Takes over the caller's reference on m: on success it becomes the namespace root and the
// namespace counts one mount; on failure m is dropped.
struct mnt_namespace *create_mnt_ns(struct vfsmount *m)
{
    struct mnt_namespace *new_ns = alloc_mnt_ns();
    if (!IS_ERR(new_ns)) {
        struct mount *mnt = real_mount(m);
        mnt->mnt_ns = new_ns;
        new_ns->root = mnt;
        new_ns->mounts++;
        list_add(&mnt->mnt_list, &new_ns->list);
    } else {
        mntput(m);
    }
    return new_ns;
}

// Tears a namespace down with its whole tree.
void put_mnt_ns(struct mnt_namespace *ns) __no_thread_safety_analysis
{
    // Only the last reference tears down the whole tree, synchronously and under both locks.
    // namespace_unlock then releases the unmounted mounts after a grace period. An inode number of
    // 0 was never allocated and is not freed.
    if (!atomic_dec_and_test(&ns->count))
        return;
    if (ns->root) {
        namespace_lock();
        lock_mount_hash();
        umount_tree(ns->root, UMOUNT_SYNC);
        unlock_mount_hash();
        namespace_unlock();
    }
    if (proc_free_inum && ns->ns.inum)
        proc_free_inum(ns->ns.inum);
    kfree(ns);
}

void namespace_lock(void) __no_thread_safety_analysis { down_write(&namespace_sem); }

// Readers of the mount lists outside this file (the proc listings) hold
// the semaphore shared between their start and stop steps.
void namespace_read_lock(void) __no_thread_safety_analysis { down_read(&namespace_sem); }
void namespace_read_unlock(void) __no_thread_safety_analysis { up_read(&namespace_sem); }

// The unmounted mounts' last references are dropped outside the lock, once
// no lock-free walker can still be looking at them.
void namespace_unlock(void) __no_thread_safety_analysis
{
    // The list is taken while the semaphore is still held, so later holders queue onto a fresh
    // list. The grace period is waited for only when something was queued.
    LIST_HEAD(head);
    list_splice_init(&unmounted, &head);
    up_write(&namespace_sem);
    if (list_empty(&head))
        return;
    if (synchronize_sched)
        synchronize_sched();
    while (!list_empty(&head)) {
        struct mount *m = list_first_entry(&head, struct mount, mnt_umounting);
        list_del_init(&m->mnt_umounting);
        drop_mountpoint(m);
    }
}

int mnt_get_count(struct mount *mnt) { return atomic_read(&mnt->mnt_count); }

// No spinlock is taken here. Callers hold namespace_sem, which keeps the hint consistent. A failed
// preparation returns -ENOMEM.
static int mnt_alloc_group_id(struct mount *mnt)
{
    if (!ida_pre_get(&mnt_group_ida, GFP_KERNEL))
        return -ENOMEM;
    int res = ida_get_new_above(&mnt_group_ida, mnt_group_start, &mnt->mnt_group_id);
    if (!res)
        mnt_group_start = mnt->mnt_group_id + 1;
    return res;
}

// Lowers the search hint like mnt_free_id does and sets the id to 0, which means no group.
void mnt_release_group_id(struct mount *mnt)
{
    int id = mnt->mnt_group_id;
    ida_remove(&mnt_group_ida, id);
    if (mnt_group_start > id)
        mnt_group_start = id;
    mnt->mnt_group_id = 0;
}

// Preorder step through the subtree under root: the first child if there is one, otherwise the
// next sibling, climbing until a sibling exists; nullptr after climbing back to root. For root R
// with children A and B, and C under A, the order is R, A, C, B, then nullptr.
struct mount *next_mnt(struct mount *p, struct mount *root)
{
    struct list_head *next = p->mnt_mounts.next;
    if (next == &p->mnt_mounts) {
        for (;;) {
            if (p == root)
                return nullptr;
            next = p->mnt_child.next;
            if (next != &p->mnt_parent->mnt_mounts)
                break;
            p = p->mnt_parent;
        }
    }
    return list_entry(next, struct mount, mnt_child);
}

// Follows the last child down repeatedly to reach the last mount of p's subtree in preorder.
// next_mnt from that mount continues past the whole subtree. If A's last child is C and C's last
// child is D, the result is D.
struct mount *skip_mnt_tree(struct mount *p)
{
    struct list_head *prev = p->mnt_mounts.prev;
    while (prev != &p->mnt_mounts) {
        p = list_entry(prev, struct mount, mnt_child);
        prev = p->mnt_mounts.prev;
    }
    return p;
}

// Walks from mnt up to, but not including, end. It releases ids only on mounts that are not
// shared, which are the ones invent_group_ids just gave an id. With end null, it walks the whole
// subtree.
void cleanup_group_ids(struct mount *mnt, struct mount *end)
{
    for (struct mount *p = mnt; p != end; p = next_mnt(p, mnt))
        if (p->mnt_group_id && !IS_MNT_SHARED(p))
            mnt_release_group_id(p);
}

int invent_group_ids(struct mount *mnt, bool recurse)
{
    // Without recurse only mnt itself is handled. On failure the ids already given to mounts
    // before p are released before the error returns.
    for (struct mount *p = mnt; p; p = recurse ? next_mnt(p, mnt) : nullptr) {
        if (!p->mnt_group_id && !IS_MNT_SHARED(p)) {
            int err = mnt_alloc_group_id(p);
            if (err) {
                cleanup_group_ids(mnt, p);
                return err;
            }
        }
    }
    return 0;
}

static void __touch_mnt_namespace(struct mnt_namespace *ns)
{
    // Wakes only when the namespace has not yet seen this event value. Unmounting many mounts of
    // one namespace under a single event value therefore wakes its pollers once.
    if (ns && !IS_ERR(ns) && ns->event != event) {
        ns->event = event;
        wake_up_interruptible(&ns->poll);
    }
}

// Always raises the counter and always wakes, unlike the variant above.
static void touch_mnt_namespace(struct mnt_namespace *ns)
{
    event++;
    if (ns && !IS_ERR(ns)) {
        ns->event = event;
        wake_up_interruptible(&ns->poll);
    }
}

static struct mnt_namespace *current_mnt_ns(void)
{
    return current->nsproxy ? current->nsproxy->mnt_ns : nullptr;
}

// A mount in no namespace never matches, even for a task that has none.
static inline bool check_mnt(struct mount *mnt) { return mnt->mnt_ns && mnt->mnt_ns == current_mnt_ns(); }

static bool is_mnt_ns_file(struct dentry *dentry)
{
    return dentry->d_op == &ns_dentry_operations;
}

// Makes a mount of the same superblock rooted at root, which may be a subdirectory. The flags
// choose whether the clone joins the old mount's peer group, becomes its slave, or is private.
struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag)
{
    struct super_block *sb = old->mnt.mnt_sb;
    struct mount *mnt = alloc_vfsmnt(old->mnt_devname);
    if (!mnt)
        return (struct mount *)ERR_PTR(-ENOMEM);
    // Slave, private and shared-to-slave clones start with no peer group. Other clones share the
    // old mount's group id.
    if (flag & (CL_SLAVE | CL_PRIVATE | CL_SHARED_TO_SLAVE))
        mnt->mnt_group_id = 0;
    else
        mnt->mnt_group_id = old->mnt_group_id;
    if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id) {
        int err = mnt_alloc_group_id(mnt);
        if (err) {
            mnt_free_id(mnt);
            free_vfsmnt(mnt);
            return (struct mount *)ERR_PTR(err);
        }
    }
    // The transient hold and mark bits are not copied to the new mount.
    mnt->mnt.mnt_flags = old->mnt.mnt_flags & ~(MNT_WRITE_HOLD | MNT_MARKED);
    // The clone takes its own active superblock reference, which cleanup_mnt releases through
    // deactivate_super.
    atomic_inc(&sb->s_active);
    mnt->mnt.mnt_sb = sb;
    mnt->mnt.mnt_root = dget(root);
    mnt->mnt_mountpoint = mnt->mnt.mnt_root;
    mnt->mnt_parent = mnt;
    lock_mount_hash();
    list_add_tail(&mnt->mnt_instance, &sb->s_mounts);
    unlock_mount_hash();

    // With CL_SHARED_TO_SLAVE and an old mount that is not shared, the clone takes the middle
    // branch: no group, but the same master and slave membership as the old mount.
    if ((flag & CL_SLAVE) || ((flag & CL_SHARED_TO_SLAVE) && IS_MNT_SHARED(old))) {
        list_add(&mnt->mnt_slave, &old->mnt_slave_list);
        mnt->mnt_master = old;
        CLEAR_MNT_SHARED(mnt);
    } else if (!(flag & CL_PRIVATE)) {
        if ((flag & CL_MAKE_SHARED) || IS_MNT_SHARED(old))
            list_add(&mnt->mnt_share, &old->mnt_share);
        if (IS_MNT_SLAVE(old))
            list_add(&mnt->mnt_slave, &old->mnt_slave);
        mnt->mnt_master = old->mnt_master;
    } else {
        CLEAR_MNT_SHARED(mnt);
    }
    if (flag & CL_MAKE_SHARED)
        set_mnt_shared(mnt);
    // The clone joins the old mount's expiry list only when the old one is on one.
    if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire))
        list_add(&mnt->mnt_expire, &old->mnt_expire);
    return mnt;
}

// Copies the mounts visible from dentry on mnt into a detached tree. The copies are linked through
// the mnt_list ring of the returned top. Unbindable mounts and namespace-file mounts are left out
// unless the flags allow them.
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag)
{
    if (!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(mnt))
        return (struct mount *)ERR_PTR(-EINVAL);
    if (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(dentry))
        return (struct mount *)ERR_PTR(-EINVAL);
    struct mount *res, *q, *p;
    res = q = clone_mnt(mnt, dentry, flag);
    if (IS_ERR(q))
        return q;
    // The top copy keeps the original's mountpoint dentry, though it is its own parent.
    q->mnt_mountpoint = mnt->mnt_mountpoint;
    p = mnt;
    // Only direct children mounted at or under dentry are copied, each with its whole subtree.
    for (struct mount *r : list_entries(&mnt->mnt_mounts, &mount::mnt_child)) {
        if (!is_subdir(r->mnt_mountpoint, dentry))
            continue;
        for (struct mount *s = r; s; s = next_mnt(s, r)) {
            if ((!(flag & CL_COPY_UNBINDABLE) && IS_MNT_UNBINDABLE(s)) ||
                (!(flag & CL_COPY_MNT_NS_FILE) && is_mnt_ns_file(s->mnt.mnt_root))) {
                // Skipping to the subtree's last mount makes next_mnt leave out everything below
                // the excluded mount.
                s = skip_mnt_tree(s);
                continue;
            }
            // p and q climb in step, so when p reaches s's parent, q is that parent's copy. The
            // new copy is attached there at the same mountpoint entry as the original.
            while (p != s->mnt_parent) {
                p = p->mnt_parent;
                q = q->mnt_parent;
            }
            p = s;
            struct mount *parent = q;
            q = clone_mnt(p, p->mnt.mnt_root, flag);
            if (IS_ERR(q))
                goto out;
            lock_mount_hash();
            list_add_tail(&q->mnt_list, &res->mnt_list);
            attach_mnt(q, parent, p->mnt_mp);
            unlock_mount_hash();
        }
    }
    return res;
out:
    // On failure the copies made so far are unmounted synchronously, and the error held in q is
    // returned.
    lock_mount_hash();
    umount_tree(res, UMOUNT_SYNC);
    unlock_mount_hash();
    return q;
}

// Detach a mounted mount; the old place's references move into old_path.
static void detach_mnt(struct mount *mnt, struct path *old_path)
{
    // The caller must later drop old_path with path_put, as do_move_mount and SyS_pivot_root do
    // after success.
    old_path->dentry = mnt->mnt_mountpoint;
    old_path->mnt = &mnt->mnt_parent->mnt;
    unhash_mnt(mnt);
}

// Moves mnt from its current place to mp on parent. attach_mnt takes the new references, and the
// old mountpoint, dentry and parent references are released afterwards.
void mnt_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt)
{
    struct mountpoint *old_mp = mnt->mnt_mp;
    struct dentry *old_mountpoint = mnt->mnt_mountpoint;
    struct mount *old_parent = mnt->mnt_parent;
    list_del_init(&mnt->mnt_child);
    hlist_del_init(&mnt->mnt_mp_list);
    hlist_del_init_rcu(&mnt->mnt_hash);
    attach_mnt(mnt, parent, mp);
    put_mountpoint(old_mp);
    // The mount still stands on a dentry below, so this is never the last
    // reference.
    spin_lock(&old_mountpoint->d_lockref.lock);
    old_mountpoint->d_lockref.count--;
    spin_unlock(&old_mountpoint->d_lockref.lock);
    // The old parent's count is lowered directly, giving back the reference mnt_set_mountpoint
    // took. The caller holds mount_lock.
    atomic_dec(&old_parent->mnt_count);
}

// Decides whether an unmounted mount is cut from its parent (true) or stays hanging under it. For
// a lazy unmount of A with child B, A is cut because its parent is not being unmounted; B is also
// cut unless it is MNT_LOCKED or the call passed UMOUNT_CONNECTED.
static bool disconnect_mount(struct mount *mnt, int how)
{
    if (how & UMOUNT_SYNC)
        return true;
    if (!mnt_has_parent(mnt))
        return true;
    if (!(mnt->mnt_parent->mnt.mnt_flags & MNT_UMOUNT))
        return true;
    if (how & UMOUNT_CONNECTED)
        return false;
    if (IS_MNT_LOCKED(mnt))
        return false;
    return true;
}

// The caller holds namespace_sem and mount_lock. Every mount in the subtree is marked first, so
// disconnect_mount can see its parent's MNT_UMOUNT when the mounts are handled one by one.
void umount_tree(struct mount *mnt, int how)
{
    LIST_HEAD(tmp_list);
    if ((how & UMOUNT_PROPAGATE) && mnt_has_parent(mnt))
        propagate_mount_unlock(mnt);
    for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
        p->mnt.mnt_flags |= MNT_UMOUNT;
        list_move(&p->mnt_list, &tmp_list);
    }
    // Child links are cut for every collected mount. The ones that stay connected are linked back
    // to their parents in the loop below.
    for (struct mount *p : list_entries(&tmp_list, &mount::mnt_list))
        list_del_init(&p->mnt_child);
    // propagate_umount may add mounts propagated from these onto the same list.
    if (how & UMOUNT_PROPAGATE)
        propagate_umount(&tmp_list);
    while (!list_empty(&tmp_list)) {
        struct mount *p = list_first_entry(&tmp_list, struct mount, mnt_list);
        list_del_init(&p->mnt_expire);
        list_del_init(&p->mnt_list);
        struct mnt_namespace *ns = p->mnt_ns;
        if (ns && !IS_ERR(ns)) {
            ns->mounts--;
            __touch_mnt_namespace(ns);
        }
        p->mnt_ns = nullptr;
        // __legitimize_mnt checks MNT_SYNC_UMOUNT to hand back a stale reference with a plain
        // decrement.
        if (how & UMOUNT_SYNC)
            p->mnt.mnt_flags |= MNT_SYNC_UMOUNT;
        bool disconnect = disconnect_mount(p, how);
        // The mount is taken off any list it was on. It then goes either to the global unmounted
        // list, for release in namespace_unlock, or to the parent's mnt_umount_children, for
        // release by cleanup_mnt.
        list_del_init(&p->mnt_umounting);
        if (disconnect)
            list_add_tail(&p->mnt_umounting, &unmounted);
        else
            list_add_tail(&p->mnt_umounting, &p->mnt_parent->mnt_umount_children);
        if (mnt_has_parent(p)) {
            // Gives back the parent reference taken by mnt_set_mountpoint. umount_mnt does not
            // drop that reference itself.
            atomic_dec(&p->mnt_parent->mnt_count);
            if (!disconnect)
                list_add_tail(&p->mnt_child, &p->mnt_parent->mnt_mounts);
            else
                umount_mnt(p);
        }
        change_mnt_propagation(p, MS_PRIVATE);
    }
}

// Counts the subtree and reserves that many mounts in pending_mounts. The test old > sum or
// pending > sum catches a sum that wrapped around. For example, with max 100000, 99998 mounts and
// nothing pending, a tree of 3 fails because 3 > 2, while a tree of 2 passes and makes pending 2.
int count_mounts(struct mnt_namespace *ns, struct mount *mnt)
{
    unsigned int max = READ_ONCE(sysctl_mount_max);
    unsigned int mounts = 0;
    for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
        mounts++;
    unsigned int old = ns->mounts, pending = ns->pending_mounts, sum = old + pending;
    if (old > sum || pending > sum || max < sum || mounts > max - sum)
        return -ENOSPC;
    ns->pending_mounts = pending + mounts;
    return 0;
}

// Requires the mountpoint to be set already. The BUG fires if mnt is still its own parent.
static void commit_tree(struct mount *mnt)
{
    struct mount *parent = mnt->mnt_parent;
    struct mnt_namespace *n = parent->mnt_ns;
    BUG_ON(parent == mnt);
    LIST_HEAD(head);
    // The temporary head is inserted into the ring that copy_tree built, just before mnt. The loop
    // therefore visits mnt and every copy linked with it.
    list_add_tail(&head, &mnt->mnt_list);
    for (struct mount *m : list_entries(&head, &mount::mnt_list))
        m->mnt_ns = n;
    // The whole ring, without the temporary head, goes to the tail of the namespace list. The
    // reserved pending count then becomes real.
    list_splice(&head, n->list.prev);
    n->mounts += n->pending_mounts;
    n->pending_mounts = 0;
    __attach_mnt(mnt, parent);
    touch_mnt_namespace(n);
}

// Mounts source_mnt at dest_mp on dest_mnt, or moves it there when parent_path is given. If
// dest_mnt is shared, copies are also placed at each propagation target. tree_list gathers those
// copies, linked through mnt_hash.
static int attach_recursive_mnt(struct mount *source_mnt, struct mount *dest_mnt, struct mountpoint *dest_mp,
                                struct path *parent_path) __no_thread_safety_analysis
{
    HLIST_HEAD(tree_list);
    struct mnt_namespace *ns = dest_mnt->mnt_ns;
    int err = 0;
    // For copies that have to be tucked under a mount already in place.
    struct mountpoint *smp = get_mountpoint(source_mnt->mnt.mnt_root);
    if (IS_ERR(smp))
        return PTR_ERR(smp);
    // Moves stay inside one namespace and change no count, so only new mounts reserve space.
    if (!parent_path) {
        err = count_mounts(ns, source_mnt);
        if (err)
            goto out;
    }
    if (IS_MNT_SHARED(dest_mnt)) {
        err = invent_group_ids(source_mnt, true);
        if (err)
            goto out;
        // mount_lock is taken whatever propagate_mnt returned, because both the success and the
        // cleanup paths below need it.
        err = propagate_mnt(dest_mnt, dest_mp, source_mnt, &tree_list);
        lock_mount_hash();
        if (err)
            goto out_cleanup_ids;
        for (struct mount *p = source_mnt; p; p = next_mnt(p, source_mnt))
            set_mnt_shared(p);
    } else {
        lock_mount_hash();
    }
    if (parent_path) {
        detach_mnt(source_mnt, parent_path);
        attach_mnt(source_mnt, dest_mnt, dest_mp);
        touch_mnt_namespace(source_mnt->mnt_ns);
    } else {
        mnt_set_mountpoint(dest_mnt, dest_mp, source_mnt);
        commit_tree(source_mnt);
    }
    while (!hlist_empty(&tree_list)) {
        struct mount *child = hlist_entry(tree_list.first, struct mount, mnt_hash);
        hlist_del_init(&child->mnt_hash);
        // If a mount already stands where a propagated copy goes, that mount is moved onto the
        // copy's root through smp. It then sits above the new copy instead of being hidden by it.
        struct mount *q = __lookup_mnt(&child->mnt_parent->mnt, child->mnt_mountpoint);
        if (q)
            mnt_change_mountpoint(child, smp, q);
        commit_tree(child);
    }
    put_mountpoint(smp);
    unlock_mount_hash();
    return 0;

out_cleanup_ids:
    // Each copy made before the failure is unmounted, and its namespace's reservation is cleared.
    // The ids invented for the source tree are released after the lock is dropped.
    while (!hlist_empty(&tree_list)) {
        struct mount *child = hlist_entry(tree_list.first, struct mount, mnt_hash);
        child->mnt_parent->mnt_ns->pending_mounts = 0;
        umount_tree(child, UMOUNT_SYNC);
    }
    unlock_mount_hash();
    cleanup_group_ids(source_mnt, nullptr);
out:
    ns->pending_mounts = 0;
    // put_mountpoint requires mount_lock, which this path does not hold at this point.
    read_seqlock_excl(&mount_lock);
    put_mountpoint(smp);
    read_sequnlock_excl(&mount_lock);
    return err;
}

int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp)
{
    // A superblock flagged MS_NOUSER cannot be mounted. A directory may be mounted only on a
    // directory, and a non-directory only on a non-directory.
    if (mnt->mnt.mnt_sb->s_flags & MS_NOUSER)
        return -EINVAL;
    if (d_is_dir(mp->m_dentry) != d_is_dir(mnt->mnt.mnt_root))
        return -ENOTDIR;
    return attach_recursive_mnt(mnt, p, mp, nullptr);
}

// Locks the place to mount on, following a stack of mounts to its top.
static struct mountpoint *lock_mount(struct path *path) __no_thread_safety_analysis
{
    // On success the mountpoint inode and namespace_sem are both held, and the entry has a count;
    // unlock_mount releases all three. The inode lock is always taken before the semaphore.
    struct dentry *dentry = path->dentry;
    for (;;) {
        inode_lock(dentry->d_inode);
        if (unlikely(dentry->d_flags & DF_NO_MOUNT)) {
            inode_unlock(dentry->d_inode);
            return (struct mountpoint *)ERR_PTR(-ENOENT);
        }
        namespace_lock();
        struct vfsmount *mnt = lookup_mnt(path);
        if (likely(!mnt)) {
            struct mountpoint *mp = get_mountpoint(dentry);
            if (IS_ERR(mp)) {
                namespace_unlock();
                inode_unlock(dentry->d_inode);
            }
            return mp;
        }
        // Something is already mounted here. The locks are dropped, path is switched to that
        // mount's root (the lookup's reference becomes path->mnt), and the loop tries again one
        // level up the stack.
        namespace_unlock();
        inode_unlock(path->dentry->d_inode);
        path_put(path);
        path->mnt = mnt;
        dentry = path->dentry = dget(mnt->mnt_root);
    }
}

static void unlock_mount(struct mountpoint *where) __no_thread_safety_analysis
{
    // The dentry is read before put_mountpoint, which may free the entry.
    struct dentry *dentry = where->m_dentry;
    read_seqlock_excl(&mount_lock);
    put_mountpoint(where);
    read_sequnlock_excl(&mount_lock);
    namespace_unlock();
    inode_unlock(dentry->d_inode);
}

int do_add_mount(struct mount *newmnt, struct path *path, int mnt_flags)
{
    // Internal flags cannot come in from the caller. The remaining flags replace the new mount's
    // flags just before grafting.
    mnt_flags &= ~MNT_INTERNAL_FLAGS;
    struct mountpoint *mp = lock_mount(path);
    if (IS_ERR(mp))
        return PTR_ERR(mp);
    struct mount *parent = real_mount(path->mnt);
    int err = -EINVAL;
    if (unlikely(!check_mnt(parent))) {
        // An automount may land in another namespace, never outside all.
        if (!(mnt_flags & MNT_SHRINKABLE) || !parent->mnt_ns || IS_ERR(parent->mnt_ns))
            goto unlock;
    }
    // Refuses to put a mount of a superblock directly on that same superblock's root.
    err = -EBUSY;
    if (path->mnt->mnt_sb == newmnt->mnt.mnt_sb && path->mnt->mnt_root == path->dentry)
        goto unlock;
    err = -EINVAL;
    if (d_is_symlink(newmnt->mnt.mnt_root))
        goto unlock;
    newmnt->mnt.mnt_flags = mnt_flags;
    // On failure newmnt is left for the caller to drop, as do_new_mount does.
    err = graft_tree(newmnt, parent, mp);
unlock:
    unlock_mount(mp);
    return err;
}

void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list)
{
    // Expiry lists are changed under namespace_sem, which mark_mounts_for_expiry also holds while
    // it walks them.
    namespace_lock();
    list_add_tail(&real_mount(mnt)->mnt_expire, expiry_list);
    namespace_unlock();
}

int finish_automount(struct vfsmount *m, struct path *path)
{
    struct mount *mnt = real_mount(m);
    // The mount must arrive with at least two references. On failure both of them are dropped
    // here, after the mount has left any expiry list.
    BUG_ON(mnt_get_count(mnt) < 2);
    int err;
    if (m->mnt_sb == path->mnt->mnt_sb && m->mnt_root == path->dentry) {
        err = -ELOOP;
        goto fail;
    }
    err = do_add_mount(mnt, path, path->mnt->mnt_flags | MNT_SHRINKABLE);
    if (!err)
        return 0;
fail:
    if (!list_empty(&mnt->mnt_expire)) {
        namespace_lock();
        list_del_init(&mnt->mnt_expire);
        namespace_unlock();
    }
    mntput(m);
    mntput(m);
    return err;
}

// Unmounts every mount standing on a dentry that is going away. Each pass takes the first mount
// off m_list through unhash_mnt, so the loop ends once the list is empty.
void __detach_mounts(struct dentry *dentry) __no_thread_safety_analysis
{
    namespace_lock();
    lock_mount_hash();
    struct mountpoint *mp = lookup_mountpoint(dentry);
    if (IS_ERR_OR_NULL(mp))
        goto out_unlock;
    event++;
    while (!hlist_empty(&mp->m_list)) {
        struct mount *mnt = hlist_entry(mp->m_list.first, struct mount, mnt_mp_list);
        // A mount already marked by a lazy unmount is only cut and queued. Other mounts go through
        // umount_tree with UMOUNT_CONNECTED, so their own children stay attached to them.
        if (mnt->mnt.mnt_flags & MNT_UMOUNT) {
            list_move_tail(&mnt->mnt_umounting, &unmounted);
            umount_mnt(mnt);
        } else {
            umount_tree(mnt, UMOUNT_CONNECTED);
        }
    }
    put_mountpoint(mp);
out_unlock:
    unlock_mount_hash();
    namespace_unlock();
}

// Allows two references per mount in the subtree. For three mounts with counts 2, 2 and 3, actual
// is 7 against a minimum of 6, so 0 is returned.
int may_umount_tree(struct vfsmount *m)
{
    struct mount *mnt = real_mount(m);
    int actual_refs = 0, minimum_refs = 0;
    lock_mount_hash();
    for (struct mount *p = mnt; p; p = next_mnt(p, mnt)) {
        actual_refs += mnt_get_count(p);
        minimum_refs += 2;
    }
    unlock_mount_hash();
    return actual_refs <= minimum_refs;
}

int may_umount(struct vfsmount *mnt) __no_thread_safety_analysis
{
    int ret = 1;
    down_read(&namespace_sem);
    lock_mount_hash();
    if (propagate_mount_busy(real_mount(mnt), 2))
        ret = 0;
    unlock_mount_hash();
    up_read(&namespace_sem);
    return ret;
}

// An expiry needs two passes. The first pass only sets the mark. A mount goes on a later pass if
// the mark is still set, because no mntput cleared it in between, and the mount is not busy.
void mark_mounts_for_expiry(struct list_head *mounts) __no_thread_safety_analysis
{
    if (list_empty(mounts))
        return;
    LIST_HEAD(graveyard);
    namespace_lock();
    lock_mount_hash();
    struct list_head *l, *n;
    list_for_each_safe(l, n, mounts) {
        struct mount *mnt = list_entry(l, struct mount, mnt_expire);
        if (!xchg(&mnt->mnt_expiry_mark, 1) || propagate_mount_busy(mnt, 1))
            continue;
        list_move(&mnt->mnt_expire, &graveyard);
    }
    while (!list_empty(&graveyard)) {
        struct mount *mnt = list_first_entry(&graveyard, struct mount, mnt_expire);
        touch_mnt_namespace(mnt->mnt_ns);
        umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
    }
    unlock_mount_hash();
    namespace_unlock();
}

// Moves the idle shrinkable mounts below `parent` to `graveyard`, leaves
// first; 1 when a subtree still has to be revisited.
static int select_submounts(struct mount *parent, struct list_head *graveyard)
{
    // Walks the tree depth-first without recursion. It goes down into a shrinkable mount that has
    // children, and on the way back resumes at that mount's next sibling. Only childless, idle,
    // shrinkable mounts are taken. Mounts that are not shrinkable are skipped together with their
    // subtrees.
    struct mount *this_parent = parent;
    struct list_head *next;
    int found = 0;
repeat:
    next = this_parent->mnt_mounts.next;
resume:
    while (next != &this_parent->mnt_mounts) {
        struct list_head *tmp = next;
        struct mount *mnt = list_entry(tmp, struct mount, mnt_child);
        next = tmp->next;
        if (!(mnt->mnt.mnt_flags & MNT_SHRINKABLE))
            continue;
        if (!list_empty(&mnt->mnt_mounts)) {
            this_parent = mnt;
            goto repeat;
        }
        if (!propagate_mount_busy(mnt, 1)) {
            list_move_tail(&mnt->mnt_expire, graveyard);
            found++;
        }
    }
    if (this_parent != parent) {
        next = this_parent->mnt_child.next;
        this_parent = this_parent->mnt_parent;
        goto resume;
    }
    return found;
}

// A shrinkable parent becomes a leaf only after its children are gone, so passes repeat until one
// finds nothing.
static void shrink_submounts(struct mount *mnt)
{
    LIST_HEAD(graveyard);
    while (select_submounts(mnt, &graveyard)) {
        while (!list_empty(&graveyard)) {
            struct mount *m = list_first_entry(&graveyard, struct mount, mnt_expire);
            touch_mnt_namespace(m->mnt_ns);
            umount_tree(m, UMOUNT_PROPAGATE | UMOUNT_SYNC);
        }
    }
}

// The copy is private, includes everything, and belongs to no namespace. It must be released with
// drop_collected_mounts.
struct vfsmount *collect_mounts(const struct path *path)
{
    struct mount *tree;
    namespace_lock();
    if (!check_mnt(real_mount(path->mnt)))
        tree = (struct mount *)ERR_PTR(-EINVAL);
    else
        tree = copy_tree(real_mount(path->mnt), path->dentry, CL_COPY_ALL | CL_PRIVATE);
    namespace_unlock();
    if (IS_ERR(tree))
        return (struct vfsmount *)tree;
    return &tree->mnt;
}

void drop_collected_mounts(struct vfsmount *mnt)
{
    namespace_lock();
    lock_mount_hash();
    umount_tree(real_mount(mnt), UMOUNT_SYNC);
    unlock_mount_hash();
    namespace_unlock();
}

// Calls f on root, then on every other mount in root's mnt_list ring. It stops at the first
// nonzero result and returns that result.
int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root)
{
    struct mount *top = real_mount(root);
    int res = f(root, arg);
    if (res)
        return res;
    for (struct mount *m : list_entries(&top->mnt_list, &mount::mnt_list)) {
        res = f(&m->mnt, arg);
        if (res)
            return res;
    }
    return 0;
}

// The same climb as path_is_under, but without taking mount_lock; the caller's locks must keep the
// tree still.
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root)
{
    while (&mnt->mnt != root->mnt && mnt_has_parent(mnt)) {
        dentry = mnt->mnt_mountpoint;
        mnt = mnt->mnt_parent;
    }
    return &mnt->mnt == root->mnt && is_subdir(dentry, root->dentry);
}

// ---- the mount calls ----

static bool may_mount(void) { return capable(CAP_SYS_ADMIN); }

static char *copy_mount_string(const void __user *data)
{
    // A null user pointer means the argument is absent and yields nullptr. Otherwise the string is
    // copied, up to a page.
    return data ? strndup_user((const char __user *)data, PAGE_SIZE) : nullptr;
}

// Mount data is at most a page; reading stops at the first byte that cannot
// be read, so a short buffer at the end of user memory still works.
static void *copy_mount_options(const void __user *data)
{
    if (!data)
        return nullptr;
    char *copy = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!copy)
        return ERR_PTR(-ENOMEM);
    unsigned long n = 0;
    // Bytes are copied one at a time. With 100 readable bytes followed by an unmapped page, n
    // becomes 100 and the remaining 3996 bytes of a 4096-byte page are zeroed.
    while (n < PAGE_SIZE && !copy_from_user(copy + n, (const char __user *)data + n, 1))
        n++;
    if (!n) {
        kfree(copy);
        return ERR_PTR(-EFAULT);
    }
    memset(copy + n, 0, PAGE_SIZE - n);
    return copy;
}

static int change_mount_ro(struct mount *mnt, int mnt_flags)
{
    // The request is compared with the effective state, which includes the superblock. Asking for
    // read-write on a mount whose superblock is read-only still clears MNT_READONLY.
    bool readonly_request = mnt_flags & MNT_READONLY;
    if (readonly_request == __mnt_is_readonly(&mnt->mnt))
        return 0;
    if (readonly_request)
        return mnt_make_readonly(mnt);
    // Turning write access back on needs no hold exchange: it can only let more writers through.
    lock_mount_hash();
    mnt->mnt.mnt_flags &= ~MNT_READONLY;
    unlock_mount_hash();
    return 0;
}

// The mount must be in the caller's namespace and the path must be its root. s_umount is held for
// write across the change. MS_BIND changes only the mount flags; any other remount needs
// CAP_SYS_ADMIN and remounts the superblock.
static int do_remount(struct path *path, int ms_flags, int sb_flags, int mnt_flags, void *data)
    __no_thread_safety_analysis
{
    struct super_block *sb = path->mnt->mnt_sb;
    struct mount *mnt = real_mount(path->mnt);
    if (!check_mnt(mnt))
        return -EINVAL;
    if (path->dentry != path->mnt->mnt_root)
        return -EINVAL;
    int err;
    down_write(&sb->s_umount);
    if (ms_flags & MS_BIND)
        err = change_mount_ro(mnt, mnt_flags);
    else if (!capable(CAP_SYS_ADMIN))
        err = -EPERM;
    else
        err = do_remount_sb(sb, sb_flags, data, 0);
    if (!err) {
        lock_mount_hash();
        // Flags outside MNT_USER_SETTABLE_MASK are kept from the mount. The settable ones are
        // replaced by the request.
        mnt_flags |= mnt->mnt.mnt_flags & ~MNT_USER_SETTABLE_MASK;
        mnt->mnt.mnt_flags = mnt_flags;
        touch_mnt_namespace(mnt->mnt_ns);
        unlock_mount_hash();
    }
    up_write(&sb->s_umount);
    return err;
}

// Checks only direct children whose mountpoints lie at or under dentry.
static bool has_locked_children(struct mount *mnt, struct dentry *dentry)
{
    for (struct mount *child : list_entries(&mnt->mnt_mounts, &mount::mnt_child)) {
        if (!is_subdir(child->mnt_mountpoint, dentry))
            continue;
        if (child->mnt.mnt_flags & MNT_LOCKED)
            return true;
    }
    return false;
}

// A namespace file of an older namespace mounted into a newer one would
// keep both alive through each other.
static bool mnt_ns_loop(struct dentry *dentry)
{
    if (!is_mnt_ns_file(dentry))
        return false;
    struct mnt_namespace *target = (struct mnt_namespace *)dentry->d_fsdata;
    struct mnt_namespace *mine = current_mnt_ns();
    // Refuses unless the file's namespace was created after the caller's. With the caller at seq
    // 3, a target at 5 may be bound, while one at 2 or 3 is refused. A missing namespace on either
    // side is refused as well.
    return !target || !mine || mine->seq >= target->seq;
}

static int do_loopback(struct path *path, const char *old_name, bool recurse)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    struct path old_path;
    // The source is looked up following symlinks and automounts.
    int err = kern_path(old_name, WALK_FOLLOW | WALK_AUTOMOUNT, &old_path);
    if (err)
        return err;
    err = -EINVAL;
    if (mnt_ns_loop(old_path.dentry))
        goto out;
    {
        struct mountpoint *mp = lock_mount(path);
        err = PTR_ERR(mp);
        if (IS_ERR(mp))
            goto out;
        struct mount *old = real_mount(old_path.mnt), *parent = real_mount(path->mnt), *mnt;
        err = -EINVAL;
        if (IS_MNT_UNBINDABLE(old))
            goto out2;
        if (!check_mnt(parent))
            goto out2;
        // A namespace file from another namespace may be bound even though its mount fails
        // check_mnt.
        if (!check_mnt(old) && !is_mnt_ns_file(old_path.dentry))
            goto out2;
        if (!recurse && has_locked_children(old, old_path.dentry))
            goto out2;
        if (recurse)
            mnt = copy_tree(old, old_path.dentry, CL_COPY_MNT_NS_FILE);
        else
            mnt = clone_mnt(old, old_path.dentry, 0);
        if (IS_ERR(mnt)) {
            err = PTR_ERR(mnt);
            goto out2;
        }
        // The copy is never left locked, whatever the source was.
        mnt->mnt.mnt_flags &= ~MNT_LOCKED;
        err = graft_tree(mnt, parent, mp);
        // A failed graft leaves an unattached copy, which is unmounted synchronously before the
        // locks are released.
        if (err) {
            lock_mount_hash();
            umount_tree(mnt, UMOUNT_SYNC);
            unlock_mount_hash();
        }
    out2:
        unlock_mount(mp);
    }
out:
    path_put(&old_path);
    return err;
}

static int flags_to_propagation_type(int ms_flags)
{
    // Exactly one propagation type must remain once MS_REC and MS_SILENT are removed.
    // MS_SHARED|MS_REC gives MS_SHARED, while MS_SHARED|MS_SLAVE, or a leftover bit such as
    // MS_RDONLY, gives 0.
    int type = ms_flags & ~(MS_REC | MS_SILENT);
    if (type != MS_SHARED && type != MS_PRIVATE && type != MS_SLAVE && type != MS_UNBINDABLE)
        return 0;
    return type;
}

static int do_change_type(struct path *path, int ms_flags)
{
    struct mount *mnt = real_mount(path->mnt);
    bool recurse = ms_flags & MS_REC;
    if (path->dentry != path->mnt->mnt_root)
        return -EINVAL;
    int type = flags_to_propagation_type(ms_flags);
    if (!type)
        return -EINVAL;
    int err = 0;
    namespace_lock();
    // For MS_SHARED, group ids are allocated before mount_lock is taken, because allocation may
    // sleep.
    if (type == MS_SHARED) {
        err = invent_group_ids(mnt, recurse);
        if (err)
            goto out_unlock;
    }
    lock_mount_hash();
    for (struct mount *m = mnt; m; m = recurse ? next_mnt(m, mnt) : nullptr)
        change_mnt_propagation(m, type);
    unlock_mount_hash();
out_unlock:
    namespace_unlock();
    return err;
}

static bool tree_contains_unbindable(struct mount *mnt)
{
    for (struct mount *p = mnt; p; p = next_mnt(p, mnt))
        if (IS_MNT_UNBINDABLE(p))
            return true;
    return false;
}

static int do_move_mount(struct path *path, const char *old_name)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    struct path old_path, parent_path;
    // Only symlinks are followed here, not automounts.
    int err = kern_path(old_name, WALK_FOLLOW, &old_path);
    if (err)
        return err;
    struct mountpoint *mp = lock_mount(path);
    err = PTR_ERR(mp);
    if (IS_ERR(mp))
        goto out;
    {
        struct mount *old = real_mount(old_path.mnt), *p = real_mount(path->mnt);
        err = -EINVAL;
        // The source must be a mount root in the caller's namespace, not locked, with a parent
        // that is not shared. Its type must match the target's, and an unbindable subtree may not
        // go under a shared target.
        if (!check_mnt(p) || !check_mnt(old))
            goto out1;
        if (old->mnt.mnt_flags & MNT_LOCKED)
            goto out1;
        if (old_path.dentry != old_path.mnt->mnt_root)
            goto out1;
        if (!mnt_has_parent(old))
            goto out1;
        if (d_is_dir(path->dentry) != d_is_dir(old_path.dentry))
            goto out1;
        if (IS_MNT_SHARED(old->mnt_parent))
            goto out1;
        if (IS_MNT_SHARED(p) && tree_contains_unbindable(old))
            goto out1;
        err = -ELOOP;
        // Refuses to move a mount into its own subtree. For example, moving /a onto /a/b climbs
        // from the target's mount to /a and ends with -ELOOP.
        for (; mnt_has_parent(p); p = p->mnt_parent)
            if (p == old)
                goto out1;
        err = attach_recursive_mnt(old, real_mount(path->mnt), mp, &parent_path);
        if (err)
            goto out1;
        list_del_init(&old->mnt_expire);
    }
out1:
    unlock_mount(mp);
out:
    // parent_path is filled only by a successful detach, so it is released only then.
    if (!err)
        path_put(&parent_path);
    path_put(&old_path);
    return err;
}

static struct vfsmount *fs_set_subtype(struct vfsmount *mnt, const char *fstype)
{
    // The subtype is whatever follows the first dot: "type.sub" gives "sub", a name with no dot
    // gives an empty subtype, and a trailing dot gives -EINVAL. Any failure drops mnt.
    const char *subtype = strchr(fstype, '.');
    if (subtype) {
        subtype++;
        if (!*subtype) {
            mntput(mnt);
            return (struct vfsmount *)ERR_PTR(-EINVAL);
        }
    } else {
        subtype = "";
    }
    mnt->mnt_sb->s_subtype = kstrdup(subtype, GFP_KERNEL);
    if (!mnt->mnt_sb->s_subtype) {
        mntput(mnt);
        return (struct vfsmount *)ERR_PTR(-ENOMEM);
    }
    return mnt;
}

static int do_new_mount(struct path *path, const char *fstype, int sb_flags, int mnt_flags, const char *name,
                        void *data)
{
    if (!fstype)
        return -EINVAL;
    // get_fs_type returns a referenced type, and put_filesystem releases it once the mount is made
    // or has failed.
    struct file_system_type *type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;
    struct vfsmount *mnt = vfs_kern_mount(type, sb_flags, name, data);
    // A subtype is set only when the filesystem supports one and has not set it itself.
    if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype)
        mnt = fs_set_subtype(mnt, fstype);
    put_filesystem(type);
    if (IS_ERR(mnt))
        return PTR_ERR(mnt);
    int err = do_add_mount(real_mount(mnt), path, mnt_flags);
    // A mount that could not be added is dropped here, together with its superblock.
    if (err)
        mntput(mnt);
    return err;
}

long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page, unsigned long flags,
              void *data_page)
{
    // When the high bits carry the MS_MGC_VAL tag, they are removed before the flags are read.
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
        flags &= ~MS_MGC_MSK;
    // The last byte of the options page is forced to zero, so the option data always ends within
    // the page.
    if (data_page)
        ((char *)data_page)[PAGE_SIZE - 1] = 0;
    struct path path;
    long retval = user_path_at_empty(AT_FDCWD, dir_name, WALK_FOLLOW, &path, nullptr);
    if (retval)
        return retval;
    retval = -EPERM;
    if (!may_mount())
        goto out;
    if ((flags & MS_MANDLOCK) && !capable(CAP_SYS_ADMIN))
        goto out;
    {
        // Mounts default to relatime unless MS_NOATIME is given, and MS_STRICTATIME clears both
        // atime modes. MS_NOSUID|MS_RDONLY, for example, gives
        // MNT_RELATIME|MNT_NOSUID|MNT_READONLY, and the superblock flags keep MS_RDONLY.
        int mnt_flags = 0;
        if (!(flags & MS_NOATIME))
            mnt_flags |= MNT_RELATIME;
        if (flags & MS_NOSUID)
            mnt_flags |= MNT_NOSUID;
        if (flags & MS_NODEV)
            mnt_flags |= MNT_NODEV;
        if (flags & MS_NOEXEC)
            mnt_flags |= MNT_NOEXEC;
        if (flags & MS_NOATIME)
            mnt_flags |= MNT_NOATIME;
        if (flags & MS_NODIRATIME)
            mnt_flags |= MNT_NODIRATIME;
        if (flags & MS_STRICTATIME)
            mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
        if (flags & MS_RDONLY)
            mnt_flags |= MNT_READONLY;
        // A remount that names no atime choice keeps the mount's own.
        if ((flags & MS_REMOUNT) && !(flags & (MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME))) {
            mnt_flags &= ~MNT_ATIME_MASK;
            mnt_flags |= path.mnt->mnt_flags & MNT_ATIME_MASK;
        }
        int sb_flags = (int)(flags & ~(MS_NOSUID | MS_NOEXEC | MS_NODEV | MS_NOATIME | MS_NODIRATIME |
                                       MS_RELATIME | MS_STRICTATIME | MS_KERNMOUNT | MS_SUBMOUNT |
                                       MS_NOREMOTELOCK | MS_BORN | MS_ACTIVE));
        // Only one operation runs, in this order of precedence: remount, bind, propagation change,
        // move, and otherwise a new mount.
        if (flags & MS_REMOUNT)
            retval = do_remount(&path, (int)flags, sb_flags & ~MS_REMOUNT, mnt_flags, data_page);
        else if (flags & MS_BIND)
            retval = do_loopback(&path, dev_name, flags & MS_REC);
        else if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
            retval = do_change_type(&path, sb_flags);
        else if (flags & MS_MOVE)
            retval = do_move_mount(&path, dev_name);
        else
            retval = do_new_mount(&path, type_page, sb_flags, mnt_flags, dev_name, data_page);
    }
out:
    path_put(&path);
    return retval;
}

long sys_mount(const char __user *dev_name, const char __user *dir_name, const char __user *type,
               unsigned long flags, const void __user *data)
{
    // Strings are freed in the reverse order of their copies, and each error skips only the frees
    // whose copies never happened.
    char *kernel_type = copy_mount_string(type);
    long ret = PTR_ERR(kernel_type);
    if (IS_ERR(kernel_type))
        return ret;
    char *kernel_dev = copy_mount_string(dev_name);
    ret = PTR_ERR(kernel_dev);
    if (IS_ERR(kernel_dev))
        goto out_type;
    {
        void *options = copy_mount_options(data);
        ret = PTR_ERR(options);
        if (IS_ERR(options))
            goto out_dev;
        ret = do_mount(kernel_dev, dir_name, kernel_type, flags, options);
        kfree(options);
    }
out_dev:
    kfree(kernel_dev);
out_type:
    kfree(kernel_type);
    return ret;
}

static int do_umount(struct mount *mnt, int flags) __no_thread_safety_analysis
{
    struct super_block *sb = mnt->mnt.mnt_sb;
    int retval;
    // MNT_EXPIRE can neither target the caller's root nor be combined with MNT_FORCE or
    // MNT_DETACH. The first call sets the mark and returns -EAGAIN. A later call succeeds only if
    // no mntput cleared the mark in between.
    if (flags & MNT_EXPIRE) {
        if (&mnt->mnt == current->fs->root.mnt || (flags & (MNT_FORCE | MNT_DETACH)))
            return -EINVAL;
        // The tree's reference and this call's: nobody else uses it.
        lock_mount_hash();
        if (mnt_get_count(mnt) != 2) {
            unlock_mount_hash();
            return -EBUSY;
        }
        unlock_mount_hash();
        if (!xchg(&mnt->mnt_expiry_mark, 1))
            return -EAGAIN;
    }
    // MNT_FORCE first gives the filesystem its umount_begin hook, if it has one.
    if ((flags & MNT_FORCE) && sb->s_op->umount_begin)
        sb->s_op->umount_begin(sb);
    // Unmounting the caller's root without MNT_DETACH becomes a read-only remount of its
    // superblock.
    if (&mnt->mnt == current->fs->root.mnt && !(flags & MNT_DETACH)) {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        retval = 0;
        down_write(&sb->s_umount);
        if (!(sb->s_flags & MS_RDONLY))
            retval = do_remount_sb(sb, MS_RDONLY, nullptr, 0);
        up_write(&sb->s_umount);
        return retval;
    }
    namespace_lock();
    lock_mount_hash();
    event++;
    // A lazy unmount always succeeds and does not wait for users. Mounts no longer on a namespace
    // list are left alone.
    if (flags & MNT_DETACH) {
        if (!list_empty(&mnt->mnt_list))
            umount_tree(mnt, UMOUNT_PROPAGATE);
        retval = 0;
    } else {
        // Idle shrinkable submounts are removed first, so they do not count against the busy
        // check, which allows two references.
        shrink_submounts(mnt);
        retval = -EBUSY;
        if (!propagate_mount_busy(mnt, 2)) {
            if (!list_empty(&mnt->mnt_list))
                umount_tree(mnt, UMOUNT_PROPAGATE | UMOUNT_SYNC);
            retval = 0;
        }
    }
    unlock_mount_hash();
    namespace_unlock();
    return retval;
}

long SyS_umount(const char __user *name, int flags)
{
    // Any flag outside the four known ones is refused.
    if (flags & ~(MNT_FORCE | MNT_DETACH | MNT_EXPIRE | UMOUNT_NOFOLLOW))
        return -EINVAL;
    if (!may_mount())
        return -EPERM;
    unsigned lookup_flags = (flags & UMOUNT_NOFOLLOW) ? 0 : WALK_FOLLOW;
    struct path path;
    long retval = user_path_at_empty(AT_FDCWD, name, lookup_flags, &path, nullptr);
    if (retval)
        return retval;
    struct mount *mnt = real_mount(path.mnt);
    retval = -EINVAL;
    // The path must be a mount root, in the caller's namespace and not locked. MNT_FORCE also
    // needs CAP_SYS_ADMIN.
    if (path.dentry != path.mnt->mnt_root)
        goto dput_and_out;
    if (!check_mnt(mnt))
        goto dput_and_out;
    if (mnt->mnt.mnt_flags & MNT_LOCKED)
        goto dput_and_out;
    retval = -EPERM;
    if ((flags & MNT_FORCE) && !capable(CAP_SYS_ADMIN))
        goto dput_and_out;
    retval = do_umount(mnt, flags);
dput_and_out:
    // Keeps the expiry mark that a first MNT_EXPIRE call has just set.
    dput(path.dentry);
    mntput_no_expire(mnt);
    return retval;
}

long SyS_oldumount(const char __user *name) { return SyS_umount(name, 0); }

long SyS_pivot_root(const char __user *new_root, const char __user *put_old)
{
    if (!may_mount())
        return -EPERM;
    struct path nw, old, root, parent_path, root_parent;
    struct mountpoint *old_mp, *root_mp;
    struct mount *new_mnt, *root_mnt, *old_mnt;
    // Makes new_root the root mount of the caller's namespace and moves the old root mount to
    // put_old. Both paths must be directories.
    long error = user_path_at_empty(AT_FDCWD, new_root, WALK_FOLLOW | WALK_DIRECTORY, &nw, nullptr);
    if (error)
        return error;
    error = user_path_at_empty(AT_FDCWD, put_old, WALK_FOLLOW | WALK_DIRECTORY, &old, nullptr);
    if (error)
        goto out1;
    get_fs_root(current->fs, &root);
    old_mp = lock_mount(&old);
    error = PTR_ERR(old_mp);
    if (IS_ERR(old_mp))
        goto out3;
    error = -EINVAL;
    new_mnt = real_mount(nw.mnt);
    root_mnt = real_mount(root.mnt);
    old_mnt = real_mount(old.mnt);
    // None of the mounts involved may be shared, and new_root may be neither deleted nor the
    // current root.
    if (IS_MNT_SHARED(old_mnt) || IS_MNT_SHARED(new_mnt->mnt_parent) || IS_MNT_SHARED(root_mnt->mnt_parent))
        goto out4;
    if (!check_mnt(root_mnt) || !check_mnt(new_mnt))
        goto out4;
    if (new_mnt->mnt.mnt_flags & MNT_LOCKED)
        goto out4;
    error = -ENOENT;
    if (d_unhashed(nw.dentry) && !IS_ROOT(nw.dentry))
        goto out4;
    error = -EBUSY;
    if (new_mnt == root_mnt || old_mnt == root_mnt)
        goto out4;
    error = -EINVAL;
    if (root.mnt->mnt_root != root.dentry)
        goto out4;
    if (!mnt_has_parent(root_mnt))
        goto out4;
    if (nw.mnt->mnt_root != nw.dentry)
        goto out4;
    if (!mnt_has_parent(new_mnt))
        goto out4;
    // put_old must be reachable under new_root, and new_root under the current root.
    if (!is_path_reachable(old_mnt, old.dentry, &nw))
        goto out4;
    if (!is_path_reachable(new_mnt, nw.dentry, &root))
        goto out4;
    // detach_mnt drops root_mnt's count on this entry, which could free it before new_mnt is
    // attached there.
    root_mp = root_mnt->mnt_mp;
    lock_mount_hash();
    root_mp->m_count++; // held across the detach below
    detach_mnt(new_mnt, &parent_path);
    detach_mnt(root_mnt, &root_parent);
    // MNT_LOCKED moves from the old root to the new one.
    if (root_mnt->mnt.mnt_flags & MNT_LOCKED) {
        new_mnt->mnt.mnt_flags |= MNT_LOCKED;
        root_mnt->mnt.mnt_flags &= ~MNT_LOCKED;
    }
    attach_mnt(root_mnt, old_mnt, old_mp);
    attach_mnt(new_mnt, real_mount(root_parent.mnt), root_mp);
    touch_mnt_namespace(current_mnt_ns());
    list_del_init(&new_mnt->mnt_expire);
    put_mountpoint(root_mp);
    unlock_mount_hash();
    // chroot_fs_refs moves roots and working directories from the old root to new_root after
    // mount_lock is released.
    chroot_fs_refs(&root, &nw);
    error = 0;
out4:
    unlock_mount(old_mp);
    // After success the references on the two detached places are released. On failure they were
    // never filled.
    if (!error) {
        path_put(&root_parent);
        path_put(&parent_path);
    }
out3:
    path_put(&root);
    path_put(&old);
out1:
    path_put(&nw);
    return error;
}

// A copy of the whole tree for a task that asked for its own namespace;
// the task's root and working directory move to the copies.
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct fs_struct *new_fs)
{
    BUG_ON(!ns);
    // The reference is taken first, so every return path can end with put_mnt_ns. Without
    // CLONE_NEWNS, the caller keeps that reference on the same namespace.
    atomic_inc(&ns->count);
    if (!(flags & CLONE_NEWNS))
        return ns;
    struct mnt_namespace *new_ns = alloc_mnt_ns();
    if (IS_ERR(new_ns)) {
        put_mnt_ns(ns);
        return new_ns;
    }
    struct vfsmount *rootmnt = nullptr, *pwdmnt = nullptr;
    namespace_lock();
    struct mount *old = ns->root;
    // The copy takes unbindable mounts and expiry lists with it, but not namespace-file mounts.
    struct mount *nw = copy_tree(old, old->mnt.mnt_root, CL_COPY_UNBINDABLE | CL_EXPIRE);
    if (IS_ERR(nw)) {
        namespace_unlock();
        kfree(new_ns);
        put_mnt_ns(ns);
        return (struct mnt_namespace *)nw;
    }
    new_ns->root = nw;
    // The namespace list head is put into the copies' ring just before nw, so the ring becomes the
    // new namespace's list, starting with nw.
    list_add_tail(&new_ns->list, &nw->mnt_list);
    struct mount *p = old, *q = nw;
    while (p) {
        q->mnt_ns = new_ns;
        new_ns->mounts++;
        if (new_fs) {
            if (&p->mnt == new_fs->root.mnt) {
                new_fs->root.mnt = mntget(&q->mnt);
                rootmnt = &p->mnt;
            }
            if (&p->mnt == new_fs->pwd.mnt) {
                new_fs->pwd.mnt = mntget(&q->mnt);
                pwdmnt = &p->mnt;
            }
        }
        p = next_mnt(p, old);
        q = next_mnt(q, nw);
        if (!q)
            break;
        // The copy may have skipped namespace-file mounts, so p is moved on until its root matches
        // q's.
        while (p->mnt.mnt_root != q->mnt.mnt_root)
            p = next_mnt(p, old);
    }
    namespace_unlock();
    // The old root and working-directory mounts are released only after the semaphore is dropped.
    if (rootmnt)
        mntput(rootmnt);
    if (pwdmnt)
        mntput(pwdmnt);
    put_mnt_ns(ns);
    return new_ns;
}

// ------------------------------------------------------ namespace files

static struct mnt_namespace *to_mnt_ns(struct ns_common *ns) { return container_of(ns, struct mnt_namespace, ns); }

static struct ns_common *mntns_get(struct task_struct *task)
{
    struct mnt_namespace *ns = nullptr;
    // task_lock keeps the task's nsproxy from changing while the reference is taken.
    task_lock(task);
    struct nsproxy *nsproxy = task->nsproxy;
    if (nsproxy && nsproxy->mnt_ns) {
        ns = nsproxy->mnt_ns;
        atomic_inc(&ns->count);
    }
    task_unlock(task);
    return ns ? &ns->ns : nullptr;
}

static void mntns_put(struct ns_common *ns) { put_mnt_ns(to_mnt_ns(ns)); }

// Mount namespaces carry no user namespace of their own here: every one
// belongs to the initial one.
static struct user_namespace *mntns_owner(struct ns_common *) { return &init_user_ns; }

static int mntns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
    struct fs_struct *fs = current->fs;
    struct mnt_namespace *mnt_ns = to_mnt_ns(ns);
    // The caller needs CAP_SYS_ADMIN and CAP_SYS_CHROOT. Its fs_struct must not be shared with
    // another task.
    if (!ns_capable(mntns_owner(ns), CAP_SYS_ADMIN) || !capable(CAP_SYS_CHROOT) || !capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (fs->users != 1)
        return -EINVAL;
    // The new reference is taken before the old one is dropped, so installing the namespace the
    // task already has keeps it alive.
    atomic_inc(&mnt_ns->count);
    put_mnt_ns(nsproxy->mnt_ns);
    nsproxy->mnt_ns = mnt_ns;
    struct path root = { mntget(&mnt_ns->root->mnt), dget(mnt_ns->root->mnt.mnt_root) };
    // The new root and working directory are at the top of any mount stack on the namespace root.
    while (d_mountpoint(root.dentry) && follow_down_one(&root))
        ;
    set_fs_pwd(fs, &root);
    set_fs_root(fs, &root);
    path_put(&root);
    return 0;
}

const struct proc_ns_operations mntns_operations = {
    .name = "mnt",
    .type = CLONE_NEWNS,
    .get = mntns_get,
    .put = mntns_put,
    .install = mntns_install,
    .owner = mntns_owner,
};

// Only mounts of the caller's own namespace keep a name from going away.
bool __is_local_mountpoint(struct dentry *dentry)
{
    if (!d_mountpoint(dentry))
        return false;
    struct mnt_namespace *ns = current_mnt_ns();
    if (!ns)
        return false;
    bool is_covered = false;
    // Linear scan of the namespace's list, holding the semaphore shared.
    namespace_read_lock();
    struct mount *mnt;
    list_for_each_entry(mnt, &ns->list, mnt_list) {
        is_covered = mnt->mnt_mountpoint == dentry;
        if (is_covered)
            break;
    }
    namespace_read_unlock();
    return is_covered;
}

// For filesystems that mount a subtree of what they were given: the
// throwaway namespace lets the walk cross the tree's own mounts.
struct dentry *mount_subtree(struct vfsmount *mnt, const char *name) __no_thread_safety_analysis
{
    // create_mnt_ns takes over the caller's reference on mnt, and put_mnt_ns then tears the whole
    // tree down. The looked-up path keeps its own mount and dentry references.
    struct mnt_namespace *ns = create_mnt_ns(mnt);
    if (IS_ERR(ns))
        return (struct dentry *)ns;
    struct path path;
    int err = vfs_path_lookup(mnt->mnt_root, mnt, name, WALK_FOLLOW | WALK_AUTOMOUNT, &path);
    put_mnt_ns(ns);
    if (err)
        return (struct dentry *)ERR_PTR(err);
    struct super_block *s = path.mnt->mnt_sb;
    // An active superblock reference replaces the mount reference. The dentry is returned with
    // s_umount held for write, and the caller must release it.
    atomic_inc(&s->s_active);
    mntput(path.mnt);
    down_write(&s->s_umount);
    return path.dentry;
}

extern int (*path_mount_parent)(struct path *path);

// The top of the filesystems' own sysfs directories (/sys/fs).
struct kobject *fs_kobj;

void mnt_init(void)
{
    // CF_PANIC is passed to the cache creation, and the hash tables are checked, so start-up does
    // not go on without them.
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0, CF_HWALIGN | CF_PANIC, nullptr);
    mount_hashtable = (struct hlist_head *)alloc_large_system_hash(
        "Mount-cache", sizeof(struct hlist_head), mhash_entries, 19, 0, &m_hash_shift, &m_hash_mask, 0, 0);
    mountpoint_hashtable = (struct hlist_head *)alloc_large_system_hash(
        "Mountpoint-cache", sizeof(struct hlist_head), mphash_entries, 19, 0, &mp_hash_shift, &mp_hash_mask,
        0, 0);
    if (!mount_hashtable || !mountpoint_hashtable)
        panic("Failed to allocate mount hash table\n");
    // Each table gets mask + 1 empty buckets.
    for (unsigned u = 0; u <= m_hash_mask; u++)
        INIT_HLIST_HEAD(&mount_hashtable[u]);
    for (unsigned u = 0; u <= mp_hash_mask; u++)
        INIT_HLIST_HEAD(&mountpoint_hashtable[u]);
    path_mount_parent = mount_parent_step;
    kernfs_init();
    int err = sysfs_init();
    if (err)
        printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
    fs_kobj = kobject_create_and_add("fs", nullptr);
    if (!fs_kobj)
        printk(KERN_WARNING "%s: kobj create error\n", __func__);
    // rootfs is a weak symbol; when it is absent, start-up continues without a root mount or an
    // initial namespace.
    if (!init_rootfs) {
        printk(KERN_DEBUG "start-up: %s is not in this image yet, skipped\n", "mnt_init: rootfs");
        return;
    }
    init_rootfs();
    struct file_system_type *type = get_fs_type("rootfs");
    if (!type)
        panic("Can't find rootfs type");
    struct vfsmount *mnt = vfs_kern_mount(type, 0, "rootfs", nullptr);
    put_filesystem(type);
    if (IS_ERR(mnt))
        panic("Can't create rootfs");
    // The namespace takes over the rootfs mount's reference. The extra count is the one held
    // through init_task's nsproxy.
    struct mnt_namespace *ns = create_mnt_ns(mnt);
    if (IS_ERR(ns))
        panic("Can't allocate initial namespace");
    init_task.nsproxy->mnt_ns = ns;
    atomic_inc(&ns->count);
    // A locked rootfs mount cannot be unmounted or moved, since SyS_umount and do_move_mount
    // refuse MNT_LOCKED.
    real_mount(mnt)->mnt.mnt_flags |= MNT_LOCKED;
    struct path root = { mnt, mnt->mnt_root };
    set_fs_pwd(current->fs, &root);
    set_fs_root(current->fs, &root);
}
}
