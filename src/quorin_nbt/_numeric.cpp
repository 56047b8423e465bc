// _numeric: AbstractBaseNumericTag(AbstractBaseTag). Its native table is exactly
// AbstractBaseTag's five slots. Binds the base class and table from _value.
#include "_numeric.hpp"

namespace qnbt {
namespace {

ValueApi value;
TagVTable numeric_vtable;

PyObject *AbstractBaseNumericTag_new(PyTypeObject *type, PyObject *, PyObject *) {
    return tag_alloc(type, &numeric_vtable);
}

PyType_Slot AbstractBaseNumericTag_slots[] = {
    {Py_tp_new, fn_ptr(AbstractBaseNumericTag_new)},
    {Py_tp_dealloc, fn_ptr(tag_dealloc_root)},  // not subtype_dealloc: native subclasses chain here
    {Py_tp_doc, const_cast<char *>("Abstract base of the numeric tags.")},
    {0, nullptr},
};
// clang-format off
PyType_Spec AbstractBaseNumericTag_spec = {
    "quorin_nbt._numeric.AbstractBaseNumericTag", sizeof(TagObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, AbstractBaseNumericTag_slots,
};
// clang-format on

TagVTable &AbstractBaseNumericTag_vtable = numeric_vtable;  // its __capi__ name

int numeric_exec(PyObject *module) {
    if (publish_exports(module, {QNBT_EXPORTS(QNBT_NUMERIC_API)}) < 0) return -1;
    if (value.bind() < 0) return -1;
    numeric_vtable = *value.AbstractBaseTag_vtable;
    PyObject *type =
        PyType_FromModuleAndSpec(module, &AbstractBaseNumericTag_spec, type_obj(value.AbstractBaseTag_Type));
    if (!type) return -1;
    int rc = PyModule_AddObjectRef(module, "AbstractBaseNumericTag", type);
    Py_DECREF(type);
    return rc;
}

PyModuleDef_Slot numeric_slots[] = {QNBT_MODULE_SLOTS(numeric_exec)};

// clang-format off
PyModuleDef numeric_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._numeric", "The numeric tag base class.", 0,
    nullptr, numeric_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__numeric() { return PyModuleDef_Init(&qnbt::numeric_module); }
