// pagecache-bench IMAGE: guest instructions per 4 KiB buffered read of a
// page already in the page cache (generic_file_read_iter into a kernel
// vector), measured on the booted test kernel across the hundred reads of
// its page-cache suite (between the two calls of pagecache_bench_mark).
#include "mark_bench.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: pagecache-bench IMAGE\n");
        return 2;
    }
    uint64_t delta = 0;
    if (!karvo::bench::instructions_between_marks("pagecache-bench", argv[1], "pagecache_bench_mark", &delta))
        return 1;
    std::printf("pagecache-bench: %llu guest instructions per 4 KiB buffered read of a cached page\n",
                (unsigned long long)(delta / 100));
    return 0;
}
