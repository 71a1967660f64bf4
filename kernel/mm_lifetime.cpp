// The life of an address space: made for exec or copied at fork, shared by
// the threads that use it, torn down when its last user goes and freed when
// the last reference to the record goes.  The mappings and page tables are
// the mapping code's; what of it is not in this image is skipped by name.
#include <karvo/bug.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/interval_tree.h>
#include <karvo/gfp.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/ktime.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/rbtree.h>
#include <karvo/rmap.h>
#include <karvo/printk.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/cred.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>

#define FUTEX_WAKE 1

extern "C" {
struct kmem_cache *vm_area_cachep;
void mmap_init(void) __weak;
// The mapping code's, declared where it is not in this image yet.
void exit_aio(struct mm_struct *mm) __weak;
void exit_robust_list(struct task_struct *curr) __weak;
void exit_pi_state_list(struct task_struct *curr) __weak;
// Weak for the test images that carry this file without the futex code.
long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2, u32 val2,
              u32 val3) __weak;
void dsemul_mm_cleanup(struct mm_struct *mm) __weak;
void flush_tlb_mm(struct mm_struct *mm) __weak;
void complete(struct completion *x) __weak;
extern pgd_t swapper_pg_dir[PTRS_PER_PGD] __weak;
extern struct mm_struct init_mm __weak;
int cap_vm_enough_memory(struct mm_struct *mm, long pages);
void mm_release(struct task_struct *tsk, struct mm_struct *mm);
void mmput(struct mm_struct *mm);
void __mmdrop(struct mm_struct *mm);
struct mm_struct *mm_alloc(void);
struct mm_struct *dup_mm(struct task_struct *tsk);
struct mm_struct *get_task_mm(struct task_struct *task);
void mm_update_next_owner(struct mm_struct *mm);
}

namespace {

struct kmem_cache *mm_cachep;
unsigned long default_dump_filter = MMF_DUMP_FILTER_DEFAULT;
DEFINE_SPINLOCK(mmlist_lock);

pgd_t *alloc_pgd(void)
{
    pgd_t *pgd = (pgd_t *)__get_free_page(GFP_KERNEL);
    if (!pgd)
        return nullptr;
    // The user half starts empty (every slot on the empty table the refill
    // handler can walk); the kernel half is the kernel's own.
    pgd_init((unsigned long)pgd);
    if (swapper_pg_dir)
        memcpy(pgd + USER_PTRS_PER_PGD, swapper_pg_dir + USER_PTRS_PER_PGD,
               (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
    else
        memset(pgd + USER_PTRS_PER_PGD, 0, (PTRS_PER_PGD - USER_PTRS_PER_PGD) * sizeof(pgd_t));
    return pgd;
}

struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p)
{
    mm->mmap = nullptr;
    mm->region_tree = RB_ROOT;
    mm->highest_end = 0;
    mm->vmacache_seqnum = 0;
    atomic_set(&mm->mm_users, 1);
    atomic_set(&mm->mm_count, 1);
    init_rwsem(&mm->mmap_sem);
    INIT_LIST_HEAD(&mm->mmlist);
    mm->core_state = nullptr;
    atomic_set(&mm->nr_ptes, 0);
    mm->map_count = 0;
    mm->locked_vm = 0;
    mm->pinned_vm = 0;
    for (auto &c : mm->rss_stat)
        atomic_set(&c, 0);
    spin_lock_init(&mm->page_table_lock);
    cpumask_clear(mm_cpumask(mm));
    mm->owner = p;
    if (current->mm) {
        mm->flags = current->mm->flags & MMF_INIT_MASK;
        mm->def_flags = current->mm->def_flags & VM_NOHUGEPAGE;
    } else {
        mm->flags = default_dump_filter;
        mm->def_flags = 0;
    }
    mm->pgd = alloc_pgd();
    if (!mm->pgd) {
        kmem_cache_free(mm_cachep, mm);
        return nullptr;
    }
    for (auto &asid : mm->context.asid)
        asid = 0;
    atomic_set(&mm->context.fp_mode_switching, 0);
    spin_lock_init(&mm->context.dsemul_lock);
    mm->context.dsemul_bitmap = nullptr;
    init_waitqueue_head(&mm->context.dsemul_wait);
    mm->user_ns = &init_user_ns;
    return mm;
}

unsigned long vma_pages(const struct vm_area_struct *vma)
{
    return (vma->vm_end - vma->vm_start) >> PAGE_SHIFT;
}

// Copies the mapping list of oldmm into mm, page tables included.  Both
// mmap_sems are held for writing, the old one taken first.
int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm) __no_thread_safety_analysis
{
    if (down_write_killable(&oldmm->mmap_sem))
        return -EINTR;
    down_write(&mm->mmap_sem);
    mm->exe_file = nullptr; // the executable link is exec's to make
    mm->total_vm = oldmm->total_vm;
    mm->data_vm = oldmm->data_vm;
    mm->exec_vm = oldmm->exec_vm;
    mm->stack_vm = oldmm->stack_vm;

    int retval = 0;
    struct vm_area_struct **pprev = &mm->mmap, *prev = nullptr;
    mm->region_tree = RB_ROOT;
    mm->highest_end = 0;
    struct rb_node **rb_link = &mm->region_tree.node, *rb_parent = nullptr;
    for (struct vm_area_struct *mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
        if (mpnt->vm_flags & VM_DONTCOPY) {
            vm_stat_account(mm, mpnt->vm_flags, -(long)vma_pages(mpnt));
            continue;
        }
        long charge = 0;
        if (mpnt->vm_flags & VM_ACCOUNT) {
            long len = (long)vma_pages(mpnt);
            if (__vm_enough_memory(mm, len, cap_vm_enough_memory(oldmm, len))) {
                retval = -ENOMEM;
                break;
            }
            charge = len;
        }
        struct vm_area_struct *tmp = (struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
        if (!tmp) {
            if (charge)
                vm_unacct_memory(charge);
            retval = -ENOMEM;
            break;
        }
        *tmp = *mpnt;
        INIT_LIST_HEAD(&tmp->anon_chain_list);
        tmp->vm_mm = mm;
        if (anon_vma_fork(tmp, mpnt)) {
            kmem_cache_free(vm_area_cachep, tmp);
            if (charge)
                vm_unacct_memory(charge);
            retval = -ENOMEM;
            break;
        }
        tmp->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT | VM_UFFD_MISSING | VM_UFFD_WP);
        tmp->vm_next = tmp->vm_prev = nullptr;
        // A file region's copy holds its own file reference and sits next to
        // its parent in the file's tree, so that truncation finds it too.
        if (struct file *file = tmp->file) {
            struct address_space *mapping = file->f_mapping;
            atomic_long_inc(&file->f_count);
            down_write(&mapping->i_mmap_rwsem);
            if (tmp->vm_flags & VM_SHARED)
                atomic_inc(&mapping->m_writable_maps);
            vma_interval_tree_insert_after(tmp, mpnt, &mapping->m_vma_tree);
            up_write(&mapping->i_mmap_rwsem);
        }
        if (tmp->ops && tmp->ops->open)
            tmp->ops->open(tmp);
        // Copied in address order: each region is the rightmost so far.
        *pprev = tmp;
        pprev = &tmp->vm_next;
        tmp->vm_prev = prev;
        prev = tmp;
        __vma_link_rb(mm, tmp, rb_link, rb_parent);
        rb_link = &tmp->vm_rb.right;
        rb_parent = &tmp->vm_rb;
        mm->map_count++;
        retval = copy_page_range(mm, oldmm, mpnt);
        if (retval)
            break;
    }
    up_write(&mm->mmap_sem);
    // The parent's entries were write-protected for copy-on-write.
    if (flush_tlb_mm)
        flush_tlb_mm(oldmm);
    up_write(&oldmm->mmap_sem);
    return retval;
}

unsigned long get_mm_rss(struct mm_struct *mm)
{
    return (unsigned long)(atomic_read(&mm->rss_stat[MM_FILEPAGES]) +
                           atomic_read(&mm->rss_stat[MM_ANONPAGES]) +
                           atomic_read(&mm->rss_stat[MM_SHMEMPAGES]));
}

void check_mm(struct mm_struct *mm)
{
    for (int i = 0; i < 4; i++) {
        long x = atomic_read(&mm->rss_stat[i]);
        if (unlikely(x))
            printk(KERN_ALERT "BUG: Bad rss-counter state mm:%p idx:%d val:%ld\n", mm, i, x);
    }
    if (atomic_read(&mm->nr_ptes))
        printk(KERN_ALERT "BUG: non-zero nr_ptes on freeing mm: %ld\n", (long)atomic_read(&mm->nr_ptes));
}

int __init coredump_filter_setup(char *s)
{
    unsigned long v;
    if (!_kstrtoul(s, 0, &v))
        default_dump_filter = (v << 2) & MMF_DUMP_FILTER_MASK;
    return 1;
}

} // namespace

__setup("coredump_filter=", coredump_filter_setup);

extern "C" {

// The user-visible filter bits of an address space made without a parent
// address space, for the tests of the boot parameter.
unsigned long mm_default_dump_filter(void)
{
    return default_dump_filter;
}

void __init mm_cache_init(void)
{
    mm_cachep = kmem_cache_create("mm_struct", sizeof(struct mm_struct), 0,
                                  CF_HWALIGN | CF_PANIC | CF_ACCOUNT, nullptr);
    vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 0,
                                       CF_PANIC | CF_ACCOUNT, nullptr);
    if (mmap_init)
        mmap_init();
}

struct mm_struct *mm_alloc(void)
{
    struct mm_struct *mm = (struct mm_struct *)kmem_cache_zalloc(mm_cachep, GFP_KERNEL);
    if (!mm)
        return nullptr;
    return mm_init(mm, current);
}

void __mmdrop(struct mm_struct *mm)
{
    BUG_ON(mm == &init_mm);
    free_page((unsigned long)mm->pgd);
    if (dsemul_mm_cleanup)
        dsemul_mm_cleanup(mm);
    check_mm(mm);
    kmem_cache_free(mm_cachep, mm);
}

void mmput(struct mm_struct *mm)
{
    if (!atomic_dec_and_test(&mm->mm_users))
        return;
    if (exit_aio)
        exit_aio(mm);
    if (mm->mmap)
        exit_mmap(mm);
    if (!list_empty(&mm->mmlist)) {
        spin_lock(&mmlist_lock);
        list_del(&mm->mmlist);
        spin_unlock(&mmlist_lock);
    }
    mm->flags |= 1ul << MMF_OOM_SKIP;
    if (atomic_dec_and_test(&mm->mm_count))
        __mmdrop(mm);
}

// The copy of the caller's address space for a child made without
// CLONE_VM; any failure is ENOMEM to fork.
struct mm_struct *dup_mm(struct task_struct *tsk)
{
    struct mm_struct *oldmm = current->mm;
    struct mm_struct *mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
    if (!mm)
        return nullptr;
    memcpy(mm, oldmm, sizeof(*mm));
    if (!mm_init(mm, tsk))
        return nullptr;
    if (dup_mmap(mm, oldmm)) {
        mm->binfmt = nullptr;
        mmput(mm);
        return nullptr;
    }
    mm->hiwater_rss = get_mm_rss(mm);
    mm->hiwater_vm = mm->total_vm;
    return mm;
}

struct mm_struct *get_task_mm(struct task_struct *task)
{
    task_lock(task);
    struct mm_struct *mm = task->mm;
    if (mm) {
        if (task->flags & PF_KTHREAD)
            mm = nullptr;
        else
            atomic_inc(&mm->mm_users);
    }
    task_unlock(task);
    return mm;
}

// Called by exit and exec before the address space is let go: the robust
// futexes, the child-TID word and a vfork parent hear of it.
void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
    // The robust futexes first: their words get the owner-died bit before
    // the PI ones are handed to their waiters.
    if (unlikely(tsk->robust_list)) {
        if (exit_robust_list)
            exit_robust_list(tsk);
        else
            call_missing("the robust futex lists");
        tsk->robust_list = nullptr;
    }
    if (unlikely(!list_empty(&tsk->pi_state_list))) {
        if (exit_pi_state_list)
            exit_pi_state_list(tsk);
        else
            call_missing("the priority-inheritance futexes");
    }

    if (tsk->clear_child_tid) {
        if (!(tsk->signal->flags & SIGF_GROUP_COREDUMP) && mm && atomic_read(&mm->mm_users) > 1) {
            // Another thread may be waiting for this one in the futex; a
            // bad address is the program's own affair.
            (void)put_user(0, tsk->clear_child_tid);
            if (do_futex)
                do_futex((u32 __user *)tsk->clear_child_tid, FUTEX_WAKE, 1, nullptr, nullptr, 0, 0);
        }
        tsk->clear_child_tid = nullptr;
    }

    if (tsk->vfork_done) {
        task_lock(tsk);
        struct completion *vfork = tsk->vfork_done;
        if (vfork) {
            tsk->vfork_done = nullptr;
            if (complete)
                complete(vfork);
        }
        task_unlock(tsk);
    }
}

void mm_update_next_owner(struct mm_struct *mm)
{
    struct task_struct *c, *g, *p = current;
retry:
    if (mm->owner != p)
        return;
    if (atomic_read(&mm->mm_users) <= 1) {
        mm->owner = nullptr;
        return;
    }
    read_lock(&tasklist_lock);
    list_for_each_entry(c, &p->children, sibling)
        if (c->mm == mm)
            goto assign;
    list_for_each_entry(c, &p->real_parent->children, sibling)
        if (c->mm == mm)
            goto assign;
    for_each_process(g) {
        if (g->flags & PF_KTHREAD)
            continue;
        for_each_thread(g, c) {
            if (c->mm == mm)
                goto assign;
            if (c->mm)
                break;
        }
    }
    read_unlock(&tasklist_lock);
    mm->owner = nullptr;
    return;

assign:
    BUG_ON(c == p);
    get_task_struct(c);
    task_lock(c);
    read_unlock(&tasklist_lock);
    if (c->mm != mm) {
        task_unlock(c);
        put_task_struct(c);
        goto retry;
    }
    mm->owner = c;
    task_unlock(c);
    put_task_struct(c);
}

} // extern "C"
