#pragma once
// Flexible arrays: up to a fixed number of fixed-size elements without any
// allocation larger than a page.  The one-page base holds the header and
// either the elements themselves (when they all fit) or pointers to
// one-page parts, allocated on first use or in advance.  Elements never
// straddle a part.
//
// The owner serialises puts, clears, preallocation and shrinking; gets on
// parts allocated earlier are safe while no shrink runs.
#include <karvo/compiler.h>
#include <karvo/reciprocal_div.h>
#include <karvo/types.h>

#define FLEX_ARRAY_PART_SIZE 4096
#define FLEX_ARRAY_BASE_SIZE 4096
// Bytes of an unused element, a fresh part or a base that holds the elements.
#define FLEX_ARRAY_FREE 0x6c

struct flex_array_part {
    char elements[FLEX_ARRAY_PART_SIZE];
};

#define FLEX_ARRAY_BASE_BYTES_LEFT (FLEX_ARRAY_BASE_SIZE - 3 * sizeof(int) - sizeof(struct reciprocal_value))
#define FLEX_ARRAY_NR_BASE_PTRS (FLEX_ARRAY_BASE_BYTES_LEFT / sizeof(struct flex_array_part *))
#define FLEX_ARRAY_ELEMENTS_PER_PART(size) (FLEX_ARRAY_PART_SIZE / (size))

struct flex_array {
    int element_size; // 0 makes every access a no-op
    unsigned int total_nr_elements;
    int elems_per_part;
    struct reciprocal_value reciprocal_elems;
    union {
        struct flex_array_part *parts[FLEX_ARRAY_NR_BASE_PTRS];
        char elements[FLEX_ARRAY_BASE_BYTES_LEFT]; // when they fit in the base
    };
};
static_assert(sizeof(struct flex_array) == FLEX_ARRAY_BASE_SIZE, "the base is exactly one page");
static_assert(FLEX_ARRAY_BASE_BYTES_LEFT == 4076 && FLEX_ARRAY_NR_BASE_PTRS == 1019);

__BEGIN_DECLS
struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags);
__must_check int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements,
                                     gfp_t flags);
void flex_array_free(struct flex_array *fa);
void flex_array_free_parts(struct flex_array *fa);
__must_check int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags);
int flex_array_clear(struct flex_array *fa, unsigned int element_nr);
void *flex_array_get(struct flex_array *fa, unsigned int element_nr);
void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr);
int flex_array_shrink(struct flex_array *fa);
__END_DECLS

#define flex_array_put_ptr(fa, nr, src, gfp) flex_array_put(fa, nr, (void *)&(src), gfp)
