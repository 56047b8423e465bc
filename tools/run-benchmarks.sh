#!/usr/bin/env bash
# Builds the package into a fresh venv, installs the peers, runs the benchmark suite,
# prints a Markdown table and writes it to benchmarks/results.md.
# Usage: tools/run-benchmarks.sh [--python 3.12] [benchmarks/run.py args: --data DIR --full --no-peers ...]
set -euo pipefail
caller="$PWD"
cd "$(dirname "$0")/.."
root="$PWD"
ver=3.12
if [ "${1:-}" = "--python" ]; then ver="$2"; shift 2; fi
py="$(bash tools/find-python.sh "$ver")"
venv=".venv-bench-$ver"
"$py" -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q .
# The peers one by one: one that cannot be installed is reported by the suite as skipped.
peers="$("$venv/bin/python" -c 'import tomllib; print(" ".join(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["bench"]))')"
for p in $peers; do
  "$venv/bin/python" -m pip install -q "$p" || echo "run-benchmarks: could not install $p; it is skipped" >&2
done
cd "$caller"   # so that relative paths in the arguments mean what the caller meant
exec "$root/$venv/bin/python" "$root/benchmarks/run.py" "$@"
