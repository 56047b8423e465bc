"""Whole-file saves: the target holds the old document or the new one, never less."""

from __future__ import annotations

import errno
import os
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from quorin_nbt import CompoundTag, IntTag, LongArrayTag, NamedTag, StringTag, _files, load

OLD = NamedTag(CompoundTag({"v": StringTag("old")}), "doc")
NEW = NamedTag(CompoundTag({"v": StringTag("new"), "n": IntTag(2)}), "doc")


def leftovers(folder: Path) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.startswith(_files.TEMP_PREFIX))


@pytest.fixture
def target(tmp_path: Path) -> Path:
    path = tmp_path / "level.dat"
    OLD.save_to(str(path))
    return path


@pytest.fixture(params=["tmpfile", "named"])
def temp_kind(request, monkeypatch):
    """Both ways a temporary file is made: unnamed until complete (Linux), and named."""
    if request.param == "named":
        monkeypatch.setattr(_files, "_replace_via_tmpfile", lambda *args: False)
    return request.param


SAVES = {
    "NamedTag.save_to": lambda path: NEW.save_to(path),
    "tag.save_to": lambda path: NEW.tag.save_to(path, name="doc"),
    "pathlib target": lambda path: NEW.save_to(Path(path)),
}


@pytest.mark.parametrize("save", SAVES.values(), ids=SAVES.keys())
def test_save_replaces_the_file_and_leaves_no_temporary(target, temp_kind, save):
    save(str(target))
    assert load(str(target)) == NEW
    assert leftovers(target.parent) == []


@pytest.mark.parametrize(
    "interrupt",
    [KeyboardInterrupt, OSError(28, "No space left on device"), MemoryError],
    ids=["ctrl-c", "disk-full", "memory"],
)
def test_failed_write_keeps_the_old_file_and_removes_the_temporary(
    target, temp_kind, monkeypatch, interrupt
):
    before = target.read_bytes()

    def fail_part_way(fd, data):
        os.write(fd, bytes(data)[: len(data) // 2])
        raise interrupt

    monkeypatch.setattr(_files, "_write_all", fail_part_way)
    expected = interrupt if isinstance(interrupt, type) else type(interrupt)
    with pytest.raises(expected):
        NEW.save_to(str(target))
    assert target.read_bytes() == before
    assert leftovers(target.parent) == []


def test_file_size_limit_keeps_the_old_file(tmp_path):
    """A write that the OS cuts short (RLIMIT_FSIZE) used to leave a truncated file."""
    resource = pytest.importorskip("resource")
    del resource
    path = tmp_path / "big.dat"
    small = NamedTag(CompoundTag({"a": IntTag(1)}), "")
    small.save_to(str(path), compressed=False)
    before = path.read_bytes()
    script = textwrap.dedent(
        f"""
        import resource, signal
        from quorin_nbt import CompoundTag, LongArrayTag, NamedTag
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, resource.RLIM_INFINITY))
        big = NamedTag(CompoundTag({{"a": LongArrayTag(range(100_000))}}), "")
        try:
            big.save_to({str(path)!r}, compressed=False)
        except OSError as e:
            print("refused", e.errno)
        else:
            print("written")
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("refused"), proc.stdout
    assert path.read_bytes() == before
    assert leftovers(tmp_path) == []


def test_permission_bits_and_owner_are_kept(target, temp_kind):
    os.chmod(target, 0o640)
    NEW.save_to(str(target))
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640


def test_new_file_gets_the_umask_mode(tmp_path, temp_kind):
    old = os.umask(0o027)
    try:
        NEW.save_to(str(tmp_path / "new.dat"))
    finally:
        os.umask(old)
    assert stat.S_IMODE(os.stat(tmp_path / "new.dat").st_mode) == 0o640


def test_symbolic_link_is_followed_and_kept(target, temp_kind):
    link = target.parent / "link.dat"
    link.symlink_to(target.name)
    NEW.save_to(str(link))
    assert link.is_symlink()
    assert load(str(target)) == NEW


def test_streams_and_devices_are_written_directly(tmp_path):
    assert NEW.save_to(os.devnull) == NEW.to_nbt()
    assert stat.S_ISCHR(os.stat(os.devnull).st_mode)


class FullDisk:
    """A binary stream whose write fails as it does when the disk is full."""

    def write(self, data):
        raise OSError(errno.ENOSPC, "No space left on device")


@pytest.mark.parametrize(
    "save",
    [
        pytest.param(lambda stream: NEW.save_to(stream), id="NamedTag.save_to"),
        pytest.param(lambda stream: NEW.save_to(stream, compressed=False), id="NamedTag.save_to-uncompressed"),
        pytest.param(lambda stream: NEW.tag.save_to(stream, name="doc"), id="tag.save_to"),
        pytest.param(lambda stream: IntTag(5).save_to(filepath_or_buffer=stream), id="leaf.save_to-keyword"),
    ],
)
def test_a_failing_stream_write_raises_its_own_error(save):
    with pytest.raises(OSError) as caught:
        save(FullDisk())
    assert type(caught.value) is OSError and caught.value.errno == errno.ENOSPC


@pytest.mark.parametrize(
    "where, error",
    [("folder", IsADirectoryError), ("missing/level.dat", FileNotFoundError)],
)
def test_unwritable_targets_raise_the_usual_error(tmp_path, where, error):
    (tmp_path / "folder").mkdir()
    with pytest.raises(error):
        NEW.save_to(str(tmp_path / where))
    assert leftovers(tmp_path) == []


def test_sigkill_during_saves_loses_nothing(tmp_path):
    """A child saving two large documents in turn is killed at several moments."""
    path = tmp_path / "doc.dat"
    docs = [NamedTag(CompoundTag({"k": LongArrayTag([i] * 2_000_000)}), str(i)) for i in range(2)]
    docs[0].save_to(str(path), compressed=False)
    script = textwrap.dedent(
        f"""
        import sys
        from quorin_nbt import CompoundTag, LongArrayTag, NamedTag
        docs = [NamedTag(CompoundTag({{"k": LongArrayTag([i] * 2_000_000)}}), str(i)) for i in range(2)]
        print("ready", flush=True)
        i = 0
        while True:
            i ^= 1
            docs[i].save_to({str(path)!r}, compressed=False)
        """
    )
    for delay in (0.05, 0.13, 0.21, 0.34, 0.55):
        with subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE) as child:
            assert child.stdout.readline() == b"ready\n"
            try:
                child.wait(timeout=delay)
            except subprocess.TimeoutExpired:
                child.kill()
        assert load(str(path), compressed=False) in docs
