#!/usr/bin/env bash
# The newest C APIs: inside an amd64 Debian sid root, which has CPython 3.14 and 3.15 with their
# debug builds, strict builds with g++ and clang++ against both versions' headers, the whole test
# suite on each interpreter, and the suite on each debug interpreter with the module built
# against the debug headers (Py_DEBUG: reference-count checks and the C API's assertions on);
# on the release interpreters also stubtest and mypy, with Debian's mypy. The free-threaded
# 3.14t and 3.15t, which Debian does not package, are compiled with g++ and clang++ only.
# The root is made once with debootstrap from the same Debian archive that this machine's apt
# uses and kept in a cache directory outside the tree (TARNWELL_SID_ROOT overrides where).
# pip inside the root cannot verify the registry's certificates, so the test dependencies are
# Debian's. Needs root (debootstrap, chroot, mounts).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
root=${TARNWELL_SID_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwell/amd64-sid}
# _testcapi, which the sub-interpreter test uses, is in libpython3.1x-stdlib (and its debug
# build in libpython3.1x-dbg). debootstrap does not resolve virtual packages:
# python3-cffi-backend provides the cffi API that python3-cryptography asks for by a virtual name.
packages=python3.14,python3.14-dev,python3.14-dbg,libpython3.14-stdlib
packages+=,python3.15,python3.15-dev,python3.15-dbg,libpython3.15-stdlib
packages+=,python3-cryptography,python3-cffi-backend,python3-pytest,python3-hypothesis,python3-mypy
packages+=,g++,clang,openssl

. scripts/debian-root.sh
ensure_root amd64 sid "$root" "$packages"
copy_tree "$root"

cat > "$root/tmp/tarnwell/inside.sh" <<'INSIDE'
set -euo pipefail
cd /tmp/tarnwell
echo "in the root: $(g++ --version | head -n 1); $(clang++ --version | head -n 1)"
bash scripts/strict-build.sh python3.14 python3.15
# Debian has no free-threaded 3.14 or 3.15, so their code paths are only compiled: against the
# release headers with Py_GIL_DISABLED defined, all a free-threaded pyconfig.h adds to them.
# Each build must export its entry point only and call the critical-section API, which only
# free-threaded builds of the headers make the module call.
for python in python3.14 python3.15; do
    for cxx in g++ clang++; do
        out=/tmp/build/$python-free-threaded-$cxx
        rm -rf "$out"
        mkdir -p "$out"
        built=$("$python" scripts/compile_module.py --cxx "$cxx" --out "$out" -O2 -Werror \
            -DPy_GIL_DISABLED=1)
        exported=$(nm -D --defined-only "$built" | awk '$2 == "T" {print $3}')
        if [ "$exported" != PyInit_tarnwell ] ||
            ! nm -D --undefined-only "$built" | grep -qw PyCriticalSection_Begin; then
            echo "$cxx, ${python}t: exports $exported, or no critical sections" >&2
            exit 1
        fi
        echo "strict build ok: $cxx against ${python#python}t (Py_GIL_DISABLED, compiled only)"
    done
done
status=0
for python in python3.14 python3.15 python3.14-dbg python3.15-dbg; do
    out=/tmp/build/$python
    rm -rf "$out"
    mkdir -p "$out"
    built=$("$python" scripts/compile_module.py --out "$out" -O2 -Werror)
    # The debug interpreter also loads a release build, so make sure that this one is not: only
    # Py_DEBUG's reference-count checks call _Py_NegativeRefcount.
    case $python in
        *-dbg)
            if ! nm -D --undefined-only "$built" | grep -qw _Py_NegativeRefcount; then
                echo "$built: not built against the debug headers" >&2
                exit 1
            fi ;;
    esac
    echo "=== $python: $("$python" -c 'import platform, sys
print("CPython " + platform.python_version() + " (debug)" * hasattr(sys, "gettotalrefcount"))')"
    PYTHONPATH=$out "$python" -m pytest -q -p no:cacheprovider tests || status=1
    case $python in
        *-dbg) ;;
        *)
            # The stubs as a type checker finds them installed; outside the checkout, as a
            # stub-only package is found only in site-packages, the stub stands in as a module.
            stubs=/tmp/stubs/$python
            rm -rf "$stubs"
            mkdir -p "$stubs"
            cp tarnwell-stubs/__init__.pyi "$stubs/tarnwell.pyi"
            (cd /tmp && export PYTHONPATH=$out MYPYPATH=$stubs &&
                "$python" -m mypy.stubtest \
                    --allowlist /tmp/tarnwell/scripts/stubtest-allowlist-3.13.txt tarnwell &&
                "$python" -m mypy --strict --no-incremental --cache-dir=/dev/null \
                    /tmp/tarnwell/tests/typed_usage.py &&
                "$python" /tmp/tarnwell/scripts/expect_type_errors.py \
                    /tmp/tarnwell/tests/typed_mistakes.py) || status=1 ;;
    esac
done
exit $status
INSIDE

run_in_root "$root" /tmp/tarnwell/inside.sh
echo "sid checks (CPython 3.14 and 3.15, release and debug) passed in ${SECONDS}s"
