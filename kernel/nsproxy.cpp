// The namespace bundle.  Only the initial namespaces exist so far, so a
// task always shares its creator's bundle; asking for a new namespace of
// any kind is refused until the mount and cgroup namespaces can be copied.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/nsproxy.h>
#include <karvo/pid.h>
#include <karvo/sched.h>
#include <karvo/slab.h>


namespace {
struct kmem_cache *nsproxy_cachep;
}

extern "C" {

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
    struct nsproxy *old_ns = tsk->nsproxy;
    if (likely(!(flags & CLONE_NEW_NAMESPACES))) {
        get_nsproxy(old_ns);
        return 0;
    }
    // Without a capability check or a namespace to copy, refuse what the
    // mount and cgroup code will later create.
    return -EINVAL;
}

void free_nsproxy(struct nsproxy *ns)
{
    // The mount and cgroup namespace references go with their code; the
    // initial bundle is never freed.
    if (ns != &init_nsproxy && nsproxy_cachep)
        kmem_cache_free(nsproxy_cachep, ns);
}

void switch_task_namespaces(struct task_struct *p, struct nsproxy *nw)
{
    task_lock(p);
    struct nsproxy *ns = p->nsproxy;
    p->nsproxy = nw;
    task_unlock(p);
    if (ns && atomic_dec_and_test(&ns->count))
        free_nsproxy(ns);
}

void exit_task_namespaces(struct task_struct *p)
{
    switch_task_namespaces(p, nullptr);
}

int __init nsproxy_cache_init(void)
{
    nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 4, CF_PANIC, nullptr);
    return 0;
}

} // extern "C"
