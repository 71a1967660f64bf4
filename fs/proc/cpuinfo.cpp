// /proc/cpuinfo: the architecture's processor blocks.
#include <karvo/init.h>
#include <karvo/proc_fs.h>
#include <karvo/seq_file.h>

extern "C" {
// This file only declares these operations and hands them to seq_open below. The processor blocks
// therefore come entirely from the start, next and show callbacks of cpuinfo_op.
extern const struct seq_operations cpuinfo_op;

static int cpuinfo_open(struct inode *, struct file *file) { return seq_open(file, &cpuinfo_op); }

const struct file_operations proc_cpuinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cpuinfo_open,
    .release = seq_release,
};

static int __init proc_cpuinfo_init(void)
{
    // Registered at filesystem-init time in the proc root through a null parent.
    proc_create("cpuinfo", 0, nullptr, &proc_cpuinfo_operations);
    return 0;
}
fs_initcall(proc_cpuinfo_init);

} // extern "C"
