#!/usr/bin/env bash
# The example services, each under the server it is meant for (examples/flask_service.py under
# gunicorn, examples/fastapi_service.py under uvicorn) on 127.0.0.1, driven through their whole
# contract by examples/tests. They get a venv of their own, with examples/requirements.txt
# (pinned) and tarnwell from the checkout: the web frameworks are no part of the test extra,
# and the main suite does not collect examples/tests. Default Python: python3.
#     bash scripts/check-examples.sh [PYTHON]
set -euo pipefail
cd "$(dirname "$0")/.."
python=${1:-python3}
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q -r examples/requirements.txt .
# Its own --basetemp: the server logs and settings files of a run stay apart from any other
# pytest run beside it.
"$work/venv/bin/python" -m pytest -q -p no:cacheprovider --basetemp="$work/pytest" examples/tests
echo "example services passed in ${SECONDS}s"
