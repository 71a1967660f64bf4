// Operations on caller-owned arrays of address ranges.
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/range.h>
#include <karvo/sort.h>
#include <karvo/string.h>

extern "C" {

// Stores [start, end) in slot nr_range and returns the new count; an empty or inverted range, or a
// full array (nr_range >= az), is dropped and the count is returned unchanged.
int add_range(struct range *range, int az, int nr_range, u64 start, u64 end)
{
    if (start >= end)
        return nr_range;
    if (nr_range >= az)
        return nr_range;
    range[nr_range].start = start;
    range[nr_range].end = end;
    return nr_range + 1;
}

// Each existing range that overlaps or touches the new one is folded into start and end and
// removed. Example: with [0,10) and [20,30), adding [10,20) absorbs the first range into [0,20),
// then the second into [0,30), and stores a single range.
int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end)
{
    if (start >= end)
        return nr_range;

    // Touching ranges merge as well as overlapping ones.
    for (int i = 0; i < nr_range; i++) {
        // A slot whose end is 0 is empty.
        if (!range[i].end)
            continue;
        u64 common_start = max(range[i].start, start);
        u64 common_end = min(range[i].end, end);
        if (common_start > common_end)
            continue;

        start = min(range[i].start, start);
        end = max(range[i].end, end);
        // The tail shifts down one slot and the last slot is zeroed; i-- re-examines the slot that
        // now holds the next range.
        memmove(&range[i], &range[i + 1], (nr_range - (i + 1)) * sizeof(range[i]));
        range[nr_range - 1].start = 0;
        range[nr_range - 1].end = 0;
        nr_range--;
        i--;
    }
    return add_range(range, az, nr_range, start, end);
}

void subtract_range(struct range *range, int az, u64 start, u64 end)
{
    if (start >= end)
        return;

    // Every one of the az slots is scanned, not just a count; a range is cleared, cut at its
    // front, cut at its back, or split in two.
    for (int j = 0; j < az; j++) {
        if (!range[j].end)
            continue;

        if (start <= range[j].start && end >= range[j].end) {
            range[j].start = 0;
            range[j].end = 0;
            continue;
        }
        if (start <= range[j].start && end < range[j].end && range[j].start < end) {
            range[j].start = end;
            continue;
        }
        if (start > range[j].start && end >= range[j].end && range[j].end > start) {
            range[j].end = start;
            continue;
        }
        // Example: [0,100) minus [40,60) leaves [0,40) in place and puts [60,100) in the first
        // empty slot.
        if (start > range[j].start && end < range[j].end) {
            // A hole: the upper part needs a slot of its own.
            int i;
            for (i = 0; i < az; i++)
                if (range[i].end == 0)
                    break;
            // With no empty slot the upper part is lost and an error is printed; the lower part is
            // still kept.
            if (i < az) {
                range[i].end = range[j].end;
                range[i].start = end;
            } else {
                printk(KERN_ERR "%s: run out of slot in ranges\n", __func__);
            }
            range[j].end = start;
            continue;
        }
    }
}

// Orders ranges by start only, so equal starts compare as equal whatever their ends.
int cmp_range(const void *x1, const void *x2)
{
    const struct range *r1 = (const struct range *)x1;
    const struct range *r2 = (const struct range *)x2;
    if (r1->start < r2->start)
        return -1;
    if (r1->start > r2->start)
        return 1;
    return 0;
}

// Moves the last non-empty slot into each empty slot near the front, counts up to the first empty
// slot, then sorts that many. Example: [A, 0, B, 0, C] becomes [A, C, B, 0, 0], giving 3.
int clean_sort_range(struct range *range, int az)
{
    int i, j, k = az - 1, nr_range = az;

    // Fill the empty slots at the front from the back.
    for (i = 0; i < k; i++) {
        if (range[i].end)
            continue;
        for (j = k; j > i; j--) {
            if (range[j].end) {
                k = j;
                break;
            }
        }
        // No non-empty slot is left after i, so compaction is done.
        if (j == i)
            break;
        range[i].start = range[k].start;
        range[i].end = range[k].end;
        range[k].start = 0;
        range[k].end = 0;
        k--;
    }
    for (i = 0; i < az; i++) {
        if (!range[i].end) {
            nr_range = i;
            break;
        }
    }
    sort(range, nr_range, sizeof(struct range), cmp_range, nullptr);
    return nr_range;
}

void sort_range(struct range *range, int nr_range)
{
    sort(range, nr_range, sizeof(struct range), cmp_range, nullptr);
}

} // extern "C"
