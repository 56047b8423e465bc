// The legacy mode (package __major__ <= 2) in one place: how a module turns it on in exec,
// the comparisons of tags with plain Python values (FutureWarning), and the deprecated
// operators of the numeric and string tags (DeprecationWarning). All cold paths.
#pragma once
#include "_value.hpp"

#include <cstdio>

namespace qnbt {

// One module's switch, set by setup() in its exec.
struct LegacyMode {
    long major = 0;                            // the package's __major__
    bool on = false;                           // major <= 2
    PyObject *primitive_conversion = nullptr;  // _util.primitive_conversion while on

    explicit operator bool() const noexcept { return on; }

    // Reads __major__ and, in legacy mode, binds _util.primitive_conversion (dropped
    // otherwise: a re-import may run under another major). 0, or -1 with an exception set.
    int setup() {
        major = package_major();
        if (major == -1 && PyErr_Occurred()) return -1;
        on = false;
        if (major > 2) {
            Py_CLEAR(primitive_conversion);
            return 0;
        }
        Ref u = Ref::steal(import_sibling("_util"));
        if (!u) return -1;
        PyObject *fn = PyObject_GetAttrString(u.get(), "primitive_conversion");
        if (!fn) return -1;
        Py_XSETREF(primitive_conversion, fn);
        on = true;
        return 0;
    }

    // primitive_conversion(o): o.py_data for a tag, o itself otherwise. Only while on.
    // New reference or null.
    PyObject *convert(PyObject *o) const { return PyObject_CallOneArg(primitive_conversion, o); }
};

// ---------------------------------------------------------------------------
// Comparisons with objects of another class

// Warning texts, indexed by Py_LT .. Py_GE; != shares the == text.
#define QNBT_COMPARE_MESSAGE(expr) \
    "NBT comparison operator (" expr ") will only return True between classes of the same type."
inline constexpr const char *kLegacyCompareWarnings[] = {
    QNBT_COMPARE_MESSAGE("a < b"),  QNBT_COMPARE_MESSAGE("a <= b"), QNBT_COMPARE_MESSAGE("a == b"),
    QNBT_COMPARE_MESSAGE("a == b"), QNBT_COMPARE_MESSAGE("a > b"),  QNBT_COMPARE_MESSAGE("a >= b"),
};
#undef QNBT_COMPARE_MESSAGE

// True when `o` (any object) is an instance of one of the three array tag classes.
inline bool is_array_tag(const ValueApi &v, PyObject *o) noexcept {
    if (!PyObject_TypeCheck(o, v.AbstractBaseTag_Type)) return false;
    int id = vtab_of(o)->tag_id;
    return id == kIdByteArray || id == kIdIntArray || id == kIdLongArray;
}

// != from an == result: consumes `eq` (null passes its error through). New reference or null.
inline PyObject *legacy_negate(PyObject *eq_steal) {
    Ref eq = Ref::steal(eq_steal);
    if (!eq) return nullptr;
    int truth = PyObject_IsTrue(eq.get());
    if (truth < 0) return nullptr;
    return PyBool_FromLong(!truth);
}

// A leaf tag (number or string): warns, then compares plain_of(self) with to_plain(other)
// by Python's rules (!= negates ==). An array tag's plain value is a numpy array, whose
// element-wise answer is no truth value (and raises in a dict or list comparison): against
// one, == is False, != True, and the orderings are NotImplemented, so Python raises
// TypeError as for an int and a list. New reference, or null.
QNBT_COLD inline PyObject *legacy_leaf_compare(const ValueApi &v, PyObject *self, PyObject *other, int op,
                                               PyObject *(*plain_of)(PyObject *),
                                               PyObject *(*to_plain)(PyObject *)) {
    if (warn(PyExc_FutureWarning, kLegacyCompareWarnings[op]) < 0) return nullptr;
    Ref mine = Ref::steal(plain_of(self));
    if (!mine) return nullptr;
    Ref theirs = Ref::steal(to_plain(other));
    if (!theirs) return nullptr;
    if (is_array_tag(v, other)) {
        if (op == Py_EQ) Py_RETURN_FALSE;
        if (op == Py_NE) Py_RETURN_TRUE;
        Py_RETURN_NOTIMPLEMENTED;
    }
    if (op != Py_NE) return PyObject_RichCompare(mine.get(), theirs.get(), op);
    return legacy_negate(PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ));
}

// A list or compound tag, for == and !=: an array tag answers for both sides
// (numpy.array_equal, a plain bool), so against one this is NotImplemented. Otherwise warns,
// then compares held_of(self) (the items or entries, borrowed; read after the conversion,
// which may run Python code that replaces them) with primitive_conversion(other) by
// Python's == (!= negates it). New reference, or null.
QNBT_COLD inline PyObject *legacy_container_compare(const LegacyMode &mode, const ValueApi &v, PyObject *self,
                                                    PyObject *other, int op, PyObject *(*held_of)(PyObject *)) {
    if (is_array_tag(v, other)) Py_RETURN_NOTIMPLEMENTED;
    if (warn(PyExc_FutureWarning, kLegacyCompareWarnings[Py_EQ]) < 0) return nullptr;
    Ref plain = Ref::steal(mode.convert(other));
    if (!plain) return nullptr;
    Ref held = Ref::borrow(held_of(self));
    PyObject *eq = PyObject_RichCompare(held.get(), plain.get(), Py_EQ);
    return op == Py_EQ ? eq : legacy_negate(eq);
}

// ---------------------------------------------------------------------------
// Deprecated operators: each warns, then computes on plain values with Python's rules.

// Warns that `method` of class `cls` is deprecated in favour of the plain value `accessor`
// (".py_int", ".py_float", ".py_str"). 0, or -1 with an exception set.
QNBT_COLD inline int warn_deprecated_op(const char *method, const char *cls, const char *accessor) {
    char message[256];
    std::snprintf(message, sizeof message,
                  "%s is depreciated on %s and will be removed in the future. "
                  "Please use %s to achieve the same behaviour.",
                  method, cls, accessor);
    return warn(PyExc_DeprecationWarning, message);
}

// The binary operators. One number slot serves both methods of a row: the forward one when
// the tag is the left operand, the reflected one when it is the right.
enum class BinaryOp { Add, Sub, Mul, TrueDiv, FloorDiv, Mod, Divmod, Lshift, Rshift, And, Xor, Or };

struct BinaryOpSpec {
    const char *forward, *reflected;  // the method names the warning gives
    binaryfunc apply;                 // the operation on the plain values
};

// Indexed by BinaryOp.
inline constexpr BinaryOpSpec kBinaryOps[] = {
    {"__add__", "__radd__", PyNumber_Add},
    {"__sub__", "__rsub__", PyNumber_Subtract},
    {"__mul__", "__rmul__", PyNumber_Multiply},
    {"__truediv__", "__rtruediv__", PyNumber_TrueDivide},
    {"__floordiv__", "__rfloordiv__", PyNumber_FloorDivide},
    {"__mod__", "__rmod__", PyNumber_Remainder},
    {"__divmod__", "__rdivmod__", PyNumber_Divmod},
    {"__lshift__", "__rlshift__", PyNumber_Lshift},
    {"__rshift__", "__rrshift__", PyNumber_Rshift},
    {"__and__", "__rand__", PyNumber_And},
    {"__xor__", "__rxor__", PyNumber_Xor},
    {"__or__", "__ror__", PyNumber_Or},
};
static_assert(sizeof kBinaryOps / sizeof kBinaryOps[0] == static_cast<size_t>(BinaryOp::Or) + 1);

constexpr const BinaryOpSpec &binary_op(BinaryOp op) noexcept { return kBinaryOps[static_cast<int>(op)]; }

// The method a slot call of `op` stands for: forward when the tag is the left operand.
constexpr const char *binary_method(BinaryOp op, bool forward) noexcept {
    return forward ? binary_op(op).forward : binary_op(op).reflected;
}

// After the warning: `op` applied to to_plain(a) and to_plain(b), the left operand converted
// first. New reference or null.
QNBT_COLD inline PyObject *apply_on_plain(BinaryOp op, PyObject *a, PyObject *b,
                                          PyObject *(*to_plain)(PyObject *)) {
    Ref left = Ref::steal(to_plain(a));
    if (!left) return nullptr;
    Ref right = Ref::steal(to_plain(b));
    if (!right) return nullptr;
    return binary_op(op).apply(left.get(), right.get());
}

}  // namespace qnbt
