#pragma once
// What the processor identification register says, and what the CPU probe
// makes of it.
#include <karvo/compiler.h>
#include <karvo/types.h>
#include <asm/cpu-info.h>

// PRId: company in bits 16-23, implementation in 8-15, revision in 0-7.
#define PRID_COMP_MASK 0x00ff0000u
#define PRID_IMP_MASK 0x0000ff00u
#define PRID_REV_MASK 0x000000ffu

#define PRID_COMP_LEGACY 0x000000u
#define PRID_COMP_MIPS 0x010000u
#define PRID_COMP_ORVANE 0x020000u
#define PRID_COMP_ALCHEMY 0x030000u
#define PRID_COMP_SIBYTE 0x040000u
#define PRID_COMP_SANDCRAFT 0x050000u
#define PRID_COMP_NXP 0x060000u
#define PRID_COMP_NETLOGIC 0x0c0000u
#define PRID_COMP_CAVIUM 0x0d0000u
#define PRID_COMP_LOONGSON 0x140000u
#define PRID_COMP_INGENIC_D0 0xd00000u
#define PRID_COMP_INGENIC_D1 0xd10000u
#define PRID_COMP_INGENIC_E1 0xe10000u

// The maker's own cores (company 2), by implementation.
#define PRID_IMP_QMIPSK358 0x0000u
#define PRID_IMP_QMIPSK611 0x4000u
#define PRID_IMP_QMIPSK611B 0x8000u
#define PRID_IMP_QMIPSK358B 0x9000u
#define PRID_IMP_QMIPSK358C 0x9100u
#define PRID_IMP_QMIPSK196 0xa000u
#define PRID_IMP_QMIPSK729 0x5a00u
#define PRID_IMP_QMIPSK764 0x5b00u

#define PRID_IMP_NEC_VR41XX 0x0c00u

// The QMIPSK196 revisions; the others of implementation 0xa0 are QMIPSK172s.
#define PRID_REV_QMIPSK196_FIRST 0x40u
#define PRID_REV_QMIPSK196_LAST 0x6fu

// Core types of `cputype`.
enum cpu_type_enum {
    CPU_UNKNOWN = 0,
    CPU_LEGACY = 1,     // the original MIPS processors, R2000 to R16000 and kin
    CPU_VR41XX = 2,
    CPU_MIPS_CORE = 30, // MIPS Technologies cores
    CPU_ALCHEMY = 40,
    CPU_SIBYTE = 45,
    CPU_SANDCRAFT = 47,
    CPU_NXP = 48,
    CPU_NETLOGIC = 50,
    CPU_CAVIUM = 52,
    CPU_LOONGSON = 54,
    CPU_QMIPSK611 = 56,
    CPU_QMIPSK358 = 57,
    CPU_QMIPSK172 = 58,
    CPU_QMIPSK196 = 59,
    CPU_QMIPSK729 = 60,
    // Types whose fixed-page TLB can be switched (set_ftlb_enable).
    CPU_FTLB_A = 66,
    CPU_FTLB_B = 67,
    CPU_FTLB_FIXED = 70,
    CPU_FTLB_C = 71,
    CPU_FTLB_DIAG = 80,
};

// The one core this kernel is built for.
#define CPU_THIS_KERNEL CPU_QMIPSK196

// ISA levels of `isa_level`; each includes the lower ones of its line.
#define MIPS_CPU_ISA_M32R1_LEVEL (MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_II)
#define MIPS_CPU_ISA_M32R2_LEVEL (MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M32R1_LEVEL)
#define MIPS_CPU_ISA_M64R1_LEVEL \
    (MIPS_CPU_ISA_M64R1 | MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_II | MIPS_CPU_ISA_III | \
     MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V)
#define MIPS_CPU_ISA_M64R2_LEVEL (MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R1_LEVEL)
#define MIPS_CPU_ISA_M32R6_LEVEL MIPS_CPU_ISA_M32R6
#define MIPS_CPU_ISA_M64R6_LEVEL (MIPS_CPU_ISA_M64R6 | MIPS_CPU_ISA_M32R6)

#define cpu_isa_r6(c) (((c)->isa_level & (MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)) != 0)
#define cpu_isa_mips32_64(c)                                                               \
    (((c)->isa_level & (MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R1 |     \
                        MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6)) != 0)
#define cpu_isa_r2_or_later(c)                                                             \
    (((c)->isa_level & (MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_M32R6 |     \
                        MIPS_CPU_ISA_M64R6)) != 0)

// FCSR bits the probe and the emulator settings deal with.
#define FPU_CSR_NAN2008 0x00040000u
#define FPU_CSR_ABS2008 0x00080000u
#define FPU_CSR_RSVD 0x00700000u
#define FPU_CSR_UPPER 0xfffc0000u  // bits 18 to 31

// FIR bits.
#define MIPS_FPIR_S 0x00010000u
#define MIPS_FPIR_D 0x00020000u
#define MIPS_FPIR_3D 0x00080000u
#define MIPS_FPIR_W 0x00100000u
#define MIPS_FPIR_L 0x00200000u
#define MIPS_FPIR_F64 0x00400000u
#define MIPS_FPIR_HAS2008 0x00800000u
#define MIPS_FPIR_FREP 0x20000000u

// `ieee754`: how the FPU or its emulator treats NaNs.
enum ieee754_mode { IEEE754_STRICT = 0, IEEE754_LEGACY = 1, IEEE754_2008 = 2, IEEE754_RELAXED = 3 };

// set_ftlb_enable flags.
#define FTLB_EN 0x1u
#define FTLB_SET_PROB 0x2u

__BEGIN_DECLS
extern const char *__cpu_name[NR_CPUS];
extern const char *__elf_platform;
extern unsigned long elf_hwcap;

extern int mips_fpu_disabled;
extern int mips_dsp_disabled;
extern int mips_htw_disabled;
extern int mips_ftlb_disabled;
extern int mips_has_ftlb_configured;
extern unsigned int mips_nofpu_msk31;
extern int mips_use_nan_legacy;
extern int mips_use_nan_2008;
extern int ieee754;

void cpu_probe(void);
void decode_configs(struct cpuinfo_mips *c);
int set_ftlb_enable(struct cpuinfo_mips *c, unsigned int flags);
void cpu_set_nofpu_opts(struct cpuinfo_mips *c);
void cpu_set_nofpu_2008(struct cpuinfo_mips *c);
void cpu_set_nan_2008(void);
void check_bugs32(void);
void cpu_report(void);

// The watch registers belong to the exception code; the probe asks it to
// fill them in.
void mips_probe_watch_registers(struct cpuinfo_mips *c) __weak;
__END_DECLS

#define current_cpu_data cpu_data[raw_smp_processor_id()]
