// TLB faults end to end: refills, the load, store and modify fast paths,
// the slow paths with what they record, and the vmalloc repair.
#include <karvo/ktest.h>
#include <karvo/mm_types.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/signal.h>
#include <karvo/string.h>
#include <asm/mipsregs.h>
#include <asm/mmu_context.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include "../../kernel/tests/tfix.h"

TFIX_PROG(u_load);
TFIX_PROG(u_store);
TFIX_PROG(u_jump);
TFIX_PROG(u_exit3);

extern "C" {
extern struct mm_struct init_mm;
extern pgd_t swapper_pg_dir[];
}

namespace {

const unsigned long TARGET = TFIX_UDATA + 0x1000;   // the second data page
const unsigned long SINK = TFIX_UDATA + 0x800;

void load(unsigned long addr, struct tfix_exit *ex)
{
    struct tfix_uregs u = {};
    tfix_ureg(&u, 16, addr);
    tfix_ureg(&u, 17, SINK);
    TFIX_USER(u_load, &u, ex);
}

void store(unsigned long addr, unsigned long value, struct tfix_exit *ex)
{
    struct tfix_uregs u = {};
    tfix_ureg(&u, 16, addr);
    tfix_ureg(&u, 18, value);
    TFIX_USER(u_store, &u, ex);
}

// A first run maps the pages; the cases then change the entries.
void map_pages(void)
{
    struct tfix_exit ex;
    TFIX_USER(u_exit3, nullptr, &ex);
}

TFIX_CASE(refill_of_a_valid_entry)
{
    map_pages();
    *(unsigned long *)tfix_kaddr(TARGET + 16) = 0xfeedf00d;
    struct tfix_exit ex;
    load(TARGET + 16, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    KTEST_EXPECT_EQ(t, *(unsigned long *)tfix_kaddr(SINK), 0xfeedf00dul);
}

struct fault_case {
    const char *name;
    unsigned long clear_bits;   // of the target's entry; ~0 unmaps it
    bool write;
    bool signal;                // false: resolved by the fast path
    unsigned long set_after;    // bits the fast path must have set
};

const struct fault_case fault_cases[] = {
    {"load, no entry", ~0ul, false, true, 0},
    {"store, no entry", ~0ul, true, true, 0},
    {"load, present, not yet valid", _PAGE_VALID | _PAGE_ACCESSED, false, false, _PAGE_VALID | _PAGE_ACCESSED},
    {"store, present, not yet valid", _PAGE_VALID | _PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_MODIFIED, true, false,
     _PAGE_VALID | _PAGE_DIRTY | _PAGE_ACCESSED | _PAGE_MODIFIED},
    {"store, valid, not dirty", _PAGE_DIRTY | _PAGE_MODIFIED, true, false, _PAGE_DIRTY | _PAGE_MODIFIED},
    {"store, read-only", _PAGE_WRITE | _PAGE_DIRTY | _PAGE_MODIFIED, true, true, 0},
    {"store, read-only, not yet valid", _PAGE_WRITE | _PAGE_DIRTY | _PAGE_VALID, true, true, 0},
    {"load, valid but no-read", 0, false, true, 0},
};

TFIX_CASE(tlb_faults_reach_their_path)
{
    struct task_struct *ut = tfix_utask();
    map_pages();
    unsigned long *pte = tfix_pte(TARGET);
    const unsigned long mapped = *pte;
    for (const struct fault_case &c : fault_cases) {
        *pte = mapped;
        if (c.clear_bits == ~0ul) {
            *pte = 0;
        } else {
            *pte &= ~c.clear_bits;
            if (!c.clear_bits && !c.write)
                *pte |= _PAGE_NO_READ;
        }
        ut->thread.error_code = 0x55;
        ut->thread.cp0_badvaddr = 0;
        struct tfix_exit ex;
        if (c.write)
            store(TARGET + 8, 0x1234, &ex);
        else
            load(TARGET + 8, &ex);

        if (c.signal) {
            if (ex.kind != TFIX_EXIT_SIGNAL || ex.sig != SIGSEGV) {
                KTEST_FAIL(t, c.name);
                continue;
            }
            KTEST_EXPECT_EQ(t, ex.fault_addr, TARGET + 8);
            KTEST_EXPECT_EQ(t, ex.regs.cp0_badvaddr, TARGET + 8);
            KTEST_EXPECT_EQ(t, ut->thread.cp0_badvaddr, TARGET + 8);
            KTEST_EXPECT_EQ(t, ut->thread.error_code, c.write ? 1ul : 0ul);
            KTEST_EXPECT_EQ(t, ex.regs.cp0_epc, TFIX_UCODE);
        } else {
            if (ex.kind != TFIX_EXIT_SYSCALL) {
                KTEST_FAIL(t, c.name);
                KTEST_EXPECT_EQ(t, ex.sig, 0);
                continue;
            }
            KTEST_EXPECT_EQ(t, *pte & c.set_after, c.set_after);
            if (c.write)
                KTEST_EXPECT_EQ(t, *(unsigned long *)tfix_kaddr(TARGET + 8), 0x1234ul);
        }
    }
}

// Fetching from a no-execute page: the fault address is the fetch itself.
TFIX_CASE(execute_inhibit_reaches_the_slow_path)
{
    map_pages();
    memcpy(tfix_kaddr(TARGET), u_exit3_begin, (const char *)u_exit3_end - (const char *)u_exit3_begin);
    *tfix_pte(TARGET) |= _PAGE_NO_EXEC;
    struct tfix_exit ex;
    struct tfix_uregs u = {};
    tfix_ureg(&u, 16, TARGET);
    TFIX_USER(u_jump, &u, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SIGNAL);
    KTEST_EXPECT_EQ(t, ex.sig, SIGSEGV);
    KTEST_EXPECT_EQ(t, ex.fault_addr, TARGET);
    KTEST_EXPECT_EQ(t, ex.regs.cp0_epc, TARGET);
}

// The odd page of a pair alone: the refill and the fast path find it.
TFIX_CASE(odd_page_of_a_pair)
{
    map_pages();
    // TFIX_UDATA (0x00401000) is the odd half of the pair at 0x00400000.
    unsigned long *pte = tfix_pte(TFIX_UDATA);
    *pte &= ~(unsigned long)(_PAGE_VALID | _PAGE_ACCESSED);
    *(unsigned long *)tfix_kaddr(TFIX_UDATA + 4) = 0x0dd;
    struct tfix_exit ex;
    load(TFIX_UDATA + 4, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    KTEST_EXPECT_EQ(t, *(unsigned long *)tfix_kaddr(SINK), 0x0ddul);
    KTEST_EXPECT_TRUE(t, (*pte & _PAGE_VALID) != 0);
}

void kernel_load(void *addr)
{
    *(volatile unsigned long *)addr;
}

// A vmalloc address missing from the running directory but present in the
// kernel's is repaired by one fault.
TFIX_CASE(vmalloc_fault_copies_the_directory_entry)
{
    static pte_t table[PTRS_PER_PTE] __aligned(PAGE_SIZE);
    static unsigned long page[1024] __aligned(PAGE_SIZE);
    const unsigned long va = VMALLOC_START + 0x2000;
    for (int i = 0; i < 1024; i++)
        swapper_pg_dir[i] = (pgd_t)invalid_pte_table;
    init_mm.pgd = swapper_pg_dir;
    unsigned long pfn = ((unsigned long)page - 0x80000000ul) >> PAGE_SHIFT;
    memset(table, 0, sizeof(table));
    table[(va >> PAGE_SHIFT) & 1023] = (pfn << _PFN_SHIFT) | _PAGE_PRESENT | _PAGE_WRITE | _PAGE_ACCESSED |
                                       _PAGE_MODIFIED | _PAGE_GLOBAL | _PAGE_VALID | _PAGE_DIRTY |
                                       _CACHE_CACHABLE_NONCOHERENT;
    table[((va >> PAGE_SHIFT) & 1023) ^ 1] = _PAGE_GLOBAL;
    swapper_pg_dir[pgd_index(va)] = (pgd_t)table;
    page[3] = 0x7a11;

    KTEST_ASSERT_EQ(t, tfix_pgd[pgd_index(va)], (pgd_t)invalid_pte_table);
    KTEST_EXPECT_EQ(t, *(volatile unsigned long *)(va + 12), 0x7a11ul);
    KTEST_EXPECT_EQ(t, tfix_pgd[pgd_index(va)], (pgd_t)table);

    // Nothing there at all: an oops with the report line.
    char msg[96];
    tfix_log_clear();
    bool died = tfix_expect_die(kernel_load, (void *)(VMALLOC_START + 0x400000), msg, sizeof(msg));
    KTEST_EXPECT_TRUE(t, died);
    KTEST_EXPECT_STREQ(t, msg, "Oops");
    KTEST_EXPECT_TRUE(t, tfix_log_contains("Unable to handle kernel paging request at virtual address e0400000"));
}

// The board's window onto upper memory: one wired pair of 256 MB pages at
// 0xC0000000 whose odd half is invalid.  Kernel accesses to that half find
// an invalid TLB entry and no page table; with no fixup that is an oops, and
// a plain memcpy is no user copy, so it is no exception to that.
const unsigned long WIRED_HOLE = 0xd0000000ul;

struct bad_kernel_access {
    const char *name;
    void (*fn)(void *);
};

unsigned long copy_buf[8];
unsigned long copy_canary[8];

void kernel_store(void *addr)
{
    *(volatile unsigned long *)addr = 0x5a5a;
}

void memcpy_from(void *addr)
{
    memcpy(copy_buf, addr, sizeof(copy_buf));
}

void memcpy_to(void *addr)
{
    memcpy(addr, copy_buf, sizeof(copy_buf));
}

TFIX_CASE(bad_kernel_access_in_a_wired_hole_oopses)
{
    static const bad_kernel_access cases[] = {
        {"load", kernel_load},
        {"store", kernel_store},
        {"memcpy from", memcpy_from},
        {"memcpy to", memcpy_to},
    };
    add_wired_entry(0x0100001f, 0x00000001, 0xc0000000ul, PM_256M);
    for (const bad_kernel_access &c : cases) {
        char msg[96] = "";
        for (int i = 0; i < 8; i++) {
            copy_buf[i] = 0x11110000ul + i;
            copy_canary[i] = 0x22220000ul + i;
        }
        pr_info("bad kernel access: %s\n", c.name);
        tfix_log_clear();
        bool died = tfix_expect_die(c.fn, (void *)WIRED_HOLE, msg, sizeof(msg));
        KTEST_EXPECT_TRUE(t, died);
        KTEST_EXPECT_STREQ(t, msg, "Oops");
        KTEST_EXPECT_TRUE(t, tfix_log_contains("Unable to handle kernel paging request at virtual address d0000000"));
        // Nothing around the copy was written on the way to the report.
        for (int i = 0; i < 8; i++) {
            KTEST_EXPECT_EQ(t, copy_buf[i], 0x11110000ul + i);
            KTEST_EXPECT_EQ(t, copy_canary[i], 0x22220000ul + i);
        }
    }
    write_c0_wired(0);
    local_flush_tlb_all();
}

const struct ktest_case tlbex_cases[] = {
    KTEST_CASE(refill_of_a_valid_entry),
    KTEST_CASE(tlb_faults_reach_their_path),
    KTEST_CASE(execute_inhibit_reaches_the_slow_path),
    KTEST_CASE(odd_page_of_a_pair),
    KTEST_CASE(vmalloc_fault_copies_the_directory_entry),
    KTEST_CASE(bad_kernel_access_in_a_wired_hole_oopses),
    {},
};

} // namespace

KTEST_SUITE(tlbex, tlbex_cases);
