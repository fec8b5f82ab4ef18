#!/usr/bin/env bash
# Compiles the module with g++ and clang++ under -Wall -Wextra -Wpedantic -Werror against the
# headers of each Python given (default: python3), and links it, so that a warning on any
# compiler or C API version fails the build.
set -euo pipefail
cd "$(dirname "$0")/.."
pythons=("$@")
[ ${#pythons[@]} -gt 0 ] || pythons=(python3)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for python in "${pythons[@]}"; do
    for cxx in g++ clang++; do
        built=$("$python" scripts/compile_module.py --cxx "$cxx" --out "$out" -O2 -Werror)
        exported=$(nm -D --defined-only "$built" | awk '$2 == "T" {print $3}')
        if [ "$exported" != "PyInit_tarnwell" ]; then
            echo "$cxx, $python: exports other than PyInit_tarnwell: $exported" >&2
            exit 1
        fi
        echo "strict build ok: $cxx against $("$python" -c 'import platform; print(platform.python_version())')"
    done
done
