#!/usr/bin/env bash
# Fuzzes the four functions for a bounded time (TARNWELL_FUZZ_SECONDS, default 120) with
# atheris, against a build of the module instrumented for coverage (libFuzzer's
# fuzzer-no-link) and AddressSanitizer, so that the fuzzer steers by the C++ branches and a
# stray read or write stops it. Starts from the small seed corpus in scripts/fuzz-corpus; what
# the run adds goes to a temporary directory, not to the repository. Leaks are left to
# check-sanitizers.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
seconds=${TARNWELL_FUZZ_SECONDS:-120}
bash scripts/apt-ensure.sh clang
base=${TARNWELL_FUZZ_PYTHON:-$(pyenv prefix 3.11 2>/dev/null || true)/bin/python}
[ -x "$base" ] || base=$(command -v python3)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$base" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q atheris cryptography
python=$work/venv/bin/python
mkdir "$work/module" "$work/corpus"
"$python" scripts/compile_module.py --cxx clang++ --out "$work/module" -g -O1 \
    -fno-omit-frame-pointer -fsanitize=address,fuzzer-no-link >/dev/null
runtime=$("$python" -c 'import atheris, os; print(os.path.join(atheris.path(), "asan_with_fuzzer.so"))')

status=0
env PYTHONPATH="$work/module" LD_PRELOAD="$runtime" \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1" \
    "$python" scripts/fuzz_tarnwell.py "$work/corpus" scripts/fuzz-corpus \
    -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$work/" > "$work/log" 2>&1 || status=$?
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)
if [ "$status" -ne 0 ]; then
    # The report's head (what failed, in which frames) and its close (the input).
    grep -n -m 1 -E '==ERROR|=== Uncaught|ERROR: libFuzzer' "$work/log" >/dev/null &&
        sed -n '/==ERROR\|=== Uncaught\|ERROR: libFuzzer/,+24p' "$work/log" | head -n 40
    tail -n 12 "$work/log"
    for artifact in "$work"/crash-* "$work"/timeout-* "$work"/oom-*; do
        [ -f "$artifact" ] && { echo "input that failed ($artifact):"; od -An -c "$artifact" | head -n 8; }
    done
    echo "fuzz: FAILED after ${runs:-?} inputs" >&2
    exit 1
fi
grep -E '^INFO: Loaded' "$work/log" | head -n 1 || true
grep -E '^#[0-9]+' "$work/log" | tail -n 1 || true
echo "fuzz: ${runs:-?} inputs in ${seconds}s, no failure; fuzz check passed in ${SECONDS}s"
