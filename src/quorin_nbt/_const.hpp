// _const: the tag identifiers and SNBT separators, exported as pointers to their storage.
#pragma once
#include "_common.hpp"

namespace qnbt {

inline constexpr char kInt8Sig[] = "int8_t";
inline constexpr char kObjectSig[] = "PyObject *";

// Identifier values shared at build time by modules that do not bind _const.
enum TagId : int8_t {
    kIdEnd = 0,
    kIdByte = 1,
    kIdShort = 2,
    kIdInt = 3,
    kIdLong = 4,
    kIdFloat = 5,
    kIdDouble = 6,
    kIdByteArray = 7,
    kIdString = 8,
    kIdList = 9,
    kIdCompound = 10,
    kIdIntArray = 11,
    kIdLongArray = 12,
    kIdMax = 12,
};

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
