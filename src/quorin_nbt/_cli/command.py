"""The command line: the argument parser, exit statuses, and interruptions."""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
from collections.abc import Iterator, Sequence
from typing import NoReturn

from . import check, convert, delete_path, diff, find, get_path, info, set_path, show
from .report import PROG, CliError, describe, one_line, report


class ArgumentParser(argparse.ArgumentParser):
    """Usage errors in the tool's one-line form (argparse prints usage, then exits 2)."""

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        self.exit(2, f"{PROG}: {one_line(message)}\n")


def build_parser() -> argparse.ArgumentParser:
    from .. import __version__

    parser = ArgumentParser(
        prog=PROG,
        description="Show, convert, inspect, check and compare NBT and SNBT files; get, set and "
        "delete values at a path; find and replace keys, values and paths. "
        "FILE '-' reads standard input; OUT '-' writes standard output.",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for command in (show, convert, info, check, diff, get_path, set_path, delete_path, find):
        command.register(sub)
    return parser


def quiet_broken_pipe() -> None:
    # The reader went away (`| head`): stop writing without a second error at exit.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
    except (OSError, ValueError):
        pass


class Terminated(BaseException):
    """SIGTERM, raised like KeyboardInterrupt so that pending writes clean up."""


def raise_terminated(signum: int, frame: object) -> None:
    raise Terminated


@contextlib.contextmanager
def sigterm_as_exception() -> Iterator[None]:
    """Turns SIGTERM into an exception while the command runs (in the main thread, when
    nobody else set a handler), and puts the old handler back afterwards."""
    try:
        installed = signal.getsignal(signal.SIGTERM) is signal.SIG_DFL
        if installed:
            signal.signal(signal.SIGTERM, raise_terminated)
    except (ValueError, OSError):  # not the main thread
        installed = False
    try:
        yield
    finally:
        if installed:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    conflicts = getattr(args, "conflicts", None)
    problem = conflicts(args) if conflicts is not None else None
    if problem is not None:
        args.command_parser.error(problem)  # exits with status 2, as argparse does
    failed = getattr(args, "failure_status", 1)  # diff keeps 1 for "the documents differ"
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")
    try:
        with sigterm_as_exception():
            return int(args.func(args))
    except CliError as e:
        report(e.target, e.message)
        return failed
    except BrokenPipeError:
        quiet_broken_pipe()
        return failed
    except KeyboardInterrupt:
        return 130
    except Terminated:
        return 143
    except Exception as e:  # a fault of this tool still gets one line, never a traceback
        report(None, f"internal error: {describe(e)}")
        return failed
