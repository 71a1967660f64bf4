/*
 * Declares the VFS's core records and the small helpers on them. An open file holds its path and
 * inode and dispatches through file_operations, while the inode dispatches through
 * inode_operations and points to a super_block with its own super_operations. The mode, state,
 * flag and mount bit sets come first so the records and helpers can test them. The inline helpers
 * at the end read and write i_size under its sequence count, test read-only, append and ACL flags,
 * and take i_rwsem exclusively or shared.
 */
#pragma once
// The records of the VFS: inodes, superblocks, open files, filesystem types
// and their operations tables.  Dentries are in dcache.h, mounts in mount.h.
#include <karvo/address_space.h>
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/fcntl.h>
#include <karvo/list_types.h>
#include <karvo/llist.h>
#include <karvo/mutex.h>
#include <karvo/percpu-rwsem.h>
#include <karvo/rwsem.h>
#include <karvo/seqlock.h>
#include <karvo/spinlock_types.h>
#include <karvo/time64.h>
#include <karvo/types.h>
#include <karvo/wait.h>
#include <karvo/workqueue.h>

// These are two separate limits: a whole path of up to 4096 bytes, and NAME_MAX for a single
// component.
#define PATH_MAX 4096
#define NAME_MAX 255

struct backing_dev_info;
struct block_device;
struct cred;
struct dentry;
struct dir_context;
struct file_lock_context;
struct file_lock;
struct file_system_type;
struct gendisk;
struct hashed_name;
struct hd_struct;
struct iov_iter;
struct kstat;
struct kstatfs;
struct module;
struct pipe_inode_info;
struct poll_table_struct;
struct posix_acl;
struct seq_file;
struct super_block;
struct vfsmount;
struct vm_area_struct;
struct writeback_control;
struct xattr_handler;
struct delayed_release;
struct cdev;
struct page;
struct user_namespace;
struct workqueue_struct;

// A dentry alone does not place a file in the tree; paired with the mount it is seen through, the
// same dentry under two mounts gives two different paths.
struct path {
    struct vfsmount *mnt;
    struct dentry *dentry;
};

// File types and permission bits of i_mode.
#define S_IFMT 0170000
#define S_IFSOCK 0140000
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFBLK 0060000
#define S_IFDIR 0040000
#define S_IFCHR 0020000
#define S_IFIFO 0010000
#define S_ISUID 0004000
#define S_ISGID 0002000
#define S_ISVTX 0001000
#define S_IRWXU 00700
#define S_IRUSR 00400
#define S_IWUSR 00200
#define S_IXUSR 00100
#define S_IRWXG 00070
#define S_IRGRP 00040
#define S_IWGRP 00020
#define S_IXGRP 00010
#define S_IRWXO 00007
#define S_IROTH 00004
#define S_IWOTH 00002
#define S_IXOTH 00001
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)
// Every test masks with S_IFMT before comparing. Mode 0120777 masks to 0120000 and is a link,
// while 0140755 masks to 0140000, a socket, even though it has the S_IFREG and S_IFDIR bits set.
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)

// Directory-entry types reported by readdir.
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12
#define DT_WHT 14

// Mount flags as the mount call passes them; the superblock keeps some.
#define MS_RDONLY 1
#define MS_NOSUID 0x2
#define MS_NODEV 0x4
#define MS_NOEXEC 0x8
#define MS_SYNCHRONOUS 0x10
#define MS_REMOUNT 0x20
#define MS_MANDLOCK 0x40
#define MS_DIRSYNC 0x80
#define MS_NOATIME 0x400
#define MS_NODIRATIME 0x800
#define MS_BIND 0x1000
#define MS_MOVE 0x2000
#define MS_REC 0x4000
#define MS_SILENT 0x8000
#define MS_POSIXACL 0x10000
#define MS_UNBINDABLE 0x20000
#define MS_PRIVATE 0x40000
#define MS_SLAVE 0x80000
#define MS_SHARED 0x100000
#define MS_RELATIME 0x200000
#define MS_KERNMOUNT 0x400000
#define MS_I_VERSION 0x800000
#define MS_STRICTATIME 0x1000000
#define MS_LAZYTIME 0x2000000
#define MS_SUBMOUNT 0x4000000
#define MS_NOREMOTELOCK 0x8000000
#define MS_NOSEC 0x10000000
#define MS_BORN 0x20000000
#define MS_ACTIVE 0x40000000
#define MS_NOUSER 0x80000000u
#define MS_RMT_MASK (MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_I_VERSION | MS_LAZYTIME)
#define MS_MGC_VAL 0xC0ED0000u
#define MS_MGC_MSK 0xffff0000u

// Superblock internal flags.
#define SB_I_NOEXEC 0x2
#define SB_I_NODEV 0x4
#define SB_I_USERNS_VISIBLE 0x10

// Inode state bits (i_state).
#define IST_DIRTY_SYNC 0x001
#define IST_DIRTY_DATASYNC 0x002
#define IST_DIRTY_PAGES 0x004
#define IST_NEW 0x008
#define IST_WILL_FREE 0x010
#define IST_FREEING 0x020
#define IST_CLEAR 0x040
#define IST_SYNC 0x080
#define IST_REFERENCED 0x100
#define IST_DIO_WAKEUP 0x200
#define IST_LINKABLE 0x400
#define IST_DIRTY_TIME 0x800
// Bit numbers of two masks above: 1 << 3 is 0x008, IST_NEW, and 1 << 9 is 0x200, IST_DIO_WAKEUP. A
// mask and its bit number must change together.
#define IST_NEW_BIT 3
#define IST_DIO_WAKEUP_BIT 9
#define IST_DIRTY_INODE (IST_DIRTY_SYNC | IST_DIRTY_DATASYNC)
// 0x001 | 0x002 | 0x004 | 0x800 gives 0x807, so IST_DIRTY_TIME is in IST_DIRTY_ALL but not in
// IST_DIRTY_INODE.
#define IST_DIRTY_ALL (IST_DIRTY_INODE | IST_DIRTY_PAGES | IST_DIRTY_TIME)
// IST_NEW_OR_FREEING is 0x038 and IST_BEING_FREED is 0x030; the second leaves out IST_NEW.
#define IST_NEW_OR_FREEING (IST_NEW | IST_WILL_FREE | IST_FREEING)
#define IST_BEING_FREED (IST_WILL_FREE | IST_FREEING)

// Inode flags (i_flags).
#define IFL_SYNC 0x0001
#define IFL_NOATIME 0x0002
#define IFL_APPEND 0x0004
#define IFL_IMMUTABLE 0x0008
#define IFL_DEAD 0x0010
#define IFL_DIRSYNC 0x0040
#define IFL_NOCMTIME 0x0080
#define IFL_SWAPFILE 0x0100
#define IFL_PRIVATE 0x0200 // internal: no security checks
#define IFL_AUTOMOUNT 0x0800
#define IFL_NOSEC 0x1000

// Cached facts about an inode's operations (i_opflags).
#define IOPF_GENERIC_PERM 0x1
#define IOPF_LOOKUP 0x2
#define IOPF_NO_GET_LINK 0x4
#define IOPF_XATTR 0x8
#define IOPF_READLINK_VIA_GET_LINK 0x10

// All-ones values, so (uid_t)-1 and (gid_t)-1 compare equal to them.
#define INVALID_UID ((uid_t)0xFFFFFFFFu)
#define INVALID_GID ((gid_t)0xFFFFFFFFu)
// A pointer value of -1, distinct from null, so each ACL field can hold three kinds of value:
// null, this marker, or a real ACL.
#define ACL_NOT_CACHED ((struct posix_acl *)-1)

// Only one member of each union is live at a time, since the members share storage: i_dentry or
// i_rcu, and one of the pipe, device, link or directory-sequence members.
struct inode {
    umode_t i_mode;
    unsigned short i_opflags;
    uid_t i_uid;
    gid_t i_gid;
    // Holds the IFL_ bits, which IS_APPEND, IS_IMMUTABLE and IS_DEADDIR test.
    unsigned int i_flags;
    struct posix_acl *i_acl;
    struct posix_acl *i_default_acl;
    const struct inode_operations *i_op;
    struct super_block *i_sb;
    struct address_space *i_mapping;
    // 32 bits wide on this core, while kstat's ino is 64 bits.
    unsigned long i_ino;
    unsigned int i_nlink;
    dev_t i_rdev;
    // Guarded by i_size_seqcount for readers; go through the helpers at the end of this header
    // rather than the bare field.
    loff_t i_size;
    struct timespec i_atime;
    struct timespec i_mtime;
    struct timespec i_ctime;
    spinlock_t i_lock; // i_state, i_hash, i_dentry, i_version and the decision to free
    unsigned short i_bytes;
    unsigned int i_blkbits;
    u64 i_blocks;
    seqcount_t i_size_seqcount;
    unsigned long i_state;
    struct rw_semaphore i_rwsem;
    unsigned long dirtied_when;
    unsigned long dirtied_time_when;
    struct hlist_node i_hash;
    struct list_head i_io_list;
    struct list_head i_lru;
    struct list_head i_sb_list;
    struct list_head i_wb_list;
    // i_rcu shares storage with i_dentry, so it can be put to use only once the dentry list is no
    // longer needed.
    union {
        struct hlist_head i_dentry;
        struct rcu_head i_rcu;
    };
    u64 i_version;
    atomic_t i_count;
    atomic_t i_dio_count;
    atomic_t i_writecount;
    const struct file_operations *i_fop;
    struct file_lock_context *i_flctx;
    struct address_space i_data;
    struct list_head i_devices;
    union {
        struct pipe_inode_info *i_pipe;
        struct block_device *i_bdev;
        struct cdev *i_cdev;
        char *i_link;
        unsigned i_dir_seq;
    };
    u32 i_generation;
    u32 i_fsnotify_mask;
    struct hlist_head i_fsnotify_marks;
    void *i_private; // the provider's data, given at creation
};

// The readahead window of one open file.
struct file_ra_state {
    u32 win_start;
    u32 win_size;
    u32 win_async;
    u32 win_max;
    u32 mmap_misses;
    loff_t last_pos;
};

// File mode bits (f_mode).
#define FM_READ 0x1
#define FM_WRITE 0x2
#define FM_LSEEK 0x4
#define FM_PREAD 0x8
#define FM_PWRITE 0x10
#define FM_EXEC 0x20
#define FM_NDELAY 0x40
#define FM_EXCL 0x80
#define FM_WRITE_IOCTL 0x100
#define FM_HASH32 0x200
#define FM_HASH64 0x400
#define FM_RANDOM 0x1000
#define FM_UNSIGNED_OFFSET 0x2000
#define FM_PATH 0x4000
#define FM_ATOMIC_POS 0x8000
#define FM_WRITER 0x10000
#define FM_CAN_READ 0x20000
#define FM_CAN_WRITE 0x40000
#define FM_OPENED 0x80000
// Same value as FMODE_NONOTIFY_OPEN in fcntl.h, so a single mask selects the same bit in both.
#define FM_NONOTIFY 0x4000000
// Each FMODE_ name is an alias of its FM_ value, so either spelling sets and tests the same bit.
#define FMODE_READ FM_READ
#define FMODE_WRITE FM_WRITE
#define FMODE_LSEEK FM_LSEEK
#define FMODE_PREAD FM_PREAD
#define FMODE_PWRITE FM_PWRITE
#define FMODE_EXEC FM_EXEC
#define FMODE_RANDOM FM_RANDOM
#define FMODE_PATH FM_PATH
#define FMODE_WRITER FM_WRITER
#define FMODE_CAN_READ FM_CAN_READ
#define FMODE_CAN_WRITE FM_CAN_WRITE
#define FMODE_OPENED FM_OPENED

struct pid;
// Who gets SIGIO for a file, and with which signal.
struct fown_struct {
    rwlock_t lock;
    struct pid *pid;
    int pid_type; // enum pid_type
    uid_t uid, euid;
    int signum;
};

struct file {
    // One role at a time: the delayed-release list or the task work before
    // the final release, the RCU head after it.
    union {
        struct list_head f_list;
        struct llist_node f_llist;
        struct rcu_head f_rcu;
    };
    // f_inode is stored beside the path, so file_inode reads it directly without going through
    // f_path.dentry.
    struct path f_path;
    struct inode *f_inode;
    const struct file_operations *f_op;
    spinlock_t f_lock;
    atomic_long_t f_count;
    unsigned int f_flags; // the open flags: O_*
    unsigned int f_mode;  // FMODE_*
    struct mutex f_pos_lock;
    loff_t f_pos;
    const struct cred *f_cred;
    struct file_ra_state f_ra;
    u64 f_version;
    void *private_data;
    struct address_space *f_mapping;
    struct fown_struct f_owner;
    struct list_head f_ep_links;      // epoll items watching this file
    struct list_head f_tfile_llink;   // epoll's loop and path checks
};

// Flags of an I/O request (ki_flags).
#define IOCB_EVENTFD 0x1
#define IOCB_APPEND 0x2
#define IOCB_DIRECT 0x4
#define IOCB_HIPRI 0x8
#define IOCB_DSYNC 0x10
#define IOCB_SYNC 0x20
#define IOCB_WRITE 0x40

struct kiocb {
    struct file *ki_filp;
    loff_t ki_pos;
    void (*ki_complete)(struct kiocb *iocb, long ret, long ret2);
    void *private_data;
    int ki_flags;
};

// Valid bits of an attribute change (ia_valid).
#define IA_MODE 0x1
#define IA_UID 0x2
#define IA_GID 0x4
#define IA_SIZE 0x8
#define IA_ATIME 0x10
#define IA_MTIME 0x20
#define IA_CTIME 0x40
#define IA_ATIME_SET 0x80
#define IA_MTIME_SET 0x100
#define IA_FORCE 0x200
#define IA_ATTR_FLAG 0x400
#define IA_KILL_SUID 0x800
#define IA_KILL_SGID 0x1000
#define IA_FILE 0x2000
#define IA_KILL_PRIV 0x4000
#define IA_OPEN 0x8000
#define IA_TIMES_SET 0x10000
#define IA_TOUCH 0x20000

struct iattr {
    // Only members whose IA_ bit is set carry a value. For example, ia_valid = IA_SIZE | IA_MTIME,
    // which is 0x28, marks only ia_size and ia_mtime as set.
    unsigned int ia_valid;
    umode_t ia_mode;
    uid_t ia_uid;
    gid_t ia_gid;
    loff_t ia_size;
    struct timespec ia_atime;
    struct timespec ia_mtime;
    struct timespec ia_ctime;
    struct file *ia_file;
};

struct kstat {
    u64 ino;
    dev_t dev;
    umode_t mode;
    unsigned int nlink;
    uid_t uid;
    gid_t gid;
    dev_t rdev;
    loff_t size;
    struct timespec atime;
    struct timespec mtime;
    struct timespec ctime;
    unsigned long blksize;
    unsigned long long blocks;
};

// Directory iteration: the filesystem emits one entry at a time.
typedef bool (*filldir_t)(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino,
                          unsigned int type);
// actor is called once per entry, and dir_emit reads pos at each call as that entry's position.
struct dir_context {
    filldir_t actor;
    loff_t pos;
};

static inline bool dir_emit(struct dir_context *ctx, const char *name, int len, u64 ino, unsigned type)
{
    // The position passed is whatever ctx->pos holds at this moment, so the filesystem must store
    // an entry's position before emitting it. The actor's bool comes back unchanged.
    return ctx->actor(ctx, name, len, ctx->pos, ino, type);
}

// The operations of a file, filled once by its provider.
struct file_operations {
    loff_t (*llseek)(struct file *file, loff_t offset, int whence);
    ssize_t (*read)(struct file *file, char __user *buf, size_t len, loff_t *ppos);
    ssize_t (*write)(struct file *file, const char __user *buf, size_t len, loff_t *ppos);
    int (*open)(struct inode *inode, struct file *file);
    int (*release)(struct inode *inode, struct file *file);
    ssize_t (*read_iter)(struct kiocb *iocb, struct iov_iter *to);
    ssize_t (*write_iter)(struct kiocb *iocb, struct iov_iter *from);
    int (*iterate)(struct file *file, struct dir_context *ctx);
    int (*iterate_shared)(struct file *file, struct dir_context *ctx);
    unsigned int (*poll)(struct file *file, struct poll_table_struct *pt);
    long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
    int (*mmap)(struct file *file, struct vm_area_struct *vma);
    int (*flush)(struct file *file, void *owner);
    int (*fsync)(struct file *file, loff_t start, loff_t end, int datasync);
    int (*fasync)(int fd, struct file *file, int on);
    unsigned long (*get_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
                                       unsigned long pgoff, unsigned long flags);
    int (*check_flags)(int flags);
    ssize_t (*splice_read)(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                           unsigned int flags);
    ssize_t (*splice_write)(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                            unsigned int flags);
    long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
    struct module *owner;
    long (*compat_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
    int (*lock)(struct file *file, int cmd, struct file_lock *fl);
    ssize_t (*sendpage)(struct file *file, struct page *page, int offset, size_t size, loff_t *ppos,
                        int more);
    int (*flock)(struct file *file, int cmd, struct file_lock *fl);
    int (*setlease)(struct file *file, long arg, struct file_lock **lease, void **priv);
    void (*show_fdinfo)(struct seq_file *m, struct file *f);
    ssize_t (*copy_file_range)(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, size_t len,
                               unsigned int flags);
    int (*clone_file_range)(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out, u64 len);
    ssize_t (*dedupe_file_range)(struct file *src, u64 loff, u64 len, struct file *dst, u64 dst_loff);
};

// Results an atomic_open may set (open result bits).
#define OPEN_RESULT_CREATED 0x1
#define OPEN_RESULT_OPENED 0x2

struct inode_operations {
    struct dentry *(*lookup)(struct inode *dir, struct dentry *dentry, unsigned int flags);
    const char *(*get_link)(struct dentry *dentry, struct inode *inode, struct delayed_release *done);
    int (*permission)(struct inode *inode, int mask);
    struct posix_acl *(*get_acl)(struct inode *inode, int type);
    int (*readlink)(struct dentry *dentry, char __user *buf, int len);
    int (*create)(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
    int (*link)(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
    int (*unlink)(struct inode *dir, struct dentry *dentry);
    int (*symlink)(struct inode *dir, struct dentry *dentry, const char *target);
    int (*mkdir)(struct inode *dir, struct dentry *dentry, umode_t mode);
    int (*rmdir)(struct inode *dir, struct dentry *dentry);
    int (*mknod)(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
    int (*rename)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                  struct dentry *new_dentry, unsigned int flags);
    int (*setattr)(struct dentry *dentry, struct iattr *attr);
    int (*getattr)(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int flags);
    ssize_t (*listxattr)(struct dentry *dentry, char *list, size_t size);
    int (*update_time)(struct inode *inode, struct timespec *time, int flags);
    int (*atomic_open)(struct inode *dir, struct dentry *dentry, struct file *file, unsigned open_flag,
                       umode_t create_mode, int *opened);
    int (*tmpfile)(struct inode *dir, struct dentry *dentry, umode_t mode);
    int (*set_acl)(struct inode *inode, struct posix_acl *acl, int type);
};

struct shrink_control {
    gfp_t gfp_mask;
    int nid;
    unsigned long nr_to_scan;
    unsigned long nr_scanned;
};

struct shrinker {
    unsigned long (*count_objects)(struct shrinker *shrinker, struct shrink_control *sc);
    unsigned long (*scan_objects)(struct shrinker *shrinker, struct shrink_control *sc);
    int seeks;
    long batch;
    unsigned long flags;
    struct list_head list;
};
#define SHRINK_STOP (~0UL)

struct super_operations {
    struct inode *(*alloc_inode)(struct super_block *sb);
    void (*destroy_inode)(struct inode *inode);
    void (*dirty_inode)(struct inode *inode, int flags);
    int (*write_inode)(struct inode *inode, struct writeback_control *wbc);
    int (*drop_inode)(struct inode *inode);
    void (*evict_inode)(struct inode *inode);
    void (*put_super)(struct super_block *sb);
    int (*sync_fs)(struct super_block *sb, int wait);
    void *unused8; // no instance and no caller
    int (*freeze_fs)(struct super_block *sb);
    void *unused10;
    int (*unfreeze_fs)(struct super_block *sb);
    int (*statfs)(struct dentry *dentry, struct kstatfs *buf);
    int (*remount_fs)(struct super_block *sb, int *flags, char *data);
    void (*umount_begin)(struct super_block *sb);
    int (*show_options)(struct seq_file *m, struct dentry *root);
    int (*show_devname)(struct seq_file *m, struct dentry *root);
    int (*show_path)(struct seq_file *m, struct dentry *root);
    int (*show_stats)(struct seq_file *m, struct dentry *root);
    int (*bdev_try_to_free_page)(struct super_block *sb, struct page *page, gfp_t wait);
    long (*nr_cached_objects)(struct super_block *sb, struct shrink_control *sc);
    long (*free_cached_objects)(struct super_block *sb, struct shrink_control *sc);
};

// The freeze levels, in the order a writer takes them.
enum {
    // The values rise with the depth of the freeze, so a comparison such as level >= SB_FREEZE_FS
    // also matches SB_FREEZE_COMPLETE.
    SB_UNFROZEN = 0,
    SB_FREEZE_WRITE = 1,
    SB_FREEZE_PAGEFAULT = 2,
    SB_FREEZE_FS = 3,
    SB_FREEZE_COMPLETE = 4,
};
// Three, one for each level from SB_FREEZE_WRITE to SB_FREEZE_FS, so SB_FREEZE_COMPLETE has no
// rw_sem of its own.
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)

struct sb_writers {
    int frozen;
    wait_queue_head_t wait_unfrozen;
    struct percpu_rw_semaphore rw_sem[SB_FREEZE_LEVELS];
};

// Objects not in use, oldest at the tail.
struct list_lru {
    spinlock_t lock;
    struct list_head list;
    long nr_items;
};

// Head of a chain whose bit 0 is its spinning lock.
struct hlist_bl_head {
    // Bit 0 is the lock, so first must be masked before it is followed, and every node needs at
    // least 2-byte alignment.
    struct hlist_bl_node *first;
};
struct hlist_bl_node {
    struct hlist_bl_node *next, **pprev;
};

struct super_block {
    struct list_head s_list;
    dev_t s_dev;
    unsigned char s_blocksize_bits;
    unsigned long s_blocksize;
    loff_t s_maxbytes;
    struct file_system_type *s_type;
    const struct super_operations *s_op;
    const void *dq_op;
    const void *s_qcop;
    const void *s_export_op;
    // Holds the MS_ bits above; IS_RDONLY_SB and IS_RDONLY test MS_RDONLY here.
    unsigned long s_flags;
    unsigned long s_iflags;
    unsigned long s_magic;
    struct dentry *s_root;
    struct rw_semaphore s_umount;
    int s_count;
    atomic_t s_active;
    const struct xattr_handler **s_xattr;
    void *s_unused;
    // A bit-locked chain head, so its first pointer carries the lock in bit 0.
    struct hlist_bl_head s_anon_dentries;
    struct list_head s_mounts;
    struct block_device *s_bdev;
    struct backing_dev_info *s_bdi;
    void *s_mtd;
    struct hlist_node s_instances;
    struct mutex s_dquot_dqio_mutex;
    // The freeze state, with one semaphore per level as sized by SB_FREEZE_LEVELS.
    struct sb_writers s_writers;
    char s_id[32];
    u8 s_uuid[16];
    void *s_fs_info;
    unsigned int s_max_links;
    unsigned int s_mode;
    u32 s_time_gran;
    struct mutex s_vfs_rename_mutex;
    char *s_subtype;
    char *s_options;
    const struct dentry_operations *s_dentry_d_op;
    int cleancache_poolid;
    struct shrinker s_shrink;
    atomic_t s_remove_count;
    int s_readonly_remount;
    struct workqueue_struct *s_dio_done_wq;
    struct hlist_head s_pins;
    struct user_namespace *s_user_ns;
    // Dentries and inodes are kept on separate lists, each with its own lock and item count.
    struct list_lru s_dentry_lru;
    struct list_lru s_inode_lru;
    struct rcu_head rcu;
    struct work_struct destroy_work;
    struct mutex s_sync_lock;
    spinlock_t s_inode_list_lock;
    struct list_head s_inodes;
    spinlock_t s_inode_wblist_lock;
    struct list_head s_inodes_wb;
};

// Filesystem type flags.
#define FS_REQUIRES_DEV 0x1
#define FS_BINARY_MOUNTDATA 0x2
#define FS_HAS_SUBTYPE 0x4
#define FS_USERNS_MOUNT 0x8
#define FS_RENAME_DOES_D_MOVE 0x8000

struct file_system_type {
    const char *name;
    unsigned int fs_flags;
    struct dentry *(*mount)(struct file_system_type *type, int flags, const char *dev_name, void *data);
    void (*kill_sb)(struct super_block *sb);
    struct module *owner;
    // Filesystem types form a singly linked chain through next.
    struct file_system_type *next;
    struct hlist_head fs_supers;
};

struct block_device {
    struct hd_struct *bd_part; // the partition, number 0 for the whole disk
    struct gendisk *bd_disk;
};

// Returns the stored f_inode and does not consult f_path.
static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }

// 64-bit sizes are read whole on this 32-bit core only under the sequence count.
static inline loff_t i_size_read(const struct inode *inode)
{
    loff_t size;
    unsigned seq;
    // A load that overlaps i_size_write may be torn. For example, during an update from 0xFFFFFFFF
    // to 0x100000000, reading the high word before and the low word after gives 0. The retry check
    // sees that the sequence moved, and the loop reads again.
    do {
        seq = read_seqcount_begin(&inode->i_size_seqcount);
        size = inode->i_size;
    } while (read_seqcount_retry(&inode->i_size_seqcount, seq));
    return size;
}

// Writers are serialised by i_rwsem (or the filesystem's own lock).
static inline void i_size_write(struct inode *inode, loff_t size)
{
    // Bumping the count on both sides of the store is what makes overlapping readers retry. The
    // helper takes no lock itself, so two writers at once would leave the count inconsistent.
    write_seqcount_begin(&inode->i_size_seqcount);
    inode->i_size = size;
    write_seqcount_end(&inode->i_size_seqcount);
}

// IS_RDONLY_SB, IS_RDONLY and IS_POSIXACL read superblock flags, so they give the same answer for
// every inode of that superblock. IS_APPEND, IS_IMMUTABLE and IS_DEADDIR read the inode's own
// i_flags.
static inline bool IS_RDONLY_SB(const struct super_block *sb) { return sb->s_flags & MS_RDONLY; }
static inline bool IS_APPEND(const struct inode *i) { return i->i_flags & IFL_APPEND; }
static inline bool IS_IMMUTABLE(const struct inode *i) { return i->i_flags & IFL_IMMUTABLE; }
static inline bool IS_DEADDIR(const struct inode *i) { return i->i_flags & IFL_DEAD; }
static inline bool IS_RDONLY(const struct inode *i) { return i->i_sb->s_flags & MS_RDONLY; }
static inline bool IS_POSIXACL(const struct inode *i) { return i->i_sb->s_flags & MS_POSIXACL; }

__BEGIN_DECLS
// The file's full path inside buf, or an error pointer when it does not fit.
char *file_path(struct file *file, char *buf, int buflen) __weak;

// Weak like the other declarations in this block: each address is null when no definition is
// linked in, so a caller that may run without one tests it first, as dma_alloc_attrs does in
// dma-mapping.h.
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence) __weak;
// Single-value attribute files: `get` and `set` (either may be null) see the
// inode's private data; `fmt` formats the 64-bit value.
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
                     int (*set)(void *, u64), const char *fmt) __weak;
int simple_attr_release(struct inode *inode, struct file *file) __weak;
ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos) __weak;
ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos) __weak;
__END_DECLS

static inline void inode_lock(struct inode *inode) __acquires(&inode->i_rwsem)
{
    // Exclusive hold: it waits out shared holders, and while it is held every other inode_lock and
    // inode_lock_shared caller waits.
    down_write(&inode->i_rwsem);
}
static inline void inode_unlock(struct inode *inode) __releases(&inode->i_rwsem)
{
    up_write(&inode->i_rwsem);
}
static inline void inode_lock_shared(struct inode *inode) __acquires_shared(&inode->i_rwsem)
{
    // Shared holders may run together but exclude an exclusive holder.
    down_read(&inode->i_rwsem);
}
static inline void inode_unlock_shared(struct inode *inode) __releases_shared(&inode->i_rwsem)
{
    up_read(&inode->i_rwsem);
}
