"""The command line on the format layer: the binary forms in and out (--format and the
options that override detection), several roots, bytes after the last root, files named
like region files that are none, what SNBT does not keep, and the corpus through
show, convert and check."""

from __future__ import annotations

import contextlib
import io
import math
import struct
import zlib

import pytest

from quorin_nbt import (
    ByteArrayTag,
    ByteTag,
    CompoundTag,
    DoubleTag,
    IntTag,
    ListTag,
    NamedTag,
    NBTFormat,
    StringTag,
    from_snbt,
    read,
    read_all,
    write,
)
from quorin_nbt._cli import main
from quorin_nbt._format import PRESETS
from quorin_nbt._textload import _parse_snbt_recursive
from test_cli import assert_clean_failure, has_nonfinite, info_fields, ok_text, run, run_many, sample_tag
from test_format import expected_bytes, nbt_rows


def cli(*args: object) -> tuple[int, bytes, str]:
    """Runs the command in this process: (exit status, stdout bytes, stderr text)."""
    out, err = io.BytesIO(), io.StringIO()
    stdout = io.TextIOWrapper(out, encoding="utf-8", write_through=True)
    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(err):
        code = main([str(a) for a in args])
    stdout.flush()
    return code, out.getvalue(), err.getvalue()


def roots_of(fmt: NBTFormat, count: int = 1) -> list[NamedTag]:
    """`count` roots in a form: the sample with every tag type, then small compounds."""
    tags = [sample_tag()] + [CompoundTag({"i": IntTag(i), "s": StringTag("caf\u00e9 \U0001f600")}) for i in range(1, count)]
    return [NamedTag(tag, f"root {i}" if fmt.named_root else "") for i, tag in enumerate(tags)]


def show_blocks(text: str) -> list[tuple[str, object]]:
    """(name line, parsed root) of each root that show printed, checking the blank line
    between them (SNBT strings may hold line breaks, so the text is parsed, not split)."""
    blocks, pos = [], 0
    while True:
        assert text.startswith("# name: ", pos), text[pos : pos + 80]
        eol = text.index("\n", pos)
        tag, end = _parse_snbt_recursive(text, eol + 1)
        assert text[end : end + 1] == "\n", text[end : end + 80]
        blocks.append((text[pos:eol], tag))
        pos = end + 1
        if pos == len(text):
            return blocks
        assert text[pos] == "\n", text[pos : pos + 80]
        pos += 1


# ---------------------------------------------------------------------------
# Each preset in and out


@pytest.mark.parametrize("preset", list(PRESETS))
def test_every_preset_is_read_detected_or_given(tmp_path, preset):
    fmt = PRESETS[preset]
    roots = roots_of(fmt)
    path = tmp_path / "doc.dat"
    write(roots, path, fmt)
    detected, given = run_many([["show", "--compact", path], ["show", "--compact", path, "--format", preset]])
    assert ok_text(detected) == ok_text(given)
    [(name_line, tag)] = show_blocks(ok_text(detected))
    assert name_line == ('# name: "root 0"' if fmt.named_root else "# name: none")
    assert tag == roots[0].tag
    fields = info_fields(ok_text(run("info", path)))
    assert fields["preset"] == preset
    assert fields["compression"] == fmt.compression


@pytest.mark.parametrize("preset", list(PRESETS))
def test_every_preset_is_written(tmp_path, preset):
    fmt = PRESETS[preset]
    text = tmp_path / "doc.snbt"
    text.write_text(sample_tag().to_snbt(), encoding="utf-8")
    out = tmp_path / "out.dat"
    ok_text(run("convert", text, out, "--format", preset))
    back = read(out)
    assert back.format == fmt
    assert back.tag == sample_tag()
    # Binary to binary into every form, from Java's.
    java = tmp_path / "java.dat"
    write(NamedTag(sample_tag(), ""), java)
    ok_text(run("convert", java, out, "--format", preset))
    assert read(out).format == fmt and read(out).tag == sample_tag()


OUTPUT_FORMS = [
    pytest.param([], NBTFormat.JAVA, id="default-java"),
    pytest.param(["--no-compress"], NBTFormat.JAVA.replace(compression="none"), id="no-compress"),
    pytest.param(["--little-endian"], NBTFormat.BEDROCK.replace(compression="gzip"), id="little-endian"),
    pytest.param(["--header"], NBTFormat.BEDROCK_LEVEL_DAT, id="header-is-bedrock-level-dat"),
    pytest.param(["--header-version", "9"], NBTFormat.BEDROCK_LEVEL_DAT.replace(bedrock_header=9), id="header-version"),
    pytest.param(["--format", "bedrock", "--compress"], NBTFormat.BEDROCK.replace(compression="gzip"), id="preset-gzip"),
    pytest.param(
        ["--format", "bedrock-level-dat", "--header-version", "8"],
        NBTFormat.BEDROCK_LEVEL_DAT.replace(bedrock_header=8),
        id="preset-version",
    ),
    pytest.param(["--format", "java", "--big-endian"], NBTFormat.JAVA, id="restated-byte-order"),
]


@pytest.mark.parametrize("options, expected", OUTPUT_FORMS)
def test_output_options_make_the_form_from_snbt(tmp_path, options, expected):
    text = tmp_path / "doc.snbt"
    text.write_text("{a: 1b}", encoding="utf-8")
    out = tmp_path / "out.dat"
    ok_text(run("convert", text, out, *options))
    assert read(out).format == expected


def test_bedrock_level_dat_from_snbt_has_its_header(tmp_path):
    text = tmp_path / "level.snbt"
    text.write_text('{LevelName: "My World", StorageVersion: 10}', encoding="utf-8")
    out = tmp_path / "level.dat"
    ok_text(run("convert", text, out, "--format", "bedrock-level-dat"))
    data = out.read_bytes()
    payload = write(NamedTag(from_snbt(text.read_text()), ""), format=NBTFormat.BEDROCK)
    assert data == struct.pack("<II", 10, len(payload)) + payload
    fields = info_fields(ok_text(run("info", out)))
    assert fields["header"] == "8 bytes, storage version 10"
    assert fields["decompressed size"] == f"{len(payload)} bytes"


BINARY_TO_BINARY = [
    pytest.param(NBTFormat.BEDROCK_LEVEL_DAT.replace(bedrock_header=9), [], None, id="level-dat-kept"),
    pytest.param(NBTFormat.BEDROCK_NETWORK, [], None, id="varint-kept"),
    pytest.param(NBTFormat.JAVA_NETWORK, [], None, id="nameless-kept"),
    pytest.param(NBTFormat.JAVA, ["--no-compress"], NBTFormat.JAVA.replace(compression="none"), id="no-compress"),
    pytest.param(
        NBTFormat.BEDROCK_NETWORK, ["--big-endian"], NBTFormat(compression="none"), id="big-endian-drops-varint"
    ),
    pytest.param(
        NBTFormat.BEDROCK_LEVEL_DAT.replace(bedrock_header=9),
        ["--header-version", "11"],
        NBTFormat.BEDROCK_LEVEL_DAT.replace(bedrock_header=11),
        id="new-version",
    ),
    pytest.param(NBTFormat.BEDROCK, ["--header"], NBTFormat.BEDROCK_LEVEL_DAT, id="header-added"),
]


@pytest.mark.parametrize("source, options, expected", BINARY_TO_BINARY)
def test_binary_to_binary_keeps_the_detected_form_unless_told(tmp_path, source, options, expected):
    roots = roots_of(source, 2)
    src = tmp_path / "in.dat"
    write(roots, src, source)
    out = tmp_path / "out.dat"
    ok_text(run("convert", src, out, *options))
    if expected is None:
        assert out.read_bytes() == src.read_bytes()
    back = read_all(out)
    assert back[0].format == (expected or source)
    assert [(r.name, r.tag) for r in back] == [(r.name, r.tag) for r in roots]


def test_zlib_input_reads_everywhere_and_stays_zlib(tmp_path):
    doc = NamedTag(sample_tag(), "z")
    src = tmp_path / "chunk.dat"
    src.write_bytes(zlib.compress(doc.to_nbt(compressed=False)))
    show, info, check = run_many([["show", "--compact", src], ["info", src], ["check", "-v", src]])
    assert show_blocks(ok_text(show)) == [('# name: "z"', doc.tag)]
    assert info_fields(ok_text(info))["compression"] == "zlib"
    assert f"ok: {src} (zlib, big-endian)" in ok_text(check)
    out = tmp_path / "copy.dat"
    ok_text(run("convert", src, out))
    assert zlib.decompress(out.read_bytes()) == doc.to_nbt(compressed=False)


# ---------------------------------------------------------------------------
# Form options overriding detection


def test_options_override_what_detection_would_take(tmp_path):
    # Bytes after the root defeat detection; the options still name the form.
    little = write(NamedTag(sample_tag(), "le"), format=NBTFormat.BEDROCK)
    path = tmp_path / "le.dat"
    path.write_bytes(little + b"\xff\xff")
    for options in (["--little-endian"], ["--format", "bedrock"], []):
        proc = run("show", "--compact", path, *options)
        assert show_blocks(ok_text(proc)) == [('# name: "le"', sample_tag())], options
        assert "2 bytes after the root tag were not read" in proc.stderr.decode()
    line = assert_clean_failure(run("show", path, "--big-endian"), "not valid NBT", "(reading as uncompressed, big-endian, modified UTF-8)")
    assert line.startswith(f"quorin-nbt: {path}: ")


@pytest.mark.parametrize(
    "options, message",
    [
        (["--format", "java"], "--format applies to binary input only"),
        (["--header"], "--header applies to binary input only"),
        (["--format", "bedrock-level-dat", "--header"], "--format and --header apply to binary input only"),
    ],
)
def test_form_options_refuse_snbt_input(tmp_path, options, message):
    path = tmp_path / "doc.snbt"
    path.write_text("{a: 1b}", encoding="utf-8")
    assert assert_clean_failure(run("show", path, *options)) == f"quorin-nbt: {path}: {message}"


def test_header_option_reads_a_level_dat_after_its_header(tmp_path):
    payload = write(NamedTag(sample_tag(), ""), format=NBTFormat.BEDROCK)
    path = tmp_path / "level.dat"
    path.write_bytes(struct.pack("<II", 9, len(payload)) + payload)
    for options in (["--header"], ["--header", "--little-endian"], ["--format", "bedrock-level-dat"]):
        fields = info_fields(ok_text(run("info", path, *options)))
        assert fields["header"] == "8 bytes, storage version 9", options
        assert fields["preset"] == "bedrock-level-dat"


CONFLICTS = [
    pytest.param(["show", "f", "--format", "java", "--little-endian"], "--little-endian contradicts --format java",
                 id="show-byte-order"),
    pytest.param(["info", "f", "--format", "bedrock", "--big-endian"], "--big-endian contradicts --format bedrock",
                 id="info-byte-order"),
    pytest.param(["check", "f", "--format", "bedrock-network", "--big-endian"],
                 "--big-endian contradicts --format bedrock-network (little-endian varint)", id="check-varint"),
    pytest.param(["show", "f", "--format", "java", "--header"], "--header contradicts --format java", id="header"),
    pytest.param(["convert", "a", "b", "--format", "bedrock", "--header-version", "3"],
                 "--header-version contradicts --format bedrock", id="header-version"),
    pytest.param(["convert", "a", "b", "--format", "java-network", "--name", "x"],
                 "--name contradicts --format java-network", id="nameless-name"),
    pytest.param(["convert", "a", "b", "--little-endian", "--big-endian"], "not allowed with argument",
                 id="both-orders"),
    pytest.param(["show", "f", "--format", "pocket"], "invalid choice: 'pocket'", id="unknown-preset"),
    pytest.param(["convert", "a", "b", "--header-version", "4294967296"], "must be at most 4294967295",
                 id="version-range"),
]  # fmt: skip


@pytest.mark.parametrize("args, message", CONFLICTS)
def test_conflicting_options_are_usage_errors(tmp_path, args, message):
    # The files do not exist: the command line is refused before anything is read.
    proc = run(*args, cwd=tmp_path)
    err = proc.stderr.decode()
    assert proc.returncode == 2, err
    assert err.startswith("usage: quorin-nbt "), err
    assert err.splitlines()[-1].startswith("quorin-nbt: ") and message in err.splitlines()[-1], err


# ---------------------------------------------------------------------------
# Several roots


@pytest.fixture
def three_roots(tmp_path):
    roots = roots_of(NBTFormat.JAVA, 3)
    path = tmp_path / "stream.dat"
    write(roots, path)
    return path, roots


def test_show_prints_every_root_with_its_name(three_roots):
    path, roots = three_roots
    expected = [(f'# name: "root {i}"', r.tag) for i, r in enumerate(roots)]
    compact, indented = run_many([["show", "--compact", path], ["show", path]])
    assert show_blocks(ok_text(compact)) == expected
    assert show_blocks(ok_text(indented)) == expected


def test_several_roots_round_trip_through_snbt(three_roots, tmp_path):
    path, roots = three_roots
    text = tmp_path / "stream.snbt"
    proc = run("convert", path, text)
    ok_text(proc)
    # Plain SNBT documents one after another; the notes went to stderr.
    assert text.read_text(encoding="utf-8") == "".join(r.tag.to_snbt(indent=2) + "\n" for r in roots)
    back = tmp_path / "back.dat"
    ok_text(run("convert", text, back))
    assert [(r.name, r.tag) for r in read_all(back)] == [("", r.tag) for r in roots]
    check = ok_text(run("check", "-v", text, path, back))
    assert f"ok: {text} (SNBT, 3 documents)" in check
    assert f"ok: {path} (gzip, big-endian, 3 roots)" in check
    # SNBT to SNBT keeps them apart too, compact: one per line.
    compact = tmp_path / "compact.snbt"
    ok_text(run("convert", text, compact, "--compact"))
    assert compact.read_text(encoding="utf-8") == "".join(r.tag.to_snbt() + "\n" for r in roots)


SNBT_DOCUMENTS = [
    pytest.param("{a: 1b}\n{b: 2b}", 2, id="next-line"),
    pytest.param("{a: 1b}\n\n   [1, 2]\n", 2, id="blank-lines-and-indent"),
    pytest.param("{a: 1b}\r\n5\r\n", 2, id="crlf-scalar"),
    pytest.param("\ufeff{a: 1b}\n", 1, id="bom-one"),
]


@pytest.mark.parametrize("text, count", SNBT_DOCUMENTS)
def test_snbt_documents_each_on_a_new_line(tmp_path, text, count):
    path = tmp_path / "docs.snbt"
    path.write_bytes(text.encode("utf-8"))
    out = ok_text(run("check", "-v", path))
    assert ("(SNBT)" if count == 1 else f"(SNBT, {count} documents)") in out


SNBT_GARBAGE = [
    pytest.param("{a: 1b} {b: 2b}", "(line 1, column 9)", id="same-line"),
    pytest.param("{a: 1b}\n}", "(line 2, column 1)", id="closing-brace"),
    pytest.param("{a: 1b}\n{b: 2b}\n{c:", "(line 3, column 1)", id="cut-third"),
    pytest.param("{a: 1b}\n[1, 2] x", "(line 2, column 8)", id="after-second"),
]


@pytest.mark.parametrize("text, where", SNBT_GARBAGE)
def test_text_after_a_value_is_still_an_error(tmp_path, text, where):
    path = tmp_path / "bad.snbt"
    path.write_text(text, encoding="utf-8")
    procs = run_many([["show", path], ["convert", path, tmp_path / "out.dat"]])
    for proc in procs:
        assert_clean_failure(proc, f"{path}: not valid SNBT: unexpected text after the value {where}")
    assert not (tmp_path / "out.dat").exists()


# ---------------------------------------------------------------------------
# Bytes after the last root


@pytest.mark.parametrize("count", [1, 2], ids=["one-root", "two-roots"])
def test_trailing_bytes_fail_check_unless_lenient(tmp_path, count):
    roots = roots_of(NBTFormat.JAVA, count)
    body = write(roots, format=NBTFormat.JAVA.replace(compression="none"))
    path = tmp_path / "doc.dat"
    path.write_bytes(body + b"\x00junk")
    word = "root tag" if count == 1 else "last root tag"
    strict, lenient, quiet = run_many([["check", path], ["check", "-v", "--lenient", path], ["check", "--lenient", path]])
    assert strict.returncode == 1
    assert strict.stderr.decode() == (
        f"quorin-nbt: {path}: 5 bytes after the {word} were not read "
        f"(the {word} ends at byte {len(body)} of {len(body) + 5}); --lenient accepts them\n"
    )
    assert strict.stdout.decode() == "checked 1 file: 0 ok, 1 failed\n"
    assert f"ok: {path} (none, big-endian{', 2 roots' if count > 1 else ''}; 5 bytes after the {word} accepted)" in ok_text(
        lenient
    )
    assert (ok_text(quiet), quiet.stderr) == ("checked 1 file: 1 ok, 0 failed\n", b"")
    # show and info keep reading such a file, with a warning or a line.
    fields = info_fields(ok_text(run("info", path)))
    assert fields["trailing data"] == f"5 bytes after the {word}"


def two_readings(big_length: int, little_length: int) -> bytes:
    """One root in either byte order, each ending at its own place, then a 0xff. The root's
    name is 257 bytes in either order; its byte array's name length reads as 1 in big-endian
    and 256 in little-endian, so the array's length (`big_length`, `little_length`) comes
    from other bytes in each. Where one reading ends, the next byte (an "x") starts no root."""
    data = bytearray(b"x" * 1024)
    data[:268] = b"\x0a\x01\x01" + b"n" * 257 + b"\x07\x00\x01a" + struct.pack(">i", big_length)
    data[268 + big_length] = 0  # the big-endian root's end
    data[519:523] = struct.pack("<i", little_length)
    data[523 + little_length] = 0  # the little-endian root's end
    end = max(269 + big_length, 524 + little_length)
    data[end] = 0xFF
    return bytes(data[: end + 1])


# (bytes, the form read, bytes left after its root)
NEITHER_ORDER_READS_TO_THE_END = [
    pytest.param(b"\x0a\x01\x01" + b"n" * 257 + b"\x00\xff\xff", "big-endian", 2, id="same-end"),
    pytest.param(two_readings(512, 10), "big-endian", 1, id="big-endian-reads-further"),
    pytest.param(two_readings(300, 100), "little-endian", 1, id="little-endian-reads-further"),
]


@pytest.mark.parametrize("data, form, left", NEITHER_ORDER_READS_TO_THE_END)
def test_with_bytes_left_in_either_order_the_further_reading_wins_and_big_endian_on_a_tie(tmp_path, data, form, left):
    path = tmp_path / "doc.dat"
    path.write_bytes(data)
    code, out, err = cli("check", "-v", "--lenient", path)
    assert (code, err) == (0, "")
    assert f"ok: {path} (none, {form}; {left} bytes after the root tag accepted)" in out.decode()


def test_bytes_matching_no_form_name_what_was_tried(tmp_path):
    path = tmp_path / "noise.dat"
    path.write_bytes(b"\x0a\xff\xff\xff\xff")
    line = assert_clean_failure(run("check", path), "not valid NBT: the data is NBT in no known form; tried big-endian")
    for form in ("little-endian:", "little-endian varint:"):
        assert form in line


# ---------------------------------------------------------------------------
# Files named like region files


@pytest.fixture
def gzipped_mca(tmp_path):
    path = tmp_path / "r.0.0.mca"
    write(NamedTag(CompoundTag({"a": ByteTag(1)}), "lvl"), path)
    return path


MISFIT = "not a region file: an NBT document (gzip, big-endian, modified UTF-8); read it as a plain document with --format java"


@pytest.mark.parametrize(
    "args", [["show"], ["show", "--chunk", "0,0"], ["info"], ["check"]], ids=["show", "show-chunk", "info", "check"]
)
def test_a_gzipped_document_named_mca_gets_one_line(gzipped_mca, args):
    proc = run(args[0], gzipped_mca, *args[1:])
    assert assert_clean_failure(proc) == f"quorin-nbt: {gzipped_mca}: {MISFIT}"


def test_a_misnamed_document_reads_with_format(gzipped_mca):
    show, check = run_many([["show", "--compact", gzipped_mca, "--format", "java"], ["check", "-v", gzipped_mca, "--format", "java"]])
    assert ok_text(show) == '# name: "lvl"\n{a: 1b}\n'
    assert f"ok: {gzipped_mca} (gzip, big-endian)" in ok_text(check)


NO_TABLE = "its header is no table of chunk locations (no entry locates a chunk in the file)"


@pytest.mark.parametrize(
    "content, message",
    [
        pytest.param(b"\xff" * 9000, NO_TABLE, id="no-table"),
        pytest.param(b"hello world " * 1000, NO_TABLE, id="text"),
        pytest.param(write(NamedTag(ByteArrayTag(bytes(9000)), "big"), format=NBTFormat.JAVA.replace(compression="none")),
                     "an NBT document (uncompressed, big-endian, modified UTF-8); read it as a plain document with "
                     "--format java", id="raw-document"),
    ],
)  # fmt: skip
def test_what_is_no_region_table_gets_one_line(tmp_path, content, message):
    path = tmp_path / "r.1.1.mca"
    path.write_bytes(content)
    assert assert_clean_failure(run("check", path)) == f"quorin-nbt: {path}: not a region file: {message}"


def test_real_region_files_keep_their_chunk_reports(tmp_path, data_dir):
    # Cut after its header: every entry points past the end, but the table is one.
    path = tmp_path / "r.2.2.mca"
    path.write_bytes((data_dir / "QuerzNBT__r.2.2.mca").read_bytes()[:8192])
    proc = run("check", path)
    lines = proc.stderr.decode().splitlines()
    assert proc.returncode == 1 and len(lines) == 3
    assert all("location points past the end of the file" in line for line in lines)
    # A hand-made region file with many broken entries and some good ones.
    proc = run("check", data_dir / "twoolieNBT__regiontest.mca")
    assert "not a region file" not in proc.stderr.decode()
    assert proc.stderr.decode().count("chunk (") > 5


# ---------------------------------------------------------------------------
# What SNBT does not keep: notes on stderr


NOTES = [
    pytest.param(NamedTag(CompoundTag({"a": ByteTag(1)}), ""), [], id="nothing-lost"),
    pytest.param(
        NamedTag(CompoundTag({"a": ByteTag(1)}), "My World"),
        ['note: the root name "My World" is not kept in SNBT; --name \'My World\' restores it when converting back'],
        id="root-name",
    ),
    pytest.param(
        NamedTag(CompoundTag({"Items": ListTag(element_tag_id=10), "x": ListTag([ListTag(element_tag_id=3)])}), ""),
        ["note: SNBT keeps no element type for an empty list (at Items, and 1 more); it reads back as an empty list of End"],
        id="empty-lists",
    ),
]


@pytest.mark.parametrize("doc, notes", NOTES)
def test_convert_to_snbt_says_what_is_not_kept(tmp_path, doc, notes):
    src = tmp_path / "in.dat"
    write(doc, src)
    out = tmp_path / "out.snbt"
    proc = run("convert", src, out)
    ok_text(proc)
    assert proc.stderr.decode().splitlines() == [f"quorin-nbt: {src}: {note}" for note in notes]
    assert from_snbt(out.read_text(encoding="utf-8")) == doc.tag
    # The hint works: converting back with --name gives the root back.
    if doc.name:
        back = tmp_path / "back.dat"
        ok_text(run("convert", out, back, "--name", doc.name))
        assert read(back).name == doc.name


def test_several_roots_are_noted_with_their_names(three_roots, tmp_path):
    path, _ = three_roots
    proc = run("convert", path, tmp_path / "out.snbt")
    ok_text(proc)
    assert proc.stderr.decode().splitlines() == [
        f'quorin-nbt: {path}: note: the root names are not kept in SNBT ("root 0", "root 1", "root 2"); '
        'converting back names every root by --name NAME (default "")',
        f"quorin-nbt: {path}: note: the 3 roots are written as 3 SNBT documents one after another, each "
        "starting on a new line; converting the file back gives the 3 roots",
    ]


def test_nan_is_refused_in_any_root(tmp_path):
    roots = [NamedTag(CompoundTag(), ""), NamedTag(CompoundTag({"d": DoubleTag(math.nan)}), "")]
    src = tmp_path / "in.dat"
    write(roots, src)
    assert_clean_failure(run("convert", src, tmp_path / "out.snbt"), "DoubleTag nan at root 2, d has no SNBT form")


# ---------------------------------------------------------------------------
# The corpus: every NBT file through show, convert both ways and check


def back_options(fmt: NBTFormat) -> list[str]:
    """The options that write a document in `fmt` again."""
    from quorin_nbt._cli.documents import preset_of

    preset = preset_of(fmt)
    option = ["--format", preset] if preset else ["--little-endian" if fmt.little_endian else "--big-endian"]
    return option + (["--compress"] if fmt.compression == "gzip" else ["--no-compress"])


@pytest.mark.parametrize("row", list(nbt_rows()))
def test_corpus_through_the_cli(data_dir, tmp_path, row):
    path = data_dir / row["file"]
    roots = read_all(path)
    lossy = any(has_nonfinite(r.tag) for r in roots)

    code, out, err = cli("check", path)
    assert (code, err) == (0, ""), err

    code, out, err = cli("show", "--compact", path)
    assert (code, err) == (0, ""), err
    if lossy:  # NaN prints as nand, which reads back as no number
        assert out.startswith(b"# name: ")
    else:
        assert [tag for _, tag in show_blocks(out.decode("utf-8"))] == [r.tag for r in roots]

    copy = tmp_path / "copy.dat"
    code, out, err = cli("convert", path, copy)
    assert code == 0, err
    assert expected_bytes(copy.read_bytes(), roots[0].format.compression) == expected_bytes(
        path.read_bytes(), row["compression"]
    )

    text = tmp_path / "doc.snbt"
    code, out, err = cli("convert", path, text)
    if lossy:
        assert code == 1 and "--lossy" in err
        return
    assert code == 0, err
    back = tmp_path / "back.dat"
    names = ["--name", roots[0].name] if len(roots) == 1 and roots[0].format.named_root else []
    code, out, err = cli("convert", text, back, *back_options(roots[0].format), *names)
    assert (code, err) == (0, ""), err
    again = read_all(back)
    assert [r.tag for r in again] == [r.tag for r in roots]
    if names:
        assert again[0].name == roots[0].name
