#pragma once
// The boot-time allocator, available from the memory set-up of start-up until
// the page allocator takes over.  Only what the kernel core uses so far is
// declared here; the calls are weak until the memory code is linked in.
#include <karvo/compiler.h>
#include <karvo/types.h>

__BEGIN_DECLS
// Zeroed boot memory above `goal` if possible; panics when none is left.
void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal) __weak;
// The same, returning NULL instead of panicking.
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal) __weak;

struct pglist_data;
// The allocator over frames startpfn..endpfn of a node, its bitmap at
// freepfn, every page reserved; returns the bitmap's size in bytes.
unsigned long init_bootmem_node(struct pglist_data *pgdat, unsigned long freepfn, unsigned long startpfn,
                                unsigned long endpfn) __weak;
void free_bootmem(unsigned long addr, unsigned long size) __weak;
int reserve_bootmem(unsigned long addr, unsigned long size, int flags) __weak;
// Marks the page descriptors of [start, end) reserved.
void reserve_bootmem_region(phys_addr_t start, phys_addr_t end) __weak;

// The low-memory frames the allocator covers.
extern unsigned long min_low_pfn __weak;
extern unsigned long max_low_pfn __weak;
extern unsigned long max_pfn __weak;
__END_DECLS
