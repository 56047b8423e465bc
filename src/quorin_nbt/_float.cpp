// _float: AbstractBaseFloatTag(AbstractBaseNumericTag), FloatTag and DoubleTag, their
// comparisons and deprecated operators, and the readers read_float_tag / read_double_tag.
// Binds the identifiers from _const, the base classes from _value and _numeric, and the
// buffer primitives (and, in legacy mode, primitive_conversion) from _util.
#include "_float.hpp"
#include "_legacy.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

namespace qnbt {
namespace {

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559,
              "float tags store IEEE 754 values");

ValueApi value;
NumericApi numeric;
UtilApi util;
PyTypeObject *AbstractBaseFloatTag_Type = nullptr;
TagVTable AbstractBaseFloatTag_vtable;
LegacyMode legacy;                  // __major__ <= 2
PyObject *copy_deepcopy = nullptr;  // copy.deepcopy
PyObject *kwnames_memo = nullptr;   // ("memo",)
PyObject *str_tag_id, *str_py_data, *str_py_float, *str___round__;

// ---------------------------------------------------------------------------
// The two concrete classes, as traits the shared templates are instantiated with.

// Rounds a double to binary32 (nearest, ties to even). Magnitudes at or above the midpoint
// between FLT_MAX and 2**128 become infinities; the cast below is only used in range.
float to_binary32(double d) noexcept {
    constexpr double kOverflow = 0x1.ffffffp127;  // 2**128 - 2**103
    constexpr float kMax = std::numeric_limits<float>::max();
    double a = std::fabs(d);
    if (a >= kOverflow) return std::signbit(d) ? -HUGE_VALF : HUGE_VALF;
    if (a > static_cast<double>(kMax)) return std::signbit(d) ? -kMax : kMax;
    return static_cast<float>(d);
}

struct FloatCls {
    using Object = FloatTagObject;
    using Value = float;
    static constexpr const char *name = "FloatTag";
    static constexpr const char *ctor_format = "|O:FloatTag";
    static constexpr char suffix = 'f';
    static inline PyTypeObject *type = nullptr;
    static inline TagVTable vtable{};
    static Value from_double(double d) noexcept { return to_binary32(d); }
    static int write(Value v, OutBuffer *out, int little_endian) {
        return util.write_float(v, out, little_endian);
    }
};

struct DoubleCls {
    using Object = DoubleTagObject;
    using Value = double;
    static constexpr const char *name = "DoubleTag";
    static constexpr const char *ctor_format = "|O:DoubleTag";
    static constexpr char suffix = 'd';
    static inline PyTypeObject *type = nullptr;
    static inline TagVTable vtable{};
    static Value from_double(double d) noexcept { return d; }
    static int write(Value v, OutBuffer *out, int little_endian) {
        return util.write_double(v, out, little_endian);
    }
};

template <class C> QNBT_INLINE typename C::Value &value_of(PyObject *self) noexcept {
    return reinterpret_cast<typename C::Object *>(self)->value;
}
template <class C> QNBT_INLINE double double_of(PyObject *self) noexcept {
    return static_cast<double>(value_of<C>(self));
}

// ---------------------------------------------------------------------------
// Text

// repr() of a Python float holding d, followed by `suffix` unless it is 0, into buf
// ("-1.7976931348623157e+308" and a suffix is the longest); returns the end. repr's
// digits are the shortest that read back to d, the nearest to d among those, which is
// what std::to_chars gives; they are laid out as repr lays them out: positional for
// decimal exponents -4 <= e < 16 (with ".0" for integers), else d.ddde+XX.
constexpr size_t kTextMax = 32;

// repr of a finite, non-zero |d| (no sign) into p; returns the end.
char *format_shortest(double a, char *p) noexcept {
    char sci[kTextMax];  // d[.ddd]e(+|-)xx[x]
    const char *end = std::to_chars(sci, sci + sizeof sci, a, std::chars_format::scientific).ptr;
    const char *e = end - 3;
    while (*e != 'e') --e;
    int exp = 0;
    for (const char *q = e + 2; q < end; ++q) exp = exp * 10 + (*q - '0');
    if (e[1] == '-') exp = -exp;
    char digits[20];  // the significant digits, without the point
    digits[0] = sci[0];
    const int nfrac = e > sci + 1 ? static_cast<int>(e - (sci + 2)) : 0;
    std::memcpy(digits + 1, sci + 2, static_cast<size_t>(nfrac));
    const int ndigits = 1 + nfrac;
    const int decpt = exp + 1;  // digits[0] is the units digit when decpt is 1
    if (decpt <= -4 || decpt > 16) {
        std::memcpy(p, sci, static_cast<size_t>(end - sci));  // to_chars wrote repr's form
        return p + (end - sci);
    }
    if (decpt <= 0) {
        *p++ = '0';
        *p++ = '.';
        std::memset(p, '0', static_cast<size_t>(-decpt));
        p += -decpt;
        std::memcpy(p, digits, static_cast<size_t>(ndigits));
        return p + ndigits;
    }
    if (decpt < ndigits) {
        std::memcpy(p, digits, static_cast<size_t>(decpt));
        p += decpt;
        *p++ = '.';
        std::memcpy(p, digits + decpt, static_cast<size_t>(ndigits - decpt));
        return p + (ndigits - decpt);
    }
    std::memcpy(p, digits, static_cast<size_t>(ndigits));  // an integer: zeros, then ".0"
    p += ndigits;
    std::memset(p, '0', static_cast<size_t>(decpt - ndigits));
    p += decpt - ndigits;
    *p++ = '.';
    *p++ = '0';
    return p;
}

// Texts of recently printed non-integral values, by bit pattern: documents repeat values
// (defaults, copies of one entity), and the digit search is the costly part of a print.
// A cache written while printing.
struct CachedRepr {
    uint64_t bits;
    uint8_t len;  // 0: empty
    char text[kTextMax - 1];
};
constexpr int kReprCacheBits = 12;  // 4096 slots (160 KiB): a world's entities share many values
CachedRepr repr_cache[1 << kReprCacheBits];

char *format_float(double d, char suffix, char (&buf)[kTextMax]) noexcept {
    char *p = buf;
    if (std::isnan(d)) {  // repr ignores the sign of a NaN
        std::memcpy(p, "nan", 3);
        p += 3;
    } else if (std::isinf(d)) {
        if (d < 0) *p++ = '-';
        std::memcpy(p, "inf", 3);
        p += 3;
    } else if (std::fabs(d) < 0x1p53 && d == std::trunc(d)) {
        // An integer below 2**53: its own digits are the shortest that read back.
        if (std::signbit(d)) *p++ = '-';
        p = std::to_chars(p, buf + kTextMax, static_cast<int64_t>(std::fabs(d))).ptr;
        *p++ = '.';
        *p++ = '0';
    } else {
        const uint64_t bits = std::bit_cast<uint64_t>(d);
        CachedRepr &slot = repr_cache[(bits * 0x9e3779b97f4a7c15ull) >> (64 - kReprCacheBits)];
        if (slot.len && slot.bits == bits) {
            std::memcpy(p, slot.text, slot.len);
            p += slot.len;
        } else {
            if (std::signbit(d)) *p++ = '-';
            p = format_shortest(std::fabs(d), p);
            slot.bits = bits;
            slot.len = static_cast<uint8_t>(p - buf);
            std::memcpy(slot.text, buf, slot.len);
        }
    }
    if (suffix) *p++ = suffix;
    return p;
}

// The same as a new str, or null.
PyObject *float_text(double d, char suffix) {
    char buf[kTextMax];
    const char *end = format_float(d, suffix, buf);
    PyObject *res = PyUnicode_New(end - buf, 127);
    if (res) std::memcpy(PyUnicode_DATA(res), buf, static_cast<size_t>(end - buf));
    return res;
}

// Slot 1: "1.5f", "0.1d", "inff", "nand".
template <class C> PyObject *Tag_to_snbt(PyObject *self) { return float_text(double_of<C>(self), C::suffix); }

// append_snbt: slot 1's text of an exact FloatTag or DoubleTag, into the writer.
int append_snbt(PyObject *tag, TextWriter *w) {
    char buf[kTextMax];
    const bool is_float = vtab_of(tag)->tag_id == kIdFloat;
    const double d = is_float ? double_of<FloatCls>(tag) : double_of<DoubleCls>(tag);
    if (QNBT_UNLIKELY(w->current_syntax() && !std::isfinite(d))) {
        // The game reads no text as NaN or an infinity.
        PyErr_Format(PyExc_ValueError, "%R has no SNBT form in the 1.21.5 syntax", tag);
        return -1;
    }
    char *end;
    if (w->current_syntax() && is_float) {
        // The shortest digits that read back to the same binary32 value, as the game prints.
        end = std::to_chars(buf, buf + kTextMax - 3, static_cast<float>(d)).ptr;
        if (!std::memchr(buf, '.', static_cast<size_t>(end - buf)) &&
            !std::memchr(buf, 'e', static_cast<size_t>(end - buf))) {
            *end++ = '.';
            *end++ = '0';
        }
        *end++ = 'f';
    } else {
        end = format_float(d, is_float ? 'f' : 'd', buf);
    }
    return w->write_ascii(buf, end - buf);
}

// make_float_tag: an exact FloatTag (rounded to binary32) or DoubleTag holding d.
PyObject *make_float_tag(int tag_id, double d) {
    if (tag_id != kIdFloat && tag_id != kIdDouble) {
        PyErr_Format(PyExc_ValueError, "make_float_tag(): %d is not the id of a float tag (5 or 6)", tag_id);
        return nullptr;
    }
    if (tag_id == kIdFloat) {
        PyObject *self = tag_alloc(FloatCls::type, &FloatCls::vtable);
        if (self) value_of<FloatCls>(self) = FloatCls::from_double(d);
        return self;
    }
    PyObject *self = tag_alloc(DoubleCls::type, &DoubleCls::vtable);
    if (self) value_of<DoubleCls>(self) = d;
    return self;
}

template <class C> PyObject *Tag_str(PyObject *self) { return float_text(double_of<C>(self), 0); }

template <class C> PyObject *Tag_repr(PyObject *self) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    Ref text = Ref::steal(float_text(double_of<C>(self), 0));
    if (!text) return nullptr;
    return PyUnicode_FromFormat("%U(%U)", name.get(), text.get());
}

// ---------------------------------------------------------------------------
// Binary payload

// Slot 4: the bare IEEE 754 value in the requested byte order.
template <class C> int Tag_write_payload(PyObject *self, OutBuffer *out, int little_endian, PyObject *) {
    return C::write(value_of<C>(self), out, little_endian);
}

template <class C> PyObject *read_tag(BufferContextObject *b, int little_endian) {
    using V = typename C::Value;
    // No constructor runs: the payload bytes are the value.
    V v;
    if (read_ordered(util, b, little_endian, v) < 0) return nullptr;
    PyObject *self = tag_alloc_untracked(C::type, &C::vtable);
    if (self) value_of<C>(self) = v;
    return self;
}

PyObject *read_float_tag(BufferContextObject *b, int little_endian) {
    return read_tag<FloatCls>(b, little_endian);
}
PyObject *read_double_tag(BufferContextObject *b, int little_endian) {
    return read_tag<DoubleCls>(b, little_endian);
}

// ---------------------------------------------------------------------------
// Construction, conversions, hashing, copying

template <class C> PyObject *Tag_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyObject *arg = nullptr;
    if (!kwds && PyTuple_GET_SIZE(args) == 1) {
        arg = PyTuple_GET_ITEM(args, 0);
    } else if (kwds || PyTuple_GET_SIZE(args)) {
        static const char *kwlist[] = {"value", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwds, C::ctor_format, const_cast<char **>(kwlist), &arg))
            return nullptr;
    }
    double d = 0.0;
    if (arg && PyFloat_CheckExact(arg)) {
        d = PyFloat_AS_DOUBLE(arg);
    } else if (arg) {
        // float()'s rules: str, bytes, __float__, then __index__.
        Ref f = Ref::steal(PyNumber_Float(arg));
        if (!f) return nullptr;
        d = PyFloat_AS_DOUBLE(f.get());
    }
    PyObject *self = tag_alloc(type, &C::vtable);
    if (self) value_of<C>(self) = C::from_double(d);
    return self;
}

template <class C> PyObject *Tag_get_py_float(PyObject *self, void *) {
    return PyFloat_FromDouble(double_of<C>(self));
}
template <class C> PyObject *Tag_float(PyObject *self) { return PyFloat_FromDouble(double_of<C>(self)); }
template <class C> PyObject *Tag_int(PyObject *self) { return PyLong_FromDouble(double_of<C>(self)); }
template <class C> int Tag_bool(PyObject *self) { return value_of<C>(self) != 0; }

// hash((self.tag_id, value)). A NaN's float hash is its object's identity, and the float
// here is a fresh temporary each call, so a NaN tag hashes by its own identity instead to
// keep its hash stable (it still equals nothing, as the float does).
template <class C> Py_hash_t Tag_hash(PyObject *self) {
    Ref id = Ref::steal(PyObject_GetAttr(self, str_tag_id));
    if (!id) return -1;
    double d = double_of<C>(self);
    Ref v =
        Ref::steal(std::isnan(d) ? PyLong_FromSsize_t(PyBaseObject_Type.tp_hash(self)) : PyFloat_FromDouble(d));
    if (!v) return -1;
    Ref pair = Ref::steal(PyTuple_Pack(2, id.get(), v.get()));
    if (!pair) return -1;
    return PyObject_Hash(pair.get());
}

template <class C> PyObject *Tag_reduce(PyObject *self, PyObject *) {
    Ref f = Ref::steal(PyFloat_FromDouble(double_of<C>(self)));
    if (!f) return nullptr;
    return Py_BuildValue("(O(O))", type_obj(Py_TYPE(self)), f.get());
}

template <class C> PyObject *Tag_copy(PyObject *self, PyObject *) {
    Ref f = Ref::steal(PyFloat_FromDouble(double_of<C>(self)));
    if (!f) return nullptr;
    return PyObject_CallOneArg(type_obj(Py_TYPE(self)), f.get());
}

template <class C>
PyObject *Tag_deepcopy(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<1> params{.fname = "__deepcopy__", .names = {"memo"}, .errors = ArgErrors::tuple};
    PyObject *memo[] = {Py_None};
    if (parse_args(params, args, nargs, kwnames, memo) < 0) return nullptr;
    Ref f = Ref::steal(PyFloat_FromDouble(double_of<C>(self)));
    if (!f) return nullptr;
    PyObject *call_args[] = {f.get(), memo[0]};
    Ref copied = Ref::steal(PyObject_Vectorcall(copy_deepcopy, call_args, 1, kwnames_memo));
    if (!copied) return nullptr;
    return PyObject_CallOneArg(type_obj(Py_TYPE(self)), copied.get());
}

// ---------------------------------------------------------------------------
// Comparisons

// primitive_conversion(o): the bound function in legacy mode, else the same rule natively.
PyObject *prim(PyObject *o) {
    if (legacy) return legacy.convert(o);
    int is_tag = PyObject_IsInstance(o, type_obj(value.AbstractBaseTag_Type));
    if (is_tag < 0) return nullptr;
    return is_tag ? PyObject_GetAttr(o, str_py_data) : Py_NewRef(o);
}

template <class V> bool compare_values(V a, V b, int op) noexcept {
    switch (op) {
    case Py_LT: return a < b;
    case Py_LE: return a <= b;
    case Py_EQ: return a == b;
    case Py_NE: return a != b;
    case Py_GT: return a > b;
    default: return a >= b;
    }
}

template <class C> PyObject *Tag_richcompare(PyObject *self, PyObject *other, int op) {
    if (PyObject_TypeCheck(other, C::type))
        return PyBool_FromLong(compare_values(value_of<C>(self), value_of<C>(other), op));
    if (!legacy) Py_RETURN_NOTIMPLEMENTED;
    return legacy_leaf_compare(value, self, other, op, Tag_float<C>, prim);
}

// ---------------------------------------------------------------------------
// Deprecated operators: each warns, then computes on plain values.

template <class C> QNBT_COLD int deprecated(const char *method) {
    return warn_deprecated_op(method, C::name, ".py_float");
}

// Whether float()'s rules convert the result: +, - and / either way round, * only forward.
constexpr bool float_result(BinaryOp which, bool forward) noexcept {
    switch (which) {
    case BinaryOp::Add:
    case BinaryOp::Sub:
    case BinaryOp::TrueDiv: return true;
    case BinaryOp::Mul: return forward;
    default: return false;
    }
}

// p(a) op p(b), the left operand converted first, whichever side the tag is on.
template <class C> QNBT_COLD PyObject *binary(BinaryOp which, bool forward, PyObject *a, PyObject *b) {
    if (deprecated<C>(binary_method(which, forward)) < 0) return nullptr;
    Ref res = Ref::steal(apply_on_plain(which, a, b, prim));
    if (!res || !float_result(which, forward)) return res.release();
    return PyNumber_Float(res.get());
}

// Number slot shared by the forward and reflected method: the side holding the tag decides.
template <class C, BinaryOp which> PyObject *Tag_binary(PyObject *a, PyObject *b) {
    bool forward = PyObject_TypeCheck(a, C::type);
    if (!forward && !PyObject_TypeCheck(b, C::type)) Py_RETURN_NOTIMPLEMENTED;
    return binary<C>(which, forward, a, b);
}

// tag ** x passes x and the modulus on unconverted; x ** tag converts both sides.
template <class C> PyObject *Tag_power(PyObject *a, PyObject *b, PyObject *mod) {
    if (PyObject_TypeCheck(a, C::type)) {
        if (deprecated<C>("__pow__") < 0) return nullptr;
        Ref base = Ref::steal(prim(a));
        if (!base) return nullptr;
        return PyNumber_Power(base.get(), b, mod);
    }
    if (PyObject_TypeCheck(b, C::type)) {
        if (deprecated<C>("__rpow__") < 0) return nullptr;
        Ref base = Ref::steal(prim(a));
        if (!base) return nullptr;
        Ref exponent = Ref::steal(prim(b));
        if (!exponent) return nullptr;
        return PyNumber_Power(base.get(), exponent.get(), mod);
    }
    Py_RETURN_NOTIMPLEMENTED;  // the tag is only the modulus of a three-argument pow()
}

template <class C> PyObject *Tag_negative(PyObject *self) {
    if (deprecated<C>("__neg__") < 0) return nullptr;
    return PyFloat_FromDouble(static_cast<double>(-value_of<C>(self)));
}
template <class C> PyObject *Tag_positive(PyObject *self) {
    if (deprecated<C>("__pos__") < 0) return nullptr;
    return PyFloat_FromDouble(double_of<C>(self));
}
template <class C> PyObject *Tag_absolute(PyObject *self) {
    if (deprecated<C>("__abs__") < 0) return nullptr;
    return PyFloat_FromDouble(static_cast<double>(std::fabs(value_of<C>(self))));
}

template <class C>
PyObject *Tag_round(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<1> params{.fname = "__round__", .names = {"n"}, .errors = ArgErrors::tuple};
    PyObject *n[] = {Py_None};
    if (parse_args(params, args, nargs, kwnames, n) < 0) return nullptr;
    if (deprecated<C>("__round__") < 0) return nullptr;
    Ref f = Ref::steal(PyFloat_FromDouble(double_of<C>(self)));
    if (!f) return nullptr;
    PyObject *call_args[] = {f.get(), n[0]};
    return PyObject_VectorcallMethod(str___round__, call_args, 2, nullptr);
}

// math.trunc / floor / ceil of the value: an int; OverflowError for infinities and
// ValueError for NaN, from PyLong_FromDouble as for a float.
template <class C> PyObject *Tag_trunc(PyObject *self, PyObject *) {
    if (deprecated<C>("__trunc__") < 0) return nullptr;
    return PyLong_FromDouble(std::trunc(double_of<C>(self)));
}
template <class C> PyObject *Tag_floor(PyObject *self, PyObject *) {
    if (deprecated<C>("__floor__") < 0) return nullptr;
    return PyLong_FromDouble(std::floor(double_of<C>(self)));
}
template <class C> PyObject *Tag_ceil(PyObject *self, PyObject *) {
    if (deprecated<C>("__ceil__") < 0) return nullptr;
    return PyLong_FromDouble(std::ceil(double_of<C>(self)));
}

// ---------------------------------------------------------------------------
// AbstractBaseFloatTag

PyObject *AbstractBaseFloatTag_new(PyTypeObject *type, PyObject *, PyObject *) {
    return tag_alloc(type, &AbstractBaseFloatTag_vtable);
}

PyObject *AbstractBaseFloatTag_get_py_float(PyObject *, void *) {
    PyErr_SetNone(PyExc_NotImplementedError);
    return nullptr;
}

PyObject *AbstractBaseFloatTag_get_py_data(PyObject *self, void *) { return PyObject_GetAttr(self, str_py_float); }

#define QNBT_PY_FLOAT_DOC                           \
    "A python float representation of the class.\n" \
    "The returned data is immutable so changes will not mirror the instance."

PyGetSetDef AbstractBaseFloatTag_getset[] = {
    {"py_float", AbstractBaseFloatTag_get_py_float, nullptr, QNBT_PY_FLOAT_DOC, nullptr},
    {"py_data", AbstractBaseFloatTag_get_py_data, nullptr, QNBT_PY_DATA_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot AbstractBaseFloatTag_slots[] = {
    {Py_tp_new, fn_ptr(AbstractBaseFloatTag_new)},
    {Py_tp_getset, AbstractBaseFloatTag_getset},
    {Py_tp_doc, const_cast<char *>("Abstract Base Class for all float Tag classes")},
    {0, nullptr},
};

constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;

// clang-format off
PyType_Spec AbstractBaseFloatTag_spec = {
    "quorin_nbt._float.AbstractBaseFloatTag", sizeof(TagObject), 0, kFlags,
    AbstractBaseFloatTag_slots,
};
// clang-format on

// ---------------------------------------------------------------------------
// FloatTag / DoubleTag type tables

PyDoc_STRVAR(reduce_doc, "__reduce__($self, /)\n--\n\nReturn (type(self), (value,)) for pickling.");
PyDoc_STRVAR(copy_doc, "__copy__($self, /)\n--\n\nReturn type(self)(value).");
PyDoc_STRVAR(deepcopy_doc,
             "__deepcopy__($self, /, memo=None)\n--\n\n"
             "Return type(self)(copy.deepcopy(value, memo=memo)).");
PyDoc_STRVAR(round_doc, "__round__($self, /, n=None)\n--\n\nDeprecated: round(self.py_float, n).");
PyDoc_STRVAR(trunc_doc, "__trunc__($self, /)\n--\n\nDeprecated: math.trunc(self.py_float).");
PyDoc_STRVAR(floor_doc, "__floor__($self, /)\n--\n\nDeprecated: math.floor(self.py_float).");
PyDoc_STRVAR(ceil_doc, "__ceil__($self, /)\n--\n\nDeprecated: math.ceil(self.py_float).");

template <class C>
PyMethodDef Tag_methods[] = {
    {"__reduce__", Tag_reduce<C>, METH_NOARGS, reduce_doc},
    {"__copy__", Tag_copy<C>, METH_NOARGS, copy_doc},
    {"__deepcopy__", meth(Tag_deepcopy<C>), METH_FASTCALL | METH_KEYWORDS, deepcopy_doc},
    {"__round__", meth(Tag_round<C>), METH_FASTCALL | METH_KEYWORDS, round_doc},
    {"__trunc__", Tag_trunc<C>, METH_NOARGS, trunc_doc},
    {"__floor__", Tag_floor<C>, METH_NOARGS, floor_doc},
    {"__ceil__", Tag_ceil<C>, METH_NOARGS, ceil_doc},
    {nullptr, nullptr, 0, nullptr},
};

template <class C>
PyGetSetDef Tag_getset[] = {
    {"py_float", Tag_get_py_float<C>, nullptr, QNBT_PY_FLOAT_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <class C> struct TagDoc;
template <> struct TagDoc<FloatCls> {
    static constexpr const char *text = "FloatTag(value=0)\n--\n\nA single precision float class.";
};
template <> struct TagDoc<DoubleCls> {
    static constexpr const char *text = "DoubleTag(value=0)\n--\n\nA double precision float class.";
};

template <class C>
PyType_Slot Tag_slots[] = {
    {Py_tp_new, fn_ptr(Tag_new<C>)},
    {Py_tp_repr, fn_ptr(Tag_repr<C>)},
    {Py_tp_str, fn_ptr(Tag_str<C>)},
    {Py_tp_hash, fn_ptr(Tag_hash<C>)},
    {Py_tp_richcompare, fn_ptr(Tag_richcompare<C>)},
    {Py_tp_methods, Tag_methods<C>},
    {Py_tp_getset, Tag_getset<C>},
    {Py_tp_doc, const_cast<char *>(TagDoc<C>::text)},
    {Py_nb_float, fn_ptr(Tag_float<C>)},
    {Py_nb_int, fn_ptr(Tag_int<C>)},
    {Py_nb_bool, fn_ptr(Tag_bool<C>)},
    {Py_nb_add, fn_ptr(Tag_binary<C, BinaryOp::Add>)},
    {Py_nb_subtract, fn_ptr(Tag_binary<C, BinaryOp::Sub>)},
    {Py_nb_multiply, fn_ptr(Tag_binary<C, BinaryOp::Mul>)},
    {Py_nb_true_divide, fn_ptr(Tag_binary<C, BinaryOp::TrueDiv>)},
    {Py_nb_floor_divide, fn_ptr(Tag_binary<C, BinaryOp::FloorDiv>)},
    {Py_nb_remainder, fn_ptr(Tag_binary<C, BinaryOp::Mod>)},
    {Py_nb_divmod, fn_ptr(Tag_binary<C, BinaryOp::Divmod>)},
    {Py_nb_lshift, fn_ptr(Tag_binary<C, BinaryOp::Lshift>)},
    {Py_nb_rshift, fn_ptr(Tag_binary<C, BinaryOp::Rshift>)},
    {Py_nb_and, fn_ptr(Tag_binary<C, BinaryOp::And>)},
    {Py_nb_xor, fn_ptr(Tag_binary<C, BinaryOp::Xor>)},
    {Py_nb_or, fn_ptr(Tag_binary<C, BinaryOp::Or>)},
    {Py_nb_power, fn_ptr(Tag_power<C>)},
    {Py_nb_negative, fn_ptr(Tag_negative<C>)},
    {Py_nb_positive, fn_ptr(Tag_positive<C>)},
    {Py_nb_absolute, fn_ptr(Tag_absolute<C>)},
    {0, nullptr},
};

PyType_Spec FloatTag_spec = {"quorin_nbt._float.FloatTag", sizeof(FloatTagObject), 0, kFlags, Tag_slots<FloatCls>};
PyType_Spec DoubleTag_spec = {"quorin_nbt._float.DoubleTag", sizeof(DoubleTagObject), 0, kFlags,
                              Tag_slots<DoubleCls>};

// ---------------------------------------------------------------------------
// Module

int set_tag_id(PyTypeObject *type, int8_t id) {
    Ref v = Ref::steal(PyLong_FromLong(id));
    if (!v) return -1;
    return PyObject_SetAttr(type_obj(type), str_tag_id, v.get());
}

template <class C> void init_vtable(int8_t id) {
    C::vtable = AbstractBaseFloatTag_vtable;
    C::vtable._to_snbt = Tag_to_snbt<C>;
    C::vtable.write_payload = Tag_write_payload<C>;
    C::vtable.tag_id = id;
}

int float_exec(PyObject *module) {
    if (publish_exports(module, {QNBT_EXPORTS(QNBT_FLOAT_API)}) < 0) return -1;
    // The base modules never import _float, so they are bound before our types exist.
    if (value.bind() < 0 || numeric.bind() < 0 || util.bind() < 0) return -1;
    if (intern(str_tag_id, "tag_id") < 0 || intern(str_py_data, "py_data") < 0 ||
        intern(str_py_float, "py_float") < 0 || intern(str___round__, "__round__") < 0)
        return -1;
    if (!kwnames_memo && !(kwnames_memo = Py_BuildValue("(s)", "memo"))) return -1;

    if (legacy.setup() < 0) return -1;
    Ref copy = Ref::steal(PyImport_ImportModule("copy"));
    if (!copy) return -1;
    Py_XSETREF(copy_deepcopy, PyObject_GetAttrString(copy.get(), "deepcopy"));
    if (!copy_deepcopy) return -1;

    AbstractBaseFloatTag_vtable = *numeric.AbstractBaseNumericTag_vtable;
    AbstractBaseFloatTag_vtable.tag_id = -1;
    init_vtable<FloatCls>(kIdFloat);
    init_vtable<DoubleCls>(kIdDouble);

    if (add_type(module, &AbstractBaseFloatTag_spec, numeric.AbstractBaseNumericTag_Type,
                 AbstractBaseFloatTag_Type) < 0 ||
        add_type(module, &FloatTag_spec, AbstractBaseFloatTag_Type, FloatCls::type) < 0 ||
        add_type(module, &DoubleTag_spec, AbstractBaseFloatTag_Type, DoubleCls::type) < 0)
        return -1;
    if (set_tag_id(FloatCls::type, kIdFloat) < 0 || set_tag_id(DoubleCls::type, kIdDouble) < 0) return -1;
    return 0;
}

PyModuleDef_Slot float_slots[] = {QNBT_MODULE_SLOTS(float_exec)};

// clang-format off
PyModuleDef float_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._float", "The float and double tags.", 0,
    nullptr, float_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__float() { return PyModuleDef_Init(&qnbt::float_module); }
