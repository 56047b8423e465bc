#!/usr/bin/env bash
# Builds the package into a fresh venv and runs the whole test suite.
# Usage: tools/run-tests.sh [PYTHON_VERSION] [pytest args...]   (default 3.12)
set -euo pipefail
cd "$(dirname "$0")/.."
ver="${1:-3.12}"; shift || true
py="$(bash tools/find-python.sh "$ver")"
venv=".venv-$ver"
"$py" -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q ".[test]" -Ccmake.define.QNBT_WERROR=ON
cd tests
"../$venv/bin/python" -X dev -m pytest -q -p no:cacheprovider "$@"
