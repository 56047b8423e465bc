// Shared by every extension module of quorin_nbt: owned references, guards, the
// error-message templates, byte order, and the __capi__ export/bind protocol.
// Header-only; modules never link against each other.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <bit>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

#if PY_VERSION_HEX < 0x030B0000
#error "quorin_nbt needs CPython 3.11 or newer"
#endif

#define QNBT_COLD __attribute__((cold, noinline))
#define QNBT_INLINE inline __attribute__((always_inline))
#define QNBT_LIKELY(x) __builtin_expect(!!(x), 1)
#define QNBT_UNLIKELY(x) __builtin_expect(!!(x), 0)

namespace qnbt {

inline constexpr const char kPackage[] = "quorin_nbt";

// Container nesting accepted by the binary reader and the SNBT parser (a root
// container is the first level); the next level is refused.
inline constexpr uint32_t kMaxDepth = 512;

// ---------------------------------------------------------------------------
// Owned references

class Ref {  // owns one strong reference; move-only, so every incref is written out
public:
    Ref() noexcept = default;
    static Ref steal(PyObject *o) noexcept { return Ref(o); }               // take a new reference
    static Ref borrow(PyObject *o) noexcept { return Ref(Py_XNewRef(o)); }  // keep a borrowed one
    Ref(Ref &&o) noexcept : m_ob(o.release()) {}
    Ref &operator=(Ref &&o) noexcept {
        Py_XDECREF(std::exchange(m_ob, o.release()));
        return *this;
    }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() { Py_XDECREF(m_ob); }
    PyObject *get() const noexcept { return m_ob; }
    [[nodiscard]] PyObject *release() noexcept { return std::exchange(m_ob, nullptr); }
    void reset() noexcept { Py_CLEAR(m_ob); }
    explicit operator bool() const noexcept { return m_ob != nullptr; }

private:
    explicit Ref(PyObject *o) noexcept : m_ob(o) {}
    PyObject *m_ob = nullptr;
};

// Enter the interpreter's recursion check around container recursion; the
// destructor leaves it only if entering succeeded.
class RecursionGuard {
public:
    explicit RecursionGuard(const char *where) noexcept : m_entered(Py_EnterRecursiveCall(where) == 0) {}
    ~RecursionGuard() {
        if (m_entered) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard &) = delete;
    RecursionGuard &operator=(const RecursionGuard &) = delete;
    bool failed() const noexcept { return !m_entered; }

private:
    bool m_entered;
};

// Saves a pending exception and restores it on scope exit, so cleanup that
// calls Python cannot clobber it.
class ExceptionSaver {
public:
#if PY_VERSION_HEX >= 0x030C0000
    ExceptionSaver() noexcept : m_exc(PyErr_GetRaisedException()) {}
    ~ExceptionSaver() { PyErr_SetRaisedException(m_exc); }
#else
    ExceptionSaver() noexcept { PyErr_Fetch(&m_type, &m_exc, &m_tb); }
    ~ExceptionSaver() { PyErr_Restore(m_type, m_exc, m_tb); }
#endif
    ExceptionSaver(const ExceptionSaver &) = delete;
    ExceptionSaver &operator=(const ExceptionSaver &) = delete;

private:
#if PY_VERSION_HEX < 0x030C0000
    PyObject *m_type = nullptr, *m_tb = nullptr;
#endif
    PyObject *m_exc = nullptr;
};

// The pending exception as one normalised object, taken out of the error indicator: null
// when none is set (or, on 3.11, when it cannot be normalised; it stays set then). Unlike
// ExceptionSaver this normalises on 3.11, for code that reads or changes the object.
inline PyObject *take_exception() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (!value) {  // could not be normalised: left set, as it was
        PyErr_Restore(type, value, tb);
        return nullptr;
    }
    if (tb) PyException_SetTraceback(value, tb);
    Py_DECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}
// Sets `exc` (stolen) as the pending exception; null leaves none set.
inline void restore_exception(PyObject *exc) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (!exc) return PyErr_Clear();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

// Pauses the cyclic garbage collector while a document is built: every object a
// load makes stays reachable, so collections in the middle only cost time.
class GcPause {
public:
    GcPause() noexcept : m_was_enabled(PyGC_Disable()) {}
    ~GcPause() {
        if (m_was_enabled) PyGC_Enable();
    }
    GcPause(const GcPause &) = delete;
    GcPause &operator=(const GcPause &) = delete;

private:
    int m_was_enabled;
};

template <class T> T *as(PyObject *o) noexcept { return reinterpret_cast<T *>(o); }
inline PyObject *obj(void *o) noexcept { return static_cast<PyObject *>(o); }
inline PyObject *type_obj(PyTypeObject *t) noexcept { return reinterpret_cast<PyObject *>(t); }

template <class F> void *fn_ptr(F *f) noexcept { return reinterpret_cast<void *>(f); }  // for slot tables
// A method-table entry of another calling convention (METH_FASTCALL, METH_KEYWORDS).
template <class F> PyCFunction meth(F *f) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// ---------------------------------------------------------------------------
// Error helpers: set an exception and return nullptr (or -1 for the int form).

QNBT_COLD inline PyObject *raise_arg_type(const char *arg, const char *expected, PyObject *got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", arg,
                 expected, Py_TYPE(got)->tp_name);
    return nullptr;
}
QNBT_COLD inline PyObject *raise_expected(const char *expected, PyObject *got) {
    PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", expected, Py_TYPE(got)->tp_name);
    return nullptr;
}
QNBT_COLD inline PyObject *raise_cannot_convert(PyObject *got, const char *expected) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(got)->tp_name, expected);
    return nullptr;
}
QNBT_COLD inline PyObject *raise_empty_type_error() {
    PyErr_SetObject(PyExc_TypeError, nullptr);
    return nullptr;
}
QNBT_COLD inline PyObject *raise_exc(PyObject *exc_type, const char *message) {
    PyErr_SetString(exc_type, message);
    return nullptr;
}

// A mapping key that is not exactly str.
QNBT_COLD inline PyObject *raise_key_not_str(PyObject *key) { return raise_arg_type("key", "str", key); }
// KeyError(key) for any key (PyErr_SetObject would unpack a tuple or drop None).
QNBT_COLD inline PyObject *raise_key_error(PyObject *key) {
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_KeyError, key));
    if (exc) PyErr_SetObject(PyExc_KeyError, exc.get());
    return nullptr;
}
// A dict that changed size while it was walked.
QNBT_COLD inline PyObject *raise_dict_changed_size() {
    return raise_exc(PyExc_RuntimeError, "dictionary changed size during iteration");
}
// OverflowError "ByteTag value 300 is out of range [-128, 127]"; `what` names the class.
template <class V>
QNBT_COLD PyObject *raise_value_out_of_range(const char *what, V v, long long lo, long long hi) {
    static_assert(std::is_integral_v<V>);
    if constexpr (std::is_signed_v<V>)
        PyErr_Format(PyExc_OverflowError, "%s value %lld is out of range [%lld, %lld]", what,
                     static_cast<long long>(v), lo, hi);
    else
        PyErr_Format(PyExc_OverflowError, "%s value %llu is out of range [%lld, %lld]", what,
                     static_cast<unsigned long long>(v), lo, hi);
    return nullptr;
}

// __reduce__ (METH_NOARGS) of a class whose instances are not pickled.
QNBT_COLD inline PyObject *reduce_refused(PyObject *self, PyObject *) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

// Calls warnings.warn(message, category), looking warnings.warn up at call time so
// that a replaced warnings.warn and the active filters both apply. Returns -1 when
// the warning was turned into an error.
QNBT_COLD inline int warn(PyObject *category, const char *message) {
    Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
    if (!warnings) return -1;
    Ref fn = Ref::steal(PyObject_GetAttrString(warnings.get(), "warn"));
    if (!fn) return -1;
    Ref msg = Ref::steal(PyUnicode_FromString(message));
    if (!msg) return -1;
    PyObject *args[] = {msg.get(), category};
    Ref res = Ref::steal(PyObject_Vectorcall(fn.get(), args, 2, nullptr));
    return res ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Method arguments
//
// A native method that takes keywords is METH_FASTCALL | METH_KEYWORDS and reads its
// arguments with parse_args, which neither allocates nor converts. Type slots CPython
// calls with (args, kwds) -- tp_new, tp_init -- parse with PyArg_ParseTupleAndKeywords,
// which takes that form directly.

// The TypeError texts of a refused call; each method keeps the ones it has always raised.
enum class ArgErrors : uint8_t {
    // PyArg_ParseTupleAndKeywords' own, as the running CPython words them (it is called to
    // raise them): "f() takes at most 1 argument (2 given)", "'x' is an invalid keyword
    // argument for f()" (3.13: "f() got an unexpected keyword argument 'x'"), ...
    tuple,
    // "f() takes at most N arguments (M given)" (N: how many may come by position),
    // "f() got an unexpected keyword argument 'x'", "f() got multiple values for argument
    // 'x'", "f() missing required argument 'x' (pos 1)", in that order.
    fastcall,
    // As fastcall, except that more arguments in all than names is, first of all,
    // "f expected at most N argument(s), got M" (PyArg_UnpackTuple's words).
    unpack,
};

// A method's parameters: names[0..positional) may come by position or keyword, the rest by
// keyword only; the first `required` must be given.
template <size_t N> struct ArgSpec {
    const char *fname;
    const char *names[N];
    Py_ssize_t required = 0;
    Py_ssize_t positional = static_cast<Py_ssize_t>(N);
    ArgErrors errors = ArgErrors::fastcall;
};

// What parse_args found wrong first: too many positionals, the keyword at `index` naming
// no parameter or one already given, or the parameter at `index` missing.
struct ArgFault {
    enum Kind : uint8_t { too_many, unknown, duplicate, missing } kind;
    Py_ssize_t index;
};

QNBT_COLD inline PyObject *raise_unexpected_keyword(const char *fname, PyObject *keyword) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, keyword);
    return nullptr;
}
QNBT_COLD inline PyObject *raise_multiple_values(const char *fname, const char *name) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, name);
    return nullptr;
}
// A function that takes exactly `want` positional arguments.
QNBT_COLD inline PyObject *raise_nargs(const char *fname, Py_ssize_t want, Py_ssize_t got) {
    PyErr_Format(PyExc_TypeError, "%s() takes exactly %zd arguments (%zd given)", fname, want, got);
    return nullptr;
}

// Hands the call to PyArg_ParseTupleAndKeywords, so that its check order and texts are
// the running CPython's; `params` refused the call, and so does it. Every parameter is an
// "O" here: the methods convert their arguments after parsing.
template <size_t N>
QNBT_COLD int raise_tuple_arg_error(const ArgSpec<N> &params, PyObject *const *args, Py_ssize_t nargs,
                                    PyObject *kwnames) {
    Ref tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple) return -1;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwargs;
    if (kwnames) {
        if (!(kwargs = Ref::steal(PyDict_New()))) return -1;
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k)
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0) return -1;
    }
    char format[N + 2 + 1 + 200 + 1], *f = format;  // O..|O..$O.. then :fname
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(N); ++i) {
        if (i == params.required) *f++ = '|';
        if (i == params.positional) *f++ = '$';
        *f++ = 'O';
    }
    std::snprintf(f, sizeof format - static_cast<size_t>(f - format), ":%.200s", params.fname);
    char *kwlist[N + 1] = {};
    for (size_t i = 0; i < N; ++i) kwlist[i] = const_cast<char *>(params.names[i]);
    PyObject *sink[N];
    int ok = [&]<size_t... I>(std::index_sequence<I...>) {
        return PyArg_ParseTupleAndKeywords(tuple.get(), kwargs.get(), format, kwlist, &sink[I]...);
    }(std::make_index_sequence<N>{});
    if (ok) PyErr_Format(PyExc_SystemError, "%s(): arguments refused by parse_args only", params.fname);
    return -1;
}

template <size_t N>
QNBT_COLD int raise_arg_error(const ArgSpec<N> &params, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                              ArgFault fault) {
    if (params.errors == ArgErrors::tuple) return raise_tuple_arg_error(params, args, nargs, kwnames);
    Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    if (params.errors == ArgErrors::unpack && total > static_cast<Py_ssize_t>(N)) {
        PyErr_Format(PyExc_TypeError, "%s expected at most %zd argument%s, got %zd", params.fname,
                     static_cast<Py_ssize_t>(N), N == 1 ? "" : "s", total);
        return -1;
    }
    switch (fault.kind) {
    case ArgFault::too_many:
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd arguments (%zd given)", params.fname,
                     params.positional, nargs);
        return -1;
    case ArgFault::unknown:
        raise_unexpected_keyword(params.fname, PyTuple_GET_ITEM(kwnames, fault.index));
        return -1;
    case ArgFault::duplicate: raise_multiple_values(params.fname, params.names[fault.index]); return -1;
    case ArgFault::missing:
        PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", params.fname,
                     params.names[fault.index], fault.index + 1);
        return -1;
    }
    return -1;
}

// Reads the arguments of a METH_FASTCALL | METH_KEYWORDS call into `out`: borrowed
// pointers, each keeping its initial value when its parameter is not given. 0, or -1
// with the TypeError `params.errors` words.
template <size_t N>
QNBT_INLINE int parse_args(const ArgSpec<N> &params, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                           PyObject *(&out)[N]) {
    if (QNBT_UNLIKELY(nargs > params.positional))
        return raise_arg_error(params, args, nargs, kwnames, {ArgFault::too_many, 0});
    bool given[N] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out[i] = args[i];
        given[i] = true;
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *kw = PyTuple_GET_ITEM(kwnames, k);
        size_t slot = 0;
        while (slot < N && PyUnicode_CompareWithASCIIString(kw, params.names[slot]) != 0) ++slot;
        if (QNBT_UNLIKELY(slot == N)) return raise_arg_error(params, args, nargs, kwnames, {ArgFault::unknown, k});
        if (QNBT_UNLIKELY(given[slot]))
            return raise_arg_error(params, args, nargs, kwnames,
                                   {ArgFault::duplicate, static_cast<Py_ssize_t>(slot)});
        out[slot] = args[nargs + k];
        given[slot] = true;
    }
    for (Py_ssize_t i = 0; i < params.required; ++i)
        if (QNBT_UNLIKELY(!given[i])) return raise_arg_error(params, args, nargs, kwnames, {ArgFault::missing, i});
    return 0;
}

// ---------------------------------------------------------------------------
// Byte order: the byte order of a container is data, chosen per call.

template <class T> QNBT_INLINE T byteswap(T v) noexcept {
    static_assert(std::is_integral_v<T>);
    if constexpr (sizeof(T) == 1) return v;
    else if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(v)));
    else if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
    else return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
}

// True when a value stored in the requested order must be swapped to reach host order.
QNBT_INLINE bool needs_swap(int little_endian) noexcept {
    return (std::endian::native == std::endian::little) != (little_endian != 0);
}

// Reads a T stored at p in the requested byte order (p may be unaligned).
template <class T> QNBT_INLINE T load_ordered(const char *p, int little_endian) noexcept {
    using U = std::conditional_t<
        sizeof(T) == 1, uint8_t,
        std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    U u;
    std::memcpy(&u, p, sizeof u);
    if (needs_swap(little_endian)) u = byteswap(u);
    return std::bit_cast<T>(u);
}

// Stores v at p in the requested byte order.
template <class T> QNBT_INLINE void store_ordered(char *p, T v, int little_endian) noexcept {
    using U = std::conditional_t<
        sizeof(T) == 1, uint8_t,
        std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    U u = std::bit_cast<U>(v);
    if (needs_swap(little_endian)) u = byteswap(u);
    std::memcpy(p, &u, sizeof u);
}

// Swaps `count` elements of width sizeof(U) in place; a plain loop the compiler vectorises.
// `data` need not be aligned (an output buffer position rarely is), so elements move
// through memcpy rather than a U pointer.
template <class U> inline void byteswap_array(void *data, size_t count) noexcept {
    char *p = static_cast<char *>(data);
    for (size_t i = 0; i < count; ++i, p += sizeof(U)) {
        U v;
        std::memcpy(&v, p, sizeof v);
        v = byteswap(v);
        std::memcpy(p, &v, sizeof v);
    }
}

// Copies `count` elements of width sizeof(U) from src to dst, swapping each: one pass
// instead of a copy and an in-place swap. Neither pointer need be aligned; the ranges
// must not overlap. A plain loop the compiler vectorises where the target has a byte
// shuffle (see the multiversioned callers).
template <class U>
QNBT_INLINE void copy_byteswapped(void *__restrict dst, const void *__restrict src, size_t count) noexcept {
    char *d = static_cast<char *>(dst);
    const char *s = static_cast<const char *>(src);
    for (size_t i = 0; i < count; ++i) {
        U v;
        std::memcpy(&v, s + i * sizeof(U), sizeof v);
        v = byteswap(v);
        std::memcpy(d + i * sizeof(U), &v, sizeof v);
    }
}

// ---------------------------------------------------------------------------
// Native export tables: module attribute __capi__, a dict of name -> capsule whose
// capsule name is the entry's signature text. Signatures are string literals from
// the exporting module's header, so importer and exporter compile the same text.

struct Export {
    const char *name;
    void *ptr;
    const char *sig;
};

// A __capi__ entry's pointer: a function of exactly type T, or storage of exactly type T
// (a value entry), so a table line naming the wrong symbol does not compile.
template <class T>
    requires std::is_function_v<T>
void *export_ptr(T *fn) noexcept {
    return reinterpret_cast<void *>(fn);
}
template <class T, class U>
    requires(!std::is_function_v<T>)
void *export_ptr(U &storage) noexcept {
    static_assert(std::is_same_v<std::remove_const_t<U>, T>, "an export's storage has another type");
    return const_cast<void *>(static_cast<const void *>(&storage));
}

// What an importer holds for an entry of type T: the function pointer, or a pointer to
// the exported storage.
template <class T> using EntryPtr = std::conditional_t<std::is_function_v<T>, T *, const T *>;

inline int publish_exports(PyObject *module, std::initializer_list<Export> entries) {
    Ref table = Ref::steal(PyDict_New());
    if (!table) return -1;
    for (const Export &e : entries) {
        Ref cap = Ref::steal(PyCapsule_New(e.ptr, e.sig, nullptr));
        if (!cap || PyDict_SetItemString(table.get(), e.name, cap.get()) < 0) return -1;
    }
    return PyModule_AddObjectRef(module, "__capi__", table.get());
}

QNBT_COLD inline int bind_error(PyObject *module, const char *name, const char *sig, const char *found) {
    Ref modname = Ref::steal(PyModule_GetNameObject(module));
    if (!modname) PyErr_Clear();
    if (found)
        PyErr_Format(PyExc_ImportError, "%S does not export '%s' with signature '%s' (found signature '%s')",
                     modname ? modname.get() : Py_None, name, sig, found);
    else
        PyErr_Format(PyExc_ImportError, "%S does not export '%s' (expected signature '%s')",
                     modname ? modname.get() : Py_None, name, sig);
    return -1;
}

inline int bind_raw(PyObject *module, const char *name, const char *sig, void **out) {
    Ref table = Ref::steal(PyObject_GetAttrString(module, "__capi__"));
    if (!table) {
        PyErr_Clear();
        return bind_error(module, name, sig, nullptr);
    }
    PyObject *cap = PyDict_Check(table.get()) ? PyDict_GetItemString(table.get(), name) : nullptr;
    if (!cap || !PyCapsule_CheckExact(cap)) return bind_error(module, name, sig, nullptr);
    const char *found = PyCapsule_GetName(cap);
    if (!found || std::strcmp(found, sig) != 0) return bind_error(module, name, sig, found ? found : "");
    void *p = PyCapsule_GetPointer(cap, found);
    if (!p) return -1;
    *out = p;
    return 0;
}

// Binds an entry of either kind into its EntryPtr.
template <class T> int bind_entry(PyObject *module, const char *name, const char *sig, EntryPtr<T> &out) {
    void *p = nullptr;
    if (bind_raw(module, name, sig, &p) < 0) return -1;
    if constexpr (std::is_function_v<T>) out = reinterpret_cast<T *>(p);
    else out = static_cast<const T *>(p);
    return 0;
}

inline PyObject *import_sibling(const char *submodule) {
    Ref name = Ref::steal(PyUnicode_FromFormat("%s.%s", kPackage, submodule));
    if (!name) return nullptr;
    return PyImport_Import(name.get());
}

// Imports a sibling's class and checks it is a type whose instance size is the one
// this module was compiled against (0 skips the size check).
inline int import_type(PyObject *module, const char *name, Py_ssize_t basicsize, PyTypeObject *&out) {
    Ref t = Ref::steal(PyObject_GetAttrString(module, name));
    if (!t) return -1;
    if (!PyType_Check(t.get())) {
        PyErr_Format(PyExc_ImportError, "%R.%s is not a type", module, name);
        return -1;
    }
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(t.get());
    if (basicsize && type->tp_basicsize != basicsize) {
        PyErr_Format(PyExc_ImportError,
                     "%s has instance size %zd but this module was built for %zd; rebuild the package",
                     type->tp_name, type->tp_basicsize, basicsize);
        return -1;
    }
    out = type;  // the defining module keeps the class alive; we keep this reference for ours
    (void)t.release();
    return 0;
}

// ---------------------------------------------------------------------------
// Export tables, declared once per module header as an X-macro list
//
//     #define QNBT_INT_API(CLASS, ENTRY)
//         CLASS(ByteTag, sizeof(ByteTagObject))            a class siblings import
//         ENTRY(make_int_tag, MakeIntTagFn, kMakeIntTagSig) a __capi__ entry
//
// CLASS(name, size) is a class the module adds as an attribute (size: the instance size
// the importer checks, 0 for none); ENTRY(name, T, sig) is a __capi__ entry: a function
// of type T or storage of type T, named `name` in the exporting module. The exporter
// publishes the entries with publish_exports(module, {QNBT_EXPORTS(QNBT_INT_API)}); an
// importer's struct holds QNBT_API_MEMBERS(QNBT_INT_API), a `name##_Type` per class and
// an EntryPtr per entry, filled by bind_api(api, "_int"): classes first, then entries.

#define QNBT_NO_CLASS(name, size)
#define QNBT_EXPORT_ENTRY(name, T, sig) ::qnbt::Export{#name, ::qnbt::export_ptr<T>(name), sig},
#define QNBT_EXPORTS(LIST) LIST(QNBT_NO_CLASS, QNBT_EXPORT_ENTRY)

#define QNBT_API_CLASS_FIELD(name, size) PyTypeObject *name##_Type = nullptr;
#define QNBT_API_ENTRY_FIELD(name, T, sig) ::qnbt::EntryPtr<T> name = nullptr;
#define QNBT_API_BIND_CLASS(name, size) \
    if (::qnbt::import_type(m, #name, size, name##_Type) < 0) return -1;
#define QNBT_API_BIND_ENTRY(name, T, sig) \
    if (::qnbt::bind_entry<T>(m, #name, sig, name) < 0) return -1;
#define QNBT_NO_ENTRY(name, T, sig)
#define QNBT_API_MEMBERS(LIST)                       \
    LIST(QNBT_API_CLASS_FIELD, QNBT_API_ENTRY_FIELD) \
    int bind_members(PyObject *m) {                  \
        LIST(QNBT_API_BIND_CLASS, QNBT_NO_ENTRY)     \
        LIST(QNBT_NO_CLASS, QNBT_API_BIND_ENTRY)     \
        return 0;                                    \
    }

// Imports quorin_nbt.<submodule> and fills `api` from it. 0, or -1 with an exception set.
template <class Api> int bind_api(Api &api, const char *submodule) {
    Ref m = Ref::steal(import_sibling(submodule));
    if (!m) return -1;
    return api.bind_members(m.get());
}

// ---------------------------------------------------------------------------
// Module setup helpers

// Interns `text` into `slot` once (a slot already set is kept). 0, or -1.
inline int intern(PyObject *&slot, const char *text) {
    return (slot || (slot = PyUnicode_InternFromString(text))) ? 0 : -1;
}

// Creates the heap type of `spec` (base may be null), sets its class attribute tag_id
// when tag_id > 0, and adds it to the module under the last part of its dotted name.
inline int add_type(PyObject *module, PyType_Spec *spec, PyTypeObject *base, PyTypeObject *&out,
                    int8_t tag_id = 0) {
    out =
        reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, spec, base ? type_obj(base) : nullptr));
    if (!out) return -1;
    if (tag_id > 0) {
        Ref id = Ref::steal(PyLong_FromLong(tag_id));
        if (!id || PyObject_SetAttrString(type_obj(out), "tag_id", id.get()) < 0) return -1;
    }
    const char *dot = std::strrchr(spec->name, '.');
    return PyModule_AddObjectRef(module, dot + 1, type_obj(out));
}

// Puts the Python source of generated entry points into linecache under `filename`,
// so tracebacks through them show their lines.
inline int register_source(const char *filename, const char *source) {
    Ref linecache = Ref::steal(PyImport_ImportModule("linecache"));
    if (!linecache) return -1;
    Ref cache = Ref::steal(PyObject_GetAttrString(linecache.get(), "cache"));
    Ref text = Ref::steal(PyUnicode_FromString(source));
    if (!cache || !text) return -1;
    Ref lines = Ref::steal(PyUnicode_Splitlines(text.get(), 1));
    if (!lines) return -1;
    // (size, mtime, lines, fullname); an mtime of None keeps checkcache() from dropping it.
    Ref entry =
        Ref::steal(Py_BuildValue("(nOOs)", PyUnicode_GET_LENGTH(text.get()), Py_None, lines.get(), filename));
    return entry ? PyMapping_SetItemString(cache.get(), filename, entry.get()) : -1;
}

// The metaclass Python would derive for the tuple `bases` (the most derived of their
// metaclasses); TypeError `conflict` when neither of two is derived from the other.
// Borrowed: each base keeps its metaclass alive.
inline PyTypeObject *derived_metaclass_borrowed(PyObject *bases, const char *conflict) {
    PyTypeObject *winner = Py_TYPE(PyTuple_GET_ITEM(bases, 0));
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(bases); ++i) {
        PyTypeObject *t = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        if (PyType_IsSubtype(winner, t)) continue;
        if (!PyType_IsSubtype(t, winner)) {
            PyErr_SetString(PyExc_TypeError, conflict);
            return nullptr;
        }
        winner = t;
    }
    return winner;
}

// Reads an attribute of the package root (such as __major__) at import time.
inline PyObject *package_attr(const char *name) {
    Ref pkg = Ref::steal(PyImport_ImportModule(kPackage));
    if (!pkg) return nullptr;
    return PyObject_GetAttrString(pkg.get(), name);
}

// The package's __major__ as a C long, or -1 with an exception set.
inline long package_major() {
    Ref major = Ref::steal(package_attr("__major__"));
    if (!major) return -1;
    long v = PyLong_AsLong(major.get());
    if (v == -1 && PyErr_Occurred()) return -1;
    return v;
}

// True when `self`'s class overrides the method `name` in Python: the attribute
// found on the type is not the built-in descriptor `builtin`.
inline int has_python_override(PyObject *self, PyObject *name, PyObject *builtin) {
    PyTypeObject *t = Py_TYPE(self);
    PyObject *found = _PyType_Lookup(t, name);  // borrowed, no exception
    return found != nullptr && found != builtin;
}

// Standard multi-phase module definition: one exec slot, single interpreter.
// clang-format off
#if PY_VERSION_HEX >= 0x030C0000
#define QNBT_MODULE_SLOTS(exec_fn)                                                          \
    {Py_mod_exec, ::qnbt::fn_ptr(exec_fn)},                                                 \
        {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, {0, nullptr}
#else
#define QNBT_MODULE_SLOTS(exec_fn) {Py_mod_exec, ::qnbt::fn_ptr(exec_fn)}, {0, nullptr}
#endif
// clang-format on

}  // namespace qnbt
