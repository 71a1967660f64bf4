// The CPU sets that CPU hot-plug keeps.  Messages test "online" before they
// drive a console, so the sets exist from the first instruction; the boot CPU
// joins all four early in start-up.
#include <karvo/cpumask.h>
#include <karvo/smp.h>
#include <asm/bitops.h>

struct cpumask __cpu_possible_mask;
struct cpumask __cpu_online_mask;
struct cpumask __cpu_present_mask;
struct cpumask __cpu_active_mask;

const struct cpumask cpu_single_masks[NR_CPUS] = {{{1ul << 0}}, {{1ul << 1}}};
const struct cpumask cpu_all_bits = {{(1ul << NR_CPUS) - 1}};

// Atomic bit updates: the other CPU may change its own bit meanwhile.
static void assign_cpu(struct cpumask *mask, unsigned int cpu, bool value)
{
    if (value)
        set_bit(cpu, cpumask_bits(mask));
    else
        clear_bit(cpu, cpumask_bits(mask));
}

void set_cpu_possible(unsigned int cpu, bool possible)
{
    assign_cpu(&__cpu_possible_mask, cpu, possible);
}

void set_cpu_present(unsigned int cpu, bool present)
{
    assign_cpu(&__cpu_present_mask, cpu, present);
}

void set_cpu_online(unsigned int cpu, bool online)
{
    assign_cpu(&__cpu_online_mask, cpu, online);
}

void set_cpu_active(unsigned int cpu, bool active)
{
    assign_cpu(&__cpu_active_mask, cpu, active);
}

void init_cpu_possible(const struct cpumask *src)
{
    __cpu_possible_mask = *src;
}

void init_cpu_present(const struct cpumask *src)
{
    __cpu_present_mask = *src;
}

void init_cpu_online(const struct cpumask *src)
{
    __cpu_online_mask = *src;
}

void boot_cpu_init(void)
{
    unsigned int cpu = smp_processor_id();
    set_cpu_online(cpu, true);
    set_cpu_active(cpu, true);
    set_cpu_present(cpu, true);
    set_cpu_possible(cpu, true);
}
