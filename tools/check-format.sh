#!/usr/bin/env bash
# Checks that the C++ sources are clang-formatted and that ruff finds nothing, with
# the pinned tools installed into a throwaway venv. Changes no file.
# Usage: tools/check-format.sh [PYTHON_VERSION]   (default 3.12)
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT_VERSION=23.1.5
RUFF_VERSION=0.17.8
py="$(bash tools/find-python.sh "${1:-3.12}")"
venv="$(mktemp -d)"
trap 'rm -rf "$venv"' EXIT
"$py" -m venv "$venv"
"$venv/bin/python" -m pip install -q "clang-format==$CLANG_FORMAT_VERSION" "ruff==$RUFF_VERSION"
echo "== clang-format $CLANG_FORMAT_VERSION"
git ls-files -z 'src/*.cpp' 'src/*.hpp' | xargs -0 "$venv/bin/clang-format" --dry-run -Werror
echo "== ruff $RUFF_VERSION"
"$venv/bin/ruff" check --no-cache .
