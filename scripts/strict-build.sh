#!/usr/bin/env bash
# Compiles the module with g++ and clang++ under -Wall -Wextra -Wpedantic -Werror against the
# headers of each Python given (default: python3), and links it, so that a warning on any
# compiler or C API version fails the build. Each pair builds twice: at -O2, and with the flags
# pip builds with, the interpreter's own (sysconfig's CFLAGS: -O3 -DNDEBUG -g and the rest on a
# release build) before the project's, as setuptools orders them; -O3 with NDEBUG inlines deeper
# and lets g++ find warnings that -O2 does not. pip's builds pass these flags whichever compiler
# they take: setuptools 68, the last on 3.7, compiles C++ with CC (gcc), later ones with CXX.
# Every build must export PyInit_tarnwell alone.
# All builds run, and the ones that failed are named at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
pythons=("$@")
[ ${#pythons[@]} -gt 0 ] || pythons=(python3)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The four builds against one Python, into a directory of its own; prints one line per build
# and, last, "FAILED: ..." for each that failed.
check_python() {
    local python=$1 out=$2 version release cxx flags name built exported
    version=$("$python" -c 'import platform; print(platform.python_version())')
    release=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("CFLAGS"))')
    for cxx in g++ clang++; do
        for flags in -O2 --interpreter-flags; do
            name="$cxx against $version with $flags"
            [ "$flags" = -O2 ] || name="$cxx against $version with the interpreter's CFLAGS ($release)"
            if ! built=$("$python" scripts/compile_module.py --cxx "$cxx" --out "$out" $flags -Werror 2>&1); then
                printf '%s\nFAILED: %s\n' "$built" "$name"
                continue
            fi
            exported=$(nm -D --defined-only "$built" | awk '$2 == "T" {print $3}')
            if [ "$exported" != "PyInit_tarnwell" ]; then
                printf 'exports other than PyInit_tarnwell: %s\nFAILED: %s\n' "$exported" "$name"
                continue
            fi
            echo "strict build ok: $name"
        done
    done
}

# The Pythons build side by side; each one's output is shown whole once it is done.
pids=()
for i in "${!pythons[@]}"; do
    mkdir "$work/$i"
    check_python "${pythons[$i]}" "$work/$i" >"$work/log-$i" 2>&1 &
    pids+=($!)
done
for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || echo "FAILED: the builds against ${pythons[$i]}" >>"$work/log-$i"
    grep -v '^FAILED: ' "$work/log-$i" || true
done
if grep -h '^FAILED: ' "$work"/log-* >&2; then
    echo "strict builds failed" >&2
    exit 1
fi
echo "strict builds passed in ${SECONDS}s"
