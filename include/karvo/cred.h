#pragma once
// Task credentials: the ids and capabilities a task acts with.  A record
// installed on a task is never changed in place; changes go through a
// private copy that is then installed whole.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/types.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>

struct task_struct;
struct user_struct;
struct user_namespace;
struct key;

// Capabilities 0 to 37 in two words.
typedef struct kernel_cap_struct {
    u32 cap[2];
} kernel_cap_t;

#define CAP_LAST_CAP 37
#define CAP_FULL_SET ((kernel_cap_t){{~0u, 0x3fu}})
#define CAP_EMPTY_SET ((kernel_cap_t){{0, 0}})

struct group_info {
    atomic_t usage;
    int ngroups;
    gid_t gid[];
};

struct cred {
    atomic_t usage;
    uid_t uid;   // real
    gid_t gid;
    uid_t suid;  // saved
    gid_t sgid;
    uid_t euid;  // effective
    gid_t egid;
    uid_t fsuid; // filesystem access
    gid_t fsgid;
    unsigned securebits;
    kernel_cap_t cap_inheritable;
    kernel_cap_t cap_permitted;
    kernel_cap_t cap_effective;
    kernel_cap_t cap_bset;
    kernel_cap_t cap_ambient;
    unsigned char jit_keyring; // where key requests put new keys
    struct key *session_keyring;
    struct key *process_keyring;
    struct key *thread_keyring;
    struct key *request_key_auth;
    struct user_struct *user;
    struct user_namespace *user_ns;
    struct group_info *group_info;
    struct callback_head rcu;
};

// One per user id in use: what the user's processes hold between them.
struct user_struct {
    atomic_t __count;
    atomic_t processes;
    atomic_t sigpending;
    atomic_t inotify_watches, inotify_devs;
    atomic_t fanotify_listeners;
    atomic_t epoll_watches;
    unsigned long locked_shm;
    unsigned long unix_inflight;
    atomic_t pipe_bufs;
    struct key *uid_keyring, *session_keyring;
    struct hlist_node uidhash_node;
    uid_t uid;
};

enum ucount_type {
    UCOUNT_USER_NAMESPACES,
    UCOUNT_PID_NAMESPACES,
    UCOUNT_UTS_NAMESPACES,
    UCOUNT_IPC_NAMESPACES,
    UCOUNT_NET_NAMESPACES,
    UCOUNT_MNT_NAMESPACES,
    UCOUNT_CGROUP_NAMESPACES,
    UCOUNT_COUNTS,
};

struct uid_gid_extent {
    u32 first, lower_first, count;
};
struct uid_gid_map {
    u32 nr_extents;
    struct uid_gid_extent extent[5];
};

// The only user namespace: every id maps to itself.
struct user_namespace {
    struct uid_gid_map uid_map, gid_map, projid_map;
    atomic_t count;
    struct user_namespace *parent;
    int level;
    uid_t owner;
    gid_t group;
    unsigned int proc_inum;
    unsigned long flags;
    int ucount_max[UCOUNT_COUNTS];
};

__BEGIN_DECLS
extern struct user_struct root_user;
extern struct user_namespace init_user_ns;
struct user_struct *find_user(uid_t uid);
struct user_struct *alloc_uid(uid_t uid);
void free_uid(struct user_struct *up);
int uid_cache_init(void);
struct ucounts;
// Counts of namespaces created per (namespace, user); null at the limit.
struct ucounts *inc_ucount(struct user_namespace *ns, uid_t uid, enum ucount_type type);
void dec_ucount(struct ucounts *ucounts, enum ucount_type type);
__END_DECLS

static inline struct user_struct *get_uid(struct user_struct *u)
{
    atomic_inc(&u->__count);
    return u;
}

__BEGIN_DECLS
extern struct cred init_cred;
extern struct group_info init_groups;
struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *group_info);
void groups_sort(struct group_info *group_info);
int groups_search(const struct group_info *group_info, gid_t grp);
void set_groups(struct cred *nw, struct group_info *group_info);
int set_current_groups(struct group_info *group_info);
int in_group_p(gid_t grp);
int in_egroup_p(gid_t grp);
bool may_setgroups(void);

void cred_init(void);
// The running task's subjective credentials, valid while it runs.
const struct cred *current_cred(void) __weak;
struct cred *prepare_creds(void);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
int commit_creds(struct cred *nw);
void abort_creds(struct cred *nw);
const struct cred *override_creds(const struct cred *nw);
void revert_creds(const struct cred *old);
int copy_creds(struct task_struct *p, unsigned long clone_flags);
void exit_creds(struct task_struct *tsk);
const struct cred *get_task_cred(struct task_struct *task);
void __put_cred(struct cred *cred);
__END_DECLS

static inline struct cred *get_new_cred(struct cred *cred)
{
    atomic_inc(&cred->usage);
    return cred;
}

static inline const struct cred *get_cred(const struct cred *cred)
{
    return get_new_cred((struct cred *)cred);
}

static inline void put_cred(const struct cred *_cred)
{
    struct cred *cred = (struct cred *)_cred;
    if (atomic_dec_and_test(&cred->usage))
        __put_cred(cred);
}

// The real user id of another task, read under RCU.
static inline uid_t task_uid(struct task_struct *task)
{
    uid_t uid;
    rcu_read_lock();
    uid = rcu_dereference(task->real_cred)->uid;
    rcu_read_unlock();
    return uid;
}

static inline struct group_info *get_group_info(struct group_info *gi)
{
    atomic_inc(&gi->usage);
    return gi;
}
