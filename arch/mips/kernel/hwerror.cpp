// Errors no program caused: machine checks, FTLB parity and cache errors,
// the non-maskable interrupt and the EJTAG software breakpoint.  All but the
// breakpoint report the hardware's registers and stop the system.
#include <karvo/bug.h>
#include <karvo/kernel.h>
#include <karvo/notifier.h>
#include <karvo/panic.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/smp.h>
#include <karvo/sprintf.h>
#include <asm/branch.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/tlbdebug.h>
#include <asm/traps.h>
#include <asm/uaccess.h>

__BEGIN_DECLS
// The printk NMI buffers' and RCU's; without them printk writes straight to
// the log and there is no grace period to hold off.
void printk_nmi_enter(void) __weak;
void rcu_nmi_enter(void) __weak;
__END_DECLS

static RAW_NOTIFIER_HEAD(nmi_chain);

// The chain is raw and takes no lock, so registration must not run while an NMI walks it;
// nmi_exception_handler calls each entry with regs.
extern "C" int register_nmi_notifier(struct notifier_block *nb)
{
    return raw_notifier_chain_register(&nmi_chain, nb);
}

// Yields name when the bit is set, else an empty string that prints nothing; e.g. reg 0x30000000,
// with bits 29 and 28 set, yields "ED " and "ET ".
static const char *ed_str(unsigned int reg, unsigned int bit, const char *name)
{
    return (reg & (1u << bit)) ? name : "";
}

extern "C" void do_mcheck(struct pt_regs *regs)
{
    // ST0_TS in the saved Status marks a TLB multiple match; only then are the TLB registers and
    // all entries dumped.
    int multi_match = regs->cp0_status & ST0_TS;
    unsigned long seg = get_fs();

    __show_regs(regs);
    if (multi_match) {
        dump_tlb_regs();
        pr_info("\n");
        dump_tlb_all();
    }
    // A kernel-mode EPC is a kernel address, so the limit is lifted for show_code and the saved
    // limit restored before the panic.
    if (!user_mode(regs))
        set_fs(KERNEL_DS);
    show_code((unsigned int __user *)regs->cp0_epc);
    set_fs(seg);

    panic("Caught Machine Check exception - %scaused by multiple matching entries in the TLB.",
          multi_match ? "" : "not ");
}

extern "C" void cache_parity_error(void)
{
    // Hex digits for an unsigned long: 8 on 32-bit, 16 on 64-bit.
    const int field = 2 * sizeof(unsigned long);
    unsigned int reg_val = read_c0_cacheerr();

    printk("Cache error exception:\n");
    printk("cp0_errorepc == %0*lx\n", field, (unsigned long)read_c0_errorepc());
    printk("c0_cacheerr == %08x\n", reg_val);
    printk("Decoded c0_cacheerr: %s cache fault in %s reference.\n",
           reg_val & (1u << 30) ? "secondary" : "primary", reg_val & (1u << 31) ? "data" : "insn");

    // Only on release-6 cores whose processor_id company field is 0x010000 is bit 27 decoded as
    // ES.
    if (cpu_has_mips_r6 && (boot_cpu_data.processor_id & 0xff0000u) == 0x010000u) {
        pr_err("Error bits: %s%s%s%s%s%s%s%s\n", ed_str(reg_val, 29, "ED "), ed_str(reg_val, 28, "ET "),
               ed_str(reg_val, 27, "ES "), ed_str(reg_val, 26, "EE "), ed_str(reg_val, 25, "EB "),
               ed_str(reg_val, 24, "EI "), ed_str(reg_val, 23, "E1 "), ed_str(reg_val, 22, "E0 "));
    } else {
        pr_err("Error bits: %s%s%s%s%s%s%s\n", ed_str(reg_val, 29, "ED "), ed_str(reg_val, 28, "ET "),
               ed_str(reg_val, 26, "EE "), ed_str(reg_val, 25, "EB "), ed_str(reg_val, 24, "EI "),
               ed_str(reg_val, 23, "E1 "), ed_str(reg_val, 22, "E0 "));
    }
    // The low 22 bits are the index; e.g. 0x00400123 prints IDX 0x00000123 and, with bit 22 (E0)
    // set, DErrAddr0.
    printk("IDX: 0x%08x\n", reg_val & ((1u << 22) - 1));
    if (reg_val & (1u << 22))
        printk("DErrAddr0: 0x%0*lx\n", field, (unsigned long)read_c0_derraddr0());
    if (reg_val & (1u << 23))
        printk("DErrAddr1: 0x%0*lx\n", field, (unsigned long)read_c0_derraddr1());

    panic("Can't handle the cache error!");
}

extern "C" void do_ftlb(void)
{
    const int field = 2 * sizeof(unsigned long);
    unsigned int reg_val;
    unsigned int company = boot_cpu_data.processor_id & 0xff0000u;

    // Release-6 cores with either company value get ECC, ErrorEPC and CacheErr decoded, with both
    // top CacheErr bits set meaning FTLB parity; every path then ends in cache_parity_error, which
    // reports again and panics.
    if (cpu_has_mips_r6 && (company == 0x010000u || company == 0x140000u)) {
        pr_err("FTLB error exception, cp0_ecc=0x%08x:\n", read_c0_ecc());
        pr_err("cp0_errorepc == %0*lx\n", field, (unsigned long)read_c0_errorepc());
        reg_val = read_c0_cacheerr();
        pr_err("c0_cacheerr == %08x\n", reg_val);
        if ((reg_val & 0xc0000000u) == 0xc0000000u) {
            pr_err("Decoded c0_cacheerr: FTLB parity error\n");
        } else {
            pr_err("Decoded c0_cacheerr: %s cache fault in %s reference.\n",
                   reg_val & (1u << 30) ? "secondary" : "primary", reg_val & (1u << 31) ? "data" : "insn");
        }
    } else {
        pr_err("FTLB error exception\n");
    }
    cache_parity_error();
}

extern "C" void nmi_exception_handler(struct pt_regs *regs)
{
    char str[100];

    if (printk_nmi_enter)
        printk_nmi_enter();
    // A second NMI while the first is still being reported.
    BUG_ON(in_nmi());
    // Raising the NMI and hard-IRQ counts after the check makes in_nmi true for the rest of the
    // report, so a nested NMI hits the BUG_ON.
    __preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
    if (rcu_nmi_enter)
        rcu_nmi_enter();
    raw_notifier_call_chain(&nmi_chain, 0, regs);
    bust_spinlocks(1);
    // The message keeps the EPC seen at entry; the interrupted PC is then taken from ErrorEPC so
    // die reports where the NMI struck.
    snprintf(str, sizeof(str), "CPU%d NMI taken, CP0_EPC=%lx\n", smp_processor_id(), regs->cp0_epc);
    regs->cp0_epc = read_c0_errorepc();
    die(str, regs);
}

extern "C" void ejtag_exception_handler(struct pt_regs *regs)
{
    const int field = 2 * sizeof(unsigned long);
    unsigned long depc, old_epc, old_ra;
    unsigned int debug;

    printk(KERN_DEBUG "SDBBP EJTAG debug exception - not handled yet, just ignored!\n");
    depc = read_c0_depc();
    debug = read_c0_debug();
    printk(KERN_DEBUG "c0_depc = %0*lx, DEBUG = %08x\n", field, depc, debug);
    if (debug & 0x80000000u) {
        // The breakpoint sat in a delay slot: continue where its branch goes.
        old_epc = regs->cp0_epc;
        old_ra = regs->regs[31];
        regs->cp0_epc = depc;
        compute_return_epc(regs);
        depc = regs->cp0_epc;
        regs->cp0_epc = old_epc;
        regs->regs[31] = old_ra;
    } else {
        // Not in a delay slot: step over the breakpoint instruction, 4 bytes.
        depc += 4;
    }
    // Debug return resumes at DEPC, so the breakpoint is passed rather than taken again.
    write_c0_depc(depc);
}
