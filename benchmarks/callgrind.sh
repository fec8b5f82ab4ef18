#!/usr/bin/env bash
# Instructions per call, counted by callgrind: a stable figure where wall-clock times are noisy.
#
#   bash benchmarks/callgrind.sh [PYTHON]      (default: python3; tarnwell must be importable)
#
# For each case of run.py and each side (tarnwell, plain Python) it runs `run.py --loop` under
# valgrind twice, with N1 and N2 calls, and divides the difference of the two totals by N2 - N1,
# so that the start-up and import cost drops out. The hash seed is fixed because dict probing
# depends on it.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${1:-python3}
n1=${N1:-2000}
n2=${N2:-12000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export PYTHONHASHSEED=0

count() {  # IMPL CASE N -> total instructions
    valgrind --tool=callgrind --callgrind-out-file="$out/$1.$2.$3.cg" \
        "$python" benchmarks/run.py --loop "$1" "$2" "$3" >/dev/null 2>"$out/$1.$2.$3.log"
    sed -n 's/^summary: //p; s/^totals: //p' "$out/$1.$2.$3.cg" | head -n 1
}
export -f count
export python out

cases=$("$python" benchmarks/run.py --list | cut -d' ' -f1)
jobs=$(nproc)
for c in $cases; do for impl in tarnwell plain; do for n in "$n1" "$n2"; do
    echo "$impl $c $n"
done; done; done | xargs -P "$jobs" -n 3 bash -c 'echo "$0 $1 $2 $(count "$0" "$1" "$2")"' \
    >"$out/totals"

echo "CPython $("$python" -c 'import platform; print(platform.python_version())'), instructions per call (callgrind, N=$n1 and $n2)"
printf '%-36s %12s %12s %8s\n' case tarnwell plain ratio
"$python" benchmarks/run.py --list | while read -r c label; do
    per() { awk -v impl="$1" -v c="$c" -v n1="$n1" -v n2="$n2" '
        $1 == impl && $2 == c && $3 == n1 {a = $4} $1 == impl && $2 == c && $3 == n2 {b = $4}
        END {printf "%d", (b - a) / (n2 - n1)}' "$out/totals"; }
    t=$(per tarnwell); p=$(per plain)
    printf '%-36s %12d %12d %8.3f\n' "$label" "$t" "$p" "$(awk -v t="$t" -v p="$p" 'BEGIN {print t / p}')"
done
