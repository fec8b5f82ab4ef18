#!/usr/bin/env bash
# Instructions per call, counted by callgrind: a stable figure where wall-clock times are noisy.
#
#   bash benchmarks/callgrind.sh [PYTHON]      (default: python3; tarnwell must be importable)
#
# CASES="8 9" counts only those cases (numbers as `run.py --list` gives them), JOBS sets how many
# valgrind runs go at once (default: the CPUs this process may use).
# PYTHON measures the tarnwell it imports: the installed one, an editable install's build in the
# checkout, or, with PYTHONPATH=DIR, a build made by `scripts/compile_module.py --out DIR` (the
# script runs from the top of the checkout, so give DIR absolute or relative to that). The first
# line of the output names the file measured.
#
# For each case of run.py and each side (tarnwell, plain Python, and the control) it runs
# `run.py --loop` under valgrind twice, with N1 and N2 calls, and divides the difference of the
# two totals by N2 - N1, so that the start-up and import cost drops out. The hash seed is fixed
# because dict probing depends on it.
#
# The control is benchmarks/empty_calls.c, built here against the same interpreter: functions of
# tarnwell's calling conventions with empty bodies. Its figure is what every call costs before
# any of the function's own work (the loop, the call and the argument tuple and dict), so
# tarnwell minus control is what the module itself spends. The failing cases catch what they
# raise; their control is the same call returning None, and their plain figure is the twin
# raising the same error, so the ratio is what a rejected call costs against plain Python's.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${1:-python3}
n1=${N1:-2000}
n2=${N2:-12000}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export PYTHONHASHSEED=0

include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
mkdir "$out/control"
${CC:-cc} -O2 -Wall -Wextra -fPIC -shared -I"$include" benchmarks/empty_calls.c \
    -o "$out/control/empty_calls$suffix"

count() {  # IMPL CASE N -> total instructions
    local path=${PYTHONPATH:-}
    if [ "$1" = control ]; then
        path=$out/control${path:+:$path}
    fi
    PYTHONPATH=$path valgrind --tool=callgrind --callgrind-out-file="$out/$1.$2.$3.cg" \
        "$python" benchmarks/run.py --loop "$1" "$2" "$3" >/dev/null 2>"$out/$1.$2.$3.log"
    sed -n 's/^summary: //p; s/^totals: //p' "$out/$1.$2.$3.cg" | head -n 1
}
export -f count
export python out

cases=${CASES:-$("$python" benchmarks/run.py --list | cut -d' ' -f1)}
jobs=${JOBS:-$(nproc)}
# shellcheck disable=SC2016  # the inner bash expands them, for each case xargs hands it
for c in $cases; do for impl in tarnwell control plain; do for n in "$n1" "$n2"; do
    echo "$impl $c $n"
done; done; done | xargs -P "$jobs" -n 3 bash -c 'echo "$0 $1 $2 $(count "$0" "$1" "$2")"' \
    >"$out/totals"

measured=$("$python" -W ignore -c 'import tarnwell; print(tarnwell.__file__)')
echo "CPython $("$python" -c 'import platform; print(platform.python_version())'), $measured"
echo "instructions per call (callgrind, N=$n1 and $n2)"
printf '%-36s %10s %10s %10s %10s %8s\n' case tarnwell control own plain ratio
"$python" benchmarks/run.py --list | while read -r c label; do
    case " $(tr '\n' ' ' <<<"$cases") " in *" $c "*) ;; *) continue ;; esac
    per() { awk -v impl="$1" -v c="$c" -v n1="$n1" -v n2="$n2" '
        $1 == impl && $2 == c && $3 == n1 {a = $4} $1 == impl && $2 == c && $3 == n2 {b = $4}
        END {printf "%d", (b - a) / (n2 - n1)}' "$out/totals"; }
    t=$(per tarnwell); e=$(per control); p=$(per plain)
    printf '%-36s %10d %10d %10d %10d %8.3f\n' "$label" "$t" "$e" $((t - e)) "$p" \
        "$(awk -v t="$t" -v p="$p" 'BEGIN {print t / p}')"
done
