// Reference counts packed with their spinlock.
#include <karvo/bug.h>
#include <karvo/lockref.h>

extern "C" {

void lockref_get(struct lockref *lockref)
{
    // The guard drops the lock when the function returns.
    spin_lock_guard g(&lockref->lock);
    lockref->count++;
}

bool lockref_get_not_zero(struct lockref *lockref)
{
    spin_lock_guard g(&lockref->lock);
    // Zero and negative counts are refused; lockref_get_not_dead refuses only negative ones, so it
    // can take a zero count back up.
    if (lockref->count <= 0)
        return false;
    lockref->count++;
    return true;
}

bool lockref_get_not_dead(struct lockref *lockref)
{
    spin_lock_guard g(&lockref->lock);
    if (lockref->count < 0)
        return false;
    lockref->count++;
    return true;
}

// Returns with the lock held when it fails: the caller then decides under it.
bool lockref_get_or_lock(struct lockref *lockref) __no_thread_safety_analysis
{
    // The two exits leave the lock in different states, hence the exemption from thread-safety
    // analysis.
    spin_lock(&lockref->lock);
    if (lockref->count <= 0)
        return false;
    lockref->count++;
    spin_unlock(&lockref->lock);
    return true;
}

bool lockref_put_or_lock(struct lockref *lockref) __no_thread_safety_analysis
{
    spin_lock(&lockref->lock);
    // Never drops the last reference: at a count of 1 or less it returns false with the lock held,
    // for the caller to act on.
    if (lockref->count <= 1)
        return false;
    lockref->count--;
    spin_unlock(&lockref->lock);
    return true;
}

int lockref_put_return(struct lockref *lockref)
{
    return -1;
}

void lockref_mark_dead(struct lockref *lockref)
{
    // The count is overwritten only under the lock, which the caller must already hold.
    BUG_ON(!spin_is_locked(&lockref->lock));
    lockref->count = LOCKREF_DEAD;
}

} // extern "C"
