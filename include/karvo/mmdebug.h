#pragma once
// Names of page flags, allocation flags and memory-area flags for %pG.
#include <karvo/compiler.h>

struct trace_print_flags {
    unsigned long mask;
    const char *name; // NULL ends a table
};

// The page flags proper; the zone bits above them are not named.
#define NR_PAGEFLAGS 21

__BEGIN_DECLS
extern const struct trace_print_flags pageflag_names[];
extern const struct trace_print_flags gfpflag_names[];
extern const struct trace_print_flags vmaflag_names[];
__END_DECLS
