#!/usr/bin/env bash
# Installs one wheel or sdist into a new venv, as a user would, and runs the whole test
# suite against that installed copy (tools/run_installed_suite.py, from a folder where
# src/ is not importable):
#   wheel  pip takes wheels only, with the compilers and CMake on PATH replaced by
#          stand-ins that fail: the install builds nothing. The suite is this tree's.
#   sdist  pip builds it (a C++20 compiler; CMake and ninja come from PyPI when missing).
#          The suite runs from the unpacked sdist: its tests and tests/data are those
#          the sdist ships.
# Usage: tools/test-installed.sh wheel|sdist FILE [PYTHON_VERSION] [pytest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
kind="$1"
file="$(realpath "$2")"
ver="${3:-3.12}"
shift $(($# < 3 ? $# : 3))
py="$(bash tools/find-python.sh "$ver")"
work="$PWD/build/test-installed"
venv="$work/$kind-$ver"
"$py" -m venv --clear "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
case "$kind" in
  wheel)
    shims="$work/no-compiler"
    mkdir -p "$shims"
    for tool in cc c++ gcc g++ clang clang++ cmake ninja make; do
      printf '#!/bin/sh\necho "%s: no compiler here, a wheel install must build nothing" >&2\nexit 127\n' "$tool" >"$shims/$tool"
      chmod +x "$shims/$tool"
    done
    export PATH="$shims:$PATH" CC="$shims/cc" CXX="$shims/c++"
    "$venv/bin/python" -m pip install -q --only-binary=:all: "$file[test]"
    project="$PWD"
    ;;
  sdist)
    "$venv/bin/python" -m pip install -q "$file[test]" -Ccmake.define.QNBT_WERROR=ON
    rm -rf "$work/sdist-$ver-tree"
    mkdir -p "$work/sdist-$ver-tree"
    tar -xzf "$file" -C "$work/sdist-$ver-tree"
    project="$(echo "$work/sdist-$ver-tree"/*/)"
    ;;
  *)
    echo "usage: tools/test-installed.sh wheel|sdist FILE [PYTHON_VERSION] [pytest args...]" >&2
    exit 2
    ;;
esac
export PATH="$venv/bin:$PATH"
"$venv/bin/python" tools/run_installed_suite.py "$project" "$@"
