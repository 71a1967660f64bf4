#!/bin/sh
# translate_boot.sh SIM KERNEL: boots the kernel (to a fixed instruction
# limit, or to where it ends) with and without the translator under one seed;
# the exit status, the console output and the final-state report (registers
# or PC and backtrace of each thread, the instruction count) must agree byte
# for byte.
set -e
sim=$1 kernel=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for mode in -no-translate -translate; do
    rc=0
    "$sim" -kernel "$kernel" -unpaced -seed 7 -insn-limit 40000000 -time-limit 2000 -serial "file:$dir/console$mode" \
        $mode 2>"$dir/report$mode" || rc=$?
    echo "$rc" >"$dir/status$mode"
    if [ $rc -ne 3 ] && [ $rc -ne 4 ] && [ $rc -ne 0 ]; then
        echo "translate_boot: $mode: exit status $rc" >&2
        cat "$dir/report$mode" >&2
        exit 1
    fi
done
cmp "$dir/status-no-translate" "$dir/status-translate"
cmp "$dir/console-no-translate" "$dir/console-translate"
cmp "$dir/report-no-translate" "$dir/report-translate"
echo "translate_boot: $(wc -c <"$dir/console-translate") console bytes, exit status $(cat "$dir/status-translate") and the final state agree"
