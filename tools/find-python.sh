#!/usr/bin/env bash
# Prints the path of a working CPython interpreter of the given minor version
# (default 3.12): one under pyenv, else python3.X on PATH. Exits 1 when there is none.
set -uo pipefail
ver="${1:-3.12}"
root="$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"
for p in "$root"/versions/"$ver"*/bin/python"$ver" "$(command -v "python$ver" 2>/dev/null)"; do
  if [ -n "$p" ] && [ -x "$p" ] && "$p" -c 'import sys' >/dev/null 2>&1; then
    echo "$p"
    exit 0
  fi
done
exit 1
