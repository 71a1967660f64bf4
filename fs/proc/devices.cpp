// /proc/devices: the registered character majors, then the block majors,
// one record per hash bucket of each registry.
#include <karvo/cdev.h>
#include <karvo/init.h>
#include <karvo/proc_fs.h>
#include <karvo/seq_file.h>

// Each registry is walked as 255 positions. Positions 0 to 254 are character buckets and positions
// 255 to 509 are block buckets.
#define CHRDEV_BUCKETS 255
#define BLKDEV_BUCKETS 255

extern "C" {
// The block layer's registry, once it is in the image.
void blkdev_show(struct seq_file *seqf, off_t offset) __weak;

static int devinfo_show(struct seq_file *f, void *v)
{
    // The iterator is a pointer to the position itself. For example, position 256 becomes block
    // bucket 1 after the subtraction below.
    int i = (int)*(loff_t *)v;
    if (i < CHRDEV_BUCKETS) {
        if (i == 0)
            seq_puts(f, "Character devices:\n");
        chrdev_show(f, i);
    } else {
        i -= CHRDEV_BUCKETS;
        // Each header is printed only at the first bucket of its half. The block header starts
        // with a blank line to separate it from the character list.
        if (i == 0)
            seq_puts(f, "\nBlock devices:\n");
        // blkdev_show is weak, so without a block layer only the "Block devices:" header appears.
        if (blkdev_show)
            blkdev_show(f, i);
    }
    return 0;
}

static void *devinfo_start(struct seq_file *, loff_t *pos)
{
    // Position 510 and beyond return null, which ends the sequence.
    return *pos < CHRDEV_BUCKETS + BLKDEV_BUCKETS ? pos : nullptr;
}

static void *devinfo_next(struct seq_file *, void *, loff_t *pos)
{
    ++*pos;
    return *pos < CHRDEV_BUCKETS + BLKDEV_BUCKETS ? pos : nullptr;
}

static void devinfo_stop(struct seq_file *, void *) {}

static const struct seq_operations devinfo_ops = {
    .start = devinfo_start,
    .stop = devinfo_stop,
    .next = devinfo_next,
    .show = devinfo_show,
};

static int devinfo_open(struct inode *, struct file *filp) { return seq_open(filp, &devinfo_ops); }

const struct file_operations proc_devinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = devinfo_open,
    .release = seq_release,
};

static int __init proc_devices_init(void)
{
    proc_create("devices", 0, nullptr, &proc_devinfo_operations);
    return 0;
}
fs_initcall(proc_devices_init);

} // extern "C"
