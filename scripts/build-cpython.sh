#!/usr/bin/env bash
# Builds a free-threaded CPython 3.13 from Debian's source package, once, and prints the path
# of its interpreter. VARIANT is `ft` (--disable-gil) or `ft-tsan` (the same, built by clang
# with ThreadSanitizer). Each build lives outside the tree, in the cache the Debian roots use,
# and is made again only when its configure line changes. No PGO: a test interpreter only.
#
#     bash scripts/build-cpython.sh ft|ft-tsan
#     bash scripts/build-cpython.sh --packages ft|ft-tsan   (the Debian packages the build needs)
set -euo pipefail
cd "$(dirname "$0")/.."
list_packages=false
if [ "${1:-}" = --packages ]; then
    list_packages=true
    shift
fi
variant=${1:?usage: build-cpython.sh [--packages] ft|ft-tsan}
. scripts/debian-root.sh
. scripts/cpython-source.sh
cache=${TARNWELL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwell}
prefix=$cache/cpython-$cpython_source_version-$variant
configure=(--disable-gil --prefix="$prefix" --without-ensurepip)
case $variant in
    ft) build_env=() ;;
    ft-tsan)
        configure+=(--with-thread-sanitizer)
        build_env=(CC=clang CXX=clang++) ;;
    *) echo "unknown variant $variant" >&2; exit 2 ;;
esac
packages=(build-essential libssl-dev libffi-dev zlib1g-dev libbz2-dev liblzma-dev
    libsqlite3-dev libreadline-dev uuid-dev libgdbm-dev libncurses-dev pkg-config)
[ "$variant" != ft-tsan ] || packages+=(clang libclang-rt-14-dev)
if $list_packages; then
    echo "${packages[*]}"
    exit 0
fi
python=$prefix/bin/python3.13t
marker="${build_env[*]} ${configure[*]}"
if [ "$(cat "$prefix/.tarnwell-ready" 2>/dev/null)" != "$marker" ]; then
    bash scripts/apt-ensure.sh "${packages[@]}" >&2
    source=$(cpython_source)
    build=$(mktemp -d)
    trap 'rm -rf "$build"' EXIT
    rm -rf "$prefix"
    start=$SECONDS
    (cd "$build" && env "${build_env[@]}" "$source/configure" "${configure[@]}" >configure.log 2>&1 &&
        make -j"$(nproc)" >make.log 2>&1 && make install >install.log 2>&1) || {
        tail -n 40 "$build"/*.log >&2
        exit 1
    }
    echo "$marker" > "$prefix/.tarnwell-ready"
    echo "built CPython $cpython_source_version ($variant) in $((SECONDS - start))s" >&2
fi
echo "$python"
