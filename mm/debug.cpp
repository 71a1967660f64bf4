// Names of page flags and allocation masks, for the %pGp and %pGg formats of
// the allocator's reports.
#include <karvo/gfp.h>
#include <karvo/mmdebug.h>
#include <karvo/page-flags.h>

#define PF(name) {1UL << PG_##name, #name}

extern "C" {

const struct trace_print_flags pageflag_names[] = {
    PF(locked),
    PF(waiters),
    PF(error),
    PF(referenced),
    PF(uptodate),
    PF(dirty),
    PF(lru),
    PF(active),
    PF(slab),
    PF(owner_priv_1),
    PF(arch_1),
    PF(reserved),
    PF(private),
    PF(private_2),
    PF(writeback),
    PF(head),
    PF(mappedtodisk),
    PF(reclaim),
    PF(swapbacked),
    PF(unevictable),
    PF(mlocked),
    {0, nullptr},
};

#define GF(name) {(unsigned long)(name), #name}

// Combinations first, so that a mask prints by its usual name.
const struct trace_print_flags gfpflag_names[] = {
    {0x4342CA, "GFP_TRANSHUGE"},
    {0x342CA, "GFP_TRANSHUGE_LIGHT"},
    GF(GFP_HIGHUSER_MOVABLE),
    GF(GFP_HIGHUSER),
    GF(GFP_USER),
    GF(GFP_TEMPORARY),
    GF(GFP_KERNEL_ACCOUNT),
    GF(GFP_KERNEL),
    GF(GFP_NOFS),
    GF(GFP_ATOMIC),
    GF(GFP_NOIO),
    GF(GFP_NOWAIT),
    GF(GFP_DMA),
    GF(__GFP_HIGHMEM),
    GF(GFP_DMA32),
    GF(__GFP_HIGH),
    GF(__GFP_ATOMIC),
    GF(__GFP_IO),
    GF(__GFP_FS),
    GF(__GFP_COLD),
    GF(__GFP_NOWARN),
    GF(__GFP_REPEAT),
    GF(__GFP_NOFAIL),
    GF(__GFP_NORETRY),
    GF(__GFP_COMP),
    GF(__GFP_ZERO),
    GF(__GFP_NOMEMALLOC),
    GF(__GFP_MEMALLOC),
    GF(__GFP_HARDWALL),
    GF(__GFP_THISNODE),
    GF(__GFP_RECLAIMABLE),
    GF(__GFP_MOVABLE),
    GF(__GFP_ACCOUNT),
    GF(__GFP_NOTRACK),
    GF(__GFP_WRITE),
    GF(__GFP_RECLAIM),
    GF(__GFP_DIRECT_RECLAIM),
    GF(__GFP_KSWAPD_RECLAIM),
    {0, nullptr},
};

} // extern "C"

static_assert(sizeof(pageflag_names) / sizeof(pageflag_names[0]) == 22);
static_assert(sizeof(gfpflag_names) / sizeof(gfpflag_names[0]) == 39);
