// The compute workload of `make bench`: fill, copy and CRC a 4 MiB buffer,
// then heapsort 16 Ki words.  No device access.  The two buffers lie 4 MiB
// apart, so a page read and the page written at the same offset share their
// slot index in the translation cache.
#include <karvo/compiler.h>
#include <karvo/types.h>

namespace {

constexpr u32 kBytes = 4u << 20;
constexpr u32 kSortWords = 16u << 10;
u32 *const src = reinterpret_cast<u32 *>(0x80800000);
u32 *const dst = reinterpret_cast<u32 *>(0x80c00000);
u32 *const sortbuf = reinterpret_cast<u32 *>(0x81000000);

noinline void fill(u32 *p, u32 words, u32 seed)
{
    u32 x = seed | 1;
    for (u32 i = 0; i < words; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        p[i] = x;
    }
}

noinline void copy(u32 *to, const u32 *from, u32 words)
{
    for (u32 i = 0; i < words; i += 4) {
        u32 a = from[i], b = from[i + 1], c = from[i + 2], d = from[i + 3];
        to[i] = a;
        to[i + 1] = b;
        to[i + 2] = c;
        to[i + 3] = d;
    }
}

noinline u32 crc32(const u8 *p, u32 len)
{
    u32 crc = 0xffffffffu;
    for (u32 i = 0; i < len; i++) {
        crc ^= p[i];
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void sift_down(u32 *a, u32 root, u32 n)
{
    for (;;) {
        u32 child = 2 * root + 1;
        if (child >= n)
            return;
        if (child + 1 < n && a[child] < a[child + 1])
            child++;
        if (a[root] >= a[child])
            return;
        u32 t = a[root];
        a[root] = a[child];
        a[child] = t;
        root = child;
    }
}

noinline void heapsort(u32 *a, u32 n)
{
    for (u32 i = n / 2; i-- > 0;)
        sift_down(a, i, n);
    for (u32 end = n; end-- > 1;) {
        u32 t = a[0];
        a[0] = a[end];
        a[end] = t;
        sift_down(a, 0, end);
    }
}

} // namespace

// bytes: how much of the 4 MiB buffer to CRC (the bit-serial CRC is the
// slowest part); returns the CRC mixed with a check of the sorted order.
extern "C" u32 compute_run(u32 crc_bytes)
{
    fill(src, kBytes / 4, 0x12345678);
    copy(dst, src, kBytes / 4);
    u32 crc = crc32(reinterpret_cast<const u8 *>(dst), crc_bytes < kBytes ? crc_bytes : kBytes);
    fill(sortbuf, kSortWords, crc);
    heapsort(sortbuf, kSortWords);
    u32 sorted = 1;
    for (u32 i = 1; i < kSortWords; i++)
        sorted &= sortbuf[i - 1] <= sortbuf[i];
    return crc ^ sorted;
}
