/*
 * Directory entries form a tree through d_parent, d_sibling and d_children, and are found through
 * a hash of the parent and name kept in hashed_name. Each entry carries its kind as a three-bit
 * type code inside d_flags, beside independent flag bits. The inline helpers read that state
 * without taking any lock. The weakly declared calls that create, look up, move and free dentries
 * come from the dcache code when it is linked in.
 */
#pragma once
// Directory entries: the name cache of the VFS.
#include <karvo/compiler.h>
#include <karvo/fs.h>
#include <karvo/list_types.h>
#include <karvo/lockref.h>
#include <karvo/seqlock.h>
#include <karvo/types.h>

// The name of one lookup: hash and length may also be handled as one
// 64-bit value, hash in the low half.
struct hashed_name {
    // hash and len overlay hash_len, so both can be copied or compared in one 64-bit step. hash is
    // the low half only on a little-endian layout, and only there does hash_len equal
    // HASHLEN(hash, len).
    union {
        struct {
            u32 hash;
            u32 len;
        };
        u64 hash_len;
    };
    const unsigned char *name;
};

// The length is packed above the hash. HASHLEN(0x1234, 3) is 0x0000000300001234; hashlen_hash
// gives back 0x1234 and hashlen_len gives back 3.
#define HASHLEN(hash, len) ((u64)(len) << 32 | (u32)(hash))
#define hashlen_hash(hl) ((u32)(hl))
#define hashlen_len(hl) ((u32)((hl) >> 32))
// Fills in len and name but leaves hash at 0, so the hash is not yet valid after this initializer.
#define HASHED_NAME_INIT(n, l) { { { 0, (l) } }, (const unsigned char *)(n) }

#define DNAME_INLINE_LEN 36

// d_flags bits.
#define DF_OP_HASH 0x00000001
#define DF_OP_COMPARE 0x00000002
#define DF_OP_REVALIDATE 0x00000004
#define DF_OP_DELETE 0x00000008
#define DF_OP_PRUNE 0x00000010
#define DF_DISCONNECTED 0x00000020
#define DF_REFERENCED 0x00000040
#define DF_RCU_FREE 0x00000080
#define DF_NO_MOUNT 0x00000100
#define DF_TREE_KILLED 0x00000200
#define DF_SHRINK_LIST 0x00000400
#define DF_OP_WEAK_REVALIDATE 0x00000800
#define DF_PARENT_WATCHED 0x00004000
#define DF_KILLED 0x00008000
#define DF_MOUNTED 0x00010000
#define DF_AUTOMOUNT 0x00020000
#define DF_MANAGE_TRANSIT 0x00040000
// A mask of three bits; a dentry counts as managed when any one of them is set.
#define DF_MANAGED (DF_MOUNTED | DF_AUTOMOUNT | DF_MANAGE_TRANSIT)
#define DF_LRU 0x00080000
// The type is a three-bit code, not a set of bits, so it is compared only after masking.
// DF_TYPE_AUTODIR 0x00300000 contains the DF_TYPE_DIRECTORY bit 0x00200000, so testing that bit
// alone would take an autodir for a plain directory. Because a code of 0 means negative, a dentry
// with no type bits set counts as negative.
#define DF_TYPE_MASK 0x00700000
#define DF_TYPE_NEGATIVE 0x00000000
#define DF_TYPE_DIRECTORY 0x00200000
#define DF_TYPE_AUTODIR 0x00300000
#define DF_TYPE_REGULAR 0x00400000
#define DF_TYPE_SPECIAL 0x00500000
#define DF_TYPE_SYMLINK 0x00600000
#define DF_MAY_FREE 0x00800000
#define DF_FALLTHRU 0x01000000
#define DF_OP_REAL 0x04000000
#define DF_IN_LOOKUP 0x10000000
#define DF_CURSOR 0x20000000

struct dentry {
    unsigned int d_flags;
    seqcount_t d_seq;
    struct hlist_bl_node d_hash_node;
    struct dentry *d_parent; // a root is its own parent
    struct hashed_name d_name;
    struct inode *d_inode;
    unsigned char d_inline_name[DNAME_INLINE_LEN];
    struct lockref d_lockref;
    const struct dentry_operations *d_op;
    struct super_block *d_sb;
    unsigned long d_fs_stamp;
    void *d_fsdata;
    // d_lru and d_waitq share storage, so a dentry can use one or the other but never both at
    // once.
    union {
        struct list_head d_lru;
        wait_queue_head_t *d_waitq; // while DF_IN_LOOKUP
    };
    struct list_head d_sibling;
    struct list_head d_children;
    // The alias link, the in-lookup hash link and the RCU head share storage, so only one of them
    // is live at a time.
    union {
        struct hlist_node d_alias_node;
        struct hlist_bl_node d_lookup_node;
        struct rcu_head d_rcu;
    } d_u;
};

struct dentry_operations {
    int (*d_revalidate)(struct dentry *dentry, unsigned int flags);
    int (*d_weak_revalidate)(struct dentry *dentry, unsigned int flags);
    int (*d_hash)(const struct dentry *parent, struct hashed_name *name);
    int (*d_compare)(const struct dentry *dentry, unsigned int len, const char *str,
                     const struct hashed_name *name);
    int (*d_delete)(const struct dentry *dentry);
    int (*d_init)(struct dentry *dentry);
    void (*d_release)(struct dentry *dentry);
    void (*d_prune)(struct dentry *dentry);
    void (*d_iput)(struct dentry *dentry, struct inode *inode);
    char *(*d_dname)(struct dentry *dentry, char *buf, int buflen);
    struct vfsmount *(*d_automount)(struct path *path);
    int (*d_manage)(const struct path *path, bool rcu);
    struct dentry *(*d_real_dentry)(struct dentry *dentry, const struct inode *inode, unsigned int flags);
};

// True only when d_parent points back at the dentry itself.
static inline bool IS_ROOT(const struct dentry *d) { return d == d->d_parent; }
// A node whose pprev is null reads as unhashed, and this includes a zeroed node.
static inline bool d_unhashed(const struct dentry *d) { return !d->d_hash_node.pprev; }
static inline unsigned d_type_of(const struct dentry *d) { return d->d_flags & DF_TYPE_MASK; }
static inline bool d_is_negative(const struct dentry *d) { return d_type_of(d) == DF_TYPE_NEGATIVE; }
static inline bool d_is_positive(const struct dentry *d) { return !d_is_negative(d); }
static inline bool d_can_lookup(const struct dentry *d) { return d_type_of(d) == DF_TYPE_DIRECTORY; }
static inline bool d_is_autodir(const struct dentry *d) { return d_type_of(d) == DF_TYPE_AUTODIR; }
// True for both DF_TYPE_DIRECTORY and DF_TYPE_AUTODIR, whereas d_can_lookup accepts only the
// first.
static inline bool d_is_dir(const struct dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
static inline bool d_is_symlink(const struct dentry *d) { return d_type_of(d) == DF_TYPE_SYMLINK; }
static inline bool d_is_reg(const struct dentry *d) { return d_type_of(d) == DF_TYPE_REGULAR; }
// Tests DF_MOUNTED alone and ignores the other DF_MANAGED bits.
static inline bool d_mountpoint(const struct dentry *d) { return d->d_flags & DF_MOUNTED; }
static inline bool d_in_lookup(const struct dentry *d) { return d->d_flags & DF_IN_LOOKUP; }
static inline struct inode *d_inode(const struct dentry *d) { return d->d_inode; }
// Returns the same field as d_inode.
static inline struct inode *d_backing_inode_of(const struct dentry *d) { return d->d_inode; }
// Reads the lockref count without taking its lock, so the value may be stale by the time it is
// used.
static inline unsigned d_count(const struct dentry *d) { return d->d_lockref.count; }

// The dentry-state counters of the "fs" tunables.
struct dentry_stat_t {
    long nr_dentry;
    long nr_unused;
    long age_limit;
    long want_pages;
    long dummy[2];
};

// A weak symbol resolves to null when no definition is linked in. Code that may run without the
// dcache code therefore tests the address before calling, as cpusets_on does for cpusets_enabled.
__BEGIN_DECLS
extern seqlock_t rename_lock __weak;
extern struct dentry_stat_t dentry_stat __weak;

u32 full_name_hash(const void *salt, const char *name, unsigned int len);
u64 hashlen_string(const void *salt, const char *name);

struct dentry *d_alloc(struct dentry *parent, const struct hashed_name *name) __weak;
struct dentry *d_alloc_name(struct dentry *parent, const char *name) __weak;
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct hashed_name *name) __weak;
struct dentry *d_make_root(struct inode *root_inode) __weak;
struct dentry *d_alloc_parallel(struct dentry *parent, const struct hashed_name *name,
                                wait_queue_head_t *wq) __weak;
void d_lookup_done(struct dentry *dentry) __weak;
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op) __weak;
struct dentry *d_lookup(const struct dentry *parent, const struct hashed_name *name) __weak;
struct dentry *__d_lookup(const struct dentry *parent, const struct hashed_name *name) __weak;
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct hashed_name *name,
                              unsigned *seqp) __weak;
struct dentry *d_hash_and_lookup(struct dentry *dir, struct hashed_name *name) __weak;
void d_rehash(struct dentry *dentry) __weak;
void d_add(struct dentry *dentry, struct inode *inode) __weak;
void d_instantiate(struct dentry *dentry, struct inode *inode) __weak;
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry) __weak;
void d_delete(struct dentry *dentry) __weak;
void d_drop(struct dentry *dentry) __weak;
void __d_drop(struct dentry *dentry) __weak;
void d_move(struct dentry *dentry, struct dentry *target) __weak;
void d_exchange(struct dentry *dentry1, struct dentry *dentry2) __weak;
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2) __weak;
struct dentry *dget_parent(struct dentry *dentry) __weak;
struct dentry *dget(struct dentry *dentry) __weak;
void dput(struct dentry *dentry) __weak;
void shrink_dcache_sb(struct super_block *sb) __weak;
void shrink_dcache_parent(struct dentry *parent) __weak;
void shrink_dcache_for_umount(struct super_block *sb) __weak;
void d_prune_aliases(struct inode *inode) __weak;
void d_genocide(struct dentry *root) __weak;
struct dentry *d_find_alias(struct inode *inode) __weak;
struct dentry *d_find_any_alias(struct inode *inode) __weak;
char *d_path(const struct path *path, char *buf, int buflen) __weak;
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen) __weak;
char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen) __weak;
char *dynamic_dname(struct dentry *dentry, char *buffer, int buflen, const char *fmt, ...) __weak;
void d_set_fallthru(struct dentry *dentry) __weak;
int d_set_mounted(struct dentry *dentry) __weak;
void d_invalidate(struct dentry *dentry) __weak;
__END_DECLS
