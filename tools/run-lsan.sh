#!/usr/bin/env bash
# Builds with AddressSanitizer (GCC, debug) and runs the suite with LeakSanitizer on.
# Fails when a leak's allocation stack passes through quorin_nbt's code (see
# tools/lsan_ours.py for why this filters instead of using a suppression file).
# Usage: tools/run-lsan.sh [pytest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
py="$(bash tools/find-python.sh 3.12)"
venv="$root/.venv-lsan"
if ! "$venv/bin/python" -c 'import numpy, mutf8, scikit_build_core, pytest, hypothesis' >/dev/null 2>&1; then
  "$py" -m venv --clear "$venv"
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q scikit-build-core ninja cmake "numpy>=2" mutf8 pytest hypothesis
fi
"$venv/bin/python" -m pip install -q --no-build-isolation ".[test]" \
  -Ccmake.build-type=Debug -Ccmake.define.QNBT_SANITIZE=address,undefined -Cbuild-dir=build/lsan
reports="$root/build/lsan-reports"
rm -rf "$reports" && mkdir -p "$reports"
libasan="$(gcc -print-file-name=libasan.so)"
status=0
(cd tests && LD_PRELOAD="$libasan" PYTHONMALLOC=malloc \
   ASAN_OPTIONS="detect_leaks=1:log_path=$reports/leaks:malloc_context_size=40" LSAN_OPTIONS=exitcode=0 \
   UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
   "$venv/bin/python" -X dev -m pytest -q -p no:cacheprovider "$@") || status=$?
"$venv/bin/python" tools/lsan_ours.py "$reports" || status=1
exit "$status"
