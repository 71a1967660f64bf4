// Copies of whole 32-bit words to and from device memory: plain ordered
// word accesses, no barriers and no byte swapping.
#include <karvo/io.h>

extern "C" {

void __iowrite32_copy(void __iomem *to, const void *from, size_t count)
{
    volatile u32 __iomem *dst = (volatile u32 __iomem *)to;
    const u32 *src = (const u32 *)from;
    const u32 *end = src + count;

    while (src < end)
        *dst++ = *src++;
}

void __ioread32_copy(void *to, const void __iomem *from, size_t count)
{
    u32 *dst = (u32 *)to;
    const volatile u32 __iomem *src = (const volatile u32 __iomem *)from;
    const volatile u32 __iomem *end = src + count;

    while (src < end)
        *dst++ = *src++;
}

// The processor has no 64-bit device access: two word writes each.
void __iowrite64_copy(void __iomem *to, const void *from, size_t count)
{
    __iowrite32_copy(to, from, count * 2);
}

} // extern "C"
