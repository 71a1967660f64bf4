// ramfs: every file's data lives only in the page cache, every directory
// only in the dentry cache, pinned from creation to deletion.  No limits,
// no backing store.
#include <karvo/ramfs.h>

#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/gfp.h>
#include <karvo/init.h>
#include <karvo/kstrtox.h>
#include <karvo/mm.h>
#include <karvo/pagemap.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/string.h>

extern "C" {
// Core inode, mount and simple_* helpers that ramfs plugs into its operation tables below.
struct inode *new_inode(struct super_block *sb);
unsigned int get_next_ino(void);
void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
void inc_nlink(struct inode *inode);
void iput(struct inode *inode);
int generic_delete_inode(struct inode *inode);
struct timespec current_time(struct inode *inode);
void kill_litter_super(struct super_block *sb);
struct dentry *mount_nodev(struct file_system_type *type, int flags, void *data,
                           int (*fill_super)(struct super_block *, void *, int));
int register_filesystem(struct file_system_type *fs);
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                  struct dentry *new_dentry, unsigned int flags);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
extern const struct file_operations simple_dir_operations;
int noop_fsync(struct file *, loff_t, loff_t, int);
int simple_readpage(struct file *file, struct page *page);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                       unsigned flags, struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                     unsigned copied, struct page *page, void *fsdata);
// Slots whose providers may not be in the image yet stay empty without them.
int simple_setattr(struct dentry *dentry, struct iattr *attr) __weak;
int simple_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int flags) __weak;
int generic_show_options(struct seq_file *m, struct dentry *root) __weak;
void save_mount_options(struct super_block *sb, char *options) __weak;
int generic_file_mmap(struct file *file, struct vm_area_struct *vma) __weak;
ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                                 unsigned int flags) __weak;
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                               unsigned int flags) __weak;
int page_symlink(struct inode *inode, const char *symname, int len) __weak;
extern const struct inode_operations page_symlink_inode_operations __weak;
}

namespace {

constexpr unsigned long RAMFS_MAGIC = 0x858458f6;
// Root directory mode when no "mode=" option is given, rwxr-xr-x.
constexpr umode_t kDefaultMode = 0755;

// Per-superblock state, hung on s_fs_info by ramfs_fill_super and freed by ramfs_kill_sb.
struct ramfs_mount_info {
    umode_t mode;
};

extern const struct super_operations ramfs_ops;
extern const struct inode_operations ramfs_dir_inode_operations;
extern const struct inode_operations ramfs_file_inode_operations;
extern const struct file_operations ramfs_file_operations;
extern const struct address_space_operations ramfs_aops;

unsigned long ramfs_mmu_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                          unsigned long pgoff, unsigned long flags)
{
    // Address choice for mmap is handed to the calling task's memory map.
    return current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

int ramfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    // ramfs_get_inode fails only when new_inode returns null, which is reported as -ENOSPC.
    struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);
    if (!inode)
        return -ENOSPC;
    d_instantiate(dentry, inode);
    // The extra reference keeps the dentry, and through it the inode, in the cache while the name
    // exists, since nothing else holds the data.
    dget(dentry); // pinned until unlinked
    // Adding a name changes the parent directory, so both its times move to now.
    dir->i_mtime = dir->i_ctime = current_time(dir);
    return 0;
}

int ramfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    int retval = ramfs_mknod(dir, dentry, (umode_t)(mode | S_IFDIR), 0);
    // The new directory's ".." is a link to the parent, so the parent's count goes up only when
    // the child was created.
    if (!retval)
        inc_nlink(dir);
    return retval;
}

int ramfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
    return ramfs_mknod(dir, dentry, (umode_t)(mode | S_IFREG), 0);
}

int ramfs_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
    // page_symlink is weak; without it the image cannot store link targets and the call fails with
    // -EOPNOTSUPP.
    if (!page_symlink)
        return -EOPNOTSUPP;
    struct inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
    if (!inode)
        return -ENOSPC;
    // The stored length counts the terminating NUL: target "abc" stores 4 bytes.
    int error = page_symlink(inode, symname, (int)strlen(symname) + 1);
    if (error) {
        // The inode is not yet tied to a dentry, so dropping this sole reference discards it.
        iput(inode);
        return error;
    }
    d_instantiate(dentry, inode);
    dget(dentry);
    dir->i_mtime = dir->i_ctime = current_time(dir);
    return 0;
}

// Parses a comma-separated option string in place; strsep overwrites each comma with a NUL. A null
// data leaves the default mode and returns 0.
int ramfs_parse_options(char *data, struct ramfs_mount_info *info)
{
    info->mode = kDefaultMode;
    char *p;
    while ((p = strsep(&data, ",")) != nullptr) {
        // Empty tokens such as those produced by ",," are skipped.
        if (!*p)
            continue;
        if (!strncmp(p, "mode=", 5)) {
            char *end;
            const char *value = p + 5;
            // The mode is octal: "mode=1777" gives 01777, kept after masking with S_IALLUGO.
            unsigned long mode = simple_strtoul(value, &end, 8);
            // "mode=" with nothing after it, trailing junk such as "mode=75x", and a leading minus
            // all give -EINVAL.
            if (!*value || *end || *value == '-')
                return -EINVAL;
            info->mode = (umode_t)(mode & S_IALLUGO);
        }
        // Other options are accepted silently.
    }
    return 0;
}

struct dentry *ramfs_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    // mount_nodev supplies a superblock with no device and calls ramfs_fill_super to populate it.
    return mount_nodev(fs_type, flags, data, ramfs_fill_super);
}

void ramfs_kill_sb(struct super_block *sb)
{
    // The mount info is freed first; kill_litter_super then drops the dentries pinned by
    // ramfs_mknod and ramfs_symlink.
    kfree(sb->s_fs_info);
    kill_litter_super(sb);
}

const struct super_operations ramfs_ops = {
    .drop_inode = generic_delete_inode,
    .statfs = simple_statfs,
    .show_options = generic_show_options,
};

const struct inode_operations ramfs_dir_inode_operations = {
    .lookup = simple_lookup,
    .create = ramfs_create,
    .link = simple_link,
    .unlink = simple_unlink,
    .symlink = ramfs_symlink,
    .mkdir = ramfs_mkdir,
    .rmdir = simple_rmdir,
    .mknod = ramfs_mknod,
    .rename = simple_rename,
};

const struct inode_operations ramfs_file_inode_operations = {
    .setattr = simple_setattr,
    .getattr = simple_getattr,
};

const struct file_operations ramfs_file_operations = {
    .llseek = generic_file_llseek,
    .read_iter = generic_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = generic_file_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = ramfs_mmu_get_unmapped_area,
    .splice_read = generic_file_splice_read,
    .splice_write = iter_file_splice_write,
};

// Pages are marked dirty without ever being queued for writeback, because there is no store to
// write them to.
const struct address_space_operations ramfs_aops = {
    .readpage = simple_readpage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};

} // namespace

extern "C" {

// Returns null only when new_inode fails; callers turn that into -ENOSPC or -ENOMEM. A null dir is
// used for the root inode.
struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev)
{
    struct inode *inode = new_inode(sb);
    if (!inode)
        return nullptr;
    inode->i_ino = get_next_ino();
    inode_init_owner(inode, dir, mode);
    inode->i_mapping->m_ops = &ramfs_aops;
    inode->i_mapping->m_gfp = GFP_HIGHUSER;
    // The mapping's pages are excluded from reclaim, since the page cache is the only copy of the
    // data.
    set_bit(MAPPING_UNEVICTABLE, &inode->i_mapping->m_flags);
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    switch (mode & S_IFMT) {
    case S_IFREG:
        inode->i_op = &ramfs_file_inode_operations;
        inode->i_fop = &ramfs_file_operations;
        break;
    case S_IFDIR:
        inode->i_op = &ramfs_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        inc_nlink(inode); // "." as well as the name
        break;
    case S_IFLNK:
        inode->i_op = &page_symlink_inode_operations;
        // Symlink targets use GFP_USER instead of the GFP_HIGHUSER given to regular file data.
        inode->i_mapping->m_gfp = GFP_USER;
        break;
    default:
        // Device, FIFO and socket nodes take their operations from init_special_inode, using dev
        // for device numbers.
        init_special_inode(inode, mode, dev);
        break;
    }
    return inode;
}

int ramfs_fill_super(struct super_block *sb, void *data, int silent)
{
    if (save_mount_options)
        save_mount_options(sb, (char *)data);
    struct ramfs_mount_info *fsi = (struct ramfs_mount_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
    // s_fs_info is set before the null check and before option parsing, so any later failure still
    // leaves ramfs_kill_sb the pointer to free.
    sb->s_fs_info = fsi;
    if (!fsi)
        return -ENOMEM;
    int err = ramfs_parse_options((char *)data, fsi);
    if (err)
        return err;
    sb->s_maxbytes = 0x7ffffffffffll;
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = RAMFS_MAGIC;
    sb->s_op = &ramfs_ops;
    // Timestamps keep a granularity of one nanosecond.
    sb->s_time_gran = 1;
    // The root gets S_IFDIR plus the parsed mode, so "mode=1777" yields a sticky world-writable
    // root.
    struct inode *inode = ramfs_get_inode(sb, nullptr, (umode_t)(S_IFDIR | fsi->mode), 0);
    sb->s_root = d_make_root(inode);
    // Fails when the root inode could not be allocated or its dentry could not be made.
    if (!sb->s_root)
        return -ENOMEM;
    return 0;
}

struct file_system_type ramfs_fs_type = {
    .name = "ramfs",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = ramfs_mount,
    .kill_sb = ramfs_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

int init_ramfs_fs(void)
{
    static unsigned long once;
    // test_and_set_bit returns the old bit, so only the first call registers the filesystem and
    // later calls return 0.
    if (test_and_set_bit(0, &once))
        return 0;
    return register_filesystem(&ramfs_fs_type);
}
fs_initcall(init_ramfs_fs);

} // extern "C"
