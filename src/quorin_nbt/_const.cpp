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

int const_exec(PyObject *module) {
    if (intern(CommaSpace, ", ") < 0) return -1;
    if (intern(CommaNewline, ",\n") < 0) return -1;
    // Alphabetical, as the table is documented.
    return publish_exports(module, {QNBT_EXPORTS(QNBT_CONST_API)});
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
