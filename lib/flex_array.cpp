// Flexible arrays in one-page parts.
#include <karvo/errno.h>
#include <karvo/flex_array.h>
#include <karvo/gfp.h>
#include <karvo/reciprocal_div.h>
#include <karvo/slab.h>
#include <karvo/string.h>

// When true, every element is stored in fa->elements and no part is ever allocated. An array with
// 0 elements or element size 0 is always true.
static bool elements_fit_in_base(const struct flex_array *fa)
{
    return (size_t)fa->element_size * fa->total_nr_elements <= FLEX_ARRAY_BASE_BYTES_LEFT;
}

// The part of an element, by multiplication with the precomputed reciprocal.
static unsigned int fa_element_to_part_nr(const struct flex_array *fa, unsigned int element_nr)
{
    // This is only reached when elements_fit_in_base is false. That requires elems_per_part to be
    // non-zero, since elems_per_part 0 forces max_size 0, hence total 0, hence a fit. So the
    // reciprocal is always a real one.
    return reciprocal_divide(element_nr, fa->reciprocal_elems);
}

static unsigned int index_inside_part(const struct flex_array *fa, unsigned int element_nr,
                                      unsigned int part_nr)
{
    // Gives the offset in elements within the part, then converts it to bytes. With 100 elements
    // per part, element 250 is in part 2 at element offset 50, so byte offset 50 * element_size.
    unsigned int part_offset = element_nr - part_nr * fa->elems_per_part;
    return part_offset * fa->element_size;
}

// Where element_nr lives, given its part (or the base).
static char *element_slot(struct flex_array *fa, struct flex_array_part *part, unsigned int element_nr,
                          unsigned int part_nr)
{
    // A null part means base storage; part_nr is then 0, so the offset is element_nr itself.
    char *base = part ? part->elements : fa->elements;
    return base + index_inside_part(fa, element_nr, part_nr);
}

extern "C" struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags)
{
    int elems_per_part = 0;
    unsigned int max_size = 0;
    struct reciprocal_value reciprocal_elems = {};

    // A negative size is refused. A size of 0 leaves max_size at 0, so only a total of 0 is
    // accepted for it.
    if (element_size < 0)
        return nullptr;
    if (element_size) {
        elems_per_part = FLEX_ARRAY_ELEMENTS_PER_PART(element_size);
        // An element larger than a part allows no elements; there is no
        // reciprocal of 0 to compute.
        if (elems_per_part)
            reciprocal_elems = reciprocal_value(elems_per_part);
        // Capacity is the number of part pointers times the elements each part holds.
        max_size = FLEX_ARRAY_NR_BASE_PTRS * elems_per_part;
    }
    if (total > max_size)
        return nullptr;

    // Always zeroed, whatever flags says, so every part pointer starts null.
    struct flex_array *fa = (struct flex_array *)kmalloc(sizeof(*fa), flags | __GFP_ZERO);
    if (!fa)
        return nullptr;
    fa->element_size = element_size;
    fa->total_nr_elements = total;
    fa->elems_per_part = elems_per_part;
    fa->reciprocal_elems = reciprocal_elems;
    // Unless the caller asked for zeroing, base storage is filled with FLEX_ARRAY_FREE, the same
    // byte that flex_array_clear writes.
    if (elements_fit_in_base(fa) && !(flags & __GFP_ZERO))
        memset(fa->elements, FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
    return fa;
}

extern "C" void flex_array_free_parts(struct flex_array *fa)
{
    // A base-stored array has no parts to free.
    if (elements_fit_in_base(fa))
        return;
    for (unsigned int part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++)
        kfree(fa->parts[part_nr]);
}

extern "C" void flex_array_free(struct flex_array *fa)
{
    flex_array_free_parts(fa);
    kfree(fa);
}

// Returns the existing part, or allocates and installs a new one. A new part is filled with
// FLEX_ARRAY_FREE unless flags asks for zeroing. It returns null only when the allocation fails,
// leaving the slot empty.
static struct flex_array_part *__fa_get_part(struct flex_array *fa, unsigned int part_nr, gfp_t flags)
{
    struct flex_array_part *part = fa->parts[part_nr];

    if (!part) {
        part = (struct flex_array_part *)kmalloc(sizeof(*part), flags);
        if (!part)
            return nullptr;
        if (!(flags & __GFP_ZERO))
            memset(part, FLEX_ARRAY_FREE, sizeof(*part));
        fa->parts[part_nr] = part;
    }
    return part;
}

extern "C" int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src, gfp_t flags)
{
    unsigned int part_nr = 0;
    struct flex_array_part *part = nullptr;

    // The bounds check comes before the zero-size shortcut. With element size 0, any in-range
    // index succeeds and nothing is copied.
    if (element_nr >= fa->total_nr_elements)
        return -ENOSPC;
    if (!fa->element_size)
        return 0;
    if (!elements_fit_in_base(fa)) {
        part_nr = fa_element_to_part_nr(fa, element_nr);
        part = __fa_get_part(fa, part_nr, flags);
        if (!part)
            return -ENOMEM;
    }
    // Copies exactly element_size bytes from src into the slot.
    memcpy(element_slot(fa, part, element_nr, part_nr), src, fa->element_size);
    return 0;
}

extern "C" int flex_array_clear(struct flex_array *fa, unsigned int element_nr)
{
    unsigned int part_nr = 0;
    struct flex_array_part *part = nullptr;

    if (element_nr >= fa->total_nr_elements)
        return -ENOSPC;
    if (!fa->element_size)
        return 0;
    if (!elements_fit_in_base(fa)) {
        part_nr = fa_element_to_part_nr(fa, element_nr);
        // Clearing never allocates: an element whose part was never allocated gives -EINVAL.
        part = fa->parts[part_nr];
        if (!part)
            return -EINVAL;
    }
    memset(element_slot(fa, part, element_nr, part_nr), FLEX_ARRAY_FREE, fa->element_size);
    return 0;
}

extern "C" int flex_array_prealloc(struct flex_array *fa, unsigned int start, unsigned int nr_elements,
                                   gfp_t flags)
{
    // An empty request succeeds even on an array of 0 elements, which the next check would
    // otherwise reject.
    if (!start && !nr_elements)
        return 0;
    if (start >= fa->total_nr_elements)
        return -ENOSPC;
    if (!nr_elements)
        return 0;
    // start + nr_elements - 1 must be a valid index; compared without
    // forming the sum, which could wrap.
    if (nr_elements > fa->total_nr_elements - start)
        return -ENOSPC;
    // With element size 0, or with base storage, there is nothing to allocate.
    if (!fa->element_size || elements_fit_in_base(fa))
        return 0;

    // end is the last index. For example, with start 250, nr_elements 100 and 100 per part, end is
    // 349, which covers parts 2 and 3. A failure partway leaves the parts already allocated in
    // place.
    unsigned int end = start + nr_elements - 1;
    unsigned int start_part = fa_element_to_part_nr(fa, start);
    unsigned int end_part = fa_element_to_part_nr(fa, end);
    for (unsigned int part_nr = start_part; part_nr <= end_part; part_nr++)
        if (!__fa_get_part(fa, part_nr, flags))
            return -ENOMEM;
    return 0;
}

extern "C" void *flex_array_get(struct flex_array *fa, unsigned int element_nr)
{
    unsigned int part_nr = 0;
    struct flex_array_part *part = nullptr;

    // Returns null for element size 0, an out-of-range index, or a part not yet allocated.
    // Otherwise it returns a pointer into the storage itself.
    if (!fa->element_size)
        return nullptr;
    if (element_nr >= fa->total_nr_elements)
        return nullptr;
    if (!elements_fit_in_base(fa)) {
        part_nr = fa_element_to_part_nr(fa, element_nr);
        part = fa->parts[part_nr];
        if (!part)
            return nullptr;
    }
    return element_slot(fa, part, element_nr, part_nr);
}

extern "C" void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr)
{
    // Treats the element as holding one pointer and reads it. The result is null when the slot
    // cannot be found.
    void **slot = (void **)flex_array_get(fa, element_nr);

    return slot ? *slot : nullptr;
}

static bool part_is_free(const struct flex_array_part *part)
{
    // A part counts as free when every byte of its elements equals FLEX_ARRAY_FREE.
    return memchr_inv(part->elements, FLEX_ARRAY_FREE, sizeof(part->elements)) == nullptr;
}

extern "C" int flex_array_shrink(struct flex_array *fa)
{
    int ret = 0;

    if (!fa->total_nr_elements || !fa->element_size)
        return 0;
    if (elements_fit_in_base(fa))
        return 0;
    // Returns the number of parts freed. A later flex_array_put into a freed part allocates it
    // again, while flex_array_get on it returns null.
    for (unsigned int part_nr = 0; part_nr < FLEX_ARRAY_NR_BASE_PTRS; part_nr++) {
        struct flex_array_part *part = fa->parts[part_nr];
        if (part && part_is_free(part)) {
            fa->parts[part_nr] = nullptr;
            kfree(part);
            ret++;
        }
    }
    return ret;
}
