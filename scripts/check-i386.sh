#!/usr/bin/env bash
# The shipped build is 32-bit, where Py_ssize_t is 32 bits: build the module and run the whole
# test suite inside an i386 Debian 12 root. The root is made once with debootstrap from the same
# Debian archive that this machine's apt uses and kept in a cache directory outside the tree
# (TARNWELL_I386_ROOT overrides where); it is never part of the repository.
# Needs root (debootstrap, chroot, mounts).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
repo=$(pwd)
root=${TARNWELL_I386_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwell/i386-bookworm}
# debootstrap does not resolve virtual packages: python3-cffi-backend provides the cffi API that
# python3-cryptography asks for by a virtual name.
packages=python3,python3-dev,python3-cryptography,python3-cffi-backend,python3-pytest,python3-hypothesis,g++,openssl

# The first Debian (not security) archive named by apt's sources, one-line or deb822 style.
debian_mirror() {
    local line uri
    if [ -f /etc/apt/sources.list ]; then
        while read -r line; do
            set -- $line
            if [ "${1:-}" = deb ] && [ -n "${3:-}" ] && [[ $3 != *security* ]]; then
                uri=$2; [[ $uri == \[* ]] && uri=$3
                echo "$uri"; return
            fi
        done < <(grep -v '^\s*#' /etc/apt/sources.list)
    fi
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk '/^URIs:/ {u=$2} /^Suites:/ && $0 !~ /security/ && u != "" {print u; exit}' "$f"
    done | head -n 1
}

# The marker holds the package list, so a root made for another list is made again.
if [ "$(cat "$root/.tarnwell-ready" 2>/dev/null)" != "$packages" ]; then
    bash scripts/apt-ensure.sh debootstrap
    mirror=$(debian_mirror)
    [ -n "$mirror" ] || { echo "no Debian archive in apt's sources" >&2; exit 1; }
    rm -rf "$root"
    mkdir -p "$root"
    echo "debootstrap i386 bookworm into $root"
    debootstrap --arch=i386 --variant=minbase --include="$packages" bookworm "$root" "$mirror" \
        > "$root.log" 2>&1 || { tail -n 30 "$root.log" >&2; exit 1; }
    echo "$packages" > "$root/.tarnwell-ready"
fi

# A fresh copy of the sources and tests for every run; nothing from the host's builds.
rm -rf "$root/tmp/tarnwell"
mkdir -p "$root/tmp/tarnwell"
# The tracked files, as the tests may read any of them (the stubs, say).
if git -C "$repo" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$repo" && git ls-files -z | tar --null -T - -cf -) | tar xf - -C "$root/tmp/tarnwell"
else
    (cd "$repo" && tar --exclude=.git --exclude=build -cf - .) | tar xf - -C "$root/tmp/tarnwell"
fi

# What runs inside the root: a strict build with the root's own g++ and headers, the 32-bit
# granularity bound, then the suite.
cat > "$root/tmp/tarnwell/inside.sh" <<'INSIDE'
set -euo pipefail
cd /tmp/tarnwell
python3 - <<'PY'
import platform, sys
print("in the root:", platform.machine(), platform.architecture()[0], "CPython", platform.python_version())
assert sys.maxsize == 2**31 - 1, "Py_ssize_t is not 32 bits here: %#x" % sys.maxsize
PY
python3 scripts/compile_module.py -O2 -Werror >/dev/null
export PYTHONPATH=/tmp/tarnwell
status=0
python3 - <<'PY' || status=1
import tarnwell
print("built", tarnwell.__file__)
# granularity becomes a Py_ssize_t: 2**31 - 1 still fits, one more overflows.
assert tarnwell.display_time(3661, 2**31 - 1) == "1 hour, 1 minute, 1 second"
assert tarnwell.display_time(3661, -2**31) == ""
for bad in (2**31, -2**31 - 1):
    try:
        tarnwell.display_time(3661, bad)
    except OverflowError:
        continue
    raise SystemExit("granularity %d did not raise OverflowError" % bad)
print("granularity: OverflowError from 2**31 on, as Py_ssize_t is 32 bits")
PY
# test_references.py allows 100 new blocks over 5000 calls of a path. With Debian's
# cryptography 38, as here, the same calls through the Python twin alone grow by a few hundred
# blocks within one such window while its caches settle (seen on every second run), so that
# file is left to the 64-bit runs and to check-refleaks.sh, which measure those paths against
# the twin; 32 bits change nothing about references.
python3 -m pytest -q -p no:cacheprovider tests --ignore=tests/test_references.py || status=1
exit $status
INSIDE

# A private mount namespace takes /proc and /dev away again when the chroot ends, however it ends.
unshare --mount --fork bash -euo pipefail -c '
    mount -t proc proc "$1/proc"
    mount --rbind /dev "$1/dev"
    exec setarch i686 chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/tmp LANG=C.UTF-8 \
        bash /tmp/tarnwell/inside.sh
' bash "$root"
echo "i386 checks passed in ${SECONDS}s"
