// /proc/kcore over addresses that cannot be read as memory: an area whose
// pages are not mapped, the unmapped pages of the vmalloc window around an
// allocation and the window's top, past every allocation.  Each must read
// as zeros, whatever the file's bounce buffer held from the read before,
// and none may take the kernel down.
#include <karvo/capability.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/ktest.h>
#include <karvo/list.h>
#include <karvo/mm.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/pid.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/vmalloc.h>
#include "../kcore.h"
#include "proc_fixture.h"

namespace {

using namespace proc_test;

constexpr u32 kDirectMap = 0x80000000u;
// Kernel addresses that nothing maps: the invalid odd half of the wired
// pair that shows upper memory at 0xC0000000, unmapped without it too.
constexpr u32 kUnmapped = 0xD0000000u;
constexpr u8 kRamFill = 0xA5, kVmallocFill = 0x3C, kCallerFill = 0x5A;

// Read through the direct map just before each case, so that the bounce
// buffer holds bytes that are not zero.
alignas(4096) u8 ram_page[PAGE_SIZE];

struct kcore_file {
    struct file *f = nullptr;
    u32 header = 0;

    kcore_file()
    {
        struct vfsmount *mnt = init_pid_ns.proc_internal_mount;
        if (IS_ERR_OR_NULL(mnt))
            return;
        struct path p;
        if (vfs_path_lookup(mnt->mnt_root, mnt, "kcore", WALK_FOLLOW, &p))
            return;
        f = dentry_open(&p, O_RDONLY, current_cred());
        path_put(&p);
        if (IS_ERR(f)) {
            f = nullptr;
            return;
        }
        // The program header count fixes where the data begins.
        u8 elf[52];
        loff_t pos = 0;
        if (read(elf, sizeof(elf), &pos) == (ssize_t)sizeof(elf))
            header = (u32)PAGE_ALIGN(2096 + 32 * (*(const u16 *)(elf + 44) + 2));
    }
    ~kcore_file()
    {
        if (f)
            close_file(f);
    }
    ssize_t read(void *buf, size_t len, loff_t *pos)
    {
        kernel_ds ds;
        return f->f_op->read(f, (char *)buf, len, pos);
    }
    // len bytes at address addr, after a page of RAM went through the
    // bounce buffer.
    ssize_t read_addr(u32 addr, void *buf, size_t len)
    {
        u8 prime[64];
        loff_t pos = (loff_t)header + (u32)((uintptr_t)ram_page - kDirectMap);
        if (read(prime, sizeof(prime), &pos) != (ssize_t)sizeof(prime) || prime[0] != kRamFill)
            return -EIO;
        pos = (loff_t)header + (u32)(addr - kDirectMap);
        memset(buf, kCallerFill, len);
        return read(buf, len, &pos);
    }
};

bool open_or_skip(struct ktest *t, kcore_file &k)
{
    if (!k.f || !k.header) {
        ktest_skip(t, "/proc/kcore cannot be opened in this image");
        return false;
    }
    memset(ram_page, kRamFill, sizeof(ram_page));
    return true;
}

// The first offset in buf whose byte is not want, or -1.
long first_not(const u8 *buf, size_t len, u8 want)
{
    for (size_t i = 0; i < len; i++)
        if (buf[i] != want)
            return (long)i;
    return -1;
}

// An area that covers pages with no mapping behind them: the direct copy
// of "RAM" faults on its first byte.
void an_area_without_pages_reads_as_zeros(struct ktest *t)
{
    kcore_file k;
    if (!open_or_skip(t, k))
        return;
    if (kcore_need_update) {
        ktest_skip(t, "the RAM areas of /proc/kcore were never made");
        return;
    }
    static struct kcore_area unbacked;
    kclist_add(&unbacked, (void *)(uintptr_t)kUnmapped, 2 * PAGE_SIZE, KCORE_RAM_EXTRA);
    // Reopened: the new program header may move the data.
    kcore_file k2;
    u8 *buf = (u8 *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
    struct {
        const char *what;
        u32 addr;
        size_t len;
    } const cases[] = {
        {"a whole page", kUnmapped, PAGE_SIZE},
        {"from inside the first page into the second", kUnmapped + PAGE_SIZE - 100, 300},
        {"both pages", kUnmapped, 2 * PAGE_SIZE},
    };
    if (buf && k2.f) {
        for (const auto &c : cases) {
            ssize_t n = k2.read_addr(c.addr, buf, c.len);
            long bad = first_not(buf, c.len, 0);
            if (n != (ssize_t)c.len || bad >= 0)
                ktest_log_str(t, c.what);
            KTEST_EXPECT_EQ(t, n, (ssize_t)c.len);
            KTEST_EXPECT_EQ(t, bad, -1l);
        }
    }
    write_lock(&kclist_lock);
    list_del(&unbacked.link);
    write_unlock(&kclist_lock);
    KTEST_EXPECT_NOT_NULL(t, buf);
    KTEST_EXPECT_NOT_NULL(t, k2.f);
    kfree(buf);
}

// An allocation of the vmalloc window reads as itself; the unmapped guard
// page behind it as zeros, in one read with it and on its own.
void the_vmalloc_window_reads_its_pages_and_zeros_between(struct ktest *t)
{
    kcore_file k;
    if (!open_or_skip(t, k))
        return;
    u8 *area = (u8 *)vmalloc(PAGE_SIZE);
    KTEST_ASSERT_NOT_NULL(t, area);
    memset(area, kVmallocFill, PAGE_SIZE);
    u32 start = (u32)(uintptr_t)area;
    u8 *buf = (u8 *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
    if (!buf) {
        vfree(area);
        KTEST_FAIL(t, "no buffer");
        return;
    }

    KTEST_EXPECT_EQ(t, k.read_addr(start, buf, PAGE_SIZE), (ssize_t)PAGE_SIZE);
    KTEST_EXPECT_EQ(t, first_not(buf, PAGE_SIZE, kVmallocFill), -1l);
    KTEST_EXPECT_EQ(t, k.read_addr(start + PAGE_SIZE, buf, PAGE_SIZE), (ssize_t)PAGE_SIZE);
    KTEST_EXPECT_EQ(t, first_not(buf, PAGE_SIZE, 0), -1l);
    // The last 16 bytes of the allocation and the start of the guard page.
    KTEST_EXPECT_EQ(t, k.read_addr(start + PAGE_SIZE - 16, buf, 64), (ssize_t)64);
    KTEST_EXPECT_EQ(t, first_not(buf, 16, kVmallocFill), -1l);
    KTEST_EXPECT_EQ(t, first_not(buf + 16, 48, 0), -1l);
    kfree(buf);
    vfree(area);
}

// The top of the window, where no allocation lies at or above: the copy of
// the window then writes nothing, and the chunk read before must not show
// through.
void the_window_past_every_allocation_reads_as_zeros(struct ktest *t)
{
    kcore_file k;
    if (!open_or_skip(t, k))
        return;
    u32 top = (u32)VMALLOC_END - PAGE_SIZE;
    static u8 probe[PAGE_SIZE];
    if (vread((char *)probe, (char *)(uintptr_t)top, PAGE_SIZE)) {
        ktest_skip(t, "an allocation reaches the top of the vmalloc window");
        return;
    }
    static u8 buf[PAGE_SIZE];
    KTEST_EXPECT_EQ(t, k.read_addr(top, buf, PAGE_SIZE), (ssize_t)PAGE_SIZE);
    KTEST_EXPECT_EQ(t, first_not(buf, PAGE_SIZE, 0), -1l);
}

const struct ktest_case kcore_read_cases[] = {
    KTEST_CASE(an_area_without_pages_reads_as_zeros),
    KTEST_CASE(the_vmalloc_window_reads_its_pages_and_zeros_between),
    KTEST_CASE(the_window_past_every_allocation_reads_as_zeros),
    {},
};

} // namespace

KTEST_SUITE(proc_kcore_reads, kcore_read_cases);
