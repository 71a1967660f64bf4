// The cache probe of this core, the maintenance routines under the strict
// instruction-cache model, and the cacheflush call.
#include <karvo/ktest.h>
#include <karvo/mm_types.h>
#include <karvo/sched.h>
#include <karvo/string.h>
#include <asm/cacheflush.h>
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <asm/pgtable.h>
#include "../../kernel/tests/tfix.h"

TFIX_PROG(u_cacheflush);
TFIX_PROG(u_write_and_run);

namespace {

TFIX_CASE(probe_and_report)
{
    const struct cpuinfo_mips *c = &cpu_data[0];
    unsigned int config1 = read_c0_config1();
    // The geometry Config1 reports.
    unsigned int isets = 32u << (((config1 >> 22) + 1) & 7), iline = 2u << ((config1 >> 19) & 7);
    unsigned int iways = 1 + ((config1 >> 16) & 7);
    KTEST_EXPECT_EQ(t, (unsigned int)c->icache.sets, isets);
    KTEST_EXPECT_EQ(t, (unsigned int)c->icache.linesz, iline);
    KTEST_EXPECT_EQ(t, (unsigned int)c->icache.ways, iways);
    KTEST_EXPECT_EQ(t, icache_size, (unsigned long)isets * iline * iways);
    KTEST_EXPECT_EQ(t, c->dcache.waysize, (unsigned int)(dcache_size / c->dcache.ways));
    KTEST_EXPECT_EQ(t, 1u << c->dcache.waybit, c->dcache.waysize);
    KTEST_EXPECT_TRUE(t, (c->dcache.flags & MIPS_CACHE_ALIASES) != 0);
    KTEST_EXPECT_EQ(t, shm_align_mask, (unsigned long)c->dcache.sets * c->dcache.linesz - 1);
    KTEST_EXPECT_TRUE(t, (c->options & MIPS_CPU_PREFETCH) != 0);
    KTEST_EXPECT_EQ(t, scache_size, 0ul);
}

TFIX_CASE(report_lines)
{
    tfix_log_clear();
    r4k_cache_init();
    KTEST_EXPECT_TRUE(t, tfix_log_contains("Primary instruction cache 32kB, VIPT, 4-way, linesize 64 bytes.\n"));
    KTEST_EXPECT_TRUE(t, tfix_log_contains("Primary data cache 32kB, 4-way, VIPT, cache aliases, linesize 64 bytes\n"));
}

TFIX_CASE(coherency_attribute_and_protections)
{
    unsigned long cca = read_c0_config() & 7;
    KTEST_EXPECT_EQ(t, _page_cachable_default, cca << _CACHE_SHIFT);
    const unsigned long c = _page_cachable_default;
    const unsigned long P = _PAGE_PRESENT, W = _PAGE_WRITE, NX = _PAGE_NO_EXEC, NR = _PAGE_NO_READ;
    const unsigned long expected[16] = {
        c | P | NX | NR, c | P | NX, c | P | NX | NR, c | P | NX, c | P, c | P, c | P, c | P,
        c | P | NX | NR, c | P | NX, c | P | W | NX | NR, c | P | W | NX, c | P, c | P, c | P | W, c | P | W,
    };
    KTEST_EXPECT_MEMEQ(t, protection_map, expected, sizeof(expected));
}

// Two functions in their own cache lines: each returns its own number.
__asm__(".pushsection .data.codebuf, \"aw\"\n.set push\n.set noreorder\n.align 6\n"
        ".globl code_a, code_b\n"
        "code_a: jr $31\n li $2, 1\n.fill 14, 4, 0\n"
        ".fill 4096, 1, 0\n"
        "code_b: jr $31\n li $2, 2\n.fill 14, 4, 0\n"
        ".set pop\n.popsection\n");
extern "C" u32 code_a[], code_b[];

int call(u32 *code)
{
    return ((int (*)(void))code)();
}

void patch(u32 *code, int value)
{
    code[1] = 0x24020000u | (u32)value;   // li $2, value
}

// Fetch sees a store only once the data cache has written it back and the
// instruction cache has dropped its copy.
TFIX_CASE(icache_range_flush_makes_stores_executable)
{
    KTEST_ASSERT_EQ(t, call(code_a), 1);
    patch(code_a, 11);
    flush_icache_range((unsigned long)code_a, (unsigned long)code_a + 8);
    KTEST_EXPECT_EQ(t, call(code_a), 11);
}

// At exactly the instruction cache's size the range is flushed by lines;
// one byte more blasts the whole cache, other lines included.
TFIX_CASE(icache_blast_threshold)
{
    static unsigned char range[2 * 32768] __aligned(64);
    KTEST_ASSERT_EQ(t, icache_size, 32768ul);
    KTEST_ASSERT_EQ(t, call(code_b), 2);
    patch(code_b, 22);
    local_flush_icache_range((unsigned long)range, (unsigned long)range + icache_size);
    KTEST_EXPECT_EQ(t, call(code_b), 2);
    local_flush_icache_range((unsigned long)range, (unsigned long)range + icache_size + 1);
    KTEST_EXPECT_EQ(t, call(code_b), 22);
}

struct mm_struct user_mm;

struct cacheflush_result {
    long v0, a3;
};

struct cacheflush_result cacheflush(unsigned long addr, unsigned long bytes, unsigned long sel)
{
    struct tfix_uregs u = {};
    tfix_ureg(&u, 16, addr);
    tfix_ureg(&u, 17, bytes);
    tfix_ureg(&u, 18, sel);
    struct tfix_exit ex;
    TFIX_USER(u_cacheflush, &u, &ex);
    const long *d = (const long *)tfix_kaddr(TFIX_UDATA);
    struct cacheflush_result r = {-999, -999};
    if (ex.kind == TFIX_EXIT_SYSCALL) {
        r.v0 = d[0];
        r.a3 = d[1];
    }
    return r;
}

TFIX_CASE(cacheflush_call)
{
    user_mm.pgd = tfix_pgd;
    __init_rwsem(&user_mm.mmap_sem, "mmap_sem", nullptr);
    tfix_utask()->mm = &user_mm;

    struct cacheflush_result r = cacheflush(TFIX_UDATA, 0, 2);
    KTEST_EXPECT_EQ(t, r.v0, 0l);
    KTEST_EXPECT_EQ(t, r.a3, 0l);
    r = cacheflush(0x80000000, 16, 2);
    KTEST_EXPECT_EQ(t, r.v0, 14l);
    KTEST_EXPECT_EQ(t, r.a3, 1l);
    // The D-cache range stops at the first page that is not mapped.
    r = cacheflush(TFIX_UDATA + 0x1800, 0x1000, 2);
    KTEST_EXPECT_EQ(t, r.v0, 14l);
    KTEST_EXPECT_EQ(t, r.a3, 1l);
    r = cacheflush(TFIX_UDATA, 0x1800, 0x80000002);
    KTEST_EXPECT_EQ(t, r.v0, 0l);
    // The whole D-cache and the read-ahead cache alone; a bare sync.
    r = cacheflush(TFIX_UDATA, 0x100000, 2);
    KTEST_EXPECT_EQ(t, r.v0, 0l);
    r = cacheflush(TFIX_UDATA, 16, 0x80000000);
    KTEST_EXPECT_EQ(t, r.v0, 0l);
    r = cacheflush(TFIX_UDATA, 16, 0);
    KTEST_EXPECT_EQ(t, r.v0, 0l);
    // The instruction-cache variant skips pages that are not mapped (the
    // faults end at the fixups; without an address space of its own the
    // task keeps the address-space code out of it).
    tfix_utask()->mm = nullptr;
    r = cacheflush(TFIX_UDATA + 0x1800, 0x1000, 3);
    KTEST_EXPECT_EQ(t, r.v0, 0l);
    KTEST_EXPECT_EQ(t, r.a3, 0l);
}

// A program that writes code and makes it executable with cacheflush.
TFIX_CASE(user_written_code_runs_after_cacheflush)
{
    user_mm.pgd = tfix_pgd;
    __init_rwsem(&user_mm.mmap_sem, "mmap_sem", nullptr);
    tfix_utask()->mm = &user_mm;

    struct tfix_uregs u = {};
    tfix_ureg(&u, 16, TFIX_UDATA + 0x40);
    tfix_ureg(&u, 19, 0x24040005u);   // li a0, 5
    tfix_ureg(&u, 20, 0x24020fa1u);   // li v0, 4001
    tfix_ureg(&u, 21, 0x0000000cu);   // syscall
    struct tfix_exit ex;
    TFIX_USER(u_write_and_run, &u, &ex);
    KTEST_ASSERT_EQ(t, ex.kind, TFIX_EXIT_SYSCALL);
    KTEST_EXPECT_EQ(t, ex.code, 5l);
}

const struct ktest_case cache_cases[] = {
    KTEST_CASE(probe_and_report),
    KTEST_CASE(report_lines),
    KTEST_CASE(coherency_attribute_and_protections),
    KTEST_CASE(icache_range_flush_makes_stores_executable),
    KTEST_CASE(icache_blast_threshold),
    KTEST_CASE(cacheflush_call),
    KTEST_CASE(user_written_code_runs_after_cacheflush),
    {},
};

} // namespace

KTEST_SUITE(cache, cache_cases);
