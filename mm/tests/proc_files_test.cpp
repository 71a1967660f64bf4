// The text of /proc/slabinfo and /proc/vmallocinfo, record by record as the
// sequence-file code asks for it.
#include <karvo/ktest.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/stdarg.h>
#include <karvo/string.h>
#include <karvo/vmalloc.h>

#include "../slab.h"
#include "../vmalloc-internal.h"
#include "alloc_env.h"

static char text[8192];
static size_t text_len;

// The VFS's sequence-file output, into one buffer.
extern "C" {
void seq_printf(struct seq_file *m, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    text_len += vscnprintf(text + text_len, sizeof(text) - text_len, fmt, args);
    va_end(args);
}

void seq_puts(struct seq_file *m, const char *s)
{
    text_len += scnprintf(text + text_len, sizeof(text) - text_len, "%s", s);
}

void seq_putc(struct seq_file *m, char c)
{
    if (text_len + 1 < sizeof(text)) {
        text[text_len++] = c;
        text[text_len] = '\0';
    }
}
}

static void show_all(const struct seq_operations *op, struct list_head *head)
{
    text_len = 0;
    text[0] = '\0';
    for (struct list_head *p = head->next; p != head; p = p->next)
        op->show(nullptr, p);
}

static const char *line_of(const char *start)
{
    static char line[256];
    const char *end = strchr(start, '\n');
    size_t n = end ? (size_t)(end - start) + 1 : strlen(start);
    if (n >= sizeof(line))
        n = sizeof(line) - 1;
    memcpy(line, start, n);
    line[n] = '\0';
    return line;
}

static void slabinfo_shows_the_header_once_then_a_line_per_cache(struct ktest *t)
{
    alloc_test_boot boot;
    struct kmem_cache *s = kmem_cache_create("infotest", 200, 0, CF_POISON, nullptr);
    KTEST_ASSERT_NOT_NULL(t, s);
    void *objs[3];
    for (auto &o : objs)
        o = kmem_cache_alloc(s, GFP_KERNEL);

    show_all(&slabinfo_op, &slab_caches);
    static const char header[] =
        "slabinfo - version: 2.1\n"
        "# name            <active_objs> <num_objs> <objsize> <objperslab> <pagesperslab>"
        " : tunables <limit> <batchcount> <sharedfactor>"
        " : slabdata <active_slabs> <num_slabs> <sharedavail>\n";
    KTEST_EXPECT_EQ(t, strncmp(text, header, sizeof(header) - 1), 0);
    KTEST_EXPECT_EQ(t, strstr(text + 1, "slabinfo - version"), nullptr);

    // The newest cache comes first.  Its fields, from what the cache is:
    // 200-byte objects, each with a one-byte index on a one-page slab, so
    // 4096 / 201 of them in the one slab; the first allocation filled the
    // CPU's array with a fresh array's refill of at most 16, taken from that
    // slab, and objects an array holds count as active; objects of up to
    // 256 bytes get arrays of 120, batches of half that rounded up, and a
    // shared array of 8 batches with two possible CPUs, still empty.
    const unsigned int size = 200, per_slab = 4096 / (size + 1), pages = 1, slabs = 1, active = 16;
    const unsigned int limit = 120, batch = (limit + 1) / 2, shared = 8, shared_avail = 0;
    char want[160];
    snprintf(want, sizeof(want), "%-17s %6u %6u %6u %4u %4u : tunables %4u %4u %4u : slabdata %6u %6u %6u\n",
             "infotest", active, slabs * per_slab, size, per_slab, pages, limit, batch, shared, slabs, slabs,
             shared_avail);
    const char *first = strchr(text, '\n');
    first = strchr(first + 1, '\n') + 1;
    KTEST_EXPECT_STREQ(t, line_of(first), want);

    unsigned int lines = 0, caches = 0;
    for (const char *p = text; (p = strchr(p, '\n')); p++)
        lines++;
    for (struct kmem_cache *c : list_entries(&slab_caches, &kmem_cache::link))
        caches += is_root_cache(c);
    KTEST_EXPECT_EQ(t, lines, caches + 2);
    KTEST_EXPECT_NE(t, strstr(text, "\nkmalloc-node "), nullptr);
}

static void vmallocinfo_shows_areas_with_their_labels(struct ktest *t)
{
    static const struct {
        const char *tail;
    } want[] = {
        {" pages=1 vmalloc\n"},
        {" ioremap\n"},
        {" phys=1f400000 ioremap\n"},
        {" vmap\n"},
        {" pages=2 vmalloc user\n"},
    };
    alloc_test_boot boot;
    struct page *page = alloc_page(GFP_KERNEL);

    void *areas[5];
    areas[0] = vmalloc(1);
    areas[1] = get_vm_area(PAGE_SIZE, AREA_IOREMAP)->addr;
    struct vm_struct *io = get_vm_area(PAGE_SIZE, AREA_IOREMAP);
    io->phys_addr = 0x1f400000;
    areas[2] = io->addr;
    areas[3] = vmap(&page, 1, AREA_VMAP, PAGE_KERNEL);
    areas[4] = vmalloc_user(2 * PAGE_SIZE);
    for (auto a : areas)
        KTEST_ASSERT_NOT_NULL(t, a);

    // A lazily freed range keeps its place but shows nothing.
    void *gone = vmalloc(PAGE_SIZE);
    vfree(gone);
    KTEST_EXPECT_NOT_NULL(t, find_vmap_area((unsigned long)gone));

    show_all(&vmalloc_op, &vmap_area_list);
    unsigned int lines = 0;
    for (const char *p = text; (p = strchr(p, '\n')); p++)
        lines++;
    KTEST_EXPECT_EQ(t, lines, 5u);

    const char *line = text;
    for (unsigned int i = 0; i < 5; i++) {
        const char *l = line_of(line);
        size_t len = strlen(l), tail = strlen(want[i].tail);
        KTEST_EXPECT_EQ(t, strncmp(l, "0x", 2), 0);
        KTEST_EXPECT_TRUE(t, len > tail && !strcmp(l + len - tail, want[i].tail));
        char size[16];
        snprintf(size, sizeof(size), " %7lu", find_vm_area(areas[i])->size);
        KTEST_EXPECT_NE(t, strstr(l, size), nullptr);
        line += len;
    }
}

static const struct ktest_case proc_files_cases[] = {
    KTEST_CASE(slabinfo_shows_the_header_once_then_a_line_per_cache),
    KTEST_CASE(vmallocinfo_shows_areas_with_their_labels),
    {},
};
KTEST_SUITE(proc_files, proc_files_cases);
