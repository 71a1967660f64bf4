#pragma once
// Process identifiers: counted records that outlive the tasks using them,
// found by number through one hash, numbered from one bitmap per namespace.
// Only the initial namespace exists, so every pid has one number.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/sched.h>
#include <karvo/types.h>

struct dentry;
struct vfsmount;

#define PID_MAX_DEFAULT 0x8000
#define PID_MAX_LIMIT 0x8000
#define RESERVED_PIDS 300
#define BITS_PER_PAGE (4096 * 8)
#define PIDMAP_ENTRIES ((PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE)

// Set in nr_hashed while new pids may be hashed.
#define PIDNS_HASH_ADDING (1u << 31)

struct pidmap {
    atomic_t nr_free;
    void *page;
};

struct pid_namespace {
    int kref;
    struct pidmap pidmap[PIDMAP_ENTRIES];
    int last_pid;
    unsigned int nr_hashed;
    struct task_struct *child_reaper;
    struct kmem_cache *pid_cachep;
    unsigned int level;
    struct pid_namespace *parent;
    struct user_namespace *user_ns;
    unsigned int proc_inum;
    // What procfs keeps per namespace: its internal mount, the self links of
    // its superblock and the mount options every mount of it shares.
    struct vfsmount *proc_internal_mount;
    struct dentry *self_dentry;
    struct dentry *thread_self_dentry;
    gid_t proc_gid;
    int proc_hidepid;
};

struct upid {
    int nr;
    struct pid_namespace *ns;
    struct hlist_node pid_chain;
};

struct pid {
    atomic_t count;
    unsigned int level;
    struct hlist_head tasks[PIDTYPE_MAX];
    struct callback_head rcu;
    struct upid numbers[1];
};

// A task's queued callback, run by the task itself.
struct callback_head;
typedef void (*task_work_func_t)(struct callback_head *);

__BEGIN_DECLS
extern struct pid_namespace init_pid_ns;
extern struct pid init_struct_pid;
extern int pid_max, pid_max_min, pid_max_max;
extern unsigned int pidhash_shift;
extern struct callback_head work_exited;

void pidhash_init(void);
void pidmap_init(void);

struct pid *alloc_pid(struct pid_namespace *ns);
void free_pid(struct pid *pid);
void put_pid(struct pid *pid);
void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void transfer_pid(struct task_struct *old, struct task_struct *nw, enum pid_type type);
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);
int pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
int pid_vnr(struct pid *pid);
int __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
int task_tgid_nr_ns(struct task_struct *task, struct pid_namespace *ns);
struct pid_namespace *task_active_pid_ns(struct task_struct *task);
struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(int nr);
int next_pidmap(struct pid_namespace *pid_ns, unsigned int last);
void disable_pid_allocation(struct pid_namespace *ns);

// The number allocator alone, for the tests: a number or a negative error.
int alloc_pidmap(struct pid_namespace *pid_ns);
void free_pidmap(struct upid *upid);

int task_work_add(struct task_struct *task, struct callback_head *work, bool notify);
struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func);
void task_work_run(void);
__END_DECLS

static inline struct pid *get_pid(struct pid *pid)
{
    if (pid)
        atomic_inc(&pid->count);
    return pid;
}

static inline int pid_nr(struct pid *pid)
{
    return pid ? pid->numbers[0].nr : 0;
}

static inline struct pid *task_pid(struct task_struct *task)
{
    return task->pid_links[PIDTYPE_PID].pid;
}

// A task's numbers as the current task's namespace sees them.
static inline int task_pid_vnr(struct task_struct *task)
{
    return pid_vnr(task->pid_links[PIDTYPE_PID].pid);
}

static inline int task_tgid_vnr(struct task_struct *task)
{
    return pid_vnr(task->group_leader->pid_links[PIDTYPE_PID].pid);
}

static inline bool pid_alive(const struct task_struct *p)
{
    return p->pid_links[PIDTYPE_PID].pid != nullptr;
}

static inline void init_task_work(struct callback_head *twork, task_work_func_t func)
{
    twork->func = func;
}

#define pid_hashfn(nr, ns) \
    ((u32)(((u32)(nr) + (u32)(unsigned long)(ns)) * 0x61C88647u) >> (32 - pidhash_shift))
