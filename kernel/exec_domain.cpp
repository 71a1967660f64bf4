// The execution-domain word: one domain only, so personality just stores
// and returns the word, and /proc/execdomains names the one domain.
#include <karvo/init.h>
#include <karvo/proc_fs.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>

extern "C" {
int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data) __weak;
int single_release(struct inode *inode, struct file *file) __weak;
}

namespace {

int execdomains_proc_show(struct seq_file *m, void *v)
{
    seq_puts(m, "0-0\tKarvo           \t[kernel]\n");
    return 0;
}

int execdomains_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, execdomains_proc_show, nullptr);
}

const struct file_operations execdomains_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = nullptr,
    .open = execdomains_proc_open,
    .release = single_release,
};

int __init proc_execdomains_init(void)
{
    if (proc_create && single_open)
        proc_create("execdomains", 0, nullptr, &execdomains_proc_fops);
    return 0;
}

} // namespace

fs_initcall(proc_execdomains_init);

extern "C" {

// 0xffffffff asks without changing; any other value is taken as it is.
long SyS_personality(unsigned int personality)
{
    unsigned int old = current->personality;
    if (personality != 0xffffffffu)
        current->personality = personality;
    return (long)old;
}

} // extern "C"
