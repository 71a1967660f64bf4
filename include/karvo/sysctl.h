#pragma once
// Run-time tunables under the sys directory of proc: one entry per file.
// Only what is used so far is declared here; the standard handlers are weak
// until the sysctl code is linked in.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct ctl_table;
typedef int proc_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                         loff_t *ppos);

struct ctl_table {
    const char *name;
    void *data;
    int max_len;
    umode_t mode;
    struct ctl_table *child;
    proc_handler *handler;
    void *poll;
    void *lower_bound;
    void *upper_bound;
};

__BEGIN_DECLS
int proc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                  loff_t *ppos) __weak;
int proc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                         loff_t *ppos) __weak;
__END_DECLS
