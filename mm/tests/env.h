#pragma once
// What the memory suites run on: a node built on the bare board's own RAM by
// the same boot steps the board code takes, and stand-ins for the services of
// subsystems a bare image does not carry (the log, warnings, per-CPU areas).
#include <karvo/ktest.h>
#include <karvo/mmzone.h>
#include <karvo/sched.h>
#include <bare/thread.h>

#include "../internal.h"

struct mm_boot_options {
    unsigned long ram_bytes;      // node 0 spans [0, ram_bytes)
    const char *early_options;    // e.g. "movablecore=16M", parsed before the zones exist
    bool own_pagesets;            // give the zones per-CPU page sets (else the boot set)
    bool watermarks;              // compute the marks as the level-1 init call does
    bool stop_before_handover;    // leave the boot allocator in charge
};

// Boots the memory model for one test case: binds the running thread to a
// test task on CPU 0 with two possible CPUs, then memblock, the boot
// allocator, sparse sections, zones, the per-CPU areas, zone lists and the
// hand-over.  The RAII form restores the thread on exit.
class mm_test_boot {
public:
    explicit mm_test_boot(const struct mm_boot_options &opts);
    ~mm_test_boot() = default;
    struct task_struct *task() { return &task_; }
    // Runs the rest of the scope as CPU `cpu` (its own per-CPU copies).
    void become_cpu(unsigned int cpu);

private:
    bare_thread thread_;
    struct task_struct task_;
};

// Only the CPU masks, without a node; every CPU on the per-CPU template.
void mm_env_percpu_setup(unsigned int possible, unsigned int online);

// The captured log: every printk since the case started, levels stripped.
const char *mm_log(void);
bool mm_log_contains(const char *text);
unsigned int mm_log_count(const char *text);
void mm_log_clear(void);
unsigned int mm_warnings(void);
unsigned long mm_taint(void);

// Free pages as the buddy lists hold them, counted block by block.
unsigned long mm_buddy_free_pages(struct zone *zone);
// Walks every free list of the zone: each head is a buddy head of the list's
// order, aligned to it, of the zone, not overlapping any other free block,
// and the counts agree with free_count and nr_free_pages.  0 when consistent,
// else a code naming the first fault found.
int mm_check_zone(struct zone *zone);

// Takes every free block off the zone's lists (each keeps its order in
// private, unmarked), so that a case can put back exactly the blocks it
// wants with mm_put_free_block; mm_unpark_all returns the rest.
void mm_park_all(struct zone *zone, struct list_head *park);
void mm_unpark_all(struct zone *zone, struct list_head *park);
// A parked block of that order, off the park list and now the caller's.
struct page *mm_take_parked(struct list_head *park, unsigned int order);
// Frees a block straight into the buddy lists on the given list type.
void mm_put_free_block(struct zone *zone, struct page *page, unsigned int order, int list_type);

static inline struct zone *normal_zone(void)
{
    return &contig_page_data.zones[ZONE_NORMAL];
}

static inline struct zone *movable_zone_rec(void)
{
    return &contig_page_data.zones[ZONE_MOVABLE];
}

extern "C" volatile unsigned long jiffies;
