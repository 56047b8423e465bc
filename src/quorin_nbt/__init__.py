"""quorin_nbt: load, edit and save NBT (binary, gzip or raw, either byte order) and SNBT."""

# Defined before any submodule is imported: the submodules read them at import.
__version__ = "2.0.0"
__major__ = 2

from ._errors import DecompressionLimitError, NBTError, NBTLoadError, SNBTParseError  # noqa: E402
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

ID_END = 0
ID_BYTE = 1
ID_SHORT = 2
ID_INT = 3
ID_LONG = 4
ID_FLOAT = 5
ID_DOUBLE = 6
ID_BYTE_ARRAY = 7
ID_STRING = 8
ID_LIST = 9
ID_COMPOUND = 10
ID_INT_ARRAY = 11
ID_LONG_ARRAY = 12
ID_MAX = 12
