// _const: publishes the tag identifiers and the two SNBT separators in __capi__.
// Binds nothing; has no Python-level attributes besides the table.
#include "_const.hpp"

namespace qnbt {
namespace {

const int8_t ID_END = kIdEnd, ID_BYTE = kIdByte, ID_SHORT = kIdShort, ID_INT = kIdInt, ID_LONG = kIdLong,
             ID_FLOAT = kIdFloat, ID_DOUBLE = kIdDouble, ID_BYTE_ARRAY = kIdByteArray, ID_STRING = kIdString,
             ID_LIST = kIdList, ID_COMPOUND = kIdCompound, ID_INT_ARRAY = kIdIntArray,
             ID_LONG_ARRAY = kIdLongArray, ID_MAX = kIdMax;
PyObject *CommaSpace = nullptr;    // ", " owned for the life of the process
PyObject *CommaNewline = nullptr;  // ",\n"

void *value_ptr(const void *p) { return const_cast<void *>(p); }

int const_exec(PyObject *module) {
    if (!CommaSpace && !(CommaSpace = PyUnicode_InternFromString(", "))) return -1;
    if (!CommaNewline && !(CommaNewline = PyUnicode_InternFromString(",\n"))) return -1;
    // Alphabetical, as the table is documented.
    return publish_exports(module, {
                                       {"CommaNewline", value_ptr(&CommaNewline), kObjectSig},
                                       {"CommaSpace", value_ptr(&CommaSpace), kObjectSig},
                                       {"ID_BYTE", value_ptr(&ID_BYTE), kInt8Sig},
                                       {"ID_BYTE_ARRAY", value_ptr(&ID_BYTE_ARRAY), kInt8Sig},
                                       {"ID_COMPOUND", value_ptr(&ID_COMPOUND), kInt8Sig},
                                       {"ID_DOUBLE", value_ptr(&ID_DOUBLE), kInt8Sig},
                                       {"ID_END", value_ptr(&ID_END), kInt8Sig},
                                       {"ID_FLOAT", value_ptr(&ID_FLOAT), kInt8Sig},
                                       {"ID_INT", value_ptr(&ID_INT), kInt8Sig},
                                       {"ID_INT_ARRAY", value_ptr(&ID_INT_ARRAY), kInt8Sig},
                                       {"ID_LIST", value_ptr(&ID_LIST), kInt8Sig},
                                       {"ID_LONG", value_ptr(&ID_LONG), kInt8Sig},
                                       {"ID_LONG_ARRAY", value_ptr(&ID_LONG_ARRAY), kInt8Sig},
                                       {"ID_MAX", value_ptr(&ID_MAX), kInt8Sig},
                                       {"ID_SHORT", value_ptr(&ID_SHORT), kInt8Sig},
                                       {"ID_STRING", value_ptr(&ID_STRING), kInt8Sig},
                                   });
}

PyModuleDef_Slot const_slots[] = {QNBT_MODULE_SLOTS(const_exec)};

// clang-format off
PyModuleDef const_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._const",
    "Tag identifiers and SNBT separators, for native use by the sibling modules.", 0,
    nullptr, const_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__const() { return PyModuleDef_Init(&qnbt::const_module); }
