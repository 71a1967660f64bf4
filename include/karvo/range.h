#pragma once
// Arrays of 64-bit address ranges [start, end); a slot whose end is 0 is
// empty.  The caller owns the array and its capacity.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct range {
    u64 start;
    u64 end;
};

__BEGIN_DECLS
int add_range(struct range *range, int az, int nr_range, u64 start, u64 end);
int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end);
void subtract_range(struct range *range, int az, u64 start, u64 end);
int clean_sort_range(struct range *range, int az);
void sort_range(struct range *range, int nr_range);
__END_DECLS
