// The QMIPS core's two hardware threads as two CPUs: the low-memory vectors
// of the second thread, how it is released from reset or woken from its
// parking place, and the inter-CPU interrupts through the two software
// interrupt bits that both threads share in Cause.
#include <karvo/bug.h>
#include <karvo/cpumask.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/interrupt.h>
#include <karvo/missing.h>
#include <karvo/panic.h>
#include <karvo/percpu.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/sched_core.h>
#include <karvo/smp.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/hazards.h>
#include <asm/irq_cpu.h>
#include <asm/mipsregs.h>
#include <asm/smp-ops.h>
#include <asm/thread_info.h>
#include <asm/tlbflush.h>
#include <asm/traps.h>

namespace {

constexpr u32 kRvcTp0 = 0x30000;
constexpr u32 kRvcTp1 = 0x38000;
// Vectors relocated to 0x80000000, the normal ones at +0x400 (as
// qmips_ebase_setup sets TP0's); the first release from reset also enters
// the relocated reset vector.
constexpr u32 kRvcRelocated = 0x80080800u;
constexpr u32 kRvcFirstRelease = 0xa0080800u;

// The timer line of the CPU interrupt mask.
constexpr u32 kStatusIm7 = 0x8000u;

constexpr unsigned int kIpiReschedule = 1;
constexpr unsigned int kIpiCallFunction = 2;
constexpr unsigned int kIpi0 = MIPS_CPU_IRQ_BASE;      // software line 0: TP0
constexpr unsigned int kIpi1 = MIPS_CPU_IRQ_BASE + 1;  // software line 1: TP1

// Where the boot thread's idle stack ends up below the top of its 8 KiB.
constexpr unsigned long kBootStackOffset = 7976;

volatile u32 *rvc_of(unsigned int thread)
{
    u32 cbr = read_c0_qmips_cbr() & 0x7ffc0000u;
    return (volatile u32 *)(0x80000000u | (cbr + (thread ? kRvcTp1 : kRvcTp0)));
}

void write_rvc(unsigned int thread, u32 value)
{
    volatile u32 *rvc = rvc_of(thread);
    *rvc = value;
    (void)*rvc;
}

// Cause bit 8 interrupts TP0 and bit 9 TP1, whichever thread writes it.
u32 sw_bit_of_cpu(int cpu)
{
    return cpu == 0 ? CAUSEF_IP0 : CAUSEF_IP1;
}

// Fetch sees instructions written before it, on the release-2 cores.
void instruction_hazard_barrier()
{
    unsigned long tmp;
    __asm__ __volatile__(".set push\n\t.set noreorder\n\tla %0, 1f\n\tjr.hb %0\n\tnop\n1:\n\t.set pop"
                         : "=r"(tmp)
                         :
                         : "memory");
}

DEFINE_RAW_SPINLOCK(ipi_lock);
// Set by the dying CPU once it waits in play_dead.
struct cpumask qmips_parked_mask;
DEFINE_PER_CPU(unsigned int, ipi_action_mask);

} // namespace

extern "C" {
// The thread being started takes its stack and thread information from here.
unsigned long qmips_smp_boot_sp;
unsigned long qmips_smp_boot_gp;
// CPUs released from reset once: the next start wakes them instead.
struct cpumask qmips_booted_mask;
extern int qmips_smp_enabled __weak;
int qmips_tp1_irqs = STATUSF_IP3;
// How many CPUs the core offers.
int max_cpus = 1;
// The other core family's interrupt request carries the thread's number
// from here on.
int qmips_cpu_offset;

extern int __cpu_number_map[NR_CPUS];
extern int __cpu_logical_map[NR_CPUS];

// The low-memory vector code (smp-qmips-vec.S).
extern char qmips_reset_nmi_vec[], qmips_reset_nmi_vec_end[];
extern char qmips_smp_int_vec[], qmips_smp_int_vec_end[];

void qmips_smp_finish(void);
void qmips_nmi_handler_setup(void);
irqreturn_t qmipsk1xx_ipi_interrupt(int irq, void *dev_id);

// ------------------------------------------------------------ vectors

static void copy_vector(unsigned long to, const char *start, const char *end)
{
    memcpy((void *)to, start, (size_t)(end - start));
    local_flush_icache_range(to, to + (unsigned long)(end - start));
    if (cpu_has_mips_r2_r6)
        instruction_hazard_barrier();
}

void qmips_nmi_handler_setup(void)
{
    copy_vector(0x80000000ul, qmips_reset_nmi_vec, qmips_reset_nmi_vec_end);
    copy_vector(0x80000380ul, qmips_smp_int_vec, qmips_smp_int_vec_end);
}

// ------------------------------------------------------------ the operations

static void qmips_smp_setup(void)
{
    write_c0_qmips_action(read_c0_qmips_action() & ~0x30u);
    write_c0_qmips_config(read_c0_qmips_config() | 0x30000u);

    bool on_tp1 = read_c0_qmips_config_1() & 0x80000000u;
    u32 mode = read_c0_qmips_mode() & ~0xf8018000u;
    write_c0_qmips_mode(mode | (on_tp1 ? 0xe8018000u : 0x10018000u));

    max_cpus = (&qmips_smp_enabled && qmips_smp_enabled) ? 2 : 1;

    if (&board_ebase_setup && !board_ebase_setup)
        board_ebase_setup = qmips_ebase_setup;

    // Logical CPU 0 is the thread that booted.
    int boot_thread = on_tp1 ? 1 : 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        int thread = cpu == 0 ? boot_thread : 1 - boot_thread;
        __cpu_logical_map[cpu] = thread;
        __cpu_number_map[thread] = cpu;
    }
    for (int cpu = 0; cpu < max_cpus; cpu++) {
        set_cpu_possible((unsigned int)cpu, true);
        set_cpu_present((unsigned int)cpu, true);
    }
}

static void qmips_prepare_cpus(unsigned int max)
{
    if (request_irq(kIpi0, qmipsk1xx_ipi_interrupt, IRQF_PERCPU, "smp_ipi0", nullptr))
        panic("Can't request IPI0 interrupt");
    if (request_irq(kIpi1, qmipsk1xx_ipi_interrupt, IRQF_PERCPU, "smp_ipi1", nullptr))
        panic("Can't request IPI1 interrupt");
}

void qmipsk1xx_send_ipi_single(int cpu, unsigned int action)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&ipi_lock, flags);
    set_c0_cause(sw_bit_of_cpu(cpu));
    per_cpu(ipi_action_mask, cpu) |= action;
    raw_spin_unlock_irqrestore(&ipi_lock, flags);
}

void qmipsk1xx_send_ipi_mask(const struct cpumask *mask, unsigned int action)
{
    unsigned int cpu;
    for_each_cpu(cpu, mask)
        qmipsk1xx_send_ipi_single((int)cpu, action);
}

static int qmips_boot_secondary(int cpu, struct task_struct *idle)
{
    unsigned long ti = (unsigned long)task_thread_info(idle);
    qmips_smp_boot_gp = ti;
    qmips_smp_boot_sp = ti + kBootStackOffset;
    __sync();

    printk(KERN_INFO "SMP: Booting CPU%d...\n", cpu);

    int thread = __cpu_logical_map[cpu];
    if (cpumask_test_cpu(cpu, &qmips_booted_mask)) {
        cpumask_clear_cpu(cpu, &qmips_parked_mask);
        // Parked in play_dead: an interrupt with no action wakes it.
        write_rvc((unsigned int)thread, kRvcRelocated);
        qmipsk1xx_send_ipi_single(cpu, 0);
    } else {
        write_rvc((unsigned int)thread, kRvcFirstRelease);
        if (thread == 1)
            write_c0_qmips_action(read_c0_qmips_action() | 1u);
        cpumask_set_cpu(cpu, &qmips_booted_mask);
    }
    return 0;
}

static void qmips_init_secondary(void)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&ipi_lock, flags);
    clear_c0_cause(sw_bit_of_cpu(smp_processor_id()));
    raw_spin_unlock_irqrestore(&ipi_lock, flags);
}

// Both threads read both software bits, so the dispatch of one CPU's other
// interrupt can find the other CPU's request pending and call us for its
// line.  That request is not ours: taking it would clear the other CPU's
// actions and its bit before it was ever interrupted.
irqreturn_t qmipsk1xx_ipi_interrupt(int irq, void *dev_id)
{
    int cpu = smp_processor_id();
    unsigned long flags;

    if (irq - (int)kIpi0 != (cpu == 0 ? 0 : 1))
        return IRQ_NONE;

    raw_spin_lock_irqsave(&ipi_lock, flags);
    unsigned int action = per_cpu(ipi_action_mask, cpu);
    per_cpu(ipi_action_mask, cpu) = 0;
    clear_c0_cause(sw_bit_of_cpu(cpu));
    raw_spin_unlock_irqrestore(&ipi_lock, flags);

    if ((action & kIpiReschedule) && scheduler_ipi)
        scheduler_ipi();
    if ((action & kIpiCallFunction) && generic_smp_call_function_single_interrupt)
        generic_smp_call_function_single_interrupt();
    return IRQ_HANDLED;
}

void calculate_cpu_foreign_map(void);
extern struct cpumask cpu_callin_map;
extern void (*r4k_blast_icache)(void);

static int qmips_cpu_disable(void)
{
    unsigned int cpu = (unsigned int)smp_processor_id();
    if (cpu == 0)
        return -EBUSY;

    printk(KERN_INFO "SMP: CPU%d is offline\n", cpu);
    set_cpu_online(cpu, false);
    calculate_cpu_foreign_map();
    cpumask_clear_cpu(cpu, &cpu_callin_map);
    clear_c0_status(kStatusIm7);
    local_flush_tlb_all();
    if (r4k_blast_icache)
        r4k_blast_icache();
    return 0;
}

// The dying CPU reports itself dead before it parks; a start in between
// would send its wake-up before play_dead clears the software bit, and the
// wake-up would be lost.  So the controlling CPU waits for the parking.
static void qmips_cpu_die(unsigned int cpu)
{
    while (!(READ_ONCE(cpumask_bits(&qmips_parked_mask)[0]) & (1ul << cpu)))
        barrier();
}

// What play_dead does before it parks, in C: the dying CPU's own software
// bit is cleared under the lock that every writer of the shared bits
// takes, so an interrupt on its way to the other CPU is never lost; the
// boot stack is forgotten, so only qmips_boot_secondary's wake-up (which
// sets it again) lets the thread go on.
void qmips_play_dead_prepare(void)
{
    unsigned long flags;
    unsigned int cpu = (unsigned int)smp_processor_id();
    raw_spin_lock_irqsave(&ipi_lock, flags);
    clear_c0_cause(CAUSEF_IV | sw_bit_of_cpu((int)cpu));
    per_cpu(ipi_action_mask, cpu) = 0;
    qmips_smp_boot_sp = 0;
    raw_spin_unlock_irqrestore(&ipi_lock, flags);
    smp_mb();
    cpumask_set_cpu(cpu, &qmips_parked_mask);
}

const struct plat_smp_ops qmipsk1xx_smp_ops = {
    .send_ipi_single = qmipsk1xx_send_ipi_single,
    .send_ipi_mask = qmipsk1xx_send_ipi_mask,
    .init_secondary = qmips_init_secondary,
    .smp_finish = qmips_smp_finish,
    .boot_secondary = qmips_boot_secondary,
    .smp_setup = qmips_smp_setup,
    .prepare_cpus = qmips_prepare_cpus,
    .cpu_disable = qmips_cpu_disable,
    .cpu_die = qmips_cpu_die,
};

// The other core family raises the interrupt through the core register
// instead of Cause.
static void qmipsk729_send_ipi_single(int cpu, unsigned int action)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&ipi_lock, flags);
    per_cpu(ipi_action_mask, cpu) |= action;
    u32 v = ((u32)(cpu + qmips_cpu_offset) << 9) | (action == kIpiCallFunction ? 1u << 8 : 0) | 0x3000u;
    write_c0_qmips_action(v);
    raw_spin_unlock_irqrestore(&ipi_lock, flags);
}

static void qmipsk729_send_ipi_mask(const struct cpumask *mask, unsigned int action)
{
    unsigned int cpu;
    for_each_cpu(cpu, mask)
        qmipsk729_send_ipi_single((int)cpu, action);
}

const struct plat_smp_ops qmipsk729_smp_ops = {
    .send_ipi_single = qmipsk729_send_ipi_single,
    .send_ipi_mask = qmipsk729_send_ipi_mask,
    .init_secondary = qmips_init_secondary,
    .smp_finish = qmips_smp_finish,
    .boot_secondary = qmips_boot_secondary,
    .smp_setup = qmips_smp_setup,
    .prepare_cpus = qmips_prepare_cpus,
    .cpu_disable = qmips_cpu_disable,
    .cpu_die = qmips_cpu_die,
};

} // extern "C"
