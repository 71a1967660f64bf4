// The architecture's hold on the board's SMP operations.
#include <asm/smp-ops.h>
#include <karvo/cpumask.h>
#include <karvo/printk.h>

extern "C" {
const struct plat_smp_ops *mp_ops;

// Every CPU the core could have until the architecture set-up has counted
// the possible ones.
unsigned int nr_cpu_ids = NR_CPUS;

// Logical CPU numbers against the hardware threads, filled by the board.
int __cpu_number_map[NR_CPUS] = {0, 1};
int __cpu_logical_map[NR_CPUS] = {0, 1};

void register_smp_ops(const struct plat_smp_ops *ops)
{
    if (mp_ops)
        printk(KERN_WARNING "Overriding previously set SMP ops\n");
    mp_ops = ops;
}
}

// ------------------------------------------------------------ topology
#include <karvo/bug.h>
#include <karvo/delay.h>
#include <karvo/errno.h>
#include <karvo/irqflags.h>
#include <karvo/mm_types.h>
#include <karvo/sched.h>
#include <karvo/smp.h>
#include <karvo/wait.h>
#include <karvo/cpuhotplug.h>
#include <karvo/missing.h>
#include <karvo/sched_core.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>

extern "C" {
// The kernel's own address space comes with the address-space code.
extern struct mm_struct init_mm __weak;
// What a secondary CPU sets up of its own: the clock-event device and the
// delay loop are the time code's, the attribute registers the memory code's.
int r4k_clockevent_init(void) __weak;
void calibrate_delay(void) __weak;
extern unsigned long loops_per_jiffy __weak;
void maar_init(void) __weak;
void per_cpu_trap_init(bool is_boot_cpu);

struct cpumask cpu_callin_map;
struct cpumask cpu_coherent_mask;
struct cpumask cpu_sibling_setup_map;
struct cpumask cpu_core_setup_map;
struct cpumask cpu_sibling_map[NR_CPUS];
struct cpumask cpu_core_map[NR_CPUS];
struct cpumask cpu_foreign_map[NR_CPUS];
int smp_num_siblings = 1;

static void set_cpu_sibling_map(unsigned int cpu)
{
    cpumask_set_cpu(cpu, &cpu_sibling_setup_map);
    if (smp_num_siblings > 1) {
        unsigned int i;
        for_each_cpu(i, &cpu_sibling_setup_map) {
            if (cpu_data[cpu].package == cpu_data[i].package && cpu_data[cpu].core == cpu_data[i].core) {
                cpumask_set_cpu(i, &cpu_sibling_map[cpu]);
                cpumask_set_cpu(cpu, &cpu_sibling_map[i]);
            }
        }
    } else {
        cpumask_set_cpu(cpu, &cpu_sibling_map[cpu]);
    }
}

static void set_cpu_core_map(unsigned int cpu)
{
    unsigned int i;
    cpumask_set_cpu(cpu, &cpu_core_setup_map);
    for_each_cpu(i, &cpu_core_setup_map) {
        if (cpu_data[cpu].package == cpu_data[i].package) {
            cpumask_set_cpu(i, &cpu_core_map[cpu]);
            cpumask_set_cpu(cpu, &cpu_core_map[i]);
        }
    }
}

// One CPU per core is enough for maintenance that reaches a whole core at
// once: each CPU's foreign map holds one representative of every other core.
void calculate_cpu_foreign_map(void)
{
    struct cpumask temp_foreign_map;
    unsigned int i, k;

    cpumask_clear(&temp_foreign_map);
    for_each_online_cpu(i) {
        bool core_present = false;
        for_each_cpu(k, &temp_foreign_map) {
            if (cpu_data[i].package == cpu_data[k].package && cpu_data[i].core == cpu_data[k].core) {
                core_present = true;
                break;
            }
        }
        if (!core_present)
            cpumask_set_cpu(i, &temp_foreign_map);
    }
    for_each_online_cpu(i) {
        struct cpumask *m = &cpu_foreign_map[i];
        cpumask_copy(m, &temp_foreign_map);
        for (unsigned int w = 0; w < BITS_TO_LONGS(NR_CPUS); w++)
            cpumask_bits(m)[w] &= ~cpumask_bits(&cpu_sibling_map[i])[w];
    }
}

void smp_prepare_boot_cpu(void)
{
    set_cpu_possible(0, true);
    set_cpu_online(0, true);
    cpumask_set_cpu(0, &cpu_callin_map);
}

void smp_prepare_cpus(unsigned int max_cpus)
{
    unsigned int cpu;
    if (&init_mm) {
        for_each_possible_cpu(cpu)
            init_mm.context.asid[cpu] = 0;
        init_mm.context.dsemul_bitmap = nullptr;
        init_waitqueue_head(&init_mm.context.dsemul_wait);
    }

    current_thread_info()->cpu = 0;
    if (mp_ops)
        mp_ops->prepare_cpus(max_cpus);
    set_cpu_sibling_map(0);
    set_cpu_core_map(0);
    calculate_cpu_foreign_map();
    cpumask_copy(&cpu_coherent_mask, cpu_possible_mask);
}

void smp_cpus_done(unsigned int max_cpus) {}

int setup_profiling_timer(unsigned int multiplier)
{
    return 0;
}

int __cpu_up(unsigned int cpu, struct task_struct *tidle)
{
    // No board operations: the CPU cannot be started.
    if (!mp_ops)
        return -EIO;
    mp_ops->boot_secondary((int)cpu, tidle);
    // No limit: a CPU that never calls in is a board fault worth a hang.
    while (!cpumask_test_cpu(cpu, &cpu_callin_map)) {
        udelay(100);
        schedule();
    }
    return 0;
}

static void stop_this_cpu(void *dummy)
{
    set_cpu_online((unsigned int)smp_processor_id(), false);
    calculate_cpu_foreign_map();
    local_irq_disable();
    // The empty asm keeps the loop: a loop without side effects may be
    // dropped, and the CPU would run on into whatever code follows.
    while (true)
        __asm__ volatile("" ::: "memory");
}

void smp_send_stop(void)
{
    // Without the cross-CPU call code no other CPU was brought up.
    if (smp_call_function)
        smp_call_function(stop_this_cpu, nullptr, 0);
}


// ------------------------------------------------------------ secondary CPUs

static bool irqs_on_warned;

// The first C a secondary CPU runs, from the board's vector code, on its
// idle task's stack with interrupts off.
void start_secondary(void)
{
    cpu_probe();
    per_cpu_trap_init(false);
    if (r4k_clockevent_init)
        (void)r4k_clockevent_init();
    else
        call_missing("r4k_clockevent_init: the secondary CPU's clock-event device");
    mp_ops->init_secondary();
    cpu_report();
    if (maar_init)
        maar_init();
    if (calibrate_delay)
        calibrate_delay();
    else
        call_missing("calibrate_delay: the secondary CPU's delay loop");

    unsigned int cpu = (unsigned int)smp_processor_id();
    if (&loops_per_jiffy)
        cpu_data[cpu].udelay_val = loops_per_jiffy;
    set_bit(cpu, cpumask_bits(&cpu_coherent_mask));

    notify_cpu_starting(cpu);

    // Releases __cpu_up on the controlling CPU.
    set_bit(cpu, cpumask_bits(&cpu_callin_map));
    set_cpu_online(cpu, true);
    set_cpu_sibling_map(cpu);
    set_cpu_core_map(cpu);
    calculate_cpu_foreign_map();

    if (!irqs_disabled() && !irqs_on_warned) {
        irqs_on_warned = true;
        WARN(true, "CPU%u: interrupts on before the start-up ended\n", cpu);
    }

    mp_ops->smp_finish();
    cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

// On the CPU going down, with the other CPU held by stop-machine.
int __cpu_disable(void)
{
    if (!mp_ops || !mp_ops->cpu_disable)
        return -EBUSY;
    return mp_ops->cpu_disable();
}

// On the controlling CPU once the dying CPU has reported itself dead.
void __cpu_die(unsigned int cpu)
{
    if (mp_ops && mp_ops->cpu_die)
        mp_ops->cpu_die(cpu);
}

}

