// The processor blocks of /proc/cpuinfo.  Programs parse these lines by
// their labels, tabs included, so the wording is part of the interface.
#include <karvo/bitops.h>
#include <karvo/cpumask.h>
#include <karvo/init.h>
#include <karvo/notifier.h>
#include <karvo/seq_file.h>
#include <karvo/sprintf.h>
#include <asm/bootinfo.h>
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/idle.h>
#include <asm/orvnstb.h>

// Each notifier on proc_cpuinfo_chain gets this, so it can append lines for processor n to the
// seq_file m.
struct proc_cpuinfo_notifier_args {
    struct seq_file *m;
    unsigned long n;
};

extern "C" {
// Virtual-coherency exception counts; only cores with such exceptions keep them.
extern unsigned long vced_count __weak;
// Being weak, each count has a null address when absent, and show_cpuinfo tests that before
// reading it.
extern unsigned long vcei_count __weak;

// A raw chain has no locking of its own: register_proc_cpuinfo_notifier adds to it, and
// show_cpuinfo calls it with value 0 at the end of each processor block.
static RAW_NOTIFIER_HEAD(proc_cpuinfo_chain);

int register_proc_cpuinfo_notifier(struct notifier_block *nb)
{
    return raw_notifier_chain_register(&proc_cpuinfo_chain, nb);
}

int proc_cpuinfo_notifier_call_chain(unsigned long val, void *v)
{
    return raw_notifier_call_chain(&proc_cpuinfo_chain, val, v);
}

static int show_cpuinfo(struct seq_file *m, void *v)
{
    // v is the record from c_start, position plus one, so n is the CPU index.
    unsigned long n = (unsigned long)v - 1;
    const struct cpuinfo_mips *c = &cpu_data[n];
    unsigned int version = c->processor_id;
    unsigned int fp_vers = c->fpu_id;
    bool has_fpu = c->options & MIPS_CPU_FPU;
    char fmt[64];

    // An offline CPU yields no block, but positions still advance, so the processor numbers shown
    // keep their gaps.
    if (!cpumask_test_cpu((int)n, cpu_online_mask))
        return 0;
    // System type and machine head only CPU 0's block, so they are missing when CPU 0 is offline.
    if (n == 0) {
        seq_printf(m, "system type\t\t: %s\n", get_system_type());
        if (mips_get_machine_name())
            seq_printf(m, "machine\t\t\t: %s\n", mips_get_machine_name());
    }
    seq_printf(m, "processor\t\t: %ld\n", n);
    // The format is built at run time, so the FPU version appears only with an FPU, and the two
    // extra arguments are ignored otherwise; a low byte of 0x34 prints V3.4.
    snprintf(fmt, sizeof(fmt), "cpu model\t\t: %%s V%%d.%%d%s\n", has_fpu ? "  FPU V%d.%d" : "");
    seq_printf(m, fmt, __cpu_name[n], (version >> 4) & 0x0f, version & 0x0f, (fp_vers >> 4) & 0x0f,
               fp_vers & 0x0f);
    // udelay_val 249856 gives 249856/500 = 499 and (249856/5)%100 = 71, printed as 499.71.
    seq_printf(m, "BogoMIPS\t\t: %u.%02u\n", (unsigned)(c->udelay_val / 500), (unsigned)((c->udelay_val / 5) % 100));
    // The kHz value is split into whole MHz and three decimals, so 400000 prints as 400.000.
    seq_printf(m, "cpu MHz\t\t\t: %lu.%03lu\n", orvn_adj_cpu_khz / 1000, orvn_adj_cpu_khz % 1000);
    seq_printf(m, "wait instruction\t: %s\n", cpu_wait ? "yes" : "no");
    seq_printf(m, "microsecond timers\t: %s\n", (c->options & MIPS_CPU_COUNTER) ? "yes" : "no");
    seq_printf(m, "tlb_entries\t\t: %d\n", c->tlbsize);
    seq_printf(m, "extra interrupt vector\t: %s\n", (c->options & MIPS_CPU_DIVEC) ? "yes" : "no");
    // The label line ends either with "no" and a newline or with "yes, ", which the count and
    // masks below complete.
    seq_printf(m, "hardware watchpoint\t: %s", (c->options & MIPS_CPU_WATCH) ? "yes, " : "no\n");
    if (c->options & MIPS_CPU_WATCH) {
        seq_printf(m, "count: %d, address/irw mask: [", c->watch_reg_count);
        for (unsigned int i = 0; i < c->watch_reg_count; i++)
            seq_printf(m, "%s0x%04x", i ? ", " : "", c->watch_reg_masks[i]);
        seq_printf(m, "]\n");
    }

    // mips1 and mips32r1 are always listed; the others come from isa_level bits.
    seq_printf(m, "isa\t\t\t: mips1");
    if (c->isa_level & MIPS_CPU_ISA_II)
        seq_printf(m, " mips2");
    if (c->isa_level & MIPS_CPU_ISA_III)
        seq_printf(m, " mips3");
    if (c->isa_level & MIPS_CPU_ISA_IV)
        seq_printf(m, " mips4");
    if (c->isa_level & MIPS_CPU_ISA_V)
        seq_printf(m, " mips5");
    seq_printf(m, " mips32r1");
    if (c->isa_level & MIPS_CPU_ISA_M32R6)
        seq_printf(m, " mips32r6");
    if (c->isa_level & MIPS_CPU_ISA_M64R6)
        seq_printf(m, " mips64r6");
    seq_printf(m, "\n");

    seq_printf(m, "ASEs implemented\t:");
    static constexpr struct {
        unsigned long bit;
        const char *name;
    } ases[] = {
        { MIPS_ASE_MIPS16, " mips16" }, { MIPS_ASE_MDMX, " mdmx" },   { MIPS_ASE_MIPS3D, " mips3d" },
        { MIPS_ASE_SMARTMIPS, " smartmips" }, { MIPS_ASE_DSP, " dsp" }, { MIPS_ASE_DSP2P, " dsp2" },
        { MIPS_ASE_DSP3, " dsp3" },     { MIPS_ASE_MIPSMT, " mt" },   { MIPS_ASE_VZ, " vz" },
    };
    for (const auto &a : ases)
        if (c->ases & a.bit)
            seq_printf(m, "%s", a.name);
    if (c->options & MIPS_CPU_EVA)
        seq_printf(m, "%s", " eva");
    if (c->options & MIPS_CPU_HTW)
        seq_printf(m, "%s", " htw");
    // xpa is listed only when both LPA and MVH are present.
    if ((c->options & MIPS_CPU_LPA) && (c->options & MIPS_CPU_MVH))
        seq_printf(m, "%s", " xpa");
    seq_printf(m, "\n");

    seq_printf(m, "shadow register sets\t: %d\n", c->srsets);
    seq_printf(m, "kscratch registers\t: %d\n", hweight32(c->kscratch_mask));
    seq_printf(m, "package\t\t\t: %d\n", c->package);
    seq_printf(m, "core\t\t\t: %d\n", c->core);

    bool vce = c->options & MIPS_CPU_VCE;
    // The format's %c takes D or I; without VCE it prints "not available", and the count argument
    // is ignored.
    snprintf(fmt, sizeof(fmt), "VCE%%c exceptions\t\t: %s\n", vce ? "%u" : "not available");
    seq_printf(m, fmt, 'D', vce && &vced_count ? (unsigned)vced_count : 0u);
    seq_printf(m, fmt, 'I', vce && &vcei_count ? (unsigned)vcei_count : 0u);

    struct proc_cpuinfo_notifier_args proc_cpuinfo_notifier_args = { m, n };
    raw_notifier_call_chain(&proc_cpuinfo_chain, 0, &proc_cpuinfo_notifier_args);
    seq_printf(m, "\n");
    return 0;
}

// Position p is processor p; the record is p + 1 so that processor 0 is not NULL.
static void *c_start(struct seq_file *, loff_t *pos)
{
    unsigned long i = (unsigned long)*pos;
    // A position at or past NR_CPUS ends the walk; any other position returns a nonzero record,
    // even for a CPU that does not exist.
    return i < NR_CPUS ? (void *)(i + 1) : nullptr;
}

static void *c_next(struct seq_file *m, void *, loff_t *pos)
{
    // Moving on is advancing the position and reusing c_start's bounds check.
    ++*pos;
    return c_start(m, pos);
}

static void c_stop(struct seq_file *, void *) {}

extern const struct seq_operations cpuinfo_op = {
    .start = c_start,
    .stop = c_stop,
    .next = c_next,
    .show = show_cpuinfo,
};

} // extern "C"
