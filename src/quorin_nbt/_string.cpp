// _string: StringTag(AbstractBaseImmutableTag), its SNBT escaping and its binary
// payload. Binds the base class and table from _value, the tag ids from _const and
// the string primitives from _util.
#include "_string.hpp"
#include "_legacy.hpp"

namespace qnbt {
namespace {

ValueApi value;
UtilApi util;
PyTypeObject *StringTag_Type = nullptr;  // written once in exec, read-only afterwards
TagVTable string_vtable;                 // _value's immutable-tag table with our overrides
LegacyMode legacy;                       // __major__ <= 2: legacy comparisons
PyObject *deepcopy = nullptr;            // copy.deepcopy
PyObject *py_str_descr = nullptr;        // StringTag.py_str, to detect Python overrides
PyObject *tag_id_obj = nullptr;          // the int ID_STRING
PyObject *empty_text = nullptr;          // "", the constructor's default
PyObject *memo_kwnames = nullptr;        // ("memo",)
PyObject *str_py_str, *str_py_data, *str_tag_id;

constexpr const char kBytesMessage[] =
    "StringTag no longer takes bytes as input. You will need to decode this to a string before "
    "giving it here. The string of the object will be used instead.";

QNBT_COLD int warn_deprecated(const char *method) { return warn_deprecated_op(method, "StringTag", ".py_str"); }

StringTagObject *as_string(PyObject *op) { return reinterpret_cast<StringTagObject *>(op); }

// Most loaded strings are short ASCII texts that _util's cache already hands out as one
// str each; the loaders share one exact StringTag per such str, as _int shares its
// small-value tags. Direct-mapped by the str's address: a cached tag holds its str, so
// no other object can have that address while the tag is here, and the hit test is
// one compare (which a re-run __init__, giving the tag another text, fails). A tag is
// entered only while its str is the one _util's cache holds for those characters.
constexpr size_t kSharedTagSlots = 4096;  // a power of two: the text cache's size
constexpr int kSharedTagShift = 64 - 12;  // 64 - log2(kSharedTagSlots)
PyObject *shared_tags[kSharedTagSlots];   // owned exact StringTags, or null

QNBT_INLINE PyObject *&shared_slot(PyObject *text) {
    return shared_tags[(reinterpret_cast<uint64_t>(text) * 0x9E3779B97F4A7C15ull) >> kSharedTagShift];
}

// The tags belong to the StringTag class of the exec that made them; a re-import makes
// a new class, so its exec starts with none.
void clear_shared_tags() {
    for (PyObject *&tag : shared_tags) Py_CLEAR(tag);
}

// ---------------------------------------------------------------------------
// Escaping

// escape_text for a str whose code units are C.
template <class C> PyObject *escape_units(PyObject *text, bool quote) {
    const C *src = static_cast<const C *>(PyUnicode_DATA(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t extra = count_escapes(src, n);
    if (extra == 0 && !quote) return Py_NewRef(text);
    const Py_ssize_t quotes = quote ? 2 : 0;
    if (extra > PY_SSIZE_T_MAX - quotes - n) return PyErr_NoMemory();
    // Escaping adds only ASCII, so the result keeps the text's width.
    PyObject *res = PyUnicode_New(n + extra + quotes, PyUnicode_MAX_CHAR_VALUE(text));
    if (!res) return nullptr;
    C *d = static_cast<C *>(PyUnicode_DATA(res));
    if (quote) *d++ = C('"');
    d = copy_escaped(src, n, extra, d);
    if (quote) *d = C('"');
    return res;
}

QNBT_COLD PyObject *raise_not_text(PyObject *text) {
    if (text == Py_None) {  // what None.replace(...) would raise
        PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'replace'");
        return nullptr;
    }
    return raise_arg_type("text", "str", text);
}

// escape(text), between double quotes when `quote`. One scan; without quotes and
// with nothing to escape the argument itself is returned. New reference or null.
PyObject *escape_text(PyObject *text, bool quote) {
    if (!PyUnicode_Check(text)) return raise_not_text(text);
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(text) < 0) return nullptr;  // legacy strings of the deprecated API
#endif
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: return escape_units<Py_UCS1>(text, quote);
    case PyUnicode_2BYTE_KIND: return escape_units<Py_UCS2>(text, quote);
    default: return escape_units<Py_UCS4>(text, quote);
    }
}

PyObject *escape(PyObject *text) { return escape_text(text, false); }

// ---------------------------------------------------------------------------
// Helpers

// Allocates without running __init__ (the binary reader uses this too). Consumes text_steal.
PyObject *string_alloc(PyTypeObject *type, PyObject *text_steal) {
    PyObject *self = tag_alloc(type, &string_vtable);
    if (!self) {
        Py_DECREF(text_steal);
        return nullptr;
    }
    as_string(self)->value = text_steal;
    return self;
}

// self.py_str: the field itself unless a Python subclass overrides the property.
PyObject *py_str_of(PyObject *self) {
    if (Py_IS_TYPE(self, StringTag_Type) || !has_python_override(self, str_py_str, py_str_descr))
        return Py_NewRef(as_string(self)->value);
    return PyObject_GetAttr(self, str_py_str);
}

// primitive_conversion: a tag gives its py_data, anything else itself. In legacy
// mode this is _util's function; otherwise the same rule natively.
PyObject *to_primitive(PyObject *o) {
    if (legacy) return legacy.convert(o);
    if (PyObject_TypeCheck(o, value.AbstractBaseTag_Type)) return PyObject_GetAttr(o, str_py_data);
    return Py_NewRef(o);
}

bool is_string_tag(PyObject *o) { return PyObject_TypeCheck(o, StringTag_Type); }

// A strong reference to the stored text, for calls that may run Python code: a
// re-run __init__ could otherwise drop the text while it is in use.
Ref text_of(PyObject *self) { return Ref::borrow(as_string(self)->value); }
PyObject *stored_text(PyObject *self) { return Py_NewRef(as_string(self)->value); }

// ---------------------------------------------------------------------------
// StringTag

PyObject *StringTag_new(PyTypeObject *type, PyObject *, PyObject *) {
    return string_alloc(type, Py_NewRef(Py_None));
}

int StringTag_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"value", nullptr};
    PyObject *v = empty_text;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:StringTag", const_cast<char **>(kwlist), &v)) return -1;
    PyObject *text;
    if (PyUnicode_CheckExact(v)) {
        text = Py_NewRef(v);
    } else {
        if (PyBytes_Check(v) && warn(PyExc_DeprecationWarning, kBytesMessage) < 0) return -1;
        text = PyObject_Str(v);  // on failure the field keeps its previous text
        if (!text) return -1;
    }
    Py_SETREF(as_string(self)->value, text);
    return 0;
}

void StringTag_dealloc(PyObject *op) {
    Py_CLEAR(as_string(op)->value);
    // The base's tp_dealloc (AbstractBase_dealloc in _value) is this same root, so it is
    // called directly.
    tag_dealloc_root(op);
}

PyObject *StringTag_get_py_str(PyObject *self, void *) { return Py_NewRef(as_string(self)->value); }
PyObject *StringTag_get_py_data(PyObject *self, void *) { return py_str_of(self); }

PyObject *StringTag_str(PyObject *self) { return PyObject_Str(text_of(self).get()); }

PyObject *StringTag_repr(PyObject *self) {
    Ref text = Ref::steal(py_str_of(self));
    if (!text) return nullptr;
    Ref escaped = Ref::steal(escape_text(text.get(), false));
    if (!escaped) return nullptr;
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("%U(\"%U\")", name.get(), escaped.get());
}

Py_hash_t StringTag_hash(PyObject *self) {
    // tag_id is an attribute lookup, so a subclass's own tag_id counts.
    Ref id = Py_IS_TYPE(self, StringTag_Type) ? Ref::borrow(tag_id_obj)
                                              : Ref::steal(PyObject_GetAttr(self, str_tag_id));
    if (!id) return -1;
    // The tuple holds its own reference to the text.
    Ref key = Ref::steal(PyTuple_Pack(2, id.get(), as_string(self)->value));
    if (!key) return -1;
    return PyObject_Hash(key.get());
}

Py_ssize_t StringTag_length(PyObject *self) { return PyObject_Size(text_of(self).get()); }

PyObject *StringTag_richcompare(PyObject *self, PyObject *other, int op) {
    if (is_string_tag(other)) return PyObject_RichCompare(text_of(self).get(), text_of(other).get(), op);
    if (!legacy) Py_RETURN_NOTIMPLEMENTED;
    return legacy_leaf_compare(value, self, other, op, stored_text, to_primitive);
}

// Deprecated operators: warn, then compute on plain values.

PyObject *StringTag_subscript(PyObject *self, PyObject *item) {
    if (warn_deprecated("__getitem__") < 0) return nullptr;
    return PyObject_GetItem(text_of(self).get(), item);
}

// The index protocol behind iteration and `in`.
PyObject *StringTag_item(PyObject *self, Py_ssize_t i) {
    if (warn_deprecated("__getitem__") < 0) return nullptr;
    return PySequence_GetItem(text_of(self).get(), i);
}

// One slot serves both sides: a StringTag on the left is __add__ (__mul__), else the
// call is __radd__ (__rmul__).
template <BinaryOp Op> PyObject *StringTag_binary(PyObject *a, PyObject *b) {
    if (warn_deprecated(binary_method(Op, is_string_tag(a))) < 0) return nullptr;
    return apply_on_plain(Op, a, b, to_primitive);
}

PyObject *StringTag_reduce(PyObject *self, PyObject *) {
    return Py_BuildValue("O(O)", type_obj(Py_TYPE(self)), as_string(self)->value);
}

PyObject *StringTag_copy(PyObject *self, PyObject *) {  // subclasses copy as themselves
    return PyObject_CallOneArg(type_obj(Py_TYPE(self)), text_of(self).get());
}

PyObject *StringTag_deepcopy(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<1> params{.fname = "__deepcopy__", .names = {"memo"}, .errors = ArgErrors::tuple};
    PyObject *memo[] = {Py_None};
    if (parse_args(params, args, nargs, kwnames, memo) < 0) return nullptr;
    Ref orig = text_of(self);
    PyObject *call[] = {orig.get(), memo[0]};
    Ref text = Ref::steal(PyObject_Vectorcall(deepcopy, call, 1, memo_kwnames));
    if (!text) return nullptr;
    return PyObject_CallOneArg(type_obj(Py_TYPE(self)), text.get());
}

// Slot 1: "text" with \ and " escaped; py_str as a Python subclass defines it.
PyObject *StringTag_to_snbt(PyObject *self) {
    Ref text = Ref::steal(py_str_of(self));
    if (!text) return nullptr;
    return escape_text(text.get(), true);
}

// append_snbt: slot 1's text of an exact StringTag, into the writer.
int append_snbt(PyObject *tag, TextWriter *w) {
    PyObject *text = as_string(tag)->value;
    if (QNBT_UNLIKELY(!PyUnicode_Check(text))) {
        raise_not_text(text);
        return -1;
    }
    if (w->current_syntax()) return write_game_quoted(*w, text);
    return w->write_quoted(text);
}

// Slot 4: the stored text through _util's string writer.
int StringTag_write_payload(PyObject *self, OutBuffer *out, int little_endian, PyObject *encoder) {
    return util.write_string(text_of(self).get(), out, little_endian, encoder);
}

PyDoc_STRVAR(StringTag_doc, "A class that behaves like a string.");
PyDoc_STRVAR(py_str_doc, "A python string representation of the class.");

PyMethodDef StringTag_methods[] = {
    {"__reduce__", StringTag_reduce, METH_NOARGS, nullptr},
    {"__copy__", StringTag_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", meth(StringTag_deepcopy), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef StringTag_getset[] = {
    {"py_str", StringTag_get_py_str, nullptr, py_str_doc, nullptr},
    {"py_data", StringTag_get_py_data, nullptr, QNBT_PY_DATA_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot StringTag_slots[] = {
    {Py_tp_new, fn_ptr(StringTag_new)},
    {Py_tp_init, fn_ptr(StringTag_init)},
    {Py_tp_dealloc, fn_ptr(StringTag_dealloc)},
    {Py_tp_repr, fn_ptr(StringTag_repr)},
    {Py_tp_str, fn_ptr(StringTag_str)},
    {Py_tp_hash, fn_ptr(StringTag_hash)},
    {Py_tp_richcompare, fn_ptr(StringTag_richcompare)},
    {Py_tp_methods, StringTag_methods},
    {Py_tp_getset, StringTag_getset},
    {Py_tp_doc, const_cast<char *>(StringTag_doc)},
    {Py_nb_add, fn_ptr(StringTag_binary<BinaryOp::Add>)},
    {Py_nb_multiply, fn_ptr(StringTag_binary<BinaryOp::Mul>)},
    {Py_mp_length, fn_ptr(StringTag_length)},
    {Py_mp_subscript, fn_ptr(StringTag_subscript)},
    {Py_sq_length, fn_ptr(StringTag_length)},
    {Py_sq_item, fn_ptr(StringTag_item)},
    {0, nullptr},
};

// clang-format off
PyType_Spec StringTag_spec = {
    "quorin_nbt._string.StringTag", sizeof(StringTagObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, StringTag_slots,
};
// clang-format on

// ---------------------------------------------------------------------------
// Exported entries

// A new exact StringTag holding text_steal (a str, consumed), made without __init__.
PyObject *new_exact_steal(PyObject *text_steal) {
    PyObject *self = tag_alloc_untracked(StringTag_Type, &string_vtable);
    if (!self) {
        Py_DECREF(text_steal);
        return nullptr;
    }
    as_string(self)->value = text_steal;
    return self;
}

// A miss of shared_tag_steal: a new tag, entered in `slot` when its text is the cache's.
__attribute__((noinline)) PyObject *enter_shared_tag(PyObject *&slot, PyObject *text_steal) {
    PyObject *self = new_exact_steal(text_steal);
    if (self && util.is_cached_text(as_string(self)->value)) Py_XSETREF(slot, Py_NewRef(self));
    return self;
}

// The exact StringTag of a loaded str (consumed): the shared one when _util's cache holds
// the str, else a new one. The legacy mode changes comparisons and operators only, none
// of which can tell a shared tag from its own, so it shares as well (as _int does).
QNBT_INLINE PyObject *shared_tag_steal(PyObject *text_steal) {
    PyObject *&slot = shared_slot(text_steal);
    if (PyObject *tag = slot; tag && as_string(tag)->value == text_steal) {
        Py_DECREF(text_steal);
        return Py_NewRef(tag);
    }
    return enter_shared_tag(slot, text_steal);
}

PyObject *read_string_tag(BufferContextObject *b, int little_endian, PyObject *decoder) {
    PyObject *text = util.read_string(b, little_endian, decoder);
    if (!text) return nullptr;
    if (QNBT_UNLIKELY(!PyUnicode_Check(text))) {
        Ref held = Ref::steal(text);
        return raise_expected("str", held.get());
    }
    // Only the default decoder's texts are shared: another decoder's str may be anything.
    return decoder == *util.default_decoder ? shared_tag_steal(text) : new_exact_steal(text);
}

PyObject *make_string_tag(PyObject *text) {
    if (!PyUnicode_Check(text)) return raise_expected("str", text);
    return string_alloc(StringTag_Type, Py_NewRef(text));
}

PyObject *loaded_string_tag(PyObject *text) {
    if (!PyUnicode_Check(text)) return raise_expected("str", text);
    return shared_tag_steal(Py_NewRef(text));
}

bool is_shared_string_tag(PyObject *tag) {
    PyObject *text = as_string(tag)->value;
    return text && shared_slot(text) == tag;
}

// ---------------------------------------------------------------------------
// Module

int set_static(PyObject *&slot, PyObject *o) {
    if (!o) return -1;
    Py_XSETREF(slot, o);
    return 0;
}

int make_string_type(PyObject *module) {
    string_vtable = *value.AbstractBaseImmutableTag_vtable;
    string_vtable._to_snbt = StringTag_to_snbt;
    string_vtable.write_payload = StringTag_write_payload;
    PyObject *type =
        PyType_FromModuleAndSpec(module, &StringTag_spec, type_obj(value.AbstractBaseImmutableTag_Type));
    if (!type) return -1;
    Py_XSETREF(StringTag_Type, reinterpret_cast<PyTypeObject *>(type));
    if (PyModule_AddObjectRef(module, "StringTag", type) < 0) return -1;
    PyObject *descr = PyDict_GetItemWithError(StringTag_Type->tp_dict, str_py_str);  // borrowed
    if (!descr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "StringTag has no py_str");
        return -1;
    }
    return set_static(py_str_descr, Py_NewRef(descr));
}

int string_exec(PyObject *module) {
    if (publish_exports(module, {QNBT_EXPORTS(QNBT_STRING_API)}) < 0) return -1;
    clear_shared_tags();
    if (set_static(str_py_str, PyUnicode_InternFromString("py_str")) < 0 ||
        set_static(str_py_data, PyUnicode_InternFromString("py_data")) < 0 ||
        set_static(str_tag_id, PyUnicode_InternFromString("tag_id")) < 0 ||
        set_static(empty_text, PyUnicode_InternFromString("")) < 0 ||
        set_static(memo_kwnames, Py_BuildValue("(s)", "memo")) < 0)
        return -1;
    if (value.bind() < 0 || make_string_type(module) < 0) return -1;

    if (util.bind() < 0) return -1;
    string_vtable.tag_id = kIdString;
    if (set_static(tag_id_obj, PyLong_FromLong(kIdString)) < 0 ||
        PyObject_SetAttr(type_obj(StringTag_Type), str_tag_id, tag_id_obj) < 0)
        return -1;

    Ref copy = Ref::steal(PyImport_ImportModule("copy"));
    if (!copy || set_static(deepcopy, PyObject_GetAttrString(copy.get(), "deepcopy")) < 0) return -1;

    return legacy.setup();
}

PyModuleDef_Slot string_slots[] = {QNBT_MODULE_SLOTS(string_exec)};

// clang-format off
PyModuleDef string_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._string", "The string tag.", 0,
    nullptr, string_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__string() { return PyModuleDef_Init(&qnbt::string_module); }
