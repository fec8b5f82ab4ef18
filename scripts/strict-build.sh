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
    include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
    suffix=$("$python" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
    for cxx in g++ clang++; do
        "$cxx" -std=c++17 -O2 -fPIC -shared -fvisibility=hidden \
            -Wall -Wextra -Wpedantic -Werror -I"$include" \
            src/tarnwell.cpp src/duration.cpp src/token.cpp -o "$out/tarnwell$suffix"
        exported=$(nm -D --defined-only "$out/tarnwell$suffix" | awk '$2 == "T" {print $3}')
        if [ "$exported" != "PyInit_tarnwell" ]; then
            echo "$cxx, $python: exports other than PyInit_tarnwell: $exported" >&2
            exit 1
        fi
        echo "strict build ok: $cxx against $("$python" -c 'import platform; print(platform.python_version())')"
    done
done
