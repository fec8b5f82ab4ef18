#!/usr/bin/env bash
# Reference and block leaks on Debian's debug CPython 3.11: builds the module against the debug
# headers with the debug interpreter's own flags (a release build would not touch the debug
# reference total) and runs scripts/refleaks.py, the paired calls and then every test of the
# suite repeated -R 3:3 style. Extra arguments go to pytest. Needs root for apt-get when
# something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/apt-ensure.sh g++ python3.11-dbg python3.11-dev python3-cryptography python3-pytest \
    python3-hypothesis openssl
python=python3.11-dbg
config=python3.11d-config

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046  # the flags are meant to split
"$python" scripts/compile_module.py --out "$work" $("$config" --cflags) >/dev/null
# test_references.py allows 100 blocks over rounds of 5000 calls; on the debug build
# cryptography alone (the same calls through the Python twin) now and then grows by more than
# that, and every repeat would cost those calls again, so it is left to the ordinary runs. The
# paired calls measure the same paths with the twin as the baseline. Every case of
# test_threads.py runs in an interpreter of its own, whose counts the runner's cannot see, so it
# is left out too.
[ $# -gt 0 ] || set -- tests --ignore=tests/test_references.py --ignore=tests/test_threads.py
PYTHONPATH="$work" "$python" scripts/refleaks.py "$@"
echo "refleak checks passed in ${SECONDS}s"
