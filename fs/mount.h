#pragma once
// The mount record and the mount namespace, private to the mount code.
#include <karvo/fs.h>
#include <karvo/list.h>
#include <karvo/mount.h>
#include <karvo/seqlock.h>

struct mnt_namespace {
    atomic_t count;
    unsigned int ns_inum;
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
    struct dentry *m_dentry;
    struct hlist_head m_list;
    int m_count;
};

struct mount {
    struct hlist_node mnt_hash;
    struct mount *mnt_parent;
    struct dentry *mnt_mountpoint;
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
};

#define MNT_NS_INTERNAL ((struct mnt_namespace *)ERR_PTR(-EINVAL))

static inline struct mount *real_mount(struct vfsmount *mnt) { return container_of(mnt, struct mount, mnt); }
static inline bool mnt_has_parent(const struct mount *mnt) { return mnt != mnt->mnt_parent; }
static inline bool is_mounted(struct vfsmount *mnt) { return !IS_ERR_OR_NULL(real_mount(mnt)->mnt_ns); }

__BEGIN_DECLS
extern seqlock_t mount_lock;
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);
struct vfsmount *lookup_mnt(const struct path *path);
void mnt_init(void);
int sb_prepare_remount_readonly(struct super_block *sb);
void lock_mount_hash(void);
void unlock_mount_hash(void);
__END_DECLS
