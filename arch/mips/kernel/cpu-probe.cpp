// Processor identification: PRId and the Config registers decoded into the
// calling CPU's record.  The kernel runs on one core type only, and stops on
// any other before it relies on a feature the core may lack.
//
// None of it is start-up code: the second CPU probes itself again each
// time it comes back online, long after the start-up sections are freed.
#include <asm/cpu.h>
#include <asm/cpu-info.h>
#include <asm/hazards.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/smp.h>
#include <karvo/bug.h>
#include <karvo/init.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/string.h>

extern "C" {
// Each CPU's model name, set by set_model; cpu_probe stops with BUG when the slot is still null
// after probing.
const char *__cpu_name[NR_CPUS];
// Set only from CPU 0's probe and only when the model passes a platform string.
const char *__elf_platform;
// cpu_probe ORs bit 0 in on release-6 cores.
unsigned long elf_hwcap;

// The disable flags come from the nofpu, nodsp and nohtw options, and mips_ftlb_disabled also from
// configure_ftlb; cpu_probe applies the first three again on every probe, so a CPU coming back
// online keeps the feature off.
int mips_fpu_disabled;
int mips_dsp_disabled;
int mips_htw_disabled;
int mips_ftlb_disabled;
// Set once configure_ftlb has sized the fixed-page TLB; ftlb_disable does nothing while it is
// zero.
int mips_has_ftlb_configured;
// The FCSR mask as it stood before probe_fpu added the read-only upper bits; cpu_set_nofpu_opts
// restores it when the FPU is turned off.
unsigned int mips_nofpu_msk31;
// Outputs of cpu_set_nan_2008: the NaN encodings in use, from the ieee754 choice and the current
// CPU's NaN options.
int mips_use_nan_legacy;
int mips_use_nan_2008;
// One of the IEEE754_* values from the ieee754 option. For any other value cpu_set_nan_2008
// changes nothing, and cpu_set_nofpu_2008 leaves both NaN options cleared.
int ieee754;
}

namespace {

// Every core decoded from its Config registers starts from these: R4000-style
// exceptions and caches, Count/Compare, the dedicated interrupt vector,
// machine check and LL/SC.
constexpr u64 kDecodedBase = MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER | MIPS_CPU_DIVEC |
                             MIPS_CPU_MCHECK | MIPS_CPU_LLSC;
// The assert pins the combined value, so a change to any of these option bits is caught at build
// time.
static_assert(kDecodedBase == 0x1228a, "the decoded option base");

// Reserved bits and both 2008 mode bits start masked; probe_fpu then unmasks the mode bits the
// hardware lets change and masks upper bits it cannot change.
constexpr u32 kFpuMsk31Reset = FPU_CSR_RSVD | FPU_CSR_ABS2008 | FPU_CSR_NAN2008;

void set_isa(struct cpuinfo_mips *c, int level)
{
    // Levels are ORed in, so a level already recorded stays set.
    c->isa_level |= level;
}

void decode_config0(struct cpuinfo_mips *c, u32 config0)
{
    // MMU type 1 is a standard TLB and 4 adds the fixed-page TLB; any other value leaves both off,
    // and decode_config1 and decode_config4 then skip all TLB sizing.
    unsigned mt = (config0 & MIPS_CONF_MT) >> 7;
    if (mt == 1)
        c->options |= MIPS_CPU_TLB;
    else if (mt == 4)
        c->options |= MIPS_CPU_TLB | MIPS_CPU_FTLB;

    // AT and AR read as one number: 0 to 2 are the 32-bit releases 1, 2 and 6, and 8 to 10 their
    // 64-bit counterparts. Any other value panics, so no core goes on with an unknown ISA.
    unsigned isa = (config0 & (MIPS_CONF_AT | MIPS_CONF_AR)) >> MIPS_CONF_AR_SHIFT;
    switch (isa) {
    case 0: set_isa(c, MIPS_CPU_ISA_M32R1_LEVEL); break;
    case 1: set_isa(c, MIPS_CPU_ISA_M32R2_LEVEL); break;
    case 2: set_isa(c, MIPS_CPU_ISA_M32R6_LEVEL); break;
    case 8: set_isa(c, MIPS_CPU_ISA_M64R1_LEVEL); break;
    case 9: set_isa(c, MIPS_CPU_ISA_M64R2_LEVEL); break;
    case 10: set_isa(c, MIPS_CPU_ISA_M64R6_LEVEL); break;
    default:
        panic("Unsupported ISA type, c0.config0: %d.", config0);
    }
}

void decode_config1(struct cpuinfo_mips *c, u32 config1)
{
    if (config1 & MIPS_CONF1_MD)
        c->ases |= MIPS_ASE_MDMX;
    if (config1 & MIPS_CONF1_PC)
        c->options |= MIPS_CPU_PERF;
    if (config1 & MIPS_CONF1_WR)
        c->options |= MIPS_CPU_WATCH;
    if (config1 & MIPS_CONF1_CA)
        c->ases |= MIPS_ASE_MIPS16;
    if (config1 & MIPS_CONF1_EP)
        c->options |= MIPS_CPU_EJTAG;
    if (config1 & MIPS_CONF1_FP)
        c->options |= MIPS_CPU_FPU | MIPS_CPU_32FPR;
    if (c->options & MIPS_CPU_TLB) {
        // The size field holds entries minus one, so a field of 63 gives 64 entries. The variable
        // TLB starts as the whole TLB and the fixed-page sets as zero until decode_config4 adds to
        // them.
        c->tlbsize = (int)((config1 >> MIPS_CONF1_TLBS_SHIFT) & 0x3f) + 1;
        c->tlbsizevtlb = c->tlbsize;
        c->tlbsizeftlbsets = 0;
    }
}

void decode_config2(struct cpuinfo_mips *c, u32 config2)
{
    // decode_configs marks the secondary cache absent before decoding, so only this bit makes it
    // present.
    if (config2 & MIPS_CONF2_SL)
        c->scache.flags &= ~MIPS_CACHE_NOT_PRESENT;
}

void decode_config3(struct cpuinfo_mips *c, u32 config3)
{
    if (config3 & MIPS_CONF3_SM) {
        c->ases |= MIPS_ASE_SMARTMIPS;
        // This bit implies both options besides the ASE; the RXI and CTXTC bits below can set the
        // same options on their own.
        c->options |= MIPS_CPU_RIXI | MIPS_CPU_CTXTC;
    }
    if (config3 & MIPS_CONF3_RXI)
        c->options |= MIPS_CPU_RIXI;
    if (config3 & MIPS_CONF3_CTXTC)
        c->options |= MIPS_CPU_CTXTC;
    if (config3 & MIPS_CONF3_DSP)
        c->ases |= MIPS_ASE_DSP;
    if (config3 & MIPS_CONF3_DSP2P) {
        c->ases |= MIPS_ASE_DSP2P;
        // Reads isa_level, so it relies on decode_config0 having run first, as decode_configs
        // ensures.
        if (cpu_isa_r6(c))
            c->ases |= MIPS_ASE_DSP3;
    }
    if (config3 & MIPS_CONF3_VINT)
        c->options |= MIPS_CPU_VINT;
    if (config3 & MIPS_CONF3_VEIC)
        c->options |= MIPS_CPU_VEIC;
    if (config3 & MIPS_CONF3_LPA)
        c->options |= MIPS_CPU_LPA;
    if (config3 & MIPS_CONF3_MT)
        c->ases |= MIPS_ASE_MIPSMT;
    if (config3 & MIPS_CONF3_ULRI)
        c->options |= MIPS_CPU_ULRI;
    if (config3 & MIPS_CONF3_ISA)
        c->options |= MIPS_CPU_MICROMIPS;
    if (config3 & MIPS_CONF3_VZ)
        c->ases |= MIPS_ASE_VZ;
    if (config3 & MIPS_CONF3_SC)
        c->options |= MIPS_CPU_SEGMENTS;
    if (config3 & MIPS_CONF3_BI)
        c->options |= MIPS_CPU_BADINSTR;
    if (config3 & MIPS_CONF3_BP)
        c->options |= MIPS_CPU_BADINSTRP;
    if (config3 & MIPS_CONF3_MSA)
        c->ases |= MIPS_ASE_MSA;
    if (config3 & MIPS_CONF3_PW)
        c->options |= MIPS_CPU_HTW;
    if (config3 & MIPS_CONF3_CDMM)
        c->options |= MIPS_CPU_CDMM;
    if (config3 & MIPS_CONF3_SP)
        c->options |= MIPS_CPU_SP;
}

// The fixed-page TLB at 4 KiB pages, or switched off when the core refuses
// that size.
void configure_ftlb(struct cpuinfo_mips *c, u32 config4)
{
    if (mips_ftlb_disabled)
        return;
    // Keeps every other Config4 bit and puts 1 in the page-size field; the read-back after the
    // hazard barrier matches only when the core accepted that size.
    u32 want = (config4 & ~MIPS_CONF4_FTLBPAGESIZE) | (1u << MIPS_CONF4_FTLBPAGESIZE_SHIFT);
    write_c0_config4(want);
    back_to_back_c0_hazard();
    u32 got = read_c0_config4();
    if (got == want) {
        // Ways are the field plus two and sets a power of two: a ways field of 2 and a sets field
        // of 7 give 4 ways of 128 sets, adding 512 entries to tlbsize.
        c->tlbsizeftlbways = (int)((got & MIPS_CONF4_FTLBWAYS) >> MIPS_CONF4_FTLBWAYS_SHIFT) + 2;
        c->tlbsizeftlbsets = 1 << (got & MIPS_CONF4_FTLBSETS);
        c->tlbsize += c->tlbsizeftlbways * c->tlbsizeftlbsets;
        mips_has_ftlb_configured = 1;
    } else {
        printk(KERN_ERR "PAGE_SIZE 0x%lx is not supported by FTLB (config4=0x%x)\n", 4096ul, got);
        // Switches the fixed-page TLB off in hardware and sets the flag, so later probes skip both
        // of decode_configs' set_ftlb_enable calls and this function.
        set_ftlb_enable(c, 0);
        mips_ftlb_disabled = 1;
    }
}

void decode_config4(struct cpuinfo_mips *c, u32 config4)
{
    if (c->options & MIPS_CPU_TLB) {
        if (((config4 & MIPS_CONF4_IE) >> MIPS_CONF4_IE_SHIFT) == 2)
            c->options |= MIPS_CPU_TLBINV;
        // Extension 1 widens the single TLB by 64 per step, so 64 entries with a field of 3 become
        // 256; 3 widens the variable TLB, restarts tlbsize from it and adds the fixed-page TLB; 2
        // adds only the fixed-page TLB; other values change nothing.
        switch ((config4 & MIPS_CONF4_MMUEXTDEF) >> MIPS_CONF4_MMUEXTDEF_SHIFT) {
        case 1:
            c->tlbsize += (int)(config4 & MIPS_CONF4_MMUSIZEEXT) * 64;
            break;
        case 3:
            c->tlbsizevtlb += (int)((config4 & MIPS_CONF4_VTLBSIZEEXT) >> MIPS_CONF4_VTLBSIZEEXT_SHIFT) * 64;
            c->tlbsize = c->tlbsizevtlb;
            configure_ftlb(c, config4);
            break;
        case 2:
            configure_ftlb(c, config4);
            break;
        }
    }
    c->kscratch_mask = (config4 & MIPS_CONF4_KSCREXIST) >> MIPS_CONF4_KSCREXIST_SHIFT;
    // ASIDs are 8 bits wide in this kernel.
    WARN_ON(config4 & MIPS_CONF4_AE);
}

void decode_config5(struct cpuinfo_mips *c, u32 config5)
{
    // UFR and UFE are cleared in the register itself; the options below are decoded from the value
    // read before that write.
    write_c0_config5(config5 & ~(MIPS_CONF5_UFR | MIPS_CONF5_UFE));
    if (config5 & MIPS_CONF5_EVA)
        c->options |= MIPS_CPU_EVA;
    if (config5 & MIPS_CONF5_MRP)
        c->options |= MIPS_CPU_MAAR;
    if (config5 & MIPS_CONF5_LLB)
        c->options |= MIPS_CPU_RW_LLB;
    if (config5 & MIPS_CONF5_MVH)
        c->options |= MIPS_CPU_MVH;
    // Recorded only on release-6 cores, whatever the bit reads elsewhere.
    if (cpu_isa_r6(c) && (config5 & MIPS_CONF5_VP))
        c->options |= MIPS_CPU_VP;
}

// The model, its type and the platform string user programs are told.
void set_model(struct cpuinfo_mips *c, unsigned cpu, const char *name, unsigned type,
                      const char *platform)
{
    __cpu_name[cpu] = name;
    c->cputype = type;
    // Secondary CPUs and models without a platform string leave __elf_platform as it was.
    if (cpu == 0 && platform)
        __elf_platform = platform;
}

void cpu_probe_orvane(struct cpuinfo_mips *c, unsigned cpu)
{
    decode_configs(c);
    unsigned rev = c->processor_id & PRID_REV_MASK;
    // An implementation missing from this switch gets no model, so cputype stays CPU_UNKNOWN and
    // cpu_probe stops with BUG.
    switch (c->processor_id & PRID_IMP_MASK) {
    case PRID_IMP_QMIPSK358:
    case PRID_IMP_QMIPSK358B:
    case PRID_IMP_QMIPSK358C:
        set_model(c, cpu, "Orvane QMIPSK358", CPU_QMIPSK358, "qmipsk358");
        break;
    case PRID_IMP_QMIPSK611:
    case PRID_IMP_QMIPSK611B:
        set_model(c, cpu, "Orvane QMIPSK611", CPU_QMIPSK611, "qmipsk611");
        break;
    case PRID_IMP_QMIPSK196:
        // One implementation number covers two models, told apart by the revision range; only the
        // listed range adds RIXI.
        if (rev >= PRID_REV_QMIPSK196_FIRST && rev <= PRID_REV_QMIPSK196_LAST) {
            set_model(c, cpu, "Orvane QMIPSK196", CPU_QMIPSK196, "qmipsk196");
            c->options |= MIPS_CPU_RIXI;
        } else {
            set_model(c, cpu, "Orvane QMIPSK172", CPU_QMIPSK172, "qmipsk172");
        }
        break;
    case PRID_IMP_QMIPSK729:
        set_model(c, cpu, "Orvane QMIPSK729", CPU_QMIPSK729, "qmipsk729");
        c->options |= MIPS_CPU_ULRI | MIPS_CPU_RIXI;
        break;
    case PRID_IMP_QMIPSK764:
        // This implementation is recorded with the same type, platform string and options as the
        // case above.
        set_model(c, cpu, "Orvane QMIPSK764", CPU_QMIPSK729, "qmipsk729");
        c->options |= MIPS_CPU_ULRI | MIPS_CPU_RIXI;
        break;
    }
}

// Other makers' cores are recognised by family only: none of them passes the
// core check that follows, so their models are not worth a table.
void cpu_probe_legacy(struct cpuinfo_mips *c, unsigned cpu)
{
    decode_configs(c);
    // This implementation gets its own type and a message; every other one becomes CPU_LEGACY, and
    // cpu_probe's type check follows either way.
    if ((c->processor_id & PRID_IMP_MASK) == PRID_IMP_NEC_VR41XX) {
        printk(KERN_INFO "Unexpected CPU of NEC VR4100 series\n");
        set_model(c, cpu, "NEC VR41xx", CPU_VR41XX, nullptr);
        return;
    }
    set_model(c, cpu, "MIPS legacy processor", CPU_LEGACY, nullptr);
}

// One row per company ID whose cores are named by family alone.
struct foreign_family {
    u32 company;
    const char *name;
    unsigned type;
    const char *unknown_model;  // printed since the model is not looked up
};

constexpr foreign_family kForeign[] = {
    {PRID_COMP_MIPS, "MIPS Technologies core", CPU_MIPS_CORE, nullptr},
    {PRID_COMP_ALCHEMY, "Alchemy Au1xxx", CPU_ALCHEMY, nullptr},
    {PRID_COMP_SIBYTE, "SiByte SB1", CPU_SIBYTE, nullptr},
    {PRID_COMP_SANDCRAFT, "Sandcraft SR71000", CPU_SANDCRAFT, nullptr},
    {PRID_COMP_NXP, "Philips PR4450", CPU_NXP, nullptr},
    {PRID_COMP_NETLOGIC, "Netlogic XL", CPU_NETLOGIC, "Unknown Netlogic chip id [%02x]!\n"},
    {PRID_COMP_CAVIUM, "Cavium Octeon", CPU_CAVIUM, "Unknown Octeon chip!\n"},
    {PRID_COMP_LOONGSON, "Loongson", CPU_LOONGSON, "Unknown Loongson Processor ID!\n"},
};

void cpu_probe_foreign(struct cpuinfo_mips *c, unsigned cpu, const foreign_family &f)
{
    decode_configs(c);
    // unknown_model is itself the printk format, given the implementation number as its one
    // argument; formats with no conversion ignore it.
    if (f.unknown_model)
        printk(f.unknown_model, (c->processor_id & PRID_IMP_MASK) >> 8);
    set_model(c, cpu, f.name, f.type, nullptr);
}

// Cores that identify themselves with these companies have counters this
// kernel cannot use and are not supported at all.
__noreturn void cpu_probe_ingenic(struct cpuinfo_mips *c)
{
    decode_configs(c);
    // The counter option is dropped and BUG follows; the function is __noreturn, so probing never
    // continues past these cores.
    c->options &= ~MIPS_CPU_COUNTER;
    BUG();
}

void probe_fpu(struct cpuinfo_mips *c)
{
    unsigned long status = read_c0_status();
    // Coprocessor 1 is enabled so the FP control registers can be read; the saved Status is
    // written back at the end.
    write_c0_status(status | ST0_CU1);
    back_to_back_c0_hazard();

    c->fpu_id = read_32bit_cp1_register(0);
    // Saved before the stuck upper bits are added below, so cpu_set_nofpu_opts can return to the
    // mask without them.
    mips_nofpu_msk31 = c->fpu_msk31;
    if (cpu_isa_mips32_64(c)) {
        if (c->fpu_id & MIPS_FPIR_3D)
            c->ases |= MIPS_ASE_MIPS3D;
        if (c->fpu_id & MIPS_FPIR_FREP)
            c->options |= MIPS_CPU_FRE;
    }

    // Upper FCSR bits that cannot be changed are fixed for tasks too.
    u32 fcsr = read_32bit_cp1_register(31);
    // Clears, then sets, every upper FCSR bit, reading back each time, then restores the original.
    // A bit that reads 1 after both writes gives 0 in low^high, so its inverse puts it in the
    // mask.
    write_32bit_cp1_fcsr(fcsr & ~FPU_CSR_UPPER);
    u32 low = read_32bit_cp1_register(31);
    write_32bit_cp1_fcsr(fcsr | FPU_CSR_UPPER);
    u32 high = read_32bit_cp1_register(31);
    write_32bit_cp1_fcsr(fcsr);
    c->fpu_msk31 |= ~(low ^ high) & FPU_CSR_UPPER;

    if (cpu_isa_mips32_64(c) && (c->fpu_id & MIPS_FPIR_HAS2008)) {
        // The same test for the two 2008 mode bits: NAN2008 reading 0 after clearing means legacy
        // NaNs work, reading 1 after setting means 2008 NaNs work, and a mode bit that changed
        // between the reads is unmasked so tasks may choose it.
        u32 modes = FPU_CSR_NAN2008 | FPU_CSR_ABS2008;
        write_32bit_cp1_fcsr(fcsr & ~modes);
        u32 off = read_32bit_cp1_register(31);
        write_32bit_cp1_fcsr(fcsr | modes);
        u32 on = read_32bit_cp1_register(31);
        write_32bit_cp1_fcsr(fcsr);
        if (!(off & FPU_CSR_NAN2008))
            c->options |= MIPS_CPU_NAN_LEGACY;
        if (on & FPU_CSR_NAN2008)
            c->options |= MIPS_CPU_NAN_2008;
        c->fpu_msk31 &= ~((off ^ on) & modes);
    } else {
        // Without the 2008 flag in FIR only legacy NaNs are recorded.
        c->options |= MIPS_CPU_NAN_LEGACY;
    }
    // cpu_set_nan_2008 reads current_cpu_data, so c must be the calling CPU's record, as cpu_probe
    // passes it.
    cpu_set_nan_2008();

    write_c0_status(status);
    back_to_back_c0_hazard();
}

} // namespace

extern "C" int set_ftlb_enable(struct cpuinfo_mips *c, unsigned int flags)
{
    // Returns 0 when the request was applied and 1 when this core type cannot apply it.
    switch (c->cputype) {
    case CPU_FTLB_A:
    case CPU_FTLB_B:
    case CPU_FTLB_C: {
        // Replacement probability from the ratio of variable to fixed entries.
        unsigned prob = 2;
        // Before decode_config4 has counted sets the default 2 stands. Otherwise 256 variable
        // entries over 2 ways of 8 sets give a ratio of 16 and a field of 1; a ratio below 6 gives
        // 3.
        if (c->tlbsizeftlbsets) {
            unsigned ratio = (unsigned)c->tlbsizevtlb / (unsigned)(c->tlbsizeftlbways * c->tlbsizeftlbsets);
            prob = ratio > 11 ? 1 : ratio < 6 ? 3 : 2;
        }
        // Bit 15 is the enable and bits 16 and 17 the probability field; both are cleared first,
        // so a request without FTLB_EN turns the fixed-page TLB off.
        u32 config6 = read_c0_config6() & ~((3u << 16) | (1u << 15));
        if (flags & FTLB_EN)
            config6 |= 1u << 15;
        if (flags & FTLB_SET_PROB)
            config6 |= prob << 16;
        write_c0_config6(config6);
        back_to_back_c0_hazard();
        return 0;
    }
    case CPU_FTLB_FIXED:
        // This type's fixed-page TLB cannot be switched off: enabling succeeds and disabling
        // reports failure.
        return (flags & FTLB_EN) ? 0 : 1;
    // This type needs two writes: bit 15 of the core's own configuration register follows the
    // request, while Config6 bit 22 is set when disabling and cleared when enabling.
    case CPU_FTLB_DIAG: {
        u32 diag = read_c0_qmips_config();
        if (flags & FTLB_EN)
            diag |= 1u << 15;
        else
            diag &= ~(1u << 15);
        write_c0_qmips_config(diag);
        u32 config6 = read_c0_config6();
        if (flags & FTLB_EN)
            config6 &= ~(1u << 22);
        else
            config6 |= 1u << 22;
        write_c0_config6(config6);
        back_to_back_c0_hazard();
        return 0;
    }
    default:
        return 1;
    }
}

extern "C" void decode_configs(struct cpuinfo_mips *c)
{
    // Options start from the base on every probe, so bits from a CPU's earlier probe are not
    // carried over.
    c->options = kDecodedBase;
    c->scache.flags = MIPS_CACHE_NOT_PRESENT;
    // The fixed-page TLB is enabled before Config4 is decoded, then set again with a replacement
    // probability once its size is known.
    if (!mips_ftlb_disabled)
        set_ftlb_enable(c, FTLB_EN);

    u32 config0 = read_c0_config();
    decode_config0(c, config0);
    // Each Config register's M bit says the next one exists, so decoding stops at the first clear
    // bit; Config0 must have it, as Config1 is always read.
    BUG_ON(!(config0 & MIPS_CONF_M));

    u32 config1 = read_c0_config1();
    decode_config1(c, config1);
    if (config1 & MIPS_CONF_M) {
        u32 config2 = read_c0_config2();
        decode_config2(c, config2);
        if (config2 & MIPS_CONF_M) {
            u32 config3 = read_c0_config3();
            decode_config3(c, config3);
            if (config3 & MIPS_CONF_M) {
                u32 config4 = read_c0_config4();
                decode_config4(c, config4);
                if (config4 & MIPS_CONF_M)
                    decode_config5(c, read_c0_config5());
            }
        }
    }

    if (cpu_isa_r6(c)) {
        u32 ebase = read_c0_ebase();
        // The write-gate bit is tried and read back; the option is recorded only if the bit
        // sticks.
        if (!(ebase & MIPS_EBASE_WG)) {
            write_c0_ebase(ebase | MIPS_EBASE_WG);
            back_to_back_c0_hazard();
            ebase = read_c0_ebase();
        }
        if (ebase & MIPS_EBASE_WG)
            c->options |= MIPS_CPU_EBASE_WG;
    }

    if (!mips_ftlb_disabled)
        set_ftlb_enable(c, FTLB_EN | FTLB_SET_PROB);
    // The watch probe is called only when the function's address is non-null; otherwise the
    // missing start step is reported.
    if (mips_probe_watch_registers)
        mips_probe_watch_registers(c);
    else
        start_step_missing("mips_probe_watch_registers");
    // Release-6 cores take their core number from EBase's CPU number field.
    if (cpu_isa_r6(c))
        c->core = (int)(read_c0_ebase() & MIPS_EBASE_CPUNUM);
}

extern "C" void cpu_set_nan_2008(void)
{
    struct cpuinfo_mips *c = &current_cpu_data;
    bool legacy = (c->options & MIPS_CPU_NAN_LEGACY) != 0;
    bool v2008 = (c->options & MIPS_CPU_NAN_2008) != 0;
    // Strict takes the hardware as it is; legacy and 2008 prefer their encoding and fall back to
    // the other when the CPU lacks it; relaxed allows both.
    switch (ieee754) {
    case IEEE754_STRICT:
        mips_use_nan_legacy = legacy;
        mips_use_nan_2008 = v2008;
        break;
    case IEEE754_LEGACY:
        mips_use_nan_legacy = legacy;
        mips_use_nan_2008 = !legacy;
        break;
    case IEEE754_2008:
        mips_use_nan_legacy = !v2008;
        mips_use_nan_2008 = v2008;
        break;
    case IEEE754_RELAXED:
        mips_use_nan_legacy = 1;
        mips_use_nan_2008 = 1;
        break;
    }
}

extern "C" void cpu_set_nofpu_2008(struct cpuinfo_mips *c)
{
    const u32 modes = FPU_CSR_NAN2008 | FPU_CSR_ABS2008;
    // Both NaN options and the mode bits start cleared. A set mask bit fixes the mode for tasks:
    // legacy fixes both modes off, 2008 fixes them on through fpu_csr31, and relaxed, or strict on
    // a MIPS32/64 core, leaves them free.
    c->options &= ~(MIPS_CPU_NAN_LEGACY | MIPS_CPU_NAN_2008);
    c->fpu_csr31 &= ~modes;
    c->fpu_msk31 &= ~modes;
    switch (ieee754) {
    case IEEE754_STRICT:
        if (cpu_isa_mips32_64(c)) {
            c->options |= MIPS_CPU_NAN_LEGACY | MIPS_CPU_NAN_2008;
        } else {
            c->options |= MIPS_CPU_NAN_LEGACY;
            c->fpu_msk31 |= modes;
        }
        break;
    case IEEE754_LEGACY:
        c->options |= MIPS_CPU_NAN_LEGACY;
        c->fpu_msk31 |= modes;
        break;
    case IEEE754_2008:
        c->options |= MIPS_CPU_NAN_2008;
        c->fpu_csr31 |= modes;
        c->fpu_msk31 |= modes;
        break;
    case IEEE754_RELAXED:
        c->options |= MIPS_CPU_NAN_LEGACY | MIPS_CPU_NAN_2008;
        break;
    }
}

extern "C" void cpu_set_nofpu_opts(struct cpuinfo_mips *c)
{
    c->options &= ~MIPS_CPU_FPU;
    // Back to the mask without probe_fpu's stuck upper bits; the NaN choice is then remade for a
    // CPU with no FPU.
    c->fpu_msk31 = mips_nofpu_msk31;
    cpu_set_nofpu_2008(c);
    cpu_set_nan_2008();

    // The FIR reported without an FPU: single and double formats on MIPS32/64, long, word and
    // 64-bit registers from release 2, and the 2008 flag when that encoding was chosen; other ISAs
    // get 0.
    u32 fir = 0;
    if (cpu_isa_mips32_64(c)) {
        fir = MIPS_FPIR_S | MIPS_FPIR_D;
        if (cpu_isa_r2_or_later(c))
            fir |= MIPS_FPIR_L | MIPS_FPIR_W | MIPS_FPIR_F64;
        if (c->options & MIPS_CPU_NAN_2008)
            fir |= MIPS_FPIR_HAS2008;
    }
    c->fpu_id = fir;
}

extern "C" void cpu_probe(void)
{
    unsigned cpu = raw_smp_processor_id();
    struct cpuinfo_mips *c = &cpu_data[cpu];

    // Fields the probe only ORs into or tests are reset first, so a repeated probe of the same CPU
    // starts fresh.
    c->fpu_id = 0;
    c->cputype = CPU_UNKNOWN;
    c->writecombine = _CACHE_UNCACHED;
    c->fpu_csr31 = 0;
    c->fpu_msk31 = kFpuMsk31Reset;
    c->processor_id = read_c0_prid();

    u32 company = c->processor_id & PRID_COMP_MASK;
    switch (company) {
    case PRID_COMP_LEGACY:
        cpu_probe_legacy(c, cpu);
        break;
    case PRID_COMP_ORVANE:
        cpu_probe_orvane(c, cpu);
        break;
    // cpu_probe_ingenic does not return, so these cases never reach the default below.
    case PRID_COMP_INGENIC_D0:
    case PRID_COMP_INGENIC_D1:
    case PRID_COMP_INGENIC_E1:
        cpu_probe_ingenic(c);
    default:
        // A company ID in no case and no row sets no model, and the checks below stop with BUG.
        for (const foreign_family &f : kForeign)
            if (f.company == company)
                cpu_probe_foreign(c, cpu, f);
        break;
    }

    // The kernel runs on one core type only: a missing name, an unknown type or any type but
    // CPU_THIS_KERNEL stops here.
    BUG_ON(!__cpu_name[cpu]);
    BUG_ON(c->cputype == CPU_UNKNOWN);
    BUG_ON(c->cputype != CPU_THIS_KERNEL);

    // Boot options are applied again on each probe; nohtw also clears bit 31 of PWCtl in the
    // hardware.
    if (mips_fpu_disabled)
        c->options &= ~MIPS_CPU_FPU;
    if (mips_dsp_disabled)
        c->ases &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
    if (mips_htw_disabled) {
        c->options &= ~MIPS_CPU_HTW;
        write_c0_pwctl(read_c0_pwctl() & ~(1u << 31));
    }

    // probe_fpu needs the FPU option, so an FPU turned off by nofpu is never touched and gets the
    // no-FPU settings instead.
    if (c->options & MIPS_CPU_FPU)
        probe_fpu(c);
    else
        cpu_set_nofpu_opts(c);

    // Interrupts are held off around the read-modify-write of the core's configuration register,
    // so nothing else on this CPU writes it in between.
    if (c->options & MIPS_CPU_BP_GHIST) {
        // Global history lives in the core's diagnostic register.
        unsigned long flags = arch_local_irq_save();
        write_c0_qmips_config(read_c0_qmips_config() | (1u << 26));
        back_to_back_c0_hazard();
        arch_local_irq_restore(flags);
    }

    if (cpu_isa_r6(c)) {
        // SRSCtl bits 26 to 29 hold the highest shadow set number, so a field of 3 gives 4 sets;
        // other cores keep the normal set only.
        c->srsets = (int)((read_c0_srsctl() >> 26) & 0xf) + 1;
        c->options |= MIPS_CPU_PCI;
        elf_hwcap |= 1;
    } else {
        c->srsets = 1;
    }
}

extern "C" void check_bugs32(void)
{
}

// ------------------------------------------------------------ boot options

static int __init fpu_disable(char *s)
{
    // Applies to the boot CPU at once, and the flag makes cpu_probe drop the FPU on every later
    // probe. Each handler returns 1 to mark its option consumed.
    cpu_set_nofpu_opts(&boot_cpu_data);
    mips_fpu_disabled = 1;
    return 1;
}
__setup("nofpu", fpu_disable);

static int __init dsp_disable(char *s)
{
    boot_cpu_data.ases &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
    mips_dsp_disabled = 1;
    return 1;
}
__setup("nodsp", dsp_disable);

static int __init htw_disable(char *s)
{
    mips_htw_disabled = 1;
    boot_cpu_data.options &= ~MIPS_CPU_HTW;
    write_c0_pwctl(read_c0_pwctl() & ~(1u << 31));
    return 1;
}
__setup("nohtw", htw_disable);

static int __init ftlb_disable(char *s)
{
    struct cpuinfo_mips *c = &boot_cpu_data;
    // Does nothing unless configure_ftlb enabled the fixed-page TLB.
    if (!mips_has_ftlb_configured)
        return 1;
    if (set_ftlb_enable(c, 0)) {
        printk(KERN_WARNING "Can't turn FTLB off\n");
        return 1;
    }
    u32 config4 = read_c0_config4();
    // An extension field still reading 2 means the fixed-page TLB is still in use, so the sizes
    // are left as they are.
    if (((config4 & MIPS_CONF4_MMUEXTDEF) >> MIPS_CONF4_MMUEXTDEF_SHIFT) == 2) {
        printk(KERN_WARNING "FTLB could not be disabled!\n");
        return 1;
    }
    mips_ftlb_disabled = 1;
    mips_has_ftlb_configured = 0;
    // Its entries, ways times sets, leave tlbsize, so only the variable TLB is counted.
    c->tlbsize -= c->tlbsizeftlbways * c->tlbsizeftlbsets;
    c->tlbsizeftlbways = 0;
    c->tlbsizeftlbsets = 0;
    printk(KERN_INFO "FTLB has been disabled\n");
    return 1;
}
__setup("noftlb", ftlb_disable);

// An early option: 0 when the value was good, which is how the early pass
// tells a malformed one.
static int __init ieee754_setup(char *s)
{
    // A missing or unknown value returns -1 and leaves ieee754 unchanged.
    if (!s)
        return -1;
    if (!strcmp(s, "strict"))
        ieee754 = IEEE754_STRICT;
    else if (!strcmp(s, "legacy"))
        ieee754 = IEEE754_LEGACY;
    else if (!strcmp(s, "2008"))
        ieee754 = IEEE754_2008;
    else if (!strcmp(s, "relaxed"))
        ieee754 = IEEE754_RELAXED;
    else
        return -1;
    // The new choice takes effect at once: the boot CPU's no-FPU modes when it lacks an FPU, then
    // the NaN use flags.
    if (!(boot_cpu_data.options & MIPS_CPU_FPU))
        cpu_set_nofpu_2008(&boot_cpu_data);
    cpu_set_nan_2008();
    return 0;
}
early_param("ieee754", ieee754_setup);
