#!/usr/bin/env bash
# Source hygiene: every C++ file is as .clang-format lays it out, and clang-tidy (.clang-tidy)
# reports nothing, against the headers of each Python given (default: python3), since
# src/compat.h takes a different path for each C API version.
set -euo pipefail
cd "$(dirname "$0")/.."
pythons=("$@")
[ ${#pythons[@]} -gt 0 ] || pythons=(python3)

if ! command -v clang-format >/dev/null || ! command -v clang-tidy >/dev/null; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq clang-format clang-tidy >/dev/null
fi

sources=(src/*.h src/*.cpp)
clang-format --dry-run --Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files as laid out ($(clang-format --version | grep -o 'version [0-9.]*'))"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
for python in "${pythons[@]}"; do
    include=$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
    version=$("$python" -c 'import platform; print(platform.python_version())')
    # Findings go to stdout; stderr carries only counts of the warnings it hid in the
    # interpreter's own headers, so it is shown only when the run fails.
    if ! clang-tidy --quiet src/*.cpp -- -std=c++17 -I"$include" 2>"$log"; then
        cat "$log" >&2
        echo "clang-tidy: findings against the CPython $version headers" >&2
        exit 1
    fi
    echo "clang-tidy: no findings against the CPython $version headers"
done
echo "style checks passed in ${SECONDS}s"
