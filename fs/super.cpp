// Superblocks: search-or-create, the mount helpers, the two reference
// counts and teardown, anonymous device numbers, the cache shrinker,
// remounting and the three freeze levels.
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/idr.h>
#include <karvo/kdev_t.h>
#include <karvo/kernel.h>
#include <karvo/list.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/wait.h>
#include <karvo/workqueue.h>
#include "internal.h"
#include "mount.h"

extern "C" {
// Weakly bound helpers; every call below tests the function pointer first, so each step is skipped
// when the helper is not linked in.
int sync_filesystem(struct super_block *sb) __weak;
void fsnotify_unmount_inodes(struct super_block *sb) __weak;
int register_shrinker(struct shrinker *shrinker) __weak;
void unregister_shrinker(struct shrinker *shrinker) __weak;
extern struct backing_dev_info noop_backing_dev_info __weak;
void get_filesystem(struct file_system_type *fs);
void put_filesystem(struct file_system_type *fs);
// Percentage applied to the reclaimable count in super_cache_count; at 100 the count passes
// through unchanged.
int sysctl_vfs_cache_pressure = 100;

// Every superblock that sget_userns set up is on this list, protected by sb_lock, until its last
// passive reference (s_count) goes in __put_super.
static LIST_HEAD(super_blocks);
static DEFINE_SPINLOCK(sb_lock);
static DEFINE_IDA(unnamed_dev_ida);
static DEFINE_SPINLOCK(unnamed_dev_lock);
// Lowest anonymous minor to try next; starting at 1 keeps the first id handed out at or above 1,
// and free_anon_bdev lowers it so freed ids are reused first.
static int unnamed_dev_start = 1;

// Lock names for the per-level writer semaphores, indexed as alloc_super initialises them.
static const char *const sb_writers_name[SB_FREEZE_LEVELS] = { "sb_writers", "sb_pagefaults", "sb_internal" };
// All-null operations installed by alloc_super so s_op is never null before the filesystem sets
// its own.
static const struct super_operations default_op = {};

// Reports how many objects the shrinker could reclaim: filesystem-private objects plus dentry and
// inode LRU lengths, scaled by the cache pressure.
static unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc)
{
    struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
    long total = 0;
    if (sb->s_op && sb->s_op->nr_cached_objects)
        total = sb->s_op->nr_cached_objects(sb, sc);
    total += READ_ONCE(sb->s_dentry_lru.nr_items);
    total += READ_ONCE(sb->s_inode_lru.nr_items);
    long p = sysctl_vfs_cache_pressure;
    // Dividing first avoids overflowing total * p; with total 250 and p 50 this gives 2*50 +
    // 50*50/100 = 125.
    return (unsigned long)(total / 100 * p + (total % 100) * p / 100);
}

// Non-blocking read lock that succeeds only for a superblock still hashed in its type's list, with
// a root and MS_BORN set; on true the caller holds s_umount for reading and must up_read it.
static bool trylock_super(struct super_block *sb) __no_thread_safety_analysis
{
    if (down_read_trylock(&sb->s_umount)) {
        if (!hlist_unhashed(&sb->s_instances) && sb->s_root && (sb->s_flags & MS_BORN))
            return true;
        up_read(&sb->s_umount);
    }
    return false;
}

// Computes n * count / total without forming n * count; n 128, total 1001, count 500 gives 0 +
// 64000/1001 = 63.
static unsigned long share(unsigned long n, unsigned long total, unsigned long count)
{
    return (n / total) * count + ((n % total) * count) / total;
}

static unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc)
    __no_thread_safety_analysis
{
    struct super_block *sb = container_of(shrink, struct super_block, s_shrink);
    // Without __GFP_FS the allocation that triggered reclaim must not re-enter filesystem code,
    // and a superblock whose lock is busy or that is dying is skipped instead of waited on.
    if (!(sc->gfp_mask & __GFP_FS))
        return SHRINK_STOP;
    if (!trylock_super(sb))
        return SHRINK_STOP;
    long fs_objects = 0;
    if (sb->s_op->nr_cached_objects)
        fs_objects = sb->s_op->nr_cached_objects(sb, sc);
    unsigned long inodes = READ_ONCE(sb->s_inode_lru.nr_items);
    unsigned long dentries = READ_ONCE(sb->s_dentry_lru.nr_items);
    // The extra 1 keeps the divisor in share nonzero when all three caches are empty.
    unsigned long total = dentries + inodes + fs_objects + 1;
    unsigned long n = sc->nr_to_scan;
    unsigned long dshare = share(n, total, dentries), ishare = share(n, total, inodes);
    unsigned long fshare = share(n, total, fs_objects);
    // Dentries pin inodes: they go first.
    sc->nr_to_scan = dshare + 1;
    unsigned long freed = prune_dcache_sb(sb, sc);
    sc->nr_to_scan = ishare + 1;
    freed += prune_icache_sb(sb, sc);
    // fshare can only be nonzero when fs_objects was, which needs nr_cached_objects, so
    // free_cached_objects is reached only for filesystems that report private objects.
    if (fshare) {
        sc->nr_to_scan = fshare + 1;
        freed += sb->s_op->free_cached_objects(sb, sc);
    }
    up_read(&sb->s_umount);
    return freed;
}

static void list_lru_init_fs(struct list_lru *lru)
{
    spin_lock_init(&lru->lock);
    INIT_LIST_HEAD(&lru->list);
    lru->nr_items = 0;
}

// Final stage of teardown, run from a workqueue: frees each freeze level's semaphore, then the
// superblock itself.
static void destroy_super_work(struct work_struct *work)
{
    struct super_block *s = container_of(work, struct super_block, destroy_work);
    for (int i = 0; i < SB_FREEZE_LEVELS; i++)
        percpu_free_rwsem(&s->s_writers.rw_sem[i]);
    kfree(s);
}

// Runs after an RCU-sched grace period and moves the rest of the freeing into process context.
static void destroy_super_rcu(struct rcu_head *head)
{
    struct super_block *s = container_of(head, struct super_block, rcu);
    INIT_WORK(&s->destroy_work, destroy_super_work);
    schedule_work(&s->destroy_work);
}

// Expects no mounts to remain; the option strings go at once, the structure only after the grace
// period, or immediately when call_rcu_sched is not available.
static void destroy_super(struct super_block *s)
{
    WARN_ON(!list_empty(&s->s_mounts));
    kfree(s->s_subtype);
    kfree(s->s_options);
    if (call_rcu_sched)
        call_rcu_sched(&s->rcu, destroy_super_rcu);
    else
        destroy_super_work(&s->destroy_work);
}

// Returns a fresh superblock with s_umount write-held, one passive (s_count) and one active
// reference, empty lists and LRUs, and the shrinker callbacks filled in but not yet registered; a
// failure initialising any freeze semaphore frees the ones already set up and returns null.
static struct super_block *alloc_super(struct file_system_type *type, int flags, struct user_namespace *user_ns)
    __no_thread_safety_analysis
{
    struct super_block *s = (struct super_block *)kzalloc(sizeof(*s), GFP_USER);
    if (!s)
        return nullptr;
    INIT_LIST_HEAD(&s->s_mounts);
    s->s_user_ns = user_ns;
    for (int i = 0; i < SB_FREEZE_LEVELS; i++) {
        if (__percpu_init_rwsem(&s->s_writers.rw_sem[i], sb_writers_name[i], nullptr) < 0) {
            for (int j = 0; j < i; j++)
                percpu_free_rwsem(&s->s_writers.rw_sem[j]);
            kfree(s);
            return nullptr;
        }
    }
    init_waitqueue_head(&s->s_writers.wait_unfrozen);
    s->s_bdi = &noop_backing_dev_info;
    s->s_flags = flags & ~MS_SUBMOUNT;
    INIT_HLIST_NODE(&s->s_instances);
    s->s_anon_dentries.first = nullptr;
    mutex_init(&s->s_sync_lock);
    INIT_LIST_HEAD(&s->s_inodes);
    spin_lock_init(&s->s_inode_list_lock);
    INIT_LIST_HEAD(&s->s_inodes_wb);
    spin_lock_init(&s->s_inode_wblist_lock);
    list_lru_init_fs(&s->s_dentry_lru);
    list_lru_init_fs(&s->s_inode_lru);
    init_rwsem(&s->s_umount);
    down_write(&s->s_umount);
    s->s_count = 1;
    atomic_set(&s->s_active, 1);
    mutex_init(&s->s_vfs_rename_mutex);
    mutex_init(&s->s_dquot_dqio_mutex);
    s->s_op = &default_op;
    s->s_time_gran = 1000000000;
    s->cleancache_poolid = -1;
    s->s_shrink.seeks = 2;
    s->s_shrink.scan_objects = super_cache_scan;
    s->s_shrink.count_objects = super_cache_count;
    s->s_shrink.batch = 1024;
    s->s_shrink.flags = 3;
    s->s_maxbytes = 0x7fffffff;
    return s;
}

// Drops a passive reference with sb_lock held; the last one unlinks the superblock from
// super_blocks and starts its teardown.
static void __put_super(struct super_block *s) __requires(&sb_lock)
{
    if (!--s->s_count) {
        list_del_init(&s->s_list);
        destroy_super(s);
    }
}

static void put_super(struct super_block *sb)
{
    spin_lock(&sb_lock);
    __put_super(sb);
    spin_unlock(&sb_lock);
}

// Caller holds s_umount for writing. Dropping the last active reference unregisters the shrinker
// and calls kill_sb, which must release s_umount as generic_shutdown_super does; otherwise the
// lock is released here.
void deactivate_locked_super(struct super_block *s) __no_thread_safety_analysis
{
    struct file_system_type *fs = s->s_type;
    if (atomic_dec_and_test(&s->s_active)) {
        if (unregister_shrinker)
            unregister_shrinker(&s->s_shrink);
        fs->kill_sb(s);
        put_filesystem(fs);
        put_super(s);
    } else {
        up_write(&s->s_umount);
    }
}

// Drops an active reference without the lock while more than one remains, e.g. 3 to 2; only the
// last one takes s_umount and goes through deactivate_locked_super. A lost cmpxchg race simply
// rereads the count.
void deactivate_super(struct super_block *s) __no_thread_safety_analysis
{
    for (;;) {
        int v = atomic_read(&s->s_active);
        if (v <= 1)
            break;
        if (atomic_cmpxchg(&s->s_active, v, v - 1) == v)
            return;
    }
    down_write(&s->s_umount);
    deactivate_locked_super(s);
}

// Adds an active reference unless the count is already 0, so a superblock that has begun dying is
// never revived.
static bool inc_active_not_zero(atomic_t *v)
{
    for (;;) {
        int c = atomic_read(v);
        if (!c)
            return false;
        if (atomic_cmpxchg(v, c, c + 1) == c)
            return true;
    }
}

// Entered with sb_lock held; returns with it released.
static int grab_super(struct super_block *s) __no_thread_safety_analysis
{
    // The passive reference keeps the structure alive while this sleeps on s_umount with sb_lock
    // dropped. A 1 return leaves s_umount write-held and an active reference taken; 0 means the
    // superblock died and the caller must rescan.
    s->s_count++;
    spin_unlock(&sb_lock);
    down_write(&s->s_umount);
    if ((s->s_flags & MS_BORN) && inc_active_not_zero(&s->s_active)) {
        put_super(s);
        return 1;
    }
    up_write(&s->s_umount);
    put_super(s);
    return 0;
}

// Caller holds s_umount for writing, and it is released at the end. The dentry cache is emptied
// before inodes are evicted, and unhashing from fs_supers makes sget and the iterators skip this
// superblock from then on.
void generic_shutdown_super(struct super_block *sb) __no_thread_safety_analysis
{
    const struct super_operations *sop = sb->s_op;
    if (sb->s_root) {
        shrink_dcache_for_umount(sb);
        if (sync_filesystem)
            (void)sync_filesystem(sb);
        sb->s_flags &= ~MS_ACTIVE;
        if (fsnotify_unmount_inodes)
            fsnotify_unmount_inodes(sb);
        evict_inodes(sb);
        if (sb->s_dio_done_wq) {
            destroy_workqueue(sb->s_dio_done_wq);
            sb->s_dio_done_wq = nullptr;
        }
        if (sop->put_super)
            sop->put_super(sb);
        if (!list_empty(&sb->s_inodes))
            printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
                   sb->s_id);
    }
    spin_lock(&sb_lock);
    hlist_del_init(&sb->s_instances);
    spin_unlock(&sb_lock);
    up_write(&sb->s_umount);
}

struct super_block *sget_userns(struct file_system_type *type, int (*test)(struct super_block *, void *),
                                int (*set)(struct super_block *, void *), int flags,
                                struct user_namespace *user_ns, void *data) __no_thread_safety_analysis
{
    struct super_block *s = nullptr;
    int err;
    // Kernel-internal mounts, submounts and filesystems marked FS_USERNS_MOUNT skip the
    // CAP_SYS_ADMIN check.
    if (!(flags & (MS_KERNMOUNT | MS_SUBMOUNT)) && !(type->fs_flags & FS_USERNS_MOUNT) && !capable(CAP_SYS_ADMIN))
        return (struct super_block *)ERR_PTR(-EPERM);
retry:
    spin_lock(&sb_lock);
    // With test null no sharing is attempted and every call creates a new superblock.
    if (test) {
        struct hlist_node *n;
        hlist_for_each(n, &type->fs_supers) {
            struct super_block *old = hlist_entry(n, struct super_block, s_instances);
            if (!test(old, data))
                continue;
            // A match owned by another user namespace cannot be shared, so the call fails with
            // -EBUSY instead of falling back to a new superblock.
            if (user_ns != old->s_user_ns) {
                spin_unlock(&sb_lock);
                if (s) {
                    up_write(&s->s_umount);
                    destroy_super(s);
                }
                return (struct super_block *)ERR_PTR(-EBUSY);
            }
            // A failed grab released sb_lock and the list may have changed, so the scan restarts
            // from the top.
            if (!grab_super(old))
                goto retry;
            // A superblock allocated on an earlier pass is discarded once an existing one is found
            // after all.
            if (s) {
                up_write(&s->s_umount);
                destroy_super(s);
            }
            return old;
        }
    }
    // Allocation happens with sb_lock dropped, so the scan is repeated before the new superblock
    // is used, in case a matching one was added meanwhile.
    if (!s) {
        spin_unlock(&sb_lock);
        s = alloc_super(type, flags & ~MS_SUBMOUNT, user_ns);
        if (!s)
            return (struct super_block *)ERR_PTR(-ENOMEM);
        goto retry;
    }
    // set runs under sb_lock and must not sleep; on failure the new superblock is torn down and
    // its error returned.
    err = set(s, data);
    if (err) {
        spin_unlock(&sb_lock);
        up_write(&s->s_umount);
        destroy_super(s);
        return (struct super_block *)ERR_PTR(err);
    }
    s->s_type = type;
    strlcpy(s->s_id, type->name, sizeof(s->s_id));
    // Both links are made before sb_lock is released, so finders see a superblock that already has
    // its type and id. Either way the result comes back with s_umount write-held.
    list_add_tail(&s->s_list, &super_blocks);
    hlist_add_head(&s->s_instances, &type->fs_supers);
    spin_unlock(&sb_lock);
    get_filesystem(type);
    if (register_shrinker)
        (void)register_shrinker(&s->s_shrink);
    return s;
}

struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
                         int (*set)(struct super_block *, void *), int flags, void *data)
{
    // Unlike sget_userns, this has no FS_USERNS_MOUNT exception and passes a null user namespace.
    if (!(flags & (MS_KERNMOUNT | MS_SUBMOUNT)) && !capable(CAP_SYS_ADMIN))
        return (struct super_block *)ERR_PTR(-EPERM);
    return sget_userns(type, test, set, flags, nullptr, data);
}

int get_anon_bdev(dev_t *p)
{
    int dev, error;
retry:
    // Preloads the IDA outside the spinlock; -EAGAIN below means the preload was used up by a
    // racing caller and the sequence starts over, while any other failure is reported as -EAGAIN.
    if (ida_pre_get(&unnamed_dev_ida, GFP_ATOMIC) == 0)
        return -ENOMEM;
    spin_lock(&unnamed_dev_lock);
    error = ida_get_new_above(&unnamed_dev_ida, unnamed_dev_start, &dev);
    if (!error)
        unnamed_dev_start = dev + 1;
    spin_unlock(&unnamed_dev_lock);
    if (error == -EAGAIN)
        goto retry;
    if (error)
        return -EAGAIN;
    // An id beyond the minor number range is given back and the hint lowered so it is not skipped
    // later, and the call fails with -EMFILE.
    if (dev >= (1 << MINORBITS)) {
        spin_lock(&unnamed_dev_lock);
        ida_remove(&unnamed_dev_ida, dev);
        if (unnamed_dev_start > dev)
            unnamed_dev_start = dev;
        spin_unlock(&unnamed_dev_lock);
        return -EMFILE;
    }
    *p = MKDEV(0, dev);
    return 0;
}

void free_anon_bdev(dev_t dev)
{
    int slot = (int)MINOR(dev);
    spin_lock(&unnamed_dev_lock);
    ida_remove(&unnamed_dev_ida, slot);
    // With the hint at 10, freeing minor 4 sets it to 4, so the next get_anon_bdev tries from
    // there.
    if (slot < unnamed_dev_start)
        unnamed_dev_start = slot;
    spin_unlock(&unnamed_dev_lock);
}

int set_anon_super(struct super_block *s, void *) { return get_anon_bdev(&s->s_dev); }

void kill_anon_super(struct super_block *sb)
{
    // The device number is read first so it can be released after shutdown has finished with the
    // superblock.
    dev_t dev = sb->s_dev;
    generic_shutdown_super(sb);
    free_anon_bdev(dev);
}

void kill_litter_super(struct super_block *sb)
{
    // The root's dentry tree is dropped before the generic shutdown runs.
    if (sb->s_root)
        d_genocide(sb->s_root);
    kill_anon_super(sb);
}

typedef int (*fill_super_t)(struct super_block *, void *, int);

struct dentry *mount_nodev(struct file_system_type *type, int flags, void *data, fill_super_t fill_super)
{
    // A null test gives each mount its own superblock with an anonymous device number. On fill
    // failure the single active reference drops and kill_sb tears it down.
    struct super_block *s = sget(type, nullptr, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return (struct dentry *)s;
    int error = fill_super(s, data, flags & MS_SILENT ? 1 : 0);
    if (error) {
        deactivate_locked_super(s);
        return (struct dentry *)ERR_PTR(error);
    }
    s->s_flags |= MS_ACTIVE;
    // Returns the root with s_umount still write-held; mount_fs releases it.
    return dget(s->s_root);
}

int do_remount_sb(struct super_block *sb, int flags, void *data, int force);

// Matches any existing superblock of the type, so mount_single keeps at most one per type.
static int compare_single(struct super_block *, void *) { return 1; }

// A later mount asks for options on the one shared superblock; when the
// remount refuses them the mount fails instead of pretending it got them.
struct dentry *mount_single(struct file_system_type *type, int flags, void *data, fill_super_t fill_super)
{
    struct super_block *s = sget(type, compare_single, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return (struct dentry *)s;
    // A null root marks a superblock that sget has just created; one that already has a root is
    // shared and only remounted with the new options.
    if (!s->s_root) {
        int error = fill_super(s, data, flags & MS_SILENT ? 1 : 0);
        if (error) {
            deactivate_locked_super(s);
            return (struct dentry *)ERR_PTR(error);
        }
        s->s_flags |= MS_ACTIVE;
    } else {
        int error = do_remount_sb(s, flags, data, 0);
        if (error) {
            deactivate_locked_super(s);
            return (struct dentry *)ERR_PTR(error);
        }
    }
    return dget(s->s_root);
}

// Setting MS_BORN is what lets trylock_super, grab_super, iterate_supers and user_get_super accept
// the superblock; the s_umount write lock held since alloc_super is released only after that.
struct dentry *mount_fs(struct file_system_type *type, int flags, const char *name, void *data)
    __no_thread_safety_analysis
{
    struct dentry *root = type->mount(type, flags, name, data);
    if (IS_ERR(root))
        return root;
    struct super_block *sb = root->d_sb;
    BUG_ON(!sb);
    // An empty s_bdi is the filesystem's fault only once the shared no-op
    // backing device exists to fall back on.
    WARN_ON(&noop_backing_dev_info && !sb->s_bdi);
    sb->s_flags |= MS_BORN;
    WARN((sb->s_maxbytes < 0), "%s set sb->s_maxbytes to negative value (%lld)\n", type->name,
         sb->s_maxbytes);
    up_write(&sb->s_umount);
    return root;
}

// Calls f on each live superblock under a read lock on s_umount. The passive reference on the
// current entry keeps its list link valid while sb_lock is dropped, and the previous entry's
// reference is released only after sb_lock is retaken.
void iterate_supers(void (*f)(struct super_block *, void *), void *arg) __no_thread_safety_analysis
{
    struct super_block *p = nullptr;
    spin_lock(&sb_lock);
    struct list_head *l;
    list_for_each(l, &super_blocks) {
        struct super_block *sb = list_entry(l, struct super_block, s_list);
        if (hlist_unhashed(&sb->s_instances))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        down_read(&sb->s_umount);
        if (sb->s_root && (sb->s_flags & MS_BORN))
            f(sb, arg);
        up_read(&sb->s_umount);
        spin_lock(&sb_lock);
        if (p)
            __put_super(p);
        p = sb;
    }
    if (p)
        __put_super(p);
    spin_unlock(&sb_lock);
}

// The superblock mounted from a device number, read-held and referenced;
// the old ustat call finds its filesystem this way.
struct super_block *user_get_super(dev_t dev) __no_thread_safety_analysis
{
    spin_lock(&sb_lock);
rescan:
    struct list_head *l;
    list_for_each(l, &super_blocks) {
        struct super_block *sb = list_entry(l, struct super_block, s_list);
        if (hlist_unhashed(&sb->s_instances) || sb->s_dev != dev)
            continue;
        // The passive reference keeps the superblock valid while this waits on s_umount.
        sb->s_count++;
        spin_unlock(&sb_lock);
        down_read(&sb->s_umount);
        if (sb->s_root && (sb->s_flags & MS_BORN))
            return sb;
        up_read(&sb->s_umount);
        // It died while we waited; the list may have changed under us.
        spin_lock(&sb_lock);
        __put_super(sb);
        goto rescan;
    }
    spin_unlock(&sb_lock);
    return nullptr;
}

void drop_super(struct super_block *sb) __no_thread_safety_analysis
{
    up_read(&sb->s_umount);
    put_super(sb);
}

int __sb_start_write(struct super_block *sb, int level, bool wait)
{
    // Levels are 1-based: level n uses rw_sem[n-1], the same mapping sb_wait_write uses, so
    // freeze_super's write lock on a level blocks new readers of it. With wait false the result is
    // the trylock's 1 or 0.
    struct percpu_rw_semaphore *sem = &sb->s_writers.rw_sem[level - 1];
    if (wait) {
        percpu_down_read(sem);
        return 1;
    }
    return percpu_down_read_trylock(sem);
}

void __sb_end_write(struct super_block *sb, int level) { percpu_up_read(&sb->s_writers.rw_sem[level - 1]); }

static void sb_wait_write(struct super_block *sb, int level)
{
    percpu_down_write(&sb->s_writers.rw_sem[level - 1]);
}

// Releases every level's write lock; callers use it only when freeze_super has write-locked all of
// them.
static void sb_freeze_unlock(struct super_block *sb)
{
    for (int level = SB_FREEZE_LEVELS - 1; level >= 0; level--)
        percpu_up_write(&sb->s_writers.rw_sem[level]);
}

// Takes an active reference that stays held while frozen and is dropped by thaw_super or by the
// failure paths here. A superblock not yet born is left alone but still returns 0.
int freeze_super(struct super_block *sb) __no_thread_safety_analysis
{
    atomic_inc(&sb->s_active);
    down_write(&sb->s_umount);
    if (sb->s_writers.frozen != SB_UNFROZEN) {
        deactivate_locked_super(sb);
        return -EBUSY;
    }
    if (!(sb->s_flags & MS_BORN)) {
        deactivate_locked_super(sb);
        return 0;
    }
    // A read-only superblock is marked frozen without taking any writer lock, which is why
    // thaw_super skips sb_freeze_unlock for it.
    if (sb->s_flags & MS_RDONLY) {
        sb->s_writers.frozen = SB_FREEZE_COMPLETE;
        up_write(&sb->s_umount);
        return 0;
    }
    // Each level is published in frozen before waiting for its writers to drain. s_umount is
    // dropped only during the first wait and held from then on.
    sb->s_writers.frozen = SB_FREEZE_WRITE;
    up_write(&sb->s_umount);
    sb_wait_write(sb, SB_FREEZE_WRITE);
    down_write(&sb->s_umount);
    sb->s_writers.frozen = SB_FREEZE_PAGEFAULT;
    sb_wait_write(sb, SB_FREEZE_PAGEFAULT);
    if (sync_filesystem)
        (void)sync_filesystem(sb);
    sb->s_writers.frozen = SB_FREEZE_FS;
    sb_wait_write(sb, SB_FREEZE_FS);
    if (sb->s_op->freeze_fs) {
        int ret = sb->s_op->freeze_fs(sb);
        // On failure all three levels are released, waiters are woken and the reference is
        // dropped, leaving the superblock unfrozen.
        if (ret) {
            printk(KERN_ERR "VFS:Filesystem freeze failed\n");
            sb->s_writers.frozen = SB_UNFROZEN;
            sb_freeze_unlock(sb);
            wake_up_all(&sb->s_writers.wait_unfrozen);
            deactivate_locked_super(sb);
            return ret;
        }
    }
    sb->s_writers.frozen = SB_FREEZE_COMPLETE;
    up_write(&sb->s_umount);
    return 0;
}

int thaw_super(struct super_block *sb) __no_thread_safety_analysis
{
    down_write(&sb->s_umount);
    // Only a complete freeze can be thawed; an in-progress or absent one gives -EINVAL.
    if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
        up_write(&sb->s_umount);
        return -EINVAL;
    }
    if (sb->s_flags & MS_RDONLY) {
        sb->s_writers.frozen = SB_UNFROZEN;
        goto out;
    }
    if (sb->s_op->unfreeze_fs) {
        int error = sb->s_op->unfreeze_fs(sb);
        // A failed unfreeze leaves the superblock frozen with its writer locks and the freeze
        // reference still held.
        if (error) {
            printk(KERN_ERR "VFS:Filesystem thaw failed\n");
            up_write(&sb->s_umount);
            return error;
        }
    }
    sb->s_writers.frozen = SB_UNFROZEN;
    sb_freeze_unlock(sb);
out:
    wake_up_all(&sb->s_writers.wait_unfrozen);
    // Drops the active reference taken by freeze_super; this also releases s_umount unless it was
    // the last reference.
    deactivate_locked_super(sb);
    return 0;
}

bool bdev_read_only(struct block_device *bdev) __weak;
void invalidate_bdev(struct block_device *bdev) __weak;

// The callers shown hold s_umount for writing. A frozen superblock is refused, as is a read-write
// remount of a read-only block device.
int do_remount_sb(struct super_block *sb, int sb_flags, void *data, int force)
{
    if (sb->s_writers.frozen != SB_UNFROZEN)
        return -EBUSY;
    if (!(sb_flags & MS_RDONLY) && sb->s_bdev && bdev_read_only && bdev_read_only(sb->s_bdev))
        return -EACCES;
    // Set only for a read-write to read-only transition; remounting an already read-only
    // superblock as read-only leaves it 0.
    int remount_ro = (sb_flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY);
    shrink_dcache_sb(sb);
    if (remount_ro) {
        if (force) {
            // A forced remount marks the transition without the preparation step; the barrier
            // orders the mark before the work that follows.
            sb->s_readonly_remount = 1;
            smp_wmb();
        } else {
            int retval = sb_prepare_remount_readonly(sb);
            if (retval)
                return retval;
        }
    }
    if (sb->s_op->remount_fs) {
        int retval = sb->s_op->remount_fs(sb, &sb_flags, (char *)data);
        if (retval) {
            // An unforced failure clears the read-only mark and returns; a forced one warns and
            // applies the new flags anyway.
            if (!force) {
                sb->s_readonly_remount = 0;
                return retval;
            }
            WARN(1, "forced remount of a %s fs returned %i\n", sb->s_type->name, retval);
        }
    }
    // Only bits in MS_RMT_MASK come from the request. The barrier orders the new flags before
    // s_readonly_remount is cleared.
    sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (sb_flags & MS_RMT_MASK);
    smp_wmb();
    sb->s_readonly_remount = 0;
    if (remount_ro && sb->s_bdev && invalidate_bdev)
        invalidate_bdev(sb->s_bdev);
    return 0;
}

// Walks every live superblock hand over hand like iterate_supers, but under the write lock, and
// forces each mounted, device-backed, writable one read-only; the work item it was run from is
// freed at the end.
static void do_emergency_remount(struct work_struct *work) __no_thread_safety_analysis
{
    struct super_block *p = nullptr;
    spin_lock(&sb_lock);
    struct list_head *l;
    list_for_each(l, &super_blocks) {
        struct super_block *sb = list_entry(l, struct super_block, s_list);
        if (hlist_unhashed(&sb->s_instances))
            continue;
        sb->s_count++;
        spin_unlock(&sb_lock);
        down_write(&sb->s_umount);
        if (sb->s_root && sb->s_bdev && (sb->s_flags & MS_BORN) && !(sb->s_flags & MS_RDONLY))
            do_remount_sb(sb, MS_RDONLY, nullptr, 1);
        up_write(&sb->s_umount);
        spin_lock(&sb_lock);
        if (p)
            __put_super(p);
        p = sb;
    }
    if (p)
        __put_super(p);
    spin_unlock(&sb_lock);
    kfree(work);
    printk("Emergency Remount complete\n");
}

void emergency_remount(void)
{
    // Allocated without sleeping; if allocation fails the request is dropped with no error
    // reported.
    struct work_struct *work = (struct work_struct *)kmalloc(sizeof(*work), GFP_ATOMIC);
    if (work) {
        INIT_WORK(work, do_emergency_remount);
        schedule_work(work);
    }
}
}
