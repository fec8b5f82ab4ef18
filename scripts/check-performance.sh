#!/usr/bin/env bash
# Performance gate: counts instructions per call under callgrind (benchmarks/callgrind.sh) for
# every benchmark case, on CPython 3.7, 3.11 and 3.13 from pyenv, with the module built as the
# wheels build it (the interpreter's flags, then build.json's, stripped) and the packages the
# baseline was counted with. Counts, unlike wall-clock times, do not move with the machine's
# load, so a change that makes a call dearer shows here however busy CI is. Fails when a count
# rises more than the baseline's threshold above benchmarks/callgrind-baseline.json, when
# tarnwell/plain leaves a bound the docs state, or when docs/instruction-counts.md is not what
# the baseline makes; prints the table either way.
#     bash scripts/check-performance.sh [--update]
# --update makes the new counts the baseline and remakes the docs page (never run by CI: a
# baseline is lowered or raised on purpose, in a commit of its own).
set -euo pipefail
cd "$(dirname "$0")/.."
update=false
[ "${1:-}" = --update ] && update=true
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
bash scripts/apt-ensure.sh valgrind

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
measured=()
for key in 3.7 3.11 3.13; do
    prefix=$(pyenv prefix "$key" 2>/dev/null) || { echo "pyenv has no CPython $key" >&2; exit 1; }
    mapfile -t packages < <("$prefix/bin/python" -c '
import json, sys
print("\n".join(json.load(open("benchmarks/callgrind-baseline.json"))["pythons"][sys.argv[1]]["packages"]))' "$key")
    "$prefix/bin/python" -m venv "$work/$key"
    # --no-deps: every package the counts depend on is pinned, so none can move under them
    "$work/$key/bin/python" -m pip install -q --no-deps "${packages[@]}"
    mkdir "$work/build-$key"
    "$work/$key/bin/python" scripts/compile_module.py --cxx g++ --interpreter-flags --out "$work/build-$key" \
        -s >/dev/null
    PYTHONPATH=$work/build-$key bash benchmarks/callgrind.sh "$work/$key/bin/python" \
        --json "$work/$key.json"
    measured+=("$work/$key.json")
done

tools=$work/3.11/bin/python
if $update; then
    "$tools" benchmarks/callgrind.py update "${measured[@]}"
    exit
fi
"$tools" benchmarks/callgrind.py check "${measured[@]}"
"$tools" benchmarks/callgrind.py docs --check
echo "performance checks passed in ${SECONDS}s"
