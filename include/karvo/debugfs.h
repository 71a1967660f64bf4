#pragma once
// The debug filesystem.  Only what is used so far is declared here; the entry
// points stay weak until debugfs is linked in.
#include <karvo/compiler.h>
#include <karvo/fs.h>
#include <karvo/types.h>

struct dentry;

__BEGIN_DECLS
// Both return the new entry, or NULL or an error pointer on failure.
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent) __weak;
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
                                   const struct file_operations *fops) __weak;
__END_DECLS
