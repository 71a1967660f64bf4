#!/bin/sh
# compare.sh ROOT SIM_BENCH MIPS_DIR BASELINE_DIR
# Builds the simulator of commit $BASELINE (the last one before the lean
# interpreter) into BASELINE_DIR with today's benchmark driver, runs the
# same workloads on both, and prints the ratios.  The two run in turn, twice
# each, and each side's fastest rate per workload counts: load on a shared
# host that comes and goes then weighs on both sides alike.
set -e
root=$1 bench=$2 mips=$3 base=$4
BASELINE=${BASELINE:-884c577}
images="$mips/tests/bare/sim-bench.elf $mips/tests/bare/sim-compute.elf $mips/karvo.elf"

have_base=0
if [ "$(cat "$base/commit" 2>/dev/null)" != "$BASELINE" ]; then
    rm -rf "$base"
    mkdir -p "$base/src"
    if git -C "$root" archive "$BASELINE" sim | tar -x -C "$base/src"; then
        echo "$BASELINE" >"$base/commit"
    else
        echo "sim-bench: commit $BASELINE is not in this repository: no baseline" >&2
    fi
fi
if [ -f "$base/commit" ]; then
    cmake -G Ninja -S "$root/sim/tests/bench/baseline" -B "$base/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DKARVO_BASELINE_SRC="$base/src" -DKARVO_BENCH_DRIVER="$root/sim/tests/bench/sim_bench.cpp" \
        --log-level=WARNING >/dev/null
    cmake --build "$base/build" >/dev/null && have_base=1
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
for round in 1 2; do
    echo "simulator of today (round $round):"
    "$bench" $images | sed 's/^/  /' | tee -a "$out"
    [ $have_base = 1 ] || continue
    echo "simulator of commit $BASELINE (round $round):"
    "$base/build/sim-bench-baseline" $images | sed 's/^sim-bench/sim-bench-baseline/; s/^/  /' | tee -a "$out"
done
[ $have_base = 1 ] || exit 0
awk '
    function rate(   i) { for (i = 1; i <= NF; i++) if ($i == "per") return $(i - 1); return 0 }
    /^  sim-bench: /          { r = rate() + 0; if (r > today[$2]) today[$2] = r }
    /^  sim-bench-baseline: / { r = rate() + 0; if (r > then[$2]) then[$2] = r }
    END {
        n = split("mix: compute: boot: boot-whole:", w, " ")
        for (i = 1; i <= n; i++) {
            if (today[w[i]] && then[w[i]])
                printf "sim-bench: %s %.2f times the instructions per second of commit '"$BASELINE"'\n", w[i], today[w[i]] / then[w[i]]
            t = w[i]; sub(":", "-translated:", t)
            if (today[t] && then[w[i]])
                printf "sim-bench: %s %.2f times the instructions per second of commit '"$BASELINE"'\n", t, today[t] / then[w[i]]
        }
    }' "$out"
