"""The libraries under measurement, behind one small adapter interface.

Each adapter offers some of the operations below; an operation it does not
offer is ``None`` and shows as "—" in the tables. Every adapter works on bytes
in memory (no files), so all libraries pay for the same things.

    load(raw, little_endian) -> doc        parse uncompressed NBT
    load_gz(gz, little_endian) -> doc      parse gzip-wrapped NBT
    save(doc, little_endian) -> bytes      write uncompressed NBT
    save_gz(doc, little_endian) -> bytes   write gzip-wrapped NBT
    root(doc) -> tree                      the root tag of a loaded document
    snbt(tree) / snbt_indent(tree) -> str  SNBT, compact and indented by 2
    parse_snbt(text) -> tree
    snbt_1215(tree) / parse_snbt_1215(text)  the same in the game's 1.21.5 grammar
    deepcopy(tree) -> tree
    equal(a, b) -> bool                    value equality of two trees

Where a peer has no gzip path of its own it gets the standard library's
(`gzip.GzipFile` at level 6 around its stream reader/writer), which is what
its users would write.
"""

from __future__ import annotations

import copy
import gzip
import importlib
import importlib.metadata
import io
from dataclasses import dataclass, field
from typing import Any, Callable, Optional

OPS = ("load", "load_gz", "save", "save_gz", "snbt", "snbt_indent", "parse_snbt", "parse_snbt_1215", "deepcopy",
       "equal")

GZIP_LEVEL = 6


@dataclass
class Impl:
    name: str
    dist: str  # distribution name for the version column
    version: str = ""
    status: str = "ok"
    little_endian: bool = True  # offers the little-endian byte order
    # op -> largest document (bytes of NBT) it is given: for ops whose time grows
    # faster than the input, so that one call cannot run for many minutes
    caps: dict[str, int] = field(default_factory=dict)
    load: Optional[Callable] = None
    load_gz: Optional[Callable] = None
    save: Optional[Callable] = None
    save_gz: Optional[Callable] = None
    root: Callable[[Any], Any] = lambda doc: doc
    snbt: Optional[Callable] = None
    snbt_indent: Optional[Callable] = None
    parse_snbt: Optional[Callable] = None
    # SNBT of the game's 1.21.5 grammar: printed and read (quorin_nbt only)
    snbt_1215: Optional[Callable] = None
    parse_snbt_1215: Optional[Callable] = None
    deepcopy: Optional[Callable] = None
    equal: Optional[Callable] = None
    notes: list[str] = field(default_factory=list)

    @property
    def available(self) -> bool:
        return self.status == "ok"


def _version(dist: str) -> str:
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "?"


def _gunzip_stream(gz: bytes):
    return gzip.GzipFile(fileobj=io.BytesIO(gz), mode="rb")


def _gzip_write(write: Callable[[Any], None]) -> bytes:
    buf = io.BytesIO()
    with gzip.GzipFile(fileobj=buf, mode="wb", compresslevel=GZIP_LEVEL, mtime=0) as f:
        write(f)
    return buf.getvalue()


# ----------------------------------------------------------------- ours

def ours() -> Impl:
    impl = Impl("quorin_nbt", "quorin_nbt")
    try:
        q = importlib.import_module("quorin_nbt")
    except Exception as exc:  # pragma: no cover - reported in the table
        impl.status = f"import failed: {exc}"
        return impl
    impl.version = getattr(q, "__version__", _version("quorin_nbt"))
    load = getattr(q, "load", None)
    if load is not None:
        impl.load = lambda raw, le: load(raw, compressed=False, little_endian=le)
        impl.load_gz = lambda gz, le: load(gz, compressed=True, little_endian=le)
    impl.save = lambda doc, le: doc.to_nbt(compressed=False, little_endian=le)
    impl.save_gz = lambda doc, le: doc.to_nbt(compressed=True, little_endian=le)
    impl.root = lambda doc: doc.tag
    impl.snbt = lambda t: t.to_snbt()
    impl.snbt_indent = lambda t: t.to_snbt(indent=2)
    if hasattr(q, "from_snbt"):
        impl.parse_snbt = q.from_snbt
        impl.snbt_1215 = lambda t: t.to_snbt(syntax="1.21.5")
        impl.parse_snbt_1215 = lambda text: q.from_snbt(text, syntax="1.21.5")
    impl.deepcopy = copy.deepcopy
    impl.equal = lambda a, b: a == b
    if impl.load is None:
        impl.status = "quorin_nbt.load is missing"
    return impl


# ---------------------------------------------------------------- peers

def _nbtlib() -> Impl:
    impl = Impl("nbtlib", "nbtlib")
    nbtlib = importlib.import_module("nbtlib")
    order = {False: "big", True: "little"}

    def save(doc, le):
        buf = io.BytesIO()
        doc.write(buf, byteorder=order[le])
        return buf.getvalue()

    impl.load = lambda raw, le: nbtlib.File.parse(io.BytesIO(raw), byteorder=order[le])
    impl.load_gz = lambda gz, le: nbtlib.File.parse(_gunzip_stream(gz), byteorder=order[le])
    impl.save = save
    impl.save_gz = lambda doc, le: _gzip_write(lambda f: doc.write(f, byteorder=order[le]))
    impl.snbt = lambda t: t.snbt()
    impl.snbt_indent = lambda t: t.snbt(indent=2)
    impl.parse_snbt = nbtlib.parse_nbt
    impl.deepcopy = copy.deepcopy
    impl.equal = lambda a, b: a == b
    return impl


def _twoolie() -> Impl:
    impl = Impl("NBT", "NBT")
    nbt = importlib.import_module("nbt.nbt")

    def save(doc, le):
        buf = io.BytesIO()
        doc.write_file(buffer=buf)
        return buf.getvalue()

    def parsed(f):
        f.file = None  # the reader keeps its stream, which deepcopy cannot copy
        return f

    impl.little_endian = False
    impl.load = lambda raw, le: parsed(nbt.NBTFile(buffer=io.BytesIO(raw)))
    impl.load_gz = lambda gz, le: parsed(nbt.NBTFile(fileobj=io.BytesIO(gz)))
    impl.save = save
    impl.save_gz = lambda doc, le: _gzip_write(lambda f: doc.write_file(buffer=f))
    impl.deepcopy = copy.deepcopy
    impl.equal = lambda a, b: a == b
    impl.notes.append("big-endian only; no SNBT")
    return impl


def _pynbt() -> Impl:
    impl = Impl("pynbt", "PyNBT")
    pynbt = importlib.import_module("pynbt")

    def save(doc, le):
        buf = io.BytesIO()
        doc.save(buf, little_endian=le)
        return buf.getvalue()

    impl.load = lambda raw, le: pynbt.NBTFile(io=io.BytesIO(raw), little_endian=le)
    impl.load_gz = lambda gz, le: pynbt.NBTFile(io=_gunzip_stream(gz), little_endian=le)
    impl.save = save
    impl.save_gz = lambda doc, le: _gzip_write(lambda f: doc.save(f, little_endian=le))
    impl.deepcopy = copy.deepcopy
    impl.equal = lambda a, b: a == b
    impl.notes.append("no SNBT")
    return impl


def _rapidnbt() -> Impl:
    impl = Impl("rapidnbt", "rapidnbt")
    r = importlib.import_module("rapidnbt")
    fmt = {False: r.NbtFileFormat.BIG_ENDIAN, True: r.NbtFileFormat.LITTLE_ENDIAN}
    minimize = r.SnbtFormat.Minimize
    pretty = r.SnbtFormat.PrettyFilePrint

    impl.load = lambda raw, le: r.CompoundTag.from_binary_nbt(raw, little_endian=le)
    impl.load_gz = lambda gz, le: r.nbtio.loads(gz, format=fmt[le])
    impl.save = lambda doc, le: doc.to_binary_nbt(little_endian=le)
    impl.save_gz = lambda doc, le: r.nbtio.dumps(doc, format=fmt[le],
                                                 compression_type=r.NbtCompressionType.GZIP)
    impl.snbt = lambda t: t.to_snbt(format=minimize)
    impl.snbt_indent = lambda t: t.to_snbt(format=pretty, indent=2)
    impl.parse_snbt = r.CompoundTag.from_snbt
    impl.deepcopy = lambda t: t.copy()  # its own deep copy; copy.deepcopy is refused
    impl.equal = lambda a, b: a.equals(b)
    # Its indented printer takes time quadratic in the input (5 s for a 1 MiB entity list).
    impl.caps["snbt_indent"] = 1 << 20
    impl.notes.append("deep copy through its own copy(); indented SNBT given documents up to 1 MiB "
                      "(its time grows quadratically)")
    return impl


PEERS = (("nbtlib", _nbtlib, "nbtlib"), ("NBT", _twoolie, "NBT"),
         ("pynbt", _pynbt, "PyNBT"), ("rapidnbt", _rapidnbt, "rapidnbt"))


def peers() -> list[Impl]:
    out = []
    for name, make, dist in PEERS:
        try:
            impl = make()
            impl.version = _version(dist)
        except Exception as exc:
            impl = Impl(name, dist, status=f"not installed/importable ({type(exc).__name__}: {exc})")
        out.append(impl)
    return out
