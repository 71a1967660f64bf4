// rcu-bench IMAGE: guest instructions per call_rcu round trip (a callback
// queued and waited for, through a whole grace period), measured on the
// booted test kernel across the hundred round trips of its RCU suite
// (between the two calls of rcu_bench_mark).
#include "mark_bench.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: rcu-bench IMAGE\n");
        return 2;
    }
    uint64_t delta = 0;
    bool has_tick = false;
    if (!karvo::bench::instructions_between_marks("rcu-bench", argv[1], "rcu_bench_mark", &delta,
                                                  "update_process_times", &has_tick))
        return 1;
    std::printf("rcu-bench: %llu guest instructions per call_rcu round trip%s\n",
                (unsigned long long)(delta / 100),
                has_tick ? "" : " (no tick in this image: the grace-period threads drive RCU)");
    return 0;
}
