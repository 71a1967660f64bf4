// Sorting and searching of exception tables.
#include <karvo/extable.h>
#include <karvo/sort.h>

extern "C" int cmp_ex(const void *a, const void *b)
{
    const struct exception_table_entry *x = (const struct exception_table_entry *)a;
    const struct exception_table_entry *y = (const struct exception_table_entry *)b;

    // Compared, not subtracted: the addresses' difference may not fit an int.
    if (x->insn > y->insn)
        return 1;
    if (x->insn < y->insn)
        return -1;
    return 0;
}

extern "C" void sort_extable(struct exception_table_entry *start, struct exception_table_entry *finish)
{
    sort(start, finish - start, sizeof(struct exception_table_entry), cmp_ex, nullptr);
}

extern "C" const struct exception_table_entry *
search_extable(const struct exception_table_entry *first, const struct exception_table_entry *last,
               unsigned long value)
{
    // Half-open indices over the inclusive range: no pointer ever steps
    // before first, and first > last is simply an empty range.
    if (last < first)
        return nullptr;
    size_t lo = 0, hi = (size_t)(last - first) + 1;

    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        u32 insn = first[mid].insn;
        if (insn < value)
            lo = mid + 1;
        else if (insn > value)
            hi = mid;
        else
            return &first[mid];
    }
    return nullptr;
}
