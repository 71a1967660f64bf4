// The kernel's root sysctl tables "kernel", "vm", "fs", "debug" and "dev".
// The variables and special handlers belong to their subsystems and are
// reached through weak references: a row whose owner is not in the image is
// left out when the tables are registered.
#include <karvo/bitops.h>
#include <karvo/capability.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/sysctl.h>
#include <karvo/uaccess.h>

extern "C" {

// Defined in kernel/sysctl.cpp; declared here for the table rows and the standard-handler check.
int proc_dointvec_minmax_sysadmin(struct ctl_table *, int, void __user *, size_t *, loff_t *);
// Weak: its address is null when it is absent, which proc_taint checks before calling it.
void add_taint(unsigned flag, int lockdep_ok) __weak;

// Variables of other subsystems (weak: absent owners drop their rows).
extern unsigned int sysctl_sched_child_runs_first __weak;
extern unsigned int sysctl_sched_rt_period __weak;
extern int sysctl_sched_rt_runtime __weak;
extern int sched_rr_timeslice __weak;
extern int panic_timeout __weak;
extern int print_fatal_signals __weak;
extern char uevent_helper[] __weak;
extern int overflowuid __weak;
extern int overflowgid __weak;
extern int pid_max __weak;
extern int pid_max_min __weak;
extern int pid_max_max __weak;
extern int panic_on_oops __weak;
extern int console_printk[4] __weak;
extern int printk_delay_msec __weak;
extern int kptr_restrict __weak;
extern int dmesg_restrict __weak;
extern char devkmsg_log_str[] __weak;
extern int randomize_va_space __weak;
extern int max_lock_depth __weak;
extern int panic_on_warn __weak;
extern unsigned long tainted_mask __weak;
extern int sysctl_overcommit_memory __weak;
extern int sysctl_overcommit_ratio __weak;
extern unsigned long sysctl_overcommit_kbytes __weak;
extern int sysctl_lowmem_reserve_ratio[] __weak;
extern int sysctl_drop_caches __weak;
extern int min_free_kbytes __weak;
extern int watermark_scale_factor __weak;
extern int percpu_pagelist_fraction __weak;
extern int sysctl_max_map_count __weak;
extern int sysctl_vfs_cache_pressure __weak;
extern int sysctl_legacy_va_layout __weak;
extern int sysctl_stat_interval __weak;
extern unsigned long dac_mmap_min_addr __weak;
extern unsigned long sysctl_user_reserve_kbytes __weak;
extern unsigned long sysctl_admin_reserve_kbytes __weak;
extern unsigned int sysctl_nr_open __weak;
extern int sysctl_protected_symlinks __weak;
extern int sysctl_protected_hardlinks __weak;
extern unsigned int sysctl_mount_max __weak;
extern int show_unhandled_signals __weak;

// A handler missing from the image has a null address, and sysctl_drop_absent_rows then drops its
// row.
proc_handler sched_rt_handler __weak;
proc_handler sched_rr_handler __weak;
proc_handler sysctl_max_threads __weak;
proc_handler drop_caches_sysctl_handler __weak;
proc_handler min_free_kbytes_sysctl_handler __weak;
proc_handler watermark_scale_factor_sysctl_handler __weak;
proc_handler percpu_pagelist_fraction_sysctl_handler __weak;
proc_handler lowmem_reserve_ratio_sysctl_handler __weak;
proc_handler vmstat_refresh __weak;
proc_handler mmap_min_addr_handler __weak;
proc_handler devkmsg_sysctl_set_loglvl __weak;

// Rows store these bounds by address, and the row's handler reads them through its own element
// type; the int handlers read them as int.
static int zero = 0;
static int one = 1;
static int two = 2;
static int four = 4;
static int neg_one = -1;
static int one_thousand = 1000;
static int ten_thousand = 10000;
static int maxolduid = 65535;
static int minolduid = 0;
static int nr_open_min = 32;
static int nr_open_max = 1073741792;
static unsigned int mount_max_min = 1;

// "tainted": reads the flags as one number; a write adds its set bits and
// never clears one.
static int proc_taint(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    // Reads need no capability; writes need CAP_SYS_ADMIN.
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    // A missing weak tainted_mask has a null address and reads as 0.
    unsigned long tmptaint = &tainted_mask ? tainted_mask : 0;
    // A copy of the row points the standard unsigned long handler at a local with no bounds, so it
    // parses and prints the value without touching the mask.
    struct ctl_table t = *table;
    t.data = &tmptaint;
    t.max_len = sizeof(tmptaint);
    t.lower_bound = t.upper_bound = nullptr;
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    // Read or parse failures end here. After a write, tmptaint holds the written number, or the
    // current mask when the number was skipped.
    if (err < 0 || !write)
        return err;
    // Each set bit is added on its own, and the loop ends once no higher bit is set: writing 5
    // adds bits 0 and 2. Writing 0 changes nothing.
    for (unsigned i = 0; i < BITS_PER_LONG && tmptaint >> i; i++) {
        if (!((tmptaint >> i) & 1))
            continue;
        // add_taint is used when it is present; otherwise the bit goes straight into tainted_mask,
        // and with neither, nothing is recorded.
        if (add_taint)
            add_taint(i, 0);
        else if (&tainted_mask)
            tainted_mask |= 1ul << i;
    }
    return err;
}

// Fields a row does not name stay zero, so ROW leaves both bounds null and its handler unbounded;
// ROW_MM sets them.
#define ROW(n, d, len, m, h) { .name = n, .data = d, .max_len = len, .mode = m, .handler = h }
#define ROW_MM(n, d, len, m, h, lo, hi) \
    { .name = n, .data = d, .max_len = len, .mode = m, .handler = h, .lower_bound = lo, .upper_bound = hi }

// Each table ends with an empty row, whose null name stops every walk over it. Rows with null
// data, such as "tainted" and "threads-max", survive sysctl_drop_absent_rows only because their
// handlers are not standard ones; proc_taint supplies its own data. The sysctl_writes_strict row
// is bounded to its three modes.
static struct ctl_table kern_table[] = {
    ROW("sched_child_runs_first", &sysctl_sched_child_runs_first, sizeof(unsigned int), 0644, proc_dointvec),
    ROW("sched_rt_period_us", &sysctl_sched_rt_period, sizeof(unsigned int), 0644, sched_rt_handler),
    ROW("sched_rt_runtime_us", &sysctl_sched_rt_runtime, sizeof(int), 0644, sched_rt_handler),
    ROW("sched_rr_timeslice_ms", &sched_rr_timeslice, sizeof(int), 0644, sched_rr_handler),
    ROW("panic", &panic_timeout, sizeof(int), 0644, proc_dointvec),
    ROW("tainted", nullptr, sizeof(long), 0644, proc_taint),
    ROW_MM("sysctl_writes_strict", &sysctl_writes_strict, sizeof(int), 0644, proc_dointvec_minmax, &neg_one, &one),
    ROW("print-fatal-signals", &print_fatal_signals, sizeof(int), 0644, proc_dointvec),
    ROW("hotplug", uevent_helper, 256, 0644, proc_dostring),
    ROW("threads-max", nullptr, sizeof(int), 0644, sysctl_max_threads),
    ROW_MM("overflowuid", &overflowuid, sizeof(int), 0644, proc_dointvec_minmax, &minolduid, &maxolduid),
    ROW_MM("overflowgid", &overflowgid, sizeof(int), 0644, proc_dointvec_minmax, &minolduid, &maxolduid),
    ROW_MM("pid_max", &pid_max, sizeof(int), 0644, proc_dointvec_minmax, &pid_max_min, &pid_max_max),
    ROW("panic_on_oops", &panic_on_oops, sizeof(int), 0644, proc_dointvec),
    ROW("printk", &console_printk, 4 * sizeof(int), 0644, proc_dointvec),
    ROW_MM("printk_delay", &printk_delay_msec, sizeof(int), 0644, proc_dointvec_minmax, &zero, &ten_thousand),
    ROW("printk_devkmsg", devkmsg_log_str, 10, 0644, devkmsg_sysctl_set_loglvl),
    ROW_MM("dmesg_restrict", &dmesg_restrict, sizeof(int), 0644, proc_dointvec_minmax_sysadmin, &zero, &one),
    ROW_MM("kptr_restrict", &kptr_restrict, sizeof(int), 0644, proc_dointvec_minmax_sysadmin, &zero, &two),
    ROW("randomize_va_space", &randomize_va_space, sizeof(int), 0644, proc_dointvec),
    ROW("max_lock_depth", &max_lock_depth, sizeof(int), 0644, proc_dointvec),
    ROW_MM("panic_on_warn", &panic_on_warn, sizeof(int), 0644, proc_dointvec_minmax, &zero, &one),
    {},
};

// Bounds given to special handlers such as drop_caches_sysctl_handler are read by those handlers,
// not here. stat_refresh has no data and mode 0600.
static struct ctl_table vm_table[] = {
    ROW_MM("overcommit_memory", &sysctl_overcommit_memory, sizeof(int), 0644, proc_dointvec_minmax, &zero, &two),
    ROW("overcommit_ratio", &sysctl_overcommit_ratio, sizeof(int), 0644, proc_dointvec),
    ROW("overcommit_kbytes", &sysctl_overcommit_kbytes, sizeof(unsigned long), 0644, proc_doulongvec_minmax),
    ROW("lowmem_reserve_ratio", &sysctl_lowmem_reserve_ratio, sizeof(int), 0644,
        lowmem_reserve_ratio_sysctl_handler),
    ROW_MM("drop_caches", &sysctl_drop_caches, sizeof(int), 0644, drop_caches_sysctl_handler, &one, &four),
    ROW_MM("min_free_kbytes", &min_free_kbytes, sizeof(int), 0644, min_free_kbytes_sysctl_handler, &zero, nullptr),
    ROW_MM("watermark_scale_factor", &watermark_scale_factor, sizeof(int), 0644,
           watermark_scale_factor_sysctl_handler, &one, &one_thousand),
    ROW_MM("percpu_pagelist_fraction", &percpu_pagelist_fraction, sizeof(int), 0644,
           percpu_pagelist_fraction_sysctl_handler, &zero, nullptr),
    ROW_MM("max_map_count", &sysctl_max_map_count, sizeof(int), 0644, proc_dointvec_minmax, &zero, nullptr),
    ROW("vfs_cache_pressure", &sysctl_vfs_cache_pressure, sizeof(int), 0644, proc_dointvec),
    ROW("legacy_va_layout", &sysctl_legacy_va_layout, sizeof(int), 0644, proc_dointvec),
    ROW("stat_interval", &sysctl_stat_interval, sizeof(int), 0644, proc_dointvec_jiffies),
    ROW("stat_refresh", nullptr, 0, 0600, vmstat_refresh),
    ROW("mmap_min_addr", &dac_mmap_min_addr, sizeof(unsigned long), 0644, mmap_min_addr_handler),
    ROW("user_reserve_kbytes", &sysctl_user_reserve_kbytes, sizeof(unsigned long), 0644, proc_doulongvec_minmax),
    ROW("admin_reserve_kbytes", &sysctl_admin_reserve_kbytes, sizeof(unsigned long), 0644,
        proc_doulongvec_minmax),
    {},
};

// overflowuid and overflowgid also appear under kernel; both rows point at the same variables, so
// a write through either changes what both show. nr_open and mount-max are unsigned ints behind
// the bounded int handler, so values above INT_MAX cannot be written.
static struct ctl_table fs_table[] = {
    ROW_MM("nr_open", &sysctl_nr_open, sizeof(unsigned int), 0644, proc_dointvec_minmax, &nr_open_min,
           &nr_open_max),
    ROW_MM("overflowuid", &overflowuid, sizeof(int), 0644, proc_dointvec_minmax, &minolduid, &maxolduid),
    ROW_MM("overflowgid", &overflowgid, sizeof(int), 0644, proc_dointvec_minmax, &minolduid, &maxolduid),
    ROW_MM("protected_symlinks", &sysctl_protected_symlinks, sizeof(int), 0600, proc_dointvec_minmax, &zero, &one),
    ROW_MM("protected_hardlinks", &sysctl_protected_hardlinks, sizeof(int), 0600, proc_dointvec_minmax, &zero,
           &one),
    ROW_MM("mount-max", &sysctl_mount_max, sizeof(unsigned int), 0644, proc_dointvec_minmax, &mount_max_min,
           nullptr),
    {},
};

static struct ctl_table debug_table[] = {
    ROW("exception-trace", &show_unhandled_signals, sizeof(int), 0644, proc_dointvec),
    {},
};

// An empty directory holding only the terminator.
static struct ctl_table dev_table[] = {
    {},
};

// Directory rows carry children instead of data or a handler.
static struct ctl_table sysctl_base_table[] = {
    { .name = "kernel", .mode = 0555, .child = kern_table },
    { .name = "vm", .mode = 0555, .child = vm_table },
    { .name = "fs", .mode = 0555, .child = fs_table },
    { .name = "debug", .mode = 0555, .child = debug_table },
    { .name = "dev", .mode = 0555, .child = dev_table },
    {},
};

// Drops the rows whose handler, or whose variable behind a standard
// handler, is not in this image, so that the rest registers.
static void sysctl_drop_absent_rows(struct ctl_table *table)
{
    // Compacts the table in place: out trails row, kept rows move forward in order, and a new
    // terminator follows the last kept row. Rows A, B, C with B absent become A, C, {}. Only the
    // six listed handlers count as standard, so a row with any other present handler is kept even
    // when its data is absent.
    struct ctl_table *out = table;
    for (struct ctl_table *row = table; row->name; row++) {
        bool standard = row->handler == proc_dointvec || row->handler == proc_dointvec_minmax ||
                        row->handler == proc_dostring || row->handler == proc_doulongvec_minmax ||
                        row->handler == proc_dointvec_jiffies || row->handler == proc_dointvec_minmax_sysadmin;
        // Directory rows have no handler, so this must run on child tables only, never on
        // sysctl_base_table itself.
        if (!row->handler || (standard && !row->data))
            continue;
        *out++ = *row;
    }
    *out = {};
}

void __init sysctl_init(void)
{
    // Absent rows must be dropped before registration, which receives the tables as they are.
    for (struct ctl_table *dir = sysctl_base_table; dir->name; dir++)
        sysctl_drop_absent_rows(dir->child);
    // A null result is only logged; the function returns either way.
    if (!register_sysctl_table(sysctl_base_table))
        pr_err("sysctl: the kernel's base tables did not register\n");
}

} // extern "C"
