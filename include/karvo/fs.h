#pragma once
// Open files and block devices as the rest of the kernel sees them.  Only the
// fields read outside the VFS and block layer are listed so far.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define PATH_MAX 4096

struct dentry;
struct vfsmount;
struct gendisk;
struct hd_struct;

struct path {
    struct vfsmount *mnt;
    struct dentry *dentry;
};

struct file {
    struct path f_path;
};

struct block_device {
    struct hd_struct *bd_part; // the partition, number 0 for the whole disk
    struct gendisk *bd_disk;
};

__BEGIN_DECLS
// The file's full path inside buf, or an error pointer when it does not fit.
char *file_path(struct file *file, char *buf, int buflen);
__END_DECLS
