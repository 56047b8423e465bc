"""``quorin-nbt check``: load every file under some paths, region files chunk by chunk."""

from __future__ import annotations

import argparse
import os
import stat
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field

from .documents import (
    CHECK_SNBT_SUFFIXES,
    decode_snbt_text,
    form_summary,
    is_external_chunk_name,
    is_region_name,
    is_snbt_name,
    read_binary,
    reads_as_region,
    roots_word,
    trailing_text,
)
from .._progress import Progress
from .options import (
    FormChoice,
    add_format_options,
    add_max_size_option,
    add_snbt_syntax_option,
    positive,
    snbt_syntax,
)
from .report import CliError, describe, report, report_line
from .streams import STDIO, display_name, open_region, read_input, write_stdout


@dataclass
class FileSet:
    """What `check` was asked to read: files to load, failures found on the way, and
    entries found in folders that are not regular files (pipes, sockets, devices),
    which would block or make no sense to read."""

    files: list[str] = field(default_factory=list)
    failures: list[tuple[str, str]] = field(default_factory=list)
    skipped: list[str] = field(default_factory=list)


def collect_files(paths: Sequence[str]) -> FileSet:
    """Every file under the given paths, in a stable order, and the paths that failed."""
    found = FileSet()
    for path in paths:
        if path == STDIO or os.path.isfile(path):
            found.files.append(path)
        elif os.path.isdir(path):
            walk_folder(path, found)
        elif os.path.exists(path):
            found.failures.append((path, "not a regular file or folder"))
        else:
            found.failures.append((path, "cannot read: No such file or directory"))
    return found


def walk_folder(top: str, found: FileSet) -> None:
    def unreadable(e: OSError) -> None:
        found.failures.append((e.filename or top, f"cannot read folder: {e.strerror or e}"))

    for dirpath, dirnames, filenames in os.walk(top, onerror=unreadable):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            try:
                mode = os.stat(path).st_mode
            except OSError:
                found.files.append(path)  # a broken link: reading it reports why
                continue
            if stat.S_ISREG(mode):
                found.files.append(path)
            elif not stat.S_ISDIR(mode):
                found.skipped.append(path)


class ChunkErrors(CliError):
    """The bad chunks of one region file, reported one line each."""

    def __init__(self, target: str, lines: list[str]) -> None:
        super().__init__(target, f"{len(lines)} bad chunks")
        self.lines = lines


def check_region(path: str, max_size: int | None) -> str:
    """Loads every chunk of a region file; ChunkErrors lists the bad ones."""
    with open_region(path, max_size) as region:
        count = len(region)
        problems = region.check()
    if problems:
        name = display_name(path)
        raise ChunkErrors(name, [report_line(name, f"chunk ({x}, {z}): {e.reason}")
                                 for x, z, e in problems])
    return f"region, {count} chunk{'s' if count != 1 else ''}"


def check_one(path: str, args: argparse.Namespace) -> str:
    """Loads one file, every root of it; returns a short description, or raises CliError.
    Bytes after the last root are a failure unless --lenient accepts them."""
    choice = FormChoice.of(args)
    if is_region_name(path) and reads_as_region(path, choice, args.max_size):
        return check_region(path, args.max_size)
    if is_external_chunk_name(path):
        return "external chunk, checked with its region file"
    raw = read_input(path)
    name = display_name(path)
    if is_snbt_name(path, CHECK_SNBT_SUFFIXES):
        count = len(decode_snbt_text(raw, name, snbt_syntax(args)))
        return "SNBT" if count == 1 else f"SNBT, {count} documents"
    doc = read_binary(raw, name, choice, args.max_size)
    what = form_summary(doc)
    if doc.trailing:
        if not args.lenient:
            raise CliError(name, f"{trailing_text(doc)}; --lenient accepts them")
        what += f"; {doc.trailing} bytes after the {roots_word(doc)} accepted"
    return what


@dataclass
class Outcome:
    """What checking one file found: ``what`` it is when it loads, else the report
    lines of its failures. Plain strings, so that a worker process can send it back."""

    what: str | None = None
    lines: list[str] = field(default_factory=list)


def check_outcome(path: str, args: argparse.Namespace) -> Outcome:
    """Checks one file; every failure becomes report lines (one bad file must not end
    the whole run). A module-level function: worker processes run it."""
    try:
        return Outcome(check_one(path, args))
    except ChunkErrors as e:
        return Outcome(lines=e.lines)
    except CliError as e:
        return Outcome(lines=[report_line(e.target, e.message)])
    except Exception as e:
        return Outcome(lines=[report_line(display_name(path), describe(e))])


def pooled_files(files: list[str], jobs: int) -> list[int]:
    """The indexes of the files worth a worker process: region files, when there are
    at least two of them and more than one job. Everything else is checked here, while
    the workers run (a pool takes longer to start than a small file takes to load)."""
    regions = [i for i, path in enumerate(files) if is_region_name(path)]
    return regions if jobs > 1 and len(regions) > 1 else []


UNSENT = frozenset({"func", "command_parser", "paths"})


def outcomes(files: list[str], args: argparse.Namespace) -> Iterator[Outcome]:
    """The outcome of every file, in the order given, whatever order the workers finish
    in, so the report is the same with any number of jobs."""
    from ..world import default_processes, worker_pool  # the pool machinery, when asked for

    jobs = args.jobs or default_processes()
    pooled = pooled_files(files, jobs)
    if not pooled:
        for path in files:
            yield check_outcome(path, args)
        return
    # The options check_one reads, without the parser and handler that do not pickle.
    sent = argparse.Namespace(**{k: v for k, v in vars(args).items() if k not in UNSENT})
    with worker_pool(min(jobs, len(pooled))) as pool:
        futures = {i: pool.submit(check_outcome, files[i], sent) for i in pooled}
        for i, path in enumerate(files):
            future = futures.pop(i, None)
            if future is None:
                yield check_outcome(path, args)
                continue
            try:
                yield future.result()
            except Exception as e:  # the worker died (killed, out of memory)
                yield Outcome(lines=[report_line(display_name(path), describe(e))])


def cmd_check(args: argparse.Namespace) -> int:
    found = collect_files(args.paths)
    files = found.files
    failed = 0
    for path, message in found.failures:
        report(path, message)
        failed += 1
    if args.verbose:
        for path in found.skipped:
            write_stdout(f"skipped: {path} (not a regular file)\n")
    progress = Progress(len(files), enabled=not args.no_progress and sys.stderr.isatty())
    ok = 0
    try:
        for path, outcome in zip(files, outcomes(files, args)):
            if outcome.what is None:
                failed += 1
                for line in outcome.lines:
                    progress.emit(to_stderr, line)
            else:
                ok += 1
                if args.verbose:
                    progress.emit(to_stdout, f"ok: {display_name(path)} ({outcome.what})")
            progress.step()
    finally:
        progress.close()
    total = len(files) + len(found.failures)
    summary = f"checked {total} file{'s' if total != 1 else ''}: {ok} ok, {failed} failed"
    if found.skipped:
        summary += f", {len(found.skipped)} skipped (not regular files)"
    write_stdout(summary + "\n")
    return 1 if failed else 0


def to_stdout(text: str) -> None:
    write_stdout(text + "\n")


def to_stderr(text: str) -> None:
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def register(sub: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    """Adds the check command to the parser."""
    p = sub.add_parser(
        "check",
        help="load every file under some paths",
        description="Load every file under the given files and folders (recursively): "
        ".snbt files as SNBT, region files (.mca/.mcr) chunk by chunk, all others as binary "
        "NBT in any form the library reads, every root of it. Bytes after the last root "
        "are a failure unless --lenient. Prints each failure (each bad chunk) and a "
        "summary; the exit status is 1 if any file fails.",
    )
    p.add_argument("paths", nargs="+", metavar="PATH")
    p.add_argument("-v", "--verbose", action="store_true", help="also list the files that load")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    p.add_argument(
        "--lenient",
        action="store_true",
        help="accept bytes after the last root of a binary document (-v says so)",
    )
    add_format_options(p, "every binary document")
    add_snbt_syntax_option(p, "the SNBT files")
    add_max_size_option(p)
    p.add_argument(
        "-j",
        "--jobs",
        type=positive,
        default=None,
        metavar="N",
        help="check region files in N worker processes (default: one per core); the report "
        "is the same, in the same order, with any N",
    )
    p.set_defaults(func=cmd_check)
