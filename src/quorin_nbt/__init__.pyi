from typing import Final

from ._array import AbstractBaseArrayTag as AbstractBaseArrayTag
from ._array import ByteArrayTag as ByteArrayTag
from ._array import IntArrayTag as IntArrayTag
from ._array import LongArrayTag as LongArrayTag
from ._binload import ReadContext as ReadContext
from ._bits import pack_bits as pack_bits
from ._bits import pack_palette as pack_palette
from ._bits import palette_bits as palette_bits
from ._bits import unpack_bits as unpack_bits
from ._bits import unpack_palette as unpack_palette
from ._binload import load as load
from ._binload import load_array as load_array
from ._binload import load_many as load_many
from ._binload import safe_gunzip as safe_gunzip
from ._compound import CompoundTag as CompoundTag
from ._compound import CyCompoundTag as CyCompoundTag
from ._difference import Difference as Difference
from ._errors import DecompressionLimitError as DecompressionLimitError
from ._errors import JSONParseError as JSONParseError
from ._errors import NBTError as NBTError
from ._errors import NBTLoadError as NBTLoadError
from ._errors import NBTStringDecodeError as NBTStringDecodeError
from ._errors import PathSyntaxError as PathSyntaxError
from ._errors import SNBTParseError as SNBTParseError
from ._float import AbstractBaseFloatTag as AbstractBaseFloatTag
from ._float import DoubleTag as DoubleTag
from ._float import FloatTag as FloatTag
from ._format import NBTFormat as NBTFormat
from ._format import detect_format as detect_format
from ._format import read as read
from ._format import read_all as read_all
from ._format import write as write
from ._int import AbstractBaseIntTag as AbstractBaseIntTag
from ._int import ByteTag as ByteTag
from ._int import IntTag as IntTag
from ._int import LongTag as LongTag
from ._int import ShortTag as ShortTag
from ._json import from_json as from_json
from ._json import to_json as to_json
from ._list import CyListTag as CyListTag
from ._list import ListTag as ListTag
from ._numeric import AbstractBaseNumericTag as AbstractBaseNumericTag
from ._path import ElementsMatching as ElementsMatching
from ._path import EveryElement as EveryElement
from ._path import Matching as Matching
from ._path import Path as Path
from ._pairtag import NamedTag as NamedTag
from ._string import StringTag as StringTag
from ._textload import from_snbt as from_snbt
from ._treewalk import diff as diff
from ._treewalk import find_all as find_all
from ._treewalk import walk as walk
from ._util import utf8_decoder as utf8_decoder
from ._util import utf8_encoder as utf8_encoder
from ._value import AbstractBase as AbstractBase
from ._value import AbstractBaseImmutableTag as AbstractBaseImmutableTag
from ._value import AbstractBaseMutableTag as AbstractBaseMutableTag
from ._value import AbstractBaseTag as AbstractBaseTag
from ._views import CompoundView as CompoundView
from ._views import ListView as ListView
from ._views import ValueView as ValueView
from ._views import view as view

__version__: str
__major__: int

ID_END: Final = 0
ID_BYTE: Final = 1
ID_SHORT: Final = 2
ID_INT: Final = 3
ID_LONG: Final = 4
ID_FLOAT: Final = 5
ID_DOUBLE: Final = 6
ID_BYTE_ARRAY: Final = 7
ID_STRING: Final = 8
ID_LIST: Final = 9
ID_COMPOUND: Final = 10
ID_INT_ARRAY: Final = 11
ID_LONG_ARRAY: Final = 12
ID_MAX: Final = 12
