#pragma once
// The page-table entry: software bits low, the hardware EntryLo bits from
// bit 6 up, so a right shift by 6 (plus the inhibit bits moved to the top
// where the core has them) gives EntryLo.

#define _PAGE_PRESENT_SHIFT 0
#define _PAGE_WRITE_SHIFT 1
#define _PAGE_ACCESSED_SHIFT 2
#define _PAGE_MODIFIED_SHIFT 3
#define _PAGE_NO_EXEC_SHIFT 4
#define _PAGE_NO_READ_SHIFT 5
#define _PAGE_GLOBAL_SHIFT 6
#define _PAGE_VALID_SHIFT 7
#define _PAGE_DIRTY_SHIFT 8
#define _CACHE_SHIFT 9
#define _PFN_SHIFT 12

#define _PAGE_PRESENT (1u << _PAGE_PRESENT_SHIFT)
#define _PAGE_WRITE (1u << _PAGE_WRITE_SHIFT)
#define _PAGE_ACCESSED (1u << _PAGE_ACCESSED_SHIFT)
#define _PAGE_MODIFIED (1u << _PAGE_MODIFIED_SHIFT)
#define _PAGE_NO_EXEC (1u << _PAGE_NO_EXEC_SHIFT)
#define _PAGE_NO_READ (1u << _PAGE_NO_READ_SHIFT)
#define _PAGE_GLOBAL (1u << _PAGE_GLOBAL_SHIFT)
#define _PAGE_VALID (1u << _PAGE_VALID_SHIFT)
#define _PAGE_DIRTY (1u << _PAGE_DIRTY_SHIFT)
#define _CACHE_MASK (7u << _CACHE_SHIFT)
#define _CACHE_UNCACHED (2u << _CACHE_SHIFT)
#define _CACHE_CACHABLE_NONCOHERENT (3u << _CACHE_SHIFT)

#define _PFN_MASK (~((1u << _PFN_SHIFT) - 1))
