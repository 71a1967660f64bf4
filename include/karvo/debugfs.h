#pragma once
// The debug filesystem: diagnostics files made with one call, safe to remove
// while open.  Callers outside debugfs keep weak declarations, so that
// images without it still link.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/fs.h>
#include <karvo/types.h>

struct dentry;

struct debugfs_blob_wrapper {
    void *data;
    unsigned long size;
};

__BEGIN_DECLS
// Creators return the new entry, or NULL on failure.
struct dentry *debugfs_create_dir(const char *name, struct dentry *parent) __weak;
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
                                   const struct file_operations *fops) __weak;
struct dentry *debugfs_create_file_unsafe(const char *name, umode_t mode, struct dentry *parent, void *data,
                                          const struct file_operations *fops) __weak;
struct dentry *debugfs_create_file_size(const char *name, umode_t mode, struct dentry *parent, void *data,
                                        const struct file_operations *fops, loff_t file_size) __weak;
struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target) __weak;
void debugfs_remove(struct dentry *dentry) __weak;
void debugfs_remove_recursive(struct dentry *dentry) __weak;
bool debugfs_initialized(void) __weak;

// Enters the section inside which a file's data may be touched; -EIO when
// the entry is gone.  Always ended with debugfs_use_file_finish.
int debugfs_use_file_start(const struct dentry *dentry, int *srcu_idx) __weak;
void debugfs_use_file_finish(int srcu_idx) __weak;

// Files that show and set one variable.
struct dentry *debugfs_create_u8(const char *name, umode_t mode, struct dentry *parent, u8 *value) __weak;
struct dentry *debugfs_create_u16(const char *name, umode_t mode, struct dentry *parent, u16 *value) __weak;
struct dentry *debugfs_create_u32(const char *name, umode_t mode, struct dentry *parent, u32 *value) __weak;
struct dentry *debugfs_create_u64(const char *name, umode_t mode, struct dentry *parent, u64 *value) __weak;
struct dentry *debugfs_create_ulong(const char *name, umode_t mode, struct dentry *parent,
                                    unsigned long *value) __weak;
struct dentry *debugfs_create_x8(const char *name, umode_t mode, struct dentry *parent, u8 *value) __weak;
struct dentry *debugfs_create_x16(const char *name, umode_t mode, struct dentry *parent, u16 *value) __weak;
struct dentry *debugfs_create_x32(const char *name, umode_t mode, struct dentry *parent, u32 *value) __weak;
struct dentry *debugfs_create_x64(const char *name, umode_t mode, struct dentry *parent, u64 *value) __weak;
struct dentry *debugfs_create_size_t(const char *name, umode_t mode, struct dentry *parent, size_t *value) __weak;
struct dentry *debugfs_create_atomic_t(const char *name, umode_t mode, struct dentry *parent,
                                       atomic_t *value) __weak;
struct dentry *debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, bool *value) __weak;
struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
                                   struct debugfs_blob_wrapper *blob) __weak;
__END_DECLS
