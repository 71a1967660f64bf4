// The architecture's part of start-up: the CPU probe, the board's firmware
// import, the physical memory map and the command line handed back to
// start_kernel, boot memory, the memory resources, SMP and the caches.
#include <asm/bootinfo.h>
#include <asm/cpu.h>
#include <asm/orvnstb.h>
#include <asm/smp-ops.h>
#include <karvo/bootmem.h>
#include <karvo/bug.h>
#include <karvo/console.h>
#include <karvo/cpumask.h>
#include <karvo/debugfs.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/ioport.h>
#include <karvo/kernel.h>
#include <karvo/mm_types.h>
#include <karvo/panic.h>
#include <karvo/printk.h>
#include <karvo/string.h>

struct pglist_data;

// The early memory allocator, the sparse memory model, the board's
// reserved-memory regions and the cache and page-table set-up; until each is
// in the image its part of the set-up is skipped.
extern "C" {
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid) __weak;
// Walks the early allocator's reserved ranges: the index becomes all ones
// after the last; the end given back is the range's last byte.
void __next_reserved_mem_region(u64 *idx, phys_addr_t *out_start, phys_addr_t *out_end) __weak;
void memory_present(int nid, unsigned long start, unsigned long end) __weak;
void sparse_init(void) __weak;
extern struct pglist_data contig_page_data __weak;
void orvn_free_bootmem(unsigned long start, unsigned long size) __weak;

void cpu_cache_init(void) __weak;
void paging_init(void) __weak;

extern char _text[], _etext[], _edata[], __init_begin[], __init_end[], _end[];
extern char __nosave_begin[], __nosave_end[];
}

extern "C" {
// The memory map shared by this file. add_memory_region fills it, arch_mem_addpart checks it, and
// bootmem_init, resource_init and print_memory_map read it. The first mem= option empties it, so
// from then on the entries come only from the command line.
struct boot_mem_map boot_mem_map;
// strlcpy in mips_set_machine_name cuts a longer name to 63 characters plus the terminator.
char mips_machine_name[64] = "Unknown";
// Set only by debugfs_mips, and only when the directory was created; otherwise it stays null.
struct dentry *mips_debugfs_dir;
}

namespace {

constexpr unsigned kPageShift = 12;
constexpr unsigned long kPageSize = 1ul << kPageShift;
// Memory below this frame is the kernel's directly usable low memory.
constexpr unsigned long kLowMemPfn = 0x50000;
// The same limit in bytes: kLowMemPfn << kPageShift = 0x50000 << 12 = 0x50000000. resource_init
// clips against this value.
constexpr phys_addr_t kLowMemEnd = 0x50000000u;

// cmdline_p is left pointing into this buffer, so it has to outlive arch_mem_init.
char command_line[COMMAND_LINE_SIZE];
// Set by the first mem= option. early_parse_mem uses it to empty the board's map only once, and
// arch_mem_init uses it to print the replaced map.
bool usermem;

// Its bounds are filled in by resource_init, which then nests it under whichever memory resource
// accepts it.
struct resource code_resource = {0, 0, "Kernel code", IORESOURCE_MEM | IORESOURCE_BUSY, 0, nullptr, nullptr, nullptr};
struct resource data_resource = {0, 0, "Kernel data", IORESOURCE_MEM | IORESOURCE_BUSY, 0, nullptr, nullptr, nullptr};

// Gives a kernel symbol's physical address by subtracting a fixed offset from its virtual address.
phys_addr_t pa_symbol(const void *sym)
{
    return (phys_addr_t)((uintptr_t)sym - 0x80000000u);
}

// Rounds up to whole frames: 0x1001 gives (0x1001 + 0xfff) >> 12 = 2, while pfn_down(0x1001) gives
// 1. Rounding a region's start up and its end down keeps partial pages out of usable ranges.
unsigned long pfn_up(phys_addr_t a)
{
    return ((unsigned long)a + kPageSize - 1) >> kPageShift;
}

unsigned long pfn_down(phys_addr_t a)
{
    return (unsigned long)a >> kPageShift;
}

phys_addr_t pfn_phys(unsigned long pfn)
{
    return (phys_addr_t)pfn << kPageShift;
}

// The range is added only if its start is in no entry yet: the board's RAM
// regions already hold the image.
__init void arch_mem_addpart(phys_addr_t start, phys_addr_t end, long type)
{
    // An empty range can come from rounding. For example, an init section shorter than a page
    // gives end <= start here.
    if (end <= start)
        return;
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry &e = boot_mem_map.map[i];
        // Only the start is tested, so a range that begins before an entry and runs into it is
        // still added. Writing the test as start - e.addr < e.size keeps e.addr + e.size from
        // being computed.
        if (start >= e.addr && start - e.addr < e.size)
            return;
    }
    add_memory_region(start, end - start, type);
}

// Makes four passes over the map. The first finds the low-memory frame limits and the bitmap's
// place. The second registers every entry with memblock. The third frees RAM beyond the image. The
// last marks RAM present.
__init void bootmem_init(void)
{
    const unsigned long image_end = pfn_up(pa_symbol(_end));
    // The extreme starting values mean that any RAM entry below kLowMemPfn narrows lo and hi.
    unsigned long lo = ~0ul, hi = 0, mapstart = ~0ul;

    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry &e = boot_mem_map.map[i];
        if (e.type != BOOT_MEM_RAM)
            continue;
        unsigned long start = pfn_up(e.addr), end = pfn_down(e.addr + e.size);
        // Entries that start at or above the low-memory limit are ignored, and entries that cross
        // it are clipped. For example, frames 0x40000 to 0x60000 end at 0x50000.
        if (start >= kLowMemPfn)
            continue;
        if (end > kLowMemPfn)
            end = kLowMemPfn;
        if (start < lo)
            lo = start;
        if (end > hi)
            hi = end;
        // An entry that ends inside the image cannot hold the bitmap. For the others, mapstart
        // becomes the entry's start raised to image_end. For example, an entry of frames 0 to
        // 0x4000 with image_end 0x800 gives mapstart 0x800.
        if (end <= image_end)
            continue;
        if (start < mapstart)
            mapstart = start > image_end ? start : image_end;
    }
    // No RAM below the limit leaves lo at all ones and hi at 0.
    if (lo >= hi)
        panic("Incorrect memory mapping !!!");
    // Frames below lo still get page records up to lo, and this reports their cost.
    if (lo > 0)
        printk(KERN_INFO "Wasting %lu bytes for tracking %lu unused pages\n", lo * sizeof(struct page), lo);

    if (&min_low_pfn && &max_low_pfn && &max_pfn) {
        min_low_pfn = 0;
        max_low_pfn = hi;
        max_pfn = hi;
    }
    if (!init_bootmem_node || !&contig_page_data) {
        start_step_missing("init_bootmem_node");
        return;
    }
    // The bitmap covers frames 0 to hi and starts at frame mapstart. The size it returns is the
    // length reserved at the reserve_bootmem step below.
    unsigned long bootmap_size = init_bootmem_node(&contig_page_data, mapstart, 0, hi);

    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry &e = boot_mem_map.map[i];
        // This pass takes entries of every type and rounds outward (start down, end up). The other
        // passes round inward and keep to RAM.
        unsigned long start = pfn_down(e.addr), end = pfn_up(e.addr + e.size);
        if (start >= hi)
            continue;
        if (end > hi)
            end = hi;
        if (memblock_add_node)
            memblock_add_node(pfn_phys(start), pfn_phys(end - start), 0);
    }
    if (!memblock_add_node)
        start_step_missing("memblock_add_node");

    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry &e = boot_mem_map.map[i];
        unsigned long start = pfn_up(e.addr), end = pfn_down(e.addr + e.size);
        // Init RAM is only marked present here and is not freed.
        if (e.type == BOOT_MEM_INIT_RAM) {
            if (memory_present)
                memory_present(0, start, end);
            continue;
        }
        if (e.type != BOOT_MEM_RAM || start >= hi)
            continue;
        // Clipping at image_end keeps the image's own frames out of the freed range.
        if (start < image_end)
            start = image_end;
        if (end > hi)
            end = hi;
        if (end <= start)
            continue;
        if (orvn_free_bootmem)
            orvn_free_bootmem(pfn_phys(start), pfn_phys(end - start));
    }
    if (!orvn_free_bootmem)
        start_step_missing("orvn_free_bootmem");

    // mapstart is at or above image_end inside a RAM entry, so the third pass freed the bitmap's
    // pages. This takes them back.
    if (reserve_bootmem)
        reserve_bootmem(pfn_phys(mapstart), bootmap_size, 0);
    else
        start_step_missing("reserve_bootmem");

    // Unlike the passes above, this marks RAM present even above hi.
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry &e = boot_mem_map.map[i];
        if (e.type == BOOT_MEM_RAM && memory_present)
            memory_present(0, pfn_up(e.addr), pfn_down(e.addr + e.size));
    }
    if (!memory_present)
        start_step_missing("memory_present");
}

// The order matters. The board fills the map, the image is added, then the command line is built,
// and early options may replace the map before bootmem_init reads it.
__init void arch_mem_init(char **cmdline_p)
{
    plat_mem_setup();

    // The text-to-data span is rounded outward. The init span is rounded inward, so only whole
    // pages are marked for reuse after init.
    arch_mem_addpart(pfn_down(pa_symbol(_text)) << kPageShift, pfn_up(pa_symbol(_edata)) << kPageShift,
                     BOOT_MEM_RAM);
    arch_mem_addpart(pfn_up(pa_symbol(__init_begin)) << kPageShift,
                     pfn_down(pa_symbol(__init_end)) << kPageShift, BOOT_MEM_INIT_RAM);

    printk(KERN_INFO "Determined physical RAM map:\n");
    print_memory_map();

    // A non-empty firmware command line replaces boot_command_line.
    if (arcs_cmdline[0])
        strlcpy(boot_command_line, arcs_cmdline, COMMAND_LINE_SIZE);
    strlcpy(command_line, boot_command_line, COMMAND_LINE_SIZE);
    *cmdline_p = command_line;

    // This must come before bootmem_init, so that the map rebuilt by mem= (early_parse_mem) is the
    // one that gets used.
    parse_early_param();

    if (usermem) {
        printk(KERN_INFO "User-defined physical RAM map:\n");
        print_memory_map();
    }

    bootmem_init();

    if (sparse_init)
        sparse_init();
    else
        start_step_missing("sparse_init");

    if (__next_reserved_mem_region && reserve_bootmem) {
        phys_addr_t start = 0, last = 0;
        // The comma expression advances the walk before each test, and the loop stops once idx
        // reaches all ones.
        for (u64 idx = 0; __next_reserved_mem_region(&idx, &start, &last), idx != ~0ull;)
            if (last + 1 > start) // the empty form ends just before it starts
                reserve_bootmem(start, last - start + 1, 0);
    } else {
        start_step_missing("memblock reserved ranges");
    }
    if (reserve_bootmem_region)
        reserve_bootmem_region(pa_symbol(__nosave_begin), pa_symbol(__nosave_end));
    else
        start_step_missing("reserve_bootmem_region");
}

// Turns each map entry below kLowMemEnd into a memory resource under iomem_resource. It stops at
// the start if __alloc_bootmem is absent, because every entry needs a record allocated from boot
// memory.
__init void resource_init(void)
{
    if (!__alloc_bootmem) {
        start_step_missing("memory resources: __alloc_bootmem");
        return;
    }
    code_resource.start = pa_symbol(_text);
    // Resource ends are inclusive, so each one is one byte below the next symbol.
    code_resource.end = pa_symbol(_etext) - 1;
    data_resource.start = pa_symbol(_etext);
    data_resource.end = pa_symbol(_edata) - 1;

    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry &e = boot_mem_map.map[i];
        // For example, addr 0 with size 0x1000 gives end 0xfff. An entry that crosses kLowMemEnd
        // is clipped to 0x4fffffff.
        phys_addr_t start = e.addr, end = e.addr + e.size - 1;
        if (start >= kLowMemEnd)
            continue;
        if (end >= kLowMemEnd)
            end = kLowMemEnd - 1;
        auto *res = (struct resource *)__alloc_bootmem(sizeof(struct resource), 64, 16u << 20);
        res->start = start;
        res->end = end;
        res->flags = IORESOURCE_MEM | IORESOURCE_BUSY;
        switch (e.type) {
        case BOOT_MEM_RAM:
        case BOOT_MEM_ROM_DATA:
        case BOOT_MEM_INIT_RAM:
            res->name = "System RAM";
            res->flags |= IORESOURCE_SYSRAM;
            break;
        default:
            res->name = "reserved";
            break;
        }
        request_resource(&iomem_resource, res);
        // These fit only under the entry that holds the image.
        request_resource(res, &code_resource);
        request_resource(res, &data_resource);
    }
}

// Counts how many of CPUs 0 and 1 are possible and caps that count at nr_cpu_ids. It then rewrites
// the mask as that many CPUs counted from 0. For example, with only CPU 1 possible and nr_cpu_ids
// 2, CPU 0 is set, CPU 1 is cleared, and nr_cpu_ids becomes 1.
__init void prefill_possible_map(void)
{
    unsigned int possible = 0;
    for (unsigned int cpu = 0; cpu < 2; cpu++)
        if (cpumask_test_cpu((int)cpu, &__cpu_possible_mask))
            possible++;
    if (possible > nr_cpu_ids)
        possible = nr_cpu_ids;
    for (unsigned int cpu = 0; cpu < 2; cpu++) {
        if (cpu < possible)
            __cpumask_set_cpu(cpu, &__cpu_possible_mask);
        else {
            // A CPU that cannot be possible is not present either.
            __cpumask_clear_cpu(cpu, &__cpu_possible_mask);
            __cpumask_clear_cpu(cpu, &__cpu_present_mask);
        }
    }
    nr_cpu_ids = possible;
}

} // namespace

extern "C" {

// Merges the region into the first entry of the same type that overlaps or touches it. Otherwise
// it appends a new entry. Merging never goes on to join two existing entries.
void add_memory_region(phys_addr_t start, phys_addr_t size, long type)
{
    // A region that reaches the top of the address space keeps its last byte
    // out, so that start + size stays representable.
    if (start + size == 0 && size != 0)
        size--;
    // Any other wrap of start + size is rejected.
    if (start + size < start) {
        printk(KERN_WARNING "Trying to add an invalid memory region, skipped\n");
        return;
    }

    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        boot_mem_map_entry &e = boot_mem_map.map[i];
        if (e.type != type)
            continue;
        // Touching counts as overlap. For example, an entry at 0x1000 of size 0x1000 absorbs a
        // region starting at 0x2000.
        if (start + size < e.addr || e.addr + e.size < start)
            continue;
        phys_addr_t lo = start < e.addr ? start : e.addr;
        phys_addr_t end = start + size > e.addr + e.size ? start + size : e.addr + e.size;
        e.addr = lo;
        e.size = end - lo;
        return;
    }

    // When the table is full, the region is dropped and only a message is left.
    if (boot_mem_map.nr_map == BOOT_MEM_MAP_MAX) {
        printk(KERN_ERR "Ooops! Too many entries in the memory map!\n");
        return;
    }
    boot_mem_map_entry &e = boot_mem_map.map[boot_mem_map.nr_map++];
    e.addr = start;
    e.size = size;
    e.type = type;
}

// Sizes a region by the word that shows up again once the size wraps.
void __init detect_memory_region(phys_addr_t start, phys_addr_t sz_min, phys_addr_t sz_max)
{
    static const volatile u32 detect_magic = 0x4d4d5344;  // "DSMM"
    phys_addr_t size;
    for (size = sz_min; size < sz_max; size <<= 1) {
        const volatile u32 *alias = (const volatile u32 *)((uintptr_t)&detect_magic + size);
        if (*alias == detect_magic)
            break;
    }
    printk(KERN_DEBUG "Memory: %luMB of RAM detected at 0x%lx (min: %luMB, max: %luMB)\n",
           (unsigned long)(size >> 20), (unsigned long)start, (unsigned long)(sz_min >> 20),
           (unsigned long)(sz_max >> 20));
    add_memory_region(start, size, BOOT_MEM_RAM);
}

void print_memory_map(void)
{
    for (int i = 0; i < boot_mem_map.nr_map; i++) {
        const boot_mem_map_entry &e = boot_mem_map.map[i];
        // Sizes and addresses are printed in at least eight hex digits, and types not listed are
        // printed as their number.
        printk(KERN_INFO " memory: %0*Lx @ %0*Lx ", 8, (unsigned long long)e.size, 8,
               (unsigned long long)e.addr);
        switch (e.type) {
        case BOOT_MEM_RAM: printk(KERN_CONT "(usable)\n"); break;
        case BOOT_MEM_INIT_RAM: printk(KERN_CONT "(usable after init)\n"); break;
        case BOOT_MEM_ROM_DATA: printk(KERN_CONT "(ROM data)\n"); break;
        case BOOT_MEM_RESERVED: printk(KERN_CONT "(reserved)\n"); break;
        default: printk(KERN_CONT "type %lu\n", (unsigned long)e.type); break;
        }
    }
}

void mips_set_machine_name(const char *name)
{
    if (!name)
        return;
    strlcpy(mips_machine_name, name, sizeof(mips_machine_name));
    printk(KERN_INFO "MIPS: machine is %s\n", mips_machine_name);
}

const char *mips_get_machine_name(void)
{
    return mips_machine_name;
}

// cpu_probe runs before prom_init, and the board then fills the memory map. resource_init needs
// the boot memory that arch_mem_init set up. smp_setup runs before prefill_possible_map, which
// trims whatever possible mask it leaves.
void __init setup_arch(char **cmdline_p)
{
    cpu_probe();
    prom_init();
    cpu_report();

    // The addresses of the weak symbols tell whether the console parts are in the image.
    if (&conswitchp && &dummy_con)
        conswitchp = &dummy_con;
    else
        start_step_missing("dummy console");

    arch_mem_init(cmdline_p);
    resource_init();

    if (mp_ops && mp_ops->smp_setup)
        mp_ops->smp_setup();
    else
        start_step_missing("smp_setup");
    prefill_possible_map();

    if (cpu_cache_init)
        cpu_cache_init();
    else
        start_step_missing("cpu_cache_init");
    if (paging_init)
        paging_init();
    else
        start_step_missing("paging_init");
}

// There is no settable real-time clock on this board.
int rtc_mips_set_time(unsigned long sec)
{
    // rtc_mips_set_mmss and update_persistent_clock forward here, so they also return -ENODEV.
    return -ENODEV;
}

int rtc_mips_set_mmss(unsigned long nowtime)
{
    return rtc_mips_set_time(nowtime);
}

int update_persistent_clock(long long now)
{
    return rtc_mips_set_time((unsigned long)now);
}

} // extern "C"

// An early option: 0 when the value was good.
static int __init early_parse_mem(char *p)
{
    if (!p)
        return -EINVAL;
    // The first mem= replaces the map the board built; later ones add to it.
    if (!usermem) {
        boot_mem_map.nr_map = 0;
        usermem = true;
    }
    phys_addr_t start = 0;
    phys_addr_t size = (phys_addr_t)memparse(p, &p);
    if (*p == '@')
        start = (phys_addr_t)memparse(p + 1, &p);
    add_memory_region(start, size, BOOT_MEM_RAM);
    return 0;
}
early_param("mem", early_parse_mem);

// The architecture's directory in debugfs, for the files of its parts.
static int __init debugfs_mips(void)
{
    // With no debugfs_create_dir, d is null and the call reports -ENOMEM.
    struct dentry *d = debugfs_create_dir ? debugfs_create_dir("mips", nullptr) : nullptr;
    if (IS_ERR_OR_NULL(d))
        return -ENOMEM;
    mips_debugfs_dir = d;
    return 0;
}
arch_initcall(debugfs_mips);
