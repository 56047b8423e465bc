"""`view`: one binary document read as `read` reads it (the same sources, forms,
detection and inflation bound), then checked and indexed by `_view` instead of loaded.

Malformed data fails when the view is made. The index pass checks the structure alone;
on a fault, the loader is run on the same bytes so that the error is the loader's own
(class, message, ``offset``, ``path``). String contents are decoded when read: a string
the decoder refuses raises its UnicodeDecodeError there, and from `to_tag`.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence

from . import _view
from ._errors import NBTLoadError
from ._format import DEFAULT_MAX_DECOMPRESSED_SIZE, NBTFormat, Source, _document, _load_roots
from ._view import CompoundView, ListView, ValueView

__all__ = ["CompoundView", "ListView", "ValueView", "view"]

Mapping.register(CompoundView)
Sequence.register(ListView)


def _index(body: bytes, fmt: NBTFormat, offset: int) -> CompoundView | ListView | ValueView:
    try:
        root, end = _view.index(body, offset, fmt.little_endian, fmt.named_root, fmt.string_decoder)
    except (NBTLoadError, UnicodeDecodeError) as exc:
        # The loader words and places its errors; it is asked only once the data is
        # known to be bad, and it fails on it too (else the index's own error stands).
        # A UnicodeDecodeError here is the root's name, the one string decoded at once.
        try:
            _load_roots(body, fmt, offset, True)
        except NBTLoadError as loaded:
            raise loaded from None
        raise exc from None
    if end != len(body):
        raise _trailing(body, end)
    return root


def _trailing(body: bytes, end: int) -> NBTLoadError:
    # In read's words, as the other errors are.
    return NBTLoadError(
        f"{len(body) - end} bytes follow the root tag, which ends at byte {end}; "
        "read_all reads a document of several roots"
    )


def view(
    source: Source,
    format: NBTFormat | str | None = None,
    *,
    max_decompressed_size: int | None = DEFAULT_MAX_DECOMPRESSED_SIZE,
) -> CompoundView | ListView | ValueView:
    """A read-only view of the one root tag of a binary NBT document, making no tags.

    `source`, `format` and `max_decompressed_size` are those of `read`. The document is
    checked in full (every length, the depth limit) and its containers indexed in one
    native pass; values are then read from the bytes when asked for. A compound root
    gives a `CompoundView`, a list a `ListView`, anything else a `ValueView`; the root's
    name is ``.name``. Views hold the document's bytes (a copy of a bytearray or other
    mutable input), so they stay valid whatever happens to the source. Raises
    NBTLoadError for malformed data, as `read` does.

    What views give: numbers and strings as plain ``int``, ``float`` and ``str``
    (``tag_id_of`` and ``element_id`` tell a ByteTag from an IntTag), arrays as
    read-only numpy arrays over the document's bytes in their own byte order (a
    big-endian dtype for Java data: no copy), containers as further views; `to_tag`
    builds the tags of a subtree as a load does. Paths (`Path`, its text or a tuple of
    its steps) reach deep values in one call, as on tags: ``find_path(path)`` is
    ``Path.get`` (every match, in document order), ``get_path(path)`` is
    ``Path.get_one`` (the one match; KeyError or IndexError naming the step that
    reached nothing, ValueError for several); both give values and views, not tags.
    Strings are decoded when read: one the decoder refuses raises UnicodeDecodeError
    then (where `read` fails at once). Views refuse pickling (pickle ``to_tag()``).
    Documents of 4 GiB or more are refused (ValueError). With `format` given, the bytes
    are walked once; detection walks them once more.

    The network (varint) form is transcoded to plain little-endian NBT first; byte
    offsets of errors then count in that form, as for `read`.
    """
    body, fmt, offset = _document(source, format, max_decompressed_size)
    if fmt.varint:
        from . import _walk

        plain, end = _walk.varint_to_little(body, fmt.named_root, offset)
        if end != len(body):
            raise _trailing(body, end)
        return _index(plain, fmt.replace(varint=False), 0)
    return _index(body, fmt, offset)
