// Mount propagation: peer groups, masters and slaves, where a mount or an
// unmount made under one mount propagates, and the copies it leaves.
#include <karvo/bug.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/list.h>
#include <karvo/seqlock.h>
#include "internal.h"
#include "pnode.h"

extern "C" {
// Finds the mount a receiver holds on the given mountpoint dentry; the walks below skip receivers
// where it returns null.
struct mount *__lookup_mnt(struct vfsmount *mnt, struct dentry *dentry);

// The peer ring is circular, so a mount with no peers is its own next peer, and every peer loop
// ends on returning to its start.
static inline struct mount *next_peer(struct mount *p) { return list_entry(p->mnt_share.next, struct mount, mnt_share); }
static inline struct mount *first_slave(struct mount *p)
{
    return list_entry(p->mnt_slave_list.next, struct mount, mnt_slave);
}
// For the last slave this yields the master's list head, not a mount, so callers compare
// mnt_slave.next with &master->mnt_slave_list first.
static inline struct mount *next_slave(struct mount *p) { return list_entry(p->mnt_slave.next, struct mount, mnt_slave); }

// Group id 0 means no group, so two unshared mounts are never peers.
static inline bool peers(const struct mount *m1, const struct mount *m2)
{
    return m1->mnt_group_id == m2->mnt_group_id && m1->mnt_group_id;
}

// The peer of a master group seen from this namespace below `root`.
static struct mount *get_peer_under_root(struct mount *mnt, struct mnt_namespace *ns, const struct path *root)
{
    struct mount *m = mnt;
    do {
        if (m->mnt_ns == ns && is_path_reachable(m, m->mnt.mnt_root, root))
            return m;
        m = next_peer(m);
    } while (m != mnt);
    return nullptr;
}

// Climbs the master chain nearest first; returns 0 when mnt has no master or no master group has a
// member visible in mnt's namespace under root.
int get_dominating_id(struct mount *mnt, const struct path *root)
{
    for (struct mount *m = mnt->mnt_master; m; m = m->mnt_master) {
        struct mount *d = get_peer_under_root(m, mnt->mnt_ns, root);
        if (d)
            return d->mnt_group_id;
    }
    return 0;
}

// The mount leaves its peer group; it and its slaves now receive from the
// group it left (or from its old master when it had no peers).
static int do_make_slave(struct mount *mnt)
{
    struct mount *master;
    if (list_empty(&mnt->mnt_share)) {
        if (IS_MNT_SHARED(mnt)) {
            mnt_release_group_id(mnt);
            CLEAR_MNT_SHARED(mnt);
        }
        master = mnt->mnt_master;
        // With no peers and no master the mount ends up independent: its slaves lose their master
        // and nothing is moved.
        if (!master) {
            struct list_head *p, *n;
            list_for_each_safe(p, n, &mnt->mnt_slave_list) {
                struct mount *s = list_entry(p, struct mount, mnt_slave);
                list_del_init(&s->mnt_slave);
                s->mnt_master = nullptr;
            }
            return 0;
        }
    } else {
        master = nullptr;
        // A peer with the same root dentry is preferred so the slaves keep receiving the same
        // subtree.
        for (struct mount *m = next_peer(mnt); m != mnt; m = next_peer(m)) {
            if (m->mnt.mnt_root == mnt->mnt.mnt_root) {
                master = m;
                break;
            }
        }
        if (!master)
            master = next_peer(mnt);
        list_del_init(&mnt->mnt_share);
        mnt->mnt_group_id = 0;
        CLEAR_MNT_SHARED(mnt);
    }
    // mnt moves to the front of master's slave list and its former slaves, now pointing at master,
    // are spliced onto the tail; mnt's own head is then reset because the splice leaves it
    // pointing into that list.
    for (struct mount *s : list_entries(&mnt->mnt_slave_list, &mount::mnt_slave))
        s->mnt_master = master;
    list_move(&mnt->mnt_slave, &master->mnt_slave_list);
    list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
    INIT_LIST_HEAD(&mnt->mnt_slave_list);
    mnt->mnt_master = master;
    return 0;
}

// Any type but MS_SHARED first makes mnt a slave; every type but MS_SLAVE then also cuts the
// master link, leaving it private or unbindable.
void change_mnt_propagation(struct mount *mnt, int type)
{
    if (type == MS_SHARED) {
        set_mnt_shared(mnt);
        return;
    }
    do_make_slave(mnt);
    if (type != MS_SLAVE) {
        list_del_init(&mnt->mnt_slave);
        mnt->mnt_master = nullptr;
        if (type == MS_UNBINDABLE)
            mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
        else
            mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
    }
}

// Pre-order over the propagation tree of `origin`: peers, then slaves and
// their peers, each group once.
struct mount *propagation_next(struct mount *m, struct mount *origin)
{
    if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
        return first_slave(m);
    // Example: origin O, with no master, has peer P and slave S; from O the walk gives S, then
    // climbs from S to O and gives P, then from P wraps to O and gives null.
    for (;;) {
        struct mount *master = m->mnt_master;
        if (master == origin->mnt_master) {
            struct mount *next = next_peer(m);
            return next == origin ? nullptr : next;
        }
        if (m->mnt_slave.next != &master->mnt_slave_list)
            return next_slave(m);
        m = master;
    }
}

// The first member of the next slave group in the propagation tree of
// `origin`.
static struct mount *next_group(struct mount *m, struct mount *origin)
{
    for (;;) {
        for (;;) {
            if (!IS_MNT_NEW(m) && !list_empty(&m->mnt_slave_list))
                return first_slave(m);
            struct mount *next = next_peer(m);
            if (m->mnt_group_id == origin->mnt_group_id) {
                if (next == origin)
                    return nullptr;
            } else if (m->mnt_slave.next != &next->mnt_slave) {
                break;
            }
            m = next;
        }
        // m is the last of its group: climb to a master with more slaves.
        for (;;) {
            struct mount *master = m->mnt_master;
            if (m->mnt_slave.next != &master->mnt_slave_list)
                return next_slave(m);
            m = next_peer(master);
            // In origin's group, or in a group that continues on its own master's slave list, the
            // outer loop rescans peers from m; otherwise climb a level.
            if (master->mnt_group_id == origin->mnt_group_id)
                break;
            if (master->mnt_slave.next == &m->mnt_slave)
                break;
            m = master;
        }
        if (m == origin)
            return nullptr;
    }
}

// The working state of one propagate_mnt; namespace_sem guards it.
static struct mount *last_dest, *first_source, *last_source, *dest_master;
static struct mountpoint *mp;
// The copies are chained here through mnt_hash; propagate_mnt walks it at the end to clear marks.
static struct hlist_head *list;

static int propagate_one(struct mount *m) __no_thread_safety_analysis
{
    if (IS_MNT_NEW(m))
        return 0;
    // A peer whose root does not hold the mountpoint has no place for it.
    if (!is_subdir(mp->m_dentry, m->mnt.mnt_root))
        return 0;
    int type;
    if (peers(m, last_dest)) {
        type = CL_MAKE_SHARED;
    } else {
        struct mount *n, *p;
        // p becomes the first master up m's chain that is dest_master, is absent, or is marked
        // because a receiver below it already got a copy.
        for (n = m;; n = p) {
            p = n->mnt_master;
            if (!p || p == dest_master || IS_MNT_MARKED(p))
                break;
        }
        bool done;
        // Walks back up the chain of copies to the one whose parent's master is p, stepping once
        // more unless that parent is a peer of n; the original source ends the walk.
        do {
            struct mount *parent = last_source->mnt_parent;
            if (last_source == first_source)
                break;
            done = parent->mnt_master == p;
            if (done && peers(n, parent))
                break;
            last_source = last_source->mnt_master;
        } while (!done);
        type = CL_SLAVE;
        if (IS_MNT_SHARED(m))
            type |= CL_MAKE_SHARED;
    }
    struct mount *child = copy_tree(last_source, last_source->mnt.mnt_root, type);
    if (IS_ERR(child))
        return PTR_ERR(child);
    child->mnt.mnt_flags &= ~MNT_LOCKED;
    read_seqlock_excl(&mount_lock);
    mnt_set_mountpoint(m, mp, child);
    read_sequnlock_excl(&mount_lock);
    // The next receiver copies from this copy, so copies chain down the propagation tree.
    last_dest = m;
    last_source = child;
    // The mark lets later receivers under the same master stop their climb above.
    if (m->mnt_master != dest_master) {
        read_seqlock_excl(&mount_lock);
        SET_MNT_MARK(m->mnt_master);
        read_sequnlock_excl(&mount_lock);
    }
    hlist_add_head(&child->mnt_hash, list);
    return count_mounts(m->mnt_ns, child);
}

int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
                  struct hlist_head *tree_list) __no_thread_safety_analysis
{
    int ret = 0;
    last_dest = dest_mnt;
    first_source = source_mnt;
    last_source = source_mnt;
    mp = dest_mp;
    list = tree_list;
    dest_master = dest_mnt->mnt_master;

    for (struct mount *n = next_peer(dest_mnt); n != dest_mnt; n = next_peer(n)) {
        ret = propagate_one(n);
        if (ret)
            goto out;
    }
    for (struct mount *m = next_group(dest_mnt, dest_mnt); m; m = next_group(m, dest_mnt)) {
        struct mount *n = m;
        do {
            ret = propagate_one(n);
            if (ret)
                goto out;
            n = next_peer(n);
        } while (n != m);
    }
// Runs after an error too, so marks from copies made before it are cleared.
out:
    read_seqlock_excl(&mount_lock);
    struct hlist_node *node;
    hlist_for_each(node, tree_list) {
        struct mount *c = hlist_entry(node, struct mount, mnt_hash);
        struct mount *parent = c->mnt_parent;
        if (parent->mnt_master != dest_mnt->mnt_master)
            CLEAR_MNT_MARK(parent->mnt_master);
    }
    read_sequnlock_excl(&mount_lock);
    return ret;
}

// The one mount that covers all of `mnt`, sitting on its root, if any.
static struct mount *find_topper(struct mount *mnt)
{
    if (!list_is_singular(&mnt->mnt_mounts))
        return nullptr;
    struct mount *child = list_first_entry(&mnt->mnt_mounts, struct mount, mnt_child);
    if (child->mnt_mountpoint != mnt->mnt.mnt_root)
        return nullptr;
    return child;
}

static inline bool do_refcount_check(struct mount *mnt, int count) { return mnt_get_count(mnt) > count; }

// Returns 1 when mnt, or its copy under any receiver of its parent, holds more references than an
// idle mount would.
int propagate_mount_busy(struct mount *mnt, int refcnt)
{
    struct mount *parent = mnt->mnt_parent;
    if (mnt == parent)
        return do_refcount_check(mnt, refcnt);
    if (!list_empty(&mnt->mnt_mounts) || do_refcount_check(mnt, refcnt))
        return 1;
    for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
        if (!child)
            continue;
        // A copy expects one reference, two when a single mount covers it; a copy with other
        // children is skipped rather than reported busy.
        int count = 1;
        if (find_topper(child))
            count += 1;
        else if (!list_empty(&child->mnt_mounts))
            continue;
        if (do_refcount_check(child, count))
            return 1;
    }
    return 0;
}

void propagate_mount_unlock(struct mount *mnt)
{
    struct mount *parent = mnt->mnt_parent;
    // A mount that is its own parent has no mountpoint to look copies up by.
    BUG_ON(parent == mnt);
    for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
        if (child)
            child->mnt.mnt_flags &= ~MNT_LOCKED;
    }
}

static void mark_umount_candidates(struct mount *mnt)
{
    struct mount *parent = mnt->mnt_parent;
    BUG_ON(parent == mnt);
    for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
        if (!child || (child->mnt.mnt_flags & MNT_UMOUNT))
            continue;
        // A locked copy is marked only when the mount it sits on is itself a candidate.
        if (!IS_MNT_LOCKED(child) || IS_MNT_MARKED(m))
            SET_MNT_MARK(child);
    }
}

static void __propagate_umount(struct mount *mnt)
{
    struct mount *parent = mnt->mnt_parent;
    BUG_ON(parent == mnt);
    for (struct mount *m = propagation_next(parent, parent); m; m = propagation_next(m, parent)) {
        struct mount *child = __lookup_mnt(&m->mnt, mnt->mnt_mountpoint);
        if (!child || !IS_MNT_MARKED(child))
            continue;
        CLEAR_MNT_MARK(child);
        // A mount covering the whole copy stays: it moves down into the
        // copy's place.
        struct mount *topper = find_topper(child);
        if (topper)
            mnt_change_mountpoint(child->mnt_parent, child->mnt_mp, topper);
        if (list_empty(&child->mnt_mounts)) {
            list_del_init(&child->mnt_child);
            child->mnt.mnt_flags |= MNT_UMOUNT;
            // list_move_tail onto mnt's own entry puts the copy just before mnt, so the forward
            // walk in propagate_umount, already past that spot, does not visit it.
            list_move_tail(&child->mnt_list, &mnt->mnt_list);
        }
    }
}

// All candidates are marked before any copy is detached; the result is 0 in every case.
int propagate_umount(struct list_head *umount_list)
{
    struct mount *mnt;
    list_for_each_entry_reverse(mnt, umount_list, mnt_list)
        if (mnt_has_parent(mnt))
            mark_umount_candidates(mnt);
    list_for_each_entry(mnt, umount_list, mnt_list)
        if (mnt_has_parent(mnt))
            __propagate_umount(mnt);
    return 0;
}
}
