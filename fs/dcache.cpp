// The dentry cache: allocation, the two hash tables, lookups with and
// without locks, the lifetime rules and reclaim, and the tree changes.
#include <karvo/bootmem.h>
#include <karvo/bug.h>
#include <karvo/cpumask.h>
#include <karvo/dcache.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs_struct.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/list.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/bitops.h>
#include "internal.h"
#include "mount.h"

extern "C" {

// Bit-locked chains.  The head's pointer and the lock share one word so
// that a chain costs a single word in tables of many thousands.
void hlist_bl_lock(struct hlist_bl_head *b) __no_thread_safety_analysis
{
    // The lock is bit 0 of the head's pointer word, which a real node address never sets. The
    // inner loop only reads the word until the bit clears and then retries the atomic set, so
    // waiters spin on plain loads instead of repeated atomic writes.
    while (test_and_set_bit_lock(0, (volatile unsigned long *)&b->first))
        while ((uintptr_t)READ_ONCE(b->first) & 1)
            barrier();
}

void hlist_bl_unlock(struct hlist_bl_head *b) __no_thread_safety_analysis
{
    // Clearing the bit with release ordering makes every chain change made under the lock visible
    // before another CPU can take it.
    clear_bit_unlock(0, (volatile unsigned long *)&b->first);
}

struct hlist_bl_node *hlist_bl_first(struct hlist_bl_head *b)
{
    // Masks off the lock bit so the result is a plain node pointer. It takes no lock, so lock-free
    // walkers use it as their starting point.
    return (struct hlist_bl_node *)((uintptr_t)READ_ONCE(b->first) & ~(uintptr_t)1);
}

void hlist_bl_add_head_locked(struct hlist_bl_node *n, struct hlist_bl_head *b)
{
    // The caller holds the chain's bit lock.
    struct hlist_bl_node *first = hlist_bl_first(b);
    n->next = first;
    if (first)
        first->pprev = &n->next;
    n->pprev = &b->first;
    // The new node's links must be visible before the node itself is, or a lock-free reader could
    // step onto it and follow a stale next.
    smp_wmb();
    // The head is rewritten with bit 0 set because the caller still holds the lock;
    // hlist_bl_unlock clears it later.
    WRITE_ONCE(b->first, (struct hlist_bl_node *)((uintptr_t)n | 1));
}

// The node's own next pointer is left alone: a lock-free reader standing on
// it walks on to the rest of the chain.
void hlist_bl_del_locked(struct hlist_bl_node *n)
{
    struct hlist_bl_node **pprev = n->pprev;
    struct hlist_bl_node *next = n->next;
    // When pprev is the head, that word also carries the lock bit, which has to survive the
    // unlink. When pprev is a node's next field, bit 0 is clear and the OR changes nothing.
    uintptr_t lockbit = (uintptr_t)READ_ONCE(*pprev) & 1;
    WRITE_ONCE(*pprev, (struct hlist_bl_node *)((uintptr_t)next | lockbit));
    if (next)
        next->pprev = pprev;
    // Only pprev is cleared; next stays, as the comment above explains.
    n->pprev = nullptr;
}

// Writers are the tree changes (d_move, d_exchange, d_set_mounted). Readers such as d_lookup,
// is_subdir, d_walk and the path builders retry whenever a writer ran during their pass.
seqlock_t rename_lock = { { 0 }, __SPIN_LOCK_UNLOCKED };
struct dentry_stat_t dentry_stat = { 0, 0, 45, 0, { 0, 0 } };

// The hash table has 1 << d_hash_shift chains, a size chosen at boot in dcache_init_early.
unsigned int d_hash_shift;
static unsigned int d_hash_mask;
struct hlist_bl_head *dentry_hashtable;
// A separate table of 1024 chains that holds only dentries whose lookup is in progress, linked
// through d_u.d_lookup_node.
static struct hlist_bl_head in_lookup_hashtable[1 << 10];
static struct kmem_cache *dentry_cache;
static unsigned long dhash_entries;
// Rises in __d_alloc and falls in __dentry_kill: it counts live dentries, cached or in use.
static atomic_t nr_dentry;
// Counts dentries that are on an LRU or on a shrink list; both kinds keep DF_LRU set.
static atomic_t nr_dentry_unused;

// Boot option handler. Base 0 lets the value be written in decimal, hex with 0x, or octal with a
// leading 0. It returns 1 to mark the option consumed, or 0 when no value came with it.
static int set_dhash_entries(char *str)
{
    if (!str)
        return 0;
    dhash_entries = simple_strtoul(str, &str, 0);
    return 1;
}
__setup("dhash_entries=", set_dhash_entries);

static struct hlist_bl_head *d_hash(u32 hash)
{
    // Maps a full name hash to its chain in dentry_hashtable.
    return dentry_hashtable + dentry_chain_index(hash, d_hash_shift);
}


// Lock-free snapshots; they may be stale by the time the caller reads them.
long dentry_nr_counted(void) { return atomic_read(&nr_dentry); }
long dentry_nr_unused_counted(void) { return atomic_read(&nr_dentry_unused); }

// The external name of a long name; the dentry's name points at `name`.
struct external_name {
    union {
        atomic_t count;
        struct rcu_head rcu;
    } u;
    // The bytes of the name plus a terminating NUL.
    unsigned char name[];
};

static struct external_name *external_name(const struct dentry *d)
{
    // Valid only when dname_external is true; it walks back from the name pointer to the header.
    return container_of(d->d_name.name, struct external_name, name[0]);
}

static bool dname_external(const struct dentry *d)
{
    // A short name points into the dentry's own inline buffer, so any other pointer means an
    // external name.
    return d->d_name.name != d->d_inline_name;
}

static void __d_free(struct rcu_head *head)
{
    // RCU callback that frees the dentry itself.
    struct dentry *d = container_of(head, struct dentry, d_u.d_rcu);
    kmem_cache_free(dentry_cache, d);
}

static void __d_free_external(struct rcu_head *head)
{
    // RCU callback that frees both the external name and the dentry.
    struct dentry *d = container_of(head, struct dentry, d_u.d_rcu);
    kfree(external_name(d));
    kmem_cache_free(dentry_cache, d);
}

static void dentry_free(struct dentry *d)
{
    // A dentry being freed must already be off its inode's alias list.
    WARN_ON(!hlist_unhashed(&d->d_u.d_alias_node));
    if (dname_external(d)) {
        struct external_name *p = external_name(d);
        // Only the last dentry using the name frees it, and then frees the dentry on the same
        // path. A dentry whose name is still shared falls through and frees only itself.
        if (atomic_dec_and_test(&p->u.count)) {
            if (call_rcu_sched)
                call_rcu_sched(&d->d_u.d_rcu, __d_free_external);
            else
                __d_free_external(&d->d_u.d_rcu);
            return;
        }
    }
    // d_alloc and d_alloc_cursor set DF_RCU_FREE, because those dentries can be reached by
    // lock-free walkers. Pseudo dentries and roots from d_make_root lack the flag and are freed at
    // once, as is every dentry when call_rcu_sched is null.
    if ((d->d_flags & DF_RCU_FREE) && call_rcu_sched)
        call_rcu_sched(&d->d_u.d_rcu, __d_free);
    else
        __d_free(&d->d_u.d_rcu);
}

static struct dentry *__d_alloc(struct super_block *sb, const struct hashed_name *name)
{
    // Returns a dentry with count 1, no inode, unhashed and its own parent. Callers link it into a
    // tree if they need to.
    struct dentry *d = (struct dentry *)kmem_cache_alloc(dentry_cache, GFP_KERNEL);
    if (!d)
        return nullptr;
    memset(d, 0, sizeof(*d));
    static const struct hashed_name slash = HASHED_NAME_INIT("/", 1);
    // A null name gives "/" of length 1; roots and cursors are created this way.
    if (!name)
        name = &slash;
    d->d_inline_name[DNAME_INLINE_LEN - 1] = 0;
    unsigned char *dname;
    // The inline buffer must also hold the NUL. A name of exactly DNAME_INLINE_LEN bytes therefore
    // needs DNAME_INLINE_LEN + 1 bytes and goes external.
    if (name->len >= DNAME_INLINE_LEN) {
        // Room for the header, the name and its NUL.
        struct external_name *p = (struct external_name *)kmalloc(sizeof(*p) + name->len + 1, GFP_KERNEL);
        if (!p) {
            kmem_cache_free(dentry_cache, d);
            return nullptr;
        }
        // The one user of the new external name is this dentry.
        atomic_set(&p->u.count, 1);
        dname = p->name;
    } else {
        dname = d->d_inline_name;
    }
    d->d_name.hash = name->hash;
    d->d_name.len = name->len;
    memcpy(dname, name->name, name->len);
    dname[name->len] = 0;
    // A lock-free reader that sees the pointer sees the terminating NUL.
    smp_wmb();
    WRITE_ONCE(d->d_name.name, dname);
    // This count is the reference handed back to the caller.
    d->d_lockref.count = 1;
    spin_lock_init(&d->d_lockref.lock);
    seqcount_init(&d->d_seq);
    // Being its own parent makes the dentry IS_ROOT until d_alloc or __d_move links it under a
    // real parent.
    d->d_parent = d;
    d->d_sb = sb;
    INIT_LIST_HEAD(&d->d_lru);
    INIT_LIST_HEAD(&d->d_children);
    INIT_LIST_HEAD(&d->d_sibling);
    INIT_HLIST_NODE(&d->d_u.d_alias_node);
    if (d->d_op && d->d_op->d_init && d->d_op->d_init(d)) {
        if (dname_external(d))
            kfree(external_name(d));
        kmem_cache_free(dentry_cache, d);
        return nullptr;
    }
    // Counted only once nothing can fail any more, so failed allocations never touch nr_dentry.
    atomic_inc(&nr_dentry);
    return d;
}

void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
{
    WARN_ON_ONCE(dentry->d_op);
    WARN_ON_ONCE(dentry->d_flags & 0x0400080F);
    // Each hook that exists is turned into a d_flags bit. Hot paths then test a flag instead of
    // loading d_op: d_same_name and __d_lookup_rcu check DF_OP_COMPARE, retain_dentry checks
    // DF_OP_DELETE, and __dentry_kill checks DF_OP_PRUNE.
    dentry->d_op = op;
    if (!op)
        return;
    if (op->d_hash)
        dentry->d_flags |= DF_OP_HASH;
    if (op->d_compare)
        dentry->d_flags |= DF_OP_COMPARE;
    if (op->d_revalidate)
        dentry->d_flags |= DF_OP_REVALIDATE;
    if (op->d_weak_revalidate)
        dentry->d_flags |= DF_OP_WEAK_REVALIDATE;
    if (op->d_delete)
        dentry->d_flags |= DF_OP_DELETE;
    if (op->d_prune)
        dentry->d_flags |= DF_OP_PRUNE;
    if (op->d_real_dentry)
        dentry->d_flags |= DF_OP_REAL;
}

struct dentry *d_alloc(struct dentry *parent, const struct hashed_name *name)
{
    // The new dentry is unhashed and negative. It becomes findable only once d_add, d_splice_alias
    // or d_rehash hashes it.
    struct dentry *d = __d_alloc(parent->d_sb, name);
    if (!d)
        return nullptr;
    // Once hashed, it can be reached by lock-free lookups, so its memory must outlive a grace
    // period.
    d->d_flags |= DF_RCU_FREE;
    if (parent->d_sb->s_dentry_d_op)
        d_set_d_op(d, parent->d_sb->s_dentry_d_op);
    spin_lock(&parent->d_lockref.lock);
    // The child holds one reference on its parent. __dentry_kill hands that reference back to its
    // caller, which drops it.
    parent->d_lockref.count++;
    d->d_parent = parent;
    // The child is linked under the parent's lock, so d_walk, which holds the same lock, sees
    // either all of the link or none of it.
    list_add(&d->d_sibling, &parent->d_children);
    spin_unlock(&parent->d_lockref.lock);
    return d;
}

struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
    struct hashed_name q;
    q.name = (const unsigned char *)name;
    // hashlen_string fills the hash and the length together through the combined hash_len field
    // that __d_alloc reads.
    q.hash_len = hashlen_string(parent, name);
    return d_alloc(parent, &q);
}

struct dentry *d_alloc_pseudo(struct super_block *sb, const struct hashed_name *name)
{
    // No parent reference, no DF_RCU_FREE and no superblock d_op: the dentry stays outside any
    // tree.
    return __d_alloc(sb, name);
}

struct dentry *d_alloc_cursor(struct dentry *parent)
{
    // A cursor is named "/" and is flagged so that d_walk and the sibling fix-up in __dentry_kill
    // step over it. It pins its parent through dget, but nothing here links it into the parent's
    // children.
    struct dentry *d = __d_alloc(parent->d_sb, nullptr);
    if (d) {
        d->d_flags |= DF_RCU_FREE | DF_CURSOR;
        d->d_parent = dget(parent);
    }
    return d;
}

unsigned d_flags_for_inode(struct inode *inode)
{
    // Example: a FIFO inode is not a directory and has no get_link. It sets IOPF_NO_GET_LINK,
    // fails S_ISREG and ends as DF_TYPE_SPECIAL.
    unsigned add = DF_TYPE_REGULAR;
    if (!inode)
        return DF_TYPE_NEGATIVE;
    if (S_ISDIR(inode->i_mode)) {
        add = DF_TYPE_DIRECTORY;
        // IOPF_LOOKUP caches that the directory has a lookup operation, so the i_op check runs
        // once. A directory without lookup becomes DF_TYPE_AUTODIR and is checked again on every
        // call.
        if (unlikely(!(inode->i_opflags & IOPF_LOOKUP))) {
            if (unlikely(!inode->i_op->lookup))
                add = DF_TYPE_AUTODIR;
            else
                inode->i_opflags |= IOPF_LOOKUP;
        }
        goto type_determined;
    }
    // IOPF_NO_GET_LINK caches that get_link is absent. A symlink never sets it, so a symlink is
    // tested each time.
    if (unlikely(!(inode->i_opflags & IOPF_NO_GET_LINK))) {
        if (unlikely(inode->i_op->get_link)) {
            add = DF_TYPE_SYMLINK;
            goto type_determined;
        }
        inode->i_opflags |= IOPF_NO_GET_LINK;
    }
    if (unlikely(!S_ISREG(inode->i_mode)))
        add = DF_TYPE_SPECIAL;
type_determined:
    // The automount bit is added to whatever type was chosen; a negative dentry already returned
    // above without it.
    if (unlikely(inode->i_flags & IFL_AUTOMOUNT))
        add |= DF_AUTOMOUNT;
    return add;
}

// The caller holds the dentry's lock and the inode's i_lock.
static void __d_set_inode_and_type(struct dentry *d, struct inode *inode, unsigned type_flags)
{
    WRITE_ONCE(d->d_inode, inode);
    unsigned flags = READ_ONCE(d->d_flags);
    // The old type and any fallthru mark are cleared first, so a dentry that changes type keeps no
    // stale bits.
    flags &= ~(DF_TYPE_MASK | DF_FALLTHRU);
    flags |= type_flags;
    WRITE_ONCE(d->d_flags, flags);
}

static void __d_instantiate(struct dentry *d, struct inode *inode)
{
    // The type is worked out before the dentry's lock is taken. The caller's i_lock already covers
    // the i_opflags updates it may make.
    unsigned add = d_flags_for_inode(inode);
    spin_lock(&d->d_lockref.lock);
    if (inode)
        hlist_add_head(&d->d_u.d_alias_node, &inode->i_dentry);
    // The sequence bracket makes lock-free lookups that read d_inode or the type meanwhile fail
    // their recheck and retry.
    write_seqcount_begin(&d->d_seq);
    __d_set_inode_and_type(d, inode, add);
    write_seqcount_end(&d->d_seq);
    spin_unlock(&d->d_lockref.lock);
}

void d_instantiate(struct dentry *dentry, struct inode *inode) __no_thread_safety_analysis
{
    // Instantiating a dentry that is already an alias of some inode would corrupt that inode's
    // alias list.
    BUG_ON(!hlist_unhashed(&dentry->d_u.d_alias_node));
    if (inode) {
        // The alias list belongs to the inode, so it is changed under the inode's i_lock, taken
        // before the dentry's lock.
        spin_lock(&inode->i_lock);
        __d_instantiate(dentry, inode);
        spin_unlock(&inode->i_lock);
    } else {
        __d_instantiate(dentry, nullptr);
    }
}

struct dentry *d_make_root(struct inode *root_inode)
{
    // The caller's inode reference is consumed in every case: dropped with iput if allocation
    // fails, owned by the new root otherwise.
    if (!root_inode)
        return nullptr;
    struct dentry *res = __d_alloc(root_inode->i_sb, nullptr);
    if (!res) {
        iput(root_inode);
        return nullptr;
    }
    d_instantiate(res, root_inode);
    return res;
}

static void __d_rehash(struct dentry *d)
{
    struct hlist_bl_head *b = d_hash(d->d_name.hash);
    // Hashing an already hashed dentry would link its node twice and break the chain.
    BUG_ON(!d_unhashed(d));
    hlist_bl_lock(b);
    hlist_bl_add_head_locked(&d->d_hash_node, b);
    hlist_bl_unlock(b);
}

void d_rehash(struct dentry *dentry)
{
    spin_lock(&dentry->d_lockref.lock);
    __d_rehash(dentry);
    spin_unlock(&dentry->d_lockref.lock);
}

void __d_drop(struct dentry *d)
{
    if (d_unhashed(d))
        return;
    // Roots are not in the name hash; their d_hash_node sits on the superblock's s_anon_dentries
    // chain, so dropping a root takes it off that chain.
    struct hlist_bl_head *b = IS_ROOT(d) ? &d->d_sb->s_anon_dentries : d_hash(d->d_name.hash);
    hlist_bl_lock(b);
    hlist_bl_del_locked(&d->d_hash_node);
    hlist_bl_unlock(b);
    // Lock-free walkers that sampled the old sequence fail their re-check.
    WRITE_ONCE(d->d_seq.sequence, d->d_seq.sequence + 2);
    smp_wmb();
}

void d_drop(struct dentry *dentry)
{
    spin_lock(&dentry->d_lockref.lock);
    __d_drop(dentry);
    spin_unlock(&dentry->d_lockref.lock);
}

static bool d_same_name(const struct dentry *d, const struct dentry *parent, const struct hashed_name *name)
{
    if (likely(!(parent->d_flags & DF_OP_COMPARE))) {
        if (d->d_name.len != name->len)
            return false;
        return memcmp(d->d_name.name, name->name, name->len) == 0;
    }
    // The parent's d_compare decides for all of its children and returns 0 on a match.
    return parent->d_op->d_compare(d, d->d_name.len, (const char *)d->d_name.name, name) == 0;
}

struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct hashed_name *name, unsigned *seqp)
{
    // The walk takes neither a lock nor a reference. *seqp receives the even sequence under which
    // the match was made, for the caller to check against d_seq afterwards.
    u64 hashlen = name->hash_len;
    struct hlist_bl_head *b = d_hash(hashlen_hash(hashlen));
    for (struct hlist_bl_node *n = hlist_bl_first(b); n; n = READ_ONCE(n->next)) {
        struct dentry *d = container_of(n, struct dentry, d_hash_node);
        unsigned seq;
    seqretry:
        seq = READ_ONCE(d->d_seq.sequence);
        // Orders the sequence sample before the field reads, so changes made after the sample show
        // up as a changed sequence.
        smp_rmb();
        if (d->d_parent != parent || d_unhashed(d))
            continue;
        if (unlikely(parent->d_flags & DF_OP_COMPARE)) {
            if (d->d_name.hash != hashlen_hash(hashlen))
                continue;
            unsigned tlen = READ_ONCE(d->d_name.len);
            const char *tname = (const char *)READ_ONCE(d->d_name.name);
            smp_rmb();
            // With an odd sample, seq & ~1 is one less than any later value, so this retries until
            // the writer has finished. Example: sampled 7, compared with 6, current is at least 7,
            // so retry. d_compare must get a length and a name that belong together.
            if (READ_ONCE(d->d_seq.sequence) != (seq & ~1u)) {
                barrier();
                goto seqretry;
            }
            if (parent->d_op->d_compare(d, tlen, tname, name) != 0)
                continue;
        } else {
            // hash_len packs hash and length into one word, so one compare checks both before
            // memcmp reads len bytes.
            if (d->d_name.hash_len != hashlen)
                continue;
            if (memcmp(READ_ONCE(d->d_name.name), name->name, name->len) != 0)
                continue;
        }
        *seqp = seq & ~1u;
        return d;
    }
    return nullptr;
}

struct dentry *__d_lookup(const struct dentry *parent, const struct hashed_name *name)
{
    struct hlist_bl_head *b = d_hash(name->hash);
    rcu_read_lock();
    for (struct hlist_bl_node *n = hlist_bl_first(b); n; n = READ_ONCE(n->next)) {
        struct dentry *d = container_of(n, struct dentry, d_hash_node);
        // An unlocked hash compare filters most of the chain before any lock is taken.
        if (d->d_name.hash != name->hash)
            continue;
        spin_lock(&d->d_lockref.lock);
        // Parent, hashed state and name are checked under the dentry's lock, so a concurrent
        // rename or drop cannot slip in between the check and taking the reference.
        if (d->d_parent == parent && !d_unhashed(d) && d_same_name(d, parent, name)) {
            d->d_lockref.count++;
            spin_unlock(&d->d_lockref.lock);
            rcu_read_unlock();
            return d;
        }
        spin_unlock(&d->d_lockref.lock);
    }
    rcu_read_unlock();
    return nullptr;
}

// A miss during a rename may be the rename's fault: look again until no
// rename ran meanwhile.
struct dentry *d_lookup(const struct dentry *parent, const struct hashed_name *name)
{
    struct dentry *d;
    unsigned seq;
    do {
        seq = read_seqbegin(&rename_lock);
        // Only a miss is retried; a hit is returned even when a rename ran meanwhile.
        d = __d_lookup(parent, name);
        if (d)
            break;
    } while (read_seqretry(&rename_lock, seq));
    return d;
}

struct dentry *d_hash_and_lookup(struct dentry *dir, struct hashed_name *name)
{
    // Starts from the generic hash; a filesystem with a d_hash op may replace it or fail, and a
    // failure is returned as an error pointer.
    name->hash = full_name_hash(dir, (const char *)name->name, name->len);
    if (dir->d_flags & DF_OP_HASH) {
        int err = dir->d_op->d_hash(dir, name);
        if (unlikely(err < 0))
            return (struct dentry *)ERR_PTR(err);
    }
    return d_lookup(dir, name);
}

// The queue of an in-lookup dentry lives in the frame of the task doing the
// lookup, and that frame is gone soon after the lookup's end has woken it.
// So the end's wake-up takes every entry off the queue, asleep or not, and a
// waiter touches the queue only while the dentry is still in lookup: then it
// holds the dentry's lock, without which the lookup cannot end.
static int d_lookup_wake(struct wait_queue_entry *entry, unsigned mode, int flags, void *key)
{
    int ret = autoremove_wake_function(entry, mode, flags, key);
    list_del_init(&entry->node);
    return ret;
}

static void d_wait_lookup(struct dentry *d) __requires(&d->d_lockref.lock)
{
    // Returns at once, lock still held, if the lookup has already ended.
    if (!d_in_lookup(d))
        return;
    DEFINE_WAIT_FUNC(wait, d_lookup_wake);
    wait_queue_head_t *wq = d->d_waitq;
    do {
        // Queuing before the unlock means a wake-up that comes between unlock and schedule is not
        // lost. The lookup cannot end while this lock is held.
        prepare_to_wait(wq, &wait, STATE_UNINTERRUPTIBLE);
        spin_unlock(&d->d_lockref.lock);
        schedule();
        // Relocked before the next test; the function always returns with the dentry's lock held.
        spin_lock(&d->d_lockref.lock);
    } while (d_in_lookup(d));
}

// A hook for tests: run after the hash has been searched in vain, before
// the in-lookup chain is.
void (*d_alloc_parallel_test_hook)(struct dentry *parent, const struct hashed_name *name) = nullptr;

struct dentry *d_alloc_parallel(struct dentry *parent, const struct hashed_name *name, wait_queue_head_t *wq)
{
    struct hlist_bl_head *b = &in_lookup_hashtable[in_lookup_chain_index(parent, name->hash)];
    // The candidate is allocated before any lock, so the insert under the chain's bit lock needs
    // no allocation. When it is not used, dput discards it, since an unhashed dentry is not
    // retained.
    struct dentry *nd = d_alloc(parent, name);
    if (unlikely(!nd))
        return (struct dentry *)ERR_PTR(-ENOMEM);
retry:
    // The directory's sequence is taken before the hash is searched: a
    // lookup that ends after the search moved its dentry from the in-lookup
    // chain into the hash, and only a sequence older than the search shows
    // that it did.  Taken after, it would let a second dentry of the name in.
    unsigned r_seq = smp_load_acquire(&parent->d_inode->i_dir_seq);
    unsigned seq = read_seqbegin(&rename_lock);
    struct dentry *d = __d_lookup(parent, name);
    if (d) {
        // A hit found while a rename ran may be under the wrong name, so it is dropped and the
        // search repeats.
        if (read_seqretry(&rename_lock, seq)) {
            dput(d);
            goto retry;
        }
        dput(nd);
        return d;
    }
    // Odd means __d_add or __d_move is moving a dentry from lookup state into the hash, so the
    // search may have missed it; spin until that finishes.
    if (r_seq & 1) {
        barrier();
        goto retry;
    }
    if (unlikely(d_alloc_parallel_test_hook))
        d_alloc_parallel_test_hook(parent, name);
    hlist_bl_lock(b);
    // Rechecked under the chain lock. A changed i_dir_seq means some lookup in this directory
    // ended after the sample, and a rename may have moved names; either way the hash search is
    // stale.
    if (READ_ONCE(parent->d_inode->i_dir_seq) != r_seq || read_seqretry(&rename_lock, seq)) {
        hlist_bl_unlock(b);
        goto retry;
    }
    for (struct hlist_bl_node *n = hlist_bl_first(b); n; n = n->next) {
        d = container_of(n, struct dentry, d_u.d_lookup_node);
        if (d->d_name.hash != name->hash || d->d_parent != parent)
            continue;
        if (!d_same_name(d, parent, name))
            continue;
        hlist_bl_unlock(b);
        // Someone else asks the filesystem; wait for their answer.
        if (!lockref_get_not_dead(&d->d_lockref))
            goto retry;
        spin_lock(&d->d_lockref.lock);
        d_wait_lookup(d);
        // While this task slept, the other lookup may have failed and dropped the dentry, or a
        // rename may have moved it. Only a dentry that is unchanged and hashed is returned.
        if (unlikely(d->d_name.hash != name->hash || d->d_parent != parent || d_unhashed(d) ||
                     !d_same_name(d, parent, name))) {
            spin_unlock(&d->d_lockref.lock);
            dput(d);
            goto retry;
        }
        spin_unlock(&d->d_lockref.lock);
        dput(nd);
        return d;
    }
    // Flagged and linked under the same chain lock that was held for the search, so a second
    // caller for the same name finds nd and waits on wq. The caller must end the lookup with
    // d_add, d_splice_alias or d_lookup_done.
    nd->d_flags |= DF_IN_LOOKUP;
    nd->d_waitq = wq;
    hlist_bl_add_head_locked(&nd->d_u.d_lookup_node, b);
    hlist_bl_unlock(b);
    return nd;
}

static void __d_lookup_done(struct dentry *d) __requires(&d->d_lockref.lock)
{
    struct hlist_bl_head *b = &in_lookup_hashtable[in_lookup_chain_index(d->d_parent, d->d_name.hash)];
    hlist_bl_lock(b);
    // The flag is cleared under the chain lock that d_alloc_parallel holds while it scans, so a
    // scanner sees a dentry both flagged and linked, or neither.
    d->d_flags &= ~DF_IN_LOOKUP;
    hlist_bl_del_locked(&d->d_u.d_lookup_node);
    // wq is read while the dentry is still on the chain; the wake-up is done after the bit lock is
    // released.
    wait_queue_head_t *wq = d->d_waitq;
    hlist_bl_unlock(b);
    wake_up_all(wq);
    INIT_LIST_HEAD(&d->d_lru);
    // d_lookup_node shares the d_u union with the alias node, so the alias node is re-initialised
    // before it can be used.
    INIT_HLIST_NODE(&d->d_u.d_alias_node);
}

void d_lookup_done(struct dentry *dentry)
{
    spin_lock(&dentry->d_lockref.lock);
    // Only a dentry still in lookup is unlinked, so a second call, or one after d_add, does
    // nothing.
    if (d_in_lookup(dentry))
        __d_lookup_done(dentry);
    spin_unlock(&dentry->d_lockref.lock);
}

// i_dir_seq of the parent is odd while an in-lookup dentry turns into a
// hashed one, so that d_alloc_parallel sees either state but not the gap.
static void __d_add(struct dentry *d, struct inode *inode) __no_thread_safety_analysis
{
    struct inode *dir = nullptr;
    unsigned n = 0;
    spin_lock(&d->d_lockref.lock);
    if (unlikely(d_in_lookup(d))) {
        dir = d->d_parent->d_inode;
        n = dir->i_dir_seq;
        // Example: i_dir_seq is 4, cmpxchg turns it into 5 for the transition, and the release
        // store below makes it 6. An odd value, or a lost cmpxchg race, sends the loop back to
        // reread.
        while (n & 1 || cmpxchg(&dir->i_dir_seq, n, n + 1) != n)
            n = READ_ONCE(dir->i_dir_seq);
        // Waiters woken here retake this dentry's lock in d_wait_lookup, and this function holds
        // that lock until after the rehash, so they find the dentry hashed.
        __d_lookup_done(d);
    }
    if (inode) {
        unsigned add = d_flags_for_inode(inode);
        hlist_add_head(&d->d_u.d_alias_node, &inode->i_dentry);
        write_seqcount_begin(&d->d_seq);
        __d_set_inode_and_type(d, inode, add);
        write_seqcount_end(&d->d_seq);
    }
    // A null inode still hashes the dentry, which caches the name as negative.
    __d_rehash(d);
    if (dir)
        smp_store_release(&dir->i_dir_seq, n + 2);
    spin_unlock(&d->d_lockref.lock);
    // Releases the i_lock that d_add or d_splice_alias took before the call.
    if (inode)
        spin_unlock(&inode->i_lock);
}

void d_add(struct dentry *dentry, struct inode *inode) __no_thread_safety_analysis
{
    if (inode)
        spin_lock(&inode->i_lock);
    __d_add(dentry, inode);
}

// Returns the first alias in any state with a reference taken, or null when the inode has none.
struct dentry *d_find_any_alias(struct inode *inode)
{
    struct dentry *d = nullptr;
    spin_lock(&inode->i_lock);
    if (!hlist_empty(&inode->i_dentry)) {
        d = hlist_entry(inode->i_dentry.first, struct dentry, d_u.d_alias_node);
        lockref_get(&d->d_lockref);
    }
    spin_unlock(&inode->i_lock);
    return d;
}

// Unhashed aliases are skipped unless they are roots. The first match is returned with a
// reference; null otherwise.
struct dentry *d_find_alias(struct inode *inode)
{
    struct dentry *found = nullptr;
    spin_lock(&inode->i_lock);
    struct hlist_node *n;
    hlist_for_each(n, &inode->i_dentry) {
        struct dentry *d = hlist_entry(n, struct dentry, d_u.d_alias_node);
        spin_lock(&d->d_lockref.lock);
        if (!d_unhashed(d) || IS_ROOT(d)) {
            d->d_lockref.count++;
            spin_unlock(&d->d_lockref.lock);
            found = d;
            break;
        }
        spin_unlock(&d->d_lockref.lock);
    }
    spin_unlock(&inode->i_lock);
    return found;
}

// Directories have one alias; for them an existing alias is moved to the
// new place instead of growing a second name.
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry) __no_thread_safety_analysis
{
    // An error from the filesystem's lookup passes straight through.
    if (IS_ERR(inode))
        return (struct dentry *)inode;
    BUG_ON(!d_unhashed(dentry));
    // A null inode makes the dentry a hashed negative entry; the caller then keeps using its own
    // dentry.
    if (!inode)
        goto out;
    spin_lock(&inode->i_lock);
    if (S_ISDIR(inode->i_mode) && !hlist_empty(&inode->i_dentry)) {
        struct dentry *alias = hlist_entry(inode->i_dentry.first, struct dentry, d_u.d_alias_node);
        lockref_get(&alias->d_lockref);
        spin_unlock(&inode->i_lock);
        // If the dentry's parent already lies below the alias, moving the alias there would make
        // the directory its own ancestor. Both the alias reference and the inode reference are
        // dropped.
        if (is_subdir(dentry->d_parent, alias)) {
            // A loop in the directory tree: the filesystem is corrupt.
            dput(alias);
            iput(inode);
            return (struct dentry *)ERR_PTR(-ELOOP);
        }
        // Ends the lookup on the caller's dentry, so tasks waiting in d_alloc_parallel wake up.
        d_lookup_done(dentry);
        write_seqlock(&rename_lock);
        d_move(alias, dentry);
        write_sequnlock(&rename_lock);
        // The alias already holds the inode, so the caller's reference is dropped. The alias is
        // returned with a reference, for the caller to use in place of its own dentry.
        iput(inode);
        return alias;
    }
    // A non-directory, or a directory with no alias yet: the i_lock taken above is still held and
    // __d_add releases it.
    __d_add(dentry, inode);
    return nullptr;
out:
    __d_add(dentry, inode);
    return nullptr;
}

struct dentry *dget(struct dentry *dentry)
{
    // A null argument is allowed and comes back as null.
    if (dentry)
        lockref_get(&dentry->d_lockref);
    return dentry;
}

struct dentry *dget_parent(struct dentry *dentry)
{
    struct dentry *ret;
    for (;;) {
        ret = READ_ONCE(dentry->d_parent);
        spin_lock(&ret->d_lockref.lock);
        // A rename may change d_parent between the load and the lock. Moving a dentry needs its
        // parent's lock, so once the lock is held and the value still matches, the parent cannot
        // change.
        if (likely(ret == dentry->d_parent))
            break;
        spin_unlock(&ret->d_lockref.lock);
    }
    // A live child holds a reference on its parent, so a zero count here breaks that rule.
    BUG_ON(!ret->d_lockref.count);
    ret->d_lockref.count++;
    spin_unlock(&ret->d_lockref.lock);
    return ret;
}

static void d_lru_add(struct dentry *d)
{
    struct list_lru *lru = &d->d_sb->s_dentry_lru;
    // The caller holds the dentry's lock. The LRU lock guards only the list and nr_items.
    d->d_flags |= DF_LRU;
    atomic_inc(&nr_dentry_unused);
    spin_lock(&lru->lock);
    list_add(&d->d_lru, &lru->list);
    lru->nr_items++;
    spin_unlock(&lru->lock);
}

static void d_lru_del(struct dentry *d)
{
    struct list_lru *lru = &d->d_sb->s_dentry_lru;
    // Warns unless the dentry is on the LRU and not on a shrink list, the only state that is
    // removed through the LRU lock.
    WARN_ON_ONCE((d->d_flags & (DF_LRU | DF_SHRINK_LIST)) != DF_LRU);
    d->d_flags &= ~DF_LRU;
    atomic_dec(&nr_dentry_unused);
    spin_lock(&lru->lock);
    list_del_init(&d->d_lru);
    lru->nr_items--;
    spin_unlock(&lru->lock);
}

static void d_shrink_del(struct dentry *d)
{
    // A shrink list belongs to one caller, so no LRU lock is taken. Both flags are cleared
    // together.
    list_del_init(&d->d_lru);
    d->d_flags &= ~(DF_SHRINK_LIST | DF_LRU);
    atomic_dec(&nr_dentry_unused);
}

static void d_shrink_add(struct dentry *d, struct list_head *list)
{
    WARN_ON_ONCE(d->d_flags & (DF_LRU | DF_SHRINK_LIST));
    list_add(&d->d_lru, list);
    // DF_LRU stays set while the dentry is on a shrink list, so nr_dentry_unused counts it either
    // way.
    d->d_flags |= DF_SHRINK_LIST | DF_LRU;
    atomic_inc(&nr_dentry_unused);
}

// Entered with the dentry's lock and its inode's i_lock; releases both.
static void dentry_unlink_inode(struct dentry *d) __no_thread_safety_analysis
{
    struct inode *inode = d->d_inode;
    bool hashed = !d_unhashed(d);
    // Only hashed dentries can be reached by lock-free lookups, so only they need the sequence
    // bracket.
    if (hashed)
        write_seqcount_begin(&d->d_seq);
    __d_set_inode_and_type(d, nullptr, 0);
    hlist_del_init(&d->d_u.d_alias_node);
    if (hashed)
        write_seqcount_end(&d->d_seq);
    spin_unlock(&d->d_lockref.lock);
    spin_unlock(&inode->i_lock);
    // The dentry's inode reference goes to d_iput when the filesystem has one, otherwise to iput,
    // after both locks are released.
    if (d->d_op && d->d_op->d_iput)
        d->d_op->d_iput(d, inode);
    else
        iput(inode);
}

// Entered with the dentry's lock, its inode's i_lock and its parent's lock
// held (those that exist); releases them all.  Returns the parent, whose
// reference the caller now owns.
static struct dentry *__dentry_kill(struct dentry *d) __no_thread_safety_analysis
{
    struct dentry *parent = IS_ROOT(d) ? nullptr : d->d_parent;
    // Marks the count dead, so lockref_get_not_dead in d_alloc_parallel and the count < 0 test in
    // lock_parent see the dentry as going away.
    lockref_mark_dead(&d->d_lockref);
    if (d->d_flags & DF_OP_PRUNE)
        d->d_op->d_prune(d);
    // A dentry on a shrink list is left there; that list's owner removes it in shrink_dentry_list.
    if ((d->d_flags & (DF_LRU | DF_SHRINK_LIST)) == DF_LRU)
        d_lru_del(d);
    __d_drop(d);
    d->d_flags |= DF_KILLED;
    if (!list_empty(&d->d_sibling) && parent) {
        // Keep the forward pointer so that a tree walk ascending from here
        // continues at a real sibling.
        struct list_head *next = d->d_sibling.next;
        __list_del(d->d_sibling.prev, next);
        while (next != &parent->d_children &&
               (list_entry(next, struct dentry, d_sibling)->d_flags & DF_CURSOR))
            next = next->next;
        d->d_sibling.next = next;
        d->d_sibling.prev = nullptr;
    }
    // The parent's lock is only needed for the sibling unlink, so it is released before the inode
    // is let go.
    if (parent)
        spin_unlock(&parent->d_lockref.lock);
    if (d->d_inode)
        dentry_unlink_inode(d);
    else
        spin_unlock(&d->d_lockref.lock);
    atomic_dec(&nr_dentry);
    if (d->d_op && d->d_op->d_release)
        d->d_op->d_release(d);
    spin_lock(&d->d_lockref.lock);
    // Still on someone's shrink list: freeing now would leave freed memory linked there, so
    // DF_MAY_FREE hands the free to shrink_dentry_list.
    if (d->d_flags & DF_SHRINK_LIST) {
        d->d_flags |= DF_MAY_FREE;
        spin_unlock(&d->d_lockref.lock);
    } else {
        spin_unlock(&d->d_lockref.lock);
        dentry_free(d);
    }
    // The parent still carries the reference this child held; the caller must drop it.
    return parent;
}

static bool retain_dentry(struct dentry *d)
{
    // An unhashed or disconnected dentry is killed at its last reference, and so is one whose
    // filesystem's d_delete says to delete it.
    if (d_unhashed(d))
        return false;
    if (d->d_flags & DF_DISCONNECTED)
        return false;
    if ((d->d_flags & DF_OP_DELETE) && d->d_op->d_delete(d))
        return false;
    return true;
}

void dput(struct dentry *dentry) __no_thread_safety_analysis
{
    // Killing a dentry yields its parent, whose reference the child held. The loop drops that one
    // next, so a chain of unused ancestors goes in a single call.
    while (dentry) {
        spin_lock(&dentry->d_lockref.lock);
        // Not the last reference: just count down.
        if (dentry->d_lockref.count > 1) {
            dentry->d_lockref.count--;
            spin_unlock(&dentry->d_lockref.lock);
            return;
        }
        if (unlikely(d_in_lookup(dentry)))
            WARN_ON(1);
        // The last reference to a dentry worth keeping: the count goes to 0 and the dentry stays
        // cached on its superblock's LRU. DF_REFERENCED earns it one extra pass in
        // prune_dcache_sb.
        if (retain_dentry(dentry)) {
            if (!(dentry->d_flags & DF_REFERENCED))
                dentry->d_flags |= DF_REFERENCED;
            if (!(dentry->d_flags & DF_LRU)) {
                WARN_ON_ONCE(dentry->d_flags & DF_SHRINK_LIST);
                d_lru_add(dentry);
            }
            dentry->d_lockref.count--;
            spin_unlock(&dentry->d_lockref.lock);
            return;
        }
        struct inode *inode = dentry->d_inode;
        // __dentry_kill also needs the inode's lock and the parent's lock. Both rank before this
        // dentry's lock, so only trylock is allowed here. On failure everything is released and
        // the whole decision is made again, because the count may have changed meanwhile.
        if (inode && !spin_trylock(&inode->i_lock)) {
            spin_unlock(&dentry->d_lockref.lock);
            cond_resched();
            continue;
        }
        struct dentry *parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
        if (parent && !spin_trylock(&parent->d_lockref.lock)) {
            if (inode)
                spin_unlock(&inode->i_lock);
            spin_unlock(&dentry->d_lockref.lock);
            cond_resched();
            continue;
        }
        dentry = __dentry_kill(dentry);
    }
}

// Lock the parent of a locked dentry in the order parent first: returns the
// parent locked, or null when the dentry is a root or dead.
static struct dentry *lock_parent(struct dentry *d) __no_thread_safety_analysis
{
    // In every case d is locked on return.
    struct dentry *parent = d->d_parent;
    // A negative count means __dentry_kill has marked the dentry dead.
    if (IS_ROOT(d) || d->d_lockref.count < 0)
        return nullptr;
    if (likely(spin_trylock(&parent->d_lockref.lock)))
        return parent;
    // The slow path drops d's lock for a while, so any check on d made before the call must be
    // repeated after it.
    spin_unlock(&d->d_lockref.lock);
    for (;;) {
        parent = READ_ONCE(d->d_parent);
        spin_lock(&parent->d_lockref.lock);
        if (likely(parent == d->d_parent))
            break;
        spin_unlock(&parent->d_lockref.lock);
    }
    // parent == d means d became a root meanwhile. Its own lock, just taken as the parent's, stays
    // held, and null is returned.
    if (parent != d)
        spin_lock(&d->d_lockref.lock);
    else
        parent = nullptr;
    return parent;
}

static void shrink_dentry_list(struct list_head *list) __no_thread_safety_analysis
{
    while (!list_empty(list)) {
        // Takes entries from the tail. Each pass removes, kills, frees or re-queues the entry it
        // picks.
        struct dentry *d = list_entry(list->prev, struct dentry, d_lru);
        spin_lock(&d->d_lockref.lock);
        struct dentry *parent = lock_parent(d);
        // Off the list and flags cleared first; the cases below decide what happens next.
        d_shrink_del(d);
        // Someone took a reference after the dentry was selected. It is simply left out, and its
        // last dput puts it back on the LRU.
        if (d->d_lockref.count > 0) {
            spin_unlock(&d->d_lockref.lock);
            if (parent)
                spin_unlock(&parent->d_lockref.lock);
            continue;
        }
        // Already killed by another path while it sat on this list. If DF_MAY_FREE is not yet set,
        // the killer has not reached its shrink-list test; d_shrink_del has cleared that flag, so
        // the killer frees the dentry itself.
        if (d->d_flags & DF_KILLED) {
            bool can_free = d->d_flags & DF_MAY_FREE;
            spin_unlock(&d->d_lockref.lock);
            if (parent)
                spin_unlock(&parent->d_lockref.lock);
            if (can_free)
                dentry_free(d);
            continue;
        }
        struct inode *inode = d->d_inode;
        if (inode && !spin_trylock(&inode->i_lock)) {
            // The inode's lock is busy: the dentry is queued again and retried on a later pass.
            d_shrink_add(d, list);
            spin_unlock(&d->d_lockref.lock);
            if (parent)
                spin_unlock(&parent->d_lockref.lock);
            continue;
        }
        __dentry_kill(d);
        // The parent may now be unused: drop our reference the same way.
        d = parent;
        // When lockref_put_or_lock cannot simply drop the reference, it returns false with the
        // lock held, as the code below assumes, and the parent is then handled like the child was.
        while (d && !lockref_put_or_lock(&d->d_lockref)) {
            parent = lock_parent(d);
            // Any count other than 1 means this is not the last reference: drop ours and stop
            // climbing.
            if (d->d_lockref.count != 1) {
                d->d_lockref.count--;
                spin_unlock(&d->d_lockref.lock);
                if (parent)
                    spin_unlock(&parent->d_lockref.lock);
                break;
            }
            inode = d->d_inode;
            if (inode && !spin_trylock(&inode->i_lock)) {
                spin_unlock(&d->d_lockref.lock);
                if (parent)
                    spin_unlock(&parent->d_lockref.lock);
                // The inode's lock is busy: the same parent is tried again from the put.
                continue;
            }
            __dentry_kill(d);
            d = parent;
        }
    }
}

long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc) __no_thread_safety_analysis
{
    LIST_HEAD(dispose);
    struct list_lru *lru = &sb->s_dentry_lru;
    long freed = 0;
    spin_lock(&lru->lock);
    unsigned long budget = sc->nr_to_scan;
    // Example: budget 3, tail A (count 0, referenced), B (count 0), C (count 2). A loses its flag
    // and moves to the head, B goes to dispose, C leaves the LRU; freed is 2.
    while (budget && !list_empty(&lru->list)) {
        struct dentry *d = list_entry(lru->list.prev, struct dentry, d_lru);
        budget--;
        // A busy dentry is moved to the head so the scan moves on; it uses up budget all the same.
        if (!spin_trylock(&d->d_lockref.lock)) {
            list_move(&d->d_lru, &lru->list);
            continue;
        }
        // In use: it only leaves the LRU, and its last dput puts it back. It still counts as freed
        // from the LRU.
        if (d->d_lockref.count) {
            d->d_flags &= ~DF_LRU;
            atomic_dec(&nr_dentry_unused);
            list_del_init(&d->d_lru);
            lru->nr_items--;
            freed++;
        } else if (d->d_flags & DF_REFERENCED) {
            d->d_flags &= ~DF_REFERENCED;
            list_move(&d->d_lru, &lru->list);
        } else {
            // DF_LRU stays set, so nr_dentry_unused is not decremented here; d_shrink_del does
            // that when the dispose list is processed.
            d->d_flags |= DF_SHRINK_LIST;
            list_move(&d->d_lru, &dispose);
            lru->nr_items--;
            freed++;
        }
        spin_unlock(&d->d_lockref.lock);
    }
    // The unused budget is handed back to the caller through sc.
    sc->nr_to_scan = budget;
    spin_unlock(&lru->lock);
    // The kills run after the LRU lock is released, since they take dentry, inode and parent
    // locks.
    shrink_dentry_list(&dispose);
    return freed;
}

void shrink_dcache_sb(struct super_block *sb) __no_thread_safety_analysis
{
    struct list_lru *lru = &sb->s_dentry_lru;
    for (;;) {
        LIST_HEAD(dispose);
        long moved = 0;
        spin_lock(&lru->lock);
        struct list_head *p = lru->list.prev;
        while (p != &lru->list) {
            struct dentry *d = list_entry(p, struct dentry, d_lru);
            // The previous entry is saved first, because list_move relinks p.
            p = p->prev;
            if (!spin_trylock(&d->d_lockref.lock))
                continue;
            // Every entry whose lock can be taken is moved, whatever its count or DF_REFERENCED;
            // entries still in use are skipped later by shrink_dentry_list.
            d->d_flags |= DF_SHRINK_LIST;
            list_move(&d->d_lru, &dispose);
            lru->nr_items--;
            moved++;
            spin_unlock(&d->d_lockref.lock);
        }
        spin_unlock(&lru->lock);
        // Repeats until a pass moves nothing, so entries whose lock was busy get another try.
        if (!moved)
            break;
        shrink_dentry_list(&dispose);
    }
}

// CONTINUE visits and descends; QUIT stops at once without finish; NORETRY goes on but gives up
// instead of restarting after a rename; SKIP does not descend into this dentry.
enum d_walk_ret { DW_CONTINUE, DW_QUIT, DW_NORETRY, DW_SKIP };

// Depth-first over `parent` and its descendants, each under its own lock
// and its parent's; a rename meanwhile restarts the walk under rename_lock.
static void d_walk(struct dentry *parent, void *data, enum d_walk_ret (*enter)(void *, struct dentry *),
                   void (*finish)(void *)) __no_thread_safety_analysis
{
    unsigned seq = 0;
    bool locked = false, retry = true;
again:
    // On the locked pass renames are shut out, so no sequence is sampled.
    if (!locked)
        seq = read_seqbegin(&rename_lock);
    struct dentry *this_parent = parent;
    spin_lock(&this_parent->d_lockref.lock);
    // The start dentry is passed to enter as well, so the callback can treat it specially.
    enum d_walk_ret ret = enter(data, this_parent);
    switch (ret) {
    case DW_CONTINUE:
        break;
    case DW_QUIT:
    case DW_SKIP:
        goto out_unlock;
    case DW_NORETRY:
        retry = false;
        break;
    }
    struct list_head *next;
repeat:
    next = this_parent->d_children.next;
resume:
    while (next != &this_parent->d_children) {
        struct list_head *tmp = next;
        struct dentry *d = list_entry(tmp, struct dentry, d_sibling);
        next = tmp->next;
        // Cursors are passed over without being locked or shown to enter.
        if (unlikely(d->d_flags & DF_CURSOR))
            continue;
        spin_lock(&d->d_lockref.lock);
        ret = enter(data, d);
        switch (ret) {
        case DW_CONTINUE:
            break;
        case DW_QUIT:
            spin_unlock(&d->d_lockref.lock);
            goto out_unlock;
        case DW_NORETRY:
            retry = false;
            break;
        case DW_SKIP:
            spin_unlock(&d->d_lockref.lock);
            continue;
        }
        // Descends while keeping d's lock, since d becomes the new this_parent; the old parent's
        // lock is released.
        if (!list_empty(&d->d_children)) {
            spin_unlock(&this_parent->d_lockref.lock);
            this_parent = d;
            goto repeat;
        }
        spin_unlock(&d->d_lockref.lock);
    }
    if (this_parent != parent) {
        struct dentry *child = this_parent;
        // The parent is read while the child is still locked, so it cannot change under us. The
        // child's lock is then released before the parent's is taken, to keep the
        // parent-before-child order.
        this_parent = child->d_parent;
        spin_unlock(&child->d_lockref.lock);
        spin_lock(&this_parent->d_lockref.lock);
        // With both unlocked for a moment, a rename may have moved the child and its sibling link
        // cannot be trusted, so the walk restarts.
        if (!locked && read_seqretry(&rename_lock, seq))
            goto rename_retry;
        // Skip siblings killed while we were below.
        do {
            // Follows the forward link that __dentry_kill keeps in a killed child, past any killed
            // siblings, to the next live one or to the list head.
            next = child->d_sibling.next;
            if (next == &this_parent->d_children)
                break;
            child = list_entry(next, struct dentry, d_sibling);
        } while (unlikely(child->d_flags & DF_KILLED));
        goto resume;
    }
    if (!locked && read_seqretry(&rename_lock, seq))
        goto rename_retry;
    // finish runs only after a complete walk, with the start dentry still locked.
    if (finish)
        finish(data);
out_unlock:
    spin_unlock(&this_parent->d_lockref.lock);
    if (locked)
        read_sequnlock_excl(&rename_lock);
    return;
rename_retry:
    spin_unlock(&this_parent->d_lockref.lock);
    // The locked pass cannot see a rename, so reaching here twice is impossible.
    BUG_ON(locked);
    // A NORETRY walk ends here without calling finish.
    if (!retry)
        return;
    // Taking the lock exclusively keeps all renames out for the second pass.
    read_seqlock_excl(&rename_lock);
    locked = true;
    goto again;
}

// Shared by select_collect's walk: start is never collected, dispose is this caller's own shrink
// list, and found counts unused dentries seen, including those already on other shrink lists.
struct select_data {
    struct dentry *start;
    struct list_head dispose;
    long found;
};

static enum d_walk_ret select_collect(void *_data, struct dentry *d)
{
    struct select_data *data = (struct select_data *)_data;
    if (data->start == d)
        return DW_CONTINUE;
    // Already on another shrinker's list: counted but not taken, so the caller keeps looping until
    // that list has been processed.
    if (d->d_flags & DF_SHRINK_LIST) {
        data->found++;
    } else {
        // Every visited dentry except start leaves the LRU, even one in use. Only unused ones are
        // collected, and a later dput returns the rest to the LRU.
        if (d->d_flags & DF_LRU)
            d_lru_del(d);
        if (!d->d_lockref.count) {
            d_shrink_add(d, &data->dispose);
            data->found++;
        }
    }
    // Stops early with the batch gathered so far when a reschedule is due; shrink_dcache_parent
    // processes it and walks again.
    if (!list_empty(&data->dispose) && need_resched())
        return DW_QUIT;
    return DW_CONTINUE;
}

void shrink_dcache_parent(struct dentry *parent)
{
    for (;;) {
        struct select_data data;
        INIT_LIST_HEAD(&data.dispose);
        data.start = parent;
        data.found = 0;
        d_walk(parent, &data, select_collect, nullptr);
        if (!list_empty(&data.dispose)) {
            shrink_dentry_list(&data.dispose);
            continue;
        }
        cond_resched();
        // Stops only when a pass finds nothing. An empty dispose list with found > 0 means other
        // shrink lists still hold dentries here, so it yields and walks again.
        if (!data.found)
            break;
    }
}

static enum d_walk_ret umount_check(void *_data, struct dentry *d)
{
    struct dentry *start = (struct dentry *)_data;
    // The root of the tree is held once by the superblock.
    if (d_count(d) == (d == start ? 1u : 0u))
        return DW_CONTINUE;
    if (d == start)
        return DW_CONTINUE;
    // Reports the dentry, its inode number (0 if negative), its name and count, and the
    // filesystem's type and id, then the walk continues.
    printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%s} still in use (%d) [unmount of %s %s]\n", d,
           d->d_inode ? d->d_inode->i_ino : 0UL, d->d_name.name, d_count(d), d->d_sb->s_type->name,
           d->d_sb->s_id);
    WARN_ON(1);
    return DW_CONTINUE;
}

static void do_one_tree(struct dentry *d)
{
    // Order matters: unused descendants are killed first, survivors are reported, then the root is
    // unhashed and its last reference dropped.
    shrink_dcache_parent(d);
    d_walk(d, d, umount_check, nullptr);
    d_drop(d);
    dput(d);
}

void shrink_dcache_for_umount(struct super_block *sb)
{
    struct dentry *d = sb->s_root;
    // s_root is cleared before the tree is torn down.
    sb->s_root = nullptr;
    do_one_tree(d);
    // __d_drop of a root removes it from s_anon_dentries, so each pass shortens the chain. dget
    // supplies the reference that do_one_tree's final dput consumes.
    while (hlist_bl_first(&sb->s_anon_dentries)) {
        d = dget(container_of(hlist_bl_first(&sb->s_anon_dentries), struct dentry, d_hash_node));
        do_one_tree(d);
    }
}

static enum d_walk_ret d_genocide_kill(void *data, struct dentry *d)
{
    struct dentry *root = (struct dentry *)data;
    if (d != root) {
        // Negative or unhashed dentries are skipped along with their whole subtree.
        if (d_unhashed(d) || !d->d_inode)
            return DW_SKIP;
        // DF_TREE_KILLED makes the decrement happen once per dentry, even if d_walk restarts after
        // a rename.
        if (!(d->d_flags & DF_TREE_KILLED)) {
            d->d_flags |= DF_TREE_KILLED;
            d->d_lockref.count--;
        }
    }
    return DW_CONTINUE;
}

void d_genocide(struct dentry *parent)
{
    // Each hashed positive descendant loses one reference. The count is only lowered here; nothing
    // is freed.
    d_walk(parent, parent, d_genocide_kill, nullptr);
}

void d_prune_aliases(struct inode *inode) __no_thread_safety_analysis
{
restart:
    spin_lock(&inode->i_lock);
    struct hlist_node *n;
    hlist_for_each(n, &inode->i_dentry) {
        struct dentry *d = hlist_entry(n, struct dentry, d_u.d_alias_node);
        spin_lock(&d->d_lockref.lock);
        // Only aliases nobody holds are killed.
        if (!d->d_lockref.count) {
            struct dentry *parent = lock_parent(d);
            // lock_parent may have dropped d's lock, so the count is checked again.
            if (likely(!d->d_lockref.count)) {
                // The kill releases d's lock, the parent's lock and the inode's i_lock. The
                // reference it returns on the parent is then dropped with dput.
                __dentry_kill(d);
                dput(parent);
                // The alias list changed and i_lock was released, so the scan restarts from the
                // start.
                goto restart;
            }
            if (parent)
                spin_unlock(&parent->d_lockref.lock);
        }
        spin_unlock(&d->d_lockref.lock);
    }
    spin_unlock(&inode->i_lock);
}

// After unlink or rmdir: the last user turns the dentry negative in place,
// anyone else sees it disappear from the hash.
void d_delete(struct dentry *dentry) __no_thread_safety_analysis
{
    // Only positive dentries may be passed: the inode is read without a test.
    struct inode *inode = dentry->d_inode;
    int isdir = S_ISDIR(inode->i_mode);
again:
    spin_lock(&dentry->d_lockref.lock);
    // The caller's reference is the only one, so no one else can see the change.
    if (dentry->d_lockref.count == 1) {
        // The inode's lock ranks before the dentry's, so only trylock is allowed here; on failure
        // both are retried.
        if (!spin_trylock(&inode->i_lock)) {
            spin_unlock(&dentry->d_lockref.lock);
            barrier();
            goto again;
        }
        dentry->d_flags &= ~DF_NO_MOUNT;
        // Turns the dentry negative in place; it stays hashed as a negative entry. Both locks are
        // released inside.
        dentry_unlink_inode(dentry);
        return;
    }
    // Others hold references: the dentry is unhashed so new lookups miss it, and its inode stays
    // attached.
    if (!d_unhashed(dentry))
        __d_drop(dentry);
    spin_unlock(&dentry->d_lockref.lock);
    (void)isdir;
}

// Adds to select_data the one mountpoint a pass may find.
struct detach_data {
    struct select_data select;
    struct dentry *mountpoint;
};

// A mount anywhere in the subtree stops the walk: it has to be detached,
// outside the dentry locks, before the names below can go.
static enum d_walk_ret detach_and_collect(void *_data, struct dentry *d)
{
    struct detach_data *data = (struct detach_data *)_data;
    if (d_mountpoint(d)) {
        // The reference keeps the mountpoint alive after the walk releases its locks; d_invalidate
        // drops it after detaching.
        d->d_lockref.count++;
        data->mountpoint = d;
        return DW_QUIT;
    }
    return select_collect(&data->select, d);
}

// Runs with the start dentry locked by the walker.
static void check_and_drop(void *_data)
{
    struct detach_data *data = (struct detach_data *)_data;
    // Runs as d_walk's finish with the start dentry locked. It unhashes the start only after a
    // complete pass found no descendants and no mount.
    if (!data->mountpoint && !data->select.found)
        __d_drop(data->select.start);
}

void d_invalidate(struct dentry *dentry)
{
    spin_lock(&dentry->d_lockref.lock);
    // Already unhashed: nothing to do.
    if (d_unhashed(dentry)) {
        spin_unlock(&dentry->d_lockref.lock);
        return;
    }
    // Negative dentries have no subtree, so a plain drop suffices.
    if (!dentry->d_inode) {
        __d_drop(dentry);
        spin_unlock(&dentry->d_lockref.lock);
        return;
    }
    spin_unlock(&dentry->d_lockref.lock);
    // Each pass kills the unused descendants it gathered and detaches at most one mount. The loop
    // ends with a pass that found neither, and that pass's finish has unhashed the dentry.
    for (;;) {
        struct detach_data data;
        INIT_LIST_HEAD(&data.select.dispose);
        data.select.start = dentry;
        data.select.found = 0;
        data.mountpoint = nullptr;
        d_walk(dentry, &data, detach_and_collect, check_and_drop);
        if (!list_empty(&data.select.dispose))
            shrink_dentry_list(&data.select.dispose);
        if (data.mountpoint) {
            // Checked again, because the mount may have gone between the walk and here.
            if (d_mountpoint(data.mountpoint))
                __detach_mounts(data.mountpoint);
            dput(data.mountpoint);
        }
        if (!data.select.found && !data.mountpoint)
            break;
        cond_resched();
    }
}

int d_set_mounted(struct dentry *dentry)
{
    int ret = -ENOENT;
    // The write side of rename_lock keeps the tree from changing while the ancestors are checked.
    write_seqlock(&rename_lock);
    // Every ancestor below the root must still be hashed, otherwise -ENOENT. For a root dentry the
    // loop does not run.
    for (struct dentry *p = dentry->d_parent; !IS_ROOT(p); p = p->d_parent) {
        spin_lock(&p->d_lockref.lock);
        if (unlikely(d_unhashed(p))) {
            spin_unlock(&p->d_lockref.lock);
            goto out;
        }
        spin_unlock(&p->d_lockref.lock);
    }
    spin_lock(&dentry->d_lockref.lock);
    // Unhashed non-roots keep -ENOENT; a dentry that is already a mountpoint gives -EBUSY.
    if (!d_unhashed(dentry) || IS_ROOT(dentry)) {
        ret = -EBUSY;
        if (!d_mountpoint(dentry)) {
            dentry->d_flags |= DF_MOUNTED;
            ret = 0;
        }
    }
    spin_unlock(&dentry->d_lockref.lock);
out:
    write_sequnlock(&rename_lock);
    return ret;
}

void d_set_fallthru(struct dentry *dentry)
{
    spin_lock(&dentry->d_lockref.lock);
    // The mark lasts until the next instantiate, because __d_set_inode_and_type clears
    // DF_FALLTHRU.
    dentry->d_flags |= DF_FALLTHRU;
    spin_unlock(&dentry->d_lockref.lock);
}

struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
    // Returns the child of p1 on the path up from p2, or null. Example: p1 = /a, p2 = /a/b/c gives
    // /a/b. p2 == p1 gives null, and the walk stops at a root.
    for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent)
        if (p->d_parent == p1)
            return p;
    return nullptr;
}

bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
    // True when new_dentry is old_dentry or lies below it; the walk is repeated if a rename ran
    // during it.
    if (new_dentry == old_dentry)
        return true;
    bool result;
    unsigned seq;
    do {
        seq = read_seqbegin(&rename_lock);
        rcu_read_lock();
        result = d_ancestor(old_dentry, new_dentry) != nullptr;
        rcu_read_unlock();
    } while (read_seqretry(&rename_lock, seq));
    return result;
}

// Swapping names: a long name is shared by reference count; short names are
// copied.  Both dentries are locked by the caller.
static void swap_names(struct dentry *d, struct dentry *t)
{
    // Each external name keeps exactly one user after the swap, so no count changes. An inline
    // name is copied into the other dentry's own buffer, together with its NUL.
    if (dname_external(t)) {
        if (dname_external(d)) {
            const unsigned char *tmp = t->d_name.name;
            t->d_name.name = d->d_name.name;
            d->d_name.name = tmp;
        } else {
            memcpy(t->d_inline_name, d->d_name.name, d->d_name.len + 1);
            d->d_name.name = t->d_name.name;
            t->d_name.name = t->d_inline_name;
        }
    } else if (dname_external(d)) {
        memcpy(d->d_inline_name, t->d_name.name, t->d_name.len + 1);
        t->d_name.name = d->d_name.name;
        d->d_name.name = d->d_inline_name;
    } else {
        // Both short: the whole buffers are exchanged through a stack copy.
        unsigned char tmp[DNAME_INLINE_LEN];
        memcpy(tmp, d->d_inline_name, DNAME_INLINE_LEN);
        memcpy(d->d_inline_name, t->d_inline_name, DNAME_INLINE_LEN);
        memcpy(t->d_inline_name, tmp, DNAME_INLINE_LEN);
    }
    // Hash and length travel with the names.
    u64 hl = d->d_name.hash_len;
    d->d_name.hash_len = t->d_name.hash_len;
    t->d_name.hash_len = hl;
}

static void copy_name(struct dentry *d, struct dentry *t)
{
    struct external_name *old = dname_external(d) ? external_name(d) : nullptr;
    if (dname_external(t)) {
        // A long name becomes shared and its count rises; a short one is copied into d's inline
        // buffer. t keeps its name in both cases.
        atomic_inc(&external_name(t)->u.count);
        d->d_name.name = t->d_name.name;
    } else {
        memcpy(d->d_inline_name, t->d_name.name, t->d_name.len + 1);
        d->d_name.name = d->d_inline_name;
    }
    d->d_name.hash_len = t->d_name.hash_len;
    // d's old external name is freed after an RCU grace period, since lock-free readers may still
    // hold its pointer.
    if (old && atomic_dec_and_test(&old->u.count))
        kfree_rcu(old, u.rcu);
}

// Under rename_lock.  `target` is the dentry at the new place, which after
// a plain move is left unhashed under the old parent; with `exchange` the
// two trade places.
static void __d_move(struct dentry *dentry, struct dentry *target, bool exchange) __no_thread_safety_analysis
{
    struct dentry *old_parent = dentry->d_parent;
    struct dentry *np = target->d_parent;
    // two is false when the parents are the same or dentry is a root; then only np's lock is
    // needed.
    bool two = !IS_ROOT(dentry) && old_parent != np;
    // Lock order: an ancestor's lock before its descendant's, then the two.
    if (!two) {
        spin_lock(&np->d_lockref.lock);
    } else if (d_ancestor(old_parent, np)) {
        spin_lock(&old_parent->d_lockref.lock);
        spin_lock(&np->d_lockref.lock);
    } else {
        spin_lock(&np->d_lockref.lock);
        spin_lock(&old_parent->d_lockref.lock);
    }
    // The two dentries in address order, so that two moves between the
    // same pair cannot each hold the lock the other waits for.
    if (dentry < target) {
        spin_lock(&dentry->d_lockref.lock);
        spin_lock(&target->d_lockref.lock);
    } else {
        spin_lock(&target->d_lockref.lock);
        spin_lock(&dentry->d_lockref.lock);
    }
    struct inode *dir = nullptr;
    unsigned n = 0;
    // A target still in lookup is finished the way __d_add finishes one, with the directory's
    // i_dir_seq odd until the move is done.
    if (unlikely(d_in_lookup(target))) {
        dir = target->d_parent->d_inode;
        n = dir->i_dir_seq;
        while (n & 1 || cmpxchg(&dir->i_dir_seq, n, n + 1) != n)
            n = READ_ONCE(dir->i_dir_seq);
        __d_lookup_done(target);
    }
    write_seqcount_begin(&dentry->d_seq);
    write_seqcount_begin(&target->d_seq);
    // Both leave their chains: a target merely marked unhashed would stay
    // linked, and its memory would be walked after it is freed.
    __d_drop(dentry);
    __d_drop(target);
    if (exchange)
        swap_names(dentry, target);
    else
        copy_name(dentry, target);
    // Rehashed under the new name; for an exchange both dentries are rehashed.
    __d_rehash(dentry);
    if (exchange)
        __d_rehash(target);
    // A root dentry, one on s_anon_dentries, takes the target's place. The target becomes a root
    // on its own and leaves its parent's children.
    if (IS_ROOT(dentry)) {
        dentry->d_parent = target->d_parent;
        target->d_parent = target;
        list_del_init(&target->d_sibling);
        list_move(&dentry->d_sibling, &dentry->d_parent->d_children);
    } else {
        // Otherwise the parents are swapped. After a plain move the target sits unhashed under the
        // old parent.
        target->d_parent = old_parent;
        dentry->d_parent = np;
        list_move(&target->d_sibling, &target->d_parent->d_children);
        list_move(&dentry->d_sibling, &dentry->d_parent->d_children);
    }
    write_seqcount_end(&target->d_seq);
    write_seqcount_end(&dentry->d_seq);
    if (dir)
        smp_store_release(&dir->i_dir_seq, n + 2);
    spin_unlock(&np->d_lockref.lock);
    if (two)
        spin_unlock(&old_parent->d_lockref.lock);
    spin_unlock(&target->d_lockref.lock);
    spin_unlock(&dentry->d_lockref.lock);
}

void d_move(struct dentry *dentry, struct dentry *target)
{
    // The move runs inside the rename_lock write side, so readers such as d_lookup and d_walk
    // notice it.
    write_seqlock(&rename_lock);
    __d_move(dentry, target, false);
    write_sequnlock(&rename_lock);
}

void d_exchange(struct dentry *dentry1, struct dentry *dentry2)
{
    write_seqlock(&rename_lock);
    // Warns when either dentry is negative.
    WARN_ON(!dentry1->d_inode || !dentry2->d_inode);
    __d_move(dentry1, dentry2, true);
    write_sequnlock(&rename_lock);
}

// Path names are built backwards from the end of the buffer.
static int prepend(char **buffer, int *buflen, const char *str, int namelen)
{
    *buflen -= namelen;
    // buflen is lowered even on failure, so a later call also fails. Example: buflen 5, namelen 7
    // gives buflen -2 and -ENAMETOOLONG, with the buffer untouched.
    if (*buflen < 0)
        return -ENAMETOOLONG;
    *buffer -= namelen;
    memcpy(*buffer, str, namelen);
    return 0;
}

static int prepend_name(char **buffer, int *buflen, const struct hashed_name *name)
{
    // Name and length are read once each, as a concurrent rename may change them; the callers'
    // rename_lock retry discards a mixed result.
    const char *dname = (const char *)READ_ONCE(name->name);
    u32 dlen = READ_ONCE(name->len);
    int err = prepend(buffer, buflen, dname, dlen);
    if (err)
        return err;
    // Name first, then "/": "/a/b" is built as "b", "/b", "a/b", "/a/b".
    return prepend(buffer, buflen, "/", 1);
}

// When it is null or returns 0 at a mount root, prepend_path stops with result 1.
int (*path_mount_parent)(struct path *path) = nullptr; // set by the mount code

// The path of `path` up to `root`; 1 when the walk left the namespace
// (the path is unreachable from root), 0 when it reached root, or an error.
static int prepend_path(const struct path *path, const struct path *root, char **buffer, int *buflen)
{
    struct path p = *path;
    char *bptr = *buffer;
    int blen = *buflen;
    int error = 0;
    unsigned seq;
    // Each retry starts again from the caller's buffer and length.
    do {
        seq = read_seqbegin(&rename_lock);
        p = *path;
        bptr = *buffer;
        blen = *buflen;
        error = 0;
        while (p.dentry != root->dentry || p.mnt != root->mnt) {
            // At the mount's root the walk crosses into the parent mount. A root dentry that is
            // not its mount's root lies outside the tree.
            if (p.dentry == p.mnt->mnt_root || IS_ROOT(p.dentry)) {
                if (p.dentry != p.mnt->mnt_root) {
                    // A dentry no longer under its mount's root.
                    error = 3;
                    break;
                }
                if (!path_mount_parent || !path_mount_parent(&p)) {
                    error = 1;
                    break;
                }
                // Continues from the position path_mount_parent left in p.
                continue;
            }
            struct dentry *parent = p.dentry->d_parent;
            error = prepend_name(&bptr, &blen, &p.dentry->d_name);
            if (error)
                break;
            p.dentry = parent;
        }
    } while (read_seqretry(&rename_lock, seq));
    // Nothing was prepended, so the path is the root itself and reads "/".
    if (error >= 0 && bptr == *buffer) {
        if (--blen < 0)
            error = -ENAMETOOLONG;
        else
            *--bptr = '/';
    }
    *buffer = bptr;
    *buflen = blen;
    return error;
}

// The path as seen from `root`: null when it lies outside that root, an
// error pointer when the buffer is too small.
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
    char *res = buf + buflen;
    // Copies one byte of "", its NUL, so the result is terminated at the buffer's end.
    int error = prepend(&res, &buflen, "", 1);
    if (error >= 0)
        error = prepend_path(path, root, &res, &buflen);
    if (error < 0)
        return (char *)ERR_PTR(error);
    if (error > 0)
        return nullptr;
    return res;
}

static void get_fs_root_rcu(struct fs_struct *fs, struct path *root)
{
    unsigned seq;
    do {
        // Copies fs->root until no writer ran during the copy. No reference is taken on the copy.
        seq = read_seqcount_begin(&fs->seq);
        *root = fs->root;
    } while (read_seqcount_retry(&fs->seq, seq));
}

// The name of a dentry that was never in the tree (an internal file):
// "/", its name and the mark of a removed file.
char *simple_dname(struct dentry *dentry, char *buffer, int buflen)
{
    char *end = buffer + buflen;
    // 11 bytes include the terminating NUL. Example: name "x" gives "/x (deleted)" using 13 bytes.
    if (prepend(&end, &buflen, " (deleted)", 11) || prepend(&end, &buflen, (const char *)dentry->d_name.name,
                                                               (int)dentry->d_name.len) ||
        prepend(&end, &buflen, "/", 1))
        return (char *)ERR_PTR(-ENAMETOOLONG);
    return end;
}

char *d_path(const struct path *path, char *buf, int buflen)
{
    char *res = buf + buflen;
    // d_dname is used unless the dentry is both a root and its mount's root.
    if (path->dentry->d_op && path->dentry->d_op->d_dname &&
        (!IS_ROOT(path->dentry) || path->dentry != path->mnt->mnt_root))
        return path->dentry->d_op->d_dname(path->dentry, buf, buflen);
    struct path root = {};
    // A task without an fs leaves root zeroed.
    if (current->fs)
        get_fs_root_rcu(current->fs, &root);
    int error = prepend(&res, &buflen, "", 1);
    if (error >= 0) {
        // With no fs root, the path is built up to the root of its own mount.
        if (!root.mnt)
            root = { path->mnt, path->mnt->mnt_root };
        error = prepend_path(path, &root, &res, &buflen);
    }
    if (error < 0)
        res = (char *)ERR_PTR(error);
    return res;
}

static char *__dentry_path(struct dentry *d, char *buf, int buflen)
{
    char *end, *retval;
    unsigned seq;
    int len;
    do {
        // The path from the dentry up to its tree's root, never crossing mounts; it is rebuilt if
        // a rename ran.
        seq = read_seqbegin(&rename_lock);
        struct dentry *dentry = d;
        end = buf + buflen;
        len = buflen;
        prepend(&end, &len, "", 1);
        if (buflen < 1)
            goto toolong;
        // A root dentry gives "/" alone.
        retval = end - 1;
        *retval = '/';
        while (!IS_ROOT(dentry)) {
            struct dentry *parent = dentry->d_parent;
            if (prepend_name(&end, &len, &dentry->d_name) != 0)
                goto toolong;
            // Points at the "/" that prepend_name just put before this name.
            retval = end;
            dentry = parent;
        }
    } while (read_seqretry(&rename_lock, seq));
    return retval;
toolong:
    return (char *)ERR_PTR(-ENAMETOOLONG);
}

char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen)
{
    return __dentry_path(dentry, buf, buflen);
}

char *file_path(struct file *file, char *buf, int buflen)
{
    return d_path(&file->f_path, buf, buflen);
}

// getcwd: a working directory that was removed reads back with " (deleted)".
long SyS_getcwd(char __user *buf, unsigned long size)
{
    char *page = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    struct fs_struct *fs = current->fs;
    struct path pwd, root;
    // pwd and root are copied under fs->lock; no references are taken on them.
    spin_lock(&fs->lock);
    pwd = fs->pwd;
    root = fs->root;
    spin_unlock(&fs->lock);
    long error = -ENOENT;
    char *cwd = page + PATH_MAX;
    int buflen = PATH_MAX;
    prepend(&cwd, &buflen, "", 1);
    bool deleted = d_unhashed(pwd.dentry) && !IS_ROOT(pwd.dentry);
    // 10 bytes without a NUL, since the NUL is already in place.
    if (deleted)
        prepend(&cwd, &buflen, " (deleted)", 10);
    int e = prepend_path(&pwd, &root, &cwd, &buflen);
    if (e < 0) {
        error = e;
        goto out;
    }
    if (e > 0) {
        // Unreachable from our root.
        error = prepend(&cwd, &buflen, "(unreachable)", 13);
        if (error)
            goto out;
    }
    {
        // The length includes the NUL. Example: cwd "/a" is 3 bytes, so a size of 2 gives -ERANGE
        // and a size of 3 returns 3.
        unsigned long len = PATH_MAX + page - cwd;
        error = -ERANGE;
        if (len <= size) {
            error = len;
            if (copy_to_user(buf, cwd, len))
                error = -EFAULT;
        }
    }
out:
    kfree(page);
    return error;
}

void dcache_init_early(void)
{
    // dhash_entries carries the boot option's size request; d_hash_shift and d_hash_mask receive
    // the size chosen.
    dentry_hashtable = (struct hlist_bl_head *)alloc_large_system_hash(
        "Dentry cache", sizeof(struct hlist_bl_head), dhash_entries, 13, HASH_EARLY, &d_hash_shift,
        &d_hash_mask, 0, 0);
    // Every chain starts empty with its lock bit clear.
    for (unsigned i = 0; i < (1u << d_hash_shift); i++)
        dentry_hashtable[i].first = nullptr;
}

void dcache_init(void)
{
    // Each dentry comes from this cache, which __d_alloc and dentry_free use.
    dentry_cache = kmem_cache_create("dentry", sizeof(struct dentry), 8,
                                     CF_RECLAIMABLE | CF_PANIC | CF_SPREAD | CF_ACCOUNT, nullptr);
}

void names_cache_init(void);
void fs_struct_cache_init(void);
void mnt_init(void);
void files_init(void) __weak;
void files_maxfiles_init(void) __weak;
void bdev_cache_init(void) __weak;
void chrdev_init(void) __weak;

static void vfs_step(void (*fn)(void), const char *name)
{
    // A weak initialiser that is not linked in is null and is only logged.
    if (fn)
        fn();
    else
        printk(KERN_DEBUG "start-up: %s is not in this image yet, skipped\n", name);
}

void __init vfs_caches_init_early(void)
{
    // The dentry and inode hash tables are set up first; their slab caches come later in
    // vfs_caches_init.
    dcache_init_early();
    inode_init_early();
}

void __init vfs_caches_init(void)
{
    // dcache_init comes before mnt_init and the other steps that follow it.
    names_cache_init();
    dcache_init();
    inode_init();
    fs_struct_cache_init();
    vfs_step(files_init, "files_init");
    vfs_step(files_maxfiles_init, "files_maxfiles_init");
    mnt_init();
    vfs_step(bdev_cache_init, "bdev_cache_init");
    vfs_step(chrdev_init, "chrdev_init");
}
}
