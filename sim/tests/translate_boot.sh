#!/bin/sh
# translate_boot.sh SIM KERNEL: boots the kernel to a fixed instruction limit
# with and without the translator under one seed; the console output and the
# final-state report (PC and backtrace of each thread at the limit) must be
# byte-identical.
set -e
sim=$1 kernel=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for mode in -no-translate -translate; do
    rc=0
    "$sim" -kernel "$kernel" -unpaced -seed 7 -insn-limit 40000000 -serial "file:$dir/console$mode" \
        $mode 2>"$dir/report$mode" || rc=$?
    if [ $rc -ne 4 ]; then
        echo "translate_boot: $mode: exit status $rc, not the instruction limit" >&2
        cat "$dir/report$mode" >&2
        exit 1
    fi
done
cmp "$dir/console-no-translate" "$dir/console-translate"
cmp "$dir/report-no-translate" "$dir/report-translate"
echo "translate_boot: $(wc -c <"$dir/console-translate") console bytes and the final state agree"
