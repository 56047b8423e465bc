#!/usr/bin/env bash
# Builds with AddressSanitizer + UBSan (debug, asserts on) and runs the suite under it.
# Usage: tools/run-sanitized.sh [pytest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
py="$(bash tools/find-python.sh 3.12)"
venv=".venv-asan"
"$py" -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q ".[test]" -Ccmake.build-type=Debug \
  -Ccmake.define.QNBT_SANITIZE=address,undefined -Cbuild-dir=build/asan
libasan="$(gcc -print-file-name=libasan.so)"
cd tests
LD_PRELOAD="$libasan" PYTHONMALLOC=malloc ASAN_OPTIONS=detect_leaks=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "../$venv/bin/python" -X dev -m pytest -q -p no:cacheprovider -s "$@"
