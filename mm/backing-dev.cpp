// Backing devices: their life cycle (initialised, registered, unregistered,
// exited), the congestion flags and waits, the class "bdi" with its sysfs
// attributes, the debugfs statistics, and the work queue on which every
// device's flusher runs.
#include <asm/current.h>
#include <karvo/backing-dev.h>
#include <karvo/bug.h>
#include <karvo/debugfs.h>
#include <karvo/device.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/jiffies.h>
#include <karvo/kdev_t.h>
#include <karvo/kstrtox.h>
#include <karvo/missing.h>
#include <karvo/mmzone.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/stdarg.h>
#include <karvo/sysfs.h>
#include <karvo/wait.h>
#include <karvo/writeback.h>

extern "C" {

// The block layer's side: a block-device inode's device is its queue's.
extern struct super_block *blockdev_superblock __weak;
// Each function below is declared weak, so its address is null when the block layer or device
// model is not linked in. Callers test the address before calling wherever the function may be
// absent.
struct block_device *I_BDEV(struct inode *inode) __weak;
struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev) __weak;
// The device model, which images without drivers leave out.
int __class_register(struct class_ *cls, struct lock_class_key *key) __weak;
struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                   const char *fmt, va_list vargs) __weak;
void device_unregister(struct device *dev) __weak;
struct device *get_device(struct device *dev) __weak;
void put_device(struct device *dev) __weak;
void synchronize_rcu_expedited(void) __weak;

// This is the fallback that inode_to_bdi returns. default_bdi_init initialises it, but nothing
// here registers it, so WB_STATE_REGISTERED stays clear and wb_wakeup_delayed never queues its
// flusher.
struct backing_dev_info noop_backing_dev_info = {
    .name = "noop",
    .capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK,
};
// Holds the registered devices. It is changed only under bdi_lock with the _bh lock calls and the
// RCU list operations, so readers may walk it under RCU while a device is added or removed.
LIST_HEAD(bdi_list);
DEFINE_SPINLOCK(bdi_lock);
struct workqueue_struct *bdi_wq;
// Index 0 counts asynchronous congestion and index 1 synchronous. Each counts the wb_congestion
// objects whose matching state bit is set, so wait_iff_congested can skip sleeping when no device
// is congested.
atomic_t nr_wb_congested[2];
// Feeds the numeric suffix of bdi_setup_and_register names; atomic_add_return makes the first name
// end in 1, and no number is handed out twice.
static atomic_long_t bdi_seq;
static struct dentry *bdi_debug_root;
// One wait queue per kind, with the same 0/1 indexing as nr_wb_congested: congestion_wait sleeps
// here and clear_wb_congested wakes the queue of the kind it cleared.
static struct wait_queue_head congestion_wqh[2] = {
    __WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[0]),
    __WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[1]),
};

} // extern "C"

namespace {

// The flusher is a later part of the kernel; until it lands a queued run
// reports the skip and leaves the work list as it is.
void wb_flush_fn(struct work_struct *work)
{
    if (wb_workfn)
        wb_workfn(work);
    else
        call_missing("wb_workfn");
}

// Accepts null, so callers may put a pointer that a failed init or an earlier unregister already
// cleared. The object is freed when its last reference (the bdi's own, or one per wb_init) goes.
void congested_put(struct wb_congestion *c)
{
    if (c && atomic_dec_and_test(&c->refcount))
        kfree(c);
}

// Requires bdi->congestion to be allocated with the bdi's reference already counted. On failure it
// releases that reference too, leaving both congestion pointers null and returning -ENOMEM
// whatever the inner error was.
int wb_init(struct bdi_writeback *wb, struct backing_dev_info *bdi)
{
    // Zeroing first means every field not set below, state included, starts at zero, so
    // WB_STATE_REGISTERED is clear until bdi_register.
    memset(wb, 0, sizeof(*wb));
    wb->bdi = bdi;
    wb->last_periodic_flush = jiffies;
    INIT_LIST_HEAD(&wb->b_dirty);
    INIT_LIST_HEAD(&wb->b_io);
    INIT_LIST_HEAD(&wb->b_more_io);
    INIT_LIST_HEAD(&wb->b_dirty_time);
    spin_lock_init(&wb->list_lock);
    wb->bw_sample_time = jiffies;
    wb->write_bw = wb->avg_write_bw = 25600;
    wb->dirty_rate_limit = wb->balanced_rate_limit = 25600;
    spin_lock_init(&wb->work_list_lock);
    INIT_LIST_HEAD(&wb->work_items);
    // The flush work runs wb_flush_fn on bdi_wq. Only wb_wakeup_delayed and bdi_unregister queue
    // it.
    INIT_DELAYED_WORK(&wb->flush_work, wb_flush_fn);
    wb->last_throttle_sleep = jiffies;
    INIT_LIST_HEAD(&wb->bdi_link);

    // The writeback shares the device's congestion object and takes its own reference, which
    // wb_exit drops.
    wb->congested = bdi->congestion;
    atomic_inc(&wb->congested->refcount);
    int err = fprop_local_init_percpu(&wb->writeout_share, GFP_KERNEL);
    if (err)
        goto out_put;
    for (int i = 0; i < NR_WB_STAT_ITEMS; i++) {
        err = percpu_counter_init(&wb->stat[i], 0, GFP_KERNEL);
        if (err) {
            // Only counters 0..i-1 were set up. If counter 2 fails, this destroys counters 1 and 0
            // and leaves the failed one alone.
            while (i--)
                percpu_counter_destroy(&wb->stat[i]);
            goto out_destroy_share;
        }
    }
    return 0;

out_destroy_share:
    fprop_local_destroy_percpu(&wb->writeout_share);
// At this point the object holds two references, the bdi's and the wb's, both to the same object.
// The first put takes the count from 2 to 1 and the second frees it.
out_put:
    congested_put(wb->congested);
    wb->congested = nullptr;
    congested_put(bdi->congestion);
    bdi->congestion = nullptr;
    return -ENOMEM;
}

void wb_exit(struct bdi_writeback *wb)
{
    // Also covers bdi_init's allocation failure, where the wb was zeroed and congested is null.
    if (!wb->congested)
        return; // the initialisation failed and released everything
    // A flush still pending here means the device was not taken through bdi_unregister, which
    // drains the flush work first.
    WARN_ON(delayed_work_pending(&wb->flush_work));
    for (int i = 0; i < NR_WB_STAT_ITEMS; i++)
        percpu_counter_destroy(&wb->stat[i]);
    fprop_local_destroy_percpu(&wb->writeout_share);
    congested_put(wb->congested);
    wb->congested = nullptr;
}

// ---------------------------------------------------------------- sysfs

struct backing_dev_info *dev_bdi(struct device *dev)
{
    return static_cast<struct backing_dev_info *>(dev_get_drvdata(dev));
}

ssize_t read_ahead_kb_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    unsigned long read_ahead_kb;
    int ret = kstrtoul(buf, 10, &read_ahead_kb);
    if (ret < 0)
        return ret;
    // Converts kB to pages by shifting. With 4 KiB pages the shift is 2, so writing 128 sets 32
    // pages and writing 3 sets 0.
    dev_bdi(dev)->readahead_pages = read_ahead_kb >> (PAGE_SHIFT - 10);
    return (ssize_t)count;
}

ssize_t read_ahead_kb_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return scnprintf(buf, PAGE_SIZE - 1, "%lld\n", (long long)(dev_bdi(dev)->readahead_pages << (PAGE_SHIFT - 10)));
}

ssize_t min_ratio_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    unsigned int ratio;
    int ret = kstrtouint(buf, 10, &ratio);
    if (ret < 0)
        return ret;
    // bdi_set_min_ratio decides which values are allowed. Its error is passed back; on success
    // count is returned so the whole write counts as consumed.
    ret = bdi_set_min_ratio(dev_bdi(dev), ratio);
    return ret ? ret : (ssize_t)count;
}

ssize_t min_ratio_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return scnprintf(buf, PAGE_SIZE - 1, "%lld\n", (long long)dev_bdi(dev)->min_ratio);
}

ssize_t max_ratio_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    unsigned int ratio;
    int ret = kstrtouint(buf, 10, &ratio);
    if (ret < 0)
        return ret;
    ret = bdi_set_max_ratio(dev_bdi(dev), ratio);
    return ret ? ret : (ssize_t)count;
}

ssize_t max_ratio_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    return scnprintf(buf, PAGE_SIZE - 1, "%lld\n", (long long)dev_bdi(dev)->max_ratio);
}

ssize_t stable_pages_required_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    // Prints 1 when the device has BDI_CAP_STABLE_WRITES set, else 0.
    return scnprintf(buf, PAGE_SIZE - 1, "%d\n", (dev_bdi(dev)->capabilities & BDI_CAP_STABLE_WRITES) ? 1 : 0);
}

DEVICE_ATTR_RW(read_ahead_kb);
DEVICE_ATTR_RW(min_ratio);
DEVICE_ATTR_RW(max_ratio);
DEVICE_ATTR_RO(stable_pages_required);

// The list ends with a null entry. Through bdi_dev_groups, each device created in class "bdi" gets
// these four files, and dev_bdi finds the bdi from the drvdata that bdi_register passed to
// device_create_vargs.
struct attribute *bdi_dev_attrs[] = {
    &dev_attr_read_ahead_kb.attr,
    &dev_attr_min_ratio.attr,
    &dev_attr_max_ratio.attr,
    &dev_attr_stable_pages_required.attr,
    nullptr,
};
const struct attribute_group bdi_dev_group = {.attrs = bdi_dev_attrs};
const struct attribute_group *bdi_dev_groups[] = {&bdi_dev_group, nullptr};

struct class_ bdi_class_record = {.name = "bdi", .dev_groups = bdi_dev_groups};
struct class_ *bdi_class;

// ---------------------------------------------------------------- debugfs

int bdi_debug_stats_show(struct seq_file *m, void *v)
{
    // single_open stored the inode's i_private here, and bdi_debug_register made that the bdi when
    // it created the file.
    auto *bdi = static_cast<struct backing_dev_info *>(m->private_data);
    struct bdi_writeback *wb = &bdi->wb;
    unsigned long nr_dirty = 0, nr_io = 0, nr_more_io = 0, nr_dirty_time = 0;
    struct inode *inode;

    // list_lock keeps the four lists still while they are counted. The thresholds are computed
    // after the lock is dropped.
    spin_lock(&wb->list_lock);
    list_for_each_entry(inode, &wb->b_dirty, i_io_list)
        nr_dirty++;
    list_for_each_entry(inode, &wb->b_io, i_io_list)
        nr_io++;
    list_for_each_entry(inode, &wb->b_more_io, i_io_list)
        nr_more_io++;
    // Only inodes still flagged IST_DIRTY_TIME are counted, so the number can be smaller than the
    // list length.
    list_for_each_entry(inode, &wb->b_dirty_time, i_io_list)
        if (inode->i_state & IST_DIRTY_TIME)
            nr_dirty_time++;
    spin_unlock(&wb->list_lock);

    unsigned long background_thresh, dirty_thresh;
    global_dirty_limits(&background_thresh, &dirty_thresh);
    unsigned long wb_thresh = wb_calc_thresh(wb, dirty_thresh);
// Turns a page count into kB. With 4 KiB pages, K(5) is 20.
#define K(x) ((unsigned long)(x) << (PAGE_SHIFT - 10))
    // The bdi_list field is 1 while the device is on bdi_list and 0 after bdi_unregister, which
    // leaves list_link empty.
    seq_printf(m,
               "BdiWriteback:       %10lu kB\n"
               "BdiReclaimable:     %10lu kB\n"
               "BdiDirtyThresh:     %10lu kB\n"
               "DirtyThresh:        %10lu kB\n"
               "BackgroundThresh:   %10lu kB\n"
               "BdiDirtied:         %10lu kB\n"
               "BdiWritten:         %10lu kB\n"
               "BdiWriteBandwidth:  %10lu kBps\n"
               "b_dirty:            %10lu\n"
               "b_io:               %10lu\n"
               "b_more_io:          %10lu\n"
               "b_dirty_time:       %10lu\n"
               "bdi_list:           %10u\n"
               "state:              %10lx\n",
               K(wb_stat(wb, WB_STAT_WRITEBACK)), K(wb_stat(wb, WB_STAT_RECLAIMABLE)), K(wb_thresh),
               K(dirty_thresh), K(background_thresh), K(wb_stat(wb, WB_STAT_DIRTIED)),
               K(wb_stat(wb, WB_STAT_WRITTEN)), K(wb->write_bw), nr_dirty, nr_io, nr_more_io, nr_dirty_time,
               !list_empty(&bdi->list_link) ? 1u : 0u, wb->state);
#undef K
    return 0;
}

int bdi_debug_stats_open(struct inode *inode, struct file *file)
{
    return single_open(file, bdi_debug_stats_show, inode->i_private);
}

const struct file_operations bdi_debug_stats_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = bdi_debug_stats_open,
    .release = single_release,
};

void bdi_debug_register(struct backing_dev_info *bdi, const char *name)
{
    // The debugfs calls are weak. The root is null when bdi_class_init did not run to its end or
    // could not make the directory, and then no files are made.
    if (!bdi_debug_root || !debugfs_create_dir || !debugfs_create_file)
        return;
    bdi->debug_dir = debugfs_create_dir(name, bdi_debug_root);
    // A failed create leaves the pointer null, so bdi_debug_unregister skips it; without a
    // directory no stats file is attempted.
    if (IS_ERR_OR_NULL(bdi->debug_dir)) {
        bdi->debug_dir = nullptr;
        return;
    }
    bdi->debug_stats_file = debugfs_create_file("stats", 0444, bdi->debug_dir, bdi, &bdi_debug_stats_fops);
    if (IS_ERR(bdi->debug_stats_file))
        bdi->debug_stats_file = nullptr;
}

void bdi_debug_unregister(struct backing_dev_info *bdi)
{
    if (!debugfs_remove)
        return;
    if (bdi->debug_stats_file)
        debugfs_remove(bdi->debug_stats_file);
    if (bdi->debug_dir)
        debugfs_remove(bdi->debug_dir);
    bdi->debug_stats_file = bdi->debug_dir = nullptr;
}

} // namespace

extern "C" {

// Prepares the bdi for bdi_register. It returns -ENOMEM if the congestion object or wb_init fails,
// and even then the bdi is left fit for bdi_exit.
int bdi_init(struct backing_dev_info *bdi)
{
    bdi->dev = nullptr;
    bdi->min_ratio = 0;
    bdi->max_ratio = 100;
    bdi->max_share_frac = 1024;
    INIT_LIST_HEAD(&bdi->list_link);
    INIT_LIST_HEAD(&bdi->wb_list);
    init_waitqueue_head(&bdi->wb_waitq);
    int ret = -ENOMEM;
    // Count 1 is the bdi's own reference, dropped by bdi_unregister or by bdi_exit.
    bdi->congestion = static_cast<struct wb_congestion *>(kzalloc(sizeof(struct wb_congestion), GFP_KERNEL));
    if (bdi->congestion) {
        atomic_set(&bdi->congestion->refcount, 1);
        ret = wb_init(&bdi->wb, bdi);
    } else {
        // Without a congestion object the wb is only zeroed and linked. Its null congested pointer
        // makes wb_exit return at once.
        memset(&bdi->wb, 0, sizeof(bdi->wb));
        bdi->wb.bdi = bdi;
        INIT_LIST_HEAD(&bdi->wb.bdi_link);
    }
    // The link is made on both paths, so wb_list always holds the bdi's single writeback.
    list_add_tail_rcu(&bdi->wb.bdi_link, &bdi->wb_list);
    return ret;
}

int bdi_register(struct backing_dev_info *bdi, struct device *parent, const char *fmt, ...)
{
    // A second call returns 0 and changes nothing, since dev is set only here.
    if (bdi->dev)
        return 0; // registered already
    // Without the class there is no device to hang the bdi on, so registration fails with -ENODEV.
    if (!bdi_class || !device_create_vargs) {
        call_missing("device_create_vargs");
        return -ENODEV;
    }
    va_list args;
    va_start(args, fmt);
    // Device number 0, and the bdi as driver data, which dev_bdi reads back in the sysfs handlers.
    struct device *dev = device_create_vargs(bdi_class, parent, 0, bdi, fmt, args);
    va_end(args);
    if (IS_ERR(dev))
        return (int)PTR_ERR(dev);
    bdi->dev = dev;
    bdi_debug_register(bdi, dev_name(dev));
    // Once this bit is set, wb_wakeup_delayed may queue the flusher. It is set before the bdi
    // joins bdi_list.
    set_bit(WB_STATE_REGISTERED, &bdi->wb.state);
    spin_lock_bh(&bdi_lock);
    list_add_tail_rcu(&bdi->list_link, &bdi_list);
    spin_unlock_bh(&bdi_lock);
    return 0;
}

int bdi_register_dev(struct backing_dev_info *bdi, dev_t dev)
{
    // Names the device by number. Major 8, minor 0 gives "8:0".
    return bdi_register(bdi, nullptr, "%u:%u", MAJOR(dev), MINOR(dev));
}

int bdi_register_owner(struct backing_dev_info *bdi, struct device *owner)
{
    // The owner is referenced only after registration succeeds. bdi_unregister drops that
    // reference.
    int rc = bdi_register(bdi, nullptr, "%u:%u", MAJOR(owner->devt), MINOR(owner->devt));
    if (rc)
        return rc;
    bdi->owner = owner;
    (void)get_device(owner);
    return 0;
}

int bdi_setup_and_register(struct backing_dev_info *bdi, const char *name)
{
    bdi->name = name;
    bdi->capabilities = 0;
    int err = bdi_init(bdi);
    if (err)
        return err;
    // The name is at most 28 characters of name, a dash and the sequence number. The first call
    // with "nfs" gives "nfs-1".
    err = bdi_register(bdi, nullptr, "%.28s-%ld", name, (long)atomic_add_return(1, &bdi_seq));
    if (err) {
        // bdi_destroy unregisters and exits, which undoes bdi_init.
        bdi_destroy(bdi);
        return err;
    }
    return 0;
}

void bdi_unregister(struct backing_dev_info *bdi)
{
    spin_lock_bh(&bdi_lock);
    list_del_rcu(&bdi->list_link);
    // Re-initialising leaves list_link empty, so the stats file reports 0 and a repeated
    // unregister unlinks nothing from bdi_list.
    INIT_LIST_HEAD(&bdi->list_link);
    spin_unlock_bh(&bdi_lock);
    // Waits until readers that may still see this bdi on bdi_list have finished. If neither
    // function is linked in, it does not wait.
    if (synchronize_rcu_expedited)
        synchronize_rcu_expedited();
    else if (synchronize_rcu)
        synchronize_rcu();

    struct bdi_writeback *wb = &bdi->wb;
    // This is the lock wb_wakeup_delayed tests the bit under, so once the bit is cleared no new
    // flush can be queued.
    spin_lock_bh(&wb->work_list_lock);
    bool was_registered = test_and_clear_bit(WB_STATE_REGISTERED, &wb->state);
    spin_unlock_bh(&wb->work_list_lock);
    if (was_registered && bdi_wq) {
        // With the bit clear the flusher drains the list and nothing new
        // can be queued.
        (void)mod_delayed_work(bdi_wq, &wb->flush_work, 0);
        // Waits for the run just queued to finish. Without flush_delayed_work the run may still be
        // going on return.
        if (flush_delayed_work)
            (void)flush_delayed_work(&wb->flush_work);
        WARN_ON(!list_empty(&wb->work_items) && wb_workfn);
    }
    // Drops only the bdi's reference. The wb's reference stays until wb_exit.
    congested_put(bdi->congestion);
    bdi->congestion = nullptr;
    if (bdi->dev) {
        bdi_debug_unregister(bdi);
        device_unregister(bdi->dev); // set only through device_create_vargs
        bdi->dev = nullptr;
    }
    if (bdi->owner) {
        put_device(bdi->owner); // set only with the device model present
        bdi->owner = nullptr;
    }
}

// Frees what bdi_init made. After bdi_unregister, congestion is already null and the put below
// does nothing; otherwise this put releases the bdi's reference.
void bdi_exit(struct backing_dev_info *bdi)
{
    WARN_ON_ONCE(bdi->dev);
    wb_exit(&bdi->wb);
    // Never unregistered: the device's own reference goes here.
    congested_put(bdi->congestion);
    bdi->congestion = nullptr;
}

void bdi_destroy(struct backing_dev_info *bdi)
{
    bdi_unregister(bdi);
    bdi_exit(bdi);
}

void set_wb_congested(struct wb_congestion *congested, int sync)
{
    // Any nonzero sync selects bit 1. test_and_set_bit makes the counter go up only on the
    // clear-to-set change, so congesting twice counts once.
    int bit = sync ? 1 : 0;
    if (!test_and_set_bit(bit, &congested->state))
        atomic_inc(&nr_wb_congested[bit]);
}

void clear_wb_congested(struct wb_congestion *congested, int sync)
{
    int bit = sync ? 1 : 0;
    if (test_and_clear_bit(bit, &congested->state))
        atomic_dec(&nr_wb_congested[bit]);
    // Orders the bit clear and the counter update before waitqueue_active, which reads the queue
    // without its lock.
    smp_mb();
    if (waitqueue_active(&congestion_wqh[bit]))
        wake_up(&congestion_wqh[bit]);
}

// Sleeps uninterruptibly until woken or until timeout jiffies pass, without rechecking congestion.
// It returns the jiffies left, which is 0 on timeout.
long congestion_wait(int sync, long timeout)
{
    struct wait_queue_head *wqh = &congestion_wqh[sync ? 1 : 0];
    DEFINE_WAIT(wait);
    prepare_to_wait(wqh, &wait, STATE_UNINTERRUPTIBLE);
    long ret = io_schedule_timeout ? io_schedule_timeout(timeout) : schedule_timeout(timeout);
    finish_wait(wqh, &wait);
    return ret;
}

long wait_iff_congested(struct pglist_data *pgdat, int sync, long timeout)
{
    int bit = sync ? 1 : 0;
    unsigned long start = jiffies;
    // With nothing congested it only yields. With timeout 100, if cond_resched takes 3 jiffies it
    // returns 97; a negative remainder is clamped to 0.
    if (atomic_read(&nr_wb_congested[bit]) == 0 || !test_bit(PGDAT_CONGESTED, &pgdat->flags)) {
        cond_resched();
        long left = timeout - (long)(jiffies - start);
        return left < 0 ? 0 : left;
    }
    return congestion_wait(sync, timeout);
}

void wb_wakeup_delayed(struct bdi_writeback *wb)
{
    // dirty_writeback_interval is multiplied by 10 to give milliseconds. A value of 500 gives a
    // 5000 ms delay.
    unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);
    spin_lock_bh(&wb->work_list_lock);
    // Nothing is queued once bdi_unregister has cleared the bit. A flush already pending keeps its
    // time, because queue_delayed_work does not move it.
    if (test_bit(WB_STATE_REGISTERED, &wb->state) && bdi_wq)
        (void)queue_delayed_work(bdi_wq, &wb->flush_work, timeout);
    spin_unlock_bh(&wb->work_list_lock);
}

struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
    if (!inode)
        return &noop_backing_dev_info;
    struct super_block *sb = inode->i_sb;
    // Taking the address of the weak variable tests whether the block layer is linked in, before
    // its value is read.
    if (&blockdev_superblock && sb && sb == blockdev_superblock && I_BDEV && blk_get_backing_dev_info)
        return blk_get_backing_dev_info(I_BDEV(inode));
    // A null superblock or a null s_bdi both fall back to the noop device.
    return sb && sb->s_bdi ? sb->s_bdi : &noop_backing_dev_info;
}

struct bdi_writeback *inode_to_wb(struct inode *inode)
{
    return &inode_to_bdi(inode)->wb;
}

unsigned int inode_bdi_capabilities(struct inode *inode)
{
    return inode_to_bdi(inode)->capabilities;
}

static int __init bdi_class_init(void)
{
    // Returning 0 lets boot go on without the class. bdi_class stays null, and bdi_register then
    // fails with -ENODEV.
    if (!__class_register || !device_create_vargs) {
        call_missing("the device class \"bdi\"");
        return 0;
    }
    int err = class_register(&bdi_class_record);
    if (err)
        return err;
    bdi_class = &bdi_class_record;
    if (debugfs_create_dir) {
        bdi_debug_root = debugfs_create_dir("bdi", nullptr);
        if (IS_ERR(bdi_debug_root))
            bdi_debug_root = nullptr;
    }
    return 0;
}
postcore_initcall(bdi_class_init);

static int __init default_bdi_init(void)
{
    // WQ_MEM_RECLAIM gives the queue a rescuer, so writeback can progress under memory pressure.
    // WQ_FREEZABLE stops it during suspend, and WQ_UNBOUND lets its work run on any CPU.
    bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_FREEZABLE | WQ_UNBOUND | WQ_SYSFS, 0);
    if (!bdi_wq)
        return -ENOMEM;
    // The noop device is set up but not registered.
    return bdi_init(&noop_backing_dev_info);
}
subsys_initcall(default_bdi_init);

} // extern "C"
