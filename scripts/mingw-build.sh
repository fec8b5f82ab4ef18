# shellcheck shell=bash
# Sourced by the checks that build the module for Windows with mingw-w64's g++
# (check-windows.sh, check-wine.sh), from the repository's root: build.json's sources and unix
# flags, the compile and link steps, and the checks of the DLL that comes out.

# build.json's unix flags, less visibility, which PE does not have: a DLL exports what is
# declared dllexport, which mingw_check_dll holds to PyInit_tarnwell.
mapfile -t mingw_flags < <(python3 -c '
import json
build = json.load(open("build.json"))
print("\n".join(f for f in build["flags"]["unix"] if f != "-fvisibility=hidden"))')
mapfile -t mingw_sources < <(python3 -c '
import json, os
print("\n".join(os.path.abspath(s) for s in json.load(open("build.json"))["sources"]))')

# mingw_compile ARCH DIR FLAG...: the sources compiled under -Werror into DIR/*.o, with the
# flags given (optimisation, include directories) after build.json's.
mingw_compile() {
    local tool=$1-w64-mingw32 dir=$2
    shift 2
    mkdir -p "$dir"
    (cd "$dir" && "$tool-g++" "${mingw_flags[@]}" -Werror "$@" -c "${mingw_sources[@]}")
}

# mingw_link ARCH PYD DIR PYTHON_LIBRARY: links DIR/*.o against the interpreter's DLL or an
# import library for it. The C++ runtime is linked in: a Python install has no mingw DLLs to
# load.
mingw_link() {
    "$1-w64-mingw32-g++" -shared -static-libgcc -static-libstdc++ -o "$2" "$3"/*.o "$4"
}

# mingw_check_dll ARCH PYD PYTHON_DLL: the DLL must export PyInit_tarnwell alone and import from
# PYTHON_DLL, KERNEL32.dll and msvcrt.dll only; prints the names it imports from PYTHON_DLL.
mingw_check_dll() {
    local headers exported dlls
    headers=$("$1-w64-mingw32-objdump" -p "$2") || return 1
    exported=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" |
        awk '/^\t\[/ {print $3}')
    if [ "$exported" != PyInit_tarnwell ]; then
        echo "$2 exports: $exported" >&2
        return 1
    fi
    dlls=$(awk '/^\tDLL Name: / {print $3}' <<<"$headers" | sort | tr '\n' ' ')
    if [ "$dlls" != "KERNEL32.dll msvcrt.dll $3 " ]; then
        echo "$2 imports from $dlls" >&2
        return 1
    fi
    awk -v dll="$3" '
        /^\tDLL Name: / {inside = ($3 == dll); next}
        inside && /^\t[0-9a-f]+\t/ {print $3}
        inside && /^$/ {inside = 0}' <<<"$headers" | sort -u
}
