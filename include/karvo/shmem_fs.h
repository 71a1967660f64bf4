#pragma once
// tmpfs: files whose data lives only in the page cache (and in swap under
// pressure), the internal mount that backs shared anonymous memory, System V
// segments and memfds, and file sealing.
#include <karvo/compiler.h>
#include <karvo/fs.h>
#include <karvo/list_types.h>
#include <karvo/percpu_counter.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>

#define TMPFS_MAGIC 0x01021994

// Seals: each forbids one kind of change for good.
#define F_SEAL_SEAL 0x0001
#define F_SEAL_SHRINK 0x0002
#define F_SEAL_GROW 0x0004
#define F_SEAL_WRITE 0x0008
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034

// A tmpfs inode; the VFS inode sits at its end.
struct shmem_inode {
    spinlock_t lock;        // alloced, swapped, i_blocks and flags
    unsigned int seals;
    unsigned int flags;     // VM_NORESERVE, VM_LOCKED
    unsigned long alloced;  // data pages charged: in the cache or in swap
    unsigned long swapped;  // of which in swap
    struct list_head shrinklist;
    struct list_head swaplist;
    struct list_head xattrs;
    struct inode vfs_inode;
};

// The superblock's limits and counts.
struct shmem_sb {
    unsigned long max_blocks;          // pages; 0: unlimited
    struct percpu_counter used_blocks; // kept only while max_blocks is set
    unsigned long max_inodes;          // 0: unlimited
    unsigned long free_inodes;
    spinlock_t stat_lock;
    umode_t mode;                      // of the root directory
    unsigned char huge;
    uid_t uid;
    gid_t gid;
    void *mpol;
    spinlock_t shrinklist_lock;
    struct list_head shrinklist;
    unsigned long shrinklist_len;
};

// How shmem_getpage_gfp treats a hole and the end of file.
enum shmem_get_mode {
    SHMEM_GET_READ = 0,
    SHMEM_GET_CACHE = 1,
    SHMEM_GET_NOHUGE = 2,
    SHMEM_GET_HUGE = 3,
    SHMEM_GET_WRITE = 4,
    SHMEM_GET_FALLOC = 5,
};

static inline struct shmem_inode *SHMEM_I(struct inode *inode)
{
    return container_of(inode, struct shmem_inode, vfs_inode);
}

static inline struct shmem_sb *SHMEM_SB(struct super_block *sb)
{
    return (struct shmem_sb *)sb->s_fs_info;
}

struct vm_area_struct;
struct vm_fault;
struct user_struct;

__BEGIN_DECLS
extern struct vfsmount *shm_mnt;
extern struct file_system_type shmem_fs_type;
extern const struct file_operations shmem_file_operations;

[[nodiscard]] int shmem_init(void);
int shmem_fill_super(struct super_block *sb, void *data, int silent);
struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev,
                              unsigned long flags);
int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep, enum shmem_get_mode mode,
                      gfp_t gfp, struct mm_struct *fault_mm, int *fault_type);
int shmem_getpage(struct inode *inode, pgoff_t index, struct page **pagep, enum shmem_get_mode mode);
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
bool shmem_mapping(struct address_space *mapping);
int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
bool shmem_charge(struct inode *inode, long pages);
void shmem_uncharge(struct inode *inode, long pages);
int shmem_lock(struct file *file, int lock, struct user_struct *user);
void shmem_unlock_mapping(struct address_space *mapping);
unsigned long shmem_swap_usage(struct vm_area_struct *vma);
unsigned long shmem_partial_swap_usage(struct address_space *mapping, pgoff_t start, pgoff_t end);
void shmem_truncate_range(struct inode *inode, loff_t start, loff_t end);
int shmem_setattr(struct dentry *dentry, struct iattr *attr);
long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence);
unsigned long shmem_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                      unsigned long pgoff, unsigned long flags);

struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
int shmem_zero_setup(struct vm_area_struct *vma);
int shmem_add_seals(struct file *file, unsigned int seals);
int shmem_get_seals(struct file *file);
long shmem_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
long sys_memfd_create(const char __user *uname, unsigned int flags);
__END_DECLS
