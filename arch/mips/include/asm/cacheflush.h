#pragma once
// Cache maintenance.  The routines are slots that the cache set-up fills for
// the probed caches; only the slots used so far are declared here.
#include <karvo/compiler.h>

__BEGIN_DECLS
// Makes freshly written instructions at a user address visible to fetch.
extern void (*flush_cache_sigtramp)(unsigned long addr);
__END_DECLS
