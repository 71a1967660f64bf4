#pragma once
// Masks of memory nodes.  This kernel has one node, node 0.
#include <karvo/bitmap.h>
#include <karvo/compiler.h>
#include <karvo/kernel.h>

#define MAX_NUMNODES 1

typedef struct {
    DECLARE_BITMAP(bits, MAX_NUMNODES);
} nodemask_t;

__BEGIN_DECLS
// The first node of mask after node, wrapping round to the first of the
// mask; MAX_NUMNODES when the mask is empty.
int __next_node_in(int node, const nodemask_t *srcp);
__END_DECLS

static inline int __first_node(const nodemask_t *srcp)
{
    return (int)min_t(unsigned long, MAX_NUMNODES, find_first_bit(srcp->bits, MAX_NUMNODES));
}

static inline int __next_node(int n, const nodemask_t *srcp)
{
    return (int)min_t(unsigned long, MAX_NUMNODES, find_next_bit(srcp->bits, MAX_NUMNODES, n + 1));
}

#define first_node(src) __first_node(&(src))
#define next_node(n, src) __next_node((n), &(src))
#define next_node_in(n, src) __next_node_in((n), &(src))
