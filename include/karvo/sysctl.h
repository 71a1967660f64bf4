#pragma once
// Run-time tunables under the sys directory of proc: one entry per file.
// Callers outside the sysctl code keep weak declarations, so that images
// without it still link.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/rbtree.h>
#include <karvo/types.h>
#include <karvo/wait.h>

struct completion;
struct ctl_table;
struct ctl_table_root;
struct ctl_table_set;
struct ctl_dir;
typedef int proc_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                         loff_t *ppos);

// Bumped on every change notice; a poller that saw another value is woken.
struct ctl_table_poll {
    atomic_t event;
    wait_queue_head_t wait;
};

struct ctl_table {
    const char *name;
    void *data;
    int max_len;
    umode_t mode;
    struct ctl_table *child;
    proc_handler *handler;
    struct ctl_table_poll *poll;
    void *lower_bound;
    void *upper_bound;
};

// One row of a registration, placed in its directory's tree.
struct ctl_node {
    struct rb_node rb;
    struct ctl_table_header *header;
};

// The registration record of one flat array.  All counts and `unregistering`
// are under sysctl_lock.
struct ctl_table_header {
    union {
        struct {
            struct ctl_table *table;
            int use_count;
            int ref_count;
            int reg_count;
            struct completion *unregistering;
        };
        struct callback_head rcu; // once the last reference is gone
    };
    struct ctl_table *table_to_free;
    struct ctl_table_root *root;
    struct ctl_table_set *set;
    struct ctl_dir *parent;
    struct ctl_node *nodes;
};

struct ctl_dir {
    struct ctl_table_header header;
    struct rb_root entries;
};

struct ctl_table_set {
    int (*is_seen)(struct ctl_table_set *set);
    struct ctl_dir dir;
};

struct ctl_table_root {
    struct ctl_table_set default_set;
    struct ctl_table_set *(*lookup)(struct ctl_table_root *root);
    void (*set_ownership)(struct ctl_table_header *head, struct ctl_table *table, uid_t *uid, gid_t *gid);
    int (*permissions)(struct ctl_table_header *head, struct ctl_table *table);
};

// One component of a registration path; an entry without a name ends it.
struct ctl_path {
    const char *procname;
};

#define DEFINE_CTL_TABLE_POLL(name) \
    struct ctl_table_poll name = { ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(name.wait) }

__BEGIN_DECLS
int proc_dostring(struct ctl_table *, int, void __user *, size_t *, loff_t *) __weak;
int proc_dointvec(struct ctl_table *, int, void __user *, size_t *, loff_t *) __weak;
int proc_douintvec(struct ctl_table *, int, void __user *, size_t *, loff_t *) __weak;
int proc_dointvec_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *) __weak;
int proc_dointvec_jiffies(struct ctl_table *, int, void __user *, size_t *, loff_t *) __weak;
int proc_dointvec_userhz_jiffies(struct ctl_table *, int, void __user *, size_t *, loff_t *) __weak;
int proc_dointvec_ms_jiffies(struct ctl_table *, int, void __user *, size_t *, loff_t *) __weak;
int proc_doulongvec_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *) __weak;
int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *) __weak;
int proc_do_large_bitmap(struct ctl_table *, int, void __user *, size_t *, loff_t *) __weak;

struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table) __weak;
struct ctl_table_header *register_sysctl_table(struct ctl_table *table) __weak;
struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table) __weak;
void unregister_sysctl_table(struct ctl_table_header *header) __weak;
struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
                                                 struct ctl_table *table) __weak;
struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set, const struct ctl_path *path,
                                                 struct ctl_table *table) __weak;
void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
                      int (*is_seen)(struct ctl_table_set *)) __weak;
void retire_sysctl_set(struct ctl_table_set *set) __weak;
void proc_sys_poll_notify(struct ctl_table_poll *poll) __weak;
extern int sysctl_writes_strict;
__END_DECLS
