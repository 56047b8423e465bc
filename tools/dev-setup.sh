#!/usr/bin/env bash
# Creates .venv-dev: the build and test dependencies plus an editable install that
# rebuilds on import. After an edit to a .cpp, importing quorin_nbt reruns ninja in
# build/dev, which recompiles that one module, so a single test file reruns in seconds:
#   cd tests && ../.venv-dev/bin/python -X dev -m pytest -q -p no:cacheprovider test_string.py
# Usage: tools/dev-setup.sh [PYTHON_VERSION]   (default 3.12)
set -euo pipefail
cd "$(dirname "$0")/.."
py="$(bash tools/find-python.sh "${1:-3.12}")"
venv=.venv-dev
"$py" -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
# No build isolation: the rebuild on import runs with this venv's build tools. Quiet,
# because tests compare what child interpreters print.
"$venv/bin/python" -m pip install -q "scikit-build-core>=0.10" "numpy>=2.0" "cmake>=3.24" "ninja>=1.10"
"$venv/bin/python" -m pip install -q --no-build-isolation -e ".[test,dev]" \
  -Ceditable.rebuild=true -Ceditable.verbose=false -Cbuild-dir=build/dev -Ccmake.define.QNBT_WERROR=ON
echo "ready: $venv (editable, rebuilt on import from build/dev)"
