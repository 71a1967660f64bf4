#pragma once
// Times in signed 64-bit nanoseconds.  Only the type so far; the conversions
// and clock readers belong to the timekeeping code.
#include <karvo/types.h>

typedef s64 ktime_t;
