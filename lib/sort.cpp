// Heap sort of arrays, on byte offsets so one routine serves every element size.
#include <karvo/kernel.h>
#include <karvo/sort.h>

extern "C" void u32_swap(void *a, void *b, int size)
{
    u32 t = *(u32 *)a;
    *(u32 *)a = *(u32 *)b;
    *(u32 *)b = t;
}

extern "C" void u64_swap(void *a, void *b, int size)
{
    u64 t = *(u64 *)a;
    *(u64 *)a = *(u64 *)b;
    *(u64 *)b = t;
}

extern "C" void generic_swap(void *a, void *b, int size)
{
    char *x = (char *)a, *y = (char *)b;

    do {
        char t = *x;
        *x++ = *y;
        *y++ = t;
    } while (--size > 0);
}

static inline bool alignment_ok(const void *base, uintptr_t align)
{
    return ((uintptr_t)base & (align - 1)) == 0;
}

// Moves the element at byte offset r down the max-heap held in the first
// `limit` bytes until neither child is larger.
static void sift_down(char *base, size_t r, size_t limit, size_t size,
                      int (*cmp)(const void *, const void *), void (*swap)(void *, void *, int))
{
    while (r * 2 + size < limit) {
        size_t c = r * 2 + size;
        if (c < limit - size && cmp(base + c, base + c + size) < 0)
            c += size;
        if (cmp(base + r, base + c) >= 0)
            break;
        swap(base + r, base + c, (int)size);
        r = c;
    }
}

extern "C" void sort(void *base_, size_t num, size_t size, int (*cmp)(const void *, const void *),
                     void (*swap)(void *, void *, int))
{
    char *base = (char *)base_;
    size_t n = num * size;

    if (num < 2)
        return;

    if (!swap) {
        if (size == 4 && alignment_ok(base, 4))
            swap = u32_swap;
        else if (size == 8 && alignment_ok(base, 8))
            swap = u64_swap;
        else
            swap = generic_swap;
    }

    // Build the heap from the last parent upwards.
    for (size_t i = (num / 2) * size; i > 0;) {
        i -= size;
        sift_down(base, i, n, size, cmp, swap);
    }

    // Move the maximum behind the shrinking heap, one element at a time.
    for (size_t i = n - size; i > 0; i -= size) {
        swap(base, base + i, (int)size);
        sift_down(base, 0, i, size, cmp, swap);
    }
}
