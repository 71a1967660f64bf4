// The inode cache: allocation and default set-up, the "Inode-cache" hash,
// lookups by number or key, link counts, the LRU and eviction.
#include <karvo/bootmem.h>
#include <karvo/bug.h>
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/list.h>
#include <karvo/missing.h>
#include <karvo/percpu.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/wait.h>
#include <karvo/wait_bit.h>
#include "internal.h"

extern "C" {
// The page cache's side of an inode's end and of a forgotten mapping.
void truncate_inode_pages_final(struct address_space *mapping) __weak;
void truncate_inode_pages(struct address_space *mapping, loff_t lstart) __weak;
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start,
                                       unsigned long end) __weak;
struct timespec64 current_kernel_time64(void) __weak;
void inode_io_list_del(struct inode *inode) __weak;
void __mark_inode_dirty(struct inode *inode, int flags) __weak;
void cd_forget(struct inode *inode) __weak;

// Number of bits in a bucket index; the table has 1 << i_hash_shift chains.
unsigned int i_hash_shift;
static unsigned int i_hash_mask;
static struct hlist_head *inode_hashtable;
static DEFINE_SPINLOCK(inode_hash_lock);
static struct kmem_cache *inode_cachep;
static unsigned long ihash_entries;
// Raised in inode_init_always and lowered in destroy_inode.
static atomic_t nr_inodes;
// Counts inodes on any superblock's LRU.
static atomic_t nr_unused;
// Shared cursor from which each CPU claims its next batch of 1024 numbers.
static atomic_t last_ino_batch;
// Each CPU hands out numbers from its own batch: with one shared cursor two
// CPUs read the same last number and give two live inodes one number.
static DEFINE_PER_CPU(unsigned int, last_ino);

// Words: inodes, unused, then five zeros, as "inode-state" shows them.
struct inodes_stat_t {
    long nr_inodes;
    long nr_unused;
    long dummy[5];
} inodes_stat;

// Default mapping operations with every hook empty.
extern const struct address_space_operations empty_aops = {};
static const struct inode_operations empty_iops = {};

// Until a filesystem sets i_fop, opening the inode fails with -ENXIO.
static int no_open(struct inode *, struct file *) { return -ENXIO; }
static const struct file_operations no_open_fops = { .open = no_open };

static int set_ihash_entries(char *str)
{
    if (!str)
        return 0;
    // Base 0: "0x" reads as hex and a leading 0 as octal. Returning 1 marks the option as handled.
    ihash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("ihash_entries=", set_ihash_entries);


static struct hlist_head *inode_chain(const struct super_block *sb, unsigned long hashval)
{
    // Bucket chosen from both the superblock and the value, so equal numbers on two filesystems
    // can land in different chains.
    return inode_hashtable + inode_hash_index(sb, hashval, i_hash_shift);
}

long inodes_nr_counted(void)
{
    long n = atomic_read(&nr_inodes);
    // The counts are clamped at 0 when shown.
    return n < 0 ? 0 : n;
}

long inodes_nr_unused_counted(void)
{
    long n = atomic_read(&nr_unused);
    return n < 0 ? 0 : n;
}

struct timespec current_time(struct inode *inode)
{
    struct timespec ts = {};
    if (current_kernel_time64) {
        struct timespec64 now = current_kernel_time64();
        // The seconds are narrowed to 32 bits for the older timespec.
        ts.tv_sec = (s32)now.tv_sec;
        ts.tv_nsec = now.tv_nsec;
    }
    u32 gran = inode->i_sb ? inode->i_sb->s_time_gran : 1;
    // Rounds down to the filesystem's granularity: with 123456789 ns and gran 1000 this gives
    // 123456000, and with a one-second granularity the nanoseconds become 0.
    if (gran == 1000000000u)
        ts.tv_nsec = 0;
    else if (gran > 1)
        ts.tv_nsec -= ts.tv_nsec % gran;
    return ts;
}

static void address_space_init_once(struct address_space *mapping)
{
    // Covers the state set once per slab object, not on each reuse.
    memset(mapping, 0, sizeof(*mapping));
    INIT_RADIX_TREE(&mapping->m_pages, GFP_ATOMIC | __GFP_ACCOUNT);
    spin_lock_init(&mapping->m_tree_lock);
    init_rwsem(&mapping->i_mmap_rwsem);
    INIT_LIST_HEAD(&mapping->m_private_list);
    spin_lock_init(&mapping->m_private_lock);
    mapping->m_vma_tree = RB_ROOT;
}

// Slab constructor, run through init_once when objects are created, not on every allocation;
// inode_init_always resets the per-use fields.
void inode_init_once(struct inode *inode)
{
    memset(inode, 0, sizeof(*inode));
    INIT_HLIST_NODE(&inode->i_hash);
    INIT_LIST_HEAD(&inode->i_devices);
    INIT_LIST_HEAD(&inode->i_io_list);
    INIT_LIST_HEAD(&inode->i_wb_list);
    INIT_LIST_HEAD(&inode->i_lru);
    address_space_init_once(&inode->i_data);
    seqcount_init(&inode->i_size_seqcount);
}

static void init_once(void *p) { inode_init_once((struct inode *)p); }

int inode_init_always(struct super_block *sb, struct inode *inode)
{
    struct address_space *mapping = &inode->i_data;
    inode->i_sb = sb;
    inode->i_blkbits = sb->s_blocksize_bits;
    inode->i_flags = 0;
    // A fresh inode holds one reference, owned by the caller.
    atomic_set(&inode->i_count, 1);
    inode->i_op = &empty_iops;
    inode->i_fop = &no_open_fops;
    inode->i_nlink = 1;
    inode->i_opflags = sb->s_xattr ? IOPF_XATTR : 0;
    inode->i_uid = 0;
    inode->i_gid = 0;
    atomic_set(&inode->i_writecount, 0);
    inode->i_size = 0;
    inode->i_blocks = 0;
    inode->i_bytes = 0;
    inode->i_generation = 0;
    inode->i_pipe = nullptr;
    inode->i_rdev = 0;
    inode->dirtied_when = 0;
    spin_lock_init(&inode->i_lock);
    init_rwsem(&inode->i_rwsem);
    atomic_set(&inode->i_dio_count, 0);
    mapping->m_ops = &empty_aops;
    mapping->m_host = inode;
    mapping->m_flags = 0;
    atomic_set(&mapping->m_writable_maps, 0);
    mapping->m_gfp = GFP_HIGHUSER_MOVABLE;
    mapping->m_private_data = nullptr;
    mapping->m_writeback_index = 0;
    inode->i_private = nullptr;
    inode->i_mapping = mapping;
    INIT_HLIST_HEAD(&inode->i_dentry);
    inode->i_acl = inode->i_default_acl = ACL_NOT_CACHED;
    inode->i_flctx = nullptr;
    inode->i_fsnotify_mask = 0;
    // Paired with the decrement in destroy_inode.
    atomic_inc(&nr_inodes);
    return 0;
}

static struct inode *alloc_inode(struct super_block *sb)
{
    struct inode *inode;
    // The filesystem may embed the inode in a larger object through its own allocator.
    if (sb->s_op->alloc_inode)
        inode = sb->s_op->alloc_inode(sb);
    else
        inode = (struct inode *)kmem_cache_alloc(inode_cachep, GFP_KERNEL);
    if (!inode)
        return nullptr;
    if (unlikely(inode_init_always(sb, inode))) {
        if (inode->i_sb->s_op->destroy_inode)
            inode->i_sb->s_op->destroy_inode(inode);
        else
            kmem_cache_free(inode_cachep, inode);
        return nullptr;
    }
    return inode;
}

static void i_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(inode_cachep, inode);
}

static void destroy_inode(struct inode *inode)
{
    // An inode must leave the LRU before it is destroyed.
    BUG_ON(!list_empty(&inode->i_lru));
    atomic_dec(&nr_inodes);
    // Zero-link inodes count in s_remove_count, so destroying one lowers it.
    if (!inode->i_nlink)
        atomic_dec(&inode->i_sb->s_remove_count);
    if (inode->i_sb->s_op->destroy_inode) {
        inode->i_sb->s_op->destroy_inode(inode);
    } else if (call_rcu_sched) {
        // Memory is freed after a grace period, so lock-free walkers still holding the pointer
        // keep valid memory.
        call_rcu_sched(&inode->i_rcu, i_callback);
    } else {
        i_callback(&inode->i_rcu);
    }
}

void inode_sb_list_add(struct inode *inode)
{
    spin_lock(&inode->i_sb->s_inode_list_lock);
    list_add(&inode->i_sb_list, &inode->i_sb->s_inodes);
    spin_unlock(&inode->i_sb->s_inode_list_lock);
}

static void inode_sb_list_del(struct inode *inode)
{
    if (!list_empty(&inode->i_sb_list)) {
        spin_lock(&inode->i_sb->s_inode_list_lock);
        list_del_init(&inode->i_sb_list);
        spin_unlock(&inode->i_sb->s_inode_list_lock);
    }
}

// Not put on the superblock's inode list; the empty i_sb_list lets inode_sb_list_del skip it.
struct inode *new_inode_pseudo(struct super_block *sb)
{
    struct inode *inode = alloc_inode(sb);
    if (inode) {
        spin_lock(&inode->i_lock);
        inode->i_state = 0;
        spin_unlock(&inode->i_lock);
        INIT_LIST_HEAD(&inode->i_sb_list);
    }
    return inode;
}

struct inode *new_inode(struct super_block *sb)
{
    struct inode *inode = new_inode_pseudo(sb);
    if (inode)
        inode_sb_list_add(inode);
    return inode;
}

void __iget(struct inode *inode) { atomic_inc(&inode->i_count); }

// Requires a reference already held: the count after the raise must be at least 2.
void ihold(struct inode *inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

struct inode *igrab(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    // Refuses an inode that eviction has already claimed.
    if (!(inode->i_state & IST_BEING_FREED)) {
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    spin_unlock(&inode->i_lock);
    return nullptr;
}

// Sleep until an inode being freed is gone; both locks are dropped and the
// hash lock is taken again.
static void wait_on_freeing_inode(struct inode *inode) __no_thread_safety_analysis
{
    // The same bit queue evict wakes once the inode is out of the hash.
    wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, IST_NEW_BIT);
    DEFINE_WAIT(wait);
    prepare_to_wait(wq, &wait, STATE_UNINTERRUPTIBLE);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
    schedule();
    finish_wait(wq, &wait);
    spin_lock(&inode_hash_lock);
}

static void wait_on_inode_new(struct inode *inode)
{
    wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, IST_NEW_BIT);
    DEFINE_WAIT(wait);
    for (;;) {
        // The task is queued before the bit is tested, so a wake-up between the test and schedule
        // is not lost.
        prepare_to_wait(wq, &wait, STATE_UNINTERRUPTIBLE);
        if (!(READ_ONCE(inode->i_state) & IST_NEW))
            break;
        schedule();
    }
    finish_wait(wq, &wait);
}

static struct inode *find_inode(struct super_block *sb, struct hlist_head *head,
                                int (*test)(struct inode *, void *), void *data)
    __requires(&inode_hash_lock) __no_thread_safety_analysis
{
// After a wait the chain may have changed, so the scan starts over from the head.
repeat:
    struct hlist_node *n;
    hlist_for_each(n, head) {
        struct inode *inode = hlist_entry(n, struct inode, i_hash);
        if (inode->i_sb != sb || !test(inode, data))
            continue;
        spin_lock(&inode->i_lock);
        if (inode->i_state & IST_BEING_FREED) {
            // Sleeps until the dying inode is gone and returns with only the hash lock held, so
            // the scan must repeat.
            wait_on_freeing_inode(inode);
            goto repeat;
        }
        // The found inode is returned with one new reference and with i_lock released.
        __iget(inode);
        spin_unlock(&inode->i_lock);
        return inode;
    }
    return nullptr;
}

static int test_ino(struct inode *inode, void *data) { return inode->i_ino == *(unsigned long *)data; }

struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                           int (*set)(struct inode *, void *), void *data)
{
    // Without locks the lookup cannot allocate; otherwise it retries the search.
    struct hlist_head *head = inode_chain(sb, hashval);
again:
    spin_lock(&inode_hash_lock);
    struct inode *inode = find_inode(sb, head, test, data);
    spin_unlock(&inode_hash_lock);
    if (!inode) {
        // Allocated outside the hash lock, because the allocation may sleep.
        struct inode *fresh = alloc_inode(sb);
        if (!fresh)
            return nullptr;
        spin_lock(&inode_hash_lock);
        // Another task may have inserted the same key while this one allocated, so the search runs
        // again under the lock.
        inode = find_inode(sb, head, test, data);
        if (!inode) {
            if (set(fresh, data)) {
                spin_unlock(&inode_hash_lock);
                destroy_inode(fresh);
                return nullptr;
            }
            spin_lock(&fresh->i_lock);
            // The inode is visible in the hash but marked new: lookups that find it sleep in
            // wait_on_inode_new until the caller fills it and calls unlock_new_inode.
            fresh->i_state = IST_NEW;
            hlist_add_head(&fresh->i_hash, head);
            spin_unlock(&fresh->i_lock);
            inode_sb_list_add(fresh);
            spin_unlock(&inode_hash_lock);
            return fresh;
        }
        spin_unlock(&inode_hash_lock);
        // The spare is discarded; its i_nlink is still 1, so s_remove_count is left unchanged.
        destroy_inode(fresh);
    }
    wait_on_inode_new(inode);
    // The creator gave up and the inode left the hash, so this reference is dropped and the lookup
    // starts over.
    if (unlikely(hlist_unhashed(&inode->i_hash))) {
        iput(inode);
        goto again;
    }
    return inode;
}

static int set_ino(struct inode *inode, void *data)
{
    inode->i_ino = *(unsigned long *)data;
    return 0;
}

struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
    return iget5_locked(sb, ino, test_ino, set_ino, &ino);
}

struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
                              int (*test)(struct inode *, void *), void *data)
{
    spin_lock(&inode_hash_lock);
    struct inode *inode = find_inode(sb, inode_chain(sb, hashval), test, data);
    spin_unlock(&inode_hash_lock);
    return inode;
}

struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
                       void *data)
{
    for (;;) {
        struct inode *inode = ilookup5_nowait(sb, hashval, test, data);
        if (!inode)
            return nullptr;
        wait_on_inode_new(inode);
        if (!hlist_unhashed(&inode->i_hash))
            return inode;
        iput(inode);
    }
}

struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
    return ilookup5(sb, ino, test_ino, &ino);
}

// match returns 0 to skip, 1 to take the inode, and any other value to stop with nullptr. No
// reference is taken on the result, and the inode is not waited on while it is new.
struct inode *find_inode_nowait(struct super_block *sb, unsigned long hashval,
                                int (*match)(struct inode *, unsigned long, void *), void *data)
{
    struct inode *ret = nullptr;
    spin_lock(&inode_hash_lock);
    struct hlist_node *n;
    hlist_for_each(n, inode_chain(sb, hashval)) {
        struct inode *inode = hlist_entry(n, struct inode, i_hash);
        if (inode->i_sb != sb)
            continue;
        int mval = match(inode, hashval, data);
        if (mval == 0)
            continue;
        if (mval == 1)
            ret = inode;
        break;
    }
    spin_unlock(&inode_hash_lock);
    return ret;
}

int insert_inode_locked4(struct inode *inode, unsigned long hashval, int (*test)(struct inode *, void *),
                         void *data) __no_thread_safety_analysis
{
    struct super_block *sb = inode->i_sb;
    struct hlist_head *head = inode_chain(sb, hashval);
    for (;;) {
        struct inode *old = nullptr;
        spin_lock(&inode_hash_lock);
        struct hlist_node *n;
        hlist_for_each(n, head) {
            struct inode *o = hlist_entry(n, struct inode, i_hash);
            if (o->i_sb != sb || !test(o, data))
                continue;
            spin_lock(&o->i_lock);
            // Entries being freed do not block insertion.
            if (o->i_state & IST_BEING_FREED) {
                spin_unlock(&o->i_lock);
                continue;
            }
            old = o;
            break;
        }
        // No live inode has this key, so the caller's inode is hashed, marked new and left for
        // unlock_new_inode.
        if (likely(!old)) {
            spin_lock(&inode->i_lock);
            inode->i_state |= IST_NEW;
            hlist_add_head(&inode->i_hash, head);
            spin_unlock(&inode->i_lock);
            spin_unlock(&inode_hash_lock);
            return 0;
        }
        __iget(old);
        spin_unlock(&old->i_lock);
        spin_unlock(&inode_hash_lock);
        wait_on_inode_new(old);
        // A live twin that finished setup means the key is taken: -EBUSY. If the twin was unhashed
        // instead, the loop tries again.
        if (unlikely(!hlist_unhashed(&old->i_hash))) {
            iput(old);
            return -EBUSY;
        }
        iput(old);
    }
}

int insert_inode_locked(struct inode *inode)
{
    unsigned long ino = inode->i_ino;
    return insert_inode_locked4(inode, ino, test_ino, &ino);
}

void unlock_new_inode(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    WARN_ON(!(inode->i_state & IST_NEW));
    inode->i_state &= ~IST_NEW;
    // The cleared bit must be visible before waiters are woken, or one could wake up, still see
    // IST_NEW and sleep again.
    smp_mb();
    wake_up_bit(&inode->i_state, IST_NEW_BIT);
    spin_unlock(&inode->i_lock);
}

void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
    struct hlist_head *head = inode_chain(inode->i_sb, hashval);
    spin_lock(&inode_hash_lock);
    spin_lock(&inode->i_lock);
    hlist_add_head(&inode->i_hash, head);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
}

void __remove_inode_hash(struct inode *inode)
{
    spin_lock(&inode_hash_lock);
    spin_lock(&inode->i_lock);
    hlist_del_init(&inode->i_hash);
    spin_unlock(&inode->i_lock);
    spin_unlock(&inode_hash_lock);
}

static bool ino_in_use(struct super_block *sb, unsigned long ino)
{
    bool used = false;
    spin_lock(&inode_hash_lock);
    struct hlist_node *n;
    hlist_for_each(n, inode_chain(sb, ino)) {
        struct inode *inode = hlist_entry(n, struct inode, i_hash);
        if (inode->i_ino == ino && inode->i_sb == sb) {
            used = true;
            break;
        }
    }
    spin_unlock(&inode_hash_lock);
    return used;
}

unsigned long iunique(struct super_block *sb, unsigned long max_reserved)
{
    static DEFINE_SPINLOCK(iunique_lock);
    static unsigned long counter;
    unsigned long res;
    spin_lock(&iunique_lock);
    do {
        // The result always lies above max_reserved. With counter 5 and max 10 it tries 11 and
        // sets counter to 12; if 11 is in use, it tries 12.
        res = counter > max_reserved ? counter : max_reserved + 1;
        counter = res + 1;
    } while (ino_in_use(sb, res));
    spin_unlock(&iunique_lock);
    return res;
}

// Numbers come in batches of 1024 so that CPUs rarely share a cache line.
unsigned int get_next_ino(void)
{
    unsigned long flags;
    // Interrupts are off so that the per-CPU cursor is read and written without interruption on
    // this CPU.
    local_irq_save(flags);
    unsigned int *p = this_cpu_ptr(&last_ino);
    unsigned int res = *p;
    // A cursor at a multiple of 1024 has used up its batch. The first call on a CPU sees 0, claims
    // base 0 from the shared cursor and returns 1, and later calls return 2 up to 1024. A second
    // CPU claims base 1024 and hands out 1025 to 2048.
    if (unlikely((res & 1023) == 0))
        res = (unsigned)atomic_add_return(1024, &last_ino_batch) - 1024;
    res++;
    // On wrap-around, 0 is skipped as a number.
    if (unlikely(!res))
        res++;
    *p = res;
    local_irq_restore(flags);
    return res;
}

void inc_nlink(struct inode *inode)
{
    // A count rising from 0 takes the inode back out of s_remove_count, which counts zero-link
    // inodes.
    if (unlikely(inode->i_nlink == 0)) {
        WARN_ON(!(inode->i_state & IST_LINKABLE));
        atomic_dec(&inode->i_sb->s_remove_count);
    }
    inode->i_nlink++;
}

void drop_nlink(struct inode *inode)
{
    WARN_ON(inode->i_nlink == 0);
    inode->i_nlink--;
    if (!inode->i_nlink)
        atomic_inc(&inode->i_sb->s_remove_count);
}

void clear_nlink(struct inode *inode)
{
    if (inode->i_nlink) {
        inode->i_nlink = 0;
        atomic_inc(&inode->i_sb->s_remove_count);
    }
}

void set_nlink(struct inode *inode, unsigned int nlink)
{
    if (!nlink) {
        clear_nlink(inode);
    } else {
        if (inode->i_nlink == 0)
            atomic_dec(&inode->i_sb->s_remove_count);
        inode->i_nlink = nlink;
    }
}

extern const struct file_operations def_chr_fops __weak;
extern const struct file_operations def_blk_fops __weak;
extern const struct file_operations pipefifo_fops __weak;

void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
    inode->i_mode = mode;
    if (S_ISCHR(mode)) {
        inode->i_fop = &def_chr_fops;
        inode->i_rdev = rdev;
    } else if (S_ISBLK(mode)) {
        inode->i_fop = &def_blk_fops;
        inode->i_rdev = rdev;
    } else if (S_ISFIFO(mode)) {
        // FIFOs keep i_rdev at 0; sockets get no file operations at all.
        inode->i_fop = &pipefifo_fops;
    } else if (!S_ISSOCK(mode)) {
        printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode,
               inode->i_sb->s_id, inode->i_ino);
    }
}

void inode_set_flags(struct inode *inode, unsigned int flags, unsigned int mask)
{
    // Bits of flags outside mask draw a warning. With old 1010, mask 0011 and flags 0001, the new
    // value is 1001.
    WARN_ON_ONCE(flags & ~mask);
    unsigned old, nw;
    do {
        old = READ_ONCE(inode->i_flags);
        nw = (old & ~mask) | flags;
    } while (cmpxchg(&inode->i_flags, old, nw) != old);
}

void inode_nohighmem(struct inode *inode) { inode->i_mapping->m_gfp = GFP_USER; }

int inode_needs_sync(struct inode *inode)
{
    if ((inode->i_sb->s_flags & MS_SYNCHRONOUS) || (inode->i_flags & IFL_SYNC))
        return 1;
    if (S_ISDIR(inode->i_mode) && ((inode->i_sb->s_flags & MS_DIRSYNC) || (inode->i_flags & IFL_DIRSYNC)))
        return 1;
    return 0;
}

void lock_two_nondirectories(struct inode *a, struct inode *b) __no_thread_safety_analysis
{
    // Locking in address order keeps two tasks that lock the same pair from deadlocking. Either
    // pointer may be null, directories are skipped, and the same inode is locked only once.
    if (a > b) {
        struct inode *t = a;
        a = b;
        b = t;
    }
    if (a && !S_ISDIR(a->i_mode))
        inode_lock(a);
    if (b && !S_ISDIR(b->i_mode) && b != a)
        inode_lock(b);
}

void unlock_two_nondirectories(struct inode *a, struct inode *b) __no_thread_safety_analysis
{
    if (a && !S_ISDIR(a->i_mode))
        inode_unlock(a);
    if (b && !S_ISDIR(b->i_mode) && b != a)
        inode_unlock(b);
}

void mark_inode_dirty(struct inode *inode)
{
    if (__mark_inode_dirty)
        __mark_inode_dirty(inode, IST_DIRTY_ALL & ~IST_DIRTY_TIME);
}

// The LRU of unused inodes.  The caller holds i_lock.
static void inode_lru_list_add(struct inode *inode)
{
    struct list_lru *lru = &inode->i_sb->s_inode_lru;
    spin_lock(&lru->lock);
    // Adding an inode that is already listed changes nothing, so the counters stay exact.
    if (list_empty(&inode->i_lru)) {
        list_add(&inode->i_lru, &lru->list);
        lru->nr_items++;
        atomic_inc(&nr_unused);
    }
    spin_unlock(&lru->lock);
}

static void inode_lru_list_del(struct inode *inode)
{
    struct list_lru *lru = &inode->i_sb->s_inode_lru;
    spin_lock(&lru->lock);
    if (!list_empty(&inode->i_lru)) {
        list_del_init(&inode->i_lru);
        lru->nr_items--;
        atomic_dec(&nr_unused);
    }
    spin_unlock(&lru->lock);
}

void clear_inode(struct inode *inode)
{
    // Called only from eviction: the page cache must already be empty, and a second clear is a
    // bug.
    BUG_ON(inode->i_data.m_nr_pages);
    BUG_ON(!(inode->i_state & IST_FREEING));
    BUG_ON(inode->i_state & IST_CLEAR);
    inode->i_state = IST_FREEING | IST_CLEAR;
}

// The inode has IST_FREEING, no users and is off the LRU.
static void evict(struct inode *inode)
{
    const struct super_operations *op = inode->i_sb->s_op;
    BUG_ON(!(inode->i_state & IST_FREEING));
    BUG_ON(!list_empty(&inode->i_lru));
    // Unlinks in order: writeback list, superblock list, data and state, the character device, and
    // finally the hash.
    if (!list_empty(&inode->i_io_list) && inode_io_list_del)
        inode_io_list_del(inode);
    inode_sb_list_del(inode);
    // A filesystem's own evict_inode must call clear_inode, or the state check below fails.
    if (op->evict_inode) {
        op->evict_inode(inode);
    } else {
        if (truncate_inode_pages_final)
            truncate_inode_pages_final(&inode->i_data);
        clear_inode(inode);
    }
    if (S_ISCHR(inode->i_mode) && inode->i_cdev && cd_forget)
        cd_forget(inode);
    __remove_inode_hash(inode);
    spin_lock(&inode->i_lock);
    // Wakes the lookups sleeping in wait_on_freeing_inode now that the inode is out of the hash.
    wake_up_bit(&inode->i_state, IST_NEW_BIT);
    BUG_ON(inode->i_state != (IST_FREEING | IST_CLEAR));
    spin_unlock(&inode->i_lock);
    destroy_inode(inode);
}

int generic_delete_inode(struct inode *) { return 1; }

static int generic_drop_inode(struct inode *inode)
{
    // An inode with no links or no hash entry is not worth keeping cached.
    return !inode->i_nlink || hlist_unhashed(&inode->i_hash);
}

// Entered with i_lock held and the count at 0.
static void iput_final(struct inode *inode) __no_thread_safety_analysis
{
    struct super_block *sb = inode->i_sb;
    const struct super_operations *op = sb->s_op;
    int drop = op->drop_inode ? op->drop_inode(inode) : generic_drop_inode(inode);
    // A kept inode stays in memory with no users and joins the LRU only when it is clean and not
    // being freed. On an inactive superblock it is always evicted.
    if (!drop && (sb->s_flags & MS_ACTIVE)) {
        if (!(inode->i_state & (IST_DIRTY_ALL | IST_SYNC | IST_FREEING | IST_WILL_FREE)))
            inode_lru_list_add(inode);
        spin_unlock(&inode->i_lock);
        return;
    }
    // IST_FREEING is set under i_lock, so lookups from then on wait instead of taking a reference.
    inode->i_state |= IST_FREEING;
    spin_unlock(&inode->i_lock);
    inode_lru_list_del(inode);
    evict(inode);
}

void iput(struct inode *inode) __no_thread_safety_analysis
{
    // Null is accepted and ignored.
    if (!inode)
        return;
    BUG_ON(inode->i_state & IST_CLEAR);
    spin_lock(&inode->i_lock);
    // The count reaches 0 only with i_lock held, so no lookup can take a reference between the
    // final drop and the decision in iput_final.
    if (atomic_dec_and_test(&inode->i_count))
        iput_final(inode);
    else
        spin_unlock(&inode->i_lock);
}

static void dispose_list(struct list_head *head)
{
    while (!list_empty(head)) {
        struct inode *inode = list_first_entry(head, struct inode, i_lru);
        // i_lru served as the link of the private list, and evict requires it empty.
        list_del_init(&inode->i_lru);
        evict(inode);
        cond_resched();
    }
}

// Unmount: every inode without users goes; users left are a bug the
// caller reports.
void evict_inodes(struct super_block *sb) __no_thread_safety_analysis
{
    LIST_HEAD(dispose);
    spin_lock(&sb->s_inode_list_lock);
    struct list_head *p, *n;
    list_for_each_safe(p, n, &sb->s_inodes) {
        struct inode *inode = list_entry(p, struct inode, i_sb_list);
        // Inodes still in use are left alone.
        if (atomic_read(&inode->i_count))
            continue;
        spin_lock(&inode->i_lock);
        // Inodes still being set up or already being freed are skipped.
        if (inode->i_state & (IST_NEW | IST_FREEING | IST_WILL_FREE)) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        inode->i_state |= IST_FREEING;
        inode_lru_list_del(inode);
        spin_unlock(&inode->i_lock);
        // Evicted after the list lock is dropped, through the LRU link that was just freed.
        list_add(&inode->i_lru, &dispose);
    }
    spin_unlock(&sb->s_inode_list_lock);
    dispose_list(&dispose);
}

// Memory pressure: the oldest unused inodes go, each after one second chance.
long prune_icache_sb(struct super_block *sb, struct shrink_control *sc) __no_thread_safety_analysis
{
    LIST_HEAD(freeable);
    struct list_lru *lru = &sb->s_inode_lru;
    long freed = 0;
    spin_lock(&lru->lock);
    unsigned long budget = sc->nr_to_scan;
    while (budget && !list_empty(&lru->list)) {
        // Scans from the tail; inodes are added at the head, so the oldest come first.
        struct inode *inode = list_entry(lru->list.prev, struct inode, i_lru);
        budget--;
        // A contended inode is rotated to the head rather than waited for.
        if (!spin_trylock(&inode->i_lock)) {
            list_move(&inode->i_lru, &lru->list);
            continue;
        }
        // An inode in use or in any state other than referenced leaves the LRU; a later iput_final
        // can add it back.
        if (atomic_read(&inode->i_count) || (inode->i_state & ~IST_REFERENCED)) {
            list_del_init(&inode->i_lru);
            lru->nr_items--;
            atomic_dec(&nr_unused);
            spin_unlock(&inode->i_lock);
            continue;
        }
        // A recently referenced inode loses its mark and is rotated once before it can be freed.
        if (inode->i_state & IST_REFERENCED) {
            inode->i_state &= ~IST_REFERENCED;
            list_move(&inode->i_lru, &lru->list);
            spin_unlock(&inode->i_lock);
            continue;
        }
        if (inode->i_data.m_nr_pages && invalidate_mapping_pages) {
            // Cached pages of an unused inode go first; it gets another round.
            __iget(inode);
            spin_unlock(&inode->i_lock);
            spin_unlock(&lru->lock);
            invalidate_mapping_pages(&inode->i_data, 0, ~0UL);
            // If this is the last reference, it goes back through iput_final, which may keep the
            // inode on the LRU.
            iput(inode);
            spin_lock(&lru->lock);
            continue;
        }
        inode->i_state |= IST_FREEING;
        list_move(&inode->i_lru, &freeable);
        lru->nr_items--;
        atomic_dec(&nr_unused);
        spin_unlock(&inode->i_lock);
        freed++;
    }
    // Tells the caller how much of the scan budget is left; each inode looked at costs one unit,
    // whatever happened to it.
    sc->nr_to_scan = budget;
    spin_unlock(&lru->lock);
    dispose_list(&freeable);
    return freed;
}

void inode_init_early(void)
{
    inode_hashtable = (struct hlist_head *)alloc_large_system_hash(
        "Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, HASH_EARLY, &i_hash_shift, &i_hash_mask,
        0, 0);
    // Every chain starts empty before any inode can be hashed.
    for (unsigned i = 0; i < (1u << i_hash_shift); i++)
        INIT_HLIST_HEAD(&inode_hashtable[i]);
}

void inode_init(void)
{
    // init_once runs as the constructor for each new slab object.
    inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0,
                                     CF_RECLAIMABLE | CF_PANIC | CF_SPREAD | CF_ACCOUNT, init_once);
}
}
