#!/usr/bin/env bash
# The free-threaded CPython 3.13 (3.13t): the interpreter built once by build-cpython.sh ft and
# kept outside the tree, strict builds with g++ and clang++ against its headers, then the whole
# suite with the module built for it, under the default settings: the module must load without
# turning the GIL back on, which it would announce with a RuntimeWarning that the suite's
# filters make an error. The stress tests (tests/test_threads.py) then run again, as races
# show only now and then; TARNWELL_FT_STRESS_ROUNDS sets how many more times (default 4).
#
# cryptography has no build for 3.13t (no wheel, and its sdist needs Rust and a cffi that does
# not build there), so this run imports the stand-in in tests/standin instead: hashlib's SHA-256
# and OpenSSL's AES-CBC through ctypes, held to the real package by tests/test_standin.py on
# the GIL builds. pytest and hypothesis come from the registry, as wheels only (hypothesis's
# newest releases have a compiled part with no 3.13t wheel; pip takes the newest pure one).
# Needs root for apt-get when build tools are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
rounds=${TARNWELL_FT_STRESS_ROUNDS:-4}

interpreter=$(bash scripts/build-cpython.sh ft)
"$interpreter" -c 'import sysconfig, sys
sys.exit(0 if sysconfig.get_config_var("Py_GIL_DISABLED") else "not a free-threaded build")'
bash scripts/strict-build.sh "$interpreter"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The venv's pip comes from the interpreter's own ensurepip wheel (the build only skipped
# installing it into the prefix).
"$interpreter" -m venv "$work/venv"
python=$work/venv/bin/python
"$python" -m pip install -q --only-binary=:all: pytest hypothesis
mkdir "$work/module"
"$python" scripts/compile_module.py --out "$work/module" -O2 -Werror >/dev/null
export PYTHONPATH="$PWD/tests/standin:$work/module"

# The module and the stand-in are the ones meant, and the GIL stays off once the module is in.
"$python" -W error -c '
import sys, cryptography, tarnwell
assert tarnwell.__file__.startswith(sys.argv[1]), tarnwell.__file__
assert cryptography.__file__.startswith(sys.argv[2]), cryptography.__file__
print("3.13t: tarnwell imported under -W error, GIL enabled:", sys._is_gil_enabled())
sys.exit(1 if sys._is_gil_enabled() else 0)' "$work/module/" "$PWD/tests/standin/"

"$python" -m pytest -q -p no:cacheprovider tests
versions=$("$python" -c 'import hypothesis, platform, pytest
print(platform.python_version() + "t", "pytest", pytest.__version__, "hypothesis", hypothesis.__version__)')
for round in $(seq "$rounds"); do
    echo "=== stress round $((round + 1)) of $((rounds + 1))"
    "$python" -m pytest -q -p no:cacheprovider tests/test_threads.py
done
echo "free-threaded checks passed on CPython $versions, the stress tests $((rounds + 1)) times," \
    "in ${SECONDS}s"
