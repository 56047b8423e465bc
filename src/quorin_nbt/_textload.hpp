// _textload: the SNBT parser. Siblings reach from_snbt natively through __capi__.
#pragma once
#include "_common.hpp"

namespace qnbt {

// Parses SNBT text (a str; None and other types fail as from_snbt does) and returns
// a new reference to the root tag, or null with SNBTParseError / TypeError set.
inline constexpr char kFromSnbtSig[] = "PyObject *(PyObject *)";
using FromSnbtFn = PyObject *(PyObject *);

#define QNBT_TEXTLOAD_API(CLASS, ENTRY) ENTRY(from_snbt, FromSnbtFn, kFromSnbtSig)

struct TextloadApi {
    QNBT_API_MEMBERS(QNBT_TEXTLOAD_API)
    int bind() { return bind_api(*this, "_textload"); }
};

}  // namespace qnbt
