#!/usr/bin/env bash
# Prints the path of a CPython interpreter of the given minor version (default 3.12):
# python3.X on PATH, else one under pyenv. Exits 1 when there is none.
set -euo pipefail
ver="${1:-3.12}"
if command -v "python$ver" >/dev/null 2>&1; then command -v "python$ver"; exit 0; fi
root="$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"
for p in "$root"/versions/"$ver"*/bin/python"$ver"; do
  if [ -x "$p" ]; then echo "$p"; exit 0; fi
done
exit 1
