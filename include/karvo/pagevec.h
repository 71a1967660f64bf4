#pragma once
// A small batch of page pointers: lookups fill one in a single tree walk,
// and one release drops all their references.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define PAGEVEC_SIZE 14

struct page;
struct address_space;

struct pagevec {
    unsigned long nr;
    unsigned long cold;
    struct page *pages[PAGEVEC_SIZE];
};

__BEGIN_DECLS
// Up to nr_entries pages (each referenced) and exceptional entries from
// start on, with their indices; the number stored.
unsigned pagevec_lookup_entries(struct pagevec *pvec, struct address_space *mapping, pgoff_t start,
                                unsigned nr_entries, pgoff_t *indices);
// Referenced pages carrying the tag from *index on; *index moves past the
// last one.
unsigned pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, pgoff_t *index, int tag,
                            unsigned nr_pages);
// Takes the exceptional entries out of the vector, in place.
void pagevec_remove_exceptionals(struct pagevec *pvec);
// Drops the references of the vector's pages and empties it.
void __pagevec_release(struct pagevec *pvec);
__END_DECLS

static inline void pagevec_init(struct pagevec *pvec, int cold)
{
    pvec->nr = 0;
    pvec->cold = (unsigned long)cold;
}

static inline unsigned pagevec_count(const struct pagevec *pvec)
{
    return (unsigned)pvec->nr;
}

static inline void pagevec_release(struct pagevec *pvec)
{
    if (pagevec_count(pvec))
        __pagevec_release(pvec);
}
