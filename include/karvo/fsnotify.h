#pragma once
// The VFS's calls into file-change notification.  The notification core is
// a later subsystem: until it lands its entry points are weak and the hooks
// name the skip once per kind of event.
#include <karvo/compiler.h>
#include <karvo/dcache.h>
#include <karvo/fs.h>
#include <karvo/missing.h>

#define FS_ACCESS 0x00000001
#define FS_MODIFY 0x00000002
#define FS_ATTRIB 0x00000004
#define FS_CLOSE_WRITE 0x00000008
#define FS_CLOSE_NOWRITE 0x00000010
#define FS_OPEN 0x00000020
#define FS_ISDIR 0x40000000

#define FSNOTIFY_EVENT_PATH 1

__BEGIN_DECLS
int fsnotify(struct inode *to_tell, u32 mask, const void *data, int data_is, const unsigned char *name,
             u32 cookie) __weak;
int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask) __weak;
__END_DECLS

// The parent's watchers first, then the inode's, with the file's path.
static inline void fsnotify_file_event(struct file *file, u32 mask, const char *what)
{
    if (file->f_mode & FM_NONOTIFY)
        return;
    if (!fsnotify || !__fsnotify_parent) {
        call_missing(what);
        return;
    }
    struct inode *inode = file_inode(file);
    if (S_ISDIR(inode->i_mode))
        mask |= FS_ISDIR;
    __fsnotify_parent(&file->f_path, file->f_path.dentry, mask);
    fsnotify(inode, mask, &file->f_path, FSNOTIFY_EVENT_PATH, nullptr, 0);
}

static inline void fsnotify_access(struct file *file)
{
    fsnotify_file_event(file, FS_ACCESS, "file-change notification (access)");
}
static inline void fsnotify_modify(struct file *file)
{
    fsnotify_file_event(file, FS_MODIFY, "file-change notification (modify)");
}
static inline void fsnotify_open(struct file *file)
{
    fsnotify_file_event(file, FS_OPEN, "file-change notification (open)");
}
static inline void fsnotify_close(struct file *file)
{
    fsnotify_file_event(file, (file->f_mode & FM_WRITE) ? FS_CLOSE_WRITE : FS_CLOSE_NOWRITE,
                        "file-change notification (close)");
}
