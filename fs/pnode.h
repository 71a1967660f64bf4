/*
 * Declares the propagation entry points and the helpers they share: clone flags choose how
 * copy_tree copies, and the tests read shared, unbindable, marked and locked bits in mnt_flags,
 * with slave meaning only that mnt_master is set. MNT_MARKED serves as scratch state that
 * propagate_mnt and propagate_umount set and then clear.
 */
#pragma once
// Mount propagation between peer groups, masters and slaves; callers hold
// namespace_sem for writing.
#include "mount.h"

// How clone_mnt and copy_tree make a copy.
#define CL_EXPIRE 0x01
#define CL_SLAVE 0x02
#define CL_COPY_UNBINDABLE 0x04
// With CL_SLAVE, propagate_one asks for a copy that is both slave and shared when the receiver is
// shared.
#define CL_MAKE_SHARED 0x08
#define CL_PRIVATE 0x10
#define CL_SHARED_TO_SLAVE 0x20
#define CL_COPY_MNT_NS_FILE 0x80
#define CL_COPY_ALL (CL_COPY_UNBINDABLE | CL_COPY_MNT_NS_FILE)

static inline bool IS_MNT_SHARED(const struct mount *m) { return m->mnt.mnt_flags & MNT_SHARED; }
// Independent of MNT_SHARED, so a mount can be slave and shared at once.
static inline bool IS_MNT_SLAVE(const struct mount *m) { return m->mnt_master != nullptr; }
// A copy not yet in any namespace receives nothing.
static inline bool IS_MNT_NEW(const struct mount *m) { return !m->mnt_ns; }
static inline bool IS_MNT_UNBINDABLE(const struct mount *m) { return m->mnt.mnt_flags & MNT_UNBINDABLE; }
static inline bool IS_MNT_MARKED(const struct mount *m) { return m->mnt.mnt_flags & MNT_MARKED; }
static inline bool IS_MNT_LOCKED(const struct mount *m) { return m->mnt.mnt_flags & MNT_LOCKED; }
static inline void SET_MNT_MARK(struct mount *m) { m->mnt.mnt_flags |= MNT_MARKED; }
static inline void CLEAR_MNT_MARK(struct mount *m) { m->mnt.mnt_flags &= ~MNT_MARKED; }
static inline void CLEAR_MNT_SHARED(struct mount *m) { m->mnt.mnt_flags &= ~MNT_SHARED; }

// Shared and unbindable are exclusive here: sharing clears unbindable.
static inline void set_mnt_shared(struct mount *m)
{
    m->mnt.mnt_flags &= ~MNT_UNBINDABLE;
    m->mnt.mnt_flags |= MNT_SHARED;
}

__BEGIN_DECLS
void change_mnt_propagation(struct mount *mnt, int type);
int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt,
                  struct hlist_head *tree_list);
int propagate_umount(struct list_head *list);
int propagate_mount_busy(struct mount *mnt, int refcnt);
void propagate_mount_unlock(struct mount *mnt);
int get_dominating_id(struct mount *mnt, const struct path *root);
struct mount *propagation_next(struct mount *m, struct mount *origin);
int invent_group_ids(struct mount *mnt, bool recurse);
void cleanup_group_ids(struct mount *mnt, struct mount *end);
__END_DECLS
