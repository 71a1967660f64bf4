// Clock devices opened as files.  Every operation holds the clock's rwsem
// for reading; unregistration takes it for writing and marks the clock a
// zombie, so that it waits for the operations in progress and every later
// one fails, while open files keep the record alive through its count.
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/kdev_t.h>
#include <karvo/list.h>
#include <karvo/missing.h>
#include <karvo/mutex.h>
#include <karvo/posix-timers.h>
#include <karvo/posix_clock.h>
#include <karvo/timex.h>

extern "C" {

// Character devices and descriptors, when they are in the image.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
                      const struct file_operations *fops) __weak;
// These character-device and descriptor functions are weak, so their addresses are null when they
// are not linked into the image. Each caller tests for that first: registration tests
// __register_chrdev, unregistration tests __unregister_chrdev, and get_clock_desc tests fget and
// fput.
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
                         const char *name) __weak;
struct file *fget(unsigned int fd) __weak;
void fput(struct file *file) __weak;

// This list holds the registered clocks, which open searches by device number. The list is guarded
// by posix_clocks_lock, and a clock is on it from the end of posix_clock_register until the start
// of posix_clock_unregister.
static LIST_HEAD(posix_clocks_registered);
static DEFINE_MUTEX(posix_clocks_lock);

// This runs when the last kref is dropped. That is either the reference kref_init gave at
// registration or one taken by an open file. It only calls the clock's release hook; the record is
// not freed here.
static void delete_clock(struct kref *kref)
{
    struct posix_clock *clk = container_of(kref, struct posix_clock, kref);
    if (clk->release)
        clk->release(clk);
}

// It returns with the read side of rwsem still held unless the clock is a zombie, in which case
// the lock is dropped again and the result is null. Every non-null result must be paired with
// put_posix_clock. Thread-safety analysis is off because the lock crosses function boundaries.
static struct posix_clock *get_posix_clock(struct file *fp) __no_thread_safety_analysis
{
    struct posix_clock *clk = (struct posix_clock *)fp->private_data;
    down_read(&clk->rwsem);
    if (!clk->zombie)
        return clk;
    up_read(&clk->rwsem);
    return nullptr;
}

static void put_posix_clock(struct posix_clock *clk) __no_thread_safety_analysis
{
    up_read(&clk->rwsem);
}

static ssize_t posix_clock_read(struct file *fp, char __user *buf, size_t count, loff_t *)
{
    struct posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    // A clock without a read hook answers -EINVAL. The flags passed are the file's, so a
    // nonblocking open reaches the hook.
    ssize_t err = clk->ops.read ? clk->ops.read(clk, fp->f_flags, buf, count) : -EINVAL;
    put_posix_clock(clk);
    return err;
}

static unsigned int posix_clock_poll(struct file *fp, struct poll_table_struct *wait)
{
    struct posix_clock *clk = get_posix_clock(fp);
    // Poll returns an event mask rather than an errno, so a zombie clock reports the bit named
    // beside the return instead of -ENODEV.
    if (!clk)
        return 0x8; // the error event
    unsigned int result = clk->ops.poll ? clk->ops.poll(clk, fp, wait) : 0;
    put_posix_clock(clk);
    return result;
}

static int posix_clock_fasync(int fd, struct file *fp, int on)
{
    struct posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    int err = clk->ops.fasync ? clk->ops.fasync(clk, fd, fp, on) : 0;
    put_posix_clock(clk);
    return err;
}

static int posix_clock_mmap(struct file *fp, struct vm_area_struct *vma)
{
    struct posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    // Missing hooks give different answers: mmap and a zombie clock give -ENODEV, ioctl gives
    // -ENOTTY, and fasync and poll give 0.
    int err = clk->ops.mmap ? clk->ops.mmap(clk, vma) : -ENODEV;
    put_posix_clock(clk);
    return err;
}

static long posix_clock_ioctl(struct file *fp, unsigned int cmd, unsigned long arg)
{
    struct posix_clock *clk = get_posix_clock(fp);
    if (!clk)
        return -ENODEV;
    long err = clk->ops.ioctl ? clk->ops.ioctl(clk, cmd, arg) : -ENOTTY;
    put_posix_clock(clk);
    return err;
}

// This is a linear search under the mutex that yields the first clock with that device number, or
// null. No reference is taken here; posix_clock_open takes one only after rechecking zombie under
// the rwsem.
static struct posix_clock *clock_of_device(dev_t devid)
{
    mutex_lock(&posix_clocks_lock);
    struct posix_clock *found = nullptr, *clk;
    list_for_each_entry(clk, &posix_clocks_registered, registered) {
        if (clk->devid == devid) {
            found = clk;
            break;
        }
    }
    mutex_unlock(&posix_clocks_lock);
    return found;
}

// A successful open pins the clock. It takes a kref and stores the clock in private_data, which
// every other file operation reads. The zombie test runs under the read lock, so an unregister
// that has already set zombie makes the open fail with -ENODEV. An error from ops.open leaves
// private_data unset and takes no reference.
static int posix_clock_open(struct inode *inode, struct file *fp) __no_thread_safety_analysis
{
    struct posix_clock *clk = clock_of_device(inode->i_rdev);
    if (!clk)
        return -ENODEV;
    down_read(&clk->rwsem);
    int err = 0;
    if (clk->zombie) {
        err = -ENODEV;
    } else {
        if (clk->ops.open)
            err = clk->ops.open(clk, fp->f_mode);
        if (!err) {
            kref_get(&clk->kref);
            fp->private_data = clk;
        }
    }
    up_read(&clk->rwsem);
    return err;
}

// Release takes no rwsem, so ops.release runs even on a zombie clock. Dropping the file's kref
// afterwards calls delete_clock if the unregister has already dropped the registration's
// reference.
static int posix_clock_release(struct inode *, struct file *fp)
{
    struct posix_clock *clk = (struct posix_clock *)fp->private_data;
    int err = 0;
    if (clk->ops.release)
        err = clk->ops.release(clk);
    kref_put(&clk->kref, delete_clock);
    // get_clock_desc treats a null private_data as not being a clock.
    fp->private_data = nullptr;
    return err;
}

// get_clock_desc compares a file's f_op against the address of this table to recognise clock
// files. llseek is null.
const struct file_operations posix_clock_file_operations = {
    .llseek = nullptr,
    .read = posix_clock_read,
    .open = posix_clock_open,
    .release = posix_clock_release,
    .poll = posix_clock_poll,
    .unlocked_ioctl = posix_clock_ioctl,
    .mmap = posix_clock_mmap,
    .fasync = posix_clock_fasync,
};

// The fields are set before the device exists. The clock joins the list only after
// __register_chrdev succeeds, so an open arriving in between finds nothing and gets -ENODEV.
// Without character devices, or when __register_chrdev returns a negative error, that error is
// returned and the clock is never listed.
int posix_clock_register(struct posix_clock *clk, dev_t devid)
{
    kref_init(&clk->kref);
    init_rwsem(&clk->rwsem);
    clk->zombie = false;
    clk->devid = devid;
    if (!__register_chrdev) {
        call_missing("character devices: posix_clock_register");
        return -ENODEV;
    }
    int err = __register_chrdev(MAJOR(devid), MINOR(devid), 1, "posix-clock", &posix_clock_file_operations);
    if (err < 0)
        return err;
    mutex_lock(&posix_clocks_lock);
    list_add(&clk->registered, &posix_clocks_registered);
    mutex_unlock(&posix_clocks_lock);
    return 0;
}

// The order matters. Unlisting first stops new opens from finding the clock. down_write then waits
// for every operation holding the read side. Setting zombie makes each later get_posix_clock fail.
// Finally the registration's reference is dropped, so the release hook runs now or at the last
// close.
void posix_clock_unregister(struct posix_clock *clk)
{
    mutex_lock(&posix_clocks_lock);
    list_del(&clk->registered);
    mutex_unlock(&posix_clocks_lock);
    if (__unregister_chrdev)
        __unregister_chrdev(MAJOR(clk->devid), MINOR(clk->devid), 1, "posix-clock");
    down_write(&clk->rwsem);
    clk->zombie = true;
    up_write(&clk->rwsem);
    kref_put(&clk->kref, delete_clock);
}

// ---------------------------------------------------------------- clock ids of descriptors

struct posix_clock_desc {
    // This pairs a file reference from fget with a clock whose read lock is held; put_clock_desc
    // gives back both.
    struct file *fp;
    struct posix_clock *clk;
};

// The clock id is mapped to a descriptor by CLOCKID_TO_FD. A file not opened through
// posix_clock_file_operations, or one with no clock, gives -EINVAL, and a zombie clock gives
// -ENODEV. On every failure nothing is left held. On success the caller owns both the file
// reference and the read lock.
static int get_clock_desc(const int id, struct posix_clock_desc *cd)
{
    if (!fget || !fput)
        return -EINVAL;
    struct file *fp = fget((unsigned int)CLOCKID_TO_FD(id));
    if (!fp)
        return -EINVAL;
    if (fp->f_op != &posix_clock_file_operations || !fp->private_data) {
        fput(fp);
        return -EINVAL;
    }
    cd->clk = get_posix_clock(fp);
    if (!cd->clk) {
        fput(fp);
        return -ENODEV;
    }
    cd->fp = fp;
    return 0;
}

static void put_clock_desc(struct posix_clock_desc *cd)
{
    // The read lock is dropped before the file reference, so the clock is not touched after fput,
    // whose final put can reach posix_clock_release.
    put_posix_clock(cd->clk);
    fput(cd->fp);
}

static int pc_clock_adjtime(const int id, struct timex *tx)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    // Adjusting and setting require a file opened for writing, while reading the time or
    // resolution does not.
    if (!(cd.fp->f_mode & FMODE_WRITE))
        err = -EACCES;
    else
        err = cd.clk->ops.clock_adjtime ? cd.clk->ops.clock_adjtime(cd.clk, tx) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

static int pc_clock_gettime(const int id, struct timespec64 *ts)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    err = cd.clk->ops.clock_gettime ? cd.clk->ops.clock_gettime(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

static int pc_clock_getres(const int id, struct timespec64 *ts)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    err = cd.clk->ops.clock_getres ? cd.clk->ops.clock_getres(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

static int pc_clock_settime(const int id, const struct timespec64 *ts)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    if (!(cd.fp->f_mode & FMODE_WRITE))
        err = -EACCES;
    else
        err = cd.clk->ops.clock_settime ? cd.clk->ops.clock_settime(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

static int pc_timer_create(struct k_itimer *kit)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(kit->it_clock, &cd);
    if (err)
        return err;
    err = cd.clk->ops.timer_create ? cd.clk->ops.timer_create(cd.clk, kit) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

static int pc_timer_delete(struct k_itimer *kit)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(kit->it_clock, &cd);
    if (err)
        return err;
    err = cd.clk->ops.timer_delete ? cd.clk->ops.timer_delete(cd.clk, kit) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

// This has no error return, so any failure leaves *ts as the caller passed it.
static void pc_timer_gettime(struct k_itimer *kit, struct itimerspec64 *ts)
{
    struct posix_clock_desc cd;
    if (get_clock_desc(kit->it_clock, &cd))
        return;
    if (cd.clk->ops.timer_gettime)
        cd.clk->ops.timer_gettime(cd.clk, kit, ts);
    put_clock_desc(&cd);
}

static int pc_timer_settime(struct k_itimer *kit, int flags, struct itimerspec64 *ts, struct itimerspec64 *old)
{
    struct posix_clock_desc cd;
    int err = get_clock_desc(kit->it_clock, &cd);
    if (err)
        return err;
    err = cd.clk->ops.timer_settime ? cd.clk->ops.timer_settime(cd.clk, kit, flags, ts, old) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

// nsleep and nsleep_restart are null, so these clocks offer no sleeping.
struct k_clock clock_posix_dynamic = {
    .clock_getres = pc_clock_getres,
    .clock_set = pc_clock_settime,
    .clock_get = pc_clock_gettime,
    .clock_adj = pc_clock_adjtime,
    .timer_create = pc_timer_create,
    .nsleep = nullptr,
    .nsleep_restart = nullptr,
    .timer_set = pc_timer_settime,
    .timer_del = pc_timer_delete,
    .timer_get = pc_timer_gettime,
};

} // extern "C"
