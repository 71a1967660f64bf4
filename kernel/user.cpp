// Per-user accounting: one record per user id in use, found through a
// small hash, counting the user's processes and other resources.  The root
// user's record is static so that the first task has one before any cache.
#include <karvo/cred.h>
#include <karvo/init.h>
#include <karvo/irqflags.h>
#include <karvo/list.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>

#define UIDHASH_BITS 7
#define UIDHASH_SZ (1 << UIDHASH_BITS)
#define UIDHASH_MASK (UIDHASH_SZ - 1)

namespace {

struct kmem_cache *uid_cachep;
struct hlist_head uidhash_table[UIDHASH_SZ];
DEFINE_SPINLOCK(uidhash_lock);

struct hlist_head *uidhashentry(uid_t uid)
{
    return uidhash_table + (((uid >> UIDHASH_BITS) + uid) & UIDHASH_MASK);
}

void uid_hash_insert(struct user_struct *up, struct hlist_head *hashent)
{
    hlist_add_head(&up->uidhash_node, hashent);
}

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
    for (int c = atomic_read(count); c > 1;) {
        int old = atomic_cmpxchg(count, c, c - 1);
        if (old == c)
            return false;
        c = old;
    }
    spin_lock(lock);
    if (atomic_dec_and_test(count))
        return true;
    spin_unlock(lock);
    return false;
}

} // namespace

extern "C" {

struct user_struct *find_user(uid_t uid)
{
    unsigned long flags;
    spin_lock_irqsave(&uidhash_lock, flags);
    struct user_struct *ret = uid_hash_find(uid, uidhashentry(uid));
    spin_unlock_irqrestore(&uidhash_lock, flags);
    return ret;
}

void free_uid(struct user_struct *up) __no_thread_safety_analysis
{
    if (!up)
        return;
    unsigned long flags;
    local_irq_save(flags);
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

struct user_struct *alloc_uid(uid_t uid)
{
    struct hlist_head *hashent = uidhashentry(uid);
    spin_lock_irq(&uidhash_lock);
    struct user_struct *up = uid_hash_find(uid, hashent);
    spin_unlock_irq(&uidhash_lock);
    if (up)
        return up;

    struct user_struct *nw = (struct user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
    if (!nw)
        return nullptr;
    nw->uid = uid;
    atomic_set(&nw->__count, 1);

    spin_lock_irq(&uidhash_lock);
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

} // extern "C"

subsys_initcall(uid_cache_init);
