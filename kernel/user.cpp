// Per-user accounting: one record per user id in use, found through a
// small hash, counting the user's processes and other resources.  The root
// user's record is static so that the first task has one before any cache.
#include <karvo/bug.h>
#include <karvo/cred.h>
#include <karvo/init.h>
#include <karvo/irqflags.h>
#include <karvo/list.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>

// 1 << 7 gives 128 buckets, and UIDHASH_MASK (127) turns any sum into a bucket index.
#define UIDHASH_BITS 7
#define UIDHASH_SZ (1 << UIDHASH_BITS)
#define UIDHASH_MASK (UIDHASH_SZ - 1)

namespace {

// Records made by alloc_uid come from this cache; uid_cache_init creates it, so alloc_uid must not
// run before that initcall.
struct kmem_cache *uid_cachep;
struct hlist_head uidhash_table[UIDHASH_SZ];
// Guards every bucket list; each function here takes it with local interrupts disabled.
DEFINE_SPINLOCK(uidhash_lock);

struct hlist_head *uidhashentry(uid_t uid)
{
    // Folds the bits above the low seven into the low ones before masking: uid 130 gives ((130 >>
    // 7) + 130) & 127 = 131 & 127 = 3, and uid 3 gives (0 + 3) & 127 = 3 as well.
    return uidhash_table + (((uid >> UIDHASH_BITS) + uid) & UIDHASH_MASK);
}

// The caller holds uidhash_lock; the record goes at the bucket's head.
void uid_hash_insert(struct user_struct *up, struct hlist_head *hashent)
{
    hlist_add_head(&up->uidhash_node, hashent);
}

// On a match the count is raised while the caller still holds the lock, so the record cannot be
// freed between lookup and use; null when no record has the uid.
struct user_struct *uid_hash_find(uid_t uid, struct hlist_head *hashent)
{
    struct user_struct *user;
    hlist_for_each_entry(user, hashent, uidhash_node) {
        if (user->uid == uid) {
            atomic_inc(&user->__count);
            return user;
        }
    }
    return nullptr;
}

// Takes the lock only for the decrement that reaches zero.
bool dec_and_lock(atomic_t *count, spinlock_t *lock) __no_thread_safety_analysis
{
    // Decrements without the lock while the count is above 1, retrying with the value that cmpxchg
    // saw when another CPU changed it first; e.g. 3 becomes 2 here. Only a drop from 1 takes the
    // lock, so the final drop and the unhash happen together and uid_hash_find cannot hand out a
    // record that is about to be freed.
    for (int c = atomic_read(count); c > 1;) {
        int old = atomic_cmpxchg(count, c, c - 1);
        if (old == c)
            return false;
        c = old;
    }
    spin_lock(lock);
    // Returns true with the lock still held; the caller must release it.
    if (atomic_dec_and_test(count))
        return true;
    spin_unlock(lock);
    return false;
}

} // namespace

extern "C" {

// Returns a counted reference or null; the caller drops it with free_uid.
struct user_struct *find_user(uid_t uid)
{
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    struct user_struct *ret = uid_hash_find(uid, uidhashentry(uid));
    spin_unlock_irqrestore(&uidhash_lock, flags);
    return ret;
}

// Null is accepted. Interrupts are disabled here because dec_and_lock takes the lock with plain
// spin_lock.
void free_uid(struct user_struct *up) __no_thread_safety_analysis
{
    if (!up)
        return;
    unsigned long flags;
    local_irq_save(flags);
    // On the last reference the record leaves the hash under the lock; the lock and interrupts are
    // released before the memory is freed.
    if (dec_and_lock(&up->__count, &uidhash_lock)) {
        hlist_del_init(&up->uidhash_node);
        spin_unlock(&uidhash_lock);
        local_irq_restore(flags);
        // The user's keyrings go with the key service, which keeps none yet.
        kmem_cache_free(uid_cachep, up);
    } else {
        local_irq_restore(flags);
    }
}

// Returns a counted reference: an existing record gets one more, and a new one starts at 1.
// Returns null when allocation fails.
struct user_struct *alloc_uid(uid_t uid)
{
    struct hlist_head *hashent = uidhashentry(uid);
    spin_lock_irq(&uidhash_lock);
    struct user_struct *up = uid_hash_find(uid, hashent);
    spin_unlock_irq(&uidhash_lock);
    if (up)
        return up;

    // Allocated with the lock dropped, since GFP_KERNEL may sleep; this is why the bucket is
    // searched a second time.
    struct user_struct *nw = (struct user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
    if (!nw)
        return nullptr;
    nw->uid = uid;
    atomic_set(&nw->__count, 1);

    spin_lock_irq(&uidhash_lock);
    // Another caller may have added this uid while the lock was dropped: its record is used and
    // the new one is freed, so there is at most one record per uid.
    up = uid_hash_find(uid, hashent);
    if (up) {
        kmem_cache_free(uid_cachep, nw);
    } else {
        uid_hash_insert(nw, hashent);
        up = nw;
    }
    spin_unlock_irq(&uidhash_lock);
    return up;
}

// Creates the cache, empties all 128 buckets, then links the static root_user under uid 0 so that
// find_user(0) finds it; returns 0.
int __init uid_cache_init(void)
{
    uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0, CF_HWALIGN | CF_PANIC,
                                   nullptr);
    for (int n = 0; n < UIDHASH_SZ; ++n)
        INIT_HLIST_HEAD(uidhash_table + n);
    spin_lock_irq(&uidhash_lock);
    uid_hash_insert(&root_user, uidhashentry(0));
    spin_unlock_irq(&uidhash_lock);
    return 0;
}

// ---------------------------------------------------------------- ucounts

#define UCOUNTS_HASHTABLE_BITS 10

// One record per (namespace, uid) pair; count holds the number of holders under ucounts_lock, and
// ucount[] holds one atomic counter per resource type.
struct ucounts {
    struct hlist_node node;
    struct user_namespace *ns;
    uid_t uid;
    int count;
    atomic_t ucount[UCOUNT_COUNTS];
};

static struct hlist_head ucounts_hashtable[1 << UCOUNTS_HASHTABLE_BITS];
static DEFINE_SPINLOCK(ucounts_lock);

static struct hlist_head *ucounts_hashentry(struct user_namespace *ns, uid_t uid)
{
    // The top 10 bits of the 32-bit product select one of the 1024 buckets.
    u32 key = (u32)((uid + (u32)(unsigned long)ns) * 0x61C88647u);
    return &ucounts_hashtable[key >> (32 - UCOUNTS_HASHTABLE_BITS)];
}

static struct ucounts *find_ucounts(struct user_namespace *ns, uid_t uid, struct hlist_head *hashent)
{
    struct ucounts *ucounts;
    hlist_for_each_entry(ucounts, hashent, node)
        if (ucounts->uid == uid && ucounts->ns == ns)
            return ucounts;
    return nullptr;
}

// Same lookup, allocate, look again pattern as alloc_uid. A new record is linked with count 0 and
// raised to 1 below. At 0x7fffffff holders the call returns null instead of overflowing.
static struct ucounts *get_ucounts(struct user_namespace *ns, uid_t uid)
{
    struct hlist_head *hashent = ucounts_hashentry(ns, uid);
    spin_lock_irq(&ucounts_lock);
    struct ucounts *ucounts = find_ucounts(ns, uid, hashent);
    if (!ucounts) {
        spin_unlock_irq(&ucounts_lock);
        struct ucounts *nw = (struct ucounts *)kzalloc(sizeof(*nw), GFP_KERNEL);
        if (!nw)
            return nullptr;
        nw->ns = ns;
        nw->uid = uid;
        spin_lock_irq(&ucounts_lock);
        ucounts = find_ucounts(ns, uid, hashent);
        if (ucounts) {
            kfree(nw);
        } else {
            hlist_add_head(&nw->node, hashent);
            ucounts = nw;
        }
    }
    if (ucounts->count == 0x7fffffff)
        ucounts = nullptr;
    else
        ucounts->count += 1;
    spin_unlock_irq(&ucounts_lock);
    return ucounts;
}

// The last holder unhashes the record under the lock and frees it after unlocking.
static void put_ucounts(struct ucounts *ucounts)
{
    unsigned long flags;
    spin_lock_irqsave(&ucounts_lock, flags);
    ucounts->count -= 1;
    bool last = !ucounts->count;
    if (last)
        hlist_del_init(&ucounts->node);
    spin_unlock_irqrestore(&ucounts_lock, flags);
    if (last)
        kfree(ucounts);
}

// One more count while below max; false at the limit.
static bool atomic_inc_below(atomic_t *v, int u)
{
    // Compare-and-swap loop: with u = 3, a count of 2 becomes 3 and returns true; the next call
    // sees 3 and returns false without changing anything.
    for (int c = atomic_read(v);;) {
        if (unlikely(c >= u))
            return false;
        int old = atomic_cmpxchg(v, c, c + 1);
        if (likely(old == c))
            return true;
        c = old;
    }
}

// This system has one user namespace: the chain of ancestors is empty, so
// only the (namespace, user) entry itself counts.
struct ucounts *inc_ucount(struct user_namespace *ns, uid_t uid, enum ucount_type type)
{
    // The holder reference is taken first and dropped again when the type is at its limit, so a
    // failed call leaves every count as it was.
    struct ucounts *ucounts = get_ucounts(ns, uid);
    if (!ucounts)
        return nullptr;
    if (!atomic_inc_below(&ucounts->ucount[type], ns->ucount_max[type])) {
        put_ucounts(ucounts);
        return nullptr;
    }
    return ucounts;
}

// Pairs with a successful inc_ucount of the same type: drops both the per-type count and the
// holder reference taken there.
void dec_ucount(struct ucounts *ucounts, enum ucount_type type)
{
    int dec = atomic_dec_return(&ucounts->ucount[type]);
    WARN_ON_ONCE(dec < 0);
    put_ucounts(ucounts);
}

} // extern "C"

subsys_initcall(uid_cache_init);
