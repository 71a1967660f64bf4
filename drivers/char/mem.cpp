// The memory devices of major 1: physical memory (mem), kernel virtual
// memory (kmem), the null, zero and full devices, the random devices and the
// kernel log.  One open on the whole major picks the minor's operations;
// the character-device start-up ends in the terminal start-up.
#include <karvo/capability.h>
#include <karvo/cdev.h>
#include <karvo/device.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/gfp.h>
#include <karvo/init.h>
#include <karvo/kdev_t.h>
#include <karvo/kernel.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/mman.h>
#include <karvo/mmzone.h>
#include <karvo/pipe_fs_i.h>
#include <karvo/printk.h>
#include <karvo/random.h>
#include <karvo/sched.h>
#include <karvo/shmem_fs.h>
#include <karvo/signal.h>
#include <karvo/tty.h>
#include <karvo/uaccess.h>
#include <karvo/uio.h>
#include <karvo/vmalloc.h>
#include <asm/page.h>
#include <asm/uaccess.h>

// This major number is registered for the whole set of devices in chr_dev_init.
#define MEM_MAJOR 1
// Caps the length of a shared mapping of the zero device in get_unmapped_area_zero.
#define USER_SPACE_SIZE 0x80000000ul

struct splice_desc;
typedef int splice_actor(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_desc *sd);

extern "C" {
// Weak symbols are null when they are not linked in, and every caller tests them first and reports
// a missing one through call_missing.
ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                         unsigned int flags, splice_actor *actor) __weak;
int shmem_zero_setup(struct vm_area_struct *vma) __weak;
const struct file_operations *fops_get(const struct file_operations *fops);
void fops_put(const struct file_operations *fops);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
// The kernel log's reader; not every image has it.
extern const struct file_operations kmsg_fops __weak;

int __uncached_access(struct file *file, unsigned long addr) __weak;
ssize_t read_mem(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t write_mem(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
ssize_t read_kmem(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t write_kmem(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
int mmap_mem(struct file *file, struct vm_area_struct *vma);
int mmap_kmem(struct file *file, struct vm_area_struct *vma);
loff_t memory_lseek(struct file *file, loff_t offset, int orig);
int open_port(struct inode *inode, struct file *filp);
ssize_t read_null(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t write_null(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
ssize_t read_iter_null(struct kiocb *iocb, struct iov_iter *to);
ssize_t write_iter_null(struct kiocb *iocb, struct iov_iter *from);
ssize_t splice_write_null(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                          unsigned int flags);
ssize_t read_iter_zero(struct kiocb *iocb, struct iov_iter *iter);
int mmap_zero(struct file *file, struct vm_area_struct *vma);
unsigned long get_unmapped_area_zero(struct file *file, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags);
ssize_t write_full(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
loff_t null_lseek(struct file *file, loff_t offset, int orig);
int memory_open(struct inode *inode, struct file *filp);
char *mem_devnode(struct device *dev, umode_t *mode);
extern const struct file_operations mem_fops, kmem_fops, null_fops, zero_fops, full_fops, memory_fops;
extern const struct vm_operations mmap_mem_ops;
extern struct class_ *mem_class;
int chr_dev_init(void);
}

// The end of directly mapped low memory, as a physical address.
static unsigned long low_memory_end(void)
{
    // high_memory is the virtual address where the direct map ends, and subtracting PAGE_OFFSET
    // turns it into a physical limit.
    return (unsigned long)high_memory - PAGE_OFFSET;
}

static size_t size_inside_page(unsigned long start, size_t size)
{
    // Gives the bytes from start to the end of its page, capped at size. For example, with
    // 4096-byte pages, start 0x1ff0 and size 100 give 4096 - 0xff0 = 16.
    size_t sz = PAGE_SIZE - (start & (PAGE_SIZE - 1));
    return min(sz, size);
}

// The register window and everything past the direct-mapped segments are
// device memory; a synchronous open asks for uncached memory too.
int __uncached_access(struct file *file, unsigned long addr)
{
    // An O_DSYNC open makes every address uncached; otherwise only the address ranges below
    // decide.
    if (file && (file->f_flags & O_DSYNC))
        return 1;
    return (addr >= 0x10000000ul && addr <= 0x1ffffffful) || addr > 0x9ffffffful;
}

ssize_t read_mem(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    u64 p = (u64)*ppos;
    ssize_t read = 0;

    // An offset that needs more than 32 bits reads as end of file.
    if (p >> 32)
        return 0;
    // The whole range must lie below the end of low memory, or -EFAULT is returned before any byte
    // is copied.
    if (p + count > low_memory_end())
        return -EFAULT;
    while (count > 0) {
        size_t sz = size_inside_page((unsigned long)p, count);
        // A failed copy returns -EFAULT even when earlier pages were copied, and *ppos is not
        // moved.
        if (copy_to_user(buf, __va((unsigned long)p), sz))
            return -EFAULT;
        buf += sz;
        p += sz;
        count -= sz;
        read += (ssize_t)sz;
    }
    *ppos += read;
    return read;
}

ssize_t write_mem(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    u64 p = (u64)*ppos;
    ssize_t written = 0;

    // For writes, an offset above 32 bits is an error rather than end of file.
    if (p >> 32)
        return -EFBIG;
    if (p + count > low_memory_end())
        return -EFAULT;
    while (count > 0) {
        size_t sz = size_inside_page((unsigned long)p, count);
        unsigned long left = copy_from_user(__va((unsigned long)p), buf, sz);
        // A short copy still counts the bytes that landed, and only a write that copied nothing at
        // all returns -EFAULT. For example, one full 4096-byte page followed by 100 bytes of the
        // next gives 4196.
        if (left) {
            written += (ssize_t)(sz - left);
            if (written)
                break;
            return -EFAULT;
        }
        buf += sz;
        p += sz;
        count -= sz;
        written += (ssize_t)sz;
    }
    *ppos += written;
    return written;
}

// Direct-mapped kernel addresses, page by page; the first that is not RAM
// ends the whole read.
ssize_t read_kmem(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    // A zero count returns before any check or allocation.
    if (!count)
        return 0;
    if ((u64)*ppos >> 32)
        return 0;
    unsigned long p = (unsigned long)*ppos;
    unsigned long high = (unsigned long)high_memory;
    ssize_t read = 0;
    int err = 0;

    // The direct-mapped part comes first, checked page by page.
    if (p < high) {
        size_t low_count = min(count, (size_t)(high - p));
        while (low_count > 0) {
            size_t sz = size_inside_page(p, low_count);
            if (!virt_addr_valid(p))
                return -ENXIO;
            if (copy_to_user(buf, (const void *)p, sz))
                return -EFAULT;
            buf += sz;
            p += sz;
            read += (ssize_t)sz;
            low_count -= sz;
            count -= sz;
        }
    }
    // Whatever lies above high_memory is read through one bounce page with vread, and only for
    // vmalloc or module addresses.
    if (count > 0) {
        char *kbuf = (char *)__get_free_page(GFP_KERNEL);
        if (!kbuf)
            return -ENOMEM;
        while (count > 0) {
            size_t sz = size_inside_page(p, count);
            if (!is_vmalloc_or_module_addr((const void *)p)) {
                err = -ENXIO;
                break;
            }
            long got = vread(kbuf, (char *)p, sz);
            // A vread result of 0 or less ends the loop without setting an error.
            if (got <= 0)
                break;
            if (copy_to_user(buf, kbuf, (unsigned long)got)) {
                err = -EFAULT;
                break;
            }
            count -= (size_t)got;
            buf += got;
            read += got;
            p += (unsigned long)got;
        }
        free_page((unsigned long)kbuf);
    }
    *ppos = (loff_t)p;
    // Bytes already read take precedence, and the error is returned only when nothing was read.
    return read ? read : err;
}

// Keeps write_mem's rule for short copies, stops with -ENXIO at the first page that is not RAM,
// and advances *ppos by itself.
static ssize_t do_write_kmem(unsigned long p, const char __user *buf, size_t count, loff_t *ppos)
{
    ssize_t written = 0;
    while (count > 0) {
        size_t sz = size_inside_page(p, count);
        if (!virt_addr_valid(p))
            return -ENXIO;
        unsigned long left = copy_from_user((void *)p, buf, sz);
        if (left) {
            written += (ssize_t)(sz - left);
            if (written)
                break;
            return -EFAULT;
        }
        buf += sz;
        p += sz;
        count -= sz;
        written += (ssize_t)sz;
    }
    *ppos += written;
    return written;
}

ssize_t write_kmem(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    if ((u64)*ppos >> 32)
        return -EFBIG;
    unsigned long p = (unsigned long)*ppos;
    unsigned long high = (unsigned long)high_memory;
    ssize_t wrote = 0, virtr = 0;
    int err = 0;

    if (p < high) {
        size_t to_write = min(count, (size_t)(high - p));
        wrote = do_write_kmem(p, buf, to_write, ppos);
        // A short write of the low part is returned at once; do_write_kmem has already moved
        // *ppos.
        if (wrote != (ssize_t)to_write)
            return wrote;
        p += (unsigned long)wrote;
        buf += wrote;
        count -= (size_t)wrote;
    }
    if (count > 0) {
        char *kbuf = (char *)__get_free_page(GFP_KERNEL);
        if (!kbuf)
            return wrote ? wrote : -ENOMEM;
        while (count > 0) {
            size_t sz = size_inside_page(p, count);
            if (!is_vmalloc_or_module_addr((const void *)p)) {
                err = -ENXIO;
                break;
            }
            if (copy_from_user(kbuf, buf, sz)) {
                err = -EFAULT;
                break;
            }
            // The result of vwrite is not checked, and the whole sz counts as written.
            vwrite(kbuf, (char *)p, sz);
            count -= sz;
            buf += sz;
            virtr += (ssize_t)sz;
            p += sz;
        }
        free_page((unsigned long)kbuf);
    }
    *ppos = (loff_t)p;
    // The addition binds before the ?:, so err is returned only when both parts wrote nothing.
    return virtr + wrote ? virtr + wrote : err;
}

extern "C" const struct vm_operations mmap_mem_ops = {};

int mmap_mem(struct file *file, struct vm_area_struct *vma)
{
    unsigned long size = vma->vm_end - vma->vm_start;
    // file_pgoff is a physical page number, and shifting back detects an address that overflowed.
    unsigned long phys = vma->file_pgoff << PAGE_SHIFT;
    if (phys >> PAGE_SHIFT != vma->file_pgoff)
        return -EINVAL;
    if (__uncached_access(file, phys))
        vma->vm_page_prot = (vma->vm_page_prot & ~0xe00ul) | 0x400ul;
    vma->ops = &mmap_mem_ops;
    // Any failure of the remap is reported as -EAGAIN.
    if (remap_pfn_range(vma, vma->vm_start, vma->file_pgoff, size, vma->vm_page_prot))
        return -EAGAIN;
    return 0;
}

int mmap_kmem(struct file *file, struct vm_area_struct *vma)
{
    // For kmem the offset is a kernel virtual address. It is turned into a physical page number,
    // checked with pfn_valid, and then mapped through mmap_mem.
    unsigned long pfn = __pa(vma->file_pgoff << PAGE_SHIFT) >> PAGE_SHIFT;
    if (!pfn_valid(pfn))
        return -EIO;
    vma->file_pgoff = pfn;
    return mmap_mem(file, vma);
}

// Positions are addresses, so any value goes except those that read as
// error numbers.
loff_t memory_lseek(struct file *file, loff_t offset, int orig)
{
    loff_t ret;
    struct inode *inode = file_inode(file);
    // The inode lock serializes the updates of f_pos. Whence 1 is relative and whence 0 is
    // absolute, and any other whence, including 2, gives -EINVAL.
    inode_lock(inode);
    switch (orig) {
    case 1:
        offset += file->f_pos;
        [[fallthrough]];
    case 0:
        // The last MAX_ERRNO values of the u64 range are refused, because returning one of them as
        // a position would look like an error code.
        if ((u64)offset >= (u64)-MAX_ERRNO) {
            ret = -EOVERFLOW;
            break;
        }
        file->f_pos = offset;
        ret = file->f_pos;
        break;
    default:
        ret = -EINVAL;
    }
    inode_unlock(inode);
    return ret;
}

int open_port(struct inode *inode, struct file *filp)
{
    // Opening mem or kmem requires CAP_SYS_RAWIO.
    return capable(CAP_SYS_RAWIO) ? 0 : -EPERM;
}

ssize_t read_null(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return 0;
}

ssize_t write_null(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    // Every write claims that all count bytes were taken.
    return (ssize_t)count;
}

ssize_t read_iter_null(struct kiocb *iocb, struct iov_iter *to)
{
    return 0;
}

ssize_t write_iter_null(struct kiocb *iocb, struct iov_iter *from)
{
    size_t count = iov_iter_count(from);
    // The iterator is advanced so that the caller sees every byte as consumed.
    iov_iter_advance(from, count);
    return (ssize_t)count;
}

static int pipe_to_null(struct pipe_inode_info *info, struct pipe_buffer *buf, struct splice_desc *sd)
{
    // Each pipe buffer is accepted whole, without being read.
    return (int)buf->len;
}

ssize_t splice_write_null(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
                          unsigned int flags)
{
    // When splicing is not linked in, the failure is reported through call_missing and the call
    // returns -EINVAL.
    if (!splice_from_pipe) {
        call_missing("splice_from_pipe: splicing into the null device");
        return -EINVAL;
    }
    return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

// Zeros in page-sized steps, so that a huge read gives way and can be
// interrupted.
ssize_t read_iter_zero(struct kiocb *iocb, struct iov_iter *iter)
{
    size_t written = 0;
    while (iov_iter_count(iter)) {
        size_t chunk = min(iov_iter_count(iter), (size_t)PAGE_SIZE);
        size_t n = iov_iter_zero(chunk, iter);
        // When no byte could be zeroed, -EFAULT is returned only if nothing was written yet;
        // otherwise the partial count is returned.
        if (!n)
            return written ? (ssize_t)written : -EFAULT;
        written += n;
        // A pending signal is checked after every chunk, and -ERESTARTSYS is returned only when
        // nothing was written.
        if (signal_pending(current))
            return written ? (ssize_t)written : -ERESTARTSYS;
        cond_resched();
    }
    return (ssize_t)written;
}

int mmap_zero(struct file *file, struct vm_area_struct *vma)
{
    // Private mappings need no setup here.
    if (!(vma->vm_flags & VM_SHARED))
        return 0;
    if (!shmem_zero_setup) {
        call_missing("shmem_zero_setup: shared mappings of the zero device");
        return -ENODEV;
    }
    return shmem_zero_setup(vma);
}

unsigned long get_unmapped_area_zero(struct file *file, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags)
{
    struct mm_struct *mm = current->mm;
    // The errors are encoded as unsigned addresses, as the caller expects from this hook.
    if (!mm || !mm->get_unmapped_area)
        return (unsigned long)-ENOMEM;
    if (flags & MAP_SHARED) {
        // Shared mappings longer than USER_SPACE_SIZE are refused. Otherwise the area is chosen
        // without the file.
        if (len > USER_SPACE_SIZE)
            return (unsigned long)-ENOMEM;
        return mm->get_unmapped_area(nullptr, addr, len, pgoff, flags);
    }
    return mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

ssize_t write_full(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    // Every write fails with -ENOSPC, while full_fops reads give zeros through read_iter_zero.
    return -ENOSPC;
}

loff_t null_lseek(struct file *file, loff_t offset, int orig)
{
    // The position is set to 0 for any offset and any whence.
    return file->f_pos = 0;
}

const struct file_operations mem_fops = {
    .llseek = memory_lseek,
    .read = read_mem,
    .write = write_mem,
    .open = open_port,
    .mmap = mmap_mem,
};

const struct file_operations kmem_fops = {
    .llseek = memory_lseek,
    .read = read_kmem,
    .write = write_kmem,
    .open = open_port,
    .mmap = mmap_kmem,
};

const struct file_operations null_fops = {
    .llseek = null_lseek,
    .read = read_null,
    .write = write_null,
    .read_iter = read_iter_null,
    .write_iter = write_iter_null,
    .splice_write = splice_write_null,
};

const struct file_operations zero_fops = {
    .llseek = null_lseek,
    .write = write_null,
    .read_iter = read_iter_zero,
    .write_iter = write_iter_null,
    .mmap = mmap_zero,
    .get_unmapped_area = get_unmapped_area_zero,
};

const struct file_operations full_fops = {
    .llseek = null_lseek,
    .write = write_full,
    .read_iter = read_iter_zero,
};

namespace {

struct memdev {
    // The device name under which chr_dev_init creates the node.
    const char *name;
    // A mode of 0 leaves the default node mode in place.
    umode_t mode;
    const struct file_operations *fops;
    // ORed into f_mode at open.
    unsigned int fmode;
};

// Indexed by minor.  The kernel log's row stays empty in images without it.
const struct file_operations *kmsg_ops(void)
{
    // The address of the weak symbol is null when the kernel log is absent. Row 11 then has no
    // operations, so opening it gives -ENXIO and no node is created for it.
    return &kmsg_fops ? &kmsg_fops : nullptr;
}

struct memdev devlist_row(unsigned int minor)
{
    // Minors 0, 4, 6 and 10 fall to the default case, whose all-null row makes both open and init
    // skip them.
    switch (minor) {
    case 1: return {"mem", 0, &mem_fops, FM_UNSIGNED_OFFSET};
    case 2: return {"kmem", 0, &kmem_fops, FM_UNSIGNED_OFFSET};
    case 3: return {"null", 0666, &null_fops, 0};
    case 5: return {"zero", 0666, &zero_fops, 0};
    case 7: return {"full", 0666, &full_fops, 0};
    case 8: return {"random", 0666, &random_fops, 0};
    case 9: return {"urandom", 0666, &urandom_fops, 0};
    case 11: return {"kmsg", 0644, kmsg_ops(), 0};
    default: return {nullptr, 0, nullptr, 0};
    }
}

// One more than the highest minor, 11.
constexpr unsigned int DEVLIST_SIZE = 12;

} // namespace

int memory_open(struct inode *inode, struct file *filp)
{
    unsigned int minor = MINOR(inode->i_rdev);
    // Minors outside the table give -ENXIO before the table is read.
    if (minor >= DEVLIST_SIZE)
        return -ENXIO;
    struct memdev dev = devlist_row(minor);
    if (!dev.fops)
        return -ENXIO;
    // fops_get takes a reference on the minor's operations, and a failure there also gives -ENXIO.
    const struct file_operations *fops = fops_get(dev.fops);
    if (!fops)
        return -ENXIO;
    // The reference on the old operations, this major's memory_fops, is dropped before they are
    // replaced.
    fops_put(filp->f_op);
    filp->f_op = fops;
    filp->f_mode |= dev.fmode;
    // The minor's own open, for example open_port for mem and kmem, runs after the swap. Its error
    // is returned with f_op already replaced.
    if (dev.fops->open)
        return dev.fops->open(inode, filp);
    return 0;
}

char *mem_devnode(struct device *dev, umode_t *mode)
{
    unsigned int minor = MINOR(dev->devt);
    // The mode is set only for rows with a nonzero mode, so mem and kmem keep the default. The
    // null return keeps the device name as the node's name.
    if (mode && minor < DEVLIST_SIZE && devlist_row(minor).mode)
        *mode = devlist_row(minor).mode;
    return nullptr;
}

const struct file_operations memory_fops = {
    .llseek = noop_llseek,
    .open = memory_open,
};

static struct class_ mem_class_record = {.name = "mem", .devnode = mem_devnode};
struct class_ *mem_class;

int __init chr_dev_init(void)
{
    // A failure to get the major is only logged, and start-up goes on.
    if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
        pr_err("unable to get major %d for memory devs\n", MEM_MAJOR);

    // A failed class registration returns before mem_class is set, so mem_class stays null.
    int err = class_register(&mem_class_record);
    if (err)
        return err;
    mem_class = &mem_class_record;
    // One node is created for each row that has both a name and operations.
    for (unsigned int minor = 1; minor < DEVLIST_SIZE; minor++) {
        struct memdev dev = devlist_row(minor);
        if (!dev.name || !dev.fops)
            continue;
        device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", dev.name);
    }
    // The start-up result is the terminal start-up's result.
    return tty_init();
}
fs_initcall(chr_dev_init);
