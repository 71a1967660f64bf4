#pragma once
// The per-CPU processor record filled by the CPU probe.  Everything that
// depends on the core asks this record, never the hardware: exception entry
// reads word 0 (the ASID generation), the delay loop word 4, and every atomic
// and bit operation tests the LL/SC option.
#include <karvo/compiler.h>
#include <karvo/stddef.h>
#include <karvo/types.h>
#include <asm/smp.h>

#ifndef NR_CPUS
#define NR_CPUS 2
#endif

struct cache_desc {
    unsigned int waysize; // bytes per way
    unsigned short sets;  // sets per way
    unsigned char ways;
    unsigned char linesz; // bytes per line
    unsigned char waybit; // bits to select within a way
    unsigned char flags;
};

#define MIPS_CACHE_VTAG 0x00000002
#define MIPS_CACHE_ALIASES 0x00000004
#define MIPS_CACHE_NOT_PRESENT 0x00000008
#define MIPS_CACHE_PINDEX 0x00000020

struct cpuinfo_mips {
    unsigned long asid_cache;   // low 8 bits the hardware ASID, above them the generation
    unsigned long ases;         // application-specific extensions, MIPS_ASE_*
    u64 options;                // MIPS_CPU_*
    unsigned long udelay_val;   // loops per jiffy
    unsigned int processor_id;  // PRId
    unsigned int fpu_id;        // FIR, or the emulated value
    unsigned int fpu_csr31;     // FCSR of a new task
    unsigned int fpu_msk31;     // FCSR bits a task may not change
    unsigned int cputype;
    int isa_level;              // MIPS_CPU_ISA_*
    int tlbsize;
    int tlbsizevtlb;
    int tlbsizeftlbsets;
    int tlbsizeftlbways;
    struct cache_desc icache;
    struct cache_desc dcache;
    struct cache_desc scache;
    int srsets;                 // shadow register sets
    unsigned int kscratch_mask; // Config4 bits 16 to 23
    unsigned int writecombine;  // cache attribute of write-combining mappings
    unsigned int htw_seq;       // page-table walker pause nesting
    unsigned int watch_reg_count;
    unsigned int watch_reg_use_cnt;
    u16 watch_reg_masks[4];
    int package;                // physical package; one on this board
    int core;                   // core within the package
} __aligned(64);

static_assert(offsetof(struct cpuinfo_mips, asid_cache) == 0, "exception entry reads word 0");
static_assert(offsetof(struct cpuinfo_mips, options) == 8, "option words are words 2 and 3");
static_assert(offsetof(struct cpuinfo_mips, udelay_val) == 16, "the delay loop reads word 4");

// Option bits.
#define MIPS_CPU_TLB (1ull << 0)
#define MIPS_CPU_4KEX (1ull << 1)
#define MIPS_CPU_4K_CACHE (1ull << 3)
#define MIPS_CPU_FPU (1ull << 5)
#define MIPS_CPU_32FPR (1ull << 6)
#define MIPS_CPU_COUNTER (1ull << 7)
#define MIPS_CPU_WATCH (1ull << 8)
#define MIPS_CPU_DIVEC (1ull << 9)
#define MIPS_CPU_MCHECK (1ull << 13)
#define MIPS_CPU_EJTAG (1ull << 14)
#define MIPS_CPU_LLSC (1ull << 16)
#define MIPS_CPU_VINT (1ull << 19)
#define MIPS_CPU_VEIC (1ull << 20)
#define MIPS_CPU_ULRI (1ull << 21)
#define MIPS_CPU_PCI (1ull << 22)
#define MIPS_CPU_RIXI (1ull << 23)
#define MIPS_CPU_MICROMIPS (1ull << 24)
#define MIPS_CPU_TLBINV (1ull << 25)
#define MIPS_CPU_SEGMENTS (1ull << 26)
#define MIPS_CPU_EVA (1ull << 27)
#define MIPS_CPU_HTW (1ull << 28)
#define MIPS_CPU_MAAR (1ull << 30)
#define MIPS_CPU_FRE (1ull << 31)
#define MIPS_CPU_RW_LLB (1ull << 32)
#define MIPS_CPU_LPA (1ull << 33)
#define MIPS_CPU_CDMM (1ull << 34)
#define MIPS_CPU_BP_GHIST (1ull << 35)
#define MIPS_CPU_SP (1ull << 36)
#define MIPS_CPU_FTLB (1ull << 37)
#define MIPS_CPU_NAN_LEGACY (1ull << 38)
#define MIPS_CPU_NAN_2008 (1ull << 39)
#define MIPS_CPU_VP (1ull << 40)
#define MIPS_CPU_MVH (1ull << 42)
#define MIPS_CPU_EBASE_WG (1ull << 43)
#define MIPS_CPU_BADINSTR (1ull << 44)
#define MIPS_CPU_BADINSTRP (1ull << 45)
#define MIPS_CPU_CTXTC (1ull << 46)
#define MIPS_CPU_PERF (1ull << 47)

// Extension bits.
#define MIPS_ASE_MIPS16 0x00000001
#define MIPS_ASE_MDMX 0x00000002
#define MIPS_ASE_MIPS3D 0x00000004
#define MIPS_ASE_SMARTMIPS 0x00000008
#define MIPS_ASE_DSP 0x00000010
#define MIPS_ASE_MIPSMT 0x00000020
#define MIPS_ASE_DSP2P 0x00000040
#define MIPS_ASE_VZ 0x00000080
#define MIPS_ASE_MSA 0x00000100
#define MIPS_ASE_DSP3 0x00000200

// ISA bits; a level includes every lower one of its line.
#define MIPS_CPU_ISA_II 0x00000001
#define MIPS_CPU_ISA_III 0x00000002
#define MIPS_CPU_ISA_IV 0x00000004
#define MIPS_CPU_ISA_V 0x00000008
#define MIPS_CPU_ISA_M32R1 0x00000010
#define MIPS_CPU_ISA_M32R2 0x00000020
#define MIPS_CPU_ISA_M64R1 0x00000040
#define MIPS_CPU_ISA_M64R2 0x00000080
#define MIPS_CPU_ISA_M32R6 0x00000100
#define MIPS_CPU_ISA_M64R6 0x00000200

__BEGIN_DECLS
extern struct cpuinfo_mips cpu_data[NR_CPUS];
__END_DECLS

// Every CPU of this SoC is the same core, so the boot CPU's record answers
// feature questions for both.
#define boot_cpu_data cpu_data[0]
#define current_cpu_data cpu_data[raw_smp_processor_id()]
#define cpu_has_llsc ((boot_cpu_data.options & MIPS_CPU_LLSC) != 0)
#define cpu_has_fpu ((boot_cpu_data.options & MIPS_CPU_FPU) != 0)
#define cpu_has_4kex ((boot_cpu_data.options & MIPS_CPU_4KEX) != 0)
#define cpu_has_userlocal ((boot_cpu_data.options & MIPS_CPU_ULRI) != 0)
#define cpu_has_dsp ((boot_cpu_data.ases & MIPS_ASE_DSP) != 0)
