// Descriptor tables: reserving, installing, looking up, duplicating and
// closing descriptors, table growth, the close-on-exec pass and the copy a
// fork makes.
#include <karvo/bitops.h>
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fdtable.h>
#include <karvo/file.h>
#include <karvo/find.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/resource.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/vmalloc.h>
#include <karvo/wait.h>
#include "file_internal.h"

extern "C" {

// Ceiling for descriptor numbers: expand_files refuses any nr at or above it, and fdtable_size_for
// clamps table sizes to it rounded up to a multiple of 32.
unsigned int sysctl_nr_open = 1024 * 1024;
unsigned int sysctl_nr_open_min = NR_OPEN_DEFAULT;
unsigned int sysctl_nr_open_max = 0x3fffffe0; // the largest multiple of 32 whose pointer array a size fits

// Slab for files_struct, created by files_fdtable_init and used by dup_fd and put_files_struct.
static struct kmem_cache *files_cachep;

// Initial descriptor set: its table is the one embedded in it with NR_OPEN_DEFAULT slots, and
// put_files_struct never returns it to the slab.
struct files_struct init_files = {
    .count = ATOMIC_INIT(1),
    .resize_in_progress = false,
    .resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_files.resize_wait),
    .fdt = &init_files.fdtab,
    .fdtab = {
        .max_fds = NR_OPEN_DEFAULT,
        .fd = &init_files.fd_array[0],
        .close_on_exec = init_files.close_on_exec_init,
        .open_fds = init_files.open_fds_init,
        .full_fds_bits = init_files.full_fds_bits_init,
        .rcu = {},
    },
    .file_lock = __SPIN_LOCK_UNLOCKED,
    .next_fd = 0,
    .close_on_exec_init = {},
    .open_fds_init = {},
    .full_fds_bits_init = {},
    .fd_array = {},
};

// Zeroed allocation: up to 32768 bytes a kzalloc without retries or warnings is tried first;
// larger sizes or a failed try fall back to vmalloc plus memset. Null when both fail.
static void *fd_kvmalloc(size_t size)
{
    if (size <= 32768) {
        void *p = kzalloc(size, GFP_KERNEL_ACCOUNT | __GFP_NOWARN | __GFP_NORETRY);
        if (p)
            return p;
    }
    void *p = vmalloc(size);
    if (p)
        memset(p, 0, size);
    return p;
}

// Frees by where the address lies, so it pairs with either branch of fd_kvmalloc.
static void fd_kvfree(const void *p)
{
    if (is_vmalloc_addr(p))
        vfree(p);
    else
        kfree(p);
}

// Freeing open_fds releases all three bitmaps, since alloc_fdtable carves close_on_exec and
// full_fds_bits out of the same block.
static void __free_fdtable(struct fdtable *fdt)
{
    fd_kvfree(fdt->fd);
    fd_kvfree(fdt->open_fds);
    kfree(fdt);
}

// RCU callback: a replaced table is freed only after readers inside rcu_read_lock_sched are done
// with it.
static void free_fdtable_rcu(struct callback_head *rcu)
{
    __free_fdtable(container_of(rcu, struct fdtable, rcu));
}

// Current soft RLIMIT_NOFILE, or NR_OPEN_DEFAULT for a task with no signal struct.
static unsigned int rlimit_nofile(void)
{
    struct task_struct *t = current;
    if (!t->signal)
        return NR_OPEN_DEFAULT;
    return (unsigned int)READ_ONCE(t->signal->rlim[RLIMIT_NOFILE].rlim_cur);
}

// Slots for descriptor nr: 256 times the smallest power of two above nr/256.
unsigned int fdtable_size_for(unsigned int nr)
{
    // Example: nr 1000 gives q 4, p 4, 1024 slots; nr 255 gives q 1, 256 slots; nr 256 gives q 2,
    // 512 slots; so the result exceeds nr unless the clamp below applies.
    unsigned int q = nr / 256 + 1;
    unsigned int p = 1;
    while (p < q)
        p <<= 1;
    // q itself when q is a power of two: strictly greater than nr/256
    unsigned long long slots = 256ULL * p;
    if (slots > sysctl_nr_open)
        slots = (sysctl_nr_open + 31u) & ~31u;
    return (unsigned int)slots;
}

// One zeroed pointer array plus one zeroed block holding open_fds, then close_on_exec at slots/8
// bytes in, then full_fds_bits at 2*slots/8; null on any allocation failure, undoing the earlier
// one.
static struct fdtable *alloc_fdtable(unsigned int nr)
{
    unsigned int slots = fdtable_size_for(nr);
    struct fdtable *fdt = (struct fdtable *)kmalloc(sizeof(*fdt), GFP_KERNEL_ACCOUNT);
    if (!fdt)
        return nullptr;
    fdt->max_fds = slots;
    fdt->fd = (struct file **)fd_kvmalloc(sizeof(struct file *) * slots);
    if (!fdt->fd)
        goto out_fdt;
    {
        size_t words = (slots + 31) / 32;
        // Two bitmaps of slots/8 bytes each plus room for full_fds_bits, one bit per 32 slots, and
        // never under 64 bytes: 256 slots gives 64 + 4 = 68 bytes.
        size_t bits = 2 * slots / 8 + 4 * ((words + 31) / 32);
        if (bits < 64)
            bits = 64;
        char *data = (char *)fd_kvmalloc(bits);
        if (!data)
            goto out_arr;
        fdt->open_fds = (unsigned long *)data;
        fdt->close_on_exec = (unsigned long *)(data + slots / 8);
        fdt->full_fds_bits = (unsigned long *)(data + 2 * slots / 8);
    }
    return fdt;
out_arr:
    fd_kvfree(fdt->fd);
out_fdt:
    kfree(fdt);
    return nullptr;
}

// Copies the first count bits of open_fds and close_on_exec bytewise and zeroes the rest up to
// max_fds; full_fds_bits is copied and cleared in whole words.
static void copy_fd_bitmaps(struct fdtable *nfdt, struct fdtable *ofdt, unsigned int count)
{
    unsigned int cpy = count / 8, set = (nfdt->max_fds - count) / 8;
    memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
    memset((char *)nfdt->open_fds + cpy, 0, set);
    memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
    memset((char *)nfdt->close_on_exec + cpy, 0, set);
    unsigned int wcount = (count / 32 + 31) / 32, wmax = (nfdt->max_fds / 32 + 31) / 32;
    memcpy(nfdt->full_fds_bits, ofdt->full_fds_bits, wcount * sizeof(unsigned long));
    memset(nfdt->full_fds_bits + wcount, 0, (wmax - wcount) * sizeof(unsigned long));
}

// Copies every old slot pointer and zeroes the new tail; the new table must be at least as large
// as the old.
static void copy_fdtable(struct fdtable *nfdt, struct fdtable *ofdt)
{
    unsigned int cpy = ofdt->max_fds * sizeof(struct file *);
    unsigned int set = (nfdt->max_fds - ofdt->max_fds) * sizeof(struct file *);
    memcpy(nfdt->fd, ofdt->fd, cpy);
    memset((char *)nfdt->fd + cpy, 0, set);
    copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

// Called and returns with file_lock held, but drops it across the allocation and the wait. Returns
// 1 after installing a larger table, -ENOMEM, or -EMFILE when the size clamp left no slot for nr.
static int expand_fdtable(struct files_struct *files, unsigned int nr) __requires(&files->file_lock)
    __no_thread_safety_analysis
{
    spin_unlock(&files->file_lock);
    struct fdtable *nfdt = alloc_fdtable(nr);
    // Every installer that has not seen resize_in_progress must be done
    // with the old array before it is copied.
    if (atomic_read(&files->count) > 1 && synchronize_sched)
        synchronize_sched();
    spin_lock(&files->file_lock);
    if (!nfdt)
        return -ENOMEM;
    if (unlikely(nfdt->max_fds <= nr)) {
        __free_fdtable(nfdt);
        return -EMFILE;
    }
    struct fdtable *cur = files_fdtable(files);
    copy_fdtable(nfdt, cur);
    rcu_assign_pointer(files->fdt, nfdt);
    // The embedded fdtab is part of files_struct and is never freed; an allocated old table is
    // freed after a grace period when call_rcu_sched exists, otherwise at once.
    if (cur != &files->fdtab) {
        if (call_rcu_sched)
            call_rcu_sched(&cur->rcu, free_fdtable_rcu);
        else
            __free_fdtable(cur);
    }
    return 1;
}

// Called with file_lock held. Returns 0 when nr already fits, 1 when the table grew or another
// resize was waited out (the lock was dropped, so callers reread the table), or a negative error.
int expand_files(struct files_struct *files, unsigned int nr) __no_thread_safety_analysis
{
    int expanded = 0;
    for (;;) {
        struct fdtable *fdt = files_fdtable(files);
        if (nr < fdt->max_fds)
            return expanded;
        if (nr >= sysctl_nr_open)
            return -EMFILE;
        // One resize at a time: others sleep until it ends, then recheck, since the new table may
        // already cover nr.
        if (unlikely(files->resize_in_progress)) {
            spin_unlock(&files->file_lock);
            expanded = 1;
            wait_event(files->resize_wait, !READ_ONCE(files->resize_in_progress));
            spin_lock(&files->file_lock);
            continue;
        }
        // __fd_install sleeps while this is set, so no store lands in the old array during the
        // copy.
        files->resize_in_progress = true;
        expanded = expand_fdtable(files, nr);
        files->resize_in_progress = false;
        wake_up_all(&files->resize_wait);
        return expanded;
    }
}

// Treats open_fds as words of 32 descriptors: when fd's word becomes all ones its full_fds_bits
// bit is set so find_next_fd can skip it.
static inline void __set_open_fd(unsigned int fd, struct fdtable *fdt)
{
    __set_bit(fd, fdt->open_fds);
    fd /= 32;
    if (!~fdt->open_fds[fd])
        __set_bit(fd, fdt->full_fds_bits);
}

// A freed descriptor leaves its word with a free slot, so the full bit is cleared unconditionally.
static inline void __clear_open_fd(unsigned int fd, struct fdtable *fdt)
{
    __clear_bit(fd, fdt->open_fds);
    __clear_bit(fd / 32, fdt->full_fds_bits);
}

static inline void __set_close_on_exec(unsigned int fd, struct fdtable *fdt)
{
    __set_bit(fd, fdt->close_on_exec);
}

static inline void __clear_close_on_exec(unsigned int fd, struct fdtable *fdt)
{
    if (test_bit(fd, fdt->close_on_exec))
        __clear_bit(fd, fdt->close_on_exec);
}

// Lowest free descriptor at or after start, or max_fds if none; full words are skipped first.
// Example: start 5 with words 0 and 1 full gives bitbit 64, and open_fds is searched from 64.
static unsigned int find_next_fd(struct fdtable *fdt, unsigned int start)
{
    unsigned int maxfd = fdt->max_fds;
    unsigned int maxbit = maxfd / 32;
    unsigned int bitbit = start / 32;
    bitbit = (unsigned int)find_next_zero_bit(fdt->full_fds_bits, maxbit, bitbit) * 32;
    if (bitbit > maxfd)
        return maxfd;
    if (bitbit > start)
        start = bitbit;
    return (unsigned int)find_next_zero_bit(fdt->open_fds, maxfd, start);
}

// Reserves the lowest free number at or above start (searching from next_fd when that is higher)
// and below end, and sets or clears close-on-exec from O_CLOEXEC; the slot stays null until
// fd_install.
int __alloc_fd(struct files_struct *files, unsigned start, unsigned end, unsigned flags)
{
    unsigned int fd;
    int error;
    struct fdtable *fdt;

    spin_lock(&files->file_lock);
repeat:
    fdt = files_fdtable(files);
    fd = start;
    if (fd < files->next_fd)
        fd = files->next_fd;
    if (fd < fdt->max_fds)
        fd = find_next_fd(fdt, fd);
    error = -EMFILE;
    if (fd >= end)
        goto out;
    // Also grows the table when fd equals max_fds, which find_next_fd returns for a full table; a
    // result of 1 means the lock was dropped, so the search restarts.
    error = expand_files(files, fd);
    if (error < 0)
        goto out;
    if (error)
        goto repeat;
    // next_fd only advances for searches that began at or below it, keeping it a lower bound for
    // free numbers: f_dupfd from 10 leaves a next_fd of 3 alone.
    if (start <= files->next_fd)
        files->next_fd = fd + 1;
    __set_open_fd(fd, fdt);
    if (flags & O_CLOEXEC)
        __set_close_on_exec(fd, fdt);
    else
        __clear_close_on_exec(fd, fdt);
    error = (int)fd;
    // A non-null pointer in a newly reserved slot is logged and cleared.
    if (fdt->fd[fd]) {
        printk(KERN_WARNING "alloc_fd: slot %d not NULL!\n", fd);
        rcu_assign_pointer(fdt->fd[fd], (struct file *)nullptr);
    }
out:
    spin_unlock(&files->file_lock);
    return error;
}

int get_unused_fd_flags(unsigned flags)
{
    return __alloc_fd(current->files, 0, rlimit_nofile(), flags);
}

// Caller holds file_lock. Lowering next_fd to the freed number lets the next search start there.
static void __put_unused_fd(struct files_struct *files, unsigned int fd)
{
    struct fdtable *fdt = files_fdtable(files);
    __clear_open_fd(fd, fdt);
    if (fd < files->next_fd)
        files->next_fd = fd;
}

void put_unused_fd(unsigned int fd)
{
    struct files_struct *files = current->files;
    spin_lock(&files->file_lock);
    __put_unused_fd(files, fd);
    spin_unlock(&files->file_lock);
}

// Stores file in a slot reserved by __alloc_fd, which must be null, without file_lock: it waits
// out any resize, and its sched RCU section is what expand_fdtable's synchronize_sched waits for
// before copying.
void __fd_install(struct files_struct *files, unsigned int fd, struct file *file)
{
    rcu_read_lock_sched();
    while (unlikely(READ_ONCE(files->resize_in_progress))) {
        rcu_read_unlock_sched();
        wait_event(files->resize_wait, !READ_ONCE(files->resize_in_progress));
        rcu_read_lock_sched();
    }
    // Orders the read of the cleared resize flag before the read of the table pointer.
    smp_rmb();
    struct fdtable *fdt = files_fdtable(files);
    BUG_ON(fdt->fd[fd] != nullptr);
    rcu_assign_pointer(fdt->fd[fd], file);
    rcu_read_unlock_sched();
}

void fd_install(unsigned int fd, struct file *file)
{
    __fd_install(current->files, fd, file);
}

// Clears the slot and releases the number under the lock, then closes with the lock dropped;
// -EBADF for an out-of-range or empty slot.
int __close_fd(struct files_struct *files, unsigned int fd)
{
    spin_lock(&files->file_lock);
    struct fdtable *fdt = files_fdtable(files);
    if (fd >= fdt->max_fds)
        goto out_unlock;
    {
        struct file *file = fdt->fd[fd];
        if (!file)
            goto out_unlock;
        rcu_assign_pointer(fdt->fd[fd], (struct file *)nullptr);
        __clear_close_on_exec(fd, fdt);
        __put_unused_fd(files, fd);
        spin_unlock(&files->file_lock);
        return filp_close(file, files);
    }
out_unlock:
    spin_unlock(&files->file_lock);
    return -EBADF;
}

// Takes a reference only while the count is nonzero, retrying the compare-and-swap when another
// CPU changed the count meanwhile.
static bool file_get_unless_zero(struct file *file)
{
    int v = atomic_read(&file->f_count);
    while (v) {
        int old = atomic_cmpxchg(&file->f_count, v, v + 1);
        if (old == v)
            return true;
        v = old;
    }
    return false;
}

// File in slot fd with a reference taken, or null when the slot is empty, the task has no files,
// or f_mode has any bit of mask.
struct file *__fget(unsigned int fd, unsigned int mask)
{
    struct files_struct *files = current->files;
    struct file *file;
    if (!files)
        return nullptr;
    rcu_read_lock_sched();
    for (;;) {
        file = __fcheck_files(files, fd);
        if (!file)
            break;
        if (file->f_mode & mask) {
            file = nullptr;
            break;
        }
        // Zero: the last reference is going; the record is still readable
        // but the slot will read differently when looked at again.
        if (file_get_unless_zero(file))
            break;
    }
    rcu_read_unlock_sched();
    return file;
}

// fget refuses files with FM_PATH set; fget_raw takes any.
struct file *fget(unsigned int fd) { return __fget(fd, FM_PATH); }
struct file *fget_raw(unsigned int fd) { return __fget(fd, 0); }

// With a single user of the table no reference is taken and the bare pointer is returned;
// otherwise __fget takes one and FDPUT_FPUT is set in the low bits.
static unsigned long __fget_light(unsigned int fd, unsigned int mask)
{
    struct files_struct *files = current->files;
    if (!files)
        return 0;
    if (atomic_read(&files->count) == 1) {
        struct file *file = __fcheck_files(files, fd);
        if (!file || unlikely(file->f_mode & mask))
            return 0;
        return (unsigned long)file;
    }
    struct file *file = __fget(fd, mask);
    if (!file)
        return 0;
    return FDPUT_FPUT | (unsigned long)file;
}

unsigned long __fdget(unsigned int fd) { return __fget_light(fd, FM_PATH); }
unsigned long __fdget_raw(unsigned int fd) { return __fget_light(fd, 0); }

// The lock is held when the result says so: the callers release it by that bit.
unsigned long __fdget_pos(unsigned int fd) __no_thread_safety_analysis
{
    unsigned long v = __fdget(fd);
    // The low two bits carry flags, so they are masked off to get the pointer.
    struct file *file = (struct file *)(v & ~3UL);
    if (file && (file->f_mode & FM_ATOMIC_POS)) {
        // The position lock is taken only when another reference exists; FDPUT_POS_UNLOCK in the
        // result marks that it is held.
        if (atomic_read(&file->f_count) > 1) {
            v |= FDPUT_POS_UNLOCK;
            mutex_lock(&file->f_pos_lock);
        }
    }
    return v;
}

void __f_unlock_pos(struct file *f) __no_thread_safety_analysis { mutex_unlock(&f->f_pos_lock); }

void set_close_on_exec(unsigned int fd, int flag)
{
    struct files_struct *files = current->files;
    spin_lock(&files->file_lock);
    struct fdtable *fdt = files_fdtable(files);
    if (flag)
        __set_close_on_exec(fd, fdt);
    else
        __clear_close_on_exec(fd, fdt);
    spin_unlock(&files->file_lock);
}

// Reads without file_lock under sched RCU; numbers beyond the table report false.
bool get_close_on_exec(unsigned int fd)
{
    struct files_struct *files = current->files;
    rcu_read_lock_sched();
    struct fdtable *fdt = files_fdtable(files);
    bool res = fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
    rcu_read_unlock_sched();
    return res;
}

// Entered with file_lock held after expand_files made fd fit, and releases it on both paths.
// Points fd at file with a new reference, then closes any displaced file after unlocking.
static int do_dup2(struct files_struct *files, struct file *file, unsigned fd, unsigned flags)
    __releases(&files->file_lock) __no_thread_safety_analysis
{
    struct fdtable *fdt = files_fdtable(files);
    struct file *tofree = fdt->fd[fd];
    // A reserved number with no file yet belongs to an open in progress.
    if (!tofree && fd_is_open(fd, fdt)) {
        spin_unlock(&files->file_lock);
        return -EBUSY;
    }
    atomic_inc(&file->f_count);
    rcu_assign_pointer(fdt->fd[fd], file);
    __set_open_fd(fd, fdt);
    if (flags & O_CLOEXEC)
        __set_close_on_exec(fd, fdt);
    else
        __clear_close_on_exec(fd, fdt);
    spin_unlock(&files->file_lock);
    if (tofree)
        filp_close(tofree, files);
    return (int)fd;
}

// A null file closes fd; otherwise fd at or above RLIMIT_NOFILE gives -EBADF.
int replace_fd(unsigned fd, struct file *file, unsigned flags)
{
    struct files_struct *files = current->files;
    if (!file)
        return __close_fd(files, fd);
    if (fd >= rlimit_nofile())
        return -EBADF;
    spin_lock(&files->file_lock);
    int err = expand_files(files, fd);
    if (unlikely(err < 0)) {
        spin_unlock(&files->file_lock);
        return err;
    }
    return do_dup2(files, file, fd, flags);
}

// flags may hold only O_CLOEXEC, and equal numbers are rejected here; sys_dup2 handles that case
// itself.
long SyS_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
    struct files_struct *files = current->files;
    if ((flags & ~O_CLOEXEC) != 0)
        return -EINVAL;
    if (unlikely(oldfd == newfd))
        return -EINVAL;
    if (newfd >= rlimit_nofile())
        return -EBADF;
    spin_lock(&files->file_lock);
    int err = expand_files(files, newfd);
    // oldfd is checked before the expansion result, so a bad oldfd reports -EBADF even when
    // growing failed.
    struct file *file = __fcheck_files(files, oldfd);
    if (unlikely(!file)) {
        spin_unlock(&files->file_lock);
        return -EBADF;
    }
    if (unlikely(err < 0)) {
        spin_unlock(&files->file_lock);
        // A newfd past sysctl_nr_open surfaces as -EBADF rather than -EMFILE.
        return err == -EMFILE ? -EBADF : err;
    }
    return do_dup2(files, file, newfd, (unsigned)flags);
}

// Same numbers change nothing: the result is oldfd if it is open, -EBADF if not.
long sys_dup2(unsigned int oldfd, unsigned int newfd)
{
    if (unlikely(newfd == oldfd)) {
        struct files_struct *files = current->files;
        long retval = oldfd;
        rcu_read_lock_sched();
        if (!__fcheck_files(files, oldfd))
            retval = -EBADF;
        rcu_read_unlock_sched();
        return retval;
    }
    return SyS_dup3(oldfd, newfd, 0);
}

// The reference fget_raw took moves into the new slot, and is dropped if no number is free.
long sys_dup(unsigned int fildes)
{
    struct file *file = fget_raw(fildes);
    if (!file)
        return -EBADF;
    int ret = get_unused_fd_flags(0);
    if (ret >= 0)
        fd_install((unsigned)ret, file);
    else
        fput(file);
    return ret;
}

// The file gets an extra reference because the caller keeps its own.
int f_dupfd(unsigned int from, struct file *file, unsigned flags)
{
    if (from >= rlimit_nofile())
        return -EINVAL;
    int err = __alloc_fd(current->files, from, rlimit_nofile(), flags);
    if (err >= 0) {
        atomic_inc(&file->f_count);
        fd_install((unsigned)err, file);
    }
    return err;
}

// Calls f for each non-null slot from n upward with file_lock held, stopping at the first nonzero
// return and passing it back; 0 for null files.
int iterate_fd(struct files_struct *files, unsigned n, int (*f)(const void *, struct file *, unsigned),
               const void *p)
{
    int res = 0;
    if (!files)
        return 0;
    spin_lock(&files->file_lock);
    for (struct fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++) {
        struct file *file = rcu_dereference_protected(fdt->fd[n], 1);
        if (!file)
            continue;
        res = f(p, file, n);
        if (res)
            break;
    }
    spin_unlock(&files->file_lock);
    return res;
}

// Walks close_on_exec one 32-descriptor word at a time, clearing the word before closing its
// files; each close drops the lock.
void do_close_on_exec(struct files_struct *files)
{
    spin_lock(&files->file_lock);
    for (unsigned i = 0;; i++) {
        struct fdtable *fdt = files_fdtable(files);
        unsigned fd = i * 32;
        if (fd >= fdt->max_fds)
            break;
        unsigned long set = fdt->close_on_exec[i];
        if (!set)
            continue;
        fdt->close_on_exec[i] = 0;
        for (; set; fd++, set >>= 1) {
            if (!(set & 1))
                continue;
            struct file *file = fdt->fd[fd];
            if (!file)
                continue;
            rcu_assign_pointer(fdt->fd[fd], (struct file *)nullptr);
            __put_unused_fd(files, fd);
            spin_unlock(&files->file_lock);
            filp_close(file, files);
            cond_resched();
            spin_lock(&files->file_lock);
            // A growth meanwhile moved the bitmaps: read them again.
            fdt = files_fdtable(files);
        }
    }
    spin_unlock(&files->file_lock);
}

// Rounds up to 32 past the last nonzero word of open_fds: highest open fd 40 lies in word 1,
// giving 64; with none open the result is 32.
static unsigned int count_open_files(struct fdtable *fdt)
{
    unsigned int size = fdt->max_fds;
    unsigned int i;
    for (i = size / 32; i > 0;) {
        if (fdt->open_fds[--i])
            break;
    }
    return (i + 1) * 32;
}

// Copy for a new task: a fresh files_struct, grown to hold every open number of oldf, with each
// copied file's count raised; on failure *errorp is -ENOMEM or -EMFILE and null is returned.
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
    *errorp = -ENOMEM;
    struct files_struct *newf = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
    if (!newf)
        return nullptr;
    atomic_set(&newf->count, 1);
    spin_lock_init(&newf->file_lock);
    newf->resize_in_progress = false;
    init_waitqueue_head(&newf->resize_wait);
    newf->next_fd = 0;
    struct fdtable *new_fdt = &newf->fdtab;
    new_fdt->max_fds = NR_OPEN_DEFAULT;
    new_fdt->close_on_exec = newf->close_on_exec_init;
    new_fdt->open_fds = newf->open_fds_init;
    new_fdt->full_fds_bits = newf->full_fds_bits_init;
    new_fdt->fd = &newf->fd_array[0];

    spin_lock(&oldf->file_lock);
    struct fdtable *old_fdt = files_fdtable(oldf);
    unsigned int open_files = count_open_files(old_fdt);
    // Allocation sleeps, so oldf's lock is dropped and the count redone; the loop ends once the
    // new table covers what oldf now has open.
    while (unlikely(open_files > new_fdt->max_fds)) {
        spin_unlock(&oldf->file_lock);
        if (new_fdt != &newf->fdtab)
            __free_fdtable(new_fdt);
        // fdtable_size_for returns more than its argument, so open_files - 1 yields at least
        // open_files slots unless clamped, which the next check catches.
        new_fdt = alloc_fdtable(open_files - 1);
        if (!new_fdt) {
            *errorp = -ENOMEM;
            goto out_release;
        }
        if (unlikely(new_fdt->max_fds < open_files)) {
            __free_fdtable(new_fdt);
            *errorp = -EMFILE;
            goto out_release;
        }
        spin_lock(&oldf->file_lock);
        old_fdt = files_fdtable(oldf);
        open_files = count_open_files(old_fdt);
    }
    // Only the first open_files bits are copied; the rest of the new bitmaps start zeroed.
    copy_fd_bitmaps(new_fdt, old_fdt, open_files);
    {
        struct file **old_fds = old_fdt->fd;
        struct file **new_fds = new_fdt->fd;
        for (unsigned i = 0; i < open_files; i++) {
            struct file *f = *old_fds++;
            if (f) {
                atomic_inc(&f->f_count);
            } else {
                // A sibling's open in progress: its number is free here.
                __clear_open_fd(i, new_fdt);
            }
            rcu_assign_pointer(*new_fds++, f);
        }
        spin_unlock(&oldf->file_lock);
        memset(new_fds, 0, (new_fdt->max_fds - open_files) * sizeof(struct file *));
    }
    rcu_assign_pointer(newf->fdt, new_fdt);
    return newf;

out_release:
    kmem_cache_free(files_cachep, newf);
    return nullptr;
}

// Closes each file whose open_fds bit is set, swapping its slot to null so it is taken once.
static void close_files(struct files_struct *files)
{
    // The last user is going: nobody else can change the table now.
    struct fdtable *fdt = rcu_dereference_raw(files->fdt);
    for (unsigned j = 0;; j++) {
        unsigned i = j * 32;
        if (i >= fdt->max_fds)
            break;
        unsigned long set = fdt->open_fds[j];
        while (set) {
            if (set & 1) {
                struct file *file = __atomic_exchange_n(&fdt->fd[i], (struct file *)nullptr, __ATOMIC_ACQ_REL);
                if (file) {
                    filp_close(file, files);
                    cond_resched();
                }
            }
            i++;
            set >>= 1;
        }
    }
}

// Returns the task's files with a reference taken under task_lock, or null when it has none.
struct files_struct *get_files_struct(struct task_struct *task)
{
    task_lock(task);
    struct files_struct *files = task->files;
    if (files)
        atomic_inc(&files->count);
    task_unlock(task);
    return files;
}

// The last reference closes all files, frees an allocated table and, except for init_files, the
// struct itself.
void put_files_struct(struct files_struct *files)
{
    if (atomic_dec_and_test(&files->count)) {
        close_files(files);
        struct fdtable *fdt = rcu_dereference_raw(files->fdt);
        if (fdt != &files->fdtab)
            __free_fdtable(fdt);
        if (files != &init_files)
            kmem_cache_free(files_cachep, files);
    }
}

// Swaps in files under task_lock, keeping the caller's reference, and drops the old set's
// reference after unlocking.
void reset_files_struct(struct files_struct *files)
{
    struct task_struct *tsk = current;
    task_lock(tsk);
    struct files_struct *old = tsk->files;
    tsk->files = files;
    task_unlock(tsk);
    put_files_struct(old);
}

// Detaches the set under task_lock before the final put, so a later get_files_struct sees null.
void exit_files(struct task_struct *tsk)
{
    struct files_struct *files = tsk->files;
    if (files) {
        task_lock(tsk);
        tsk->files = nullptr;
        task_unlock(tsk);
        put_files_struct(files);
    }
}

// Creates the slab dup_fd allocates from; it must run before any dup_fd.
void __init files_fdtable_init(void)
{
    files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 0,
                                     CF_HWALIGN | CF_PANIC | CF_ACCOUNT, nullptr);
}

} // extern "C"
