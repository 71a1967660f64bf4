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
#include <karvo/bug.h>
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/err.h>
#include <karvo/extable.h>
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
void set_task_stack_end_magic(struct task_struct *tsk) __weak;
extern struct task_struct init_task __weak;
void cgroup_init_early(void) __weak;
void cgroup_init(void) __weak;
void pidhash_init(void) __weak;
void pidmap_init(void) __weak;
void cred_init(void) __weak;
void fork_init(void) __weak;
void proc_caches_init(void) __weak;
void key_init(void) __weak;
void signals_init(void) __weak;
void cpuset_init(void) __weak;
long kernel_thread(int (*fn)(void *), void *arg, unsigned long flags) __weak;
struct task_struct *find_task_by_pid_ns(int nr, struct pid_namespace *ns) __weak;
extern struct pid_namespace init_pid_ns __weak;

// CPU hot-plug and cross-CPU calls.
void boot_cpu_state_init(void) __weak;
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
void schedule_preempt_disabled(void) __weak;
void cpu_startup_entry(int state) __weak;

// Library.
void idr_init_cache(void) __weak;
void radix_tree_init(void) __weak;

// Interrupts, deferred work and RCU.
void workqueue_init_early(void) __weak;
void rcu_init(void) __weak;
void rcu_scheduler_starting(void) __weak;
void early_irq_init(void) __weak;
void init_IRQ(void) __weak;
void softirq_init(void) __weak;
int kthreadd(void *unused) __weak;

// Time.
void tick_init(void) __weak;
void init_timers(void) __weak;
void hrtimers_init(void) __weak;
void timekeeping_init(void) __weak;
void sched_clock_postinit(void) __weak;

// Delay calibration and process 1.
void calibrate_delay(void) __weak;
extern unsigned long loops_per_jiffy __weak;
int kernel_init(void *unused) __weak;

// The test build's suites (tests/kernel).
void ktest_boot_end(void) __weak;
}

#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
// The hot-plug state of a CPU that is fully up.
#define CPUHP_ONLINE 187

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

} // namespace

extern "C" {

void __init start_step_missing(const char *step)
{
    printk(KERN_DEBUG "start-up: %s is not in this image yet, skipped\n", step);
}

// The boot thread ends here: processes 1 and 2 are created, and the thread
// becomes CPU 0's idle task.
__noreturn noinline void rest_init(void)
{
    STEP(rcu_scheduler_starting);

    if (kernel_thread && kernel_init && kthreadd) {
        kernel_thread(kernel_init, nullptr, CLONE_FS);
        long pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
        if (find_task_by_pid_ns && &init_pid_ns)
            kthreadd_task = find_task_by_pid_ns((int)pid, &init_pid_ns);
        else
            start_step_missing("find_task_by_pid_ns");
        // Process 1 waits on kthreadd_done, whose completion record is the
        // scheduler's.
        start_step_missing("complete(&kthreadd_done)");
    } else {
        start_step_missing("kernel_thread: processes 1 and 2");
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

    if (set_task_stack_end_magic && &init_task)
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
    // address-space code defines.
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
