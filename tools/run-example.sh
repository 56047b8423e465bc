#!/usr/bin/env bash
# Builds the package into a fresh venv and prints an example document as SNBT.
set -euo pipefail
cd "$(dirname "$0")/.."
py="$(bash tools/find-python.sh "${1:-3.12}")"
"$py" -m venv --clear .venv-example
.venv-example/bin/python -m pip install -q --upgrade pip
.venv-example/bin/python -m pip install -q .
.venv-example/bin/quorin-nbt show examples/example.nbt
