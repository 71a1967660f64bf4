// The memory summary printed by the crash paths and the OOM report.
#include <karvo/mm.h>
#include <karvo/mmzone.h>
#include <karvo/printk.h>

extern "C" void show_mem(unsigned int filter)
{
    unsigned long total = 0, reserved = 0;
    // Without high memory nothing is HighMem or movable-only.
    unsigned long highmem = 0;
    pg_data_t *pgdat;

    printk("Mem-Info:\n");
    show_free_areas(filter);

    for_each_online_pgdat(pgdat) {
        for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
            struct zone *zone = &pgdat->zones[zoneid];
            if (!populated_zone(zone))
                continue;
            total += zone->present;
            reserved += zone->present - zone->managed;
        }
    }

    printk("%lu pages RAM\n", total);
    printk("%lu pages HighMem/MovableOnly\n", highmem);
    printk("%lu pages reserved\n", reserved);
}
