// Supplementary group lists: allocation, the sorted order a credential keeps
// them in, membership tests, and getgroups/setgroups.
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>

#define NGROUPS_MAX 65536
#define INVALID_GID ((gid_t)-1)

extern "C" {

int ngroups_max = NGROUPS_MAX;
// What an id that does not map into the caller's namespace reads as.
int overflowgid = 65534;

// One block holds the header and gidsetsize ids, with one reference for the caller. The ids are
// left unset for the caller to fill, and null comes back early under memory pressure because of
// __GFP_NORETRY.
struct group_info *groups_alloc(int gidsetsize)
{
    size_t size = sizeof(struct group_info) + sizeof(gid_t) * (size_t)gidsetsize;
    // The largest list (65536 ids) fits the biggest kmalloc class, and the
    // credential code frees lists with kfree: no second allocator here.
    struct group_info *gi =
        (struct group_info *)kmalloc(size, GFP_KERNEL_ACCOUNT | __GFP_NOWARN | __GFP_NORETRY);
    if (!gi)
        return nullptr;
    atomic_set(&gi->usage, 1);
    gi->ngroups = gidsetsize;
    return gi;
}

void groups_free(struct group_info *group_info)
{
    kfree(group_info);
}

// Shell sort with gaps 1, 4, 13, 40 ... in ascending unsigned order.
void groups_sort(struct group_info *group_info)
{
    int count = group_info->ngroups;
    gid_t *g = group_info->gid;
    int stride = 1;
    // The gap grows through 1, 4, 13, 40 until it reaches count, and the loop divides by 3 before
    // its first pass. For count 10 the stride reaches 13, so the passes run with gaps 4 and 1.
    while (stride < count)
        stride = 3 * stride + 1;
    for (stride /= 3; stride > 0; stride /= 3) {
        // Each pass is a gapped insertion sort, and the last pass, with gap 1, leaves the whole
        // list in order.
        for (int base = 0; base < count - stride; base++) {
            int right = base + stride;
            gid_t tmp = g[right];
            int left = base;
            while (left >= 0 && g[left] > tmp) {
                g[right] = g[left];
                right = left;
                left -= stride;
            }
            g[right] = tmp;
        }
    }
}

int groups_search(const struct group_info *group_info, gid_t grp)
{
    if (!group_info)
        return 0;
    // Binary search over [left, right) needs the order that set_groups gives; an empty list
    // answers 0 without a read.
    unsigned left = 0, right = (unsigned)group_info->ngroups;
    while (left < right) {
        unsigned mid = (left + right) / 2;
        if (grp > group_info->gid[mid])
            left = mid + 1;
        else if (grp < group_info->gid[mid])
            right = mid;
        else
            return 1;
    }
    return 0;
}

static void put_groups(struct group_info *gi)
{
    if (atomic_dec_and_test(&gi->usage))
        groups_free(gi);
}

void set_groups(struct cred *nw, struct group_info *group_info)
{
    // Drops the credential's old list, then sorts the new one in place and gives it a reference of
    // its own; the caller keeps its own reference and must drop it.
    put_groups(nw->group_info);
    groups_sort(group_info);
    get_group_info(group_info);
    nw->group_info = group_info;
}

int set_current_groups(struct group_info *group_info)
{
    struct cred *nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    set_groups(nw, group_info);
    return commit_creds(nw);
}

int in_group_p(gid_t grp)
{
    const struct cred *cred = current_cred();
    // Membership counts the filesystem gid as well as the list; in_egroup_p below uses the
    // effective gid instead.
    return grp == cred->fsgid || groups_search(cred->group_info, grp);
}

int in_egroup_p(gid_t grp)
{
    const struct cred *cred = current_cred();
    return grp == cred->egid || groups_search(cred->group_info, grp);
}

bool may_setgroups(void)
{
    return ns_capable(current_cred()->user_ns, CAP_SETGID);
}

long sys_getgroups(int gidsetsize, gid_t __user *grouplist)
{
    if (gidsetsize < 0)
        return -EINVAL;
    const struct cred *cred = current_cred();
    const struct group_info *gi = cred->group_info;
    int n = gi->ngroups;
    // A size of 0 asks only for the count.
    if (gidsetsize) {
        if (n > gidsetsize)
            return -EINVAL;
        // One namespace, every id maps to itself: nothing reads as overflowgid.
        if (copy_to_user(grouplist, gi->gid, sizeof(gid_t) * (size_t)n))
            return -EFAULT;
    }
    return n;
}

long sys_setgroups(int gidsetsize, gid_t __user *grouplist)
{
    if (!may_setgroups())
        return -EPERM;
    // The unsigned cast makes a negative size huge, so it fails here too.
    if ((unsigned)gidsetsize > NGROUPS_MAX)
        return -EINVAL;
    struct group_info *gi = groups_alloc(gidsetsize);
    if (!gi)
        return -ENOMEM;
    long ret = 0;
    for (int i = 0; i < gidsetsize; i++) {
        gid_t gid;
        if (get_user(gid, grouplist + i)) {
            ret = -EFAULT;
            break;
        }
        if (gid == INVALID_GID) {
            ret = -EINVAL;
            break;
        }
        gi->gid[i] = gid;
    }
    // The list is installed only if every id was read and none was INVALID_GID.
    if (!ret)
        ret = set_current_groups(gi);
    // On success the credential holds its own reference and this drops the allocation's; on
    // failure it frees the list.
    put_groups(gi);
    return ret;
}

} // extern "C"
