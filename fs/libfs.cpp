// Helpers for filesystems that live in the dentry cache: name operations,
// directories read through a cursor in the child list, a superblock filled
// from a table of files, and the small-file helpers (buffers, transaction
// files, single-value attribute files, addressability, file handles).
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/gfp.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/mm.h>
#include <karvo/mutex.h>
#include <karvo/namei.h>
#include <karvo/pagemap.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include "internal.h"

extern "C" {
// Weak declarations: when these functions are not linked in, their addresses are null, and
// obtain_alias and simple_attr_open check for that before calling.
struct dentry *d_obtain_alias(struct inode *inode) __weak;
int nonseekable_open(struct inode *inode, struct file *filp) __weak;

// Returns 1 for every dentry. It serves as the d_delete of simple_dentry_operations and backs
// always_delete_dentry.
static int always_delete_dentry_op(const struct dentry *) { return 1; }
int always_delete_dentry(const struct dentry *d) { return always_delete_dentry_op(d); }

extern const struct dentry_operations simple_dentry_operations = { .d_delete = always_delete_dentry_op };

int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
static const struct super_operations simple_super_operations = { .statfs = simple_statfs };

struct kstatfs {
    long f_type;
    long f_bsize;
    u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    long f_namelen;
};

// Sets only the type, block size and name length. The counts are left as the caller supplied them.
int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
    buf->f_type = (long)dentry->d_sb->s_magic;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = NAME_MAX;
    return 0;
}

// Every lookup that reaches here ends negative. A name over NAME_MAX fails with -ENAMETOOLONG.
// Otherwise the dentry gets the simple ops unless the superblock supplies its own, and it is added
// with no inode.
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    if (dentry->d_name.len > NAME_MAX)
        return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
    if (!dentry->d_sb->s_dentry_d_op)
        d_set_d_op(dentry, &simple_dentry_operations);
    d_add(dentry, nullptr);
    return nullptr;
}

// The hard link adds one link count and one inode reference for the new dentry, and dget pins that
// dentry. The inode ctime and the directory's ctime and mtime all get one clock read.
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = old_dentry->d_inode;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
    inc_nlink(inode);
    ihold(inode);
    dget(dentry);
    d_instantiate(dentry, inode);
    return 0;
}

// Under the dentry's lock: empty unless some child is positive and hashed.
int simple_empty(struct dentry *dentry)
{
    int ret = 0;
    spin_lock(&dentry->d_lockref.lock);
    struct list_head *l;
    list_for_each(l, &dentry->d_children) {
        struct dentry *child = list_entry(l, struct dentry, d_sibling);
        // Each child's lock is held while its inode and hash state are read. A positive, hashed
        // child stops the walk with a result of 0.
        spin_lock(&child->d_lockref.lock);
        if (child->d_inode && !d_unhashed(child)) {
            spin_unlock(&child->d_lockref.lock);
            goto out;
        }
        spin_unlock(&child->d_lockref.lock);
    }
    ret = 1;
out:
    spin_unlock(&dentry->d_lockref.lock);
    return ret;
}

// Drops one link count and the reference that pins the dentry, after stamping the inode and
// directory times.
int simple_unlink(struct inode *dir, struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    inode->i_ctime = dir->i_ctime = dir->i_mtime = current_time(inode);
    drop_nlink(inode);
    dput(dentry);
    return 0;
}

// A removed directory loses two link counts, one here and one in simple_unlink. The parent loses
// the count it held for the child's "..".
int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
    if (!simple_empty(dentry))
        return -ENOTEMPTY;
    drop_nlink(dentry->d_inode);
    simple_unlink(dir, dentry);
    drop_nlink(dir);
    return 0;
}

// RENAME_NOREPLACE is the only flag accepted. Any other bit gives -EINVAL before anything changes.
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                  struct dentry *new_dentry, unsigned int flags)
{
    struct inode *inode = old_dentry->d_inode;
    int they_are_dirs = S_ISDIR(inode->i_mode);
    if (flags & ~RENAME_NOREPLACE)
        return -EINVAL;
    // A target directory that still has positive children refuses with -ENOTEMPTY. A file target
    // has no children and passes this check.
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    // Replacing an existing target unlinks it. When directories are moved, the target loses one
    // more count and old_dir loses the count for the moved child's "..".
    if (new_dentry->d_inode) {
        simple_unlink(new_dir, new_dentry);
        if (they_are_dirs) {
            drop_nlink(new_dentry->d_inode);
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    // All five timestamps take the same single clock read.
    old_dir->i_ctime = old_dir->i_mtime = new_dir->i_ctime = new_dir->i_mtime = inode->i_ctime =
        current_time(old_dir);
    return 0;
}

int noop_fsync(struct file *, loff_t, loff_t, int) { return 0; }
ssize_t generic_read_dir(struct file *, char __user *, size_t, loff_t *) { return -EISDIR; }

// Copies i_private only when it is set. A null value leaves private_data as the file already had
// it.
int simple_open(struct inode *inode, struct file *file)
{
    if (inode->i_private)
        file->private_data = inode->i_private;
    return 0;
}

const char *simple_get_link(struct dentry *, struct inode *inode, struct delayed_release *)
{
    return inode->i_link;
}

void kfree_link(void *p) { kfree(p); }

extern const struct inode_operations simple_symlink_inode_operations = { .get_link = simple_get_link };

// The n-th positive hashed child after `p`; a cursor move meanwhile makes
// the count unreliable, and then the walk starts again.
static struct dentry *next_positive(struct dentry *parent, struct list_head *from, int count)
{
    unsigned *seq = &parent->d_inode->i_dir_seq;
    struct dentry *res;
    struct list_head *p;
    bool skipped;
    int n;
retry:
    n = count;
    // The low bit of the sequence marks a cursor move in progress, and it is cleared here.
    // Example: reading 5 gives start 4; the value later becomes 6, never 4, so the walk retries.
    // Reading 4 followed by a move (5, then 6) also retries.
    unsigned start = smp_load_acquire(seq) & ~1u;
    res = nullptr;
    skipped = false;
    rcu_read_lock();
    for (p = from->next; p != &parent->d_children; p = p->next) {
        struct dentry *d = list_entry(p, struct dentry, d_sibling);
        // Negative, unhashed and cursor entries are not counted. Passing one is what makes the
        // sequence recheck necessary.
        if (!d->d_inode || d_unhashed(d) || (d->d_flags & DF_CURSOR)) {
            skipped = true;
        } else if (!--n) {
            res = d;
            break;
        }
    }
    rcu_read_unlock();
    if (skipped) {
        // Orders the list reads above before the sequence is read again.
        smp_rmb();
        if (unlikely(*seq != start))
            goto retry;
    }
    return res;
}

static void move_cursor(struct dentry *cursor, struct list_head *after)
{
    struct dentry *parent = cursor->d_parent;
    unsigned n, *seq = &parent->d_inode->i_dir_seq;
    spin_lock(&parent->d_lockref.lock);
    for (;;) {
        // Spins until the sequence is even, then claims it by moving it to odd with cmpxchg.
        // Concurrent walks that skipped entries will see a change and retry.
        n = *seq;
        if (!(n & 1) && cmpxchg(seq, n, n + 1) == n)
            break;
        barrier();
    }
    __list_del(cursor->d_sibling.prev, cursor->d_sibling.next);
    if (after)
        list_add(&cursor->d_sibling, after);
    else
        list_add_tail(&cursor->d_sibling, &parent->d_children);
    // The release store makes the sequence even again, two above where it started, for example 6
    // to 7 to 8.
    smp_store_release(seq, n + 2);
    spin_unlock(&parent->d_lockref.lock);
}

int dcache_dir_open(struct inode *inode, struct file *file)
{
    // Each open of a directory gets its own cursor dentry in the child list. A failed allocation
    // gives -ENOMEM.
    file->private_data = d_alloc_cursor(file->f_path.dentry);
    return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(struct inode *inode, struct file *file)
{
    dput((struct dentry *)file->private_data);
    return 0;
}

// Whence 1 adds f_pos and falls through to whence 0. A negative result or any other whence gives
// -EINVAL. Positions 0 and 1 stand for the dots. From position 2 on, the cursor is placed after
// the (pos - 2)-th positive child.
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence) __no_thread_safety_analysis
{
    struct dentry *dentry = file->f_path.dentry;
    switch (whence) {
    case 1:
        offset += file->f_pos;
        [[fallthrough]];
    case 0:
        if (offset >= 0)
            break;
        [[fallthrough]];
    default:
        return -EINVAL;
    }
    if (offset != file->f_pos) {
        file->f_pos = offset;
        // Example: seeking to 5 places the cursor after the third positive child, so the next
        // readdir starts at the fourth.
        if (file->f_pos >= 2) {
            struct dentry *cursor = (struct dentry *)file->private_data;
            loff_t n = file->f_pos - 2;
            inode_lock_shared(dentry->d_inode);
            struct dentry *to = next_positive(dentry, &dentry->d_children, (int)n);
            move_cursor(cursor, to ? &to->d_sibling : nullptr);
            inode_unlock_shared(dentry->d_inode);
        }
    }
    return offset;
}

// Takes the file-type bits of the mode. For example, S_IFDIR 040000 >> 12 gives 4, and S_IFREG
// 0100000 >> 12 gives 8.
static unsigned char dt_type(struct inode *inode) { return (inode->i_mode >> 12) & 15; }

// Emits "." at position 0 and ".." at position 1, advancing pos after each. It returns false when
// the consumer is full, leaving pos on the entry that did not fit.
static bool dir_emit_dots(struct file *file, struct dir_context *ctx)
{
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, file->f_path.dentry->d_inode->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        struct dentry *d = file->f_path.dentry;
        // The parent is read under the dentry's own lock, so d_parent does not change between the
        // load and the inode read.
        spin_lock(&d->d_lockref.lock);
        unsigned long ino = d->d_parent->d_inode->i_ino;
        spin_unlock(&d->d_lockref.lock);
        if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

int dcache_readdir(struct file *file, struct dir_context *ctx)
{
    struct dentry *dentry = file->f_path.dentry;
    struct dentry *cursor = (struct dentry *)file->private_data;
    struct list_head *p = &cursor->d_sibling;
    struct dentry *next;
    bool moved = false;
    if (!dir_emit_dots(file, ctx))
        return 0;
    // At position 2 the walk starts from the head of the child list. Beyond 2 it resumes right
    // after the cursor.
    if (ctx->pos == 2)
        p = &dentry->d_children;
    while ((next = next_positive(dentry, p, 1)) != nullptr) {
        // When the consumer is full, the walk stops before counting that entry, so pos and p stay
        // just before it.
        if (!dir_emit(ctx, (const char *)next->d_name.name, next->d_name.len, next->d_inode->i_ino,
                      dt_type(next->d_inode)))
            break;
        moved = true;
        p = &next->d_sibling;
        ctx->pos++;
    }
    // The cursor moves only if something was emitted, and it lands after the last child emitted.
    if (moved)
        move_cursor(cursor, p);
    return 0;
}

extern const struct file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .iterate_shared = dcache_readdir,
    .fsync = noop_fsync,
};

extern const struct inode_operations simple_dir_inode_operations = { .lookup = simple_lookup };

// One entry per file of simple_fill_super: its name, its file operations and its permission bits.
struct tree_descr {
    const char *name;
    const struct file_operations *ops;
    int mode;
};

// The root becomes inode 1, a 0755 directory with link count 2. Each named table entry becomes a
// regular file whose inode number is its index in the table.
int simple_fill_super(struct super_block *s, unsigned long magic, const struct tree_descr *files)
{
    s->s_blocksize = PAGE_SIZE;
    s->s_blocksize_bits = PAGE_SHIFT;
    s->s_magic = magic;
    s->s_op = &simple_super_operations;
    s->s_time_gran = 1;
    struct inode *inode = new_inode(s);
    if (!inode)
        return -ENOMEM;
    inode->i_ino = 1;
    inode->i_mode = S_IFDIR | 0755;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    set_nlink(inode, 2);
    struct dentry *root = d_make_root(inode);
    if (!root)
        return -ENOMEM;
    // The table ends at an entry whose name is empty. A null name is skipped but still uses up an
    // index, so {null, null, "a", ""} makes "a" inode 2.
    for (int i = 0; !files->name || files->name[0]; i++, files++) {
        if (!files->name)
            continue;
        // Index 1 is warned about because the root already holds inode number 1.
        if (unlikely(i == 1))
            printk(KERN_WARNING "%s: %s passed in a files arraywith an index of 1!\n", __func__,
                   s->s_type->name);
        struct dentry *dentry = d_alloc_name(root, files->name);
        // Any allocation failure tears down every dentry made so far, together with the root, and
        // returns -ENOMEM.
        if (!dentry)
            goto out;
        inode = new_inode(s);
        if (!inode) {
            dput(dentry);
            goto out;
        }
        inode->i_mode = S_IFREG | files->mode;
        inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
        inode->i_fop = files->ops;
        inode->i_ino = i;
        d_add(dentry, inode);
    }
    s->s_root = root;
    return 0;
out:
    d_genocide(root);
    shrink_dcache_parent(root);
    dput(root);
    return -ENOMEM;
}

// Copies from *ppos up to available. Example: available 10, pos 7, count 8 copies 3 bytes and sets
// *ppos to 10. A partial fault returns the bytes actually copied; only a total fault gives
// -EFAULT. A zero count, or a position at or past the end, returns 0.
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((size_t)pos >= available || !count)
        return 0;
    if (count > available - pos)
        count = available - pos;
    size_t ret = copy_to_user(to, (const char *)from + pos, count);
    if (ret == count)
        return -EFAULT;
    count -= ret;
    *ppos = pos + count;
    return count;
}

// Uses the same clamping and fault rules as the read, but copies from user space into a kernel
// buffer.
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void __user *from, size_t count)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((size_t)pos >= available || !count)
        return 0;
    if (count > available - pos)
        count = available - pos;
    size_t res = copy_from_user((char *)to + pos, from, count);
    if (res == count)
        return -EFAULT;
    count -= res;
    *ppos = pos + count;
    return count;
}

// Kernel-to-kernel copy with no fault path. It uses the same clamp, and a position at or past
// available returns 0.
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if ((size_t)pos >= available)
        return 0;
    if (count > available - pos)
        count = available - pos;
    memcpy(to, (const char *)from + pos, count);
    *ppos = pos + count;
    return count;
}

// The response must fit in one page together with the size header.
#define SIMPLE_TRANSACTION_LIMIT (PAGE_SIZE - sizeof(struct simple_transaction_argresp))

// The header sits at the start of the page: size is the response length and data follows directly
// after it.
struct simple_transaction_argresp {
    ssize_t size;
    char data[];
};

// Serializes claiming file->private_data, so at most one page attaches to a file.
static DEFINE_SPINLOCK(simple_transaction_lock);

// A response longer than the page cannot be kept: clamp it, loudly.
void simple_transaction_set(struct file *file, size_t n)
{
    struct simple_transaction_argresp *ar = (struct simple_transaction_argresp *)file->private_data;
    if (WARN_ON_ONCE(n > SIMPLE_TRANSACTION_LIMIT))
        n = SIMPLE_TRANSACTION_LIMIT;
    // The full barrier orders the response bytes before the size store, so a reader that sees the
    // new size also sees the data.
    smp_mb();
    ar->size = n;
}

char *simple_transaction_get(struct file *file, const char __user *buf, size_t size)
{
    // The size must be at least one byte under the limit. On the zeroed page, the byte at offset
    // size stays 0 and ends the request string.
    if (size > SIMPLE_TRANSACTION_LIMIT - 1)
        return (char *)ERR_PTR(-EFBIG);
    struct simple_transaction_argresp *ar = (struct simple_transaction_argresp *)get_zeroed_page(GFP_KERNEL);
    if (!ar)
        return (char *)ERR_PTR(-ENOMEM);
    spin_lock(&simple_transaction_lock);
    // A second call on the same file gets -EBUSY and frees its new page. The first page stays
    // attached.
    if (file->private_data) {
        spin_unlock(&simple_transaction_lock);
        free_page((unsigned long)ar);
        return (char *)ERR_PTR(-EBUSY);
    }
    file->private_data = ar;
    spin_unlock(&simple_transaction_lock);
    if (copy_from_user(ar->data, buf, size))
        return (char *)ERR_PTR(-EFAULT);
    return ar->data;
}

ssize_t simple_transaction_read(struct file *file, char __user *buf, size_t size, loff_t *pos)
{
    struct simple_transaction_argresp *ar = (struct simple_transaction_argresp *)file->private_data;
    // Before any transaction has attached a page, a read returns 0 bytes.
    if (!ar)
        return 0;
    return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(struct inode *inode, struct file *file)
{
    free_page((unsigned long)file->private_data);
    return 0;
}

// get_buf keeps the formatted value across partial reads, and set_buf holds the text being parsed.
// The mutex serializes reads and writes on one open file.
struct simple_attr {
    int (*get)(void *, u64 *);
    int (*set)(void *, u64);
    char get_buf[24];
    char set_buf[24];
    void *data;
    const char *fmt;
    struct mutex mutex;
};

int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *), int (*set)(void *, u64),
                     const char *fmt)
{
    struct simple_attr *attr = (struct simple_attr *)kmalloc(sizeof(*attr), GFP_KERNEL);
    if (!attr)
        return -ENOMEM;
    attr->get = get;
    attr->set = set;
    attr->data = inode->i_private;
    attr->fmt = fmt;
    attr->get_buf[0] = 0;
    mutex_init(&attr->mutex);
    file->private_data = attr;
    // nonseekable_open is used only when it is linked in. Otherwise the open succeeds as is.
    return nonseekable_open ? nonseekable_open(inode, file) : 0;
}

int simple_attr_release(struct inode *inode, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

// A value is fetched only at position 0: partial reads that follow see the
// same text even if the value moved meanwhile.
ssize_t simple_attr_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
    __no_thread_safety_analysis
{
    struct simple_attr *attr = (struct simple_attr *)file->private_data;
    if (!attr->get)
        return -EACCES;
    // A signal while waiting for the mutex returns its error without reading.
    int ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;
    size_t size;
    if (*ppos) {
        size = strlen(attr->get_buf);
    } else {
        u64 val;
        ret = attr->get(attr->data, &val);
        if (ret)
            goto out;
        // scnprintf stays within the 24 bytes, including the terminating NUL, and returns the
        // length actually stored.
        size = scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt, (unsigned long long)val);
    }
    ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
    mutex_unlock(&attr->mutex);
    return ret;
}

ssize_t simple_attr_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
    __no_thread_safety_analysis
{
    struct simple_attr *attr = (struct simple_attr *)file->private_data;
    if (!attr->set)
        return -EACCES;
    ssize_t ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;
    // Input beyond 23 bytes is cut off, but success still reports all of len. Example: len 30
    // copies 23 bytes, puts the NUL at index 23 and returns 30.
    size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
    ret = -EFAULT;
    if (copy_from_user(attr->set_buf, buf, size))
        goto out;
    attr->set_buf[size] = 0;
    {
        // Base 0 reads a 0x prefix as hex and a leading 0 as octal.
        u64 val = simple_strtoll(attr->set_buf, nullptr, 0);
        ret = attr->set(attr->data, val);
        if (ret == 0)
            ret = len;
    }
out:
    mutex_unlock(&attr->mutex);
    return ret;
}

// Returns 0 when every block of num_blocks blocks of 2^blocksize_bits bytes can be addressed. The
// block size must lie between 512 bytes and one page. Zero blocks always fit.
int generic_check_addressable(unsigned blocksize_bits, u64 num_blocks)
{
    if (!num_blocks)
        return 0;
    if (blocksize_bits < 9 || blocksize_bits > PAGE_SHIFT)
        return -EINVAL;
    u64 last_fs_block = num_blocks - 1;
    // Page index of the last block. With a PAGE_SHIFT of 12 and 1024-byte blocks, block 4099 falls
    // on page 4099 >> 2 = 1024.
    u64 last_fs_page = last_fs_block >> (PAGE_SHIFT - blocksize_bits);
    // Sector numbers are 64-bit: only the shift to 512-byte units can overflow.
    if (last_fs_block > (~0ULL) >> (blocksize_bits - 9))
        return -EFBIG;
    // The page index of the last block must also fit in an unsigned long.
    if (last_fs_page > (u64)(~0UL))
        return -EFBIG;
    return 0;
}

// fh_len counts how many of these words are filled: two for the inode alone, three to add the
// parent, four to add the parent's generation.
struct fid {
    u32 ino;
    u32 gen;
    u32 parent_ino;
    u32 parent_gen;
};

typedef struct inode *(*get_inode_t)(struct super_block *sb, u64 ino, u32 gen);

// When d_obtain_alias is present, it handles every case. Otherwise a null inode gives -ESTALE, an
// error passes through unchanged, and an existing alias is returned after the inode reference is
// dropped.
static struct dentry *obtain_alias(struct inode *inode)
{
    if (d_obtain_alias)
        return d_obtain_alias(inode);
    if (!inode)
        return (struct dentry *)ERR_PTR(-ESTALE);
    if (IS_ERR(inode))
        return (struct dentry *)inode;
    struct dentry *d = d_find_any_alias(inode);
    iput(inode);
    return d ? d : (struct dentry *)ERR_PTR(-ESTALE);
}

struct dentry *generic_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    get_inode_t get_inode)
{
    // Fewer than two words gives null. Types other than 1 or 2 leave the inode null, which ends as
    // -ESTALE.
    if (fh_len < 2)
        return nullptr;
    struct inode *inode = nullptr;
    switch (fh_type) {
    case 1:
    case 2:
        inode = get_inode(sb, fid->ino, fid->gen);
        break;
    }
    return obtain_alias(inode);
}

struct dentry *generic_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type,
                                    get_inode_t get_inode)
{
    if (fh_len <= 2)
        return nullptr;
    struct inode *inode = nullptr;
    // Only type 2 carries a parent. With exactly three words, the generation is passed as 0.
    if (fh_type == 2)
        inode = get_inode(sb, fid->parent_ino, fh_len > 3 ? fid->parent_gen : 0);
    return obtain_alias(inode);
}

// Page-cache files without a backing store: a page never read from anywhere
// is all zeros, and a page being written is valid once the bytes the copy
// leaves alone are zeroed.
int simple_readpage(struct file *file, struct page *page)
{
    // With no backing store, a page is zero-filled, marked up to date and unlocked, then reported
    // as read.
    clear_page(page_address(page));
    __flush_dcache_page(page);
    SetPageUptodate(page);
    unlock_page(page);
    return 0;
}

int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                       unsigned flags, struct page **pagep, void **fsdata)
{
    struct page *page = grab_cache_page_write_begin(mapping, (pgoff_t)(pos >> PAGE_SHIFT), flags);
    if (!page)
        return -ENOMEM;
    *pagep = page;
    // A write covering a whole page needs no zeroing. Otherwise, with 4096-byte pages, pos 4196
    // and len 100 give from = 100, and the code zeroes bytes 0..99 and 200..4095.
    if (!PageUptodate(page) && len != PAGE_SIZE) {
        unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
        char *kaddr = (char *)page_address(page);
        memset(kaddr, 0, from);
        memset(kaddr + from + len, 0, PAGE_SIZE - from - len);
        __flush_dcache_page(page);
    }
    return 0;
}

int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                     unsigned copied, struct page *page, void *fsdata)
{
    struct inode *inode = page->mapping->m_host;
    loff_t last_pos = pos + copied;
    if (!PageUptodate(page)) {
        // A short copy leaves the rest of the written span unset.
        if (copied < len) {
            unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
            // Zeroes from offset from + copied up to from + len, the part the short copy did not
            // reach.
            memset((char *)page_address(page) + from + copied, 0, len - copied);
            __flush_dcache_page(page);
        }
        SetPageUptodate(page);
    }
    // The file grows only when the write ends past i_size. It never shrinks here.
    if (last_pos > inode->i_size)
        i_size_write(inode, last_pos);
    set_page_dirty(page);
    unlock_page(page);
    put_page(page);
    // Returns the bytes actually copied, which can be fewer than len.
    return (int)copied;
}
}
