import re
from typing import Literal

from ._array import AbstractBaseArrayTag
from ._value import AbstractBaseTag

whitespace: re.Pattern[str]
comma: re.Pattern[str]
colon: re.Pattern[str]
alnumplus: re.Pattern[str]
int_numeric: re.Pattern[str]
float_numeric: re.Pattern[str]
array_lookup: dict[str, type[AbstractBaseArrayTag]]

def from_snbt(snbt: str, *, syntax: Literal["1.21.5"] | None = None) -> AbstractBaseTag: ...
def unescape(string: str, /) -> str: ...
def _parse_snbt_recursive(
    snbt: str, index: int = 0, *, syntax: Literal["1.21.5"] | None = None
) -> tuple[AbstractBaseTag, int]: ...
