#pragma once
// Extended-attribute handlers: a filesystem lists one per name prefix in its
// superblock's s_xattr; the VFS picks the handler by the prefix of a name.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct dentry;
struct inode;

#define XATTR_CREATE 0x1
#define XATTR_REPLACE 0x2

#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_SECURITY_PREFIX "security."

struct xattr_handler {
    const char *prefix;
    int flags;
    // name is the part after the prefix.
    int (*get)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode, const char *name,
               void *buffer, size_t size);
    int (*set)(const struct xattr_handler *handler, struct dentry *dentry, struct inode *inode, const char *name,
               const void *value, size_t size, int flags);
};
