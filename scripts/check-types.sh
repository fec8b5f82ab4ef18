#!/usr/bin/env bash
# The shipped stubs against the installed module: mypy's stubtest compares names, kinds and
# types of the globals and functions; mypy --strict checks a typed use of the module, including
# calls the stubs must refuse. Needs a Python that current mypy runs on (default: python3).
set -euo pipefail
cd "$(dirname "$0")/.."
python=${1:-python3}
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -m venv "$work/venv"
py="$work/venv/bin/python"
"$py" -m pip install -q mypy==2.5.0 .
# From outside the checkout, so that only the installed module and stubs can be found.
repo=$PWD
cd "$work"
"$py" -c 'import sys, tarnwell; assert tarnwell.__file__.startswith(sys.prefix), tarnwell.__file__'
# No allowlist: stubtest cannot read the signatures of built-in functions and so reports
# nothing about them (tests/test_stubs.py checks those against the module's binding instead).
"$py" -m mypy.stubtest tarnwell
"$py" -m mypy --strict --warn-unused-ignores --no-incremental --cache-dir=/dev/null \
    "$repo/tests/typed_usage.py"
echo "type checks passed in ${SECONDS}s"
