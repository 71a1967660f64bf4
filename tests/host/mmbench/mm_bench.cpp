// mm-bench IMAGE: guest instructions per page allocation and free, measured
// on the simulated board with the page allocator of a bare memory image.
#include "harness/guest.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Reloads the guest, calls fn with (pairs, kind) under a 50-billion-instruction limit, and returns
// in *insns the instructions counted across that call alone.
bool run(sim::Guest &g, uint32_t fn, unsigned pairs, unsigned kind, uint64_t *insns)
{
    g.reload();
    uint64_t before = g.instructions();
    uint64_t result;
    if (!g.call(fn, {pairs, kind}, &result, 50'000'000'000ull)) {
        std::fprintf(stderr, "mm-bench: %s\n", g.last_error().c_str());
        return false;
    }
    *insns = g.instructions() - before;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: mm-bench IMAGE [pairs]\n");
        return 2;
    }
    // The base of 0 lets strtoul accept decimal, hex with 0x, or octal with a leading 0; without a
    // count, 20000 pairs are run.
    unsigned pairs = argc > 2 ? (unsigned)std::strtoul(argv[2], nullptr, 0) : 20000;
    std::string error;
    auto g = sim::Guest::open(argv[1], &error);
    uint32_t fn;
    // This first lookup rejects images that are not memory images before any run; fn is looked up
    // again for each kind below.
    if (!g || !g->symbol("mm_bench_run", &fn)) {
        std::fprintf(stderr, "mm-bench: %s\n", g ? "no mm_bench_run in the image" : error.c_str());
        return 2;
    }
    struct kind {
        const char *fn;
        unsigned kind;
        const char *what;
    };
    static const kind kinds[] = {
        {"mm_bench_run", 0, "alloc_pages/free_pages pair"},
        {"mm_bench_run", 1, "__get_free_pages/free_pages pair"},
        {"mm_bench_run", 2, "order-3 alloc_pages/__free_pages pair"},
        {"slab_bench_run", 0, "kmalloc/kfree of 64 bytes"},
        {"slab_bench_run", 1, "kmem_cache_alloc/kmem_cache_free of a 64-byte cache"},
    };
    for (const auto &k : kinds) {
        uint64_t base, loaded;
        if (!g->symbol(k.fn, &fn)) {
            std::fprintf(stderr, "mm-bench: no %s in the image\n", k.fn);
            return 2;
        }
        // A run with zero pairs measures the fixed cost of the call itself, and subtracting it
        // leaves only the pairs: base 5000, loaded 2005000 and 20000 pairs print 100.
        if (!run(*g, fn, 0, k.kind, &base) || !run(*g, fn, pairs, k.kind, &loaded))
            return 1;
        std::printf("mm-bench: %llu guest instructions per %s\n",
                    (unsigned long long)((loaded - base) / pairs), k.what);
    }
    return 0;
}
