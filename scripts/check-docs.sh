#!/usr/bin/env bash
# The docs site as Read the Docs builds it, from the pinned docs/requirements.txt, with warnings
# (and, through -n, every broken reference) as errors; then Sphinx's doctest builder runs every
# example of the pages against the module installed from this checkout, so a page that shows what
# the module no longer does fails here. The pinned Sphinx needs CPython 3.13 or later.
#
#     bash scripts/check-docs.sh [PYTHON]
set -euo pipefail
cd "$(dirname "$0")/.."
python=${1:-$(pyenv prefix 3.13)/bin/python}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q -r docs/requirements.txt
"$work/venv/bin/python" -m pip install -q .
# One doctree cache for both builders, so the pages are parsed once.
for builder in html doctest; do
    "$work/venv/bin/python" -m sphinx -q -W --keep-going -n -d "$work/doctrees" -b "$builder" \
        docs "$work/$builder"
done
# A doctest build that found no examples passes too; the count shows it did not.
examples=$(sed -n 's/^ *\([0-9][0-9]*\) tests$/\1/p' "$work/doctest/output.txt")
versions=$("$work/venv/bin/python" -c 'import platform, sphinx
print("Sphinx", sphinx.__version__, "on CPython", platform.python_version())')
echo "docs built with $versions, and their ${examples:-0} examples passed, in ${SECONDS}s"
[ "${examples:-0}" -gt 0 ]
