# Sourced by the checks that need CPython's own source tree: the free-threaded interpreter
# builds (build-cpython.sh) and the Windows builds (check-windows.sh, check-wine.sh), which take
# their headers and the Windows pyconfig.h from it. The tree comes from Debian's source package,
# fetched once with an apt configuration of its own (a deb-src line for sid, on the archive that
# apt's sources name, in a private list directory), so the machine's apt sources and lists are
# left as they are. Needs debian-root.sh (for debian_mirror) and root.

cpython_source_version=3.13.15
cpython_source_package=python3.13=3.13.15-1

# cpython_source: prints the path of the unpacked tree, fetching it on the first call.
cpython_source() {
    local cache=${TARNWELL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwell}
    local tree=$cache/cpython-src/Python-$cpython_source_version
    if [ ! -f "$tree/.tarnwell-ready" ]; then
        local apt=$cache/cpython-src/apt mirror
        mirror=$(debian_mirror)
        [ -n "$mirror" ] || { echo "no Debian archive in apt's sources" >&2; return 1; }
        rm -rf "$cache/cpython-src"
        mkdir -p "$apt/lists/partial" "$apt/download"
        echo "deb-src $mirror sid main" > "$apt/sources.list"
        local options=(-q -o "Dir::Etc::SourceList=$apt/sources.list"
            -o Dir::Etc::SourceParts=/nonexistent -o "Dir::State::Lists=$apt/lists"
            -o APT::Sandbox::User=root)
        apt-get "${options[@]}" update >&2
        (cd "$apt/download" && apt-get "${options[@]}" source --download-only \
            "$cpython_source_package" >&2)
        tar -xJf "$apt/download"/python3.13_"$cpython_source_version".orig.tar.xz \
            -C "$cache/cpython-src"
        rm -rf "$apt"
        touch "$tree/.tarnwell-ready"
    fi
    echo "$tree"
}
