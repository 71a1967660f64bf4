// Names of page flags, allocation masks and memory-area flags, for the %pGp,
// %pGg and %pGv formats of the memory reports.
#include <karvo/gfp.h>
#include <karvo/mmdebug.h>
#include <karvo/page-flags.h>

// Three tables pair a flag mask with the name it prints under: one for page flags, one for
// allocation masks and one for memory-area flags. Each table ends with a {0, nullptr} entry that
// marks its end, and all three are given C linkage. The static_asserts at the bottom fix each
// table's length, end entry included, so adding or removing a name without updating its count
// fails the build. PF turns a PG_ bit number into its one-bit mask, so the mask is 1UL <<
// PG_locked, and uses the bare name, such as "locked", as the text.
#define PF(name) {1UL << PG_##name, #name}

extern "C" {

// Entries follow the PG_ names in the order written here, and each entry covers exactly one bit.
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

// GF converts a mask, whether a single bit or a combination, to unsigned long, and uses the
// macro's own spelling as the name.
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

// The memory-area flags, in bit order; bits 0x800000 and 0x8000000 have no name.
const struct trace_print_flags vmaflag_names[] = {
    {0x00000001, "read"},
    {0x00000002, "write"},
    {0x00000004, "exec"},
    {0x00000008, "shared"},
    {0x00000010, "mayread"},
    {0x00000020, "maywrite"},
    {0x00000040, "mayexec"},
    {0x00000080, "mayshare"},
    {0x00000100, "growsdown"},
    {0x00000200, "uffd_missing"},
    {0x00000400, "pfnmap"},
    {0x00000800, "denywrite"},
    {0x00001000, "uffd_wp"},
    {0x00002000, "locked"},
    {0x00004000, "io"},
    {0x00008000, "seqread"},
    {0x00010000, "randread"},
    {0x00020000, "dontcopy"},
    {0x00040000, "dontexpand"},
    {0x00080000, "lockonfault"},
    {0x00100000, "account"},
    {0x00200000, "noreserve"},
    {0x00400000, "hugetlb"},
    {0x01000000, "arch_1"},
    {0x02000000, "arch_2"},
    {0x04000000, "dontdump"},
    {0x10000000, "mixedmap"},
    {0x20000000, "hugepage"},
    {0x40000000, "nohugepage"},
    {0x80000000, "mergeable"},
    {0, nullptr},
};

} // extern "C"

// 21 page flags plus the end entry.
static_assert(sizeof(pageflag_names) / sizeof(pageflag_names[0]) == 22);
// 38 allocation names plus the end entry.
static_assert(sizeof(gfpflag_names) / sizeof(gfpflag_names[0]) == 39);
// 30 named area bits plus the end entry.
static_assert(sizeof(vmaflag_names) / sizeof(vmaflag_names[0]) == 31);
