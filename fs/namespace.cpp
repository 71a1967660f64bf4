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
#include "internal.h"
#include "mount.h"

extern "C" {
struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data);
void deactivate_super(struct super_block *s);
int __sb_start_write(struct super_block *sb, int level, bool wait);
void __sb_end_write(struct super_block *sb, int level);
struct file_system_type *get_fs_type(const char *name);
void put_filesystem(struct file_system_type *fs);
int init_rootfs(void) __weak;
unsigned int proc_alloc_inum_fallback;
int proc_alloc_inum(unsigned int *inum) __weak;

seqlock_t mount_lock = { { 0 }, __SPIN_LOCK_UNLOCKED };
static DECLARE_RWSEM(namespace_sem);
static unsigned int m_hash_mask, m_hash_shift, mp_hash_mask, mp_hash_shift;
static struct hlist_head *mount_hashtable, *mountpoint_hashtable;
static struct kmem_cache *mnt_cache;
static DEFINE_IDA(mnt_id_ida);
static DEFINE_SPINLOCK(mnt_id_lock);
static int mnt_id_start;
static unsigned long mhash_entries, mphash_entries;
static u64 event;
static atomic64_t mnt_ns_seq;
unsigned int sysctl_mount_max = 100000;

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

static struct hlist_head *m_hash(struct vfsmount *mnt, struct dentry *dentry)
{
    unsigned long tmp = (unsigned long)mnt / 64 + (unsigned long)dentry / 64;
    tmp = tmp + (tmp >> m_hash_shift);
    return &mount_hashtable[tmp & m_hash_mask];
}

static struct hlist_head *mp_hash(struct dentry *dentry)
{
    unsigned long tmp = (unsigned long)dentry / 64;
    tmp = tmp + (tmp >> mp_hash_shift);
    return &mountpoint_hashtable[tmp & mp_hash_mask];
}

void lock_mount_hash(void) __no_thread_safety_analysis { write_seqlock(&mount_lock); }
void unlock_mount_hash(void) __no_thread_safety_analysis { write_sequnlock(&mount_lock); }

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

static void mnt_free_id(struct mount *mnt)
{
    int id = mnt->mnt_id;
    spin_lock(&mnt_id_lock);
    ida_remove(&mnt_id_ida, id);
    if (mnt_id_start > id)
        mnt_id_start = id;
    spin_unlock(&mnt_id_lock);
}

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
    return mnt;
}

static void free_vfsmnt(struct mount *mnt)
{
    kfree_const(mnt->mnt_devname);
    kmem_cache_free(mnt_cache, mnt);
}

static void delayed_free_vfsmnt(struct rcu_head *head)
{
    free_vfsmnt(container_of(head, struct mount, mnt_rcu));
}

struct vfsmount *mntget(struct vfsmount *mnt)
{
    if (mnt)
        atomic_inc(&real_mount(mnt)->mnt_count);
    return mnt;
}

static void cleanup_mnt(struct mount *mnt)
{
    WARN_ON(atomic_read(&mnt->mnt_writers));
    dput(mnt->mnt.mnt_root);
    deactivate_super(mnt->mnt.mnt_sb);
    mnt_free_id(mnt);
    if (call_rcu_sched)
        call_rcu_sched(&mnt->mnt_rcu, delayed_free_vfsmnt);
    else
        free_vfsmnt(mnt);
}

static void umount_mnt(struct mount *mnt);

static void mntput_no_expire(struct mount *mnt)
{
    rcu_read_lock();
    if (atomic_dec_return(&mnt->mnt_count) > 0 || (mnt->mnt_ns && !IS_ERR(mnt->mnt_ns))) {
        rcu_read_unlock();
        return;
    }
    lock_mount_hash();
    if (atomic_read(&mnt->mnt_count) || (mnt->mnt.mnt_flags & MNT_DOOMED)) {
        rcu_read_unlock();
        unlock_mount_hash();
        return;
    }
    mnt->mnt.mnt_flags |= MNT_DOOMED;
    rcu_read_unlock();
    list_del(&mnt->mnt_instance);
    struct list_head *p, *n;
    list_for_each_safe(p, n, &mnt->mnt_mounts) {
        struct mount *child = list_entry(p, struct mount, mnt_child);
        umount_mnt(child);
    }
    unlock_mount_hash();
    // No task work on this kernel yet: the release runs here.
    cleanup_mnt(mnt);
}

void mntput(struct vfsmount *mnt)
{
    if (mnt) {
        struct mount *m = real_mount(mnt);
        if (unlikely(m->mnt_expiry_mark))
            m->mnt_expiry_mark = 0;
        mntput_no_expire(m);
    }
}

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
    if (bastard->mnt_flags & MNT_SYNC_UMOUNT) {
        atomic_dec(&mnt->mnt_count);
        return 1;
    }
    return -1;
}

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

static bool __mnt_is_readonly(struct vfsmount *mnt)
{
    return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & MS_RDONLY);
}

int __mnt_want_write(struct vfsmount *m)
{
    struct mount *mnt = real_mount(m);
    atomic_inc(&mnt->mnt_writers);
    smp_mb();
    while (READ_ONCE(mnt->mnt.mnt_flags) & MNT_WRITE_HOLD)
        barrier();
    smp_rmb();
    if (m->mnt_sb->s_readonly_remount || __mnt_is_readonly(m)) {
        atomic_dec(&mnt->mnt_writers);
        return -EROFS;
    }
    return 0;
}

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

int mnt_clone_write(struct vfsmount *mnt)
{
    if (__mnt_is_readonly(mnt))
        return -EROFS;
    atomic_inc(&real_mount(mnt)->mnt_writers);
    return 0;
}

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
    if (!err) {
        sb->s_readonly_remount = 1;
        smp_wmb();
    }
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
    if (!nw)
        nw = (struct mountpoint *)kmalloc(sizeof(*nw), GFP_KERNEL);
    if (!nw)
        return (struct mountpoint *)ERR_PTR(-ENOMEM);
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
done:
    kfree(nw);
    return mp;
}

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
    hlist_add_head_rcu(&mnt->mnt_hash, m_hash(&parent->mnt, mnt->mnt_mountpoint));
    list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
}

void attach_mnt(struct mount *mnt, struct mount *parent, struct mountpoint *mp)
{
    mnt_set_mountpoint(parent, mp, mnt);
    __attach_mnt(mnt, parent);
}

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
    mnt->mnt_ex_mountpoint = mnt->mnt_mountpoint;
    unhash_mnt(mnt);
}

// Detach one mount with no children from the tree, for kernel users and
// for the unmount of a leaf.
void detach_mnt_simple(struct mount *mnt)
{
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
    struct mount *mnt = real_mount(p->mnt);
    if (!mnt_has_parent(mnt))
        return 0;
    p->dentry = mnt->mnt_mountpoint;
    p->mnt = &mnt->mnt_parent->mnt;
    return 1;
}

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

struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data)
{
    if (!type)
        return (struct vfsmount *)ERR_PTR(-ENODEV);
    struct mount *mnt = alloc_vfsmnt(name);
    if (!mnt)
        return (struct vfsmount *)ERR_PTR(-ENOMEM);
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
    list_add_tail(&mnt->mnt_instance, &root->d_sb->s_mounts);
    unlock_mount_hash();
    return &mnt->mnt;
}

struct vfsmount *kern_mount_data(struct file_system_type *type, void *data)
{
    struct vfsmount *mnt = vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
    if (!IS_ERR(mnt))
        real_mount(mnt)->mnt_ns = MNT_NS_INTERNAL;
    return mnt;
}

void kern_unmount(struct vfsmount *mnt)
{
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
    struct mnt_namespace *ns = parent->mnt_ns;
    if (ns && !IS_ERR(ns) && ns->mounts + 1 > sysctl_mount_max)
        return -ENOSPC;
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
    put_mountpoint(mp);
    event++;
    unlock_mount_hash();
    return 0;
}

struct mnt_namespace *alloc_mnt_ns(void)
{
    struct mnt_namespace *ns = (struct mnt_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
    if (!ns)
        return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
    if (proc_alloc_inum) {
        int ret = proc_alloc_inum(&ns->ns_inum);
        if (ret) {
            kfree(ns);
            return (struct mnt_namespace *)ERR_PTR(ret);
        }
    }
    ns->seq = atomic64_add_return(1, &mnt_ns_seq);
    atomic_set(&ns->count, 1);
    INIT_LIST_HEAD(&ns->list);
    init_waitqueue_head(&ns->poll);
    return ns;
}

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

// Tears a namespace down: its mounts leave the tree leaf first.
void put_mnt_ns(struct mnt_namespace *ns)
{
    if (!atomic_dec_and_test(&ns->count))
        return;
    down_write(&namespace_sem);
    while (!list_empty(&ns->list)) {
        struct mount *leaf = nullptr;
        struct list_head *l;
        list_for_each(l, &ns->list) {
            struct mount *m = list_entry(l, struct mount, mnt_list);
            if (list_empty(&m->mnt_mounts)) {
                leaf = m;
                break;
            }
        }
        if (!leaf)
            break;
        detach_mnt_simple(leaf);
        mntput(&leaf->mnt);
    }
    up_write(&namespace_sem);
    kfree(ns);
}

void namespace_lock(void) __no_thread_safety_analysis { down_write(&namespace_sem); }
void namespace_unlock(void) __no_thread_safety_analysis { up_write(&namespace_sem); }

extern int (*path_mount_parent)(struct path *path);

// The top of the filesystems' own sysfs directories (/sys/fs).
struct kobject *fs_kobj;

void mnt_init(void)
{
    mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct mount), 0, CF_HWALIGN | CF_PANIC, nullptr);
    mount_hashtable = (struct hlist_head *)alloc_large_system_hash(
        "Mount-cache", sizeof(struct hlist_head), mhash_entries, 19, 0, &m_hash_shift, &m_hash_mask, 0, 0);
    mountpoint_hashtable = (struct hlist_head *)alloc_large_system_hash(
        "Mountpoint-cache", sizeof(struct hlist_head), mphash_entries, 19, 0, &mp_hash_shift, &mp_hash_mask,
        0, 0);
    if (!mount_hashtable || !mountpoint_hashtable)
        panic("Failed to allocate mount hash table\n");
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
    struct mnt_namespace *ns = create_mnt_ns(mnt);
    if (IS_ERR(ns))
        panic("Can't allocate initial namespace");
    init_task.nsproxy->mnt_ns = ns;
    atomic_inc(&ns->count);
    real_mount(mnt)->mnt.mnt_flags |= MNT_LOCKED;
    struct path root = { mnt, mnt->mnt_root };
    set_fs_pwd(current->fs, &root);
    set_fs_root(current->fs, &root);
}
}
