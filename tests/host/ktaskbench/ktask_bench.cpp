// ktask-bench IMAGE: guest instructions per kernel thread created, run,
// stopped and reaped, measured on the booted test kernel across the
// thousand threads of its kernel-task suite (between the two calls of
// ktask_bench_mark).
#include "mark_bench.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: ktask-bench IMAGE\n");
        return 2;
    }
    uint64_t delta = 0;
    if (!karvo::bench::instructions_between_marks("ktask-bench", argv[1], "ktask_bench_mark", &delta))
        return 1;
    std::printf("ktask-bench: %llu guest instructions per kernel thread created, run, stopped and reaped\n",
                (unsigned long long)(delta / 1000));
    return 0;
}
