// DMA pools.  Each coherent allocation of a pool keeps its free blocks on a
// chain through their own first word, as offsets; a block never straddles a
// multiple of the pool's boundary.
//
// Locks: pools_reg_lock (creation and destruction against each other, so
// the device attribute appears and goes exactly once), then pools_lock (every
// device's list of pools), then a pool's lock (its pages and chains).
#include <karvo/dmapool.h>

#include <karvo/bug.h>
#include <karvo/device.h>
#include <karvo/dma-mapping.h>
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/mutex.h>
#include <karvo/printk.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

#include "boot_mutex.h"

// One coherent allocation of a pool.
struct pool_page {
    // Pools hand out fixed-size blocks carved from coherent allocations of alloc_bytes each, which
    // is at least one page. Each pool_page records the allocation's CPU and bus addresses, how
    // many of its blocks are out, and the offset where its free chain begins. dma_pool_create
    // checks size, alignment and boundary, then links the pool into its device's list; only the
    // first pool on a device creates the "pools" attribute. dma_pool_alloc pops a block from the
    // first page that has a free one, adding a new page when none has, and dma_pool_free finds the
    // page by bus address and pushes the block back. dma_pool_destroy unlinks the pool and
    // releases its pages, and the dmam_ variants run that destroy when the device's managed
    // resources are released.
    struct list_head link;
    void *cpu_addr;
    dma_addr_t bus_addr;
    // A page with any block still out is not handed back to the DMA layer by dma_pool_destroy.
    unsigned int blocks_out;
    unsigned int free_head; // offset of the first free block; alloc_bytes or more: none
};

extern "C" {
DEFINE_MUTEX(pools_lock);
DEFINE_MUTEX(pools_reg_lock);
}

// The whole report must fit in one PAGE_SIZE buffer, and the return value is the number of bytes
// written. pools_lock keeps the device's list steady while each pool's own lock is held, with
// interrupts off, only long enough to count its pages and the blocks out. The columns are name,
// blocks out, capacity, block size and pages.
static long show_pools(struct device *dev, struct device_attribute *attr, char *buf) __no_thread_safety_analysis
{
    size_t size = PAGE_SIZE;
    char *next = buf;
    int temp;

    temp = scnprintf(next, size, "poolinfo - 0.1\n");
    size -= temp;
    next += temp;

    mm_mutex_lock(&pools_lock);
    for (struct dma_pool *pool : list_entries(&dev->dma_pools, &dma_pool::device_link)) {
        unsigned int pages = 0;
        unsigned int blocks = 0;

        spin_lock_irq(&pool->lock);
        for (struct pool_page *page : list_entries(&pool->pages, &pool_page::link)) {
            pages++;
            blocks += page->blocks_out;
        }
        spin_unlock_irq(&pool->lock);

        // The capacity counts whole blocks of an allocation, boundary tails
        // included.
        temp = scnprintf(next, size, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
                         pages * (pool->alloc_bytes / pool->block_size), pool->block_size, pages);
        // scnprintf counts only the characters it actually stored, so once the page fills, temp is
        // 0 and later pools are dropped instead of being written past buf.
        size -= temp;
        next += temp;
    }
    mm_mutex_unlock(&pools_lock);
    return (long)(PAGE_SIZE - size);
}

extern "C" {
// A read-only attribute, mode 0444, with show_pools as its reader and no writer.
struct device_attribute dev_attr_pools = {{"pools", 0444}, show_pools, nullptr};
}

// dev_err is tested as a symbol: without it, or for a pool without a device, the same format goes
// to printk. The format always receives the pool name, an address and a bus value in that order.
static void pool_report(const struct dma_pool *pool, const char *fmt, const void *addr, unsigned long bus)
{
    if (pool->device && dev_err)
        dev_err(pool->device, fmt, pool->name, addr, bus);
    else
        printk(fmt, pool->name, addr, bus);
}

struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align, size_t boundary)
    __no_thread_safety_analysis
{
    // An alignment of 0 means byte alignment; an alignment that is not a power of two makes
    // creation fail.
    if (align == 0)
        align = 1;
    else if (align & (align - 1))
        return nullptr;

    if (size == 0)
        return nullptr;
    // A free block stores the unsigned int link of its chain in its first bytes, so no block may
    // be smaller than 4 bytes.
    if (size < 4)
        size = 4;
    // For example, size 10 with align 8 becomes 16.
    if (size % align)
        size = ALIGN(size, align);

    // A block larger than a page gets an allocation of its own size, holding a single block.
    size_t alloc_bytes = max_t(size_t, size, PAGE_SIZE);
    // With no boundary, the window is the whole allocation, so only its end limits the blocks. A
    // given boundary must be a power of two and no smaller than a block.
    if (!boundary)
        boundary = alloc_bytes;
    else if (boundary < size || (boundary & (boundary - 1)))
        return nullptr;

    struct dma_pool *pool = (struct dma_pool *)kmalloc(sizeof(*pool), GFP_KERNEL);
    if (!pool)
        return nullptr;

    // A name too long for the field is truncated.
    strlcpy(pool->name, name, sizeof(pool->name));
    pool->device = dev;
    INIT_LIST_HEAD(&pool->pages);
    spin_lock_init(&pool->lock);
    pool->block_size = size;
    pool->boundary = boundary;
    pool->alloc_bytes = alloc_bytes;
    INIT_LIST_HEAD(&pool->device_link);

    // A pool without a device has no list and no attribute.
    if (!dev)
        return pool;

    // pools_reg_lock stays held across the attribute's creation, so a destroy of the same device's
    // last pool cannot remove the attribute between the list test and device_create_file.
    bool first = false;
    mm_mutex_lock(&pools_reg_lock);
    mm_mutex_lock(&pools_lock);
    if (list_empty(&dev->dma_pools))
        first = true;
    list_add(&pool->device_link, &dev->dma_pools);
    mm_mutex_unlock(&pools_lock);

    // Without the device core there is no sysfs to show it in.
    if (first && device_create_file && device_create_file(dev, &dev_attr_pools)) {
        mm_mutex_lock(&pools_lock);
        list_del(&pool->device_link);
        mm_mutex_unlock(&pools_lock);
        mm_mutex_unlock(&pools_reg_lock);
        kfree(pool);
        return nullptr;
    }
    mm_mutex_unlock(&pools_reg_lock);
    return pool;
}

// Every boundary window starts with a block; a further block goes in only
// when it ends strictly before the window does.
static void pool_initialise_page(struct dma_pool *pool, struct pool_page *page)
{
    // Trace with block_size 64 and boundary 256: links 0→64→128, then at 128 next+64 reaches 256,
    // so 128 links to 256 and the window holds three blocks. The chain ends with a link equal to
    // alloc_bytes, and that value is what makes free_head mean "none".
    unsigned int offset = 0;
    unsigned int next_boundary = (unsigned int)pool->boundary;

    do {
        unsigned int next = offset + (unsigned int)pool->block_size;
        if (unlikely(next + pool->block_size >= next_boundary)) {
            next = next_boundary;
            next_boundary += (unsigned int)pool->boundary;
        }
        *(unsigned int *)((char *)page->cpu_addr + offset) = next;
        offset = next;
    } while (offset < pool->alloc_bytes);
}

// The descriptor comes from kmalloc and the block memory from dma_alloc_coherent, both with the
// caller's flags. If the second allocation fails, the first is freed. The caller links the page
// into the pool under the pool lock.
static struct pool_page *pool_alloc_page(struct dma_pool *pool, gfp_t mem_flags)
{
    struct pool_page *page = (struct pool_page *)kmalloc(sizeof(*page), mem_flags);
    if (!page)
        return nullptr;

    page->cpu_addr = dma_alloc_coherent(pool->device, pool->alloc_bytes, &page->bus_addr, mem_flags);
    if (!page->cpu_addr) {
        kfree(page);
        return nullptr;
    }
    pool_initialise_page(pool, page);
    page->blocks_out = 0;
    // After initialisation the chain starts at offset 0, the first block.
    page->free_head = 0;
    return page;
}

static void pool_free_page(struct dma_pool *pool, struct pool_page *page)
{
    // Warns when interrupts are disabled, because the coherent memory is released right after.
    WARN_ON(irqs_disabled());
    dma_free_coherent(pool->device, pool->alloc_bytes, page->cpu_addr, page->bus_addr);
    list_del(&page->link);
    kfree(page);
}

// The pool is first unlinked from its device's list, and the attribute goes when this was the
// device's last pool. The pages are released only after that.
void dma_pool_destroy(struct dma_pool *pool) __no_thread_safety_analysis
{
    if (unlikely(!pool))
        return;

    if (pool->device) {
        bool last = false;
        mm_mutex_lock(&pools_reg_lock);
        mm_mutex_lock(&pools_lock);
        list_del(&pool->device_link);
        if (list_empty(&pool->device->dma_pools))
            last = true;
        mm_mutex_unlock(&pools_lock);
        if (last && device_remove_file)
            device_remove_file(pool->device, &dev_attr_pools);
        mm_mutex_unlock(&pools_reg_lock);
    }

    // Both branches unlink the first page, so each pass shortens the list and the loop ends.
    while (!list_empty(&pool->pages)) {
        struct pool_page *page = list_first_entry(&pool->pages, struct pool_page, link);
        if (page->blocks_out) {
            // The device may still use it: the memory stays allocated.
            pool_report(pool, KERN_ERR "dma_pool_destroy %s, %p busy\n", page->cpu_addr, 0);
            list_del(&page->link);
            kfree(page);
        } else {
            pool_free_page(pool, page);
        }
    }
    kfree(pool);
}

void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
    struct pool_page *page = nullptr;
    unsigned long flags;

    spin_lock_irqsave(&pool->lock, flags);
    // The first page whose free_head is below alloc_bytes still has a free block.
    for (struct pool_page *p : list_entries(&pool->pages, &pool_page::link)) {
        if (p->free_head < pool->alloc_bytes) {
            page = p;
            break;
        }
    }
    if (!page) {
        // The pool lock is dropped while a new page is allocated, because that allocation takes
        // the caller's flags. __GFP_ZERO is taken off the flags so the whole allocation is not
        // cleared; only the returned block is.
        spin_unlock_irqrestore(&pool->lock, flags);
        // Two racing allocators may both add a page; both are used.
        page = pool_alloc_page(pool, mem_flags & ~__GFP_ZERO);
        if (!page)
            return nullptr;
        spin_lock_irqsave(&pool->lock, flags);
        list_add(&page->link, &pool->pages);
    }

    page->blocks_out++;
    // The block's first word holds the next link, so reading it pops the block from the chain.
    unsigned int offset = page->free_head;
    page->free_head = *(unsigned int *)((char *)page->cpu_addr + offset);
    void *block = (char *)page->cpu_addr + offset;
    *handle = page->bus_addr + offset;
    spin_unlock_irqrestore(&pool->lock, flags);

    // Zeroing happens after unlocking and also overwrites the link word, which is no longer needed
    // once the block is out.
    if (mem_flags & __GFP_ZERO)
        memset(block, 0, pool->block_size);
    return block;
}

// Linear search for the page whose bus range [bus_addr, bus_addr + alloc_bytes) contains dma. The
// unsigned subtraction runs only after dma is known to be at or above bus_addr.
static struct pool_page *pool_find_page(struct dma_pool *pool, dma_addr_t dma) __requires(pool->lock)
{
    for (struct pool_page *page : list_entries(&pool->pages, &pool_page::link)) {
        if (dma < page->bus_addr)
            continue;
        if ((dma - page->bus_addr) < pool->alloc_bytes)
            return page;
    }
    return nullptr;
}

void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
    unsigned long flags;

    spin_lock_irqsave(&pool->lock, flags);
    struct pool_page *page = pool_find_page(pool, dma);
    if (!page) {
        spin_unlock_irqrestore(&pool->lock, flags);
        pool_report(pool, KERN_ERR "dma_pool_free %s, %p/%lx (bad dma)\n", vaddr, (unsigned long)dma);
        return;
    }

    // The freed block is the next one handed out.
    unsigned int offset = (unsigned int)((char *)vaddr - (char *)page->cpu_addr);
    page->blocks_out--;
    *(unsigned int *)vaddr = page->free_head;
    page->free_head = offset;
    spin_unlock_irqrestore(&pool->lock, flags);
}

// res is the devres payload holding the pool pointer that dmam_pool_create stored.
static void dmam_pool_release(struct device *dev, void *res)
{
    dma_pool_destroy(*(struct dma_pool **)res);
}

static int dmam_pool_match(struct device *dev, void *res, void *match_data)
{
    // Selects the devres entry that holds exactly this pool.
    return *(struct dma_pool **)res == match_data;
}

struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
                                  size_t allocation)
{
    // The entry has room for one pool pointer and is handed to the device only if the pool is
    // created; otherwise it is freed. `allocation` is passed to dma_pool_create as the boundary.
    struct dma_pool **ptr = (struct dma_pool **)devres_alloc_node(dmam_pool_release, sizeof(*ptr), GFP_KERNEL,
                                                                 NUMA_NO_NODE);
    if (!ptr)
        return nullptr;

    struct dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
    if (pool)
        devres_add(dev, ptr);
    else
        devres_free(ptr);
    return pool;
}

void dmam_pool_destroy(struct dma_pool *pool)
{
    struct device *dev = pool->device;
    // devres_release finds this pool's entry, runs dmam_pool_release (and so dma_pool_destroy) and
    // frees the entry; a nonzero return means no entry was found, which triggers the warning.
    WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}
