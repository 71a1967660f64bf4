#pragma once
// The exception set-up and its board hooks.  The hooks are null unless the
// board fills them in before trap_init runs.  The ones the start-up code
// reaches are weak so that images without the exception code still link.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct pt_regs;
struct notifier_block;

#define MIPS_BE_DISCARD 0
#define MIPS_BE_FIXUP 1
#define MIPS_BE_FATAL 2

__BEGIN_DECLS

extern void (*board_be_init)(void);
extern int (*board_be_handler)(struct pt_regs *regs, int is_fixup);
extern void (*board_nmi_handler_setup)(void) __weak;
extern void (*board_ejtag_handler_setup)(void);
extern void (*board_bind_eic_interrupt)(int irq, int regset);
extern void (*board_ebase_setup)(void) __weak;
extern void (*board_cache_error_setup)(void);

// Where the exception vectors go: a KSEG0 address.
extern unsigned long ebase __weak;
extern unsigned long exception_handlers[32];
extern unsigned int hwrena;
extern unsigned long vced_count, vcei_count;
extern unsigned long ejtag_debug_buffer;

extern int cp0_compare_irq;
extern int cp0_compare_irq_shift;
extern int cp0_perfcount_irq;
extern int cp0_fdc_irq;

void trap_init(void) __weak;
void per_cpu_trap_init(bool is_boot_cpu);
void *set_except_vector(int n, void *addr);
void set_handler(unsigned long offset, void *addr, unsigned long size);
void set_uncached_handler(unsigned long offset, void *addr, unsigned long size);
void *set_vi_handler(int n, void (*addr)(void));

int register_nmi_notifier(struct notifier_block *nb);
int register_cu2_notifier(struct notifier_block *nb);
int cu2_notifier_call_chain(unsigned long val, void *v);

// The workers the low-level handlers call with the saved frame.
void do_ade(struct pt_regs *regs);
void do_be(struct pt_regs *regs);
void do_bp(struct pt_regs *regs);
void do_ri(struct pt_regs *regs);
void do_cpu(struct pt_regs *regs);
void do_ov(struct pt_regs *regs);
void do_tr(struct pt_regs *regs);
void do_fpe(struct pt_regs *regs, unsigned long fcr31);
void do_msa_fpe(struct pt_regs *regs, unsigned int msacsr);
void do_msa(struct pt_regs *regs);
void do_mdmx(struct pt_regs *regs);
void do_watch(struct pt_regs *regs);
void do_mcheck(struct pt_regs *regs);
void do_mt(struct pt_regs *regs);
void do_dsp(struct pt_regs *regs);
void do_reserved(struct pt_regs *regs);
void do_ftlb(void);
void cache_parity_error(void);
void nmi_exception_handler(struct pt_regs *regs);
void ejtag_exception_handler(struct pt_regs *regs);
void do_trap_or_bp(struct pt_regs *regs, unsigned int code, int si_code, const char *str);
int simulate_llsc(struct pt_regs *regs, unsigned int opcode);
void do_page_fault(struct pt_regs *regs, unsigned long write, unsigned long address);

// The low-level handlers, for the table.
void handle_int(void);
void rollback_handle_int(void);
void handle_tlbm(void);
void handle_tlbl(void);
void handle_tlbs(void);
void handle_adel(void);
void handle_ades(void);
void handle_ibe(void);
void handle_dbe(void);
void handle_sys(void);
void handle_bp(void);
void handle_ri(void);
void handle_ri_rdhwr(void);
void handle_cpu(void);
void handle_ov(void);
void handle_tr(void);
void handle_msa_fpe(void);
void handle_fpe(void);
void handle_ftlb(void);
void handle_msa(void);
void handle_mdmx(void);
void handle_watch(void);
void handle_mcheck(void);
void handle_mt(void);
void handle_dsp(void);
void handle_reserved(void);
void tlb_do_page_fault_0(void);
void tlb_do_page_fault_1(void);

extern char except_vec3_generic[], except_vec3_r4000[], except_vec4[];
extern char except_vec2_generic[], except_vec_nmi[], except_vec_ejtag_debug[];

// The return path: handlers come back here, and so do new threads.
void ret_from_exception(void);
void ret_from_irq(void);
void ret_from_fork(void);
void ret_from_kernel_thread(void);
void syscall_exit(void);

__END_DECLS
