#pragma once
// Files of the proc filesystem.  Only what is used so far is declared here;
// the calls are weak until procfs is linked in.
#include <karvo/compiler.h>
#include <karvo/fs.h>
#include <karvo/types.h>

struct proc_dir_entry;

__BEGIN_DECLS
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                   const struct file_operations *proc_fops) __weak;
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
                                        const struct file_operations *proc_fops, void *data) __weak;
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent) __weak;
void proc_remove(struct proc_dir_entry *de) __weak;
__END_DECLS
