#pragma once
// The bundle of namespaces a task lives in, shared by reference until a
// task asks for a namespace of its own.
#include <karvo/atomic.h>
#include <karvo/compiler.h>

struct task_struct;
struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct cgroup_namespace;

struct nsproxy {
    atomic_t count;
    struct uts_namespace *uts_ns;
    struct ipc_namespace *ipc_ns;
    struct mnt_namespace *mnt_ns;
    struct pid_namespace *pid_ns_for_children;
    struct net *net_ns;
    struct cgroup_namespace *cgroup_ns;
};

// Every flag that asks for a new namespace of one of the six kinds.
#define CLONE_NEW_NAMESPACES 0x6E020000ul

__BEGIN_DECLS
extern struct nsproxy init_nsproxy;
int copy_namespaces(unsigned long flags, struct task_struct *tsk);
void switch_task_namespaces(struct task_struct *p, struct nsproxy *nw);
void exit_task_namespaces(struct task_struct *p);
void free_nsproxy(struct nsproxy *ns);
int nsproxy_cache_init(void);
__END_DECLS

static inline void get_nsproxy(struct nsproxy *ns)
{
    atomic_inc(&ns->count);
}
