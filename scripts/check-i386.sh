#!/usr/bin/env bash
# The shipped build is 32-bit, where Py_ssize_t is 32 bits: build the module and run the whole
# test suite inside an i386 Debian 12 root, once with the compiler's default x87 maths and once
# with SSE2 maths, as the 32-bit Windows build has. The root is made once with debootstrap from
# the same Debian archive that this machine's apt uses and kept in a cache directory outside the
# tree (TARNWELL_I386_ROOT overrides where); it is never part of the repository.
# Needs root (debootstrap, chroot, mounts).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
root=${TARNWELL_I386_ROOT:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwell/i386-bookworm}
# debootstrap does not resolve virtual packages: python3-cffi-backend provides the cffi API that
# python3-cryptography asks for by a virtual name.
packages=python3,python3-dev,python3-cryptography,python3-cffi-backend,python3-pytest,python3-hypothesis,g++,openssl

. scripts/debian-root.sh
ensure_root i386 bookworm "$root" "$packages"
copy_tree "$root"

# What runs inside the root: a strict build with the root's own g++ and headers, the 32-bit
# granularity bound, then the suite; then the same with SSE2 maths.
cat > "$root/tmp/tarnwell/inside.sh" <<'INSIDE'
set -euo pipefail
cd /tmp/tarnwell
python3 - <<'PY'
import platform, sys
print("in the root:", platform.machine(), platform.architecture()[0], "CPython", platform.python_version())
assert sys.maxsize == 2**31 - 1, "Py_ssize_t is not 32 bits here: %#x" % sys.maxsize
PY
# Each build in a directory of its own, so that the module a run imports is the one just built.
mkdir -p /tmp/x87
python3 scripts/compile_module.py --out /tmp/x87 -O2 -Werror >/dev/null
export PYTHONPATH=/tmp/x87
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
python3 -m pytest -q -p no:cacheprovider tests || status=1

# display_time's float steps run in C only where doubles are worked out as doubles
# (FLT_EVAL_METHOD 0). This compiler's default x87 maths leaves them to the interpreter, but the
# shipped 32-bit Windows build does its double maths with SSE2, where they run: a second build
# with SSE2 maths runs them on 32 bits too.
sse2=(-msse2 -mfpmath=sse)
eval_method() {
    local base
    base=$(python3 -c 'import json; print(" ".join(json.load(open("build.json"))["flags"]["unix"]))')
    printf '#include <cfloat>\nFLT_EVAL_METHOD\n' | g++ $base "$@" -E -P -x c++ - | tail -n 1
}
x87=$(eval_method) sse=$(eval_method "${sse2[@]}")
echo "FLT_EVAL_METHOD: $x87 with the default maths, $sse with ${sse2[*]}"
[ "$sse" = 0 ] || { echo "${sse2[*]} does not put the float steps in C" >&2; exit 1; }
mkdir -p /tmp/sse2
PYTHONPATH=/tmp/sse2
python3 scripts/compile_module.py --out /tmp/sse2 -O2 -Werror "${sse2[@]}" >/dev/null
# The tests hold display_time to the interpreter's own float arithmetic, but Debian's i386
# interpreter does that with x87 maths too (its sysconfig says X87_DOUBLE_ROUNDING), keeping
# intermediate results to 64 bits where SSE2 rounds them to 53: for x = 3.4339947158700292e+16,
# x - 1 is kept exact there, and x // 3 comes out one step lower than with SSE2. So the test
# process first sets the x87 unit to round to double precision, which gives SSE2's results (and
# so the 32-bit Windows interpreter's) for everything but results in the subnormal range.
cat > /tmp/sse2/precision.cpp <<'CPP'
#include <fpu_control.h>
extern "C" void round_to_double() {
    fpu_control_t word;
    _FPU_GETCW(word);
    word = (word & ~_FPU_EXTENDED) | _FPU_DOUBLE;
    _FPU_SETCW(word);
}
CPP
g++ -shared -fPIC -O2 /tmp/sse2/precision.cpp -o /tmp/sse2/precision.so
python3 -c 'import tarnwell; print("built", tarnwell.__file__)'
python3 - <<'PY' || status=1
import ctypes, sys
x = 3.4339947158700292e+16
x87 = x // 3
ctypes.CDLL("/tmp/sse2/precision.so").round_to_double()
assert (x87, x // 3) == (1.1446649052900096e+16, 1.1446649052900098e+16), (x87, x // 3)
import pytest
print("x87 rounding to 53 bits: %r // 3 is now %r, not %r" % (x, x // 3, x87))
sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", "tests"]))
PY
exit $status
INSIDE

run_in_root "$root" /tmp/tarnwell/inside.sh setarch i686
echo "i386 checks passed in ${SECONDS}s"
