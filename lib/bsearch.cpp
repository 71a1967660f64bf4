// Binary search of a sorted array.
#include <karvo/bsearch.h>

extern "C" void *bsearch(const void *key, const void *base, size_t num, size_t size,
                         int (*cmp)(const void *key, const void *elt))
{
    size_t start = 0, end = num;

    while (start < end) {
        // Written this way so start + end cannot overflow size_t.
        size_t mid = start + (end - start) / 2;
        const char *elt = (const char *)base + mid * size;
        // cmp gets the key first; a negative result means the key sorts before elt, so the upper
        // half is dropped.
        int result = cmp(key, elt);
        if (result < 0)
            end = mid;
        else if (result > 0)
            start = mid + 1;
        else
            return (void *)elt;
    }
    return nullptr;
}
