#pragma once
// Memory nodes and their zones.  Only the members used so far are declared
// here; the node walk is weak until the memory code lands.
#include <karvo/compiler.h>
#include <karvo/types.h>

// Normal and Movable; there is no high memory.
#define MAX_NR_ZONES 2

struct zone {
    unsigned long managed_pages; // present pages the page allocator manages
    unsigned long present_pages; // physical pages in the zone's span
};

typedef struct pglist_data {
    struct zone node_zones[MAX_NR_ZONES];
} pg_data_t;

__BEGIN_DECLS
struct pglist_data *first_online_pgdat(void) __weak;
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat) __weak;
// The per-zone free-memory report.
void show_free_areas(unsigned int filter) __weak;
__END_DECLS

#define for_each_online_pgdat(pgdat) \
    for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))

static inline bool populated_zone(const struct zone *zone)
{
    return zone->present_pages != 0;
}
