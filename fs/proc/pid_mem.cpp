// The files of a process directory that reach into its memory or judge
// it: "auxv" (the saved auxiliary vector), "mem" (the address space read
// and written by address, for a reader allowed to attach to the task),
// and the out-of-memory score and its two adjustment controls.
#include <karvo/capability.h>
#include <karvo/cred.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/file.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/missing.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/rcupdate.h>
#include <karvo/sched.h>
#include <karvo/seq_file.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>
#include "../../mm/gup.h"
#include "internal.h"
#include "pid_internal.h"

#define OOM_SCORE_ADJ_MIN (-1000)
#define OOM_SCORE_ADJ_MAX 1000
#define OOM_DISABLE (-17)
#define OOM_ADJUST_MAX 15

extern "C" {
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available);
// The out-of-memory killer's measure of a task, and the swap size; both
// weak until those subsystems land.
struct mem_cgroup;
unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg, const void *nodemask,
                          unsigned long totalpages) __weak;
extern long total_swap_pages __weak;

// ------------------------------------------------------------------- auxv

static int auxv_open(struct inode *inode, struct file *file)
{
    // Reading only needs PTRACE_MODE_READ, a weaker right than the attach that mem requires.
    struct mm_struct *mm = proc_mem_open(inode, PTRACE_MODE_READ);
    if (IS_ERR(mm))
        return (int)PTR_ERR(mm);
    file->private_data = mm;
    return 0;
}

static ssize_t auxv_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct mm_struct *mm = (struct mm_struct *)file->private_data;
    // A null address space stored at open reads as empty.
    if (!mm)
        return 0;
    unsigned int nwords = 0;
    // Counts words pair by pair up to and including the first pair whose type is zero, or the
    // whole array: for {7, 1, 0, 0, …} nwords goes 2, then 4, and stops with the zero pair
    // included.
    do {
        nwords += 2;
    } while (nwords < ARRAY_SIZE(mm->saved_auxv) && mm->saved_auxv[nwords - 2]);
    return simple_read_from_buffer(buf, count, ppos, mm->saved_auxv, nwords * sizeof(mm->saved_auxv[0]));
}

const struct file_operations proc_auxv_operations = {
    .llseek = generic_file_llseek,
    .read = auxv_read,
    .open = auxv_open,
    .release = mem_release,
};

// -------------------------------------------------------------------- mem

static int mem_open(struct inode *inode, struct file *file)
{
    // Writing another task's memory is what a tracer may do; reading it
    // tells as much, so both need the right to attach.
    struct mm_struct *mm = proc_mem_open(inode, PTRACE_MODE_ATTACH);
    if (IS_ERR(mm))
        return (int)PTR_ERR(mm);
    file->private_data = mm;
    // Addresses above 2 GiB are ordinary positions here.
    file->f_mode |= FM_UNSIGNED_OFFSET;
    return 0;
}

// Moves data through one kernel page: each step copies at most PAGE_SIZE bytes, so a count of
// 10000 with 4096-byte pages goes as 4096, 4096 and 1808.
static ssize_t mem_rw(struct file *file, char __user *buf, size_t count, loff_t *ppos, int write)
{
    struct mm_struct *mm = (struct mm_struct *)file->private_data;
    unsigned long addr = (unsigned long)*ppos;
    if (!mm)
        return 0;
    // Allocated before the user reference is taken, so the one free_page below covers every exit.
    char *page = (char *)__get_free_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    ssize_t copied = 0;
    // An address space with no users left gives 0, end of file.
    if (!mmget_not_zero(mm))
        goto free;
    {
        unsigned int flags = GUP_FORCE | (write ? GUP_WRITE : 0);
        while (count > 0) {
            int this_len = (int)min_t(size_t, count, PAGE_SIZE);
            if (write && copy_from_user(page, buf, (unsigned long)this_len)) {
                copied = -EFAULT;
                break;
            }
            this_len = access_remote_vm(mm, addr, page, this_len, flags);
            // A step that moves nothing ends the transfer: bytes already done are returned, and
            // -EIO only when none were.
            if (!this_len) {
                if (!copied)
                    copied = -EIO;
                break;
            }
            // On a fault the count so far is replaced by -EFAULT, though *ppos below still
            // advances past the bytes moved.
            if (!write && copy_to_user(buf, page, (unsigned long)this_len)) {
                copied = -EFAULT;
                break;
            }
            buf += this_len;
            addr += (unsigned long)this_len;
            copied += this_len;
            count -= (size_t)this_len;
        }
        *ppos = (loff_t)addr;
        mmput(mm);
    }
free:
    free_page((unsigned long)page);
    return copied;
}

static ssize_t mem_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    return mem_rw(file, buf, count, ppos, 0);
}

static ssize_t mem_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    return mem_rw(file, (char __user *)buf, count, ppos, 1);
}

// Shared with the other address-keyed files; positions are addresses here and are not bounded.
loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
    switch (orig) {
    case 0:
        file->f_pos = offset;
        break;
    case 1:
        file->f_pos += offset;
        break;
    default:
        return -EINVAL;
    }
    return file->f_pos;
}

const struct file_operations proc_mem_operations = {
    .llseek = mem_lseek,
    .read = mem_read,
    .write = mem_write,
    .open = mem_open,
    .release = mem_release,
};

// ------------------------------------------------------- core dump filter

#define MMF_DUMP_FILTER_SHIFT 2
// The nine filter bits sit at flags bits 2 to 10; a write of 0x23 sets flags bits 2, 3 and 7 and
// clears the rest of those nine.
#define MMF_DUMP_FILTER_BITS 9

static ssize_t proc_coredump_filter_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    struct mm_struct *mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm)
        return 0;
    char buffer[13];
    // Shows the nine bits shifted back down, as at least eight hex digits.
    size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%08lx\n",
                                  (mm->flags & MMF_DUMP_FILTER_MASK) >> MMF_DUMP_FILTER_SHIFT);
    mmput(mm);
    return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t proc_coredump_filter_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    unsigned int val;
    // Base 0 accepts decimal, 0x hex and leading-zero octal; bad text fails before any task is
    // looked at.
    int err = kstrtouint_from_user(buf, count, 0, &val);
    if (err < 0)
        return err;
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    struct mm_struct *mm = get_task_mm(task);
    put_task_struct(task);
    // Unlike the read, a missing address space is an error here, since there is nothing to store
    // the bits in.
    if (!mm)
        return -ESRCH;
    // Bit by bit: the dumpable mode in the low bits stays as it is.
    for (unsigned int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
        if (val & (1u << i))
            set_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
        else
            clear_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->flags);
    }
    mmput(mm);
    // The whole write counts as consumed.
    return (ssize_t)count;
}

const struct file_operations proc_coredump_filter_operations = {
    .llseek = generic_file_llseek,
    .read = proc_coredump_filter_read,
    .write = proc_coredump_filter_write,
};

// -------------------------------------------------------- out of memory

int proc_oom_score(struct seq_file *m, struct pid_namespace *, struct pid *, struct task_struct *task)
{
    // The score is the badness as a share of RAM plus swap, in thousandths: badness 2500 of 10000
    // total pages gives 250.
    unsigned long totalpages = totalram_pages + (&total_swap_pages ? (unsigned long)total_swap_pages : 0);
    unsigned long points = 0;
    // Without oom_badness linked the score stays 0 and the absence is reported.
    if (oom_badness)
        points = oom_badness(task, nullptr, nullptr, totalpages) * 1000 / totalpages;
    else
        call_missing("oom_badness: the out-of-memory score");
    seq_printf(m, "%lu\n", points);
    return 0;
}

// Serialises writers of both adjustment files, so the check against the current value and the
// spread to other processes happen as one step.
static DEFINE_MUTEX(oom_adj_mutex);

// A thread of the group that still has an address space, locked; none
// once every thread has let go of it.
static struct task_struct *find_lock_task_mm(struct task_struct *p) __no_thread_safety_analysis
{
    // The returned thread is still locked with task_lock and the caller must task_unlock it; the
    // RCU read lock is released either way.
    struct task_struct *t;
    rcu_read_lock();
    for_each_thread(p, t) {
        task_lock(t);
        if (t->mm) {
            rcu_read_unlock();
            return t;
        }
        task_unlock(t);
    }
    rcu_read_unlock();
    return nullptr;
}

static bool process_shares_mm(struct task_struct *p, struct mm_struct *mm)
{
    struct task_struct *t;
    for_each_thread(p, t) {
        // Threads of a group share one address space, so the first thread that still has one
        // decides; a group with none shares nothing.
        if (READ_ONCE(t->mm))
            return t->mm == mm;
    }
    return false;
}

static int __set_oom_adj(struct file *file, int oom_adj, bool legacy) __no_thread_safety_analysis
{
    struct mm_struct *mm = nullptr;
    int err = 0;
    mutex_lock(&oom_adj_mutex);
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task) {
        mutex_unlock(&oom_adj_mutex);
        return -ESRCH;
    }
    if (legacy) {
        // Legacy writes may not lower the value below its current setting without
        // CAP_SYS_RESOURCE; new-style writes may not go below oom_score_adj_min.
        if (oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
            err = -EACCES;
            goto out;
        }
        int me = task_pid_nr(current);
        int it = task_pid_nr(task);
        pr_warn_once("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
                     current->comm, me, it, it);
    } else if ((short)oom_adj < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
        err = -EACCES;
        goto out;
    }
    // A vfork child still borrows its parent's address space: it keeps its
    // own adjustment, and its parent's is not spread through it.
    if (!task->vfork_done) {
        struct task_struct *p = find_lock_task_mm(task);
        if (p) {
            // Only an address space with more than one user can be shared by another process;
            // raising mm_count holds the structure after task_unlock until the mmdrop below.
            if (atomic_read(&p->mm->mm_users) > 1) {
                mm = p->mm;
                atomic_inc(&mm->mm_count);
            }
            task_unlock(p);
        }
    }
    {
    // Checked against the initial user namespace without an audit record; only then does a
    // new-style write also move the floor oom_score_adj_min.
    bool resource_override = ns_capable_noaudit(&init_user_ns, CAP_SYS_RESOURCE);
    task->signal->oom_score_adj = (short)oom_adj;
    if (!legacy && resource_override)
        task->signal->oom_score_adj_min = (short)oom_adj;
    if (mm) {
        struct task_struct *p;
        rcu_read_lock();
        for_each_process(p) {
            // Skips the target's own group, kernel threads, the process with tgid 1, and vfork
            // children, which keep their own adjustment.
            if (same_thread_group(task, p) || (p->flags & PF_KTHREAD) || p->tgid == 1)
                continue;
            if (p->vfork_done || !process_shares_mm(p, mm))
                continue;
            pr_info("updating oom_score_adj for %d (%s) from %d to %d because it shares mm with %d (%s). "
                    "Report if this is unexpected.\n",
                    task_pid_nr(p), p->comm, p->signal->oom_score_adj, oom_adj, task_pid_nr(task), task->comm);
            p->signal->oom_score_adj = (short)oom_adj;
            if (!legacy && resource_override)
                p->signal->oom_score_adj_min = (short)oom_adj;
        }
        rcu_read_unlock();
        mmdrop(mm);
    }
    }
out:
    mutex_unlock(&oom_adj_mutex);
    put_task_struct(task);
    return err;
}

// At most 12 characters of the writer's text, parsed as an integer.
static int oom_parse(const char __user *buf, size_t *count, int *value)
{
    // Zeroed so the text stays terminated: at most 12 bytes are copied, and *count shrinks to
    // match, so a longer write reports only 12 bytes consumed.
    char buffer[13] = {};
    if (*count > sizeof(buffer) - 1)
        *count = sizeof(buffer) - 1;
    if (copy_from_user(buffer, buf, *count))
        return -EFAULT;
    // Surrounding spaces and a trailing newline are stripped first, so text such as " -500" with a
    // newline parses as -500.
    return kstrtoint(strstrip(buffer), 0, value);
}

static ssize_t oom_adj_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    int adj = task->signal->oom_score_adj;
    // Maps back to the old scale with truncating division: -1000 gives -17, 0 gives 0, and 470
    // gives 470 × 17 / 1000 = 7.
    int oom_adj = adj == OOM_SCORE_ADJ_MAX ? OOM_ADJUST_MAX : adj * -OOM_DISABLE / OOM_SCORE_ADJ_MAX;
    put_task_struct(task);
    char buffer[13];
    size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
    return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t oom_adj_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    int oom_adj;
    int err = oom_parse(buf, &count, &oom_adj);
    if (err)
        return err;
    // The range is checked on the old scale before conversion; 8 then becomes 8 × 1000 / 17 = 470,
    // while 15 maps straight to 1000.
    if (oom_adj < OOM_DISABLE || oom_adj > OOM_ADJUST_MAX)
        return -EINVAL;
    // The old scale runs from -17 to 15; its top means "kill first".
    if (oom_adj == OOM_ADJUST_MAX)
        oom_adj = OOM_SCORE_ADJ_MAX;
    else
        oom_adj = (oom_adj * OOM_SCORE_ADJ_MAX) / -OOM_DISABLE;
    // Legacy mode leaves the floor oom_score_adj_min alone.
    err = __set_oom_adj(file, oom_adj, true);
    return err ? err : (ssize_t)count;
}

const struct file_operations proc_oom_adj_operations = {
    .llseek = generic_file_llseek,
    .read = oom_adj_read,
    .write = oom_adj_write,
};

static ssize_t oom_score_adj_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ESRCH;
    short adj = task->signal->oom_score_adj;
    put_task_struct(task);
    char buffer[13];
    size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%hd\n", adj);
    return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t oom_score_adj_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
    int adj;
    int err = oom_parse(buf, &count, &adj);
    if (err)
        return err;
    // Values outside -1000 to 1000 are refused before any task lookup.
    if (adj < OOM_SCORE_ADJ_MIN || adj > OOM_SCORE_ADJ_MAX)
        return -EINVAL;
    err = __set_oom_adj(file, adj, false);
    return err ? err : (ssize_t)count;
}

const struct file_operations proc_oom_score_adj_operations = {
    .llseek = default_llseek,
    .read = oom_score_adj_read,
    .write = oom_score_adj_write,
};

} // extern "C"
