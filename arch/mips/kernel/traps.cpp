// The exception vectors, the per-cause handler table, each CPU's exception
// state, and the workers for the program-caused exceptions: reserved
// instruction, coprocessor unusable, breakpoint and trap, overflow, bus
// error and the extensions this core does not have.  A fault in user mode
// becomes a signal to the current task; in kernel mode it is fatal.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/extable.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/mm_types.h>
#include <karvo/notifier.h>
#include <karvo/panic.h>
#include <karvo/preempt.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/smp.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <asm/branch.h>
#include <asm/break.h>
#include <asm/cacheflush.h>
#include <asm/cmpxchg.h>
#include <asm/cop2.h>
#include <asm/cpu-info.h>
#include <asm/fpu.h>
#include <asm/idle.h>
#include <asm/inst.h>
#include <asm/kdebug.h>
#include <asm/mipsmtregs.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <asm/uasm.h>

extern "C" {
// Exception code is placed relative to this base. The default is 0x80000000; trap_init replaces it
// on release-6 cores from the EBase register, and a board hook may change it again before anything
// is copied.
unsigned long ebase = 0x80000000ul;
// Indexed by the exception code from Cause bits 6..2, 0 to 31. set_except_vector swaps entries
// with xchg, so a reader sees either the old handler or the new one.
unsigned long exception_handlers[32];
// A copy of what configure_hwrena chose for HWREna. Zero means the register was left unwritten.
unsigned int hwrena;
unsigned long vced_count, vcei_count;
unsigned long ejtag_debug_buffer;

// Set per CPU in per_cpu_trap_init. A value of -1 for the performance-counter or FDC interrupt
// means that interrupt has no line.
int cp0_compare_irq;
int cp0_compare_irq_shift;
int cp0_perfcount_irq;
int cp0_fdc_irq;

// Optional board hooks. Each one is called only when it is non-null.
void (*board_be_init)(void);
int (*board_be_handler)(struct pt_regs *regs, int is_fixup);
void (*board_nmi_handler_setup)(void);
void (*board_ejtag_handler_setup)(void);
void (*board_bind_eic_interrupt)(int irq, int regset);
void (*board_ebase_setup)(void);
void (*board_cache_error_setup)(void);

// The LL/SC emulation's reservation; the context switch clears ll_bit.
struct task_struct *ll_task;
// Nonzero while the reservation taken by ll_task's last emulated LL still stands. simulate_sc
// stores only when this is set and ll_task is the current task.
unsigned int ll_bit;

// The bus-error table is empty in this image; modules may bring their own.
extern struct exception_table_entry __start___dbe_table[], __stop___dbe_table[];
// Weak, so it may be null. search_dbe_tables tests the pointer before calling it.
const struct exception_table_entry *search_module_dbetables(unsigned long addr) __weak;

// The board's emulation of instructions this core lacks, when the board has it.
int orvn_simulate_opcode(struct pt_regs *regs, unsigned int opcode) __weak;
// The board's per-CPU TLB set-up.
void orvn_tlb_init(void);
// The delay-slot emulation frame's return break (the FPU emulator's).
bool do_dsemulret(struct pt_regs *xcp);

// The initial address space is the address-space code's; a start-up image
// without it goes on without the boot CPU borrowing it.
extern struct mm_struct init_mm __weak;
// The kernel page directory. It is handed to the TLB refill set-up and, on cores with a hardware
// page walker, to PWBase.
extern pgd_t swapper_pg_dir[];
}

// The FP paths of the coprocessor-unusable and reserved-instruction
// exceptions (fpu.cpp).
void mips_cpu_fpu(struct pt_regs *regs);
// do_ri calls this only after putting the EPC and $31 back, so it sees the frame at the faulting
// instruction.
void mips_ri_fpu(struct pt_regs *regs);

// Read only when trap_init installs the reserved-instruction vector. Setting it later has no
// effect.
static int rdhwr_noopt;
// Keeps bit 29 out of HWREna. A user RDHWR of register 29 then traps, and simulate_rdhwr answers
// it from thread_pointer.
static int noulri;

static int __init set_rdhwr_noopt(char *str)
{
    // Returning 1 marks the boot option as consumed.
    rdhwr_noopt = 1;
    return 1;
}
__setup("rdhwr_noopt", set_rdhwr_noopt);

static int __init ulri_disable(char *s)
{
    pr_info("Disabling ulri\n");
    noulri = 1;
    return 1;
}
__setup("noulri", ulri_disable);

// Parity checking cannot be switched on this core; the options are accepted.
static int __init nol1parity(char *s)
{
    // Consumes the option without doing anything.
    return 1;
}
__setup("nol1par", nol1parity);

static int __init nol2parity(char *s)
{
    return 1;
}
__setup("nol2par", nol2parity);

// ---------------------------------------------------------------- coprocessor 2

static RAW_NOTIFIER_HEAD(cu2_chain);

extern "C" int register_cu2_notifier(struct notifier_block *nb)
{
    return raw_notifier_chain_register(&cu2_chain, nb);
}

extern "C" int cu2_notifier_call_chain(unsigned long val, void *v)
{
    return raw_notifier_call_chain(&cu2_chain, val, v);
}

extern "C" int default_cu2_call(struct notifier_block *nfb, unsigned long action, void *data)
{
    struct pt_regs *regs = (struct pt_regs *)data;
    // In kernel mode this is fatal. In user mode the task gets SIGILL, and NOTIFY_OK lets the
    // chain go on.
    die_if_kernel("COP2: Unhandled kernel unaligned access or invalid instruction", regs);
    force_sig(SIGILL, current);
    return NOTIFY_OK;
}

// The lowest priority: it answers only what no other notifier took.
static struct notifier_block default_cu2_call_nb = {default_cu2_call, nullptr, (int)0x80000000};

// ---------------------------------------------------------------- vectors

extern "C" void *set_except_vector(int n, void *addr)
{
    unsigned long handler = (unsigned long)addr;
    // The previous handler is returned, so a caller can put it back.
    unsigned long old_handler = xchg(&exception_handlers[n], handler);

    // Only exception 0, interrupts, has code at the dedicated vector at ebase+0x200, and only when
    // Cause.IV is in use. Every other code changes just the table.
    if (n == 0 && cpu_has_divec) {
        u32 *buf = (u32 *)(ebase + 0x200);
        u32 *p = buf;
        // A j instruction reaches only targets whose top four address bits match its own. With the
        // vector at 0x80000200, a handler at 0x80123456 gets a direct j. A handler at 0x90000000
        // gets an la into $26 followed by jr.
        const unsigned long jump_mask = ~((1ul << 28) - 1);
        if (!((handler ^ (ebase + 0x200)) & jump_mask)) {
            uasm_i_j(&p, handler & ~jump_mask);
            uasm_i_nop(&p);
        } else {
            // $26 (k0) is reserved for exception code, so loading it here does not disturb the
            // interrupted program's registers.
            UASM_i_LA(&p, 26, (long)handler);
            uasm_i_jr(&p, 26);
            uasm_i_nop(&p);
        }
        // The jump was written through the data cache, so the instruction cache must be flushed
        // before the vector can run.
        local_flush_icache_range((unsigned long)buf, (unsigned long)p);
    }
    return (void *)old_handler;
}

// Vectored interrupts are not used on this core.
extern "C" void *set_vi_handler(int n, void (*addr)(void))
{
    BUG();
}

extern "C" void set_handler(unsigned long offset, void *addr, unsigned long size)
{
    // The handler's code is copied as is, so it must be position-independent. The flush makes the
    // new words visible to instruction fetch.
    memcpy((void *)(ebase + offset), addr, size);
    local_flush_icache_range(ebase + offset, ebase + offset + size);
}

extern "C" void set_uncached_handler(unsigned long offset, void *addr, unsigned long size)
{
    // Keeps the low 29 bits of ebase and sets the top bit. For example, ebase 0xa0001000 gives
    // 0x80001000.
    unsigned long uncached_ebase = (ebase & 0x1ffffffful) | 0x80000000ul;
    // A null handler is fatal.
    if (!addr)
        panic("Trying to set NULL cache error exception handler");
    memcpy((void *)(uncached_ebase + offset), addr, size);
}

static void configure_status(void)
{
    // Kernel mode with only CU0 usable: the FPU, DSP and the 64-bit
    // segments are switched on per thread when needed.
    unsigned int status_set = ST0_CU0;
    // MIPS IV cores get ST0_XX, which enables the MIPS IV instructions such as COP1X.
    if (boot_cpu_data.isa_level & MIPS_CPU_ISA_IV)
        status_set |= ST0_XX;
    if (cpu_has_dsp)
        status_set |= ST0_MX;
    // The bits in the first mask are cleared before status_set is applied. This drops BEV, so
    // exceptions go through the ebase vectors, and leaves CU1 to CU3 and FR off until a thread
    // needs them.
    change_c0_status(ST0_CU | ST0_MX | ST0_RE | ST0_FR | ST0_BEV | ST0_TS | ST0_KX | ST0_SX | ST0_UX,
                     status_set);
}

static void configure_hwrena(void)
{
    // On release 6, bits 0 to 3 let user RDHWR read the CPU number, the cache line size, Count and
    // its resolution directly. Without them those reads trap to simulate_rdhwr.
    unsigned int hwrena_bits = cpu_has_mips_r6 ? 0xfu : 0;
    if (cpu_has_userlocal && !noulri)
        hwrena_bits |= 1u << 29;
    hwrena = hwrena_bits;
    // When no bit is wanted, HWREna is not written at all.
    if (hwrena_bits)
        write_c0_hwrena(hwrena_bits);
}

static void configure_exception_vector(void)
{
    if (cpu_has_divec) {
        if (cpu_has_mipsmt) {
            // The other VPEs are paused around the Cause write.
            unsigned int vpflags = dvpe();
            set_c0_cause(CAUSEF_IV);
            evpe(vpflags);
        } else {
            set_c0_cause(CAUSEF_IV);
        }
    }
}

extern "C" void per_cpu_trap_init(bool is_boot_cpu)
{
    unsigned int cpu = smp_processor_id();

    configure_status();
    configure_hwrena();
    configure_exception_vector();

    if (cpu_has_mips_r6) {
        // The boot CPU's EBase was already read in trap_init. Secondary CPUs are pointed at the
        // same base, with the write-gate bit written first when the core has one.
        if (!is_boot_cpu) {
            if (cpu_has_ebase_wg)
                write_c0_ebase(ebase | MIPS_EBASE_WG);
            write_c0_ebase(ebase);
        }
        cp0_compare_irq_shift = 30 - 8;
        cp0_compare_irq = (read_c0_intctl() >> 29) & 7;
        cp0_perfcount_irq = (read_c0_intctl() >> 26) & 7;
        cp0_fdc_irq = (read_c0_intctl() >> 23) & 7;
        if (!cp0_perfcount_irq)
            cp0_perfcount_irq = -1;
        if (!cp0_fdc_irq)
            cp0_fdc_irq = -1;
    } else {
        cp0_compare_irq = 7;
        cp0_compare_irq_shift = 7;
        cp0_perfcount_irq = -1;
        cp0_fdc_irq = -1;
    }

    // Zero means unset, so the first ASID version is filled in.
    if (!cpu_data[cpu].asid_cache)
        cpu_data[cpu].asid_cache = ASID_FIRST_VERSION;

    // The boot task and the initial address space are the task and
    // address-space code's; an image without them goes on without either.
    struct task_struct *tsk = current;
    // init_mm is weak, so its address is null in an image without it.
    if (&init_mm && tsk) {
        // Borrowing init_mm as the active address space takes an mm_count reference. The boot task
        // must have no user mm of its own.
        atomic_inc(&init_mm.mm_count);
        tsk->active_mm = &init_mm;
        BUG_ON(tsk->mm);
    } else {
        start_step_missing("init_mm: the address space the boot CPU borrows");
    }

    // The boot CPU's caches are set up elsewhere; only secondary CPUs do it here.
    if (!is_boot_cpu)
        cpu_cache_init();
    orvn_tlb_init();

    // Puts the CPU number in the Context register from bit 25 upward.
    write_c0_context(cpu << 25);
    tlbmiss_handler_setup_pgd((unsigned long)swapper_pg_dir);
    if (cpu_has_htw)
        write_c0_pwbase((unsigned long)swapper_pg_dir);
}

extern "C" void __init trap_init(void)
{
    check_wait();

    if (cpu_has_mips_r6) {
        // With the write gate, EBase holds the full base above bit 12. Without it, bits 29..12 are
        // placed in KSEG0. For example, a reading of 0x80001000 gives 0x00001000 + 0x80000000 =
        // 0x80001000.
        if (cpu_has_ebase_wg)
            ebase = read_c0_ebase() & ~0xffful;
        else
            ebase = (read_c0_ebase() & 0x3ffff000ul) + 0x80000000ul;
    }
    // A board may move ebase here, before per_cpu_trap_init and the copies below use it.
    if (board_ebase_setup)
        board_ebase_setup();
    per_cpu_trap_init(true);

    // Exceptions during the rest of the set-up are dispatched already.
    set_handler(0x180, except_vec3_generic, 0x80);

    // Every code starts at handle_reserved, so any code not replaced below ends in do_reserved's
    // panic.
    for (int i = 0; i <= 31; i++)
        set_except_vector(i, (void *)handle_reserved);

    if (cpu_has_ejtag && board_ejtag_handler_setup)
        board_ejtag_handler_setup();
    if (cpu_has_watch)
        set_except_vector(EXCCODE_WATCH, (void *)handle_watch);
    if (cpu_has_divec)
        set_handler(0x200, except_vec4, 0x8);
    if (board_be_init)
        board_be_init();

    // The rollback entry is used only when the idle routine is r4k_wait.
    set_except_vector(EXCCODE_INT, cpu_wait == r4k_wait ? (void *)rollback_handle_int : (void *)handle_int);
    set_except_vector(EXCCODE_MOD, (void *)handle_tlbm);
    set_except_vector(EXCCODE_TLBL, (void *)handle_tlbl);
    set_except_vector(EXCCODE_TLBS, (void *)handle_tlbs);
    set_except_vector(EXCCODE_ADEL, (void *)handle_adel);
    set_except_vector(EXCCODE_ADES, (void *)handle_ades);
    set_except_vector(EXCCODE_IBE, (void *)handle_ibe);
    set_except_vector(EXCCODE_DBE, (void *)handle_dbe);
    set_except_vector(EXCCODE_SYS, (void *)handle_sys);
    set_except_vector(EXCCODE_BP, (void *)handle_bp);
    // Without the option, a variant of the reserved-instruction entry for RDHWR is used.
    set_except_vector(EXCCODE_RI, rdhwr_noopt ? (void *)handle_ri : (void *)handle_ri_rdhwr);
    set_except_vector(EXCCODE_CPU, (void *)handle_cpu);
    set_except_vector(EXCCODE_OV, (void *)handle_ov);
    set_except_vector(EXCCODE_TR, (void *)handle_tr);
    set_except_vector(EXCCODE_MSAFPE, (void *)handle_msa_fpe);

    if (board_nmi_handler_setup)
        board_nmi_handler_setup();

    // FP exceptions get a handler only on cores that have an FPU and can raise them.
    if ((current_cpu_data.options & MIPS_CPU_FPU) && !cpu_has_nofpuex)
        set_except_vector(EXCCODE_FPE, (void *)handle_fpe);
    set_except_vector(16, (void *)handle_ftlb);
    if (cpu_has_rixiex) {
        set_except_vector(EXCCODE_TLBRI, (void *)tlb_do_page_fault_0);
        set_except_vector(EXCCODE_TLBXI, (void *)tlb_do_page_fault_0);
    }
    set_except_vector(EXCCODE_MSADIS, (void *)handle_msa);
    set_except_vector(EXCCODE_MDMX, (void *)handle_mdmx);
    if (cpu_has_mcheck)
        set_except_vector(EXCCODE_MCHECK, (void *)handle_mcheck);
    if (cpu_has_mipsmt)
        set_except_vector(EXCCODE_THREAD, (void *)handle_mt);
    set_except_vector(EXCCODE_DSPDIS, (void *)handle_dsp);

    if (board_cache_error_setup)
        board_cache_error_setup();

    // The general vector is copied again in its final form for this core. Cores with VCE take a
    // 0x100-byte handler; others take 0x80 bytes at 0x180, or at 0x080 without 4kex.
    if (cpu_has_vce)
        set_handler(0x180, except_vec3_r4000, 0x100);
    else if (cpu_has_4kex)
        set_handler(0x180, except_vec3_generic, 0x80);
    else
        set_handler(0x080, except_vec3_generic, 0x80);

    // A single flush covers every vector written above.
    local_flush_icache_range(ebase, ebase + 0x400);

    // search_extable searches the table in order, so it must be sorted before the first bus error.
    sort_extable(__start___dbe_table, __stop___dbe_table);

    // Installed last so that coprocessor-2 exceptions always have an answer.
    register_cu2_notifier(&default_cu2_call_nb);
}

// ---------------------------------------------------------------- helpers

// The ISAs that define COP1X.
static constexpr int cop1x_isa = MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R2 |
                                 MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6;

// Register 0 is wired to zero, so writes to it are dropped.
static void set_reg(struct pt_regs *regs, unsigned int reg, unsigned long v)
{
    if (reg)
        regs->regs[reg] = v;
}

static unsigned long get_reg(const struct pt_regs *regs, unsigned int reg)
{
    return reg ? regs->regs[reg] : 0;
}

static unsigned int trap_code(const struct pt_regs *regs)
{
    // ExcCode lives in Cause bits 6..2. For example, Cause 0x28 gives 10.
    return (regs->cp0_cause >> 2) & 0x1f;
}

static void record_trap(const struct pt_regs *regs)
{
    current->thread.trap_nr = trap_code(regs);
}

static void send_fault_sig(int sig, int code, unsigned long addr)
{
    siginfo_t info;
    // Zeroing first leaves every siginfo field not set below at zero.
    memset(&info, 0, sizeof(info));
    info.si_signo = sig;
    info.si_code = code;
    info.si_addr = (void __user *)addr;
    force_sig_info(sig, &info, current);
}

// Fetches the instruction at the exception PC of a user frame.
static bool fetch_user_insn(unsigned long epc, unsigned int *opcode)
{
    // __get_user does no range check, so the four bytes are checked against the user limit first.
    if (!__access_ok(epc, 4))
        return false;
    return __get_user(*opcode, (unsigned int __user *)epc) == 0;
}

// ---------------------------------------------------------------- emulation

// LL/SC for cores without them: the reservation is the task's until another
// task's LL takes it or a context switch clears it.
static int simulate_ll(struct pt_regs *regs, unsigned int opcode)
{
    // The address is the base register plus the signed offset. An address with either of its low
    // two bits set, such as 0x1002, gives SIGBUS. A failed read gives SIGSEGV and leaves the
    // reservation alone.
    unsigned long vaddr = get_reg(regs, insn_rs(opcode)) + insn_simm(opcode);
    if (vaddr & 3)
        return SIGBUS;
    unsigned long value;
    if (get_user(value, (unsigned long __user *)vaddr))
        return SIGSEGV;
    // Preemption is off so a context switch cannot fall between the test and the update of the
    // reservation.
    __preempt_count_add(1);
    // If another task held the reservation, this LL takes it but leaves ll_bit at 0. This task's
    // next SC then fails unless another LL sets it.
    ll_bit = (ll_task == nullptr || ll_task == current) ? 1 : 0;
    ll_task = current;
    __preempt_count_sub(1);
    set_reg(regs, insn_rt(opcode), value);
    return 0;
}

static int simulate_sc(struct pt_regs *regs, unsigned int opcode)
{
    unsigned long vaddr = get_reg(regs, insn_rs(opcode)) + insn_simm(opcode);
    unsigned int reg = insn_rt(opcode);
    if (vaddr & 3)
        return SIGBUS;
    __preempt_count_add(1);
    // A failed SC writes 0 to rt and stores nothing.
    if (ll_bit == 0 || ll_task != current) {
        set_reg(regs, reg, 0);
        __preempt_count_sub(1);
        return 0;
    }
    __preempt_count_sub(1);
    // On a faulting store the task gets SIGSEGV and rt keeps its value. On success rt becomes 1.
    if (put_user(get_reg(regs, reg), (unsigned long __user *)vaddr))
        return SIGSEGV;
    set_reg(regs, reg, 1);
    return 0;
}

extern "C" int simulate_llsc(struct pt_regs *regs, unsigned int opcode)
{
    if (insn_opcode(opcode) == ll_op)
        return simulate_ll(regs, opcode);
    if (insn_opcode(opcode) == sc_op)
        return simulate_sc(regs, opcode);
    // -1 means the instruction is neither LL nor SC, so do_ri goes on to the next emulator.
    return -1;
}

static int simulate_rdhwr(struct pt_regs *regs, unsigned int opcode)
{
    // Only the RDHWR pattern is taken. Anything else returns -1 to the caller's chain.
    if ((opcode & 0xfc00003fu) != 0x7c00003bu)
        return -1;
    unsigned int rt = insn_rt(opcode);
    // Register 1 reports the smaller of the two cache line sizes, and register 3 is reported as 2.
    // Unknown numbers leave rt unchanged but still count as emulated, so they raise no SIGILL.
    switch (insn_rd(opcode)) {
    case 0:
        set_reg(regs, rt, smp_processor_id());
        break;
    case 1:
        set_reg(regs, rt, min(current_cpu_data.dcache.linesz, current_cpu_data.icache.linesz));
        break;
    case 2:
        set_reg(regs, rt, read_c0_count());
        break;
    case 3:
        set_reg(regs, rt, 2);
        break;
    case 29:
        set_reg(regs, rt, current_thread_info()->thread_pointer);
        break;
    default:
        break;
    }
    return 0;
}

static int simulate_sync(unsigned int opcode)
{
    // SYNC is taken as emulated without doing anything further.
    return (opcode & 0xfc00003fu) == 0x0000000fu ? 0 : -1;
}

static bool is_fp_opcode(unsigned int opcode)
{
    switch (insn_opcode(opcode)) {
    case cop1_op:
    case cop1x_op:
    case lwc1_op:
    case ldc1_op:
    case swc1_op:
    case sdc1_op:
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- the workers

extern "C" void do_ri(struct pt_regs *regs)
{
    unsigned long epc = exception_epc(regs);
    // Kept so the frame can be put back if compute_return_epc moved it and the instruction is then
    // not emulated.
    unsigned long old_epc = regs->cp0_epc;
    unsigned long old31 = regs->regs[31];
    unsigned int opcode = 0;
    int status = -1;

    record_trap(regs);
    if (notify_die(DIE_RI, "RI Fault", regs, 0, current->thread.trap_nr, SIGILL) == NOTIFY_STOP)
        return;
    die_if_kernel("Reserved instruction in kernel code", regs);

    // This advances the EPC past the instruction, or to the branch outcome for a delay slot. A
    // negative result means the branch code has already signalled, so nothing is done.
    if (unlikely(compute_return_epc(regs) < 0))
        return;

    // The emulators are tried in turn while status is negative: LL/SC only on cores without it,
    // then the board, RDHWR, SYNC, and finally the FP path.
    if (!fetch_user_insn(epc, &opcode))
        status = SIGSEGV;
    if (status < 0 && !cpu_has_llsc)
        status = simulate_llsc(regs, opcode);
    if (status < 0 && orvn_simulate_opcode && orvn_simulate_opcode(regs, opcode) == 0)
        status = 0;
    if (status < 0)
        status = simulate_rdhwr(regs, opcode);
    if (status < 0)
        status = simulate_sync(opcode);
    if (status < 0 && is_fp_opcode(opcode)) {
        regs->cp0_epc = old_epc;
        regs->regs[31] = old31;
        mips_ri_fpu(regs);
        return;
    }
    if (status < 0)
        status = SIGILL;

    // A positive status is a signal number. The EPC and $31 are restored so the signal points at
    // the faulting instruction, including when a linking branch wrote $31.
    if (unlikely(status > 0)) {
        regs->cp0_epc = old_epc;
        regs->regs[31] = old31;
        force_sig(status, current);
    }
}

extern "C" void do_cpu(struct pt_regs *regs)
{
    // Cause's CE field names the coprocessor that was unusable.
    unsigned int cpid = (regs->cp0_cause >> CAUSEB_CE) & 3;

    record_trap(regs);
    // Coprocessor 2 may be used in kernel mode, so that case is left to its notifier. The other
    // cases are fatal in the kernel.
    if (cpid != 2)
        die_if_kernel("do_cpu invoked from kernel context!", regs);

    switch (cpid) {
    case 0: {
        // Unusable CP0 is handled the same way do_ri handles it, with LL/SC as the only emulation.
        // Everything else is SIGILL.
        unsigned long epc = exception_epc(regs);
        unsigned long old_epc = regs->cp0_epc;
        unsigned long old31 = regs->regs[31];
        unsigned int opcode = 0;
        int status = -1;

        if (unlikely(compute_return_epc(regs) < 0))
            break;
        if (!fetch_user_insn(epc, &opcode))
            status = SIGSEGV;
        if (status < 0 && !cpu_has_llsc)
            status = simulate_llsc(regs, opcode);
        if (status < 0)
            status = SIGILL;
        if (unlikely(status > 0)) {
            regs->cp0_epc = old_epc;
            regs->regs[31] = old31;
            force_sig(status, current);
        }
        break;
    }
    case 3:
        // FPU-less cores report the COP1X instructions this way: the same
        // ISA gate as the emulator's for COP1X (MIPS IV and V, release 2, 6).
        if (cpu_has_fpu || !(boot_cpu_data.isa_level & cop1x_isa)) {
            force_sig(SIGILL, current);
            break;
        }
        [[fallthrough]];
    case 1:
        mips_cpu_fpu(regs);
        break;
    case 2:
        // Registered notifiers run first. default_cu2_call, at the lowest priority, handles what
        // none of them took.
        raw_notifier_call_chain(&cu2_chain, CU2_EXCEPTION, regs);
        break;
    }
}

extern "C" void do_trap_or_bp(struct pt_regs *regs, unsigned int code, int si_code, const char *str)
{
    char b[40];

    if (notify_die(DIE_TRAP, str, regs, code, current->thread.trap_nr, SIGTRAP) == NOTIFY_STOP)
        return;

    switch (code) {
    // Overflow and divide-by-zero breaks become SIGFPE at the EPC, with the matching si_code.
    case BRK_OVERFLOW:
    case BRK_DIVZERO:
        scnprintf(b, sizeof(b), "%s instruction in kernel code", str);
        die_if_kernel(b, regs);
        send_fault_sig(SIGFPE, code == BRK_DIVZERO ? FPE_INTDIV : FPE_INTOVF, regs->cp0_epc);
        break;
    case BRK_BUG:
        die_if_kernel("Kernel bug detected", regs);
        force_sig(SIGTRAP, current);
        break;
    case BRK_MEMU:
        // True when the break is the delay-slot emulation frame's return; that case is finished.
        if (do_dsemulret(regs))
            return;
        die_if_kernel("Math emu break/trap", regs);
        force_sig(SIGTRAP, current);
        break;
    default:
        scnprintf(b, sizeof(b), "%s instruction in kernel code", str);
        die_if_kernel(b, regs);
        // do_bp passes TRAP_BRKPT and do_tr passes 0, so only breaks carry a detailed siginfo.
        if (si_code) {
            siginfo_t info;
            memset(&info, 0, sizeof(info));
            info.si_signo = SIGTRAP;
            info.si_code = si_code;
            force_sig_info(SIGTRAP, &info, current);
        } else {
            force_sig(SIGTRAP, current);
        }
    }
}

extern "C" void do_bp(struct pt_regs *regs)
{
    unsigned long epc = exception_epc(regs);
    unsigned long seg = get_fs();
    unsigned int opcode, bcode;

    // In kernel mode the limit is raised so __get_user can read kernel text. Every exit goes
    // through out, which restores the limit.
    if (!user_mode(regs))
        set_fs(KERNEL_DS);
    record_trap(regs);

    if (__get_user(opcode, (unsigned int __user *)epc)) {
        force_sig(SIGSEGV, current);
        goto out;
    }

    // Assemblers put the code at bit 6 or at bit 16 of the field.
    bcode = (opcode >> 6) & ((1u << 20) - 1);
    if (bcode >= (1u << 10))
        bcode = ((bcode & ((1u << 10) - 1)) << 10) | (bcode >> 10);

    // Probe breaks go to their notifiers first. Any break they do not stop falls through to the
    // common handling.
    switch (bcode) {
    case BRK_KPROBE_BP:
        if (notify_die(DIE_BREAK, "debug", regs, bcode, current->thread.trap_nr, SIGTRAP) == NOTIFY_STOP)
            goto out;
        break;
    case BRK_KPROBE_SSTEPBP:
        if (notify_die(DIE_SSTEPBP, "single_step", regs, bcode, current->thread.trap_nr, SIGTRAP) ==
            NOTIFY_STOP)
            goto out;
        break;
    case BRK_UPROBE:
        if (notify_die(DIE_UPROBE, "uprobe", regs, bcode, current->thread.trap_nr, SIGTRAP) == NOTIFY_STOP)
            goto out;
        break;
    case BRK_UPROBE_XOL:
        if (notify_die(DIE_UPROBE_XOL, "uprobe_xol", regs, bcode, current->thread.trap_nr, SIGTRAP) ==
            NOTIFY_STOP)
            goto out;
        break;
    default:
        break;
    }

    do_trap_or_bp(regs, bcode, TRAP_BRKPT, "Break");
out:
    set_fs(seg);
}

extern "C" void do_tr(struct pt_regs *regs)
{
    unsigned long epc = exception_epc(regs);
    unsigned long seg = get_fs();
    unsigned int opcode, tcode = 0;

    if (!user_mode(regs))
        set_fs(KERNEL_DS);
    record_trap(regs);

    if (__get_user(opcode, (unsigned int __user *)epc)) {
        force_sig(SIGSEGV, current);
        goto out;
    }
    // Only the register forms carry a code.
    if (insn_opcode(opcode) == spec_op)
        tcode = (opcode >> 6) & ((1u << 10) - 1);

    do_trap_or_bp(regs, tcode, 0, "Trap");
out:
    set_fs(seg);
}

extern "C" void do_ov(struct pt_regs *regs)
{
    record_trap(regs);
    die_if_kernel("Integer overflow", regs);
    send_fault_sig(SIGFPE, FPE_INTOVF, regs->cp0_epc);
}

extern "C" void do_msa(struct pt_regs *regs)
{
    record_trap(regs);
    force_sig(SIGILL, current);
}

extern "C" void do_mdmx(struct pt_regs *regs)
{
    record_trap(regs);
    force_sig(SIGILL, current);
}

extern "C" void do_mt(struct pt_regs *regs)
{
    record_trap(regs);
    // The EXCPT field sits in VPEControl bits 18..16.
    int subcode = (read_c0_mtvpecontrol() >> 16) & 7;
    switch (subcode) {
    case 0:
        pr_debug("Thread Underflow\n");
        break;
    case 1:
        pr_debug("Thread Overflow\n");
        break;
    case 2:
        pr_debug("Invalid YIELD Qualifier\n");
        break;
    case 3:
        pr_debug("Gating Storage Exception\n");
        break;
    case 4:
        pr_debug("YIELD Scheduler Exception\n");
        break;
    case 5:
        pr_debug("Gating Storage Scheduler Exception\n");
        break;
    default:
        pr_debug("*** UNKNOWN THREAD EXCEPTION %d ***\n", subcode);
        break;
    }
    die_if_kernel("MIPS MT Thread exception in kernel", regs);
    force_sig(SIGILL, current);
}

extern "C" void do_dsp(struct pt_regs *regs)
{
    record_trap(regs);
    // A DSP-disabled exception on a core with DSP is fatal. Without DSP the task gets SIGILL.
    if (cpu_has_dsp)
        panic("Unexpected DSP exception");
    force_sig(SIGILL, current);
}

extern "C" void do_reserved(struct pt_regs *regs)
{
    // Nothing can be done for an exception code no handler was installed for.
    __show_regs(regs);
    panic("Caught reserved exception %ld - should not happen.", (long)trap_code(regs));
}

static const struct exception_table_entry *search_dbe_tables(unsigned long addr)
{
    const struct exception_table_entry *e = nullptr;
    // The unary plus compares the two bounds as pointers. Equal bounds mean an empty table, so no
    // search is done. The last entry is stop-1 because the range is inclusive.
    if (+__start___dbe_table < +__stop___dbe_table)
        e = search_extable(__start___dbe_table, __stop___dbe_table - 1, addr);
    // No module code, no module tables.
    if (!e && search_module_dbetables)
        e = search_module_dbetables(addr);
    return e;
}

extern "C" void do_be(struct pt_regs *regs)
{
    // The number of hex digits in an unsigned long, used as the print width.
    const int field = 2 * sizeof(unsigned long);
    const struct exception_table_entry *fixup = nullptr;
    // The data and instruction bus-error codes differ only in ExcCode bit 0, which is Cause bit 2.
    // Code 7 gives 0x1c & 4 = 4; code 6 gives 0x18 & 4 = 0.
    int data = regs->cp0_cause & 4;
    int action = MIPS_BE_FATAL;

    record_trap(regs);
    // Fixups are looked up only for kernel-mode data errors.
    if (data && !user_mode(regs))
        fixup = search_dbe_tables(exception_epc(regs));
    if (fixup)
        action = MIPS_BE_FIXUP;
    // A board handler overrides the choice and is told whether a fixup exists.
    if (board_be_handler)
        action = board_be_handler(regs, fixup != nullptr);

    switch (action) {
    case MIPS_BE_DISCARD:
        return;
    case MIPS_BE_FIXUP:
        // FIXUP without a table entry falls through to the fatal report below.
        if (fixup) {
            regs->cp0_epc = fixup->fixup;
            return;
        }
        break;
    default:
        break;
    }

    printk(KERN_ALERT "%s bus error, epc == %0*lx, ra == %0*lx\n", data ? "Data" : "Instruction", field,
           regs->cp0_epc, field, regs->regs[31]);
    // A notifier may claim the error. Otherwise it is fatal in the kernel and SIGBUS in user mode.
    if (notify_die(DIE_OOPS, "bus error", regs, 0, current->thread.trap_nr, SIGBUS) == NOTIFY_STOP)
        return;
    die_if_kernel("Oops", regs);
    force_sig(SIGBUS, current);
}
