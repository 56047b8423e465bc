// _textload: the SNBT parser. Siblings reach from_snbt natively through __capi__.
#pragma once
#include "_common.hpp"

namespace qnbt {

// Parses SNBT text (a str; None and other types fail as from_snbt does) and returns
// a new reference to the root tag, or null with SNBTParseError / TypeError set.
inline constexpr char kFromSnbtSig[] = "PyObject *(PyObject *)";
using FromSnbtFn = PyObject *(PyObject *);

}  // namespace qnbt
