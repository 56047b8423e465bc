"""Runs the test suite of a project folder against the quorin_nbt installed in this
interpreter's environment, as a user gets it from a wheel or an sdist.

Usage: python tools/run_installed_suite.py PROJECT_DIR [pytest args...]

PROJECT_DIR holds tests/ (the source tree or an unpacked sdist). pytest runs from
PROJECT_DIR/tests, where src/ is not importable, after a check that quorin_nbt imports
from inside this environment and not from PROJECT_DIR. tools/build-wheels.sh and the
cibuildwheel test command both run it.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

WHERE = "import quorin_nbt, sys; print(quorin_nbt.__file__); print(quorin_nbt.__version__)"


def main(argv: list[str]) -> int:
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    tests = Path(argv[0]).resolve() / "tests"
    if not (tests / "conftest.py").is_file():
        print(f"run_installed_suite: no test suite in {tests}", file=sys.stderr)
        return 2
    found = subprocess.run([sys.executable, "-c", WHERE], cwd=tests, capture_output=True, text=True)
    if found.returncode != 0:
        print(f"run_installed_suite: quorin_nbt does not import:\n{found.stderr}", file=sys.stderr)
        return 1
    module_file, version = found.stdout.split()
    module = Path(module_file).resolve()
    prefix = Path(sys.prefix).resolve()
    if not module.is_relative_to(prefix) or module.is_relative_to(tests.parent / "src"):
        print(f"run_installed_suite: quorin_nbt imports from {module}, not from {prefix}", file=sys.stderr)
        return 1
    print(f"== quorin_nbt {version} from {module.parent}", flush=True)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    command = [sys.executable, "-X", "dev", "-m", "pytest", "-q", "-p", "no:cacheprovider", *argv[1:]]
    return subprocess.run(command, cwd=tests, env=env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
