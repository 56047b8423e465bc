"""The quorin-nbt command, run as `python -m quorin_nbt` in a subprocess."""

from __future__ import annotations

import gzip
import math
import os
import re
import signal
import subprocess
import sys
import zlib
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest
from conftest import Corpus

from quorin_nbt import (
    ByteArrayTag,
    ByteTag,
    CompoundTag,
    DoubleTag,
    FloatTag,
    IntArrayTag,
    IntTag,
    ListTag,
    LongArrayTag,
    LongTag,
    NamedTag,
    NBTFormat,
    NBTLoadError,
    ShortTag,
    StringTag,
    from_snbt,
    load,
    read,
    utf8_encoder,
    write,
)

# One BLAS thread per child: the children only start, load a file and exit.
CHILD_ENV = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "PYTHONIOENCODING": "utf-8"}


def run(*args: object, stdin: bytes | None = None, cwd: Path | None = None):
    return subprocess.run(
        [sys.executable, "-m", "quorin_nbt", *map(str, args)],
        input=stdin,
        capture_output=True,
        cwd=cwd,
        env=CHILD_ENV,
        timeout=300,
    )


def run_many(arg_lists):
    """Runs several CLI invocations side by side; results in the order given."""
    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        return list(pool.map(lambda args: run(*args), arg_lists))


def ok_text(proc) -> str:
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return proc.stdout.decode("utf-8")


def assert_clean_failure(proc, *fragments: str) -> str:
    """Exit status 1 and exactly one `quorin-nbt: ...` line on stderr, no traceback."""
    err = proc.stderr.decode("utf-8", errors="replace")
    assert proc.returncode == 1, (proc.returncode, err)
    assert "Traceback" not in err
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith("quorin-nbt: "), err
    for fragment in fragments:
        assert fragment in lines[0], (fragment, lines[0])
    return lines[0]


def sample_tag() -> CompoundTag:
    """A document holding every tag type, nesting, and text that needs escaping."""
    inner = CompoundTag(
        {
            "id": StringTag('minecraft:"quoted" \\ back'),
            "Count": ByteTag(-3),
            "tags": ListTag.create([StringTag("a"), StringTag("caf\u00e9 \u2603 \U0001f600")], 8),
        }
    )
    return CompoundTag(
        {
            "byte": ByteTag(127),
            "short": ShortTag(-32768),
            "int": IntTag(2**31 - 1),
            "long": LongTag(-(2**63)),
            "float": FloatTag(0.1),
            "double": DoubleTag(-1e300),
            "string": StringTag("line one\nline two"),
            "bytes": ByteArrayTag([-128, 0, 127]),
            "ints": IntArrayTag([1, -2, 3]),
            "longs": LongArrayTag([2**62, -1]),
            "list": ListTag.create([inner, CompoundTag()], 10),
            "nested": CompoundTag({"deeper": CompoundTag({"deepest": ListTag.create([ListTag()], 9)})}),
            "key with space": IntTag(1),
            "": StringTag("empty key"),
        }
    )


# Containers on the deepest path of sample_tag(): root, nested, deeper, the list, its list.
SAMPLE_DEPTH = 5


@pytest.fixture
def sample():
    return NamedTag(sample_tag(), "Data \u00e9")


def nbt_bytes(named: NamedTag, *, compressed=True, little_endian=False) -> bytes:
    """Java's form, or Bedrock's with its UTF-8 strings: little-endian data is read that way."""
    fmt = NBTFormat.BEDROCK if little_endian else NBTFormat.JAVA
    return write(named, format=fmt.replace(compression="gzip" if compressed else "none"))


def write_nbt(path: Path, named: NamedTag, *, compressed=True, little_endian=False) -> Path:
    path.write_bytes(nbt_bytes(named, compressed=compressed, little_endian=little_endian))
    return path


def split_show(text: str) -> tuple[str, str]:
    first, _, rest = text.partition("\n")
    return first, rest


# ---------------------------------------------------------------------------
# show


@pytest.mark.parametrize("compressed", [True, False], ids=["gzip", "raw"])
def test_show_prints_name_line_and_indented_snbt(tmp_path, sample, compressed, little_endian):
    f = write_nbt(tmp_path / "doc.nbt", sample, compressed=compressed, little_endian=little_endian)
    first, body = split_show(ok_text(run("show", f)))
    assert first == '# name: "Data \u00e9"'
    assert body == sample.tag.to_snbt(indent=2) + "\n"
    assert from_snbt(body) == sample.tag


SHOW_LAYOUTS = [
    pytest.param(["--compact"], None, id="compact"),
    pytest.param(["--indent", "4"], 4, id="indent-4"),
    pytest.param(["--indent", "0"], 0, id="indent-0"),
]


@pytest.mark.parametrize("options, indent", SHOW_LAYOUTS)
def test_show_layout_options(tmp_path, sample, options, indent):
    f = write_nbt(tmp_path / "doc.nbt", sample)
    _, body = split_show(ok_text(run("show", f, *options)))
    expected = sample.tag.to_snbt() if indent is None else sample.tag.to_snbt(indent=indent)
    assert body == expected + "\n"


def test_show_name_line_escapes_quotes_and_line_breaks(tmp_path):
    f = write_nbt(tmp_path / "doc.nbt", NamedTag(IntTag(1), 'a"b\\c\nd'))
    first, body = split_show(ok_text(run("show", f)))
    assert first == '# name: "a\\"b\\\\c\\nd"'
    assert body == "1\n"


def test_show_reads_stdin(sample):
    first, body = split_show(ok_text(run("show", "-", stdin=sample.to_nbt())))
    assert first.startswith("# name: ")
    assert from_snbt(body) == sample.tag


def test_show_skips_bedrock_header(tmp_path, sample):
    payload = nbt_bytes(sample, compressed=False, little_endian=True)
    header = (8).to_bytes(4, "little") + len(payload).to_bytes(4, "little")
    f = tmp_path / "level.dat"
    f.write_bytes(header + payload)
    for options in ([], ["--header"], ["--header", "--little-endian"]):
        _, body = split_show(ok_text(run("show", f, *options)))
        assert from_snbt(body) == sample.tag, options


def test_show_forced_byte_order_is_honoured(tmp_path, sample):
    f = write_nbt(tmp_path / "le.nbt", sample, little_endian=True)
    assert from_snbt(split_show(ok_text(run("show", f, "--little-endian")))[1]) == sample.tag
    assert_clean_failure(run("show", f, "--big-endian"), str(f), "not valid NBT", "big-endian")


def test_show_pretty_prints_snbt_files(tmp_path, sample):
    f = tmp_path / "doc.snbt"
    f.write_text(sample.tag.to_snbt(), encoding="utf-8")
    assert ok_text(run("show", f)) == sample.tag.to_snbt(indent=2) + "\n"


def test_show_warns_about_trailing_bytes(tmp_path, sample):
    f = tmp_path / "doc.nbt"
    f.write_bytes(sample.to_nbt(compressed=False) + b"\x00junk")
    proc = run("show", f)
    assert from_snbt(split_show(ok_text(proc))[1]) == sample.tag
    err = proc.stderr.decode()
    assert err.startswith(f"quorin-nbt: {f}: warning: 5 bytes after the root tag were not read")


# ---------------------------------------------------------------------------
# convert


@pytest.mark.parametrize("suffix", [".snbt", ".txt"])
def test_convert_round_trip_nbt_snbt_nbt(tmp_path, sample, little_endian, suffix):
    src = write_nbt(tmp_path / "in.nbt", sample, little_endian=little_endian)
    text = tmp_path / f"doc{suffix}"
    ok_text(run("convert", src, text))
    assert from_snbt(text.read_text(encoding="utf-8")) == sample.tag
    back = tmp_path / "back.nbt"
    options = ["--little-endian"] if little_endian else []
    ok_text(run("convert", text, back, "--name", sample.name, *options))
    data = back.read_bytes()
    assert data[:2] == b"\x1f\x8b"  # binary output made from SNBT is compressed by default
    back_root = read(data)
    assert (back_root.name, back_root.tag) == (sample.name, sample.tag)
    # --little-endian writes Bedrock's strings, as little-endian data is read.
    assert back_root.format == (NBTFormat.BEDROCK.replace(compression="gzip") if little_endian else NBTFormat.JAVA)


def test_convert_binary_to_binary_keeps_bytes_exactly(tmp_path, sample, little_endian):
    raw = sample.to_nbt(compressed=False, little_endian=little_endian)
    src = tmp_path / "in.nbt"
    src.write_bytes(raw)
    out = tmp_path / "out.nbt"
    ok_text(run("convert", src, out))
    assert out.read_bytes() == raw
    ok_text(run("convert", src, out, "--compress"))
    assert gzip.decompress(out.read_bytes()) == raw


CONVERT_OPTIONS = [
    pytest.param(["--no-compress"], False, False, "", id="no-compress"),
    pytest.param(["--compress", "--little-endian"], True, True, "", id="compress-le"),
    pytest.param(["--name", "Root"], True, False, "Root", id="name"),
    pytest.param(["--to", "nbt", "--no-compress"], False, False, "", id="to-nbt"),
]


@pytest.mark.parametrize("options, compressed, little, name", CONVERT_OPTIONS)
def test_convert_snbt_to_nbt_options(tmp_path, sample, options, compressed, little, name):
    text = tmp_path / "doc.snbt"
    text.write_text(sample.tag.to_snbt(indent=2), encoding="utf-8")
    out = tmp_path / "out.dat"
    ok_text(run("convert", text, out, *options))
    data = out.read_bytes()
    assert (data[:2] == b"\x1f\x8b") == compressed
    # SNBT lists keys sorted, so the binary form follows the parsed tree's order.
    parsed = from_snbt(text.read_text(encoding="utf-8"))
    encoder = {"string_encoder": utf8_encoder} if little else {}  # little-endian: Bedrock's strings
    assert data == NamedTag(parsed, name).to_nbt(compressed=compressed, little_endian=little, **encoder)


def test_convert_to_option_overrides_extension(tmp_path, sample):
    src = write_nbt(tmp_path / "in.nbt", sample)
    out = tmp_path / "out.nbt"
    ok_text(run("convert", src, out, "--to", "snbt", "--compact"))
    assert out.read_text(encoding="utf-8") == sample.tag.to_snbt() + "\n"


def test_convert_stdin_to_stdout_is_binary_safe(sample, little_endian):
    raw = nbt_bytes(sample, compressed=False, little_endian=little_endian)
    # Binary input to stdout gives SNBT, SNBT input gives binary.
    text = ok_text(run("convert", "-", "-", stdin=raw))
    assert from_snbt(text) == sample.tag
    options = ["--little-endian"] if little_endian else []
    proc = run("convert", "-", "-", "--no-compress", "--name", sample.name, *options, stdin=text.encode())
    assert proc.returncode == 0, proc.stderr
    parsed = NamedTag(from_snbt(text), sample.name)  # keys in SNBT order
    assert proc.stdout == nbt_bytes(parsed, compressed=False, little_endian=little_endian)
    # Binary to binary through the pipes, bytes unchanged (CR, LF and NUL included).
    proc = run("convert", "-", "-", "--to", "nbt", stdin=raw)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == raw


def test_convert_keeps_bedrock_header(tmp_path, sample):
    payload = sample.to_nbt(compressed=False, little_endian=True)
    src = tmp_path / "level.dat"
    src.write_bytes((9).to_bytes(4, "little") + len(payload).to_bytes(4, "little") + payload)
    out = tmp_path / "copy.dat"
    ok_text(run("convert", src, out, "--name", "renamed"))
    renamed = NamedTag(sample.tag, "renamed").to_nbt(compressed=False, little_endian=True)
    assert out.read_bytes() == (9).to_bytes(4, "little") + len(renamed).to_bytes(4, "little") + renamed


@pytest.mark.parametrize("value", [math.nan, math.inf, -math.inf], ids=["nan", "inf", "-inf"])
def test_convert_refuses_snbt_that_would_not_read_back(tmp_path, value):
    doc = NamedTag(CompoundTag({"Pos": ListTag.create([DoubleTag(1.0), DoubleTag(value)], 6)}))
    src = write_nbt(tmp_path / "in.nbt", doc)
    out = tmp_path / "out.snbt"
    line = assert_clean_failure(run("convert", src, out), str(src), "Pos[1]", "--lossy")
    assert "DoubleTag" in line
    assert not out.exists()
    ok_text(run("convert", src, out, "--lossy"))
    assert out.exists()


def test_convert_failure_leaves_existing_output_untouched(tmp_path):
    out = tmp_path / "out.nbt"
    out.write_bytes(b"keep me")
    bad = tmp_path / "bad.snbt"
    bad.write_text("{a: 1b", encoding="utf-8")
    assert_clean_failure(run("convert", bad, out), str(bad))
    assert out.read_bytes() == b"keep me"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.snbt", "out.nbt"]


CONVERT_MISUSE = [
    pytest.param(["--compress"], "out.snbt", "--compress/--no-compress apply to binary output only", id="compress-snbt"),
    pytest.param(["--name", "x"], "out.snbt", "--name applies to binary output only", id="name-snbt"),
    pytest.param(["--compact"], "out.nbt", "--compact and --indent apply to SNBT and JSON output only", id="compact-nbt"),
    pytest.param(["--indent", "3"], "out.nbt", "--compact and --indent apply to SNBT and JSON output only", id="indent-nbt"),
    pytest.param(
        ["--snbt-syntax", "1.21.5"], "out.nbt", "--snbt-syntax applies to SNBT input or output only", id="syntax-nbt"
    ),
]


@pytest.mark.parametrize("options, out, message", CONVERT_MISUSE)
def test_convert_refuses_options_that_would_do_nothing(tmp_path, sample, options, out, message):
    src = write_nbt(tmp_path / "in.nbt", sample)
    line = assert_clean_failure(run("convert", src, tmp_path / out, *options))
    assert line == f"quorin-nbt: {message}"
    assert not (tmp_path / out).exists()


# ---------------------------------------------------------------------------
# info


def info_fields(text: str) -> dict[str, str]:
    fields = {}
    for line in text.splitlines():
        key, _, value = line.partition(":")
        fields[key.strip() if not line.startswith("  ") else "  " + key.strip()] = value.strip()
    return fields


@pytest.mark.parametrize("compressed", [True, False], ids=["gzip", "raw"])
def test_info_reports_storage_and_counts(tmp_path, sample, compressed, little_endian):
    f = write_nbt(tmp_path / "doc.nbt", sample, compressed=compressed, little_endian=little_endian)
    fields = info_fields(ok_text(run("info", f)))
    raw = nbt_bytes(sample, compressed=False, little_endian=little_endian)
    assert fields["compression"] == ("gzip" if compressed else "none")
    assert fields["byte order"] == ("little-endian" if little_endian else "big-endian")
    assert fields["header"] == "none"
    assert fields["root name"] == '"Data \u00e9"'
    assert fields["root type"] == "CompoundTag"
    assert fields["max depth"] == str(SAMPLE_DEPTH)
    assert fields["file size"] == f"{f.stat().st_size} bytes"
    assert fields["decompressed size"] == f"{len(raw)} bytes"
    expected = {
        "ByteTag": 2, "ShortTag": 1, "IntTag": 2, "LongTag": 1, "FloatTag": 1, "DoubleTag": 1,
        "ByteArrayTag": 1, "StringTag": 5, "ListTag": 4, "CompoundTag": 5, "IntArrayTag": 1,
        "LongArrayTag": 1,
    }  # fmt: skip
    assert {k.strip(): int(v) for k, v in fields.items() if k.startswith("  ")} == expected
    assert fields["tags"] == str(sum(expected.values()))


INFO_DEPTHS = [
    pytest.param(IntTag(5), 0, id="scalar-root"),
    pytest.param(CompoundTag(), 1, id="empty-compound"),
    pytest.param(ListTag.create([ListTag.create([CompoundTag()], 10)], 9), 3, id="list-list-compound"),
]


@pytest.mark.parametrize("root, depth", INFO_DEPTHS)
def test_info_max_depth_counts_container_levels(tmp_path, root, depth):
    f = write_nbt(tmp_path / "doc.nbt", NamedTag(root, ""))
    fields = info_fields(ok_text(run("info", f)))
    assert fields["max depth"] == str(depth)
    assert fields["root type"] == type(root).__name__


def test_info_reports_header_and_trailing_data(tmp_path, sample):
    payload = sample.to_nbt(compressed=False, little_endian=True)
    f = tmp_path / "level.dat"
    f.write_bytes((10).to_bytes(4, "little") + len(payload).to_bytes(4, "little") + payload)
    fields = info_fields(ok_text(run("info", f)))
    assert fields["header"] == "8 bytes, storage version 10"
    assert fields["byte order"] == "little-endian"
    g = tmp_path / "trailing.nbt"
    g.write_bytes(sample.to_nbt(compressed=False) + b"abc")
    assert info_fields(ok_text(run("info", g)))["trailing data"] == "3 bytes after the root tag"


# ---------------------------------------------------------------------------
# check


@pytest.fixture
def tree(tmp_path, sample):
    """A folder of good and bad files, some nested."""
    root = tmp_path / "world"
    (root / "region" / "deep").mkdir(parents=True)
    write_nbt(root / "level.dat", sample)
    write_nbt(root / "region" / "le.nbt", sample, compressed=False, little_endian=True)
    (root / "region" / "deep" / "text.snbt").write_text(sample.tag.to_snbt(), encoding="utf-8")
    (root / "region" / "deep" / "truncated.nbt").write_bytes(sample.to_nbt(compressed=False)[:40])
    (root / "broken.snbt").write_text("{a: [1b, 2]}", encoding="utf-8")
    (root / "empty.dat").write_bytes(b"")
    return root


def test_check_names_each_failure_and_summarises(tree):
    proc = run("check", tree)
    assert proc.returncode == 1
    err = proc.stderr.decode()
    assert "Traceback" not in err
    failed = sorted(re.findall(r"^quorin-nbt: (.+?): ", err, flags=re.M))
    assert failed == sorted(
        str(tree / p) for p in ["broken.snbt", "empty.dat", "region/deep/truncated.nbt"]
    )
    assert "Expected type ByteTag but got IntTag at 9" in err
    assert proc.stdout.decode().splitlines()[-1] == "checked 6 files: 3 ok, 3 failed"


def test_check_verbose_lists_good_files_and_passes_when_all_load(tree):
    for bad in ["broken.snbt", "empty.dat", "region/deep/truncated.nbt"]:
        (tree / bad).unlink()
    proc = run("check", "-v", tree, tree / "level.dat")
    out = ok_text(proc)
    assert proc.stderr == b""  # no terminal: no progress bar
    assert f"ok: {tree / 'region' / 'le.nbt'} (none, little-endian)" in out
    assert f"ok: {tree / 'level.dat'} (gzip, big-endian)" in out
    assert f"ok: {tree / 'region' / 'deep' / 'text.snbt'} (SNBT)" in out
    assert out.splitlines()[-1] == "checked 4 files: 4 ok, 0 failed"


def test_check_reports_missing_paths(tmp_path):
    missing = tmp_path / "nowhere"
    proc = run("check", missing)
    assert proc.returncode == 1
    assert proc.stderr.decode() == f"quorin-nbt: {missing}: cannot read: No such file or directory\n"
    assert proc.stdout.decode() == "checked 1 file: 0 ok, 1 failed\n"


def test_check_skips_pipes_in_folders_and_says_so(tree):
    """A FIFO inside the folder used to block the run forever."""
    if not hasattr(os, "mkfifo"):
        pytest.skip("no named pipes here")
    for bad in ["broken.snbt", "empty.dat", "region/deep/truncated.nbt"]:
        (tree / bad).unlink()
    os.mkfifo(tree / "region" / "pipe")
    proc = run("check", "-v", tree)
    out = ok_text(proc)
    assert f"skipped: {tree / 'region' / 'pipe'} (not a regular file)" in out
    assert out.splitlines()[-1] == "checked 3 files: 3 ok, 0 failed, 1 skipped (not regular files)"


def test_check_reports_folders_it_cannot_read(tree, monkeypatch, capsys):
    """Unreadable folders used to be skipped without a word, with exit status 0."""
    from quorin_nbt import _cli

    for bad in ["broken.snbt", "empty.dat", "region/deep/truncated.nbt"]:
        (tree / bad).unlink()
    real_scandir = os.scandir
    locked = str(tree / "region")

    def scandir(path="."):
        if os.fspath(path) == locked:
            raise PermissionError(13, "Permission denied", locked)
        return real_scandir(path)

    monkeypatch.setattr(os, "scandir", scandir)
    assert _cli.main(["check", "--no-progress", str(tree)]) == 1
    captured = capsys.readouterr()
    assert captured.err == f"quorin-nbt: {locked}: cannot read folder: Permission denied\n"
    assert captured.out.splitlines()[-1] == "checked 2 files: 1 ok, 1 failed"


def test_check_progress_line_on_a_terminal(tmp_path, sample):
    """With stderr on a terminal a progress display appears there and is cleared at the end."""
    pty = pytest.importorskip("pty")
    for i in range(3):
        write_nbt(tmp_path / f"f{i}.nbt", sample)
    leader, follower = pty.openpty()
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "quorin_nbt", "check", str(tmp_path)],
            stdout=subprocess.PIPE,
            stderr=follower,
            env=CHILD_ENV,
            timeout=300,
        )
        os.close(follower)
        follower = -1
        shown = bytearray()
        while True:
            try:
                chunk = os.read(leader, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown.extend(chunk)
    finally:
        if follower >= 0:
            os.close(follower)
        os.close(leader)
    assert proc.returncode == 0
    assert proc.stdout.decode() == "checked 3 files: 3 ok, 0 failed\n"
    text = shown.decode("utf-8", errors="replace")
    assert "3/3" in text
    assert "Traceback" not in text


# ---------------------------------------------------------------------------
# Bad input: one line, exit 1, for every command


def bad_inputs(tmp_path: Path, sample: NamedTag) -> dict[str, tuple[Path, str]]:
    raw = sample.to_nbt(compressed=False)
    cases = {
        "empty": (b"", "no data (empty file)"),
        "truncated": (raw[: len(raw) // 2], "not valid NBT"),
        "bad-tag-id": (b"\x0d\x00\x00", "tag 13 does not exist at byte 0"),
        "cut-zlib": (zlib.compress(raw)[:-3], "zlib data ends before the end of its stream"),
        "corrupt-gzip": (gzip.compress(raw)[:10] + b"\xff" * 40, "corrupt gzip data"),
        "truncated-gzip": (gzip.compress(raw)[:-12], "corrupt gzip data (Compressed file ended"),
        "bad-utf8-snbt": (b"{a: \"\xff\"}", "not UTF-8 text"),
        "bad-snbt": (b"{a: 1b,\n b 2}", "not valid SNBT: Expected : at "),
        "snbt-trailing": (b"{a: 1b} {b: 2b}", "unexpected text after the value (line 1, column 9)"),
    }
    out = {}
    for name, (data, message) in cases.items():
        suffix = ".snbt" if "snbt" in name else ".nbt"
        p = tmp_path / f"{name}{suffix}"
        p.write_bytes(data)
        out[name] = (p, message)
    return out


BAD_NAMES = ["empty", "truncated", "bad-tag-id", "cut-zlib", "corrupt-gzip", "truncated-gzip",
             "bad-utf8-snbt", "bad-snbt", "snbt-trailing"]  # fmt: skip


@pytest.mark.parametrize("command", ["show", "info", "convert", "check"])
def test_bad_input_fails_with_one_line(tmp_path, sample, command):
    cases = bad_inputs(tmp_path, sample)
    for name in BAD_NAMES:
        path, message = cases[name]
        if command == "info" and path.suffix == ".snbt":
            message = "not valid NBT"  # info reads binary documents only
        args = {
            "show": ["show", path],
            "info": ["info", path],
            "convert": ["convert", path, tmp_path / "out.any"],
            "check": ["check", path],
        }[command]
        proc = run(*args)
        if command == "check":
            # check adds its summary on stdout; stderr still holds one line.
            assert proc.stdout.decode() == "checked 1 file: 0 ok, 1 failed\n"
        assert_clean_failure(proc, f"quorin-nbt: {path}: ", message)


@pytest.mark.parametrize("command", ["show", "info", "convert"])
def test_missing_and_unreadable_inputs(tmp_path, command):
    extra = [tmp_path / "out.snbt"] if command == "convert" else []
    missing = tmp_path / "missing.nbt"
    line = assert_clean_failure(run(command, missing, *extra))
    assert line == f"quorin-nbt: {missing}: cannot read: No such file or directory"
    line = assert_clean_failure(run(command, tmp_path, *extra))
    assert line == f"quorin-nbt: {tmp_path}: cannot read: is a directory"


def test_unwritable_output(tmp_path, sample):
    src = write_nbt(tmp_path / "in.nbt", sample)
    target = tmp_path / "no" / "such" / "dir" / "out.snbt"
    assert_clean_failure(run("convert", src, target), f"quorin-nbt: {target}: cannot write: ")


def test_full_standard_output_names_the_target(tmp_path, sample):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full here")
    src = write_nbt(tmp_path / "in.nbt", sample)
    with open("/dev/full", "wb") as full:
        proc = subprocess.run(
            [sys.executable, "-m", "quorin_nbt", "show", str(src)],
            stdout=full, stderr=subprocess.PIPE, env=CHILD_ENV, timeout=300,
        )
    assert_clean_failure(proc, "quorin-nbt: <stdout>: cannot write: No space left on device")


def interrupt_writes(monkeypatch, interrupt):
    """Makes every whole-file write stop half way with `interrupt()`."""
    from quorin_nbt import _files

    def write_half(fd, data):
        os.write(fd, bytes(data)[: len(data) // 2])
        interrupt()

    monkeypatch.setattr(_files, "_write_all", write_half)


def raise_keyboard_interrupt():
    raise KeyboardInterrupt


@pytest.mark.parametrize(
    "interrupt, status",
    [(raise_keyboard_interrupt, 130), (lambda: os.kill(os.getpid(), signal.SIGTERM), 143)],
    ids=["ctrl-c", "sigterm"],
)
def test_interrupted_convert_keeps_the_old_output_and_no_temporary(
    tmp_path, sample, monkeypatch, interrupt, status
):
    """Ctrl-C used to leave the full-size temporary file behind."""
    from quorin_nbt import _cli

    src = write_nbt(tmp_path / "in.nbt", sample)
    out = tmp_path / "out.snbt"
    out.write_text("old", encoding="utf-8")
    interrupt_writes(monkeypatch, interrupt)
    assert _cli.main(["convert", str(src), str(out)]) == status
    assert out.read_text(encoding="utf-8") == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.nbt", "out.snbt"]


@pytest.fixture
def gzip_bomb(tmp_path):
    """A small gzip file holding a compound followed by 32 MiB of zeros."""
    path = tmp_path / "bomb.nbt"
    path.write_bytes(gzip.compress(b"\x0a\x00\x00" + bytes(32 << 20), compresslevel=1))
    return path


@pytest.mark.parametrize("command", ["show", "info", "check", "convert"])
def test_gzip_inflating_past_the_limit_is_refused(gzip_bomb, command):
    extra = [gzip_bomb.with_suffix(".snbt")] if command == "convert" else []
    proc = run(command, gzip_bomb, *extra, "--max-size", "1M")
    err = proc.stderr.decode()
    assert proc.returncode == 1, err
    assert f"quorin-nbt: {gzip_bomb}: gzip data inflates past the limit of 1 MiB (--max-size raises it)" in err
    assert not extra or not extra[0].exists()


@pytest.mark.parametrize("limit", ["none", "64M", str((32 << 20) + 3)])
def test_a_limit_at_or_above_the_size_reads_the_file(gzip_bomb, limit):
    fields = info_fields(ok_text(run("info", gzip_bomb, "--max-size", limit)))
    assert fields["decompressed size"] == f"{(32 << 20) + 3} bytes"


def test_gzip_limit_counts_every_member(tmp_path, sample):
    raw = sample.to_nbt(compressed=False)
    path = tmp_path / "members.nbt"
    path.write_bytes(gzip.compress(raw[:10]) + b"\x00" * 4 + gzip.compress(raw[10:]))
    assert "gzip" in info_fields(ok_text(run("info", path, "--max-size", str(len(raw)))))["compression"]
    assert_clean_failure(run("info", path, "--max-size", str(len(raw) - 1)), "inflates past the limit")


@pytest.mark.parametrize("size", ["0", "-5", "12Q", "lots"])
def test_bad_sizes_are_usage_errors(tmp_path, size):
    proc = run("show", tmp_path / "x.nbt", "--max-size", size)
    assert proc.returncode == 2
    assert "--max-size" in proc.stderr.decode()


def with_notes(exc: BaseException, *notes: str) -> BaseException:
    for note in notes:
        exc.add_note(note)
    return exc


@pytest.mark.parametrize(
    "exc, text",
    [
        pytest.param(with_notes(NBTLoadError("bad length"), "in Level.Data"), "bad length; in Level.Data", id="one"),
        pytest.param(with_notes(NBTLoadError("x"), "a", "b"), "x; a; b", id="two"),
        pytest.param(with_notes(ValueError(), "only a note"), "ValueError: only a note", id="empty-message"),
        pytest.param(NBTLoadError("no notes"), "no notes", id="none"),
    ],
)
def test_error_lines_carry_the_exception_notes(exc, text):
    from quorin_nbt._cli.report import describe

    assert describe(exc) == text


def test_stdin_errors_name_stdin():
    assert_clean_failure(run("show", "-", stdin=b"\x0d\x00\x00"), "quorin-nbt: <stdin>: ")


# ---------------------------------------------------------------------------
# Usage


@pytest.mark.parametrize("command", [[], ["show"], ["convert"], ["info"], ["check"]])
def test_help_on_every_command(command):
    text = ok_text(run(*command, "--help"))
    assert text.startswith("usage: quorin-nbt")
    if command:
        assert f"quorin-nbt {command[0]}" in text


USAGE_ERRORS = [
    pytest.param([], id="no-command"),
    pytest.param(["show"], id="missing-file"),
    pytest.param(["show", "x", "--indent", "-1"], id="negative-indent"),
    pytest.param(["show", "x", "--compact", "--indent", "2"], id="compact-and-indent"),
    pytest.param(["convert", "a", "b", "--to", "yaml"], id="bad-format"),
    pytest.param(["frobnicate"], id="unknown-command"),
]


@pytest.mark.parametrize("args", USAGE_ERRORS)
def test_usage_errors_exit_2_without_traceback(args):
    proc = run(*args)
    err = proc.stderr.decode()
    assert proc.returncode == 2
    assert "Traceback" not in err
    assert err.splitlines()[-1].startswith("quorin-nbt: ")


def test_console_script_is_installed():
    script = Path(sys.executable).with_name("quorin-nbt")
    if not script.exists():
        pytest.skip("console script not installed next to this interpreter")
    proc = subprocess.run([str(script), "--version"], capture_output=True, env=CHILD_ENV, timeout=120)
    assert proc.returncode == 0
    assert proc.stdout.decode().startswith("quorin-nbt ")


# ---------------------------------------------------------------------------
# The shared corpus of real files


# Files whose first bytes look like plain NBT but which are damaged: the libnbt++ and
# Querz error samples, and small samples that end without the root compound's end marker.
CORPUS_BROKEN = {
    "libnbtpp__errortest_eof1",
    "libnbtpp__errortest_eof2",
    "libnbtpp__errortest_neg_length",
    "libnbtpp__errortest_noend",
    "QuerzNBT__max_depth_reached.dat",
    "nbtlib__new_file_gzipped_little.nbt",
    "nbtlib__new_structure.nbt",
    "nbtlib__demo.nbt",
    "nbtlib__demo_little.nbt",
    "nbtlib__new_file.nbt",
    "prismarine-nbt__emptyComp.nbt",
}


def corpus(data_dir: Corpus) -> list[tuple[Path, bool, bool, bool]]:
    """Every corpus file: whether it is a plain NBT document that must load, and, from the
    manifest, whether it is little-endian and starts with an 8-byte header."""
    out = []
    for row in data_dir.rows:
        order = row["byte_order"]
        plain = (
            row["compression"] in ("gzip", "none")
            and order.split(" ")[0] in ("big", "little", "either")
            and row["file"] not in CORPUS_BROKEN
        )
        out.append((data_dir / row["file"], plain, order.startswith("little"), "8-byte" in order))
    return out


# Printing and re-reading the largest files (a 30 MB schematic) costs seconds per run;
# show and convert cover the rest, check and info cover them all.
LARGE = 512 * 1024


def load_corpus_file(path: Path, little_endian: bool, header: bool) -> NamedTag:
    data = path.read_bytes()
    return load(data[8:] if header else data, little_endian=little_endian)


def test_corpus_show(data_dir):
    files = [f for f in corpus(data_dir) if f[0].stat().st_size <= LARGE]
    procs = run_many([["show", path] for path, *_ in files])
    problems = []
    for (path, plain, *_), proc in zip(files, procs):
        err = proc.stderr.decode("utf-8", errors="replace")
        if "Traceback" in err or proc.returncode not in (0, 1):
            problems.append(f"{path.name}: crashed ({proc.returncode}): {err[-300:]}")
        elif proc.returncode == 1:
            if plain:
                problems.append(f"{path.name}: should load: {err.strip()}")
            elif len(err.splitlines()) != 1 or not err.startswith(f"quorin-nbt: {path}: "):
                problems.append(f"{path.name}: unclear failure: {err!r}")
        else:
            text = proc.stdout.decode("utf-8")
            body = split_show(text)[1] if text.startswith("# name: ") else text
            try:
                from_snbt(body)
            except Exception as e:  # the printed text must read back, NaN and infinities aside
                if not re.search(r"\b-?(nan|inf)[fd]\b", body):
                    problems.append(f"{path.name}: output does not parse: {e}")
    assert not problems, "\n".join(problems)


def test_corpus_info(data_dir):
    files = [(p, plain) for p, plain, *_ in corpus(data_dir) if p.suffix != ".snbt"]
    procs = run_many([["info", path] for path, _ in files])
    problems = []
    for (path, plain), proc in zip(files, procs):
        err = proc.stderr.decode("utf-8", errors="replace")
        if proc.returncode == 0:
            fields = info_fields(proc.stdout.decode("utf-8"))
            if fields["file size"] != f"{path.stat().st_size} bytes":
                problems.append(f"{path.name}: wrong file size {fields['file size']}")
        elif plain or "Traceback" in err or len(err.splitlines()) != 1:
            problems.append(f"{path.name}: {proc.returncode}: {err.strip()}")
    assert not problems, "\n".join(problems)


def test_corpus_check_names_exactly_the_failures(data_dir):
    files = corpus(data_dir)
    proc = run("check", *data_dir.folders)
    err = proc.stderr.decode("utf-8", errors="replace")
    assert "Traceback" not in err
    failed = set(re.findall(r"^quorin-nbt: (.+?): (?!warning)", err, flags=re.M))
    must_load = {str(folder / p.name) for p, plain, *_ in files if plain for folder in data_dir.folders}
    assert not failed & must_load
    assert proc.returncode == (1 if failed else 0)
    total = sum(1 for folder in data_dir.folders for p in folder.rglob("*") if p.is_file())
    summary = proc.stdout.decode().splitlines()[-1]
    assert summary == f"checked {total} files: {total - len(failed)} ok, {len(failed)} failed"


def test_corpus_convert_round_trips(data_dir, tmp_path):
    files = [
        (p, load_corpus_file(p, le, hdr))
        for p, plain, le, hdr in corpus(data_dir)
        if plain and p.stat().st_size <= LARGE
    ]
    first = run_many([["convert", p, tmp_path / f"{p.name}.snbt"] for p, _ in files])
    problems, pending = [], []
    for (p, doc), proc in zip(files, first):
        if proc.returncode != 0:
            err = proc.stderr.decode("utf-8", errors="replace")
            if has_nonfinite(doc.tag) and "--lossy" in err:
                continue  # refused on purpose: NaN has no SNBT form
            problems.append(f"{p.name}: {err.strip()}")
        else:
            pending.append((p, doc))
    second = run_many(
        [["convert", tmp_path / f"{p.name}.snbt", tmp_path / f"{p.name}.nbt", "--name", doc.name]
         for p, doc in pending]
    )  # fmt: skip
    for (p, doc), proc in zip(pending, second):
        if proc.returncode != 0:
            problems.append(f"{p.name}: back to NBT: {proc.stderr.decode().strip()}")
        elif load(str(tmp_path / f"{p.name}.nbt")) != doc:
            problems.append(f"{p.name}: round trip changed the document")
    assert not problems, "\n".join(problems)


def has_nonfinite(tag) -> bool:
    if isinstance(tag, (FloatTag, DoubleTag)):
        return not math.isfinite(tag.py_float)
    if isinstance(tag, CompoundTag):
        return any(has_nonfinite(child) for child in tag.values())
    if isinstance(tag, ListTag):
        return any(has_nonfinite(child) for child in tag)
    return False
