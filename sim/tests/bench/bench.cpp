// A CPU-bound guest for measuring the simulator: an integer mix of
// arithmetic, shifts, multiplies, branches, calls, loads and stores, the
// memory accesses going through TLB-mapped addresses (kuseg, kernel mode).
#include <karvo/compiler.h>
#include <karvo/types.h>

namespace {

constexpr u32 kVa = 0x00400000;       // mapped window
constexpr u32 kPa = 0x00800000;       // onto physical 8 MiB
constexpr unsigned kPairs = 16;       // 16 entries of two 4 KiB pages: 128 KiB
constexpr unsigned kWords = kPairs * 8192 / 4;

void map_window()
{
    for (unsigned i = 0; i < kPairs; i++) {
        u32 hi = kVa + i * 8192;
        u32 pfn = (kPa + i * 8192) >> 12;
        u32 lo0 = pfn << 6 | 3 << 3 | 4 | 2 | 1;        // cacheable, dirty, valid, global
        u32 lo1 = (pfn + 1) << 6 | 3 << 3 | 4 | 2 | 1;
        __asm__ __volatile__(
            "mtc0 %0, $0\n\t"
            "mtc0 %1, $10\n\t"
            "mtc0 %2, $2\n\t"
            "mtc0 %3, $3\n\t"
            "mtc0 $0, $5\n\t"
            "ehb\n\t"
            "tlbwi\n\t"
            "ehb"
            :
            : "r"(i), "r"(hi), "r"(lo0), "r"(lo1)
            : "memory");
    }
}

noinline u32 mix(u32 x, u32 i)
{
    x ^= x << 7;
    x ^= x >> 9;
    if (x & 0x100)
        x += i * 0x9e3779b9u;
    else
        x -= i;
    return x;
}

} // namespace

extern "C" u32 bench_run(u32 rounds)
{
    map_window();
    volatile u32 *a = reinterpret_cast<volatile u32 *>(kVa);
    for (unsigned i = 0; i < kWords; i++)
        a[i] = i * 2654435761u;
    u32 sum = 0;
    for (u32 r = 0; r < rounds; r++) {
        for (unsigned i = 0; i < kWords; i += 4) {
            u32 x = a[i];
            u32 y = a[(i * 7 + r) & (kWords - 1)];
            x = mix(x + y, i);
            a[(i * 13) & (kWords - 1)] = x;
            sum += x >> (r & 7);
            if ((x & 3) == 0)
                sum ^= y * 5;
        }
    }
    return sum;
}
