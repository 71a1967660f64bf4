/*
 * Each range is a resource record whose parent, sibling and child pointers place it in a tree
 * under iomem_resource or ioport_resource. Its flags word packs a type field, attribute bits and a
 * low byte of its own. Inline helpers read size, type and containment straight from a record. The
 * request, insert, allocate and release calls change a tree, and the region macros at the end tie
 * __request_region and __release_region to one root with a fixed flag.
 */
#pragma once
// Ranges of the I/O-memory and I/O-port address spaces, kept as trees.
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/types.h>

struct resource {
    resource_size_t start;
    resource_size_t end; // inclusive
    const char *name;
    unsigned long flags;
    unsigned long desc;
    struct resource *parent, *sibling, *child;
};

// resource_type() keeps only this field. IO 0x100, MEM 0x200, IRQ 0x400, DMA 0x800 and BUS 0x1000
// fall inside it; PREFETCH 0x2000 and the later bits do not, so a prefetchable memory range still
// types as IORESOURCE_MEM.
#define IORESOURCE_TYPE_BITS 0x00001f00
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_IRQ 0x00000400
#define IORESOURCE_DMA 0x00000800
#define IORESOURCE_BUS 0x00001000

#define IORESOURCE_PREFETCH 0x00002000
#define IORESOURCE_SIZEALIGN 0x00040000
#define IORESOURCE_STARTALIGN 0x00080000
#define IORESOURCE_MEM_64 0x00100000
#define IORESOURCE_WINDOW 0x00200000
#define IORESOURCE_MUXED 0x00400000
#define IORESOURCE_SYSRAM 0x01000000
#define IORESOURCE_EXCLUSIVE 0x08000000
#define IORESOURCE_DISABLED 0x10000000
#define IORESOURCE_UNSET 0x20000000
#define IORESOURCE_BUSY 0x80000000

#define IORESOURCE_BITS 0x000000ff
// Same bit as IORESOURCE_SYSRAM, so resource_ext_type() returns either 0 or IORESOURCE_SYSRAM.
#define IORESOURCE_EXT_TYPE_BITS 0x01000000 // system RAM

#define IORES_DESC_NONE 0

// A resource of a board table: the range start .. start + size - 1.
#define DEFINE_RES_NAMED(_start, _size, _name, _flags) \
    { .start = (_start), .end = (_start) + (_size) - 1, .name = (_name), .flags = (_flags), .desc = IORES_DESC_NONE }
#define DEFINE_RES_MEM(_start, _size) DEFINE_RES_NAMED((_start), (_size), nullptr, IORESOURCE_MEM)
// An interrupt is a range one wide: DEFINE_RES_IRQ(5) gives start 5 and end 5, while
// DEFINE_RES_MEM(0x1000, 0x100) gives end 0x10ff.
#define DEFINE_RES_IRQ(_irq) DEFINE_RES_NAMED((_irq), 1, nullptr, IORESOURCE_IRQ)

// region_intersects() results.
#define REGION_INTERSECTS 0
#define REGION_DISJOINT 1
#define REGION_MIXED 2

static inline resource_size_t resource_size(const struct resource *res)
{
    // Adds one back for the inclusive end: start 0x1000 and end 0x10ff give 0x100.
    return res->end - res->start + 1;
}

static inline unsigned long resource_type(const struct resource *res)
{
    return res->flags & IORESOURCE_TYPE_BITS;
}

static inline unsigned long resource_ext_type(const struct resource *res)
{
    return res->flags & IORESOURCE_EXT_TYPE_BITS;
}

// r1 holds r2 whole, and both are of one type that is set.
static inline bool resource_contains(const struct resource *r1, const struct resource *r2)
{
    if (resource_type(r1) != resource_type(r2))
        return false;
    // If either side is flagged IORESOURCE_UNSET, the answer is false, whatever its start and end.
    if ((r1->flags & IORESOURCE_UNSET) || (r2->flags & IORESOURCE_UNSET))
        return false;
    // Both ends compare inclusively, so equal ranges count as contained: 0x1000-0x1fff holds
    // 0x1800-0x1fff and also itself.
    return r1->start <= r2->start && r1->end >= r2->end;
}

// A resource with its place on a caller's list.
struct resource_entry {
    struct list_head node;
    struct resource *res;
    resource_size_t offset;
    struct resource __res;
};

// The alignment hook that allocate_resource takes, alongside its alignf_data pointer.
typedef resource_size_t (*resource_alignf)(void *data, const struct resource *res, resource_size_t size,
                                           resource_size_t align);

__BEGIN_DECLS

// [0, 0xFFFFFFFF] memory and RAM, [0, 0xFFFF] I/O ports.  resource_lock
// guards both trees: readers for lookups and walks, writers for changes.
extern struct resource iomem_resource;
extern struct resource ioport_resource;

int request_resource(struct resource *root, struct resource *new_res);
struct resource *request_resource_conflict(struct resource *root, struct resource *new_res);
int release_resource(struct resource *old);
int remove_resource(struct resource *old);
int insert_resource(struct resource *parent, struct resource *new_res);
struct resource *insert_resource_conflict(struct resource *parent, struct resource *new_res);
void insert_resource_expand_to_fit(struct resource *root, struct resource *new_res);
int adjust_resource(struct resource *res, resource_size_t start, resource_size_t size);
int allocate_resource(struct resource *root, struct resource *new_res, resource_size_t size,
                      resource_size_t min, resource_size_t max, resource_size_t align, resource_alignf alignf,
                      void *alignf_data);
struct resource *lookup_resource(struct resource *root, resource_size_t start);
void release_child_resources(struct resource *r);
void reserve_region_with_split(struct resource *root, resource_size_t start, resource_size_t end,
                               const char *name);
resource_size_t resource_alignment(struct resource *res);

// parent picks the tree. The macros below pass ioport_resource or iomem_resource, with flags 0,
// IORESOURCE_MUXED (request_muxed_region) or IORESOURCE_EXCLUSIVE (request_mem_region_exclusive).
struct resource *__request_region(struct resource *parent, resource_size_t start, resource_size_t n,
                                  const char *name, int flags);
void __release_region(struct resource *parent, resource_size_t start, resource_size_t n);

// Returns one of REGION_INTERSECTS, REGION_DISJOINT or REGION_MIXED from above.
int region_intersects(resource_size_t start, size_t size, unsigned long flags, unsigned long desc);
int walk_iomem_res_desc(unsigned long desc, unsigned long flags, u64 start, u64 end, void *arg,
                        int (*func)(u64, u64, void *));
int walk_system_ram_res(u64 start, u64 end, void *arg, int (*func)(u64, u64, void *));
int walk_system_ram_range(unsigned long start_pfn, unsigned long nr_pages, void *arg,
                          int (*func)(unsigned long, unsigned long, void *));

int iomem_map_sanity_check(resource_size_t addr, unsigned long size);
int iomem_is_exclusive(u64 addr);

struct resource *alloc_resource(gfp_t flags);
void free_resource(struct resource *res);
struct resource_entry *resource_list_create_entry(struct resource *res, size_t extra_size);
void resource_list_free(struct list_head *head);

// The lines of /proc/iomem and /proc/ioports: the record after p in
// pre-order (the first one for p null), and the text of one record.
struct resource *resource_walk_next(const struct resource *root, struct resource *p);
int resource_format_line(char *buf, size_t size, const struct resource *root, const struct resource *r,
                         bool show_addresses);

__END_DECLS

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define request_muxed_region(start, n, name) \
    __request_region(&ioport_resource, (start), (n), (name), IORESOURCE_MUXED)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define request_mem_region_exclusive(start, n, name) \
    __request_region(&iomem_resource, (start), (n), (name), IORESOURCE_EXCLUSIVE)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
