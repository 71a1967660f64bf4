// The memory devices through their nodes: null, zero and full; physical
// memory by reads, writes and a mapping of a UART's registers; kernel
// memory; seeking; the capability the raw devices ask for.
#include <karvo/completion.h>
#include <karvo/ktest.h>
#include <karvo/mman.h>
#include <karvo/mm.h>
#include <karvo/vmalloc.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/uaccess.h>
#include "chardev_fixture.h"

extern "C" {
// These declarations let the mapping test build a fresh address space for a kernel thread, and let
// the seek test call vfs_llseek on the file directly so the full 64-bit loff_t result comes back.
struct mm_struct *mm_alloc(void);
void mmput(struct mm_struct *mm);
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);
void arch_pick_mmap_layout(struct mm_struct *mm);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
}

using namespace chardev_fixture;

namespace {

// This buffer is shared by the first two cases, and zero_serves_long_reads_whole fills all 10000
// bytes of it in one read.
char buf[10000];

void null_zero_and_full(struct ktest *t)
{
    // There is one row per node on major 1. null reads nothing and swallows writes, zero fills the
    // read with zeros, and full reads like zero but refuses writes with -ENOSPC.
    static const struct {
        const char *name;
        unsigned minor;
        long read_result; // of a 5000-byte read
        long write_result; // of a 1234-byte write
    } cases[] = {
        {"null", 3, 0, 1234},
        {"zero", 5, 5000, 1234},
        {"full", 7, 5000, -ENOSPC},
    };
    for (const auto &c : cases) {
        long fd = open_node(t, c.name, 1, c.minor, O_RDWR);
        KTEST_ASSERT_GE(t, fd, 0L);
        // The 0x5a fill marks the bytes a read must not touch. For null, buf[0] must still be
        // 0x5a, and for zero and full, buf[5000] must be.
        memset(buf, 0x5a, sizeof(buf));
        KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, buf, 5000), c.read_result);
        for (long i = 0; i < c.read_result; i++)
            KTEST_ASSERT_EQ(t, buf[i], 0);
        KTEST_EXPECT_EQ(t, buf[c.read_result], 0x5a);
        KTEST_EXPECT_EQ(t, SyS_write((unsigned)fd, buf, 1234), c.write_result);
        // Seeking anywhere lands at 0.
        loff_t res = -1;
        // The offset is high 1 and low 0x1000, so (1<<32)+0x1000, with whence 0. The call must
        // succeed and leave 0 in res. The relative seek of 77 that follows also lands at 0.
        KTEST_EXPECT_EQ(t, sys_llseek((unsigned)fd, 1, 0x1000, &res, 0), 0L);
        KTEST_EXPECT_EQ(t, res, (loff_t)0);
        KTEST_EXPECT_EQ(t, sys_lseek((unsigned)fd, 77, 1), 0L);
        KTEST_EXPECT_EQ(t, fd_file(fd)->f_pos, (loff_t)0);
        KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
    }
    // Runs the deferred final releases of the closed files before the case returns.
    flush_delayed_fput();
}

void zero_serves_long_reads_whole(struct ktest *t)
{
    long fd = open_node(t, "zero", 1, 5, O_RDONLY);
    KTEST_ASSERT_GE(t, fd, 0L);
    memset(buf, 0x5a, sizeof(buf));
    // A single read of 10000 bytes is served in full, twice the 5000 of the previous case, and the
    // range-for checks every byte of buf.
    KTEST_EXPECT_EQ(t, sys_read((unsigned)fd, buf, 10000), 10000L);
    for (char c : buf)
        KTEST_ASSERT_EQ(t, c, 0);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
    flush_delayed_fput();
}

void unserved_minors_do_not_open(struct ktest *t)
{
    // No device serves these minors of major 1, so each open must fail with -ENXIO.
    static const unsigned minors[] = {0, 4, 6, 10, 12, 200};
    char name[8] = "none";
    for (unsigned m : minors) {
        // Two letters derived from the minor keep each node name distinct, so mknod never meets an
        // existing node of another minor. For example, 200 gives "nonesh" and 0 gives "noneaa",
        // and the zero-filled tail of name ends the string.
        name[4] = (char)('a' + (m % 26));
        name[5] = (char)('a' + (m / 26));
        KTEST_EXPECT_EQ(t, open_node(t, name, 1, m, O_RDONLY), (long)-ENXIO);
    }
}

char ram_data[256] = "physical memory through the mem device";
char ram_target[64];

// Valid only for addresses in the linear mapping that starts at PAGE_OFFSET, such as ram_data and
// ram_target. Vmalloc addresses do not qualify.
unsigned long phys(const void *p)
{
    return (unsigned long)p - PAGE_OFFSET;
}

// The 64-bit position is passed after a zero argument, split into its low and high 32-bit halves.
// For 1ull<<32 that is low 0, high 1.
long pread_at(long fd, void *dst, size_t n, u64 pos)
{
    return sys_pread64((unsigned)fd, (char *)dst, n, 0, (unsigned long)pos, (unsigned long)(pos >> 32));
}

long pwrite_at(long fd, const void *src, size_t n, u64 pos)
{
    return SyS_pwrite64((unsigned)fd, (const char *)src, n, 0, (unsigned long)pos, (unsigned long)(pos >> 32));
}

void mem_reads_and_writes_ram(struct ktest *t)
{
    long fd = open_node(t, "mem", 1, 1, O_RDWR);
    KTEST_ASSERT_GE(t, fd, 0L);
    // The seek test depends on this flag, which makes positions on mem unsigned.
    KTEST_EXPECT_TRUE(t, fd_file(fd)->f_mode & FM_UNSIGNED_OFFSET);
    char got[sizeof(ram_data)];
    KTEST_EXPECT_EQ(t, pread_at(fd, got, sizeof(got), phys(ram_data)), (long)sizeof(got));
    KTEST_EXPECT_MEMEQ(t, got, ram_data, sizeof(got));
    const char word[] = "written through mem";
    KTEST_EXPECT_EQ(t, pwrite_at(fd, word, sizeof(word), phys(ram_target)), (long)sizeof(word));
    KTEST_EXPECT_STREQ(t, ram_target, word);

    // The physical address where the direct mapping of low memory ends. The edge rows below are
    // placed relative to it.
    u64 end = (unsigned long)high_memory - PAGE_OFFSET;
    static const struct {
        u64 pos;
        size_t n;
        long read_result, write_result;
    } edges[] = {
        {end - 16, 16, 16, 16},              // the last bytes of low memory
        {end - 16, 17, -EFAULT, -EFAULT},    // one past it
        {0x10406800, 4, -EFAULT, -EFAULT},   // the registers are not RAM
        {1ull << 32, 4, 0, -EFBIG},          // beyond 32 bits
    };
    // For the 1<<32 row, the read returns 0 like end of file, while the write is refused with
    // -EFBIG. tmp holds the largest n, which is 17.
    for (const auto &e : edges) {
        char tmp[32];
        KTEST_EXPECT_EQ(t, pread_at(fd, tmp, e.n, e.pos), e.read_result);
        // Where the read succeeded this writes back what it read.
        KTEST_EXPECT_EQ(t, pwrite_at(fd, tmp, e.n, e.pos), e.write_result);
    }
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
    flush_delayed_fput();
}

void mem_seeks_over_the_whole_64_bits(struct ktest *t)
{
    long fd = open_node(t, "mem", 1, 1, O_RDONLY);
    KTEST_ASSERT_GE(t, fd, 0L);
    struct file *f = fd_file(fd);
    // Positions are unsigned; only the values that read as error numbers
    // are refused.
    static const struct {
        u64 offset;
        int whence;
        u64 result;
        u64 pos; // afterwards
    } steps[] = {
        {0xfffffffffffff000ull, 0, 0xfffffffffffff000ull, 0xfffffffffffff000ull},
        {0xffffffffffffff00ull, 0, (u64)-EOVERFLOW, 0xfffffffffffff000ull},
        {(u64)-4096, 1, 0xffffffffffffe000ull, 0xffffffffffffe000ull},
        {0x1001, 1, (u64)-EOVERFLOW, 0xffffffffffffe000ull},
        {0x20, 2, (u64)-EINVAL, 0xffffffffffffe000ull},
        {0x1000, 0, 0x1000, 0x1000},
    };
    // Trace of the steps. Seeking to 0x...f000 (-4096) is accepted, but 0x...ff00 (-256) is not.
    // Then 0x...f000-4096 wraps to 0x...e000, and adding 0x1001 would give 0x...f001 (-4095),
    // which is refused. Whence 2 is refused as well. Every refusal leaves f_pos where it was.
    for (const auto &s : steps) {
        KTEST_EXPECT_EQ(t, (u64)vfs_llseek(f, (loff_t)s.offset, s.whence), s.result);
        KTEST_EXPECT_EQ(t, (u64)f->f_pos, s.pos);
    }
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
    flush_delayed_fput();
}

void raw_memory_needs_cap_sys_rawio(struct ktest *t)
{
    // With full capabilities kmem opens, so the -EPERM results below come from the dropped
    // capability alone.
    long fd = open_node(t, "kmem", 1, 2, O_RDONLY);
    KTEST_ASSERT_GE(t, fd, 0L);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
    {
        // The original credentials come back when drop leaves this scope.
        without_cap drop(CAP_SYS_RAWIO);
        KTEST_ASSERT_TRUE(t, drop.ok());
        KTEST_EXPECT_EQ(t, open_node(t, "mem", 1, 1, O_RDONLY), (long)-EPERM);
        KTEST_EXPECT_EQ(t, open_node(t, "kmem", 1, 2, O_RDONLY), (long)-EPERM);
        // The others ask nothing.
        long z = open_node(t, "zero", 1, 5, O_RDONLY);
        KTEST_EXPECT_GE(t, z, 0L);
        if (z >= 0)
            SyS_close((unsigned)z);
    }
    flush_delayed_fput();
}

void kmem_reads_direct_and_vmalloc_memory(struct ktest *t)
{
    long fd = open_node(t, "kmem", 1, 2, O_RDWR);
    KTEST_ASSERT_GE(t, fd, 0L);
    char got[sizeof(ram_data)];
    // Unlike mem, kmem positions are kernel virtual addresses, so ram_data's own address is used
    // and phys is not applied.
    KTEST_EXPECT_EQ(t, pread_at(fd, got, sizeof(got), (unsigned long)ram_data), (long)sizeof(got));
    KTEST_EXPECT_MEMEQ(t, got, ram_data, sizeof(got));

    // Two pages of vmalloc memory, read across the page boundary.
    char *v = (char *)vmalloc(2 * PAGE_SIZE);
    KTEST_ASSERT_NOT_NULL(t, v);
    // Because 7 is odd, i*7+1 gives 256 distinct bytes over any 256 consecutive positions, so a
    // read from the wrong place cannot match.
    for (unsigned i = 0; i < 2 * PAGE_SIZE; i++)
        v[i] = (char)(i * 7 + 1);
    static char vgot[256];
    // Starting 100 bytes before the first page's end, the 256-byte read takes 100 bytes from the
    // first page and 156 from the second.
    unsigned long at = (unsigned long)v + PAGE_SIZE - 100;
    KTEST_EXPECT_EQ(t, pread_at(fd, vgot, sizeof(vgot), at), (long)sizeof(vgot));
    KTEST_EXPECT_MEMEQ(t, vgot, v + PAGE_SIZE - 100, sizeof(vgot));
    const char word[] = "kmem writes vmalloc memory";
    KTEST_EXPECT_EQ(t, pwrite_at(fd, word, sizeof(word), at), (long)sizeof(word));
    KTEST_EXPECT_MEMEQ(t, v + PAGE_SIZE - 100, word, sizeof(word));
    vfree(v);

    // A user address is neither RAM in the direct mapping nor vmalloc.
    KTEST_EXPECT_EQ(t, pread_at(fd, got, 4, 0x1000), (long)-ENXIO);
    // At the same address a zero-length read returns 0 rather than -ENXIO.
    KTEST_EXPECT_EQ(t, pread_at(fd, got, 0, 0x1000), 0L);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
    flush_delayed_fput();
}

// ttyS2's scratch register, which nothing else touches.
constexpr unsigned long UART2_PHYS = 0x10406880;
// Register index 7 at a 4-byte spacing, which is byte offset 28.
constexpr unsigned long UART_SCR = 7 * 4;

// The test fills mem and done. The thread writes map_result, prot and scratch_seen, then signals
// done, and the test reads those fields only after waiting on it.
struct map_run {
    struct ktest *t;
    struct file *mem;
    u32 scratch_seen;
    unsigned long prot;
    long map_result;
    struct completion done;
};

// Builds a new address space for this kernel thread, because vm_mmap maps into the current mm. It
// then maps mem's page holding the UART read-only, reads the scratch register through it, and
// tears everything down in reverse order.
int map_uart_in_own_mm(void *data)
{
    struct map_run *r = (struct map_run *)data;
    struct mm_struct *mm = mm_alloc();
    if (mm) {
        // Gives the new mm an mmap layout, so that vm_mmap with address 0 can choose where to
        // place the mapping.
        arch_pick_mmap_layout(mm);
        use_mm(mm);
        unsigned long a = vm_mmap(r->mem, 0, PAGE_SIZE, PROT_READ, MAP_SHARED, UART2_PHYS & PAGE_MASK);
        r->map_result = IS_ERR_VALUE(a) ? (long)a : 0;
        if (!IS_ERR_VALUE(a)) {
            struct vm_area_struct *vma = find_vma(mm, a);
            r->prot = vma ? vma->vm_page_prot : 0;
            u32 v = 0;
            // With 4 KiB pages, the mapping starts at physical 0x10406000 and the register sits
            // 0x880+28 into it. A fault leaves 0xdeadbeef, whose low byte matches neither pattern.
            if (get_user(v, (u32 __user *)(a + (UART2_PHYS & ~PAGE_MASK) + UART_SCR)))
                v = 0xdeadbeef;
            r->scratch_seen = v;
            vm_munmap(a, PAGE_SIZE);
        }
        unuse_mm(mm);
        mmput(mm);
    } else {
        r->map_result = -ENOMEM;
    }
    // r lives on the waiting test's stack, so nothing after complete touches it.
    complete(&r->done);
    do_exit(0);
}

void mem_maps_device_registers_uncached(struct ktest *t)
{
    void __iomem *regs = ioremap(UART2_PHYS, 0x40);
    KTEST_ASSERT_NOT_NULL(t, regs);
    long fd = open_node(t, "mem", 1, 1, O_RDONLY);
    KTEST_ASSERT_GE(t, fd, 0L);
    // Two different values are written, so a register that happens to hold one of them cannot pass
    // both rounds. Each round maps afresh in a new thread.
    static const u32 patterns[] = {0xa5, 0x3c};
    for (u32 p : patterns) {
        writel(p, (char __iomem *)regs + UART_SCR);
        struct map_run r = {};
        r.t = t;
        r.mem = fd_file(fd);
        init_completion(&r.done);
        KTEST_ASSERT_GT(t, kernel_thread(map_uart_in_own_mm, &r, SIGCHLD), 0L);
        wait_for_completion(&r.done);
        KTEST_EXPECT_EQ(t, r.map_result, 0L);
        // The user mapping of the registers must carry the uncached attribute.
        KTEST_EXPECT_EQ(t, r.prot & _CACHE_MASK, (unsigned long)_CACHE_UNCACHED);
        KTEST_EXPECT_EQ(t, r.scratch_seen & 0xff, p);
    }
    // Clears the scratch register after the test.
    writel(0, (char __iomem *)regs + UART_SCR);
    KTEST_EXPECT_EQ(t, SyS_close((unsigned)fd), 0L);
    flush_delayed_fput();
}

const struct ktest_case mem_cases[] = {
    KTEST_CASE(null_zero_and_full),
    KTEST_CASE(zero_serves_long_reads_whole),
    KTEST_CASE(unserved_minors_do_not_open),
    KTEST_CASE(mem_reads_and_writes_ram),
    KTEST_CASE(mem_seeks_over_the_whole_64_bits),
    KTEST_CASE(raw_memory_needs_cap_sys_rawio),
    KTEST_CASE(kmem_reads_direct_and_vmalloc_memory),
    KTEST_CASE(mem_maps_device_registers_uncached),
    {},
};

} // namespace

// The shared files fixture's setup and teardown run around the cases, and they provide the
// filesystem where open_node makes its nodes.
KTEST_SUITE_FULL(memory_devices, mem_cases, fixture_init, fixture_exit);
