"""Whole-file writes that never leave a half-written file.

`write_atomic` writes the new content to a temporary file in the target's folder,
flushes and fsyncs it, and renames it over the target, so a reader (or the next run
after a crash, a full disk or a kill) finds either the old content or the new one,
never a mix and never nothing. On Linux the temporary file has no name until its
content is complete (``O_TMPFILE``), so even a SIGKILL part way leaves nothing behind;
elsewhere a named temporary file is removed on every failure we can see.
"""

from __future__ import annotations

import errno
import os
import stat
import sys
from typing import Union

__all__ = ["write_atomic"]

PathLike = Union[str, "os.PathLike[str]"]
TEMP_PREFIX = ".quorin-nbt-"
TEMP_SUFFIX = ".tmp"


def _fsync_folder(folder: str) -> None:
    """Makes a rename in `folder` durable (POSIX); a no-op where folders cannot be opened."""
    if sys.platform == "win32":
        return
    try:
        fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return
    try:
        _fsync_folder_fd(fd)
    finally:
        os.close(fd)


def _fsync_folder_fd(fd: int) -> None:
    try:
        os.fsync(fd)
    except OSError:
        pass  # some file systems refuse fsync on a folder; the rename itself is done


def _write_all(fd: int, data: bytes | bytearray | memoryview) -> None:
    view = memoryview(data).cast("B")
    while view:
        view = view[os.write(fd, view) :]


def _create_mode(existing: os.stat_result | None) -> int:
    """The mode to create the temporary file with: a new target gets 0o666 under the
    umask, applied by the kernel (reading the umask would change it for every thread);
    a replacement starts private and takes the old file's bits in `_make_durable`."""
    return 0o600 if existing is not None else 0o666


def _make_durable(fd: int, existing: os.stat_result | None) -> None:
    """Gives the finished temporary file the old file's permission bits (and owner, where
    we may: as root, or the same owner) and syncs it to disk."""
    if existing is not None:
        if hasattr(os, "fchmod"):
            os.fchmod(fd, stat.S_IMODE(existing.st_mode))
        if hasattr(os, "fchown"):
            try:
                os.fchown(fd, existing.st_uid, existing.st_gid)
            except OSError:
                pass
    os.fsync(fd)


def _replace_via_tmpfile(
    folder: str, target: str, data: bytes, existing: os.stat_result | None, prefix: str
) -> bool:
    """The Linux path: an unnamed file gets a name only once its content is durable.

    Returns False when the folder's file system has no O_TMPFILE, so the caller falls
    back to a named temporary file.
    """
    flag = getattr(os, "O_TMPFILE", 0)
    if not flag or not os.path.isdir("/proc/self/fd"):
        return False
    try:
        fd = os.open(folder, flag | os.O_WRONLY | getattr(os, "O_CLOEXEC", 0), _create_mode(existing))
    except OSError as e:
        if e.errno in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL, errno.ENOENT):
            return False  # no O_TMPFILE here (EISDIR: a kernel that predates it)
        raise
    name = None
    folder_fd = -1
    try:
        _write_all(fd, data)
        _make_durable(fd, existing)
        folder_fd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        for attempt in range(100):
            name = _temp_name(prefix, attempt)
            try:
                # A dir_fd makes os.link use linkat(AT_SYMLINK_FOLLOW), which gives the
                # open file itself a name (plain link() would link the /proc entry).
                os.link(f"/proc/self/fd/{fd}", name, dst_dir_fd=folder_fd)
                break
            except FileExistsError:
                name = None
        else:
            raise FileExistsError(errno.EEXIST, "no free temporary name", folder)
        os.replace(name, target, src_dir_fd=folder_fd)
        name = None
        _fsync_folder_fd(folder_fd)
    finally:
        os.close(fd)
        if name is not None:
            _unlink_quietly(os.path.join(folder, name))
        if folder_fd >= 0:
            os.close(folder_fd)
    return True


def _temp_name(prefix: str, attempt: int) -> str:
    return f"{prefix}{os.getpid()}-{attempt}-{os.urandom(4).hex()}{TEMP_SUFFIX}"


def _replace_via_named_temp(
    folder: str, target: str, data: bytes, existing: os.stat_result | None, prefix: str
) -> None:
    name = None
    fd = -1
    try:
        for attempt in range(100):
            # The name is chosen before the file exists, so an interrupt at any point
            # below still knows what to remove.
            name = os.path.join(folder, _temp_name(prefix, attempt))
            try:
                fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
                             | getattr(os, "O_CLOEXEC", 0), _create_mode(existing))
                break
            except FileExistsError:
                name = None
        else:
            raise FileExistsError(errno.EEXIST, "no free temporary name", folder)
        _write_all(fd, data)
        _make_durable(fd, existing)
        os.close(fd)
        fd = -1
        if existing is not None and not hasattr(os, "fchmod"):
            os.chmod(name, stat.S_IMODE(existing.st_mode))
        os.replace(name, target)
        name = None
    finally:
        if fd >= 0:
            os.close(fd)
        if name is not None:
            _unlink_quietly(name)


def _unlink_quietly(name: str) -> None:
    try:
        os.unlink(name)
    except OSError:
        pass


def _write_in_place(path: PathLike, data: bytes) -> None:
    with open(path, "wb") as f:
        f.write(data)
        f.flush()
        try:
            os.fsync(f.fileno())
        except OSError:
            pass  # a device or pipe: nothing to make durable


def write_atomic(path: PathLike, data: bytes, *, temp_prefix: str = TEMP_PREFIX) -> None:
    """Replaces the file at `path` by `data`, whole or not at all.

    A symbolic link is followed: the file it names is replaced, not the link. The new
    file keeps the old one's permission bits (and owner, where allowed); a new file
    gets the usual mode under the umask. A target that exists but is not a regular
    file (a device, a pipe) is written directly, as `open(path, "wb")` would; so is a
    file whose folder refuses new files while the file itself is writable. Errors
    are the OSError the failing step raised; the old file is then untouched and no
    temporary file is left. Temporary files are named `temp_prefix` + a unique part +
    ".tmp", in the target's folder. Replacing gives the path a new file: other hard links to
    the old one keep the old content.
    """
    target = os.path.realpath(os.fspath(path))
    try:
        existing: os.stat_result | None = os.stat(target)
    except FileNotFoundError:
        existing = None
    if existing is not None:
        if stat.S_ISDIR(existing.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), os.fspath(path))
        if not stat.S_ISREG(existing.st_mode):
            _write_in_place(path, data)
            return
        if not os.access(target, os.W_OK):
            # open(path, "wb") would refuse: a rename must not get round that.
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES), os.fspath(path))
    folder = os.path.dirname(target) or "."
    if not os.path.isdir(folder):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), os.fspath(path))
    try:
        if not _replace_via_tmpfile(folder, target, data, existing, temp_prefix):
            _replace_via_named_temp(folder, target, data, existing, temp_prefix)
            _fsync_folder(folder)
    except PermissionError:
        # A read-only folder holding a writable file: no temporary file can go there.
        if existing is None or os.access(folder, os.W_OK):
            raise
        _write_in_place(target, data)
