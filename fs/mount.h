/*
 * Holds the mount record, which places a mounted filesystem (its embedded vfsmount) in a tree of
 * parents and children, and the namespace that keeps a list of such records. A mountpoint entry in
 * a hash stands for one dentry that mounts sit on. real_mount recovers the record from a public
 * vfsmount through container_of, so every vfsmount given to it must be one embedded in a mount.
 * The declared functions look up, walk, clone, attach and unmount these trees, and the UMOUNT_
 * flags choose how umount_tree proceeds.
 */
#pragma once
// The mount record and the mount namespace, private to the mount code.
#include <karvo/fs.h>
#include <karvo/list.h>
#include <karvo/mount.h>
#include <karvo/proc_ns.h>
#include <karvo/seqlock.h>

struct mnt_namespace {
    atomic_t count;
    struct ns_common ns;
    struct mount *root;
    struct list_head list;    // mounts through mnt_list
    u64 seq;                  // sequence number, ordering namespaces
    wait_queue_head_t poll;
    u64 event;
    unsigned int mounts;      // mounts in the namespace
    unsigned int pending_mounts;
};

struct mountpoint {
    struct hlist_node m_hash;
    // The dentry that mounts at this point are attached to.
    struct dentry *m_dentry;
    struct hlist_head m_list;
    int m_count;
};

struct mount {
    struct hlist_node mnt_hash;
    struct mount *mnt_parent;
    struct dentry *mnt_mountpoint;
    // Embedded, so real_mount can get from the vfsmount back to this record.
    struct vfsmount mnt;
    struct rcu_head mnt_rcu;
    // Counted whole rather than per CPU: this board has two threads.
    atomic_t mnt_count;
    atomic_t mnt_writers;
    struct list_head mnt_mounts;
    struct list_head mnt_child;
    struct list_head mnt_instance;
    const char *mnt_devname;
    struct list_head mnt_list;
    struct list_head mnt_expire;
    struct list_head mnt_share;
    struct list_head mnt_slave_list;
    struct list_head mnt_slave;
    struct mount *mnt_master;
    struct mnt_namespace *mnt_ns;
    struct mountpoint *mnt_mp;
    struct hlist_node mnt_mp_list;
    int mnt_id;
    int mnt_group_id;
    int mnt_expiry_mark;
    struct hlist_head mnt_pins;
    struct dentry *mnt_ex_mountpoint;
    // An unmounted mount waits here for its last references to go: on the
    // global list of namespace_unlock when it was disconnected, else on its
    // parent's mnt_umount_children until the parent itself is released.
    struct list_head mnt_umounting;
    struct list_head mnt_umount_children;
};

// An error value used as a namespace pointer. Like null, it makes is_mounted return false.
#define MNT_NS_INTERNAL ((struct mnt_namespace *)ERR_PTR(-EINVAL))

static inline struct mount *real_mount(struct vfsmount *mnt) { return container_of(mnt, struct mount, mnt); }
// A mount with no parent has itself as mnt_parent, so the root of a tree is its own parent.
static inline bool mnt_has_parent(const struct mount *mnt) { return mnt != mnt->mnt_parent; }
// True only when mnt_ns points to a real namespace, not null and not an error value such as
// MNT_NS_INTERNAL.
static inline bool is_mounted(struct vfsmount *mnt) { return !IS_ERR_OR_NULL(real_mount(mnt)->mnt_ns); }

__BEGIN_DECLS
extern seqlock_t mount_lock;
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
struct vfsmount *lookup_mnt(const struct path *path);
void mnt_init(void);
int sb_prepare_remount_readonly(struct super_block *sb);
void lock_mount_hash(void);
void unlock_mount_hash(void);

// Trees of mounts.
struct mount *next_mnt(struct mount *p, struct mount *root);
struct mount *skip_mnt_tree(struct mount *p);
struct mount *clone_mnt(struct mount *old, struct dentry *root, int flag);
struct mount *copy_tree(struct mount *mnt, struct dentry *dentry, int flag);
void umount_tree(struct mount *mnt, int how);
int count_mounts(struct mnt_namespace *ns, struct mount *mnt);
void mnt_set_mountpoint(struct mount *mnt, struct mountpoint *mp, struct mount *child_mnt);
void mnt_change_mountpoint(struct mount *parent, struct mountpoint *mp, struct mount *mnt);
void mnt_release_group_id(struct mount *mnt);
int mnt_get_count(struct mount *mnt);
bool is_path_reachable(struct mount *mnt, struct dentry *dentry, const struct path *root);
struct mountpoint *get_mountpoint(struct dentry *dentry);
void put_mountpoint(struct mountpoint *mp);
void namespace_lock(void);
void namespace_read_lock(void);
void namespace_read_unlock(void);
void namespace_unlock(void);
struct mnt_namespace *alloc_mnt_ns(void);
struct mnt_namespace *create_mnt_ns(struct vfsmount *m);
void put_mnt_ns(struct mnt_namespace *ns);
struct fs_struct;
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct fs_struct *new_fs);
int graft_tree(struct mount *mnt, struct mount *p, struct mountpoint *mp);
int do_add_mount(struct mount *newmnt, struct path *path, int mnt_flags);
void __detach_mounts(struct dentry *dentry);
bool __is_local_mountpoint(struct dentry *dentry);
struct dentry *mount_subtree(struct vfsmount *mnt, const char *name);
int may_umount(struct vfsmount *mnt);
int may_umount_tree(struct vfsmount *m);
void mark_mounts_for_expiry(struct list_head *mounts);
void mnt_set_expiry(struct vfsmount *mnt, struct list_head *expiry_list);
struct vfsmount *collect_mounts(const struct path *path);
void drop_collected_mounts(struct vfsmount *mnt);
int iterate_mounts(int (*f)(struct vfsmount *, void *), void *arg, struct vfsmount *root);
long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page, unsigned long flags,
              void *data_page);
__END_DECLS

// Unmount modes of umount_tree.
#define UMOUNT_SYNC 0x1
#define UMOUNT_PROPAGATE 0x2
#define UMOUNT_CONNECTED 0x4
