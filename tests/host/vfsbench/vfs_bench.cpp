// vfs-bench IMAGE: guest instructions per lookup of "a/b/c/d/e" (the name
// copied in, walked lock-free over cached dentries, the result released),
// measured on the booted test kernel across the hundred lookups of its VFS
// suite (between the two calls of vfs_bench_mark).
#include "mark_bench.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: vfs-bench IMAGE\n");
        return 2;
    }
    uint64_t delta = 0;
    if (!karvo::bench::instructions_between_marks("vfs-bench", argv[1], "vfs_bench_mark", &delta))
        return 1;
    std::printf("vfs-bench: %llu guest instructions per lookup of a five-component path (lock-free pass)\n",
                (unsigned long long)(delta / 100));
    return 0;
}
