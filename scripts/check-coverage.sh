#!/usr/bin/env bash
# Line and branch coverage of src/: the module built with g++ --coverage at -O0 runs the
# README's test command on each PYTHON (CI: the oldest and newest CPython, in the venvs the
# test runs made), the suite's own variant builds counted too (TARNWELL_VARIANT_FLAGS), and the
# forked children of the load sweep (TARNWELL_COVERAGE: they leave through exit(), which writes
# their counts, where _exit would not). gcovr,
# in a venv of TOOLS_PYTHON, prints the figures per file for each PYTHON, with every line
# counted and with the marked ones left out, then for all runs together. Fails when a line or
# branch of src/ that no mark excludes was reached by none of the runs, or when a mark gives no
# reason.
#
#     bash scripts/check-coverage.sh TOOLS_PYTHON PYTHON...
#
# A mark is gcovr's GCOVR_EXCL_LINE, GCOVR_EXCL_BR_LINE or GCOVR_EXCL_START ... GCOVR_EXCL_STOP
# in a comment, followed by a colon and why that code cannot run on these builds. NDEBUG is set
# as in release builds, so that the asserts of the C API's macros add no branches; gcc's
# branches for exception edges and for lines without code are left out by gcovr's options.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
if [ $# -lt 2 ]; then
    echo "usage: $0 TOOLS_PYTHON PYTHON..." >&2
    exit 2
fi
start=$SECONDS
tools_python=$1
shift

if grep -n 'GCOVR_EXCL_\(LINE\|BR_LINE\|START\|BR_START\)' src/* |
    grep -v 'GCOVR_EXCL_[A-Z_]*: [^ ]'; then
    echo "coverage: each mark above must say why, as GCOVR_EXCL_...: reason" >&2
    exit 1
fi

work=$(mktemp -d)
pids=()
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; rm -rf "$work"' EXIT

"$tools_python" -m venv "$work/gcovr"
"$work/gcovr/bin/python" -m pip install -q gcovr==8.9
gcovr=("$work/gcovr/bin/gcovr" --root . --filter src/)
read_gcov=(--exclude-throw-branches --exclude-unreachable-branches)
tables=(--txt-metric line --txt-metric branch --txt)

# The runs go side by side: most of a run is subprocesses starting, and one leaves a core idle.
# Atomic counters, as the stress tests call the module from eight threads at once.
flags="--coverage -fprofile-update=atomic -O0 -DNDEBUG"
versions=()
for python in "$@"; do
    version=$("$python" -c 'import platform; print(platform.python_version())')
    if [ -d "$work/$version" ]; then
        continue  # one CPython given twice (the oldest is the newest)
    fi
    versions+=("$version")
    mkdir -p "$work/$version/build"
    # shellcheck disable=SC2086  # a list of flags
    "$python" scripts/compile_module.py --out "$work/$version/build" $flags >/dev/null
    PYTHONPATH="$work/$version/build" TARNWELL_VARIANT_FLAGS=$flags TARNWELL_COVERAGE=1 \
        "$python" -m pytest -q --basetemp "$work/$version/tmp" >"$work/$version/log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!versions[@]}"; do
    echo "=== CPython ${versions[$i]}: the suite against the coverage build"
    wait "${pids[$i]}" || failed=1
    cat "$work/${versions[$i]}/log"
done
pids=()
if [ "$failed" -ne 0 ]; then
    echo "coverage: the suite failed against the coverage build" >&2
    exit 1
fi

marked=()
for version in "${versions[@]}"; do
    "${gcovr[@]}" "${read_gcov[@]}" --no-markers --json "$work/$version/all.json" "$work/$version"
    "${gcovr[@]}" "${read_gcov[@]}" --json "$work/$version/marked.json" "$work/$version"
    marked+=(--add-tracefile "$work/$version/marked.json")
    echo "=== CPython $version: every line and branch counted"
    "${gcovr[@]}" --add-tracefile "$work/$version/all.json" "${tables[@]}"
    echo "=== CPython $version: the marked ones left out"
    "${gcovr[@]}" --add-tracefile "$work/$version/marked.json" "${tables[@]}"
done
echo "=== CPython ${versions[*]} together, the marked ones left out"
"${gcovr[@]}" "${marked[@]}" "${tables[@]}" --json "$work/merged.json"
if ! "$work/gcovr/bin/python" scripts/coverage_gaps.py "$work/merged.json"; then
    echo "coverage: lines or branches above ran on none of CPython ${versions[*]}: test them," \
        "or mark them (GCOVR_EXCL_...: why) if they cannot run on these builds" >&2
    exit 1
fi
echo "coverage: every line and branch of src/ ran on CPython ${versions[*]}, but those marked," \
    "in $((SECONDS - start))s"
