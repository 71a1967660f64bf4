// The TLB exception handlers, written at boot for the CPU found: the refill
// handler at the exception base, the load, store and modify handlers and
// tlbmiss_handler_setup_pgd.  Anything the fast paths cannot resolve goes to
// the page-fault slow paths of tlbex-fault.S.
#include <karvo/compiler.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/string.h>
#include <karvo/types.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/hazards.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbex.h>
#include <asm/traps.h>
#include <asm/uasm.h>

// Where the load, store and modify handlers keep registers 1 and 2.
struct tlb_reg_save {
    unsigned long a;
    unsigned long b;
} __aligned(64);
static_assert(sizeof(struct tlb_reg_save) == 64, "one 64-byte slot per CPU");

extern "C" {
unsigned long pgd_current[NR_CPUS];
struct tlb_reg_save handler_reg_save[NR_CPUS];
int scratch_reg = -1;
int pgd_reg = -1;
bool fill_includes_sw_bits;
unsigned int kscratch_used_mask;
}

namespace {

// Registers.
constexpr unsigned int AT = 1, V0 = 2, A0 = 4, A1 = 5, A2 = 6, K0 = 26, K1 = 27, RA = 31;

// Context: the CPU number in bits 25 and up (so >> 23 is its word index),
// the faulting VPN2 in bits 4-22.
constexpr unsigned int SMP_CPUID_PTRSHIFT = 23;
constexpr unsigned int SMP_CPUID_REGSHIFT = 25;
constexpr unsigned int PTE_T_LOG2 = 2;
constexpr unsigned int PGD_T_LOG2 = 2;

enum label_id {
    label_second_part = 1,
    label_leave,
    label_tlbl_goaround1,
    label_nopage_tlbl,
    label_nopage_tlbs,
    label_nopage_tlbm,
    label_smp_pgtable_change,
};

// The work registers of the load, store and modify handlers.
struct work_registers {
    unsigned int pte;
    unsigned int ptr;
    unsigned int scratch;
};

u32 tlb_handler[128];
u32 final_handler[64];
struct uasm_label labels[128];
struct uasm_reloc relocs[128];

void l_label(struct uasm_label **l, u32 *addr, int id)
{
    uasm_build_label(l, addr, id);
}

bool m4kc_tlbp_war(void)
{
    return (current_cpu_data.processor_id & 0xffff00u) == 0x018000u;
}

// The hazard before a TLB write.
void build_tlb_write_hazard(u32 **p)
{
    if (cpu_has_mips_r6)
        uasm_i_ehb(p);
    else if (m4kc_tlbp_war())
        uasm_i_nop(p);
}

int allocate_kscratch(void)
{
    unsigned int a = current_cpu_data.kscratch_mask & ~kscratch_used_mask;
    if (!a)
        return -1;
    int r = __builtin_ctz(a);
    kscratch_used_mask |= 1u << r;
    return r;
}

// ptr = the page-directory entry of BadVAddr, with tmp as the temporary:
// this CPU's directory from pgd_current (or the KScratch register) plus
// BadVAddr >> 22 words.
void build_get_pgde32(u32 **p, unsigned int tmp, unsigned int ptr)
{
    long pgdc = (long)pgd_current;
    if (pgd_reg != -1) {
        uasm_i_mfc0(p, ptr, C0_KSCRATCH(pgd_reg));
        uasm_i_mfc0(p, tmp, C0_BADVADDR);
    } else {
        uasm_i_mfc0(p, ptr, C0_CONTEXT);
        UASM_i_LA_mostly(p, tmp, pgdc);
        uasm_i_srl(p, ptr, ptr, SMP_CPUID_PTRSHIFT);
        uasm_i_addu(p, ptr, ptr, tmp);
        uasm_i_mfc0(p, tmp, C0_BADVADDR);
        uasm_i_lw(p, ptr, uasm_rel_lo(pgdc), ptr);
    }
    uasm_i_srl(p, tmp, tmp, PGDIR_SHIFT);
    uasm_i_sll(p, tmp, tmp, PGD_T_LOG2);
    uasm_i_addu(p, ptr, ptr, tmp);
}

// ptr = the even/odd pair of BadVAddr in its page table.
void build_get_ptep(u32 **p, unsigned int tmp, unsigned int ptr)
{
    uasm_i_mfc0(p, tmp, C0_CONTEXT);
    uasm_i_lw(p, ptr, 0, ptr);
    uasm_i_srl(p, tmp, tmp, 1);
    uasm_i_andi(p, tmp, tmp, (PTRS_PER_PTE / 2 - 1) << 3);
    uasm_i_addu(p, ptr, ptr, tmp);
}

// An entry in its register becomes its EntryLo form.
void build_convert_pte_to_entrylo(u32 **p, unsigned int reg)
{
    if (cpu_has_rixi) {
        if (fill_includes_sw_bits) {
            uasm_i_rotr(p, reg, reg, _PAGE_GLOBAL_SHIFT);
        } else {
            uasm_i_srl(p, reg, reg, _PAGE_NO_EXEC_SHIFT);
            uasm_i_rotr(p, reg, reg, _PAGE_GLOBAL_SHIFT - _PAGE_NO_EXEC_SHIFT);
        }
    } else {
        uasm_i_srl(p, reg, reg, _PAGE_GLOBAL_SHIFT);
    }
}

// Both entries of the pair at ptep into EntryLo0 and EntryLo1.
void build_update_entries(u32 **p, unsigned int tmp, unsigned int ptep)
{
    uasm_i_lw(p, tmp, 0, ptep);
    uasm_i_lw(p, ptep, sizeof(pte_t), ptep);
    build_convert_pte_to_entrylo(p, tmp);
    uasm_i_mtc0(p, tmp, C0_ENTRYLO0);
    build_convert_pte_to_entrylo(p, ptep);
    uasm_i_mtc0(p, ptep, C0_ENTRYLO1);
}

// The 24-instruction refill of this core, into the exception base.
void build_r4000_tlb_refill_handler(void)
{
    u32 *p = tlb_handler;

    memset(tlb_handler, 0, sizeof(tlb_handler));
    memset(labels, 0, sizeof(labels));
    memset(relocs, 0, sizeof(relocs));
    memset(final_handler, 0, sizeof(final_handler));

    build_get_pgde32(&p, K0, K1);
    build_get_ptep(&p, K0, K1);
    build_update_entries(&p, K0, K1);
    build_tlb_write_hazard(&p);
    uasm_i_tlbwr(&p);
    uasm_i_eret(&p);

    if (p - tlb_handler > 64)
        panic("TLB refill handler space exceeded");

    uasm_copy_handler(relocs, labels, tlb_handler, p, final_handler);
    uasm_resolve_relocs(relocs, labels);

    memcpy((void *)ebase, final_handler, 0x100);
    local_flush_icache_range(ebase, ebase + 0x100);
}

void build_setup_pgd(void)
{
    u32 *p = (u32 *)tlbmiss_handler_setup_pgd;
    const int space = tlbmiss_handler_setup_pgd_end - (u32 *)tlbmiss_handler_setup_pgd;
    long pgdc = (long)pgd_current;

    memset(p, 0, space * sizeof(u32));
    memset(labels, 0, sizeof(labels));
    memset(relocs, 0, sizeof(relocs));

    uasm_i_mfc0(&p, A1, C0_CONTEXT);
    uasm_i_srl(&p, A1, A1, SMP_CPUID_PTRSHIFT);
    UASM_i_LA_mostly(&p, A2, pgdc);
    uasm_i_addu(&p, A2, A2, A1);
    uasm_i_sw(&p, A0, uasm_rel_lo(pgdc), A2);
    uasm_i_jr(&p, RA);
    if (pgd_reg != -1)
        uasm_i_mtc0(&p, A0, C0_KSCRATCH(pgd_reg));
    else
        uasm_i_nop(&p);

    if (p >= tlbmiss_handler_setup_pgd_end)
        panic("tlbmiss_handler_setup_pgd space exceeded");
    uasm_resolve_relocs(relocs, labels);
}

// Registers 1 and 2 into this CPU's save slot (or 1 into KScratch).
struct work_registers build_get_work_registers(u32 **p)
{
    struct work_registers r;
    if (scratch_reg >= 0) {
        uasm_i_mtc0(p, AT, C0_KSCRATCH(scratch_reg));
        r.pte = K0;
        r.ptr = K1;
        r.scratch = AT;
        return r;
    }
    uasm_i_mfc0(p, K0, C0_CONTEXT);
    uasm_i_srl(p, K0, K0, SMP_CPUID_REGSHIFT);
    uasm_i_sll(p, K0, K0, __builtin_ctz(sizeof(struct tlb_reg_save)));
    UASM_i_LA(p, K1, (long)handler_reg_save);
    uasm_i_addu(p, K0, K0, K1);
    uasm_i_sw(p, AT, offsetof(struct tlb_reg_save, a), K0);
    uasm_i_sw(p, V0, offsetof(struct tlb_reg_save, b), K0);
    r.pte = K1;
    r.ptr = AT;
    r.scratch = V0;
    return r;
}

void build_restore_work_registers(u32 **p)
{
    if (scratch_reg >= 0) {
        uasm_i_mfc0(p, AT, C0_KSCRATCH(scratch_reg));
        return;
    }
    uasm_i_lw(p, AT, offsetof(struct tlb_reg_save, a), K0);
    uasm_i_lw(p, V0, offsetof(struct tlb_reg_save, b), K0);
}

void build_tlb_probe_entry(u32 **p)
{
    uasm_i_tlbp(p);
}

// The common head: save, find the faulting entry, load it linked, probe.
struct work_registers build_r4000_tlbchange_handler_head(u32 **p, struct uasm_label **l,
                                                         struct uasm_reloc **r)
{
    struct work_registers wr = build_get_work_registers(p);

    build_get_pgde32(p, wr.pte, wr.ptr);
    uasm_i_mfc0(p, wr.pte, C0_BADVADDR);
    uasm_i_lw(p, wr.ptr, 0, wr.ptr);
    uasm_i_srl(p, wr.pte, wr.pte, PAGE_SHIFT - PTE_T_LOG2);
    uasm_i_andi(p, wr.pte, wr.pte, (PTRS_PER_PTE - 1) << PTE_T_LOG2);
    uasm_i_addu(p, wr.ptr, wr.ptr, wr.pte);

    l_label(l, *p, label_smp_pgtable_change);
    uasm_i_ll(p, wr.pte, 0, wr.ptr);
    if (!m4kc_tlbp_war()) {
        build_tlb_probe_entry(p);
        if (cpu_has_htw) {
            // The walker may have dropped the entry since the exception.
            uasm_i_ehb(p);
            uasm_i_mfc0(p, wr.scratch, C0_INDEX);
            uasm_il_bltz(p, r, wr.scratch, label_leave);
            uasm_i_nop(p);
        }
    }
    return wr;
}

// Reload both entries of the pair, write them at the probed index, leave.
void build_r4000_tlbchange_handler_tail(u32 **p, struct uasm_label **l, struct uasm_reloc **r,
                                        unsigned int tmp, unsigned int ptr)
{
    uasm_i_ori(p, ptr, ptr, sizeof(pte_t));
    uasm_i_xori(p, ptr, ptr, sizeof(pte_t));
    build_update_entries(p, tmp, ptr);
    build_tlb_write_hazard(p);
    uasm_i_tlbwi(p);
    l_label(l, *p, label_leave);
    build_restore_work_registers(p);
    uasm_i_eret(p);
}

// The entry update with LL/SC: a failed store means the entry changed under
// us, so the handler goes back to reload it and probe again.
void build_pte_update(u32 **p, struct uasm_reloc **r, unsigned int pte, unsigned int ptr, unsigned int mode)
{
    uasm_i_ori(p, pte, pte, mode);
    uasm_i_sc(p, pte, 0, ptr);
    uasm_il_beqz(p, r, pte, label_smp_pgtable_change);
    uasm_i_nop(p);
}

void build_nopage(u32 **p, struct uasm_label **l, int lid, void (*slow)(void))
{
    l_label(l, *p, lid);
    build_restore_work_registers(p);
    uasm_i_j(p, (unsigned long)slow & 0x0ffffffful);
    uasm_i_nop(p);
}

void check_space(u32 *p, u32 *end, const char *msg)
{
    if (p >= end)
        panic("%s", msg);
}

void build_r4000_tlb_load_handler(void)
{
    u32 *start = (u32 *)handle_tlbl;
    u32 *p = start;
    struct uasm_label *l = labels;
    struct uasm_reloc *r = relocs;

    memset(start, 0, (handle_tlbl_end - start) * sizeof(u32));
    memset(labels, 0, sizeof(labels));
    memset(relocs, 0, sizeof(relocs));

    struct work_registers wr = build_r4000_tlbchange_handler_head(&p, &l, &r);

    // Present (and, without the inhibit bits, readable).
    if (cpu_has_rixi) {
        uasm_i_andi(&p, wr.scratch, wr.pte, _PAGE_PRESENT);
        uasm_il_beqz(&p, &r, wr.scratch, label_nopage_tlbl);
    } else {
        uasm_i_andi(&p, wr.scratch, wr.pte, _PAGE_PRESENT | _PAGE_NO_READ);
        uasm_i_xori(&p, wr.scratch, wr.scratch, _PAGE_PRESENT);
        uasm_il_bnez(&p, &r, wr.scratch, label_nopage_tlbl);
    }
    if (m4kc_tlbp_war())
        build_tlb_probe_entry(&p);

    if (cpu_has_rixi && !cpu_has_rixiex) {
        // An entry that is already valid in the TLB took an exception only
        // through read or execute inhibit: that is the slow path's.  The
        // present test's delay slot runs the first instruction here.
        uasm_i_andi(&p, wr.scratch, wr.pte, _PAGE_VALID);
        uasm_il_beqz(&p, &r, wr.scratch, label_tlbl_goaround1);
        uasm_i_nop(&p);
        uasm_i_tlbr(&p);
        uasm_i_ehb(&p);
        // The half of the pair: EntryLo0 in the delay slot, EntryLo1 for an odd entry.
        uasm_i_andi(&p, wr.scratch, wr.ptr, sizeof(pte_t));
        uasm_i_beqz(&p, wr.scratch, 8);
        uasm_i_mfc0(&p, wr.scratch, C0_ENTRYLO0);
        uasm_i_mfc0(&p, wr.scratch, C0_ENTRYLO1);
        uasm_i_andi(&p, wr.scratch, wr.scratch, MIPS_ENTRYLO_V);
        uasm_il_bnez(&p, &r, wr.scratch, label_nopage_tlbl);
        uasm_i_nop(&p);
        l_label(&l, p, label_tlbl_goaround1);
    }

    build_pte_update(&p, &r, wr.pte, wr.ptr, _PAGE_ACCESSED | _PAGE_VALID);
    build_r4000_tlbchange_handler_tail(&p, &l, &r, wr.pte, wr.ptr);
    build_nopage(&p, &l, label_nopage_tlbl, tlb_do_page_fault_0);

    check_space(p, handle_tlbl_end, "TLB load handler fastpath space exceeded");
    uasm_resolve_relocs(relocs, labels);
}

constexpr unsigned int MAKE_WRITE = _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_VALID | _PAGE_DIRTY;
static_assert(MAKE_WRITE == 0x18c, "a writable entry becomes accessed, modified, valid and dirty");

void build_r4000_tlb_store_handler(void)
{
    u32 *start = (u32 *)handle_tlbs;
    u32 *p = start;
    struct uasm_label *l = labels;
    struct uasm_reloc *r = relocs;

    memset(start, 0, (handle_tlbs_end - start) * sizeof(u32));
    memset(labels, 0, sizeof(labels));
    memset(relocs, 0, sizeof(relocs));

    struct work_registers wr = build_r4000_tlbchange_handler_head(&p, &l, &r);

    // Present and writable.
    uasm_i_andi(&p, wr.scratch, wr.pte, _PAGE_PRESENT | _PAGE_WRITE);
    uasm_i_xori(&p, wr.scratch, wr.scratch, _PAGE_PRESENT | _PAGE_WRITE);
    uasm_il_bnez(&p, &r, wr.scratch, label_nopage_tlbs);
    uasm_i_nop(&p);
    if (m4kc_tlbp_war())
        build_tlb_probe_entry(&p);

    build_pte_update(&p, &r, wr.pte, wr.ptr, MAKE_WRITE);
    build_r4000_tlbchange_handler_tail(&p, &l, &r, wr.pte, wr.ptr);
    build_nopage(&p, &l, label_nopage_tlbs, tlb_do_page_fault_1);

    check_space(p, handle_tlbs_end, "TLB store handler fastpath space exceeded");
    uasm_resolve_relocs(relocs, labels);
}

void build_r4000_tlb_modify_handler(void)
{
    u32 *start = (u32 *)handle_tlbm;
    u32 *p = start;
    struct uasm_label *l = labels;
    struct uasm_reloc *r = relocs;

    memset(start, 0, (handle_tlbm_end - start) * sizeof(u32));
    memset(labels, 0, sizeof(labels));
    memset(relocs, 0, sizeof(relocs));

    struct work_registers wr = build_r4000_tlbchange_handler_head(&p, &l, &r);

    // Writable; the OR of the update fills the delay slot.
    uasm_i_srl(&p, wr.scratch, wr.pte, _PAGE_WRITE_SHIFT);
    uasm_i_andi(&p, wr.scratch, wr.scratch, 1);
    uasm_il_beqz(&p, &r, wr.scratch, label_nopage_tlbm);
    if (m4kc_tlbp_war())
        build_tlb_probe_entry(&p);

    build_pte_update(&p, &r, wr.pte, wr.ptr, MAKE_WRITE);
    build_r4000_tlbchange_handler_tail(&p, &l, &r, wr.pte, wr.ptr);
    build_nopage(&p, &l, label_nopage_tlbm, tlb_do_page_fault_1);

    check_space(p, handle_tlbm_end, "TLB modify handler fastpath space exceeded");
    uasm_resolve_relocs(relocs, labels);
}

void flush_tlb_handlers(void)
{
    local_flush_icache_range((unsigned long)handle_tlbl, (unsigned long)handle_tlbl_end);
    local_flush_icache_range((unsigned long)handle_tlbs, (unsigned long)handle_tlbs_end);
    local_flush_icache_range((unsigned long)handle_tlbm, (unsigned long)handle_tlbm_end);
    local_flush_icache_range((unsigned long)tlbmiss_handler_setup_pgd,
                             (unsigned long)tlbmiss_handler_setup_pgd_end);
}

// Which EntryLo bits hold a physical address: with four bits or more
// above it, a single rotate may carry the software bits into them.
void check_pabits(void)
{
    write_c0_entrylo0(~0u);
    back_to_back_c0_hazard();
    unsigned long entry = read_c0_entrylo0() & 0x3fffffc0ul;
    int pabits = (entry ? 32 - __builtin_clz(entry) : 0) + 6;
    int fillbits = max_t(int, 32 - pabits, 0);
    fillbits -= min_t(int, fillbits, 2);
    fill_includes_sw_bits = fillbits >= _PAGE_NO_EXEC_SHIFT;
}

void config_htw_params(void)
{
    unsigned long pwfield = read_c0_pwfield();
    pwfield &= ~((0x3ful << 24) | (0x3ful << 6));
    pwfield |= 0x16000306ul;
    write_c0_pwfield(pwfield);
    back_to_back_c0_hazard();
    pwfield = read_c0_pwfield();
    if ((pwfield & 0x3f) != 6) {
        pr_warn("Unsupported PTEI field value: 0x%lx. HTW will not be enabled", pwfield);
        current_cpu_data.options &= ~MIPS_CPU_HTW;
        return;
    }
    write_c0_pwsize(0x0a000280u);
    write_c0_pwctl(0x80000000u);
    printk("Hardware Page Table Walker enabled\n");
}

} // namespace

extern "C" void build_tlb_refill_handler(void)
{
    static int run_once;

    if (cpu_has_rixi)
        check_pabits();

    if (!run_once) {
        scratch_reg = allocate_kscratch();
        pgd_reg = allocate_kscratch();
        build_setup_pgd();
        build_r4000_tlb_load_handler();
        build_r4000_tlb_store_handler();
        build_r4000_tlb_modify_handler();
        flush_tlb_handlers();
        run_once++;
    }
    build_r4000_tlb_refill_handler();
    if (cpu_has_htw)
        config_htw_params();
}

// Extended physical addressing is not supported by this build.
static int __init xpa_disable(char *s)
{
    return 1;
}
__setup("noxpa", xpa_disable);
