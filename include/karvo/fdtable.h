#pragma once
// Descriptor tables: the numbers a task reaches its open files by.  Lookups
// read the slots without a lock; a replaced table and a released file stay
// readable until an RCU-sched grace period has passed.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/rcupdate.h>
#include <karvo/spinlock_types.h>
#include <karvo/types.h>
#include <karvo/wait.h>

struct file;
struct task_struct;

#define NR_OPEN_DEFAULT 32 // bits per word: the inline table is one bitmap word

struct fdtable {
    unsigned int max_fds;   // a multiple of 32
    struct file **fd;
    unsigned long *close_on_exec;
    unsigned long *open_fds;
    unsigned long *full_fds_bits; // bit w: word w of open_fds is all ones
    struct rcu_head rcu;
};

struct files_struct {
    atomic_t count;
    bool resize_in_progress;
    wait_queue_head_t resize_wait;
    struct fdtable *fdt;
    struct fdtable fdtab;
    spinlock_t file_lock __attribute__((aligned(32))); // bitmaps, next_fd, slot writers, replacement
    unsigned int next_fd; // no descriptor below it is free
    unsigned long close_on_exec_init[1];
    unsigned long open_fds_init[1];
    unsigned long full_fds_bits_init[1];
    struct file *fd_array[NR_OPEN_DEFAULT];
};

__BEGIN_DECLS
extern struct files_struct init_files;
extern unsigned int sysctl_nr_open;
extern unsigned int sysctl_nr_open_min;
extern unsigned int sysctl_nr_open_max;

int __alloc_fd(struct files_struct *files, unsigned start, unsigned end, unsigned flags);
void __fd_install(struct files_struct *files, unsigned int fd, struct file *file);
int __close_fd(struct files_struct *files, unsigned int fd);
int expand_files(struct files_struct *files, unsigned int nr);
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
struct files_struct *get_files_struct(struct task_struct *task);
void put_files_struct(struct files_struct *files);
void reset_files_struct(struct files_struct *files);
void exit_files(struct task_struct *tsk);
void do_close_on_exec(struct files_struct *files);
int iterate_fd(struct files_struct *files, unsigned n, int (*f)(const void *, struct file *, unsigned),
               const void *p);
int replace_fd(unsigned fd, struct file *file, unsigned flags);
__END_DECLS

static inline struct fdtable *files_fdtable(struct files_struct *files)
{
    return rcu_dereference_raw(files->fdt);
}

// The file in slot fd, or null; the caller is in an RCU-sched section or
// holds file_lock.
static inline struct file *__fcheck_files(struct files_struct *files, unsigned int fd)
{
    struct fdtable *fdt = files_fdtable(files);
    if (fd < fdt->max_fds)
        return READ_ONCE(fdt->fd[fd]);
    return nullptr;
}

static inline bool fd_is_open(unsigned int fd, const struct fdtable *fdt)
{
    return fdt->open_fds[fd / 32] & (1UL << (fd % 32));
}
