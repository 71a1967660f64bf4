// The emulator's event counters, one copy per CPU, and their debugfs files.
#include <karvo/cpumask.h>
#include <karvo/debugfs.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <asm/debug.h>

#include "cp1emu.h"

// One counter record per CPU slot, indexed by CPU number.
struct fpuemu_stats fpuemustats[NR_CPUS];

// The file's private data is the counter's offset in the record.
int fpuemu_stat_get(void *data, u64 *val)
{
    // Each online CPU's counter at that offset is added into a 32-bit sum, which wraps on
    // overflow; offline CPUs' counts are left out.
    unsigned long offset = (unsigned long)data;
    unsigned int cpu;
    u32 sum = 0;

    for_each_online_cpu(cpu)
        sum += *(const u32 *)((const char *)&fpuemustats[cpu] + offset);
    *val = sum;
    return 0;
}

extern "C" int fops_fpuemu_stat_open(struct inode *inode, struct file *file)
{
    // No setter is passed, and values print as decimal with a newline.
    return simple_attr_open(inode, file, fpuemu_stat_get, nullptr, "%llu\n");
}

extern "C" const struct file_operations fops_fpuemu_stat = {
    .llseek = generic_file_llseek,
    .read = simple_attr_read,
    .write = simple_attr_write,
    .open = fops_fpuemu_stat_open,
    .release = simple_attr_release,
};

// Pairs a field's name, used as the file name, with its offset in struct fpuemu_stats.
#define FPU_STAT(name) {#name, __builtin_offsetof(struct fpuemu_stats, name)}

static const struct {
    const char *name;
    unsigned long offset;
} fpuemu_stat_files[] = {
    FPU_STAT(emulated),
    FPU_STAT(loads),
    FPU_STAT(stores),
    FPU_STAT(cp1ops),
    FPU_STAT(cp1xops),
    FPU_STAT(errors),
    FPU_STAT(ieee754_inexact),
    FPU_STAT(ieee754_underflow),
    FPU_STAT(ieee754_overflow),
    FPU_STAT(ieee754_zerodiv),
    FPU_STAT(ieee754_invalidop),
    FPU_STAT(ds_emul),
};

extern "C" int __init debugfs_fpuemu(void)
{
    // Needs the parent MIPS debugfs directory; without it nothing is created.
    if (!mips_debugfs_dir)
        return -ENODEV;
    struct dentry *dir = debugfs_create_dir("fpuemustats", mips_debugfs_dir);
    if (IS_ERR_OR_NULL(dir))
        return -ENOMEM;
    // What was created stays if a later file fails.
    for (const auto &f : fpuemu_stat_files) {
        // The offset travels as the file's private data, which fpuemu_stat_get reads back; 0444
        // makes every file read-only.
        struct dentry *d = debugfs_create_file(f.name, 0444, dir, (void *)f.offset, &fops_fpuemu_stat);
        if (IS_ERR_OR_NULL(d))
            return -ENOMEM;
    }
    return 0;
}
// Runs at the architecture initcall level.
arch_initcall(debugfs_fpuemu);
