// _const: the tag identifiers and SNBT separators, exported as pointers to their storage.
#pragma once
#include "_common.hpp"

namespace qnbt {

inline constexpr char kInt8Sig[] = "int8_t";
inline constexpr char kObjectSig[] = "PyObject *";

// The tag identifiers, once: the enum the native code uses and the _const export
// table's values (and so the Python ID_* and tag_id attributes) are made from it.
#define QNBT_TAG_IDS(X)            \
    X(END, kIdEnd, 0)              \
    X(BYTE, kIdByte, 1)            \
    X(SHORT, kIdShort, 2)          \
    X(INT, kIdInt, 3)              \
    X(LONG, kIdLong, 4)            \
    X(FLOAT, kIdFloat, 5)          \
    X(DOUBLE, kIdDouble, 6)        \
    X(BYTE_ARRAY, kIdByteArray, 7) \
    X(STRING, kIdString, 8)        \
    X(LIST, kIdList, 9)            \
    X(COMPOUND, kIdCompound, 10)   \
    X(INT_ARRAY, kIdIntArray, 11)  \
    X(LONG_ARRAY, kIdLongArray, 12)

#define QNBT_TAG_ID_ENUMERATOR(NAME, ENUMERATOR, VALUE) ENUMERATOR = VALUE,
enum TagId : int8_t { QNBT_TAG_IDS(QNBT_TAG_ID_ENUMERATOR) kIdMax = kIdLongArray };
#undef QNBT_TAG_ID_ENUMERATOR

// Every identifier and both separators, in table order.
#define QNBT_CONST_API(CLASS, ENTRY)            \
    ENTRY(CommaNewline, PyObject *, kObjectSig) \
    ENTRY(CommaSpace, PyObject *, kObjectSig)   \
    ENTRY(ID_BYTE, int8_t, kInt8Sig)            \
    ENTRY(ID_BYTE_ARRAY, int8_t, kInt8Sig)      \
    ENTRY(ID_COMPOUND, int8_t, kInt8Sig)        \
    ENTRY(ID_DOUBLE, int8_t, kInt8Sig)          \
    ENTRY(ID_END, int8_t, kInt8Sig)             \
    ENTRY(ID_FLOAT, int8_t, kInt8Sig)           \
    ENTRY(ID_INT, int8_t, kInt8Sig)             \
    ENTRY(ID_INT_ARRAY, int8_t, kInt8Sig)       \
    ENTRY(ID_LIST, int8_t, kInt8Sig)            \
    ENTRY(ID_LONG, int8_t, kInt8Sig)            \
    ENTRY(ID_LONG_ARRAY, int8_t, kInt8Sig)      \
    ENTRY(ID_MAX, int8_t, kInt8Sig)             \
    ENTRY(ID_SHORT, int8_t, kInt8Sig)           \
    ENTRY(ID_STRING, int8_t, kInt8Sig)

struct ConstApi {
    QNBT_API_MEMBERS(QNBT_CONST_API)
    int bind() { return bind_api(*this, "_const"); }
};

}  // namespace qnbt
