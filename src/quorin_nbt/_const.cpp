// _const: publishes the tag identifiers and the two SNBT separators in __capi__.
// Binds nothing; has no Python-level attributes besides the table.
#include "_const.hpp"

namespace qnbt {
namespace {

#define QNBT_TAG_ID_STORAGE(NAME, ENUMERATOR, VALUE) const int8_t ID_##NAME = ENUMERATOR;
QNBT_TAG_IDS(QNBT_TAG_ID_STORAGE)
#undef QNBT_TAG_ID_STORAGE
const int8_t ID_MAX = kIdMax;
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
