#!/usr/bin/env bash
# Other processors: inside Debian 12 roots for arm64 and s390x (64-bit, big-endian), run through
# QEMU's user-mode emulation, the module built with the root's own g++ under -Werror and the
# README's test command run against it. The roots are made once with debootstrap from the same
# Debian archive that this machine's apt uses and kept in a cache directory outside the tree
# (TARNWELL_ARM64_ROOT and TARNWELL_S390X_ROOT override where). The two run side by side: making
# a root waits mostly on downloads, and each suite is one emulated process. Arguments name the
# architectures to run (default: both). pip inside a root cannot verify the registry's
# certificates, and the registry has no cryptography wheel for s390x, so the test dependencies
# are Debian's. With --roots first, only the roots are made (.ci/run makes them at the lowest
# priority). Needs root (debootstrap, chroot, mounts, binfmt_misc).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
roots_only=
if [ "${1:-}" = --roots ]; then
    roots_only=1
    shift
fi
arches=("$@")
[ ${#arches[@]} -gt 0 ] || arches=(arm64 s390x)
# debootstrap does not resolve virtual packages: python3-cffi-backend provides the cffi API that
# python3-cryptography asks for by a virtual name.
packages=python3,python3-dev,python3-venv,python3-cryptography,python3-cffi-backend
packages+=,python3-pytest,python3-hypothesis,g++,openssl

. scripts/debian-root.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# check ARCH MACHINE BYTEORDER: the whole check in ARCH's root, where the interpreter must report
# MACHINE and BYTEORDER, so that the run is known to be the emulated one.
check() {
    local arch=$1 machine=$2 byteorder=$3 root variable
    variable=TARNWELL_${arch^^}_ROOT
    root=${!variable:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwell/$arch-bookworm}
    ensure_root "$arch" bookworm "$root" "$packages"
    echo "$arch root ready at ${SECONDS}s"
    [ -z "$roots_only" ] || return 0
    copy_tree "$root"
    {
        printf 'machine=%s byteorder=%s\n' "$machine" "$byteorder"
        cat <<'INSIDE'
set -euo pipefail
cd /tmp/tarnwell
python3 - "$machine" "$byteorder" <<'PY'
import platform, sys
print("in the root:", platform.machine(), sys.byteorder + "-endian",
      "CPython", platform.python_version())
assert (platform.machine(), sys.byteorder) == tuple(sys.argv[1:]), sys.argv[1:]
PY
mkdir -p /tmp/build
python3 scripts/compile_module.py --out /tmp/build -O2 -Werror >/dev/null
echo "built with $(g++ --version | head -n 1) in ${SECONDS}s"
# The suite as the README runs it, against this build. Emulated, every call is several times
# slower, and more so beside CI's other work: no hypothesis deadline (scripts/slow_interpreter.py).
export PYTHONPATH=/tmp/build:/tmp/tarnwell/scripts
python3 -c 'import tarnwell; print("built", tarnwell.__file__)
assert tarnwell.__file__.startswith("/tmp/build/")'
python3 -m pytest -q -p no:cacheprovider -p slow_interpreter
INSIDE
    } > "$root/tmp/tarnwell/inside.sh"
    run_in_root "$root" /tmp/tarnwell/inside.sh
    echo "$arch checks passed at ${SECONDS}s"
}

declare -A machines=([arm64]=aarch64 [s390x]=s390x) byteorders=([arm64]=little [s390x]=big)
for arch in "${arches[@]}"; do
    [ -n "${machines[$arch]:-}" ] || { echo "no emulated check for $arch" >&2; exit 1; }
    ensure_emulation "$arch"
done
pids=()
for arch in "${arches[@]}"; do
    (set -e; check "$arch" "${machines[$arch]}" "${byteorders[$arch]}") >"$work/$arch.log" 2>&1 &
    pids+=($!)
done
failed=()
for i in "${!pids[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    echo "=== ${arches[$i]} (emulated)"
    cat "$work/${arches[$i]}.log"
    [ "$status" -eq 0 ] || failed+=("${arches[$i]}")
done
if [ ${#failed[@]} -gt 0 ]; then
    echo "emulated checks failed on ${failed[*]}" >&2
    exit 1
fi
if [ -n "$roots_only" ]; then
    echo "emulated roots (${arches[*]}) ready in ${SECONDS}s"
else
    echo "emulated checks (${arches[*]}) passed in ${SECONDS}s"
fi
