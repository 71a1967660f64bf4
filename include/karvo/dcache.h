#pragma once
// Directory entries: the name cache of the VFS.  Only the fields that code
// outside the VFS reads are listed so far.
#include <karvo/types.h>

struct qstr {
    u32 hash;
    u32 len;
    const unsigned char *name;
};

struct dentry {
    struct dentry *d_parent; // a root is its own parent
    struct qstr d_name;
};

static inline bool IS_ROOT(const struct dentry *d) { return d == d->d_parent; }
