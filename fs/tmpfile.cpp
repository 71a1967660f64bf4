// The dentry of an unnamed temporary file: it shows as "#<inode number>"
// until linkat gives it a real name.
#include <karvo/bug.h>
#include <karvo/dcache.h>
#include <karvo/fs.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>
#include "internal.h"

extern "C" {
// Weak declaration: the address is null when no definition is linked in, which is why d_tmpfile
// tests it before calling.
void __mark_inode_dirty(struct inode *inode, int flags) __weak;

void d_tmpfile(struct dentry *dentry, struct inode *inode) __no_thread_safety_analysis
{
    drop_nlink(inode);
    if (__mark_inode_dirty)
        __mark_inode_dirty(inode, IST_DIRTY_SYNC | IST_DIRTY_DATASYNC | IST_DIRTY_PAGES);
    BUG_ON(dentry->d_name.name != dentry->d_inline_name);
    BUG_ON(!hlist_empty(&inode->i_dentry));
    BUG_ON(!d_unhashed(dentry) || IS_ROOT(dentry));
    spin_lock(&dentry->d_parent->d_lockref.lock);
    spin_lock(&dentry->d_lockref.lock);
    // The name is rewritten with the parent's lock held, then the dentry's, in that order; inode
    // 42 gives "#42" with length 3.
    dentry->d_name.len = snprintf((char *)dentry->d_inline_name, DNAME_INLINE_LEN, "#%llu",
                                  (unsigned long long)inode->i_ino);
    spin_unlock(&dentry->d_lockref.lock);
    spin_unlock(&dentry->d_parent->d_lockref.lock);
    d_instantiate(dentry, inode);
}
}
