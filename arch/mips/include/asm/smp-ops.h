#pragma once
// The board's SMP operations, called by the architecture's SMP code.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct task_struct;
struct cpumask;

struct plat_smp_ops {
    void (*send_ipi_single)(int cpu, unsigned int action);
    void (*send_ipi_mask)(const struct cpumask *mask, unsigned int action);
    void (*init_secondary)(void);
    void (*smp_finish)(void);
    int (*boot_secondary)(int cpu, struct task_struct *idle);
    void (*smp_setup)(void);
    void (*prepare_cpus)(unsigned int max_cpus);
    int (*cpu_disable)(void);
    void (*cpu_die)(unsigned int cpu);
};
static_assert(sizeof(struct plat_smp_ops) == 9 * sizeof(void *), "nine operations, in this order");

__BEGIN_DECLS

extern const struct plat_smp_ops *mp_ops;
void register_smp_ops(const struct plat_smp_ops *ops);

// The QMIPS core's operations come with the second CPU's start-up code.
extern const struct plat_smp_ops qmipsk1xx_smp_ops __weak;
// The other core family's, which this SoC does not register.
extern const struct plat_smp_ops qmipsk729_smp_ops;
void qmips_nmi_handler_setup(void) __weak;
void qmips_ebase_setup(void);

__END_DECLS
