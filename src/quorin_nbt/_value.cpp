// _value: AbstractBase, AbstractBaseTag, AbstractBaseImmutableTag and
// AbstractBaseMutableTag, their native tables, to_snbt, to_nbt and save_to.
// Binds the writers of _util.
#include "_value.hpp"

#include "_array.hpp"
#include "_compound.hpp"
#include "_float.hpp"
#include "_int.hpp"
#include "_list.hpp"
#include "_string.hpp"

#include <tuple>

namespace qnbt {
namespace {

// Implements the root classes that NBT tags derive from and the default native method table those
// classes install in their instances. Text printing and binary writing dispatch through that
// table, so a native subclass changes behaviour by supplying other slots. Printing checks the
// arguments, picks a syntax and then calls a printer; saving renders the whole document into
// memory before it touches a path or stream. Interned names, cached Python functions and bound
// sibling entries are process-wide state. value_exec fills the tables, names and types at import,
// while gzip, the file writer and the tag modules' printers are bound on first use.
UtilApi util;
PyTypeObject *AbstractBase_Type, *AbstractBaseTag_Type, *AbstractBaseImmutableTag_Type,
    *AbstractBaseMutableTag_Type;
// Instances store the address of a table, not a copy, so these must keep static lifetime. The slot
// functions below can take the addresses before value_exec has filled in the contents.
TagVTable AbstractBase_vtable, AbstractBaseTag_vtable, AbstractBaseImmutableTag_vtable,
    AbstractBaseMutableTag_vtable;
PyObject *to_snbt_builtin = nullptr;  // AbstractBase.to_snbt, to detect Python overrides
PyObject *str_to_snbt, *str_tag_id, *str_compress, *str_compresslevel, *str_mtime, *str_write;
PyObject *gzip_compress = nullptr;  // gzip.compress, bound lazily on first compressed write
PyObject *write_atomic = nullptr;   // _files.write_atomic, bound lazily on first save to a path

// Compression level for gzip output: 6 keeps saves fast with near-best size on NBT.
constexpr int kGzipLevel = 6;

// ---------------------------------------------------------------------------
// SNBT

PyObject *indent_unit(PyObject *indent, PyObject *indent_chr) {
    // A str is returned as it stands, even when empty, and indent_chr is then neither used nor
    // type-checked.
    if (PyUnicode_Check(indent)) return Py_NewRef(indent);
    if (!PyLong_Check(indent)) {
        PyErr_Format(PyExc_TypeError, "to_snbt(): indent must be None, an int or a str, not %.200s",
                     Py_TYPE(indent)->tp_name);
        return nullptr;
    }
    // Examples: indent 2 with no indent_chr gives two spaces, and indent 3 with "\t" gives three
    // tabs. Since bool is a subclass of int in Python, True passes the check above and gives one
    // space.
    Py_ssize_t n = PyLong_AsSsize_t(indent);
    // -1 is also a legitimate argument, so the error indicator decides. A real -1 goes on to
    // repeat_unit, which turns counts of zero or less into an empty unit.
    if (n == -1 && PyErr_Occurred()) return nullptr;
    Ref unit;
    if (!indent_chr || indent_chr == Py_None) {
        unit = Ref::steal(PyUnicode_FromString(" "));
    } else if (!PyUnicode_Check(indent_chr)) {
        PyErr_Format(PyExc_TypeError, "to_snbt(): indent_chr must be None or a str, not %.200s",
                     Py_TYPE(indent_chr)->tp_name);
        return nullptr;
    } else {
        // An empty indent_chr becomes a null Ref here, which the next line replaces by a space. A
        // null left after that can therefore only mean that creating the space failed.
        unit = Ref::borrow(PyUnicode_GET_LENGTH(indent_chr) ? indent_chr : nullptr);
        if (!unit) unit = Ref::steal(PyUnicode_FromString(" "));  // `indent_chr or " "`
    }
    if (!unit) return nullptr;
    return repeat_unit(unit.get(), n);
}

// to_snbt without override dispatch: compact for indent None, else indented from depth 0.
PyObject *to_snbt_impl(PyObject *self, PyObject *indent, PyObject *indent_chr) {
    // Goes straight to slots 1 and 2 rather than slot 0. AbstractBase_to_snbt relies on this: an
    // override that calls super().to_snbt() arrives here and must not be sent back to itself.
    const TagVTable *vt = vtab_of(self);
    if (!indent || indent == Py_None) return vt->_to_snbt(self);
    Ref unit = Ref::steal(indent_unit(indent, indent_chr));
    if (!unit) return nullptr;
    // At depth 0 there is nothing to indent in front of the root, so the leading_indent flag of 1
    // adds no text in leaf_pretty_to_snbt.
    return vt->_pretty_to_snbt(self, unit.get(), 0, 1);
}

// Slot 0: a Python subclass's to_snbt wins when it overrides the built-in one.
PyObject *to_snbt_slot(PyObject *self, PyObject *indent, PyObject *indent_chr) {
    if (has_python_override(self, str_to_snbt, to_snbt_builtin)) {
        PyObject *args[] = {self, indent, indent_chr};
        // Trailing arguments that are null are left out of the call, so the override's own
        // defaults apply to them. With indent set and indent_chr null, nargs is 2: self and
        // indent.
        size_t nargs = indent_chr ? 3 : indent ? 2 : 1;
        Ref res = Ref::steal(PyObject_VectorcallMethod(str_to_snbt, args, nargs, nullptr));
        if (!res) return nullptr;
        // An override may return any object, but callers of this slot are promised a str, so
        // another type becomes an exception here.
        if (!PyUnicode_Check(res.get())) return raise_expected("str", res.get());
        return res.release();
    }
    return to_snbt_impl(self, indent, indent_chr);
}

// Declared early because current_to_snbt uses it for abstract classes.
PyObject *abstract_to_snbt(PyObject *self);

// The tag modules' printers by tag id, for the root of a print in the 1.21.5 syntax; bound
// on the first such print (every tag module imports this one).
struct RootPrinters {
    // Indexed directly by tag id, hence the extra element; entry 0 stays null. A null in
    // append_pretty means that the tag has no separate indented form and its append entry is used
    // instead.
    AppendSnbtFn *append[kIdMax + 1] = {};
    AppendPrettySnbtFn *append_pretty[kIdMax + 1] = {};
    bool bound = false;

    int bind() {
        // The API structs are needed just long enough to copy their function pointers into the
        // arrays, so they can be locals.
        std::tuple<IntApi, FloatApi, StringApi, ArrayApi, ListApi, CompoundApi> apis;
        auto &[ints, floats, strings, arrays, lists, compounds] = apis;
        if (ints.bind() < 0 || floats.bind() < 0 || strings.bind() < 0 || arrays.bind() < 0 || lists.bind() < 0 ||
            compounds.bind() < 0)
            return -1;
        for (int id : {kIdByte, kIdShort, kIdInt, kIdLong}) append[id] = ints.append_snbt;
        append[kIdFloat] = append[kIdDouble] = floats.append_snbt;
        append[kIdString] = strings.append_snbt;
        for (int id : {kIdByteArray, kIdIntArray, kIdLongArray}) append[id] = arrays.append_snbt;
        append[kIdList] = lists.append_snbt;
        append_pretty[kIdList] = lists.append_pretty_snbt;
        append[kIdCompound] = compounds.append_snbt;
        append_pretty[kIdCompound] = compounds.append_pretty_snbt;
        // Set last, so that a bind that failed part way is tried again by the next print instead
        // of leaving null printers in use.
        bound = true;
        return 0;
    }
};
RootPrinters root_printers;

// to_snbt(indent, indent_chr, syntax="1.21.5"): the tag's native printer with a writer in
// that syntax (the root's own Python override, if any, is the caller).
PyObject *current_to_snbt(PyObject *self, PyObject *indent, PyObject *indent_chr) {
    if (!root_printers.bound && root_printers.bind() < 0) return nullptr;
    // The id comes from the native table, so a Python subclass of a concrete tag selects the
    // printer of its nearest native class.
    const int id = vtab_of(self)->tag_id;
    // Abstract classes carry -1, which would index outside the arrays; they get the
    // NotImplementedError instead.
    if (id < 1 || id > kIdMax) return abstract_to_snbt(self);
    TextWriter w;
    w.set_current_syntax();
    if (!indent || indent == Py_None) {
        if (root_printers.append[id](self, &w) < 0) return nullptr;
    } else {
        // Built even for tags without an indented printer, so a wrong indent type raises the same
        // TypeError whatever the tag. For those tags the unit is then ignored.
        Ref unit = Ref::steal(indent_unit(indent, indent_chr));
        if (!unit) return nullptr;
        if ((root_printers.append_pretty[id] ? root_printers.append_pretty[id](self, &w, unit.get(), 0)
                                             : root_printers.append[id](self, &w)) < 0)
            return nullptr;
    }
    return w.finish();
}

PyObject *AbstractBase_to_snbt(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const char *const names[] = {"indent", "indent_chr", "syntax"};
    // An argument left out is the same as an explicit None, so later code has a single case to
    // test.
    PyObject *vals[3] = {Py_None, Py_None, Py_None};
    if (nargs > 2) {
        PyErr_Format(PyExc_TypeError, "to_snbt() takes at most 2 positional arguments (%zd given)", nargs);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) vals[i] = args[i];
    if (kwnames) {
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            int slot = -1;
            for (int j = 0; j < 3; ++j)
                if (PyUnicode_CompareWithASCIIString(key, names[j]) == 0) slot = j;
            if (slot < 0) return raise_unexpected_keyword("to_snbt", key);
            // Positional arguments fill slots 0 to nargs-1, so a keyword for a lower slot is a
            // duplicate. With nargs 1, indent= is rejected and indent_chr= is accepted; syntax
            // sits in slot 2, which nargs cannot exceed.
            if (slot < nargs) return raise_multiple_values("to_snbt", names[slot]);
            // In the vectorcall convention keyword values follow the positional ones, in the order
            // of kwnames.
            vals[slot] = args[nargs + k];
        }
    }
    bool current;
    if (snbt_syntax_of("to_snbt", vals[2], current) < 0) return nullptr;
    if (current) return current_to_snbt(self, vals[0], vals[1]);
    // Calls the implementation and not slot 0: Python has already resolved the method by the time
    // this runs, and slot 0 would find a subclass's override again and recurse without end.
    return to_snbt_impl(self, vals[0], vals[1]);
}

// Returns null so that callers can return its result directly; functions with an int result
// discard it and return -1.
QNBT_COLD PyObject *not_implemented(PyObject *self, const char *what) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not implemented for %.200s", what, Py_TYPE(self)->tp_name);
    return nullptr;
}

PyObject *abstract_to_snbt(PyObject *self) { return not_implemented(self, "_to_snbt"); }

PyObject *leaf_pretty_to_snbt(PyObject *self, PyObject *unit, int depth, int leading_indent) {
    // Runs through the table, so a leaf class supplies its compact printer alone and inherits this
    // function for the indented form.
    Ref text = Ref::steal(vtab_of(self)->_to_snbt(self));
    // A failed print leaves text null, and releasing it passes that null on. Otherwise this is the
    // case without a lead. With a unit of two spaces, depth 2 and leading_indent set, the code
    // below puts four spaces in front.
    if (!text || !leading_indent || depth <= 0) return text.release();
    Ref lead = Ref::steal(repeat_unit(unit, depth));
    if (!lead) return nullptr;
    return PyUnicode_Concat(lead.get(), text.get());
}

// ---------------------------------------------------------------------------
// Binary

int abstract_write_payload(PyObject *self, OutBuffer *, int, PyObject *) {
    not_implemented(self, "write_payload");
    return -1;
}

// Reached when the native table holds no id, as for a Python class derived directly from an
// abstract base. The lookup goes through the instance, so normal attribute rules apply.
QNBT_COLD int tag_id_from_class(PyObject *self, int8_t &out) {
    Ref id = Ref::steal(PyObject_GetAttr(self, str_tag_id));
    if (!id) return -1;
    long v = PyLong_AsLong(id.get());
    if (v == -1 && PyErr_Occurred()) return -1;
    // The range is checked while the value is still a long. Narrowed first, 257 would become 1 and
    // pass as a valid identifier.
    if (v < 1 || v > kIdMax) {
        PyErr_Format(PyExc_ValueError, "%.200s has no valid tag_id (got %ld)", Py_TYPE(self)->tp_name, v);
        return -1;
    }
    out = static_cast<int8_t>(v);
    return 0;
}

int write_tag(PyObject *self, OutBuffer *out, PyObject *name, int little_endian, PyObject *encoder) {
    const TagVTable *vt = vtab_of(self);
    int8_t id = vt->tag_id;
    // Resolved before anything is appended, so a class without a usable tag_id leaves the buffer
    // unchanged.
    if (id < 0 && tag_id_from_class(self, id) < 0) return -1;
    if (util.write_byte(id, out) < 0 || util.write_string(name, out, little_endian, encoder) < 0) return -1;
    // The identifier and name are already in the buffer when the payload fails, so after -1 the
    // caller has to discard the buffer. Both users here keep it as a local and do so.
    return vt->write_payload(self, out, little_endian, encoder);
}

// Keyword-only options of to_nbt and save_to.
struct WriteOptions {
    int compressed = 1;
    int little_endian = 0;
    PyObject *encoder = nullptr;  // borrowed
    PyObject *name = nullptr;     // borrowed
};

// Returns a borrowed reference to one interned string kept for the process; callers must not
// release it.
PyObject *empty_str() {
    static PyObject *s = PyUnicode_InternFromString("");
    return s;
}

PyObject *render_nbt(PyObject *self, const WriteOptions &o) {
    // The name is checked here, not while parsing, so to_nbt and save_to share one check ahead of
    // the first byte written.
    if (!PyUnicode_Check(o.name)) return raise_arg_type("name", "str", o.name);
    OutBuffer out;
    // Goes through slot 3, so a native class with its own write_tag decides how its root is
    // framed.
    if (vtab_of(self)->write_tag(self, &out, o.name, o.little_endian, o.encoder) < 0) return nullptr;
    Ref raw = Ref::steal(out.take_bytes());
    // Also covers a failed take_bytes: raw is then null and release returns null with the
    // exception set.
    if (!raw || !o.compressed) return raw.release();
    // The reference is kept for the process. If the import or lookup fails the pointer stays null,
    // so a later call tries again.
    if (!gzip_compress) {
        Ref gzip = Ref::steal(PyImport_ImportModule("gzip"));
        if (!gzip || !(gzip_compress = PyObject_GetAttrString(gzip.get(), "compress"))) return nullptr;
    }
    Ref level = Ref::steal(PyLong_FromLong(kGzipLevel));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    Ref kwnames = Ref::steal(PyTuple_Pack(2, str_compresslevel, str_mtime));
    if (!level || !zero || !kwnames) return nullptr;
    // One positional argument followed by two keyword values. Their order must match kwnames:
    // level belongs to compresslevel and zero to mtime.
    PyObject *args[] = {raw.get(), level.get(), zero.get()};
    // mtime=0 so that equal trees give equal bytes.
    return PyObject_Vectorcall(gzip_compress, args, 1, kwnames.get());
}

int parse_write_options(const char *fname, PyObject *kwargs, WriteOptions &o) {
    // Read through the pointer on each call, so the default in force at that moment is used. It is
    // borrowed, like the other pointers in the options.
    o.encoder = *util.default_encoder;
    o.name = empty_str();
    if (!kwargs) return 0;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
        if (PyUnicode_CompareWithASCIIString(key, "compressed") == 0 ||
            PyUnicode_CompareWithASCIIString(key, "little_endian") == 0) {
            // Any object with a truth value is accepted for the two flags; an exception from its
            // truth test ends the parse.
            int truth = PyObject_IsTrue(value);
            if (truth < 0) return -1;
            (PyUnicode_CompareWithASCIIString(key, "compressed") == 0 ? o.compressed : o.little_endian) = truth;
        } else if (PyUnicode_CompareWithASCIIString(key, "string_encoder") == 0) {
            o.encoder = value;
        } else if (PyUnicode_CompareWithASCIIString(key, "name") == 0) {
            o.name = value;
        } else {
            raise_unexpected_keyword(fname, key);
            return -1;
        }
    }
    return 0;
}

// The root `tag` as the Java network form writes it: its identifier and its payload, no name.
int write_nameless(PyObject *tag, OutBuffer *out, int little_endian, PyObject *encoder) {
    const TagVTable *vt = vtab_of(tag);
    int8_t id = vt->tag_id;
    if (id < 0 && tag_id_from_class(tag, id) < 0) return -1;
    if (util.write_byte(id, out) < 0) return -1;
    return vt->write_payload(tag, out, little_endian, encoder);
}

// _write_roots(roots, little_endian, named, string_encoder): the uncompressed bytes of
// a sequence of (tag, name) roots one after the other, each named unless `named` is
// false. Used by the format layer.
PyObject *write_roots(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 4) {
        PyErr_Format(PyExc_TypeError, "_write_roots() takes exactly 4 arguments (%zd given)", nargs);
        return nullptr;
    }
    // Both conversions run before either result is tested; -1 from one of them marks an exception.
    int little_endian = PyObject_IsTrue(args[1]), named = PyObject_IsTrue(args[2]);
    if (little_endian < 0 || named < 0) return nullptr;
    PyObject *encoder = args[3];
    Ref roots = Ref::steal(PySequence_Fast(args[0], "_write_roots() needs a sequence of (tag, name) pairs"));
    if (!roots) return nullptr;
    OutBuffer out;
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(roots.get()); i < n; ++i) {
        PyObject *pair = PySequence_Fast_GET_ITEM(roots.get(), i);
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) return raise_expected("a (tag, name) pair", pair);
        PyObject *tag = PyTuple_GET_ITEM(pair, 0), *name = PyTuple_GET_ITEM(pair, 1);
        // This check has to come before the table is read: vtab_of casts without checking, and
        // another object has no table at that position.
        if (!PyObject_TypeCheck(tag, AbstractBaseTag_Type)) return raise_expected("AbstractBaseTag", tag);
        // The name must be a str even when named is false and it will not be written.
        if (!PyUnicode_Check(name)) return raise_arg_type("name", "str", name);
        // All roots share one buffer with nothing between them. An error at any root returns null
        // and drops the bytes of the roots before it.
        if ((named ? vtab_of(tag)->write_tag(tag, &out, name, little_endian, encoder)
                   : write_nameless(tag, &out, little_endian, encoder)) < 0)
            return nullptr;
    }
    return out.take_bytes();
}

PyMethodDef value_functions[] = {
    {"_write_roots", meth(write_roots), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject *AbstractBaseTag_to_nbt(PyObject *self, PyObject *args, PyObject *kwargs) {
    // The method is registered with a plain argument tuple, so keyword-only behaviour has to be
    // enforced by hand.
    if (PyTuple_GET_SIZE(args)) {
        PyErr_Format(PyExc_TypeError, "to_nbt() takes 0 positional arguments but %zd were given",
                     PyTuple_GET_SIZE(args));
        return nullptr;
    }
    WriteOptions o;
    if (parse_write_options("to_nbt", kwargs, o) < 0) return nullptr;
    return render_nbt(self, o);
}

// Replaces the file at `path` by `data` whole or not at all (temporary file, fsync,
// rename: see _files.py). 0, or -1 with the write's OSError set.
int write_file(PyObject *path, PyObject *data) {
    // Bound on first use and then kept; a failed import leaves it null for another attempt.
    if (!write_atomic) {
        Ref files = Ref::steal(import_sibling("_files"));
        if (!files || !(write_atomic = PyObject_GetAttrString(files.get(), "write_atomic"))) return -1;
    }
    Ref done = Ref::steal(PyObject_CallFunctionObjArgs(write_atomic, path, data, nullptr));
    return done ? 0 : -1;
}

PyObject *AbstractBaseTag_save_to(PyObject *self, PyObject *args, PyObject *kwargs) {
    PyObject *target = Py_None;
    Ref kw = Ref::borrow(kwargs);
    if (PyTuple_GET_SIZE(args) > 1) {
        PyErr_Format(PyExc_TypeError, "save_to() takes at most 1 positional argument (%zd given)",
                     PyTuple_GET_SIZE(args));
        return nullptr;
    }
    if (PyTuple_GET_SIZE(args) == 1) target = PyTuple_GET_ITEM(args, 0);
    Ref target_ref;
    if (kw) {
        // The target may also come by keyword, which parse_write_options does not know and would
        // reject, so it is taken out of the dictionary first.
        PyObject *t = PyDict_GetItemString(kw.get(), "filepath_or_buffer");
        if (t) {
            if (PyTuple_GET_SIZE(args)) return raise_multiple_values("save_to", "filepath_or_buffer");
            target_ref = Ref::borrow(t);
            target = t;
            // Works on a copy so that the dictionary passed in keeps its entry. Without this
            // keyword no copy is made.
            kw = Ref::steal(PyDict_Copy(kw.get()));
            if (!kw || PyDict_DelItemString(kw.get(), "filepath_or_buffer") < 0) return nullptr;
        }
    }
    WriteOptions o;
    if (parse_write_options("save_to", kw.get(), o) < 0) return nullptr;
    // Rendering finishes before the target is touched, so a tag that cannot be encoded leaves an
    // existing file or stream as it was.
    Ref data = Ref::steal(render_nbt(self, o));
    if (!data) return nullptr;
    if (target == Py_None) return data.release();
    // A str or an object with __fspath__ counts as a path, and this test comes first: an object
    // that has both __fspath__ and write is saved as a path.
    if (PyUnicode_Check(target) || PyObject_HasAttrString(target, "__fspath__")) {
        if (write_file(target, data.get()) < 0) return nullptr;
        return data.release();
    }
    Ref write = Ref::steal(PyObject_GetAttr(target, str_write));
    if (!write) {
        // The lookup error is replaced by a TypeError that names the accepted kinds of target.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError,
                     "save_to(): filepath_or_buffer must be a path, a writable binary stream or None, not %.200s",
                     Py_TYPE(target)->tp_name);
        return nullptr;
    }
    Ref written = Ref::steal(PyObject_CallOneArg(write.get(), data.get()));
    if (!written) return nullptr;
    return data.release();
}

// ---------------------------------------------------------------------------
// Types

template <const TagVTable *VT> PyObject *base_new(PyTypeObject *type, PyObject *, PyObject *) {
    // The table is a template argument because tp_new has a fixed signature with no room for it. A
    // Python subclass inherits this function and so gets the table of its nearest native class.
    // Constructor arguments are ignored here.
    return tag_alloc(type, VT);
}

// Every base class sets its dealloc explicitly: a heap type without one gets the
// interpreter's subtype_dealloc, which a native subclass must not chain to.
void AbstractBase_dealloc(PyObject *op) { tag_dealloc_root(op); }

PyDoc_STRVAR(to_snbt_doc,
             "to_snbt($self, /, indent=None, indent_chr=None, *, syntax=None)\n--\n\n"
             "Return the SNBT text of this tag.\n\n"
             "With indent None the text is compact. An int indent repeats indent_chr (default a\n"
             "space) that many times per level; a str indent is the unit itself.\n\n"
             "syntax None gives the text of the older grammar; '1.21.5' text the game reads\n"
             "since Java 1.21.5 back to the same tags (ValueError for what has no such text:\n"
             "an empty key, a non-finite float, some lists of {'': ...} wrappers).");
PyDoc_STRVAR(to_nbt_doc,
             "to_nbt(*, compressed=True, little_endian=False, string_encoder=encode_modified_utf8, name='')\n\n"
             "Return this tag as one binary NBT document under `name`, gzip-compressed when\n"
             "`compressed` is true.");
PyDoc_STRVAR(save_to_doc,
             "save_to(filepath_or_buffer=None, *, compressed=True, little_endian=False, "
             "string_encoder=encode_modified_utf8, name='')\n\n"
             "Return the binary NBT document of this tag and also write it to a path or a\n"
             "writable binary stream when one is given. A file at a path is replaced whole or\n"
             "not at all: the document goes to a temporary file in the same folder, which is\n"
             "flushed, fsynced and renamed over the target.");

PyMethodDef AbstractBase_methods[] = {
    {"to_snbt", meth(AbstractBase_to_snbt), METH_FASTCALL | METH_KEYWORDS, to_snbt_doc},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef AbstractBaseTag_methods[] = {
    {"to_nbt", meth(AbstractBaseTag_to_nbt), METH_VARARGS | METH_KEYWORDS, to_nbt_doc},
    {"save_to", meth(AbstractBaseTag_save_to), METH_VARARGS | METH_KEYWORDS, save_to_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot AbstractBase_slots[] = {
    {Py_tp_new, fn_ptr(base_new<&AbstractBase_vtable>)},
    {Py_tp_dealloc, fn_ptr(AbstractBase_dealloc)},
    {Py_tp_methods, AbstractBase_methods},
    {Py_tp_doc, const_cast<char *>("Root of every NBT object: anything that prints as SNBT.")},
    {0, nullptr},
};
PyType_Slot AbstractBaseTag_slots[] = {
    {Py_tp_new, fn_ptr(base_new<&AbstractBaseTag_vtable>)},
    {Py_tp_dealloc, fn_ptr(AbstractBase_dealloc)},
    {Py_tp_methods, AbstractBaseTag_methods},
    {Py_tp_doc, const_cast<char *>("Abstract base of every NBT tag.")},
    {0, nullptr},
};
PyType_Slot AbstractBaseImmutableTag_slots[] = {
    {Py_tp_new, fn_ptr(base_new<&AbstractBaseImmutableTag_vtable>)},
    {Py_tp_dealloc, fn_ptr(AbstractBase_dealloc)},
    {Py_tp_doc, const_cast<char *>("Abstract base of the immutable tags.")},
    {0, nullptr},
};
PyType_Slot AbstractBaseMutableTag_slots[] = {
    {Py_tp_new, fn_ptr(base_new<&AbstractBaseMutableTag_vtable>)},
    {Py_tp_dealloc, fn_ptr(AbstractBase_dealloc)},
    {Py_tp_doc, const_cast<char *>("Abstract base of the mutable tags.")},
    {0, nullptr},
};

// BASETYPE allows subclassing from Python and from the tag modules. The GC flag is absent: these
// objects hold nothing beyond the header and a pointer to a static table.
constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
PyType_Spec AbstractBase_spec = {"quorin_nbt._value.AbstractBase", sizeof(TagObject), 0, kFlags,
                                 AbstractBase_slots};
PyType_Spec AbstractBaseTag_spec = {"quorin_nbt._value.AbstractBaseTag", sizeof(TagObject), 0, kFlags,
                                    AbstractBaseTag_slots};
PyType_Spec AbstractBaseImmutableTag_spec = {"quorin_nbt._value.AbstractBaseImmutableTag", sizeof(TagObject), 0,
                                             kFlags, AbstractBaseImmutableTag_slots};
PyType_Spec AbstractBaseMutableTag_spec = {"quorin_nbt._value.AbstractBaseMutableTag", sizeof(TagObject), 0,
                                           kFlags, AbstractBaseMutableTag_slots};

int value_exec(PyObject *module) {
    // Slots are given in the field order of TagVTable. The defaults raise NotImplementedError for
    // compact text and payload, while the indented printer and write_tag work once a subclass
    // supplies those two. The id of -1 makes write_tag read tag_id from the class.
    AbstractBase_vtable =
        TagVTable{to_snbt_slot, abstract_to_snbt, leaf_pretty_to_snbt, write_tag, abstract_write_payload, -1};
    AbstractBaseTag_vtable = AbstractBase_vtable;
    AbstractBaseImmutableTag_vtable = AbstractBase_vtable;
    AbstractBaseMutableTag_vtable = AbstractBase_vtable;
    if (publish_exports(module, {QNBT_EXPORTS(QNBT_VALUE_API)}) < 0) return -1;
    if (intern(str_to_snbt, "to_snbt") < 0 || intern(str_tag_id, "tag_id") < 0 ||
        intern(str_compress, "compress") < 0 || intern(str_compresslevel, "compresslevel") < 0 ||
        intern(str_mtime, "mtime") < 0 || intern(str_write, "write") < 0)
        return -1;
    // Bases are created before the classes derived from them, because each call passes an already
    // filled type pointer as the base.
    if (add_type(module, &AbstractBase_spec, nullptr, AbstractBase_Type) < 0 ||
        add_type(module, &AbstractBaseTag_spec, AbstractBase_Type, AbstractBaseTag_Type) < 0 ||
        add_type(module, &AbstractBaseImmutableTag_spec, AbstractBaseTag_Type, AbstractBaseImmutableTag_Type) <
            0 ||
        add_type(module, &AbstractBaseMutableTag_spec, AbstractBaseTag_Type, AbstractBaseMutableTag_Type) < 0)
        return -1;
    // Needs both the interned name and the finished root type. has_python_override compares
    // against this object, so it must be taken from AbstractBase itself.
    to_snbt_builtin = PyObject_GetAttr(type_obj(AbstractBase_Type), str_to_snbt);
    if (!to_snbt_builtin) return -1;
    return util.bind();
}

PyModuleDef_Slot value_slots[] = {QNBT_MODULE_SLOTS(value_exec)};

// clang-format off
PyModuleDef value_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._value",
    "The tag base classes and their native method table.", 0,
    value_functions, value_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

// Multi-phase initialisation: this returns the definition, and the import system then creates the
// module and runs value_exec, where the setup happens.
PyMODINIT_FUNC PyInit__value() { return PyModuleDef_Init(&qnbt::value_module); }
