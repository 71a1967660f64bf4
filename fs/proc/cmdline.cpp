// /proc/cmdline: the boot command line as it was given.
#include <karvo/init.h>
#include <karvo/proc_fs.h>
#include <karvo/seq_file.h>

extern "C" {

// Prints the saved boot command line followed by a newline. When no command line was saved, it
// prints only the newline, so a read still succeeds.
static int cmdline_proc_show(struct seq_file *m, void *)
{
    seq_printf(m, "%s\n", saved_command_line ? saved_command_line : "");
    return 0;
}

static int cmdline_proc_open(struct inode *inode, struct file *file)
{
    // single_open makes cmdline_proc_show produce the whole file in one call, with no private
    // data.
    return single_open(file, cmdline_proc_show, nullptr);
}

const struct file_operations cmdline_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = cmdline_proc_open,
    .release = single_release,
};

static int __init proc_cmdline_init(void)
{
    // A null parent puts the entry in the proc root. The file_operations table above sends every
    // open through single_open.
    proc_create("cmdline", 0, nullptr, &cmdline_proc_fops);
    return 0;
}
fs_initcall(proc_cmdline_init);

} // extern "C"
