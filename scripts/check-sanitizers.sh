#!/usr/bin/env bash
# The whole test suite against an AddressSanitizer + UndefinedBehaviorSanitizer build of the
# module, with LeakSanitizer checking every interpreter at exit. Uses Debian's python3.11 and
# python3-cryptography, the sanitizer runtime preloaded into the interpreter and the
# interpreter's own allocator off (PYTHONMALLOC=malloc), so each object is a malloc block the
# sanitizers can see. Reports from the interpreters the tests start go to files too; any report
# fails the check. Needs root for apt-get when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
python=/usr/bin/python3.11
bash scripts/apt-ensure.sh clang libclang-rt-14-dev python3.11-dev python3-cryptography \
    python3-pytest python3-hypothesis openssl

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
[ -f "$runtime" ] || { echo "no ASan runtime at $runtime" >&2; exit 1; }
mkdir "$work/module" "$work/reports" "$work/tools"
"$python" scripts/compile_module.py --cxx clang++ --out "$work/module" -g -O1 \
    -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all \
    -shared-libasan >/dev/null

# The suite also runs a compiler and the openssl command; those are not what is checked, and
# LeakSanitizer would report their by-design leaks, so they run without the preload.
for tool in g++ clang++ openssl; do
    real=$(command -v "$tool") || continue
    printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$real" > "$work/tools/$tool"
    chmod +x "$work/tools/$tool"
done

status=0
env PATH="$work/tools:$PATH" PYTHONPATH="$work/module:scripts" PYTHONMALLOC=malloc \
    LD_PRELOAD="$runtime" \
    ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:halt_on_error=1:log_path=$work/reports/report" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$work/reports/report" \
    LSAN_OPTIONS="suppressions=$(pwd)/scripts/lsan.supp:print_suppressions=0" \
    "$python" -m pytest -q -p no:cacheprovider -p slow_interpreter tests "$@" || status=$?

reports=("$work"/reports/*)
if [ -e "${reports[0]}" ]; then
    for report in "${reports[@]}"; do
        echo "=== $(basename "$report")"
        cat "$report"
    done
    echo "sanitizers: ${#reports[@]} report(s)" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "sanitizers: no report, but the suite failed ($status)" >&2
    exit "$status"
fi
python_file=$(PYTHONPATH="$work/module" LD_PRELOAD="$runtime" ASAN_OPTIONS=detect_leaks=0 \
    "$python" -c 'import tarnwell; print(tarnwell.__file__)')
case $python_file in "$work/module/"*) ;; *) echo "suite did not use the sanitizer build: $python_file" >&2; exit 1 ;; esac
echo "sanitizers: clean (ASan, UBSan, LSan) over the whole suite; sanitizer checks passed in ${SECONDS}s"
