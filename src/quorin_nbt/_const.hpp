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

// What a module binds from _const: every identifier and both separators.
struct ConstTable {
    const int8_t *ID_END, *ID_BYTE, *ID_SHORT, *ID_INT, *ID_LONG, *ID_FLOAT, *ID_DOUBLE, *ID_BYTE_ARRAY,
        *ID_STRING, *ID_LIST, *ID_COMPOUND, *ID_INT_ARRAY, *ID_LONG_ARRAY, *ID_MAX;
    PyObject *const *CommaSpace;
    PyObject *const *CommaNewline;
};

// Imports quorin_nbt._const and binds the whole table. 0 on success, -1 with ImportError.
inline int bind_const_table(ConstTable &t) {
    Ref mod = Ref::steal(import_sibling("_const"));
    if (!mod) return -1;
    PyObject *m = mod.get();
    struct Entry {
        const char *name;
        const int8_t **slot;
    };
    const Entry ids[] = {
        {"ID_END", &t.ID_END},
        {"ID_BYTE", &t.ID_BYTE},
        {"ID_SHORT", &t.ID_SHORT},
        {"ID_INT", &t.ID_INT},
        {"ID_LONG", &t.ID_LONG},
        {"ID_FLOAT", &t.ID_FLOAT},
        {"ID_DOUBLE", &t.ID_DOUBLE},
        {"ID_BYTE_ARRAY", &t.ID_BYTE_ARRAY},
        {"ID_STRING", &t.ID_STRING},
        {"ID_LIST", &t.ID_LIST},
        {"ID_COMPOUND", &t.ID_COMPOUND},
        {"ID_INT_ARRAY", &t.ID_INT_ARRAY},
        {"ID_LONG_ARRAY", &t.ID_LONG_ARRAY},
        {"ID_MAX", &t.ID_MAX},
    };
    for (const Entry &e : ids)
        if (bind_value(m, e.name, kInt8Sig, *e.slot) < 0) return -1;
    if (bind_value(m, "CommaSpace", kObjectSig, t.CommaSpace) < 0) return -1;
    if (bind_value(m, "CommaNewline", kObjectSig, t.CommaNewline) < 0) return -1;
    return 0;
}

}  // namespace qnbt
