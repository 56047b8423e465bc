"""quorin_nbt: load, edit and save NBT (binary, gzip or raw, either byte order) and SNBT."""

# Defined before any submodule is imported: the submodules read them at import. The
# version here is the package's only one: the build reads it for the wheel's metadata.
__version__ = "2.0.0"
__major__ = int(__version__.partition(".")[0])

from ._errors import (  # noqa: E402
    DecompressionLimitError,
    JSONParseError,
    NBTError,
    NBTLoadError,
    NBTStringDecodeError,
    PathSyntaxError,
    SNBTParseError,
)
from ._value import (  # noqa: E402
    AbstractBase,
    AbstractBaseImmutableTag,
    AbstractBaseMutableTag,
    AbstractBaseTag,
)
from ._string import StringTag  # noqa: E402
from ._numeric import AbstractBaseNumericTag  # noqa: E402
from ._int import AbstractBaseIntTag, ByteTag, ShortTag, IntTag, LongTag  # noqa: E402
from ._float import AbstractBaseFloatTag, FloatTag, DoubleTag  # noqa: E402
from ._array import AbstractBaseArrayTag, ByteArrayTag, IntArrayTag, LongArrayTag  # noqa: E402
from ._list import CyListTag, ListTag  # noqa: E402
from ._compound import CyCompoundTag, CompoundTag  # noqa: E402
from ._binload import load, load_array, load_many, ReadContext, safe_gunzip  # noqa: E402
from ._pairtag import NamedTag  # noqa: E402
from ._textload import from_snbt  # noqa: E402
from . import _copy  # noqa: E402,F401  (deep copies; imported now so it sees the classes as made)
from ._json import from_json, to_json  # noqa: E402
from ._util import utf8_decoder, utf8_encoder  # noqa: E402
from ._format import NBTFormat, detect_format, read, read_all, write  # noqa: E402
from ._path import ElementsMatching, EveryElement, Matching, Path  # noqa: E402
from ._views import CompoundView, ListView, ValueView, view  # noqa: E402
from ._bits import pack_bits, pack_palette, palette_bits, unpack_bits, unpack_palette  # noqa: E402
from ._difference import Difference  # noqa: E402
from ._treewalk import diff, find_all, walk  # noqa: E402

# The ids come from the classes, which take them from the native definition.
ID_END = 0  # the end marker of a compound; no tag has it
ID_BYTE = ByteTag.tag_id
ID_SHORT = ShortTag.tag_id
ID_INT = IntTag.tag_id
ID_LONG = LongTag.tag_id
ID_FLOAT = FloatTag.tag_id
ID_DOUBLE = DoubleTag.tag_id
ID_BYTE_ARRAY = ByteArrayTag.tag_id
ID_STRING = StringTag.tag_id
ID_LIST = ListTag.tag_id
ID_COMPOUND = CompoundTag.tag_id
ID_INT_ARRAY = IntArrayTag.tag_id
ID_LONG_ARRAY = LongArrayTag.tag_id
ID_MAX = ID_LONG_ARRAY
