#!/usr/bin/env bash
# Instructions per call, counted by callgrind: a stable figure where wall-clock times are noisy.
#
#   bash benchmarks/callgrind.sh [PYTHON] [--json PATH]   (default: python3; tarnwell must be importable)
#
# CASES="8 9" counts only those cases (numbers as `run.py --list` gives them); N1 and N2 set the
# two loops' lengths (default 200 and 1200). --json writes the figures for
# `benchmarks/callgrind.py check` (scripts/check-performance.sh holds them to the baseline).
# PYTHON measures the tarnwell it imports: the installed one, an editable install's build in the
# checkout, or, with PYTHONPATH=DIR, a build made by `scripts/compile_module.py --out DIR` (the
# script runs from the top of the checkout, so give DIR absolute or relative to that). The first
# line of the output names the file measured.
#
# For each side (tarnwell, plain Python, and the control) one process runs every case under
# valgrind (`benchmarks/callgrind.py loop`): after a warm-up, it counts N1 calls and then N2
# between callgrind marks, and the difference of the two counts over N2 - N1 is the figure, so
# that the loop's start and the marks drop out. The sides run at once. The hash seed is fixed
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
python=python3
json=
while [ $# -gt 0 ]; do
    case "$1" in
        --json) json=$2; shift 2 ;;
        *) python=$1; shift ;;
    esac
done
n1=${N1:-200}
n2=${N2:-1200}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export PYTHONHASHSEED=0

include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
mkdir "$out/aids"
for aid in empty_calls callgrind_marks; do
    ${CC:-cc} -O2 -Wall -Wextra -Werror -fPIC -shared -I"$include" "benchmarks/$aid.c" \
        -o "$out/aids/$aid$suffix"
done

# shellcheck disable=SC2086  # CASES is a list of numbers
for side in tarnwell control plain; do
    PYTHONPATH=$out/aids${PYTHONPATH:+:$PYTHONPATH} valgrind --tool=callgrind \
        --callgrind-out-file="$out/$side.cg" --log-file="$out/$side.log" \
        "$python" -W ignore benchmarks/callgrind.py loop "$side" "$n1" "$n2" ${CASES:-} &
done
status=0
for side in tarnwell control plain; do
    wait -n || status=$?
done
if [ "$status" -ne 0 ]; then
    tail -n 20 "$out"/*.log >&2
    exit "$status"
fi
"$python" -W ignore benchmarks/callgrind.py table "$out" "$n1" "$n2" ${json:+--json "$json"}
