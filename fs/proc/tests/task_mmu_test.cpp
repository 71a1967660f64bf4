// The memory files of a process directory, read by a kernel thread that
// takes an address space of its own and looks at itself through proc:
// the region lines of maps and their read cursor, the counts of smaps,
// the bits of pagemap, clear_refs, mem, auxv and the out-of-memory
// adjustments.
#include <karvo/capability.h>
#include <karvo/completion.h>
#include <karvo/cred.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/file.h>
#include <karvo/fs.h>
#include <karvo/ktest.h>
#include <karvo/mm.h>
#include <karvo/mm_types.h>
#include <karvo/mman.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/pid.h>
#include <karvo/ptrace.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/signal_types.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>
#include <asm/pgtable.h>
#include <asm/uaccess.h>
#include "proc_fixture.h"
#include "../../../mm/tests/kernel/own_mm.h"

extern "C" {
struct mm_struct *mm_alloc(void);
struct mm_struct *dup_mm(struct task_struct *tsk);
void mmput(struct mm_struct *mm);
void use_mm(struct mm_struct *mm);
void unuse_mm(struct mm_struct *mm);
void arch_pick_mmap_layout(struct mm_struct *mm);
}

namespace {

using namespace proc_test;

constexpr unsigned long PRW = PROT_READ | PROT_WRITE;
constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;

struct vfsmount *proc_mnt() { return init_pid_ns.proc_internal_mount; }

int mmu_suite_init(struct ktest *t)
{
    if (IS_ERR_OR_NULL(proc_mnt()))
        ktest_skip(t, "proc has no internal mount in this image");
    return 0;
}

// ------------------------------------------------------------ the fixture

// The body runs in a process of its own whose address space holds only
// what the body maps.
void in_own_mm(struct ktest *t, void (*body)(struct ktest *t, struct mm_struct *mm))
{
    if (t->status == KTEST_SKIP)
        return;
    karvo::test::in_own_mm(t, body, true);
}

// "<own pid>/name" below the proc mount, opened with flags.
struct file *open_own(const char *name, unsigned int flags)
{
    char path[48];
    snprintf(path, sizeof(path), "%d/%s", task_pid_nr(current), name);
    struct path p;
    int err = vfs_path_lookup(proc_mnt()->mnt_root, proc_mnt(), path, WALK_FOLLOW, &p);
    if (err)
        return (struct file *)ERR_PTR(err);
    struct file *f = get_empty_filp();
    if (IS_ERR(f)) {
        path_put(&p);
        return f;
    }
    f->f_flags = flags;
    f->f_mode = (flags & O_ACCMODE) == O_RDONLY ? FMODE_READ
                : (flags & O_ACCMODE) == O_WRONLY ? FMODE_WRITE
                                                   : FMODE_READ | FMODE_WRITE;
    err = vfs_open(&p, f, f->f_cred);
    path_put(&p);
    if (err) {
        put_filp(f);
        return (struct file *)ERR_PTR(err);
    }
    return f;
}

ssize_t read_at(struct file *f, void *buf, size_t count, loff_t pos)
{
    kernel_ds ds;
    return f->f_op->read(f, (char *)buf, count, &pos);
}

ssize_t write_at(struct file *f, const void *buf, size_t count, loff_t pos)
{
    kernel_ds ds;
    return f->f_op->write(f, (const char *)buf, count, &pos);
}

// The whole text of a file, read in pieces of chunk bytes.
ssize_t read_text(const char *name, char *buf, size_t size, size_t chunk = 4096)
{
    struct file *f = open_own(name, O_RDONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    kernel_ds ds;
    loff_t pos = 0;
    size_t got = 0;
    ssize_t n;
    while (got + 1 < size && (n = f->f_op->read(f, buf + got, min(chunk, size - 1 - got), &pos)) > 0)
        got += (size_t)n;
    buf[got] = '\0';
    close_file(f);
    return (ssize_t)got;
}

ssize_t write_text(const char *name, const char *text)
{
    struct file *f = open_own(name, O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    ssize_t n = write_at(f, text, strlen(text), 0);
    close_file(f);
    return n;
}

unsigned long map_anon(unsigned long pages, unsigned long prot = PRW, unsigned long flags = ANON)
{
    return vm_mmap(nullptr, 0, pages * PAGE_SIZE, prot, flags, 0);
}

pte_t *entry_of(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm->pgd, addr);
    return pgd_none(*pgd) ? nullptr : pte_offset(pgd, addr);
}

// The value of one "Name:   N kB" line of an smaps text.
long smaps_kb(const char *text, const char *field)
{
    const char *p = strstr(text, field);
    if (!p)
        return -1;
    p += strlen(field);
    while (*p == ' ')
        p++;
    long v = 0;
    while (*p >= '0' && *p <= '9')
        v = v * 10 + (*p++ - '0');
    return strncmp(p, " kB\n", 4) ? -1 : v;
}

// ----------------------------------------------------------------- maps

void maps_body(struct ktest *t, struct mm_struct *mm)
{
    // Fixed places with gaps between them, so that none merges with or
    // guards another: the break's region, a stack, code, data.
    unsigned long base = map_anon(16);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(base));
    KTEST_ASSERT_EQ(t, vm_munmap(base, 16 * PAGE_SIZE), 0);
    unsigned long h = base, s = base + 2 * PAGE_SIZE, b = base + 8 * PAGE_SIZE, a = base + 12 * PAGE_SIZE;
    KTEST_ASSERT_EQ(t, vm_mmap(nullptr, h, PAGE_SIZE, PRW, ANON | MAP_FIXED, 0), h);
    KTEST_ASSERT_EQ(t, vm_mmap(nullptr, s, 4 * PAGE_SIZE, PRW, ANON | MAP_FIXED | MAP_GROWSDOWN, 0), s);
    KTEST_ASSERT_EQ(t, vm_mmap(nullptr, b, 2 * PAGE_SIZE, PROT_READ | PROT_EXEC, ANON | MAP_FIXED, 0), b);
    KTEST_ASSERT_EQ(t, vm_mmap(nullptr, a, 3 * PAGE_SIZE, PRW, ANON | MAP_FIXED, 0), a);
    // Where the program's stack and break are is what names their regions.
    mm->start_stack = s + 2 * PAGE_SIZE;
    mm->start_brk = h;
    mm->brk = h + PAGE_SIZE / 2;

    static char want[512];
    // A name stands one blank after column 48.
    int n = 0;
    n += snprintf(want + n, sizeof(want) - n, "%08lx-%08lx rw-p 00000000 00:00 0          [heap]\n", h,
                  h + PAGE_SIZE);
    n += snprintf(want + n, sizeof(want) - n, "%08lx-%08lx rw-p 00000000 00:00 0          [stack]\n",
                  s + PAGE_SIZE, s + 4 * PAGE_SIZE);
    n += snprintf(want + n, sizeof(want) - n, "%08lx-%08lx r-xp 00000000 00:00 0 \n", b, b + 2 * PAGE_SIZE);
    n += snprintf(want + n, sizeof(want) - n, "%08lx-%08lx rw-p 00000000 00:00 0 \n", a, a + 3 * PAGE_SIZE);
    static char got[512];
    KTEST_EXPECT_EQ(t, read_text("maps", got, sizeof(got)), (ssize_t)n);
    KTEST_EXPECT_STREQ(t, got, want);
    // Small reads put the same text together.
    KTEST_EXPECT_EQ(t, read_text("maps", got, sizeof(got), 7), (ssize_t)n);
    KTEST_EXPECT_STREQ(t, got, want);

    // The cursor is an address: a region removed between two reads makes
    // the listing go on after the last line written, skipping none.
    struct file *f = open_own("maps", O_RDONLY);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    const char *second = strchr(want, '\n') + 1;
    size_t first_len = (size_t)(second - want);
    loff_t pos = 0;
    {
        kernel_ds ds;
        KTEST_EXPECT_EQ(t, f->f_op->read(f, got, first_len, &pos), (ssize_t)first_len);
    }
    KTEST_EXPECT_EQ(t, vm_munmap(h, PAGE_SIZE), 0);
    ssize_t rest;
    {
        kernel_ds ds;
        rest = f->f_op->read(f, got, sizeof(got) - 1, &pos);
    }
    KTEST_ASSERT_GE(t, rest, (ssize_t)0);
    got[rest] = '\0';
    KTEST_EXPECT_STREQ(t, got, second);
    close_file(f);
}

void maps_shows_regions_names_and_resumes_after_the_last_line(struct ktest *t)
{
    in_own_mm(t, maps_body);
}

// ---------------------------------------------------------------- smaps

void smaps_body(struct ktest *t, struct mm_struct *mm)
{
    unsigned long a = map_anon(4);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a));
    u32 v;
    KTEST_ASSERT_EQ(t, put_user(1u, (u32 __user *)a), 0);
    KTEST_ASSERT_EQ(t, put_user(2u, (u32 __user *)(a + PAGE_SIZE)), 0);
    // A read maps the shared zero page, which is nobody's to count.
    KTEST_ASSERT_EQ(t, get_user(v, (u32 __user *)(a + 2 * PAGE_SIZE)), 0);

    static char text[1024];
    KTEST_ASSERT_GT(t, read_text("smaps", text, sizeof(text)), (ssize_t)0);
    static char line[80];
    snprintf(line, sizeof(line), "%08lx-%08lx rw-p 00000000 00:00 0 \nSize:", a, a + 4 * PAGE_SIZE);
    KTEST_EXPECT_EQ(t, strncmp(text, line, strlen(line)), 0);
    static const struct {
        const char *field;
        long kb;
    } alone[] = {
        {"Size:", 16},         {"Rss:", 8},           {"Pss:", 8},           {"Shared_Clean:", 0},
        {"Shared_Dirty:", 0},  {"Private_Clean:", 0}, {"Private_Dirty:", 8}, {"Referenced:", 8},
        {"Anonymous:", 8},     {"Swap:", 0},          {"KernelPageSize:", 4}, {"MMUPageSize:", 4},
        {"Locked:", 0},        {"Private_Hugetlb:", 0},
    };
    for (const auto &c : alone)
        KTEST_EXPECT_EQ(t, smaps_kb(text, c.field), c.kb);
    KTEST_EXPECT_TRUE(t, strstr(text, "\nVmFlags: rd wr mr mw me ") != nullptr);
    KTEST_EXPECT_EQ(t, text[strlen(text) - 1], '\n');

    // A copy of the address space maps both pages a second time: each now
    // adds half of itself to the proportional size.
    struct mm_struct *copy = dup_mm(current);
    KTEST_ASSERT_NOT_NULL(t, copy);
    KTEST_ASSERT_GT(t, read_text("smaps", text, sizeof(text)), (ssize_t)0);
    KTEST_EXPECT_EQ(t, smaps_kb(text, "Rss:"), 8);
    KTEST_EXPECT_EQ(t, smaps_kb(text, "Pss:"), 4);
    KTEST_EXPECT_EQ(t, smaps_kb(text, "Private_Dirty:") + smaps_kb(text, "Private_Clean:"), 0);
    KTEST_EXPECT_EQ(t, smaps_kb(text, "Shared_Dirty:") + smaps_kb(text, "Shared_Clean:"), 8);
    mmput(copy);
    (void)mm;
}

void smaps_counts_resident_private_and_proportional_sizes(struct ktest *t)
{
    in_own_mm(t, smaps_body);
}

// -------------------------------------------------------------- pagemap

constexpr u64 PM_PRESENT = 1ull << 63, PM_SWAP = 1ull << 62, PM_FILE = 1ull << 61, PM_EXCL = 1ull << 56;
constexpr u64 PM_PFN = (1ull << 55) - 1;

struct cred *without_admin()
{
    struct cred *c = prepare_creds();
    if (c)
        cap_lower(&c->cap_effective, CAP_SYS_ADMIN);
    return c;
}

void pagemap_body(struct ktest *t, struct mm_struct *mm)
{
    unsigned long a = map_anon(4);
    unsigned long sh = map_anon(1, PRW, MAP_SHARED | MAP_ANONYMOUS);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a) || IS_ERR_VALUE(sh));
    u32 v;
    KTEST_ASSERT_EQ(t, put_user(1u, (u32 __user *)a), 0);
    KTEST_ASSERT_EQ(t, get_user(v, (u32 __user *)(a + PAGE_SIZE)), 0);
    KTEST_ASSERT_EQ(t, put_user(3u, (u32 __user *)sh), 0);
    unsigned long pfn0 = pte_pfn(*entry_of(mm, a)), pfn1 = pte_pfn(*entry_of(mm, a + PAGE_SIZE));
    unsigned long pfn_sh = pte_pfn(*entry_of(mm, sh));

    struct file *f = open_own("pagemap", O_RDONLY);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    u64 e[5];
    loff_t at = (loff_t)(a >> PAGE_SHIFT) * 8;
    // Written, read (the zero page: present, but no page of this space),
    // untouched, untouched, and one page past the region.
    KTEST_ASSERT_EQ(t, read_at(f, e, sizeof(e), at), (ssize_t)sizeof(e));
    const u64 want[5] = {PM_PRESENT | PM_EXCL | pfn0, PM_PRESENT | pfn1, 0, 0, 0};
    for (int i = 0; i < 5; i++)
        KTEST_EXPECT_EQ(t, e[i], want[i]);
    KTEST_ASSERT_EQ(t, read_at(f, e, 8, (loff_t)(sh >> PAGE_SHIFT) * 8), (ssize_t)8);
    KTEST_EXPECT_EQ(t, e[0], PM_PRESENT | PM_FILE | PM_EXCL | pfn_sh);
    KTEST_EXPECT_EQ(t, e[0] & PM_SWAP, 0ull);

    // Reads must be whole entries, and there is nothing beyond user space.
    KTEST_EXPECT_EQ(t, read_at(f, e, 8, at + 4), (ssize_t)-EINVAL);
    KTEST_EXPECT_EQ(t, read_at(f, e, 7, at), (ssize_t)-EINVAL);
    KTEST_EXPECT_EQ(t, read_at(f, e, 0, at), (ssize_t)0);
    KTEST_EXPECT_EQ(t, read_at(f, e, 8, (loff_t)(TASK_SIZE >> PAGE_SHIFT) * 8 + 8), (ssize_t)0);

    // Mapped a second time, the written page is no longer exclusive.
    struct mm_struct *copy = dup_mm(current);
    KTEST_ASSERT_NOT_NULL(t, copy);
    KTEST_ASSERT_EQ(t, read_at(f, e, 8, at), (ssize_t)8);
    KTEST_EXPECT_EQ(t, e[0], PM_PRESENT | pfn0);
    mmput(copy);
    close_file(f);

    // An opener without the administration capability sees the flags but
    // no frame numbers, whoever reads its descriptor later.
    struct cred *c = without_admin();
    KTEST_ASSERT_NOT_NULL(t, c);
    const struct cred *old = override_creds(c);
    f = open_own("pagemap", O_RDONLY);
    revert_creds(old);
    put_cred(c);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    KTEST_ASSERT_EQ(t, read_at(f, e, 16, at), (ssize_t)16);
    KTEST_EXPECT_EQ(t, e[0], PM_PRESENT | PM_EXCL);
    KTEST_EXPECT_EQ(t, e[1] & PM_PFN, 0ull);
    close_file(f);
}

void pagemap_shows_presence_sharing_and_frames_to_the_opener_allowed(struct ktest *t)
{
    in_own_mm(t, pagemap_body);
}

// ------------------------------------------------------------ clear_refs

void clear_refs_body(struct ktest *t, struct mm_struct *mm)
{
    unsigned long a = map_anon(2);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a));
    KTEST_ASSERT_EQ(t, put_user(1u, (u32 __user *)a), 0);
    struct page *page = pfn_to_page(pte_pfn(*entry_of(mm, a)));
    SetPageReferenced(page);
    KTEST_ASSERT_TRUE(t, pte_young(*entry_of(mm, a)));

    static const struct {
        const char *text;
        ssize_t result;
    } refused[] = {
        {"0", -EINVAL}, {"6", -EINVAL}, {"-1", -EINVAL}, {"one", -EINVAL}, {"", -EINVAL},
    };
    for (const auto &c : refused)
        KTEST_EXPECT_EQ(t, write_text("clear_refs", c.text), c.result);
    // 4 is accepted and changes nothing.
    KTEST_EXPECT_EQ(t, write_text("clear_refs", "4\n"), (ssize_t)2);
    KTEST_EXPECT_TRUE(t, pte_young(*entry_of(mm, a)));
    KTEST_EXPECT_TRUE(t, PageReferenced(page));
    // 3 leaves anonymous regions alone.
    KTEST_EXPECT_EQ(t, write_text("clear_refs", "3"), (ssize_t)1);
    KTEST_EXPECT_TRUE(t, pte_young(*entry_of(mm, a)));
    // Only 12 bytes are taken, and reported.
    KTEST_EXPECT_EQ(t, write_text("clear_refs", "1                   "), (ssize_t)12);
    KTEST_EXPECT_FALSE(t, pte_young(*entry_of(mm, a)));
    KTEST_EXPECT_FALSE(t, PageReferenced(page));
    // The next touch makes the page young again, through a fault.
    u32 v;
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)a), 0);
    KTEST_EXPECT_EQ(t, v, 1u);
    KTEST_EXPECT_TRUE(t, pte_young(*entry_of(mm, a)));

    // 5 brings the resident peak down to what is resident now.
    mm->hiwater_rss = 1000;
    KTEST_EXPECT_EQ(t, write_text("clear_refs", "5\n"), (ssize_t)2);
    KTEST_EXPECT_EQ(t, mm->hiwater_rss, (unsigned long)atomic_read(&mm->rss_stat[MM_ANONPAGES]));
    KTEST_EXPECT_EQ(t, mm->hiwater_rss, 1ul);
}

void clear_refs_ages_pages_and_resets_the_peak(struct ktest *t)
{
    in_own_mm(t, clear_refs_body);
}

// ------------------------------------------------------------ mem, auxv

void mem_body(struct ktest *t, struct mm_struct *mm)
{
    unsigned long a = map_anon(3);
    unsigned long ro = map_anon(1, PROT_READ);
    KTEST_ASSERT_FALSE(t, IS_ERR_VALUE(a) || IS_ERR_VALUE(ro));
    // A hole right after the two pages read and written.
    KTEST_ASSERT_EQ(t, vm_munmap(a + 2 * PAGE_SIZE, PAGE_SIZE), 0);
    KTEST_ASSERT_EQ(t, put_user(0x11223344u, (u32 __user *)(a + PAGE_SIZE - 4)), 0);
    KTEST_ASSERT_EQ(t, put_user(0x55667788u, (u32 __user *)(a + PAGE_SIZE)), 0);

    struct file *f = open_own("mem", O_RDWR);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    KTEST_EXPECT_TRUE(t, f->f_mode & FM_UNSIGNED_OFFSET);
    // A read across a page boundary, at the address as position.
    u32 w[2] = {};
    KTEST_EXPECT_EQ(t, read_at(f, w, 8, (loff_t)(a + PAGE_SIZE - 4)), (ssize_t)8);
    KTEST_EXPECT_EQ(t, w[0], 0x11223344u);
    KTEST_EXPECT_EQ(t, w[1], 0x55667788u);
    // Nothing mapped there: an I/O error, not an empty read.
    KTEST_EXPECT_EQ(t, read_at(f, w, 4, (loff_t)(a + 2 * PAGE_SIZE)), (ssize_t)-EIO);
    KTEST_EXPECT_EQ(t, read_at(f, w, 4, (loff_t)0x90000000ul), (ssize_t)-EIO);
    // A write lands in the page; one into a read-only private region goes
    // into a private copy, as a debugger's breakpoint does.
    const u32 x = 0xcafef00d;
    KTEST_EXPECT_EQ(t, write_at(f, &x, 4, (loff_t)a), (ssize_t)4);
    u32 v = 0;
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)a), 0);
    KTEST_EXPECT_EQ(t, v, x);
    KTEST_EXPECT_EQ(t, write_at(f, &x, 4, (loff_t)ro + 8), (ssize_t)4);
    KTEST_EXPECT_EQ(t, get_user(v, (u32 __user *)(ro + 8)), 0);
    KTEST_EXPECT_EQ(t, v, x);
    KTEST_EXPECT_EQ(t, atomic_read(&mm->rss_stat[MM_ANONPAGES]), 3);
    KTEST_EXPECT_FALSE(t, find_vma(mm, ro)->vm_flags & VM_WRITE);
    // Positions are addresses: no bounds, and only set and add.
    KTEST_EXPECT_EQ(t, f->f_op->llseek(f, (loff_t)0xfffff000ul, 0), (loff_t)0xfffff000ul);
    KTEST_EXPECT_EQ(t, f->f_op->llseek(f, 16, 1), (loff_t)0xfffff010ul);
    KTEST_EXPECT_EQ(t, f->f_op->llseek(f, 0, 2), (loff_t)-EINVAL);
    close_file(f);

    // The auxiliary vector up to and including its end pair.
    static const unsigned long aux[] = {6, 4096, 17, 100, 0, 0, 99, 99};
    memcpy(mm->saved_auxv, aux, sizeof(aux));
    unsigned long got[8] = {};
    f = open_own("auxv", O_RDONLY);
    KTEST_ASSERT_FALSE(t, IS_ERR(f));
    KTEST_EXPECT_EQ(t, read_at(f, got, sizeof(got), 0), (ssize_t)(6 * sizeof(long)));
    KTEST_EXPECT_MEMEQ(t, got, aux, 6 * sizeof(long));
    KTEST_EXPECT_EQ(t, read_at(f, got, sizeof(got), 4 * sizeof(long)), (ssize_t)(2 * sizeof(long)));
    close_file(f);
}

void mem_reads_and_writes_by_address_and_auxv_ends_at_its_end_pair(struct ktest *t)
{
    in_own_mm(t, mem_body);
}

void coredump_filter_body(struct ktest *t, struct mm_struct *mm)
{
    mm->flags = SUID_DUMP_USER | (MMF_DUMP_FILTER_DEFAULT & MMF_DUMP_FILTER_MASK);
    static char buf[32];
    KTEST_EXPECT_EQ(t, read_text("coredump_filter", buf, sizeof(buf)), (ssize_t)9);
    KTEST_EXPECT_STREQ(t, buf, "00000023\n");
    // Nine bits of filter above the dumpable mode, which stays as it was.
    KTEST_EXPECT_EQ(t, write_text("coredump_filter", "0x7ff\n"), (ssize_t)6);
    KTEST_EXPECT_EQ(t, mm->flags & 0x7fful, (unsigned long)(0x7fc | SUID_DUMP_USER));
    KTEST_EXPECT_EQ(t, read_text("coredump_filter", buf, sizeof(buf)), (ssize_t)9);
    KTEST_EXPECT_STREQ(t, buf, "000001ff\n");
    KTEST_EXPECT_EQ(t, write_text("coredump_filter", "010"), (ssize_t)3);
    KTEST_EXPECT_EQ(t, mm->flags & 0x7fful, (unsigned long)((8 << 2) | SUID_DUMP_USER));
    KTEST_EXPECT_EQ(t, write_text("coredump_filter", "x"), (ssize_t)-EINVAL);
}

void coredump_filter_sets_the_nine_filter_bits(struct ktest *t)
{
    in_own_mm(t, coredump_filter_body);
}

// ------------------------------------------------------- out of memory

void oom_body(struct ktest *t, struct mm_struct *)
{
    // (file, text written, write result, oom_score_adj then, oom_adj then)
    static const struct {
        const char *file;
        const char *text;
        ssize_t result;
        const char *score_adj;
        const char *adj;
    } cases[] = {
        {"oom_adj", "-17", 3, "-1000\n", "-17\n"},
        {"oom_adj", "15\n", 3, "1000\n", "15\n"},
        {"oom_adj", "8", 1, "470\n", "7\n"},
        {"oom_adj", "16", -EINVAL, "470\n", "7\n"},
        {"oom_adj", "-18", -EINVAL, "470\n", "7\n"},
        {"oom_score_adj", "-1000", 5, "-1000\n", "-17\n"},
        {"oom_score_adj", "1001", -EINVAL, "-1000\n", "-17\n"},
        {"oom_score_adj", "0x10", 4, "16\n", "0\n"},
        {"oom_score_adj", "ten", -EINVAL, "16\n", "0\n"},
        {"oom_score_adj", " 0 \n", 4, "0\n", "0\n"},
    };
    static char buf[32];
    for (const auto &c : cases) {
        KTEST_EXPECT_EQ(t, write_text(c.file, c.text), c.result);
        KTEST_EXPECT_GT(t, read_text("oom_score_adj", buf, sizeof(buf)), (ssize_t)0);
        KTEST_EXPECT_STREQ(t, buf, c.score_adj);
        KTEST_EXPECT_GT(t, read_text("oom_adj", buf, sizeof(buf)), (ssize_t)0);
        KTEST_EXPECT_STREQ(t, buf, c.adj);
    }
    KTEST_EXPECT_EQ(t, current->signal->oom_score_adj, 0);
}

void oom_adjustments_convert_between_the_two_scales(struct ktest *t)
{
    in_own_mm(t, oom_body);
}

const struct ktest_case proc_task_mmu_cases[] = {
    KTEST_CASE(maps_shows_regions_names_and_resumes_after_the_last_line),
    KTEST_CASE(smaps_counts_resident_private_and_proportional_sizes),
    KTEST_CASE(pagemap_shows_presence_sharing_and_frames_to_the_opener_allowed),
    KTEST_CASE(clear_refs_ages_pages_and_resets_the_peak),
    KTEST_CASE(mem_reads_and_writes_by_address_and_auxv_ends_at_its_end_pair),
    KTEST_CASE(coredump_filter_sets_the_nine_filter_bits),
    KTEST_CASE(oom_adjustments_convert_between_the_two_scales),
    {},
};

} // namespace

KTEST_SUITE_FULL(proc_task_mmu, proc_task_mmu_cases, mmu_suite_init, nullptr);
