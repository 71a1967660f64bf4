#pragma once
// What the files of the VFS share and nothing outside it sees.
#include <karvo/dcache.h>
#include <karvo/fs.h>
#include <karvo/mount.h>

// Forward declarations let pointers to these types be named without their full definitions.
struct mount;
struct walk_state;

__BEGIN_DECLS
// Bit-locked chains: bit 0 of the head's first pointer is the chain's lock.
void hlist_bl_lock(struct hlist_bl_head *b);
void hlist_bl_unlock(struct hlist_bl_head *b);
struct hlist_bl_node *hlist_bl_first(struct hlist_bl_head *b);
void hlist_bl_add_head_locked(struct hlist_bl_node *n, struct hlist_bl_head *b);
void hlist_bl_del_locked(struct hlist_bl_node *n);

// dcache.cpp
void dcache_init_early(void);
void dcache_init(void);
struct dentry *d_alloc_cursor(struct dentry *parent);
unsigned d_flags_for_inode(struct inode *inode);
long dentry_nr_counted(void);
long dentry_nr_unused_counted(void);
long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc);
bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
// d_hash_shift and dentry_hashtable describe the dentry hash table, and dentry_chain_index takes a
// shift as its argument.
extern unsigned int d_hash_shift;
extern struct hlist_bl_head *dentry_hashtable;
unsigned in_lookup_chain_index(const struct dentry *parent, u32 hash);
unsigned dentry_chain_index(u32 hash, unsigned shift);
// A function pointer other sources may set, taking a parent dentry and a hashed name.
extern void (*d_alloc_parallel_test_hook)(struct dentry *parent, const struct hashed_name *name);

// inode.cpp
void inode_init_early(void);
void inode_init(void);
struct inode *new_inode(struct super_block *sb);
struct inode *new_inode_pseudo(struct super_block *sb);
void iput(struct inode *inode);
void ihold(struct inode *inode);
struct inode *igrab(struct inode *inode);
void __iget(struct inode *inode);
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
void unlock_new_inode(struct inode *inode);
int insert_inode_locked(struct inode *inode);
void __insert_inode_hash(struct inode *inode, unsigned long hashval);
void __remove_inode_hash(struct inode *inode);
void inc_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void clear_nlink(struct inode *inode);
void set_nlink(struct inode *inode, unsigned int nlink);
unsigned int get_next_ino(void);
void clear_inode(struct inode *inode);
int generic_delete_inode(struct inode *inode);
void evict_inodes(struct super_block *sb);
long prune_icache_sb(struct super_block *sb, struct shrink_control *sc);
void invalidate_inodes_for_drop(struct super_block *sb);
long inodes_nr_counted(void);
long inodes_nr_unused_counted(void);
unsigned inode_hash_index(const struct super_block *sb, unsigned long hashval, unsigned shift);
// i_hash_shift is the inode-side counterpart, and inode_hash_index takes a superblock and a hash
// value besides the shift.
extern unsigned int i_hash_shift;
struct timespec current_time(struct inode *inode);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
void inode_nohighmem(struct inode *inode);
int inode_needs_sync(struct inode *inode);
// lock_two_nondirectories is paired with unlock_two_nondirectories on the same two inodes.
void lock_two_nondirectories(struct inode *a, struct inode *b);
void unlock_two_nondirectories(struct inode *a, struct inode *b);
void mark_inode_dirty(struct inode *inode);
__END_DECLS
