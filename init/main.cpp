// The start of the kernel on the boot CPU: every subsystem is brought up in
// a fixed order with interrupts off, then the boot thread hands over to the
// first processes and becomes CPU 0's idle task.
//
// The kernel is assembled subsystem by subsystem, so a step whose subsystem
// is not in this image yet is skipped: its function is declared weak here
// (a weak symbol nobody defines is 0) and start_step_missing names it once
// in the boot log.  A subsystem that lands makes its step run.
#include <asm/bootinfo.h>
#include <asm/current.h>
#include <asm/cpu.h>
#include <asm/irqflags.h>
#include <asm/traps.h>
#include <karvo/bootmem.h>
#include <karvo/completion.h>
#include <karvo/cpuhotplug.h>
#include <karvo/cred.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/kallsyms.h>
#include <karvo/kthread.h>
#include <karvo/list.h>
#include <karvo/mm_types.h>
#include <karvo/pid.h>
#include <karvo/preempt.h>
#include <karvo/sched.h>
#include <karvo/smpboot.h>
#include <karvo/bug.h>
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/err.h>
#include <karvo/extable.h>
#include <karvo/fcntl.h>
#include <karvo/fs_struct.h>
#include <karvo/init.h>
#include <karvo/moduleparam.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/string.h>
#include <karvo/types.h>

#include "boot_params.h"

struct task_struct;
struct zonelist;
struct pglist_data;
struct zone;
struct pid_namespace;

// The steps of other subsystems.
extern "C" {
// Processes, credentials, signals, keys and control groups.
extern struct task_struct init_task __weak;
extern struct mm_struct init_mm __weak;
void cgroup_init_early(void) __weak;
void cgroup_init(void) __weak;
void key_init(void) __weak;
void signals_init(void) __weak;
void cpuset_init(void) __weak;

// CPU hot-plug and cross-CPU calls.
void setup_nr_cpu_ids(void) __weak;
void call_function_init(void) __weak;
void smp_prepare_boot_cpu(void) __weak;

// Physical memory.
void setup_per_cpu_areas(void) __weak;
void build_all_zonelists(struct pglist_data *pgdat, struct zone *zone) __weak;
void page_alloc_init(void) __weak;
void mem_init(void) __weak;
void kmem_cache_init(void) __weak;
void kmem_cache_init_late(void) __weak;
void percpu_init_late(void) __weak;
void vmalloc_init(void) __weak;
void setup_per_cpu_pageset(void) __weak;

// The log from NMI context and the console layer.
void printk_nmi_init(void) __weak;
void console_init(void) __weak;

// VFS, address spaces, buffers, procfs.
void vfs_caches_init_early(void) __weak;
void vfs_caches_init(void) __weak;
void anon_vma_init(void) __weak;
void buffer_init(void) __weak;
void pagecache_init(void) __weak;
void proc_root_init(void) __weak;
void nsfs_init(void) __weak;

// Scheduler.
void sched_init(void) __weak;
void sched_clock_init(void) __weak;
void init_idle_bootup_task(struct task_struct *idle) __weak;
void cpu_startup_entry(int state) __weak;

// Library.
void idr_init_cache(void) __weak;
void radix_tree_init(void) __weak;

// Interrupts, deferred work and RCU.
void workqueue_init_early(void) __weak;
void rcu_init(void) __weak;
void rcu_scheduler_starting(void) __weak;
int early_irq_init(void) __weak;
void init_IRQ(void) __weak;
void softirq_init(void) __weak;

// Time.
void tick_init(void) __weak;
void init_timers(void) __weak;
void hrtimers_init(void) __weak;
void timekeeping_init(void) __weak;
void sched_clock_postinit(void) __weak;

// Delay calibration.
void calibrate_delay(void) __weak;
extern unsigned long loops_per_jiffy __weak;

// Processes, kernel threads and the per-CPU threads.  The process code is
// always in the kernel; these declarations only let an image without it
// (the bare test images) link this file.
void pidhash_init(void) __weak;
void pidmap_init(void) __weak;
void cred_init(void) __weak;
void fork_init(void) __weak;
void proc_caches_init(void) __weak;
void boot_cpu_state_init(void) __weak;
void set_task_stack_end_magic(struct task_struct *tsk) __weak;
long kernel_thread(int (*fn)(void *), void *arg, unsigned long flags) __weak;
struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns) __weak;
struct pid *get_task_pid(struct task_struct *task, enum pid_type type) __weak;
extern struct pid_namespace init_pid_ns __weak;
int kthreadd(void *unused) __weak;
void idle_threads_init(void) __weak;
void cpuhp_threads_init(void) __weak;
void complete(struct completion *x) __weak;
void wait_for_completion(struct completion *x) __weak;

// What process 1 runs before the init calls and between their levels.
void smp_prepare_cpus(unsigned int max_cpus) __weak;
extern unsigned int setup_max_cpus __weak;
void workqueue_init(void) __weak;
void smp_init(void) __weak;
void sched_init_smp(void) __weak;
void page_alloc_init_late(void) __weak;
void cpuset_init_smp(void) __weak;
int shmem_init(void) __weak;
void driver_init(void) __weak;
void init_irq_proc(void) __weak;
void usermodehelper_enable(void) __weak;
void random_int_secret_init(void) __weak;
void async_synchronize_full(void) __weak;
void free_initmem(void) __weak;
void flush_delayed_fput(void) __weak;
long SyS_open(const char __user *filename, int flags, umode_t mode) __weak;
long sys_dup(unsigned int fildes) __weak;
long SyS_access(const char __user *filename, int mode) __weak;
void prepare_namespace(void) __weak;
void load_default_modules(void) __weak;
int do_execve(struct filename *filename, const char __user *const __user *argv,
              const char __user *const __user *envp) __weak;
struct filename *getname_kernel(const char *name) __weak;

void rcu_end_inkernel_boot(void) __weak;
s64 ktime_get(void) __weak;

// The test build's suites (tests/kernel).
void ktest_boot_end(void) __weak;
}


extern "C" {
// Written by kernel_entry before .bss is cleared, hence in init data.
u32 qbf_handle __section(".init.data") = 0;
u32 qbf_entry __section(".init.data") = 0;
u32 qbf_seal __section(".init.data") = 0;

// Booting until process 1 is about to start the first program.
enum system_states system_state;

char boot_command_line[COMMAND_LINE_SIZE] __initdata;
char *saved_command_line;
char *initcall_command_line;
char *static_command_line;

bool early_boot_irqs_disabled;
bool static_key_initialized;
void (*late_time_init)(void) __initdata;
struct task_struct *kthreadd_task;
struct pid *cad_pid;

extern const char karvo_banner[];
}

namespace {

// Where the command-line copies go while there is no boot memory to take
// them from.
char saved_line_static[COMMAND_LINE_SIZE];
char initcall_line_static[COMMAND_LINE_SIZE];
char static_line_static[COMMAND_LINE_SIZE];

#define STEP(fn, ...)                        \
    do {                                     \
        if (fn)                              \
            fn(__VA_ARGS__);                 \
        else                                 \
            start_step_missing(#fn);         \
    } while (0)

__init char *copy_command_line(const char *line, char *fallback)
{
    size_t len = strlen(line) + 1;
    char *copy = __alloc_bootmem ? (char *)__alloc_bootmem(len, 64, 16ul << 20) : fallback;
    memcpy(copy, line, len);
    return copy;
}

__init void setup_command_line(const char *command_line)
{
    if (!__alloc_bootmem)
        start_step_missing("__alloc_bootmem: the command-line copies are static");
    saved_command_line = copy_command_line(boot_command_line, saved_line_static);
    initcall_command_line = copy_command_line(boot_command_line, initcall_line_static);
    static_command_line = copy_command_line(command_line, static_line_static);
}

// Words no parameter takes go to init; those after "--" are init's
// arguments whatever they look like.
__init void parse_command_line(void)
{
    char *after_dashes = parse_args("Booting kernel", static_command_line, __start___param,
                                    (unsigned)(__stop___param - __start___param), -1, -1, nullptr,
                                    unknown_bootoption);
    if (!IS_ERR_OR_NULL(after_dashes))
        parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);
}

// Nothing to do on this architecture.
__init void smp_setup_processor_id(void)
{
}

__init void thread_stack_cache_init(void)
{
}

__init void arch_post_acpi_subsys_init(void)
{
}

__initdata DECLARE_COMPLETION(kthreadd_done);

// The init-call tables of each level, and the names of their parameter passes.
const initcall_t *const initcall_levels[] __initconst = {
    __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
    __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

const char *const initcall_level_names[] __initconst = {
    "early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

bool __init initcall_blacklisted(initcall_t fn)
{
    if (list_empty(&blacklisted_initcalls))
        return false;
    char fn_name[KSYM_SYMBOL_LEN];
    sprint_symbol_no_offset(fn_name, (unsigned long)fn);
    // A module name in brackets after the symbol is not part of the name.
    for (char *c = fn_name; *c; c++)
        if (*c == ' ')
            *c = '\0';
    struct blacklist_entry *entry;
    list_for_each_entry(entry, &blacklisted_initcalls, next) {
        if (!strcmp(fn_name, entry->buf)) {
            pr_debug("initcall %s blacklisted\n", fn_name);
            return true;
        }
    }
    return false;
}

__init int do_one_initcall_debug(initcall_t fn)
{
    printk(KERN_DEBUG "calling  %pF @ %i\n", fn, task_pid_nr(current));
    s64 calltime = ktime_get ? ktime_get() : 0;
    int ret = fn();
    s64 delta = (ktime_get ? ktime_get() : 0) - calltime;
    printk(KERN_DEBUG "initcall %pF returned %d after %lld usecs\n", fn, ret,
           (long long)((u64)delta >> 10));
    return ret;
}

__init void do_initcall_level(int level)
{
    strcpy(initcall_command_line, saved_command_line);
    parse_args(initcall_level_names[level], initcall_command_line, __start___param,
               (unsigned)(__stop___param - __start___param), level, level, nullptr, repair_env_string);
    for (const initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
        do_one_initcall(*fn);
}

__init void do_initcalls(void)
{
    for (int level = 0; level < (int)ARRAY_SIZE(initcall_levels) - 1; level++)
        do_initcall_level(level);
}

__init void do_pre_smp_initcalls(void)
{
    for (const initcall_t *fn = __initcall_start; fn < __initcall0_start; fn++)
        do_one_initcall(*fn);
}

// The per-CPU hot-plug threads and the idle tasks of the other CPUs, when
// there is no code yet to bring those CPUs up.
__init void smp_init_threads_only(void)
{
    start_step_missing("smp_init: the second CPU stays offline");
    STEP(idle_threads_init);
    STEP(cpuhp_threads_init);
}

// Set when the initial root had no /init and the step that mounts the
// real root is not in this image.
bool real_root_missing;

__init void kernel_init_freeable(void)
{
    wait_for_completion(&kthreadd_done);

    gfp_allowed_mask = __GFP_BITS_MASK;
    // Every memory node: there is one, and the task's node mask belongs to
    // the cpuset code.
    if (set_cpus_allowed_ptr)
        set_cpus_allowed_ptr(current, cpu_all_mask);
    cad_pid = get_task_pid(current, PIDTYPE_PID);

    if (smp_prepare_cpus && &setup_max_cpus)
        smp_prepare_cpus(setup_max_cpus);
    else
        start_step_missing("smp_prepare_cpus");
    STEP(workqueue_init);

    do_pre_smp_initcalls();

    if (smp_init)
        smp_init();
    else
        smp_init_threads_only();
    STEP(sched_init_smp);
    STEP(page_alloc_init_late);
    STEP(cpuset_init_smp);
    STEP(shmem_init);
    STEP(driver_init);
    STEP(init_irq_proc);
    STEP(usermodehelper_enable);
    do_initcalls();
    STEP(random_int_secret_init);

    // Descriptors 0, 1 and 2 of the first program: the console, or none.
    if (!SyS_open || SyS_open((const char __user *)"/dev/console", O_RDWR, 0) < 0)
        printk(KERN_ERR "Warning: unable to open an initial console.\n");
    if (sys_dup) {
        (void)sys_dup(0);
        (void)sys_dup(0);
    }

    if (!ramdisk_execute_command)
        ramdisk_execute_command = (char *)"/init";
    if (!SyS_access || SyS_access((const char __user *)ramdisk_execute_command, 0) != 0) {
        ramdisk_execute_command = nullptr;
        if (prepare_namespace) {
            prepare_namespace();
        } else {
            real_root_missing = true;
            start_step_missing("prepare_namespace");
        }
    }
    STEP(load_default_modules);
}

} // namespace

extern "C" {

void __init start_step_missing(const char *step)
{
    printk(KERN_DEBUG "start-up: %s is not in this image yet, skipped\n", step);
}

// Runs one init call and repairs what it left behind: the preemption count
// and the interrupt state.
int __init do_one_initcall(initcall_t fn)
{
    int count = preempt_count();
    if (initcall_blacklisted(fn))
        return -EPERM;
    int ret = initcall_debug ? do_one_initcall_debug(fn) : fn();

    char msgbuf[64];
    msgbuf[0] = 0;
    if (preempt_count() != count) {
        strlcpy(msgbuf, "preemption imbalance ", sizeof(msgbuf));
        current_thread_info()->preempt_count = count;
    }
    if (arch_irqs_disabled()) {
        strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
        arch_local_irq_enable();
    }
    WARN(msgbuf[0], "initcall %pF returned with %s\n", fn, msgbuf);
    return ret;
}

// The init sections are gone from here on: start_step_missing with them.
void step_missing_late(const char *step)
{
    printk(KERN_DEBUG "start-up: %s is not in this image yet, skipped\n", step);
}

#define LATE_STEP(fn)                    \
    do {                                 \
        if (fn)                          \
            fn();                        \
        else                             \
            step_missing_late(#fn);      \
    } while (0)

// Becomes the program at `init_filename` with init's arguments and
// environment; returns only when the exec failed.
int run_init_process(const char *init_filename)
{
    argv_init[0] = init_filename;
    if (!do_execve || !getname_kernel) {
        step_missing_late("do_execve: the first program");
        return -ENOEXEC;
    }
    return do_execve(getname_kernel(init_filename), (const char __user *const __user *)argv_init,
                     (const char __user *const __user *)envp_init);
}

int try_to_run_init_process(const char *init_filename)
{
    int ret = run_init_process(init_filename);
    if (ret && ret != -ENOENT)
        printk(KERN_ERR "Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
    return ret;
}

// Process 1: finishes the kernel's set-up with the scheduler running, then
// becomes the first program.
int kernel_init(void *unused)
{
    kernel_init_freeable();
    STEP(async_synchronize_full);
    LATE_STEP(free_initmem);
    printk(KERN_WARNING "This architecture does not have kernel memory protection.\n");
    system_state = SYSTEM_RUNNING;
    LATE_STEP(flush_delayed_fput);
    LATE_STEP(rcu_end_inkernel_boot);

    // Without a root filesystem, or when the real root should have been
    // mounted over the initial one by a step this image does not have yet,
    // the fall-backs would end in a panic over that missing step: until
    // then process 1 sleeps here.
    if (!current->fs || !current->fs->root.mnt || real_root_missing) {
        step_missing_late("the root filesystem: the first program");
        for (;;) {
            set_current_state(TASK_STATE_INTERRUPTIBLE);
            schedule();
        }
    }
    if (ramdisk_execute_command) {
        int ret = run_init_process(ramdisk_execute_command);
        if (!ret)
            return 0;
        printk(KERN_ERR "Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
    }
    if (execute_command) {
        int ret = run_init_process(execute_command);
        if (!ret)
            return 0;
        panic("Requested init %s failed (error %d).", execute_command, ret);
    }
    if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
        !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
        return 0;
    panic("No working init found.  Try passing init= option to kernel. "
          "See Karvo Documentation/admin-guide/init.rst for guidance.");
}

// The boot thread ends here: processes 1 and 2 are created, and the thread
// becomes CPU 0's idle task.
__noreturn noinline void rest_init(void)
{
    STEP(rcu_scheduler_starting);

    // A new task runs only once the scheduler can switch to it.
    if (wake_up_new_task && schedule && kernel_thread && kthreadd) {
        kernel_thread(kernel_init, nullptr, CLONE_FS);
        long pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
        rcu_read_lock();
        kthreadd_task = find_task_by_pid_ns((int)pid, &init_pid_ns);
        rcu_read_unlock();
        complete(&kthreadd_done);
    } else {
        start_step_missing("the scheduler: processes 1 and 2");
    }

    STEP(init_idle_bootup_task, current);
    STEP(schedule_preempt_disabled);
    if (cpu_startup_entry)
        cpu_startup_entry(CPUHP_ONLINE);
    start_step_missing("cpu_startup_entry: the boot CPU spins here");
    // A test build runs its suites as a late init call.  While process 1
    // does not run the init calls, the boot thread runs them here, where
    // its boot ends.
    if (ktest_boot_end)
        ktest_boot_end();
    for (;;)
        __asm__ __volatile__("" ::: "memory");
}

__noreturn void __init start_kernel(void)
{
    char *command_line;

    if (set_task_stack_end_magic)
        set_task_stack_end_magic(&init_task);
    else
        start_step_missing("set_task_stack_end_magic");
    smp_setup_processor_id();
    STEP(cgroup_init_early);

    arch_local_irq_disable();
    early_boot_irqs_disabled = true;

    boot_cpu_init();
    printk(KERN_NOTICE "%s", karvo_banner);
    setup_arch(&command_line);
    // The CPU mask lives in the initial address space's record, which the
    // address-space code defines; images without it go on.
    if (&init_mm)
        cpumask_clear(mm_cpumask(&init_mm));
    else
        start_step_missing("cpumask_clear(mm_cpumask(&init_mm))");
    setup_command_line(command_line);
    STEP(setup_nr_cpu_ids);
    STEP(setup_per_cpu_areas);
    STEP(boot_cpu_state_init);
    STEP(smp_prepare_boot_cpu);
    STEP(build_all_zonelists, nullptr, nullptr);
    STEP(page_alloc_init);

    printk(KERN_NOTICE "Kernel command line: %s\n", boot_command_line);
    parse_early_param();
    parse_command_line();
    static_key_initialized = true;

    setup_log_buf(0);
    STEP(pidhash_init);
    STEP(vfs_caches_init_early);
    sort_main_extable();
    STEP(trap_init);
    STEP(mem_init);
    STEP(kmem_cache_init);
    STEP(percpu_init_late);
    STEP(vmalloc_init);
    STEP(sched_init);

    if (WARN(!arch_irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
        arch_local_irq_disable();

    STEP(idr_init_cache);
    STEP(workqueue_init_early);
    STEP(rcu_init);
    STEP(radix_tree_init);
    STEP(early_irq_init);
    STEP(init_IRQ);
    STEP(tick_init);
    STEP(init_timers);
    STEP(hrtimers_init);
    STEP(softirq_init);
    STEP(timekeeping_init);
    time_init();
    STEP(sched_clock_postinit);
    STEP(printk_nmi_init);
    STEP(call_function_init);

    WARN(!arch_irqs_disabled(), "Interrupts were enabled early\n");
    early_boot_irqs_disabled = false;
    arch_local_irq_enable();

    STEP(kmem_cache_init_late);
    STEP(console_init);
    if (panic_later)
        panic("Too many boot %s vars at `%s'", panic_later, panic_param);

    STEP(setup_per_cpu_pageset);
    if (late_time_init)
        late_time_init();
    STEP(sched_clock_init);
    STEP(calibrate_delay);
    STEP(pidmap_init);
    STEP(anon_vma_init);
    thread_stack_cache_init();
    STEP(cred_init);
    STEP(fork_init);
    STEP(proc_caches_init);
    STEP(buffer_init);
    STEP(key_init);
    STEP(vfs_caches_init);
    STEP(pagecache_init);
    STEP(signals_init);
    STEP(proc_root_init);
    STEP(nsfs_init);
    STEP(cpuset_init);
    STEP(cgroup_init);

    if (&loops_per_jiffy)
        cpu_data[0].udelay_val = loops_per_jiffy;
    else
        start_step_missing("loops_per_jiffy");
    check_bugs32();
    arch_post_acpi_subsys_init();

    rest_init();
}

} // extern "C"
