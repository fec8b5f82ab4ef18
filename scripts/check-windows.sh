#!/usr/bin/env bash
# The module cross-compiled for 32-bit and 64-bit Windows with mingw-w64's g++, against the C API
# of CPython 3.13 as Windows builds see it: the headers of CPython's own source tree with the
# Windows pyconfig.h, where long is 32 bits on both, Py_ssize_t is 32 bits on win32 and the C
# API is imported from python313.dll. Warnings are errors, with the project's flags, at -O2 and
# at -O3 -DNDEBUG. Each build is linked as the DLL that CPython would load
# (tarnwell.cp313-win32.pyd, tarnwell.cp313-win_amd64.pyd) against an import library for
# python313.dll made from the C API names the objects leave undefined, and must export
# PyInit_tarnwell alone and import from nothing but python313.dll and Windows' own DLLs.
# What this cannot see: MSVC, which builds the real wheels; a name the real python313.dll lacks
# (the import library is made from the module's own needs, each a name the headers declare);
# the UCRT, where mingw links msvcrt.dll; anything at run time (check-wine.sh runs the module).
# Needs root for apt-get the first time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/apt-ensure.sh g++-mingw-w64-i686 g++-mingw-w64-x86-64
. scripts/debian-root.sh
. scripts/cpython-source.sh
. scripts/mingw-build.sh
tree=$(cpython_source)
version=313

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The default (GIL) build's pyconfig.h is the template as it stands: the Windows build only
# uncomments Py_GIL_DISABLED in it for a free-threaded one. It defines MS_WIN32 (and, from
# _WIN64, MS_WIN64) and Py_ENABLE_SHARED, so the C API is declared dllimport and
# PyMODINIT_FUNC dllexport; the python313.lib it names with #pragma comment is for MSVC only.
mkdir "$work/include"
cp "$tree/PC/pyconfig.h.in" "$work/include/pyconfig.h"
# Every C API name the headers mention: what the module imports must be among them, so that a
# decorated or misspelt name (which python313.dll would not export) fails here.
grep -rhoE '\b_?Py[A-Za-z0-9_]+' "$tree/Include" | sort -u >"$work/c-api-names"

# build ARCH TAG DIR OPT...: compiles, makes the import library, links and checks one DLL.
# (Called in a condition, where set -e is off, so every step returns on failure itself.)
build() {
    local arch=$1 tag=$2 dir=$3 imp
    shift 3
    local tool=$arch-w64-mingw32 pyd=$dir/tarnwell.cp$version-$tag.pyd extra=()
    # 32-bit: MSVC computes doubles in SSE2 registers (FLT_EVAL_METHOD 0), so the C float steps
    # of display_time are compiled in as they are for the shipped win32 build; g++'s own
    # default, x87, would leave them out. And the C names of cdecl functions and data carry a
    # leading underscore there, which dlltool adds to the .def's plain names.
    case $arch in
        i686) imp=__imp__ extra=(-msse2 -mfpmath=sse) ;;
        *) imp=__imp_ ;;
    esac
    mingw_compile "$arch" "$dir" "${extra[@]}" "$@" -I"$work/include" -I"$tree/Include" || return 1
    # The import library for python313.dll: the C API names the objects import (all through
    # __imp_ pointers, as the headers declare them dllimport). DATA makes no call thunks, so a
    # name referred to in any other way is left undefined and fails the link.
    {
        echo "LIBRARY python$version.dll"
        echo "EXPORTS"
        "$tool-nm" -u "$dir"/*.o | awk '{print $2}' | sed -n "s/^$imp\(_\{0,1\}Py[A-Za-z0-9_]*\)$/\1 DATA/p" |
            sort -u
    } >"$dir/python$version.def"
    "$tool-dlltool" -d "$dir/python$version.def" -D "python$version.dll" -l "$dir/libpython$version.a" ||
        return 1
    mingw_link "$arch" "$pyd" "$dir" "$dir/libpython$version.a" || return 1
    local imported unknown
    imported=$(mingw_check_dll "$arch" "$pyd" "python$version.dll") || return 1
    unknown=$(comm -23 <(echo "$imported") "$work/c-api-names")
    if [ -z "$imported" ] || [ -n "$unknown" ]; then
        echo "$pyd imports from python$version.dll names the headers do not declare: ${unknown:-none at all}" >&2
        return 1
    fi
    echo "windows build ok: $(basename "$pyd") ($tool-g++ $* ${extra[*]}), exports PyInit_tarnwell only," \
        "imports $(echo "$imported" | wc -l) C API names from python$version.dll"
}

status=0
for target in i686:win32 x86_64:win_amd64; do
    arch=${target%%:*} tag=${target#*:}
    build "$arch" "$tag" "$work/$arch-O2" -O2 || { echo "FAILED: $arch -O2" >&2; status=1; }
    build "$arch" "$tag" "$work/$arch-O3" -O3 -DNDEBUG || { echo "FAILED: $arch -O3 -DNDEBUG" >&2; status=1; }
done
[ "$status" -eq 0 ] || { echo "windows cross-compile failed" >&2; exit 1; }
echo "windows cross-compile (CPython $cpython_source_version headers, $(x86_64-w64-mingw32-g++ -dumpversion))" \
    "passed in ${SECONDS}s"
