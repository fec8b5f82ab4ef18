#!/usr/bin/env bash
# The whole test suite against an AddressSanitizer + UndefinedBehaviorSanitizer build of the
# module, on CPython 3.7, 3.11 and 3.13 from pyenv (or the versions given), each with the
# newest cryptography, pytest and hypothesis from the registry in a venv of its own. The
# sanitizer runtime is preloaded into the interpreter and the interpreter's own allocator is off
# (PYTHONMALLOC=malloc), so each object is a malloc block and a freed one is seen when used.
# On 3.11, LeakSanitizer checks every interpreter at exit too, and must report a canary's leak;
# 3.7 (its start-up configuration) and 3.13 (its interned strings) leak by themselves at every
# exit, which would bury any report.
# Reports from the interpreters the tests start go to files; any report fails the check. The
# versions run side by side. Needs root for apt-get when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.7 3.11 3.13)
bash scripts/apt-ensure.sh clang libclang-rt-14-dev openssl

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
[ -f "$runtime" ] || { echo "no ASan runtime at $runtime" >&2; exit 1; }

# The suite also runs a compiler and the openssl command; those are not what is checked, and
# LeakSanitizer would report their by-design leaks, so they run without the preload.
mkdir "$work/tools"
for tool in g++ clang++ openssl; do
    real=$(command -v "$tool") || continue
    printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$real" > "$work/tools/$tool"
    chmod +x "$work/tools/$tool"
done

# check VERSION: builds, runs the suite, and leaves the outcome in $work/VERSION/{log,status}.
check() {
    local version=$1 dir=$work/$1 prefix python
    prefix=$(pyenv prefix "$version")
    mkdir -p "$dir/module" "$dir/reports"
    "$prefix/bin/python" -m venv "$dir/venv"
    python=$dir/venv/bin/python
    "$python" -m pip install -q cryptography pytest hypothesis
    "$python" scripts/compile_module.py --cxx clang++ --out "$dir/module" -g -O1 \
        -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all \
        -shared-libasan >/dev/null
    # Full stacks on every allocation let the suppressions name the libraries without frame
    # pointers that a leak came through; without leak checks, the fast unwinder does.
    # intercept_tls_get_addr=0: LeakSanitizer 14 takes a dynamic TLS block that starts 16 bytes
    # into a page for the header that glibc 2.19 put there, reads its bounds from the heap chunk's
    # own header instead, and crashes as it scans them ("Tracer caught signal 11"). This glibc
    # allocates those blocks with malloc and points to them from the thread's DTV, so the scan
    # still reaches them, and what they point to, as heap; the canary below is still reported.
    local leaks=detect_leaks=0
    [ "$version" != 3.11 ] || leaks=detect_leaks=1:fast_unwind_on_malloc=0:intercept_tls_get_addr=0
    local lsan_options="suppressions=$(pwd)/scripts/lsan.supp:print_suppressions=0"
    local status=0
    # A temp root of its own: the versions' suites end near together, and pytest's cleanup of
    # a shared root's old folders then races, warns, and fails a run whose tests all passed.
    env PATH="$work/tools:$PATH" PYTHONPATH="$dir/module:scripts" PYTHONMALLOC=malloc \
        LD_PRELOAD="$runtime" \
        ASAN_OPTIONS="$leaks:halt_on_error=1:log_path=$dir/reports/report" \
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$dir/reports/report" \
        LSAN_OPTIONS="$lsan_options" \
        "$python" -m pytest -q -p no:cacheprovider -p slow_interpreter --basetemp "$dir/pytest" \
        tests || status=$?
    # A leak the checker must report, made with the same options: a bytearray whose reference
    # count is raised once too often, with its buffer, after the module has been used.
    if [ "$version" = 3.11 ]; then
        mkdir "$dir/canary"
        PYTHONPATH="$dir/module" PYTHONMALLOC=malloc LD_PRELOAD="$runtime" \
            ASAN_OPTIONS="$leaks:log_path=$dir/canary/report" \
            LSAN_OPTIONS="$lsan_options" \
            "$python" -c 'import ctypes, tarnwell; tarnwell.get_password_hash("x")
ctypes.pythonapi.Py_IncRef(ctypes.py_object(bytearray(12345)))' || true
        grep -qs "Indirect leak of 12346 byte(s)" "$dir"/canary/report.* || {
            echo "LeakSanitizer did not report the canary's leak"
            status=98
        }
    fi
    # The suite must have used the sanitizer build, not some other tarnwell.
    PYTHONPATH="$dir/module" LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0 \
        "$python" -c 'import tarnwell; print(tarnwell.__file__)' | grep -q "^$dir/module/" || status=99
    echo "$status" > "$dir/status"
}

for version in "${versions[@]}"; do
    check "$version" > "$work/$version.log" 2>&1 &
done
wait

failed=0
for version in "${versions[@]}"; do
    dir=$work/$version
    echo "=== CPython $version under the sanitizers"
    tail -n 3 "$work/$version.log"
    reports=("$dir"/reports/*)
    if [ -e "${reports[0]}" ]; then
        for report in "${reports[@]}"; do
            echo "--- $(basename "$report")"
            cat "$report"
        done
        echo "sanitizers, CPython $version: ${#reports[@]} report(s)" >&2
        failed=1
    elif [ "$(cat "$dir/status" 2>/dev/null)" != 0 ]; then
        cat "$work/$version.log"
        echo "sanitizers, CPython $version: no report, but the run failed ($(cat "$dir/status" 2>/dev/null))" >&2
        failed=1
    fi
done
[ "$failed" -eq 0 ] || exit 1
echo "sanitizers: clean over the whole suite (ASan and UBSan on CPython ${versions[*]}, LSan on 3.11); sanitizer checks passed in ${SECONDS}s"
