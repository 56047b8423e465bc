// _int: AbstractBaseIntTag(AbstractBaseNumericTag) and ByteTag, ShortTag, IntTag,
// LongTag: immutable signed 8/16/32/64-bit values, their native readers and
// make_int_tag. Binds the base classes and tables of _numeric and _value, and the
// bounds-checked reads of _util.
#include "_int.hpp"
#include "_legacy.hpp"

#include <limits>

namespace qnbt {
namespace {

// Implements four immutable signed integer tag classes from one set of templates, parameterised by
// the C++ integer type whose constants and runtime state sit in IntClass<T>. On import, int_exec
// binds the tables of other modules, copies the numeric vtable down through the abstract class to
// each concrete one, creates the Python types and then fills caches of shared tags. Readers and
// make_int_tag end in new_exact, which hands out those shared tags where it can, while the Python
// constructor allocates a fresh object. Arithmetic works on plain Python integers and gives plain
// results after a deprecation warning.
UtilApi util;
ValueApi value;
NumericApi numeric;

// Both are filled by int_exec, the vtable before any concrete class is made, because
// make_int_class starts from a copy of it.
PyTypeObject *AbstractBaseIntTag_Type = nullptr;
TagVTable AbstractBaseIntTag_vtable;
// Package __major__ <= 2: comparisons with other classes warn, then compare plain values
// (as to_primitive gives them: this module converts natively in either mode).
LegacyMode legacy;
// Attribute and keyword names interned once in int_exec, so lookups in the methods need not build
// a string and can report only the failure of the lookup itself.
PyObject *str_py_int, *str_py_data, *str_tag_id, *str_memo, *str_round;
PyObject *copy_deepcopy = nullptr;  // copy.deepcopy, looked up on the first __deepcopy__

// Per-class constants and the state written once in exec.
template <class T> struct IntClass;
// In each specialization, parse_format marks the argument optional with "|" and gives after the
// colon the name that argument errors show. type and vtable are one per process, not per module
// object: make_int_class sets them, and type is null until then.
template <> struct IntClass<int8_t> {
    static constexpr const char *name = "ByteTag", *suffix = "b", *parse_format = "|O:ByteTag",
                                *dotted = "quorin_nbt._int.ByteTag",
                                *doc = "ByteTag(value=0)\n--\n\nA 1 byte integer class.";
    static constexpr int8_t id = kIdByte;
    static inline PyTypeObject *type = nullptr;
    static inline TagVTable vtable;
};
template <> struct IntClass<int16_t> {
    static constexpr const char *name = "ShortTag", *suffix = "s", *parse_format = "|O:ShortTag",
                                *dotted = "quorin_nbt._int.ShortTag",
                                *doc = "ShortTag(value=0)\n--\n\nA 2 byte integer class.";
    static constexpr int8_t id = kIdShort;
    static inline PyTypeObject *type = nullptr;
    static inline TagVTable vtable;
};
// format_snbt treats a suffix as at most one character, so a longer one would be cut to its first
// letter.
template <> struct IntClass<int32_t> {
    static constexpr const char *name = "IntTag", *suffix = "", *parse_format = "|O:IntTag",
                                *dotted = "quorin_nbt._int.IntTag",
                                *doc = "IntTag(value=0)\n--\n\nA 4 byte integer class.";
    static constexpr int8_t id = kIdInt;
    static inline PyTypeObject *type = nullptr;
    static inline TagVTable vtable;
};
template <> struct IntClass<int64_t> {
    static constexpr const char *name = "LongTag", *suffix = "l", *parse_format = "|O:LongTag",
                                *dotted = "quorin_nbt._int.LongTag",
                                *doc = "LongTag(value=0)\n--\n\nAn 8 byte integer class.";
    static constexpr int8_t id = kIdLong;
    static inline PyTypeObject *type = nullptr;
    static inline TagVTable vtable;
};

// Both bounds are long long whatever T is, so a candidate value is compared at full width before
// it is narrowed to T.
template <class T> constexpr long long kMin = std::numeric_limits<T>::min();
template <class T> constexpr long long kMax = std::numeric_limits<T>::max();

// Every ByteTag the readers and make_int_tag return: immutable, so one per value
// is shared. Indexed by the value's unsigned byte; owned for the life of the process.
PyObject *byte_cache[256];

// Likewise for the small values of the wider tags (counts, ids, coordinates, flags),
// which dominate real documents.
constexpr long long kSmallMin = -128, kSmallMax = 1023;
template <class T> struct SmallCache {
    // Slot v - kSmallMin holds the tag for v: -128 is in slot 0, 0 in slot 128 and 1023 in slot
    // 1151, the last of 1152.
    static inline PyObject *tags[kSmallMax - kSmallMin + 1];
};

// The cast is unchecked: op must be an instance of the class for T or of a subclass. Slots and
// methods get that from Python for self; for other operands the caller tests the type first.
template <class T> T value_of(PyObject *op) { return as<IntTagObject<T>>(op)->value; }
template <class T> PyObject *py_value(PyObject *op) { return PyLong_FromLongLong(value_of<T>(op)); }

// A new instance of `type` holding v, without running __init__.
template <class T> PyObject *int_alloc(PyTypeObject *type, T v) {
    // A subclass instance gets the vtable of its built-in class too, so native code sees the
    // built-in tag id and payload writer whatever the Python type is.
    PyObject *self = tag_alloc(type, &IntClass<T>::vtable);
    if (self) as<IntTagObject<T>>(self)->value = v;
    return self;
}

// A new reference to an exact tag of class T holding v (shared for bytes and small values).
template <class T> PyObject *new_exact(T v) {
    if constexpr (std::is_same_v<T, int8_t>) {
        // The cast to uint8_t maps negative values to the upper half: -1 is entry 255 and -128 is
        // entry 128, the same mapping fill_shared_tags uses to store them.
        return Py_NewRef(byte_cache[static_cast<uint8_t>(v)]);
    } else {
        // The caches must be filled before this runs, since an empty slot would be passed to
        // Py_NewRef as null. int_exec does so as its last step.
        if (v >= kSmallMin && v <= kSmallMax) return Py_NewRef(SmallCache<T>::tags[v - kSmallMin]);
        PyObject *self = tag_alloc_untracked(IntClass<T>::type, &IntClass<T>::vtable);
        if (self) as<IntTagObject<T>>(self)->value = v;
        return self;
    }
}

// obj.py_data for a tag, obj itself otherwise. New reference or null.
PyObject *to_primitive(PyObject *o) {
    // The test is against the root tag class, so operands of other tag kinds are unwrapped as
    // well. Going through the attribute lets a subclass supply its own py_data.
    if (!PyObject_TypeCheck(o, value.AbstractBaseTag_Type)) return Py_NewRef(o);
    return PyObject_GetAttr(o, str_py_data);
}

// ---------------------------------------------------------------------------
// Construction

// OverflowError naming the class being constructed, the converted value and the range.
QNBT_COLD PyObject *raise_out_of_range(PyTypeObject *type, PyObject *num, long long lo, long long hi) {
    // The name comes from the type being constructed, so a subclass is reported under its own
    // name.
    Ref name = Ref::steal(PyType_GetName(type));
    if (!name) return nullptr;
    Ref text = Ref::steal(PyObject_Str(num));
    if (!text) {
        // str() refuses ints beyond the digit limit; the range error is still the one to raise.
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return nullptr;
        // The ValueError is dropped and the size given in bits instead: ByteTag(10**5000) under
        // the default digit limit reports a value of 16610 bits.
        PyErr_Clear();
        Ref nbits = Ref::steal(PyObject_CallMethod(num, "bit_length", nullptr));
        if (!nbits) return nullptr;
        PyErr_Format(PyExc_OverflowError, "%U value of %S bits is out of range [%lld, %lld]", name.get(),
                     nbits.get(), lo, hi);
        return nullptr;
    }
    PyErr_Format(PyExc_OverflowError, "%U value %U is out of range [%lld, %lld]", name.get(), text.get(), lo, hi);
    return nullptr;
}

// Builds a tag from whatever int() accepts, or 0 without an argument. ByteTag(127.9) truncates to
// 127 and succeeds, while ByteTag(128) raises OverflowError: values are refused, not wrapped. The
// result is a new object even for small values, because `type` may be a subclass and the caches
// hold exact classes only.
template <class T> PyObject *Int_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyObject *arg = nullptr;
    static const char *kwlist[] = {"value", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, IntClass<T>::parse_format, const_cast<char **>(kwlist), &arg))
        return nullptr;
    long long v = 0;
    if (arg) {
        Ref num = Ref::steal(PyNumber_Long(arg));  // int(value)
        if (!num) return nullptr;
        int overflow = 0;
        // A value too big for long long returns -1 with overflow set and no exception, so three
        // cases share -1: a real error (exception set), an overflow, and the valid number -1.
        v = PyLong_AsLongLongAndOverflow(num.get(), &overflow);
        if (v == -1 && PyErr_Occurred()) return nullptr;
        // For LongTag the bounds equal those of long long, so overflow alone decides; for the
        // narrower classes the comparisons catch what still fits in 64 bits. Only after this line
        // is the cast to T below free of loss.
        if (overflow || v < kMin<T> || v > kMax<T>) return raise_out_of_range(type, num.get(), kMin<T>, kMax<T>);
    }
    return int_alloc<T>(type, static_cast<T>(v));
}

// Arguments are ignored and no value is stored. An instance of the abstract class can exist, but
// its py_int raises NotImplementedError.
PyObject *AbstractBaseIntTag_new(PyTypeObject *type, PyObject *, PyObject *) {
    return tag_alloc(type, &AbstractBaseIntTag_vtable);
}

// ---------------------------------------------------------------------------
// Values, text and copies

template <class T> PyObject *Int_get_py_int(PyObject *self, void *) { return py_value<T>(self); }

// Concrete classes replace this getter through Int_getset; a Python subclass of the abstract class
// has to define py_int itself.
PyObject *AbstractBaseIntTag_get_py_int(PyObject *, void *) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

PyObject *AbstractBaseIntTag_get_py_data(PyObject *self, void *) {
    // The py_int of an exact class is its own getter: skip the attribute lookup.
    PyTypeObject *t = Py_TYPE(self);
    if (t == IntClass<int8_t>::type) return py_value<int8_t>(self);
    if (t == IntClass<int16_t>::type) return py_value<int16_t>(self);
    if (t == IntClass<int32_t>::type) return py_value<int32_t>(self);
    if (t == IntClass<int64_t>::type) return py_value<int64_t>(self);
    // Subclasses come here even when derived from a concrete class, so a py_int they override
    // decides py_data as well.
    return PyObject_GetAttr(self, str_py_int);
}

template <class T> PyObject *Int_int(PyObject *self) { return py_value<T>(self); }
// A double has 53 bits of precision, so large LongTag values are rounded: 9007199254740993 becomes
// 9007199254740992.0.
template <class T> PyObject *Int_float(PyObject *self) {
    return PyFloat_FromDouble(static_cast<double>(value_of<T>(self)));
}
template <class T> int Int_bool(PyObject *self) { return value_of<T>(self) != 0; }

// Hashes the pair (tag_id, value), so equal numbers in different tag classes normally hash apart:
// ByteTag(1) hashes (1, 1) and IntTag(1) hashes (3, 1). The id is read as an attribute, so a
// subclass that changes tag_id no longer hashes like its equal parent. -1 is the error result
// required by the slot.
template <class T> Py_hash_t Int_hash(PyObject *self) {
    Ref id = Ref::steal(PyObject_GetAttr(self, str_tag_id));
    if (!id) return -1;
    Ref v = Ref::steal(py_value<T>(self));
    if (!v) return -1;
    Ref pair = Ref::steal(PyTuple_Pack(2, id.get(), v.get()));
    if (!pair) return -1;
    return PyObject_Hash(pair.get());
}

// Uses the runtime type's name, so a subclass shows its own name: ShortTag(-3) gives
// "ShortTag(-3)".
template <class T> PyObject *Int_repr(PyObject *self) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("%U(%lld)", name.get(), static_cast<long long>(value_of<T>(self)));
}

template <class T> PyObject *Int_str(PyObject *self) {
    return PyUnicode_FromFormat("%lld", static_cast<long long>(value_of<T>(self)));
}

// The SNBT text of an integer tag ("5b", "5s", "5", "5l") into buf; returns its end.
constexpr size_t kSnbtMax = 22;  // sign, 19 digits and the suffix
// Does not terminate the text; the length is the returned end minus buf. The caller must provide
// kSnbtMax bytes, as Int_to_snbt does on the stack and append_snbt in the writer.
template <class T> QNBT_INLINE char *format_snbt(PyObject *self, char *buf) {
    char *end = write_decimal(buf, value_of<T>(self));
    if (*IntClass<T>::suffix) *end++ = *IntClass<T>::suffix;
    return end;
}

template <class T> PyObject *Int_to_snbt(PyObject *self) {
    char buf[kSnbtMax];
    const char *end = format_snbt<T>(self, buf);
    // A maximum character of 127 makes a compact ASCII string with one byte per character, which
    // is what allows the plain byte copy below.
    PyObject *text = PyUnicode_New(end - buf, 127);
    if (text) std::memcpy(PyUnicode_DATA(text), buf, static_cast<size_t>(end - buf));
    return text;
}

// Writes sizeof(T) bytes and passes the buffer's status straight back, so an error there reaches
// the caller. The last parameter is unused, being there for the shared vtable signature.
template <class T> int Int_write_payload(PyObject *self, OutBuffer *out, int little_endian, PyObject *) {
    return out->append_ordered<T>(value_of<T>(self), little_endian);
}

// __copy__: subclasses copy as themselves, through their constructor.
template <class T> PyObject *Int_copy(PyObject *self, PyObject *) {
    Ref v = Ref::steal(py_value<T>(self));
    if (!v) return nullptr;
    // Calling the type runs a subclass's own __new__ and __init__ with the plain integer as the
    // single argument, so a subclass whose constructor needs more arguments must define its own
    // __copy__. Attributes added to the instance are not carried over.
    return PyObject_CallOneArg(type_obj(Py_TYPE(self)), v.get());
}

// Deep-copies the plain integer with the given memo, then rebuilds the tag through its
// constructor, as Int_copy does. The new tag itself is not entered in the memo here.
template <class T>
PyObject *Int_deepcopy(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<1> params{.fname = "__deepcopy__", .names = {"memo"}, .errors = ArgErrors::tuple};
    PyObject *memo[] = {Py_None};
    if (parse_args(params, args, nargs, kwnames, memo) < 0) return nullptr;
    if (!copy_deepcopy) {
        Ref copy = Ref::steal(PyImport_ImportModule("copy"));
        // If the import or the lookup fails, copy_deepcopy stays null and the next call tries
        // again.
        if (!copy || !(copy_deepcopy = PyObject_GetAttrString(copy.get(), "deepcopy"))) return nullptr;
    }
    Ref v = Ref::steal(py_value<T>(self));
    Ref memo_kwnames = Ref::steal(PyTuple_Pack(1, str_memo));
    if (!v || !memo_kwnames) return nullptr;
    PyObject *call_args[] = {v.get(), memo[0]};
    // The count of 1 covers positional arguments only; memo[0] follows them in the array and is
    // matched with the name in memo_kwnames, making the call deepcopy(v, memo=memo).
    Ref copied = Ref::steal(PyObject_Vectorcall(copy_deepcopy, call_args, 1, memo_kwnames.get()));
    if (!copied) return nullptr;
    return PyObject_CallOneArg(type_obj(Py_TYPE(self)), copied.get());
}

// Pickles as (type, (value,)), so loading goes through the constructor and its range check again.
// Instance attributes are not part of the result.
template <class T> PyObject *Int_reduce(PyObject *self, PyObject *) {
    Ref v = Ref::steal(py_value<T>(self));
    if (!v) return nullptr;
    return Py_BuildValue("(O(O))", type_obj(Py_TYPE(self)), v.get());
}

// ---------------------------------------------------------------------------
// Comparisons

template <class T> PyObject *Int_richcompare(PyObject *self, PyObject *other, int op) {
    T a = value_of<T>(self);
    // Subclasses pass this test too, and two such tags compare by stored value alone, without a
    // Python call or a warning.
    if (PyObject_TypeCheck(other, IntClass<T>::type)) {
        T b = value_of<T>(other);
        Py_RETURN_RICHCOMPARE(a, b, op);
    }
    // NotImplemented lets Python ask the other operand. If that declines too, == falls back to
    // identity, so ByteTag(1) == IntTag(1) is False, and < raises TypeError.
    if (!legacy) Py_RETURN_NOTIMPLEMENTED;
    return legacy_leaf_compare(value, self, other, op, py_value<T>, to_primitive);
}

// ---------------------------------------------------------------------------
// Deprecated operators: warn, then compute on plain values with Python's rules.

QNBT_COLD int warn_deprecated(const char *method, const char *cls) {
    return warn_deprecated_op(method, cls, ".py_int");
}

// Applies `op` to to_primitive of both operands, the left one first, once the warning for
// the method the call stands for has been issued.
QNBT_COLD PyObject *deprecated_binary(BinaryOp op, bool forward, const char *cls, PyObject *a, PyObject *b) {
    // The warning comes before any conversion, so when warnings are turned into errors the
    // operator stops here and no operand code has run.
    if (warn_deprecated(binary_method(op, forward), cls) < 0) return nullptr;
    RecursionGuard guard(" in a deprecated NBT operator");
    if (guard.failed()) return nullptr;
    return apply_on_plain(op, a, b, to_primitive);
}

// The number slot serves both directions: the tag on the left is the forward method.
template <class T, BinaryOp Op> PyObject *Int_binary(PyObject *a, PyObject *b) {
    // For 5 + IntTag(3), int declines first and Python calls this slot with the tag as b: forward
    // is false and the warning names the reflected method. With tags on both sides the left one is
    // tested first, so the call counts as forward.
    bool forward = PyObject_TypeCheck(a, IntClass<T>::type);
    if (!forward && !PyObject_TypeCheck(b, IntClass<T>::type)) Py_RETURN_NOTIMPLEMENTED;
    return deprecated_binary(Op, forward, IntClass<T>::name, a, b);
}

// tag ** x passes the exponent and modulus unconverted; x ** tag converts both operands.
QNBT_COLD PyObject *deprecated_power(const char *method, const char *cls, PyObject *a, PyObject *b, PyObject *m,
                                     bool convert_exponent) {
    if (warn_deprecated(method, cls) < 0) return nullptr;
    RecursionGuard guard(" in a deprecated NBT operator");
    if (guard.failed()) return nullptr;
    Ref base = Ref::steal(to_primitive(a));
    if (!base) return nullptr;
    // A borrowed exponent may still be a tag. IntTag(2) ** IntTag(3) then evaluates 2 **
    // IntTag(3), which enters Int_power again as __rpow__, warns a second time, converts the 3 and
    // gives 8.
    Ref exponent = convert_exponent ? Ref::steal(to_primitive(b)) : Ref::borrow(b);
    if (!exponent) return nullptr;
    return PyNumber_Power(base.get(), exponent.get(), m);
}

// Python calls this slot when any of the three operands of pow() has it, so the tag may be the
// base, the exponent or only the modulus. m is passed on as it came in both cases, and is None for
// the ** operator.
template <class T> PyObject *Int_power(PyObject *a, PyObject *b, PyObject *m) {
    if (PyObject_TypeCheck(a, IntClass<T>::type))
        return deprecated_power("__pow__", IntClass<T>::name, a, b, m, false);
    // Only the modulus is ours (pow(x, y, tag)): converting it would call this slot again.
    if (!PyObject_TypeCheck(b, IntClass<T>::type)) Py_RETURN_NOTIMPLEMENTED;
    return deprecated_power("__rpow__", IntClass<T>::name, a, b, m, true);
}

// Pairs the method name for the warning with the function that does the work. The constants below
// have static storage, which lets Int_unary take them by reference as template arguments.
struct UnaryOp {
    const char *name;
    PyObject *(*apply)(PyObject *);
};
constexpr UnaryOp kNeg{"__neg__", PyNumber_Negative};
constexpr UnaryOp kPos{"__pos__", PyNumber_Positive};
constexpr UnaryOp kAbs{"__abs__", PyNumber_Absolute};

template <class T, const UnaryOp &Op> PyObject *Int_unary(PyObject *self) {
    if (warn_deprecated(Op.name, IntClass<T>::name) < 0) return nullptr;
    Ref v = Ref::steal(py_value<T>(self));
    if (!v) return nullptr;
    return Op.apply(v.get());
}

// Named arrays because a string literal cannot be a template argument, and Int_rounding takes its
// name as one.
constexpr char kTrunc[] = "__trunc__", kFloor[] = "__floor__", kCeil[] = "__ceil__";

// __trunc__, __floor__ and __ceil__ of an integer are the integer itself.
template <class T, const char *Name> PyObject *Int_rounding(PyObject *self, PyObject *) {
    if (warn_deprecated(Name, IntClass<T>::name) < 0) return nullptr;
    return py_value<T>(self);
}

// Gives a plain integer, not a tag: round(IntTag(1234), -2) is 1200. Bad arguments are reported
// before the warning is issued.
template <class T>
PyObject *Int_round(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<1> params{.fname = "__round__", .names = {"n"}, .errors = ArgErrors::tuple};
    PyObject *n[] = {Py_None};
    if (parse_args(params, args, nargs, kwnames, n) < 0) return nullptr;
    if (warn_deprecated("__round__", IntClass<T>::name) < 0) return nullptr;
    Ref v = Ref::steal(py_value<T>(self));
    // Also covers a failed conversion: release() then returns null with the exception already set.
    if (!v || n[0] == Py_None) return v.release();
    return PyObject_CallMethodOneArg(v.get(), str_round, n[0]);  // round(value, n)
}

// ---------------------------------------------------------------------------
// Native readers and make_int_tag

template <class T> PyObject *read_tag(BufferContextObject *b, int little_endian) {
    T v;
    if (read_ordered(util, b, little_endian, v) < 0) return nullptr;
    return new_exact<T>(v);
}

// The range test must come before the cast, which would otherwise wrap: 200 as a ByteTag would
// turn into -56. The caller gets an exception instead.
template <class T> PyObject *make_checked(long long v) {
    if (v < kMin<T> || v > kMax<T>) return raise_value_out_of_range(IntClass<T>::name, v, kMin<T>, kMax<T>);
    return new_exact<T>(static_cast<T>(v));
}

// Picks the class by tag id and leaves range checking to make_checked; an unknown id raises
// ValueError. The result is a new reference, possibly to a shared tag.
PyObject *make_int_tag(int tag_id, long long v) {
    switch (tag_id) {
    case kIdByte: return make_checked<int8_t>(v);
    case kIdShort: return make_checked<int16_t>(v);
    case kIdInt: return make_checked<int32_t>(v);
    case kIdLong: return make_checked<int64_t>(v);
    default:
        PyErr_Format(PyExc_ValueError, "make_int_tag(): %d is not the id of an integer tag (1 to 4)", tag_id);
        return nullptr;
    }
}

// Written in the writer's buffer: an integer is a few bytes, most of them short.
int append_snbt(PyObject *tag, TextWriter *w) {
    // Reserves the longest possible text up front, so format_snbt can write without bounds checks;
    // commit then tells the writer where the text really ended.
    char *buf = w->reserve(kSnbtMax);
    if (!buf) return -1;
    char *end;
    // The id comes from the vtable, not the Python attribute, so it matches the object's real
    // layout. Anything but the first three ids is treated as a LongTag, so the caller must pass an
    // integer tag.
    switch (vtab_of(tag)->tag_id) {
    case kIdByte: end = format_snbt<int8_t>(tag, buf); break;
    case kIdShort: end = format_snbt<int16_t>(tag, buf); break;
    case kIdInt: end = format_snbt<int32_t>(tag, buf); break;
    default:
        end = format_snbt<int64_t>(tag, buf);
        // format_snbt has just written the one-letter suffix, so end[-1] is that letter and the
        // length is unchanged: "5l" becomes "5L".
        if (w->current_syntax()) end[-1] = 'L';  // the game's form
        break;
    }
    w->commit(end);
    return 0;
}

// ---------------------------------------------------------------------------
// Types

PyDoc_STRVAR(py_int_doc,
             "A python int representation of the class.\n"
             "The returned data is immutable so changes will not mirror the instance.");

// Only py_int is redefined by the concrete classes. They inherit py_data from here, which is why
// its getter has to tell them apart by type.
PyGetSetDef AbstractBaseIntTag_getset[] = {
    {"py_int", AbstractBaseIntTag_get_py_int, nullptr, py_int_doc, nullptr},
    {"py_data", AbstractBaseIntTag_get_py_data, nullptr, QNBT_PY_DATA_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot AbstractBaseIntTag_slots[] = {
    {Py_tp_new, fn_ptr(AbstractBaseIntTag_new)},
    {Py_tp_getset, AbstractBaseIntTag_getset},
    {Py_tp_doc, const_cast<char *>("Abstract Base Class for all int Tag classes")},
    {0, nullptr},
};
// clang-format off
PyType_Spec AbstractBaseIntTag_spec = {
    "quorin_nbt._int.AbstractBaseIntTag", sizeof(TagObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, AbstractBaseIntTag_slots,
};
// clang-format on

template <class T>
PyMethodDef Int_methods[] = {
    {"__copy__", Int_copy<T>, METH_NOARGS, nullptr},
    {"__deepcopy__", meth(Int_deepcopy<T>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__reduce__", Int_reduce<T>, METH_NOARGS, nullptr},
    {"__round__", meth(Int_round<T>), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"__trunc__", Int_rounding<T, kTrunc>, METH_NOARGS, nullptr},
    {"__floor__", Int_rounding<T, kFloor>, METH_NOARGS, nullptr},
    {"__ceil__", Int_rounding<T, kCeil>, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

template <class T>
PyGetSetDef Int_getset[] = {
    {"py_int", Int_get_py_int<T>, nullptr, py_int_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// __int__ and __index__ share one function and do not warn, so a tag works directly as a list
// index. There are no in-place slots: tag += 1 falls back to the add slot, warns, and rebinds the
// name to a plain int. Hash and comparison are given together because a type that defines
// comparison alone does not inherit a hash.
template <class T>
PyType_Slot Int_slots[] = {
    {Py_tp_new, fn_ptr(Int_new<T>)},
    {Py_tp_repr, fn_ptr(Int_repr<T>)},
    {Py_tp_str, fn_ptr(Int_str<T>)},
    {Py_tp_hash, fn_ptr(Int_hash<T>)},
    {Py_tp_richcompare, fn_ptr(Int_richcompare<T>)},
    {Py_tp_methods, Int_methods<T>},
    {Py_tp_getset, Int_getset<T>},
    {Py_nb_bool, fn_ptr(Int_bool<T>)},
    {Py_nb_int, fn_ptr(Int_int<T>)},
    {Py_nb_index, fn_ptr(Int_int<T>)},
    {Py_nb_float, fn_ptr(Int_float<T>)},
    {Py_nb_add, fn_ptr(Int_binary<T, BinaryOp::Add>)},
    {Py_nb_subtract, fn_ptr(Int_binary<T, BinaryOp::Sub>)},
    {Py_nb_multiply, fn_ptr(Int_binary<T, BinaryOp::Mul>)},
    {Py_nb_true_divide, fn_ptr(Int_binary<T, BinaryOp::TrueDiv>)},
    {Py_nb_floor_divide, fn_ptr(Int_binary<T, BinaryOp::FloorDiv>)},
    {Py_nb_remainder, fn_ptr(Int_binary<T, BinaryOp::Mod>)},
    {Py_nb_divmod, fn_ptr(Int_binary<T, BinaryOp::Divmod>)},
    {Py_nb_lshift, fn_ptr(Int_binary<T, BinaryOp::Lshift>)},
    {Py_nb_rshift, fn_ptr(Int_binary<T, BinaryOp::Rshift>)},
    {Py_nb_and, fn_ptr(Int_binary<T, BinaryOp::And>)},
    {Py_nb_xor, fn_ptr(Int_binary<T, BinaryOp::Xor>)},
    {Py_nb_or, fn_ptr(Int_binary<T, BinaryOp::Or>)},
    {Py_nb_power, fn_ptr(Int_power<T>)},
    {Py_nb_negative, fn_ptr(Int_unary<T, kNeg>)},
    {Py_nb_positive, fn_ptr(Int_unary<T, kPos>)},
    {Py_nb_absolute, fn_ptr(Int_unary<T, kAbs>)},
    {Py_tp_doc, const_cast<char *>(IntClass<T>::doc)},
    {0, nullptr},
};

// Completes one class: vtable first, then the Python type, then its tag_id attribute. The id is
// stored twice on purpose, in the vtable for native dispatch and on the type for Python code and
// Int_hash. The abstract type and its vtable must already exist.
template <class T> int make_int_class(PyObject *module) {
    using C = IntClass<T>;
    C::vtable = AbstractBaseIntTag_vtable;
    C::vtable._to_snbt = Int_to_snbt<T>;
    C::vtable.write_payload = Int_write_payload<T>;
    C::vtable.tag_id = C::id;
    static PyType_Spec spec = {C::dotted, sizeof(IntTagObject<T>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                               Int_slots<T>};
    if (add_type(module, &spec, AbstractBaseIntTag_Type, C::type) < 0) return -1;
    Ref id = Ref::steal(PyLong_FromLong(C::id));
    if (!id) return -1;
    return PyObject_SetAttr(type_obj(C::type), str_tag_id, id.get());
}

// Refilled on every exec: a re-import creates new classes, and the shared tags must
// be instances of the current ByteTag.
template <class T> int fill_small_cache() {
    for (long long v = kSmallMin; v <= kSmallMax; ++v) {
        // Allocates directly rather than through new_exact, which would hand back the very slot
        // being refilled.
        PyObject *tag = int_alloc<T>(IntClass<T>::type, static_cast<T>(v));
        if (!tag) return -1;
        // Releases the tag of an earlier exec, if any, after the new one is in place; on the first
        // run the slot is null. Code still holding an old tag keeps its own reference.
        Py_XSETREF(SmallCache<T>::tags[v - kSmallMin], tag);
    }
    return 0;
}

// Fills all 256 byte entries, then the small values of the three wider classes. Needs every
// IntClass<T>::type set. A failure stops at once and makes the import fail, leaving the slots
// filled so far.
int fill_shared_tags() {
    for (int v = -128; v <= 127; ++v) {
        PyObject *tag = int_alloc<int8_t>(IntClass<int8_t>::type, static_cast<int8_t>(v));
        if (!tag) return -1;
        Py_XSETREF(byte_cache[static_cast<uint8_t>(v)], tag);
    }
    if (fill_small_cache<int16_t>() < 0 || fill_small_cache<int32_t>() < 0) return -1;
    return fill_small_cache<int64_t>();
}

// The readers under their __capi__ names.
constexpr ReadScalarTagFn *read_byte_tag = read_tag<int8_t>;
constexpr ReadScalarTagFn *read_short_tag = read_tag<int16_t>;
constexpr ReadScalarTagFn *read_int_tag = read_tag<int32_t>;
constexpr ReadScalarTagFn *read_long_tag = read_tag<int64_t>;

// Runs once per module execution, and the order matters: names and imported tables first, since
// type creation uses them, then the abstract vtable and type, then the concrete classes, and the
// shared tags last because they are instances of those classes. Any failure returns -1 with the
// exception set.
int int_exec(PyObject *module) {
    if (publish_exports(module, {QNBT_EXPORTS(QNBT_INT_API)}) < 0) return -1;
    if (intern(str_py_int, "py_int") < 0 || intern(str_py_data, "py_data") < 0 ||
        intern(str_tag_id, "tag_id") < 0 || intern(str_memo, "memo") < 0 || intern(str_round, "__round__") < 0)
        return -1;
    // The base classes are needed to create ours; those modules never import us back.
    if (numeric.bind() < 0 || value.bind() < 0 || util.bind() < 0) return -1;
    if (legacy.setup() < 0) return -1;

    // Copied by value, so the change of tag_id below does not touch the numeric module's own
    // table. -1 marks the abstract class as having no tag id of its own.
    AbstractBaseIntTag_vtable = *numeric.AbstractBaseNumericTag_vtable;
    AbstractBaseIntTag_vtable.tag_id = -1;
    if (add_type(module, &AbstractBaseIntTag_spec, numeric.AbstractBaseNumericTag_Type, AbstractBaseIntTag_Type) <
            0 ||
        make_int_class<int8_t>(module) < 0 || make_int_class<int16_t>(module) < 0 ||
        make_int_class<int32_t>(module) < 0 || make_int_class<int64_t>(module) < 0)
        return -1;
    return fill_shared_tags();
}

PyModuleDef_Slot int_slots[] = {QNBT_MODULE_SLOTS(int_exec)};

// clang-format off
PyModuleDef int_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._int",
    "The integer tags: ByteTag, ShortTag, IntTag and LongTag.", 0,
    nullptr, int_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

// Returns only the definition: with multi-phase initialization the import system creates the
// module and then runs int_exec from the slots.
PyMODINIT_FUNC PyInit__int() { return PyModuleDef_Init(&qnbt::int_module); }
