#pragma once
// Page flag bits and their accessors.  The plain forms are atomic; the
// double-underscore forms are for pages nobody else can see yet (being freed,
// just allocated, or under the zone lock).
#include <karvo/bitops.h>
#include <karvo/compiler.h>
#include <karvo/mm_types.h>
#include <asm/bitops.h>

enum pageflags {
    PG_locked,          // 0
    PG_error,
    PG_referenced,
    PG_uptodate,
    PG_dirty,
    PG_lru,             // 5
    PG_active,
    PG_waiters,
    PG_slab,
    PG_owner_priv_1,
    PG_arch_1,          // 10
    PG_reserved,
    PG_private,
    PG_private_2,
    PG_writeback,
    PG_head,            // 15
    PG_mappedtodisk,
    PG_reclaim,
    PG_swapbacked,
    PG_unevictable,
    PG_mlocked,         // 20
    __NR_PAGEFLAGS,

    // The data cache may hold lines of this page that memory does not.
    PG_dcache_dirty = PG_arch_1,
    PG_checked = PG_owner_priv_1,
    PG_swapcache = PG_owner_priv_1,
};

static_assert(__NR_PAGEFLAGS == 21, "bits 21-23 stay clear below the zone bit");

// Flags a page may not carry when it is freed, and when it is handed out.
#define PAGE_FLAGS_CHECK_AT_FREE                                                            \
    (1UL << PG_lru | 1UL << PG_locked | 1UL << PG_private | 1UL << PG_private_2 |           \
     1UL << PG_writeback | 1UL << PG_reserved | 1UL << PG_slab | 1UL << PG_active |         \
     1UL << PG_unevictable | 1UL << PG_mlocked)
#define PAGE_FLAGS_CHECK_AT_PREP ((1UL << __NR_PAGEFLAGS) - 1)
static_assert(PAGE_FLAGS_CHECK_AT_FREE == 0x187961 && PAGE_FLAGS_CHECK_AT_PREP == 0x1FFFFF);

#define __PAGEFLAG_ACCESSORS(uname, lname)                                                  \
    static __always_inline bool Page##uname(const struct page *page)                        \
    {                                                                                       \
        return test_bit(PG_##lname, &page->flags);                                          \
    }                                                                                       \
    static __always_inline void SetPage##uname(struct page *page) { set_bit(PG_##lname, &page->flags); } \
    static __always_inline void ClearPage##uname(struct page *page) { clear_bit(PG_##lname, &page->flags); } \
    static __always_inline void __SetPage##uname(struct page *page) { __set_bit(PG_##lname, &page->flags); } \
    static __always_inline void __ClearPage##uname(struct page *page) { __clear_bit(PG_##lname, &page->flags); } \
    static __always_inline int TestClearPage##uname(struct page *page)                     \
    {                                                                                       \
        return test_and_clear_bit(PG_##lname, &page->flags);                               \
    }                                                                                       \
    static __always_inline int TestSetPage##uname(struct page *page)                       \
    {                                                                                       \
        return test_and_set_bit(PG_##lname, &page->flags);                                 \
    }

__PAGEFLAG_ACCESSORS(Locked, locked)
__PAGEFLAG_ACCESSORS(Error, error)
__PAGEFLAG_ACCESSORS(Referenced, referenced)
__PAGEFLAG_ACCESSORS(Uptodate, uptodate)
__PAGEFLAG_ACCESSORS(Dirty, dirty)
__PAGEFLAG_ACCESSORS(LRU, lru)
__PAGEFLAG_ACCESSORS(Active, active)
__PAGEFLAG_ACCESSORS(Waiters, waiters)
__PAGEFLAG_ACCESSORS(Slab, slab)
__PAGEFLAG_ACCESSORS(Reserved, reserved)
__PAGEFLAG_ACCESSORS(Private, private)
__PAGEFLAG_ACCESSORS(Private2, private_2)
__PAGEFLAG_ACCESSORS(Writeback, writeback)
__PAGEFLAG_ACCESSORS(Head, head)
__PAGEFLAG_ACCESSORS(MappedToDisk, mappedtodisk)
__PAGEFLAG_ACCESSORS(Reclaim, reclaim)
__PAGEFLAG_ACCESSORS(SwapBacked, swapbacked)
__PAGEFLAG_ACCESSORS(Unevictable, unevictable)
__PAGEFLAG_ACCESSORS(Mlocked, mlocked)
__PAGEFLAG_ACCESSORS(DcacheDirty, dcache_dirty)

#undef __PAGEFLAG_ACCESSORS

// A tail page of a compound page links to its head with bit 0 set.
static __always_inline bool PageTail(const struct page *page)
{
    return (unsigned long)READ_ONCE(page->lru.next) & 1;
}

static __always_inline bool PageCompound(const struct page *page)
{
    return PageHead(page) || PageTail(page);
}

static __always_inline struct page *compound_head(struct page *page)
{
    unsigned long head = (unsigned long)READ_ONCE(page->lru.next);
    return (head & 1) ? (struct page *)(head - 1) : page;
}

static __always_inline void set_compound_head(struct page *page, struct page *head)
{
    WRITE_ONCE(page->lru.next, (struct list_head *)((unsigned long)head + 1));
}

static __always_inline void clear_compound_head(struct page *page)
{
    WRITE_ONCE(page->lru.next, nullptr);
}

// Mapcount values that mark a page's state rather than count mappings.
#define PAGE_MAPCOUNT_UNMAPPED (-1)
#define PAGE_BUDDY_MAPCOUNT_VALUE (-128)
#define PAGE_KMEMCG_MAPCOUNT_VALUE (-512)

static __always_inline bool PageBuddy(const struct page *page)
{
    return page->_mapcount.counter == PAGE_BUDDY_MAPCOUNT_VALUE;
}

static __always_inline void __SetPageBuddy(struct page *page)
{
    page->_mapcount.counter = PAGE_BUDDY_MAPCOUNT_VALUE;
}

static __always_inline void __ClearPageBuddy(struct page *page)
{
    page->_mapcount.counter = PAGE_MAPCOUNT_UNMAPPED;
}

static __always_inline bool PageKmemcg(const struct page *page)
{
    return page->_mapcount.counter == PAGE_KMEMCG_MAPCOUNT_VALUE;
}

static __always_inline void __ClearPageKmemcg(struct page *page)
{
    page->_mapcount.counter = PAGE_MAPCOUNT_UNMAPPED;
}

// The mapping word's low bits say what kind of mapping it points at.
#define PAGE_MAPPING_ANON 0x1UL
#define PAGE_MAPPING_MOVABLE 0x2UL
#define PAGE_MAPPING_FLAGS (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE)
// What the mapping word of a compound page's tail holds.
#define TAIL_MAPPING ((struct address_space *)0x400)

static __always_inline bool PageAnon(const struct page *page)
{
    return ((unsigned long)page->mapping & PAGE_MAPPING_ANON) != 0;
}
