#pragma once
// The processor record the CPU probe fills for each CPU; everything else
// asks it instead of the hardware.
#include <karvo/compiler.h>
#include <karvo/cpumask.h>
#include <karvo/types.h>
#include <asm/smp.h>

// ISA levels: a level includes every lower one of its line.
#define MIPS_CPU_ISA_II 0x00000001u
#define MIPS_CPU_ISA_III 0x00000002u
#define MIPS_CPU_ISA_IV 0x00000004u
#define MIPS_CPU_ISA_V 0x00000008u
#define MIPS_CPU_ISA_M32R1 0x00000010u
#define MIPS_CPU_ISA_M32R2 0x00000020u
#define MIPS_CPU_ISA_M64R1 0x00000040u
#define MIPS_CPU_ISA_M64R2 0x00000080u
#define MIPS_CPU_ISA_M32R6 0x00000100u
#define MIPS_CPU_ISA_M64R6 0x00000200u

__BEGIN_DECLS

// Only the leading members are declared so far; the probe's TLB, cache and
// watch-register descriptions follow them.
struct cpuinfo_mips {
    unsigned long asid_cache;
    unsigned long ases;
    unsigned long options;
    unsigned long options2;
    unsigned long udelay_val;
    unsigned int processor_id;
    unsigned int fpu_id;       // FIR, real or emulated
    unsigned int fpu_csr31;    // FCSR of a new task
    unsigned int fpu_msk31;    // FCSR bits a task may not change
    unsigned int cputype;
    unsigned int isa_level;
};

extern struct cpuinfo_mips cpu_data[NR_CPUS];

__END_DECLS

#define current_cpu_data cpu_data[smp_processor_id()]
