/*
 * Wraps CP0 and CP1 access in macros and inline functions. Each register accessor stringizes a
 * fixed register and select into a single mfc0 or mtc0, and the masks and shifts here are applied
 * to the values those accessors return. The TLB helpers leave the caller to order register writes,
 * hazard barriers and the TLB instructions. The generated set, clear and change helpers are plain
 * read-modify-write sequences, except Cause's, which run with interrupts off under mips_cause_lock
 * because both hardware threads update the same software-interrupt bits.
 */
#pragma once
// CP0 register access and the Status bits the kernel core relies on.
#include <karvo/compiler.h>
#include <karvo/types.h>

// Status bits: IE enables interrupts, EXL and ERL mark exception and error level, KSU is the
// two-bit mode field, and CU0 and CU1 grant access to coprocessors 0 and 1.
#define ST0_IE 0x00000001
#define ST0_EXL 0x00000002
#define ST0_ERL 0x00000004
#define ST0_KSU 0x00000018
#define ST0_CU0 0x10000000
#define ST0_CU1 0x20000000

// A statement expression, so the read yields a value. reg and sel are stringized into the mfc0
// operands and must be literal constants: read_c0_config1() becomes mfc0 %0, $16, 1. There is no
// memory clobber, so the compiler may move memory accesses across a read.
#define __read_32bit_c0_register(reg, sel)                               \
    ({                                                                   \
        unsigned int __res;                                              \
        __asm__ __volatile__("mfc0\t%0, $" #reg ", " #sel : "=r"(__res)); \
        __res;                                                           \
    })

// The J constraint with %z0 lets a constant zero be written from $zero instead of a loaded
// register. The memory clobber keeps memory accesses from moving across the write. No hazard
// barrier is issued here.
#define __write_32bit_c0_register(reg, sel, value) \
    __asm__ __volatile__("mtc0\t%z0, $" #reg ", " #sel : : "Jr"((unsigned int)(value)) : "memory")

#define read_c0_status() __read_32bit_c0_register(12, 0)
#define write_c0_status(val) __write_32bit_c0_register(12, 0, val)
#define read_c0_cause() __read_32bit_c0_register(13, 0)
#define read_c0_prid() __read_32bit_c0_register(15, 0)
#define read_c0_context() __read_32bit_c0_register(4, 0)

// ---------------------------------------------------------------- the rest of CP0
// Everything below the Status helpers is what the CPU probe, the board and
// the TLB set-up touch.

#define ST0_IM 0x0000ff00
#define ST0_NMI 0x00080000
// BEV selects the bootstrap exception vectors, and FR selects the 64-bit floating-point register
// model.
#define ST0_BEV 0x00400000
#define ST0_FR 0x04000000

// CAUSEF_EXCCODE masks the five-bit exception code at bits 2-6. (cause & CAUSEF_EXCCODE) >>
// CAUSEB_EXCCODE gives one of the EXCCODE_ values below: a Cause of 0x24 gives 9, EXCCODE_BP.
#define CAUSEB_EXCCODE 2
#define CAUSEF_EXCCODE (31 << CAUSEB_EXCCODE)
#define CAUSEF_IP0 0x00000100
#define CAUSEF_IP1 0x00000200
// IV sends interrupts to the dedicated interrupt vector instead of the general exception vector.
#define CAUSEF_IV 0x00800000

// Config0.
#define MIPS_CONF_M 0x80000000u
// K0 is the three-bit cache attribute of kseg0. AR and AT are multi-bit fields, read as (config &
// MASK) >> SHIFT.
#define MIPS_CONF_K0 0x00000007u
#define MIPS_CONF_MT 0x00000380u
#define MIPS_CONF_MT_TLB 0x00000080u
#define MIPS_CONF_MT_FTLB 0x00000200u
#define MIPS_CONF_AR 0x00001c00u
#define MIPS_CONF_AR_SHIFT 10
#define MIPS_CONF_AT 0x00006000u
#define MIPS_CONF_AT_SHIFT 13

// Config1.
#define MIPS_CONF1_FP 0x00000001u
#define MIPS_CONF1_EP 0x00000002u
#define MIPS_CONF1_CA 0x00000004u
#define MIPS_CONF1_WR 0x00000008u
#define MIPS_CONF1_PC 0x00000010u
#define MIPS_CONF1_MD 0x00000020u
// The TLB size field is six bits at bit 25 and holds the entry count minus one, so a field of 15
// means 16 entries.
#define MIPS_CONF1_TLBS_SHIFT 25
#define MIPS_CONF1_TLBS_SIZE 6

// Config2.
#define MIPS_CONF2_SL 0x000000f0u

// Config3.
#define MIPS_CONF3_SM 0x00000002u
// Config3 advertises optional features, one bit each, except ISA, which is a two-bit field at bits
// 14-15.
#define MIPS_CONF3_MT 0x00000004u
#define MIPS_CONF3_CDMM 0x00000008u
#define MIPS_CONF3_SP 0x00000010u
#define MIPS_CONF3_VINT 0x00000020u
#define MIPS_CONF3_VEIC 0x00000040u
#define MIPS_CONF3_LPA 0x00000080u
#define MIPS_CONF3_CTXTC 0x00000200u
#define MIPS_CONF3_DSP 0x00000400u
#define MIPS_CONF3_DSP2P 0x00000800u
#define MIPS_CONF3_RXI 0x00001000u
#define MIPS_CONF3_ULRI 0x00002000u
#define MIPS_CONF3_ISA 0x0000c000u
#define MIPS_CONF3_VZ 0x00800000u
#define MIPS_CONF3_PW 0x01000000u
#define MIPS_CONF3_SC 0x02000000u
#define MIPS_CONF3_BI 0x04000000u
#define MIPS_CONF3_BP 0x08000000u
#define MIPS_CONF3_MSA 0x10000000u

// Config4.
#define MIPS_CONF4_MMUSIZEEXT 0x000000ffu
// Each mask with a _SHIFT partner is a multi-bit field read as (config4 & MASK) >> SHIFT: an
// FTLBWAYS field of 0x30 gives 3.
#define MIPS_CONF4_FTLBSETS 0x0000000fu
#define MIPS_CONF4_FTLBWAYS 0x000000f0u
#define MIPS_CONF4_FTLBWAYS_SHIFT 4
#define MIPS_CONF4_FTLBPAGESIZE 0x00001f00u
#define MIPS_CONF4_FTLBPAGESIZE_SHIFT 8
#define MIPS_CONF4_MMUEXTDEF 0x0000c000u
#define MIPS_CONF4_MMUEXTDEF_SHIFT 14
#define MIPS_CONF4_KSCREXIST 0x00ff0000u
#define MIPS_CONF4_KSCREXIST_SHIFT 16
#define MIPS_CONF4_VTLBSIZEEXT 0x0f000000u
#define MIPS_CONF4_VTLBSIZEEXT_SHIFT 24
#define MIPS_CONF4_AE 0x10000000u
#define MIPS_CONF4_IE 0x60000000u
#define MIPS_CONF4_IE_SHIFT 29

// Config5.
#define MIPS_CONF5_UFR 0x00000004u
#define MIPS_CONF5_MRP 0x00000008u
#define MIPS_CONF5_LLB 0x00000010u
#define MIPS_CONF5_MVH 0x00000020u
#define MIPS_CONF5_VP 0x00000080u
#define MIPS_CONF5_UFE 0x00000200u
#define MIPS_CONF5_EVA 0x10000000u

// CPUNUM is the low ten bits of EBase.
#define MIPS_EBASE_WG 0x00000800u
#define MIPS_EBASE_CPUNUM 0x000003ffu

// EntryLo attributes.
#define MIPS_ENTRYLO_G 0x00000001u
#define MIPS_ENTRYLO_V 0x00000002u
#define MIPS_ENTRYLO_D 0x00000004u
// In an EntryLo value the PFN starts at bit 6 and the cache attribute is a three-bit field at bit
// 3, so UNCACHED is 0x10 and CACHED_NONCOHERENT is 0x18, beside the D, V and G bits.
#define MIPS_ENTRYLO_C_SHIFT 3
#define MIPS_ENTRYLO_PFN_SHIFT 6
#define MIPS_ENTRYLO_UNCACHED (2u << MIPS_ENTRYLO_C_SHIFT)
#define MIPS_ENTRYLO_CACHED_NONCOHERENT (3u << MIPS_ENTRYLO_C_SHIFT)

// PM_4K is zero, so writing it to PageMask selects the smallest page size.
#define PM_4K 0x00000000u
#define PM_256M 0x1fffe000u

// Each accessor fixes both register number and select: Wired is register 6 select 0 while PWCtl is
// 6 select 6, and UserLocal is 4 select 2 beside Context at 4 select 0.
#define read_c0_index() __read_32bit_c0_register(0, 0)
#define write_c0_index(val) __write_32bit_c0_register(0, 0, val)
#define read_c0_entrylo0() __read_32bit_c0_register(2, 0)
#define write_c0_entrylo0(val) __write_32bit_c0_register(2, 0, val)
#define read_c0_entrylo1() __read_32bit_c0_register(3, 0)
#define write_c0_entrylo1(val) __write_32bit_c0_register(3, 0, val)
#define write_c0_context(val) __write_32bit_c0_register(4, 0, val)
#define read_c0_pagemask() __read_32bit_c0_register(5, 0)
#define write_c0_pagemask(val) __write_32bit_c0_register(5, 0, val)
#define read_c0_pwctl() __read_32bit_c0_register(6, 6)
#define write_c0_pwctl(val) __write_32bit_c0_register(6, 6, val)
#define read_c0_wired() __read_32bit_c0_register(6, 0)
#define write_c0_wired(val) __write_32bit_c0_register(6, 0, val)
#define read_c0_badvaddr() __read_32bit_c0_register(8, 0)
#define read_c0_count() __read_32bit_c0_register(9, 0)
#define write_c0_count(val) __write_32bit_c0_register(9, 0, val)
#define read_c0_entryhi() __read_32bit_c0_register(10, 0)
#define write_c0_entryhi(val) __write_32bit_c0_register(10, 0, val)
#define read_c0_compare() __read_32bit_c0_register(11, 0)
#define write_c0_compare(val) __write_32bit_c0_register(11, 0, val)
#define read_c0_srsctl() __read_32bit_c0_register(12, 2)
#define write_c0_cause(val) __write_32bit_c0_register(13, 0, val)
#define read_c0_epc() __read_32bit_c0_register(14, 0)
#define read_c0_ebase() __read_32bit_c0_register(15, 1)
#define write_c0_ebase(val) __write_32bit_c0_register(15, 1, val)
#define read_c0_config() __read_32bit_c0_register(16, 0)
#define write_c0_config(val) __write_32bit_c0_register(16, 0, val)
#define read_c0_config1() __read_32bit_c0_register(16, 1)
#define read_c0_config2() __read_32bit_c0_register(16, 2)
#define read_c0_config3() __read_32bit_c0_register(16, 3)
#define read_c0_config4() __read_32bit_c0_register(16, 4)
#define write_c0_config4(val) __write_32bit_c0_register(16, 4, val)
#define read_c0_config5() __read_32bit_c0_register(16, 5)
#define write_c0_config5(val) __write_32bit_c0_register(16, 5, val)
#define read_c0_config6() __read_32bit_c0_register(16, 6)
#define write_c0_config6(val) __write_32bit_c0_register(16, 6, val)
#define read_c0_userlocal() __read_32bit_c0_register(4, 2)
#define write_c0_taglo(val) __write_32bit_c0_register(28, 0, val)
#define write_c0_taghi(val) __write_32bit_c0_register(29, 0, val)

// CP0 register 22: the QMIPS core's own configuration (select 0 also holds
// the diagnostic bits other cores keep there).
#define read_c0_qmips_config() __read_32bit_c0_register(22, 0)
#define write_c0_qmips_config(val) __write_32bit_c0_register(22, 0, val)
#define read_c0_qmips_mode() __read_32bit_c0_register(22, 1)
#define write_c0_qmips_mode(val) __write_32bit_c0_register(22, 1, val)
#define read_c0_qmips_action() __read_32bit_c0_register(22, 2)
#define write_c0_qmips_action(val) __write_32bit_c0_register(22, 2, val)
#define read_c0_qmips_config_1() __read_32bit_c0_register(22, 3)
#define write_c0_qmips_config_1(val) __write_32bit_c0_register(22, 3, val)
#define read_c0_qmips_clkdiv() __read_32bit_c0_register(22, 5)
#define write_c0_qmips_clkdiv(val) __write_32bit_c0_register(22, 5, val)
#define read_c0_qmips_cbr() __read_32bit_c0_register(22, 6)

// ehb between the mtc0 writes of EntryHi, EntryLo, PageMask or Index and the TLB write that reads
// them; without it the write can use values from before those mtc0s.
static __always_inline void mtc0_tlbw_hazard(void)
{
    __asm__ __volatile__("ehb" ::: "memory");
}

// ehb after a TLB write, before any access that depends on the new entry.
static __always_inline void tlbw_use_hazard(void)
{
    __asm__ __volatile__("ehb" ::: "memory");
}

// tlbwi writes the entry at Index from EntryHi, EntryLo0, EntryLo1 and PageMask, so all four must
// be set and mtc0_tlbw_hazard issued first.
static __always_inline void tlb_write_indexed(void)
{
    __asm__ __volatile__("tlbwi" ::: "memory");
}

// The CU1 bit must be on around these, and the core must have an FPU.
static __always_inline unsigned int read_32bit_cp1_register(int reg)
{
    unsigned int v;
    // The register number is encoded in the instruction and cannot come from a variable, so only
    // two registers are reachable: reg 0 reads FIR and every other value reads FCSR ($31).
    if (reg == 0)
        __asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1\t%0, $0\n\t.set pop" : "=r"(v));
    else
        __asm__ __volatile__(".set push\n\t.set hardfloat\n\tcfc1\t%0, $31\n\t.set pop" : "=r"(v));
    return v;
}

static __always_inline void write_32bit_cp1_fcsr(unsigned int v)
{
    // Writes FCSR; the memory clobber keeps the write in order with surrounding memory accesses.
    __asm__ __volatile__(".set push\n\t.set hardfloat\n\tctc1\t%0, $31\n\t.set pop" ::"r"(v) : "memory");
}

// PRId bits 8-15 are the implementation number: a PRId of 0x00019300 gives 0x93.
#define read_c0_prid_imp() ((read_c0_prid() >> 8) & 0xff)

// ---------------------------------------------------------------- exceptions, TLB, caches
// What the exception entry, the trap handlers, the TLB code and the cache
// code touch.

#define ST0_KSU_USER 0x00000010
// Some names share a bit: KSU_USER and UM are both 0x10, the user setting of the KSU field, and XX
// and CU3 are both bit 31.
#define ST0_UM 0x00000010
#define ST0_KX 0x00000080
#define ST0_SX 0x00000040
#define ST0_UX 0x00000020
#define ST0_DE 0x00010000
#define ST0_CE 0x00020000
#define ST0_SR 0x00100000
#define ST0_TS 0x00200000
#define ST0_RE 0x02000000
#define ST0_MX 0x01000000
#define ST0_CU 0xf0000000
#define ST0_CU2 0x40000000
#define ST0_CU3 0x80000000
#define ST0_XX 0x80000000

#define CAUSEF_IP 0x0000ff00u
#define STATUSF_IP2 0x00000400u
#define STATUSF_IP3 0x00000800u
#define CAUSEF_WP 0x00400000u
#define CAUSEF_CE 0x30000000u
#define CAUSEB_CE 28
#define CAUSEF_TI 0x40000000u

// Exception codes (Cause bits 2-6).
#define EXCCODE_INT 0
#define EXCCODE_MOD 1
#define EXCCODE_TLBL 2
#define EXCCODE_TLBS 3
#define EXCCODE_ADEL 4
#define EXCCODE_ADES 5
#define EXCCODE_IBE 6
#define EXCCODE_DBE 7
#define EXCCODE_SYS 8
#define EXCCODE_BP 9
#define EXCCODE_RI 10
#define EXCCODE_CPU 11
#define EXCCODE_OV 12
#define EXCCODE_TR 13
#define EXCCODE_MSAFPE 14
#define EXCCODE_FPE 15
#define EXCCODE_TLBRI 19
#define EXCCODE_TLBXI 20
#define EXCCODE_MSADIS 21
#define EXCCODE_MDMX 22
#define EXCCODE_WATCH 23
#define EXCCODE_MCHECK 24
#define EXCCODE_THREAD 25
#define EXCCODE_DSPDIS 26

// PageGrain bits that enable the read-inhibit and execute-inhibit bits of EntryLo.
#define PG_RIE 0x80000000u
#define PG_XIE 0x40000000u
// EHINV in EntryHi marks the entry invalid when it is written with a TLB write.
#define MIPS_ENTRYHI_EHINV 0x00000400u
#define MIPS_CONF_M_K0_UNCACHED 2u
#define MIPS_CONF_VI 0x00000008u
// Each Config1 cache field is three bits: line size is 2 << L bytes (L of 0 means no cache), sets
// per way are 64 << S, and ways are A + 1. An L of 4 gives 32-byte lines.
#define MIPS_CONF1_IL_SHIFT 19
#define MIPS_CONF1_IS_SHIFT 22
#define MIPS_CONF1_IA_SHIFT 16
#define MIPS_CONF1_DL_SHIFT 10
#define MIPS_CONF1_DS_SHIFT 13
#define MIPS_CONF1_DA_SHIFT 7
// In WatchHi, M says another watch pair follows, G matches any ASID, MASK marks address bits 3-11
// to ignore, and IRW holds the instruction, read and write hit flags. In WatchLo, IRW enables
// those three kinds of match.
#define MIPS_WATCHHI_M 0x80000000u
#define MIPS_WATCHHI_G 0x40000000u
#define MIPS_WATCHHI_MASK 0x00000ff8u
#define MIPS_WATCHHI_IRW 0x00000007u
#define MIPS_WATCHLO_IRW 0x00000007u

#define read_c0_random() __read_32bit_c0_register(1, 0)
#define read_c0_pagegrain() __read_32bit_c0_register(5, 1)
#define write_c0_pagegrain(val) __write_32bit_c0_register(5, 1, val)
#define read_c0_pwbase() __read_32bit_c0_register(5, 5)
#define write_c0_pwbase(val) __write_32bit_c0_register(5, 5, val)
#define read_c0_pwfield() __read_32bit_c0_register(5, 6)
#define write_c0_pwfield(val) __write_32bit_c0_register(5, 6, val)
#define read_c0_pwsize() __read_32bit_c0_register(5, 7)
#define write_c0_pwsize(val) __write_32bit_c0_register(5, 7, val)
#define read_c0_hwrena() __read_32bit_c0_register(7, 0)
#define write_c0_hwrena(val) __write_32bit_c0_register(7, 0, val)
#define read_c0_intctl() __read_32bit_c0_register(12, 1)
#define read_c0_errorepc() __read_32bit_c0_register(30, 0)
#define write_c0_epc(val) __write_32bit_c0_register(14, 0, val)
#define read_c0_mtvpecontrol() __read_32bit_c0_register(1, 1)
#define read_c0_cacheerr() __read_32bit_c0_register(27, 0)
#define read_c0_ecc() __read_32bit_c0_register(26, 0)
#define read_c0_derraddr0() __read_32bit_c0_register(26, 1)
#define read_c0_derraddr1() __read_32bit_c0_register(27, 1)
#define read_c0_debug() __read_32bit_c0_register(23, 0)
#define read_c0_depc() __read_32bit_c0_register(24, 0)
#define write_c0_depc(val) __write_32bit_c0_register(24, 0, val)
// sel is pasted into the instruction, so it must be a literal constant, not a variable.
#define read_c0_kscratch(sel) __read_32bit_c0_register(31, sel)
#define read_c0_taglo() __read_32bit_c0_register(28, 0)

// The watch pairs take their select as part of the instruction.
#define read_c0_watchlo0() __read_32bit_c0_register(18, 0)
#define read_c0_watchlo1() __read_32bit_c0_register(18, 1)
#define read_c0_watchlo2() __read_32bit_c0_register(18, 2)
#define read_c0_watchlo3() __read_32bit_c0_register(18, 3)
#define read_c0_watchlo4() __read_32bit_c0_register(18, 4)
#define read_c0_watchlo5() __read_32bit_c0_register(18, 5)
#define read_c0_watchlo6() __read_32bit_c0_register(18, 6)
#define read_c0_watchlo7() __read_32bit_c0_register(18, 7)
#define write_c0_watchlo0(val) __write_32bit_c0_register(18, 0, val)
#define write_c0_watchlo1(val) __write_32bit_c0_register(18, 1, val)
#define write_c0_watchlo2(val) __write_32bit_c0_register(18, 2, val)
#define write_c0_watchlo3(val) __write_32bit_c0_register(18, 3, val)
#define write_c0_watchlo4(val) __write_32bit_c0_register(18, 4, val)
#define write_c0_watchlo5(val) __write_32bit_c0_register(18, 5, val)
#define write_c0_watchlo6(val) __write_32bit_c0_register(18, 6, val)
#define write_c0_watchlo7(val) __write_32bit_c0_register(18, 7, val)
#define read_c0_watchhi0() __read_32bit_c0_register(19, 0)
#define read_c0_watchhi1() __read_32bit_c0_register(19, 1)
#define read_c0_watchhi2() __read_32bit_c0_register(19, 2)
#define read_c0_watchhi3() __read_32bit_c0_register(19, 3)
#define read_c0_watchhi4() __read_32bit_c0_register(19, 4)
#define read_c0_watchhi5() __read_32bit_c0_register(19, 5)
#define read_c0_watchhi6() __read_32bit_c0_register(19, 6)
#define read_c0_watchhi7() __read_32bit_c0_register(19, 7)
#define write_c0_watchhi0(val) __write_32bit_c0_register(19, 0, val)
#define write_c0_watchhi1(val) __write_32bit_c0_register(19, 1, val)
#define write_c0_watchhi2(val) __write_32bit_c0_register(19, 2, val)
#define write_c0_watchhi3(val) __write_32bit_c0_register(19, 3, val)

// tlbp searches for the entry matching EntryHi and leaves its index in Index, setting Index bit 31
// on a miss. tlbr loads the entry at Index into EntryHi, EntryLo0, EntryLo1 and PageMask. tlbwr
// writes to the slot chosen by Random.
#define tlb_probe() __asm__ __volatile__("tlbp" ::: "memory")
#define tlb_read() __asm__ __volatile__("tlbr" ::: "memory")
#define tlb_write_random() __asm__ __volatile__("tlbwr" ::: "memory")

// Between a TLB probe and the read of Index that gives its answer.
#define tlb_probe_hazard() __asm__ __volatile__("ehb" ::: "memory")
// Between a TLB read and the use of the registers it filled.
#define tlb_read_hazard() __asm__ __volatile__("ehb" ::: "memory")

// Clear and set bits of a CP0 register, returning its old value.
#define __BUILD_SET_C0(name)                                        \
    static __always_inline unsigned int set_c0_##name(unsigned int set) \
    {                                                               \
        unsigned int res = read_c0_##name();                        \
        write_c0_##name(res | set);                                 \
        return res;                                                 \
    }                                                               \
    static __always_inline unsigned int clear_c0_##name(unsigned int clear) \
    {                                                               \
        unsigned int res = read_c0_##name();                        \
        write_c0_##name(res & ~clear);                              \
        return res;                                                 \
    }                                                               \
    static __always_inline unsigned int change_c0_##name(unsigned int change, unsigned int val) \
    {                                                               \
        unsigned int res = read_c0_##name();                        \
        write_c0_##name((res & ~change) | (val & change));          \
        return res;                                                 \
    }

__BUILD_SET_C0(status)

// Cause's two software-interrupt bits are one pair that both hardware
// threads read and write (bit 8 interrupts TP0, bit 9 TP1), so a
// read-modify-write by one thread that straddles the other's raise or
// acknowledgement would undo it.  Every Cause update runs under this word,
// with interrupts off so that its holder never nests a second update.
inline unsigned int mips_cause_lock;

// Order matters here. IE is cleared and ehb issued before the lock is taken, so an interrupt on
// this thread cannot try to take the lock again. The read-modify-write applies clear before set:
// on a Cause of 0x100, clear 0x100 with set 0x200 gives 0x200. Returns Cause as it was before the
// update.
static __always_inline unsigned int __change_c0_cause(unsigned int clear, unsigned int set)
{
    unsigned int status = read_c0_status();
    write_c0_status(status & ~ST0_IE);
    __asm__ __volatile__("ehb" ::: "memory");
    // Spins until the exchange returns 0; acquire ordering keeps the Cause access after the lock
    // is taken.
    while (__atomic_exchange_n(&mips_cause_lock, 1u, __ATOMIC_ACQUIRE))
        ;
    unsigned int res = read_c0_cause();
    write_c0_cause((res & ~clear) | set);
    __atomic_store_n(&mips_cause_lock, 0u, __ATOMIC_RELEASE);
    // Only IE is put back from the saved word; every other bit comes from Status as read now.
    write_c0_status((read_c0_status() & ~ST0_IE) | (status & ST0_IE));
    __asm__ __volatile__("ehb" ::: "memory");
    return res;
}

static __always_inline unsigned int set_c0_cause(unsigned int set)
{
    return __change_c0_cause(0, set);
}

static __always_inline unsigned int clear_c0_cause(unsigned int clear)
{
    return __change_c0_cause(clear, 0);
}

static __always_inline unsigned int change_c0_cause(unsigned int change, unsigned int val)
{
    // val is masked by change, so bits outside change are never set: change_c0_cause(0x300, 0x100)
    // clears bits 8 and 9, then sets bit 8.
    return __change_c0_cause(change, val & change);
}
// Config, Config5, PageGrain and PWCtl get the same unlocked set, clear and change helpers as
// Status.
__BUILD_SET_C0(config)
__BUILD_SET_C0(config5)
__BUILD_SET_C0(pagegrain)
__BUILD_SET_C0(pwctl)
