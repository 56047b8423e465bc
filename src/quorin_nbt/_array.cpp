// _array: AbstractBaseArrayTag(AbstractBaseMutableTag) and ByteArrayTag, IntArrayTag and
// LongArrayTag, each owning one 1-D numpy array (a small one made only when first asked
// for: until then the tag holds the elements), with their SNBT text, payload writer and
// binary readers. Binds the base class and table from _value, the read helpers from
// _util and numpy's C API; in legacy mode also primitive_conversion and numpy.array_equal.
#include "_array.hpp"
#include "_legacy.hpp"

#include <numpy/arrayobject.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace qnbt {
namespace {

// What distinguishes the three array classes; everything else is shared.
struct ArrayKind {
    const char *name;         // the class name, for messages
    const char *init_format;  // PyArg format of __init__ (names the class in its errors)
    const char *accepted;     // what the constructor takes, for its TypeError
    const char *dtype_name;   // numpy name of the element type
    int type_num;             // numpy type number of the element type
    int width;                // bytes per element
    int8_t tag_id;
    char marker;                // SNBT: "[B;", "[I;", "[L;"
    const char *suffix;         // SNBT suffix of each element
    long long min, max;         // range of the element type
    PyTypeObject *const *type;  // the native class
};

// The table of an array class: the tag table plus the class's kind (null for the
// abstract base). Every instance's vtab points at one of these.
struct ArrayVTable {
    TagVTable base;
    const ArrayKind *kind;
};

UtilApi util;
ValueApi value;
PyTypeObject *AbstractBaseArrayTag_Type, *ByteArrayTag_Type, *IntArrayTag_Type, *LongArrayTag_Type;
ArrayVTable abstract_vtable, byte_vtable, int_vtable, long_vtable;
PyObject *str_tolist, *str_array_dunder, *str_copy;
LegacyMode legacy;                // __major__ <= 2: legacy equality with other objects
PyObject *array_equal = nullptr;  // numpy.array_equal, legacy mode only

constexpr char kAcceptsInts[] = "an iterable of ints or a numpy integer array";
constexpr char kAcceptsBytes[] = "an iterable of ints, a numpy integer array or a bytes-like object";

const ArrayKind kByteKind = {
    "ByteArrayTag", "|O:ByteArrayTag", kAcceptsBytes,     "int8", NPY_INT8, 1, kIdByteArray, 'B', "b",
    INT8_MIN,       INT8_MAX,          &ByteArrayTag_Type};
const ArrayKind kIntKind = {
    "IntArrayTag", "|O:IntArrayTag", kAcceptsInts,     "int32", NPY_INT32, 4, kIdIntArray, 'I', "",
    INT32_MIN,     INT32_MAX,        &IntArrayTag_Type};
const ArrayKind kLongKind = {
    "LongArrayTag", "|O:LongArrayTag", kAcceptsInts,      "int64", NPY_INT64, 8, kIdLongArray, 'L', "l",
    INT64_MIN,      INT64_MAX,         &LongArrayTag_Type};

ArrayTagObject *as_array_tag(PyObject *op) { return reinterpret_cast<ArrayTagObject *>(op); }
PyArrayObject *as_nd(PyObject *op) { return reinterpret_cast<PyArrayObject *>(op); }

const ArrayKind &kind_of(PyObject *self) { return *reinterpret_cast<const ArrayVTable *>(vtab_of(self))->kind; }

// Calls f(T{}) with T the element type of the kind.
template <class F> decltype(auto) with_element_type(const ArrayKind &k, F &&f) {
    switch (k.width) {
    case 1: return f(int8_t{});
    case 4: return f(int32_t{});
    default: return f(int64_t{});
    }
}

// A new 1-D array of n elements of the kind's dtype (contents uninitialised).
PyObject *new_array(const ArrayKind &k, npy_intp n) { return PyArray_SimpleNew(1, &n, k.type_num); }

// ---------------------------------------------------------------------------
// Errors

QNBT_COLD PyObject *raise_out_of_range(const ArrayKind &k, PyObject *number) {
    Ref exact = Ref::steal(PyNumber_Index(number));  // an int subclass prints as its number
    if (!exact) return nullptr;
    PyErr_Format(PyExc_OverflowError, "%s value %S is out of range [%lld, %lld]", k.name, exact.get(), k.min,
                 k.max);
    return nullptr;
}

QNBT_COLD PyObject *raise_element_type(const ArrayKind &k, PyObject *item) {
    PyErr_Format(PyExc_TypeError, "%s values must be integers, not %.200s", k.name, Py_TYPE(item)->tp_name);
    return nullptr;
}

QNBT_COLD PyObject *raise_value_type(const ArrayKind &k, PyObject *v) {
    PyErr_Format(PyExc_TypeError, "%s value must be %s, not %.200s", k.name, k.accepted, Py_TYPE(v)->tp_name);
    return nullptr;
}

QNBT_COLD PyArrayObject *raise_bad_array(const ArrayKind &k, PyArrayObject *a) {
    Ref shape = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject *>(a), "shape"));
    if (!shape) return nullptr;
    PyErr_Format(PyExc_ValueError,
                 "%s.np_array must stay a 1-D C-contiguous array of native %s (it now has dtype %S "
                 "and shape %S)",
                 k.name, k.dtype_name, reinterpret_cast<PyObject *>(PyArray_DESCR(a)), shape.get());
    return nullptr;
}

// ---------------------------------------------------------------------------
// The elements: held in the tag, or in its numpy array

// The numpy array of a tag still holding its elements: made now and kept, so that
// np_array is this one object from then on. Borrowed, or null with MemoryError.
__attribute__((noinline)) PyObject *make_held_array(PyObject *self) {
    ArrayTagObject *t = as_array_tag(self);
    const ArrayKind &k = kind_of(self);
    PyObject *arr = new_array(k, t->held_count);
    if (!arr) return nullptr;
    if (t->held_count)
        std::memcpy(PyArray_DATA(as_nd(arr)), t->held, static_cast<size_t>(t->held_count) * k.width);
    t->array = arr;
    return arr;
}

// The tag's numpy array, made on first need. Borrowed, or null with MemoryError.
QNBT_INLINE PyObject *array_of(PyObject *self) {
    PyObject *arr = as_array_tag(self)->array;
    return QNBT_LIKELY(arr) ? arr : make_held_array(self);
}

// Stores the n elements a reader or make_array_tag is about to write in the tag itself
// when they fit, else in a new numpy array. Their address, or null with MemoryError.
void *element_storage(PyObject *self, const ArrayKind &k, npy_intp n) {
    ArrayTagObject *t = as_array_tag(self);
    t->array = nullptr;
    t->held_count = 0;
    if (static_cast<size_t>(n) * static_cast<size_t>(k.width) <= kHeldArrayBytes) {
        t->held_count = n;
        return t->held;
    }
    t->array = new_array(k, n);
    return t->array ? PyArray_DATA(as_nd(t->array)) : nullptr;
}

// The elements of a tag for a native pass over them, without making its array: the
// held ones, or the array's memory when it still has the layout native code relies
// on. Edits through np_array may reshape it or change its dtype in place, so every
// native pass over the memory checks first. 0, or -1 with ValueError.
int elements_of(PyObject *self, const ArrayKind &k, const char *&data, npy_intp &n) {
    ArrayTagObject *t = as_array_tag(self);
    if (!t->array) {
        data = t->held;
        n = t->held_count;
        return 0;
    }
    PyArrayObject *a = as_nd(t->array);
    if (QNBT_UNLIKELY(!(PyArray_NDIM(a) == 1 && PyArray_ISSIGNED(a) && PyArray_ITEMSIZE(a) == k.width &&
                        PyArray_ISNOTSWAPPED(a) && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISALIGNED(a)))) {
        raise_bad_array(k, a);
        return -1;
    }
    data = static_cast<const char *>(PyArray_DATA(a));
    n = PyArray_SIZE(a);
    return 0;
}

// ---------------------------------------------------------------------------
// Conversion of constructor values into a new array

// One element: an int (bool included), a numpy bool, or anything with __index__. May run
// Python code (__index__). 0, or -1 with TypeError / OverflowError.
template <class T> int convert_element(const ArrayKind &k, PyObject *item, T &out) {
    Ref index;
    if (!PyLong_Check(item)) {
        if (PyArray_IsScalar(item, Bool)) {
            out = static_cast<T>(PyObject_IsTrue(item));
            return 0;
        }
        if (!PyIndex_Check(item)) {
            raise_element_type(k, item);
            return -1;
        }
        index = Ref::steal(PyNumber_Index(item));
        if (!index) return -1;
        item = index.get();
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (overflow || v < k.min || v > k.max) {
        raise_out_of_range(k, item);
        return -1;
    }
    out = static_cast<T>(v);
    return 0;
}

// An exact list or tuple. Exact ints convert natively; the first other element switches
// a list to a tuple snapshot, because __index__ may edit the list.
template <class T> PyObject *array_from_sequence(const ArrayKind &k, PyObject *seq) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    Ref arr = Ref::steal(new_array(k, n));
    if (!arr) return nullptr;
    T *dst = static_cast<T *>(PyArray_DATA(as_nd(arr.get())));
    PyObject **items = PySequence_Fast_ITEMS(seq);
    Ref snapshot;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = items[i];
        if (QNBT_LIKELY(PyLong_CheckExact(item))) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
            if (QNBT_UNLIKELY(overflow || v < k.min || v > k.max)) return raise_out_of_range(k, item);
            dst[i] = static_cast<T>(v);
            continue;
        }
        if (!snapshot && PyList_CheckExact(seq)) {
            // No Python code has run yet, so the snapshot holds the same n items.
            snapshot = Ref::steal(PyList_AsTuple(seq));
            if (!snapshot) return nullptr;
            items = PySequence_Fast_ITEMS(snapshot.get());
            item = items[i];
        }
        if (convert_element<T>(k, item, dst[i]) < 0) return nullptr;
    }
    return arr.release();
}

// Any other iterable: elements collect in a PyMem block, then move into the array.
template <class T> PyObject *array_from_iterable(const ArrayKind &k, PyObject *iterable) {
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    if (!it) return nullptr;
    struct Block {
        T *p = nullptr;
        ~Block() { PyMem_Free(p); }
    } block;
    size_t size = 0, capacity = 0;
    while (PyObject *raw = PyIter_Next(it.get())) {
        Ref item = Ref::steal(raw);
        T v;
        if (convert_element<T>(k, item.get(), v) < 0) return nullptr;
        if (size == capacity) {
            size_t cap = capacity ? capacity * 2 : 64;
            if (cap > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(T)) return PyErr_NoMemory();
            T *p = static_cast<T *>(PyMem_Realloc(block.p, cap * sizeof(T)));
            if (!p) return PyErr_NoMemory();
            block.p = p;
            capacity = cap;
        }
        block.p[size++] = v;
    }
    if (PyErr_Occurred()) return nullptr;
    PyObject *arr = new_array(k, static_cast<npy_intp>(size));
    if (arr && size) std::memcpy(PyArray_DATA(as_nd(arr)), block.p, size * sizeof(T));
    return arr;
}

// Copies n source values into dst, each checked against T's range before it is stored.
// 0, or -1 with OverflowError naming the first value out of range.
template <class S, class T> int convert_block(const ArrayKind &k, const void *src_v, T *dst, npy_intp n) {
    const S *src = static_cast<const S *>(src_v);
    for (npy_intp i = 0; i < n; ++i) {
        S v = src[i];
        if (QNBT_UNLIKELY(!std::in_range<T>(v))) {
            raise_value_out_of_range(k.name, v, k.min, k.max);
            return -1;
        }
        dst[i] = static_cast<T>(v);
    }
    return 0;
}

template <class T> PyObject *array_from_ndarray(const ArrayKind &k, PyArrayObject *src) {
    if (PyArray_NDIM(src) != 1) {
        PyErr_Format(PyExc_ValueError, "%s value must be a 1-D array, not a %d-D one", k.name, PyArray_NDIM(src));
        return nullptr;
    }
    if (PyArray_ISOBJECT(src)) return array_from_iterable<T>(k, reinterpret_cast<PyObject *>(src));
    if (!PyArray_ISBOOL(src) && !PyArray_ISINTEGER(src)) {
        PyErr_Format(PyExc_TypeError, "%s values must be integers, not %S", k.name,
                     reinterpret_cast<PyObject *>(PyArray_DESCR(src)));
        return nullptr;
    }
    // A contiguous, aligned, native-order view or copy of the source, same element type.
    PyArray_Descr *native = PyArray_DescrFromType(PyArray_TYPE(src));
    if (!native) return nullptr;
    Ref norm = Ref::steal(PyArray_FromArray(src, native, NPY_ARRAY_CARRAY_RO));
    if (!norm) return nullptr;
    PyArrayObject *s = as_nd(norm.get());
    npy_intp n = PyArray_SIZE(s);
    Ref arr = Ref::steal(new_array(k, n));
    if (!arr) return nullptr;
    T *dst = static_cast<T *>(PyArray_DATA(as_nd(arr.get())));
    const void *data = PyArray_DATA(s);
    int rc = 0;
    if (PyArray_ISBOOL(s)) {
        const npy_bool *b = static_cast<const npy_bool *>(data);
        for (npy_intp i = 0; i < n; ++i) dst[i] = b[i] != 0;
    } else if (PyArray_ISSIGNED(s)) {
        switch (PyArray_ITEMSIZE(s)) {
        case 1: rc = convert_block<int8_t>(k, data, dst, n); break;
        case 2: rc = convert_block<int16_t>(k, data, dst, n); break;
        case 4: rc = convert_block<int32_t>(k, data, dst, n); break;
        default: rc = convert_block<int64_t>(k, data, dst, n); break;
        }
    } else {
        switch (PyArray_ITEMSIZE(s)) {
        case 1: rc = convert_block<uint8_t>(k, data, dst, n); break;
        case 2: rc = convert_block<uint16_t>(k, data, dst, n); break;
        case 4: rc = convert_block<uint32_t>(k, data, dst, n); break;
        default: rc = convert_block<uint64_t>(k, data, dst, n); break;
        }
    }
    return rc < 0 ? nullptr : arr.release();
}

// The raw bytes of a bytes-like object (any layout), for ByteArrayTag.
PyObject *array_from_bytes(const ArrayKind &k, PyObject *v) {
    Py_buffer view;
    if (PyObject_GetBuffer(v, &view, PyBUF_FULL_RO) < 0) return nullptr;
    struct Release {
        Py_buffer *view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    Ref arr = Ref::steal(new_array(k, view.len));
    if (!arr) return nullptr;
    if (PyBuffer_ToContiguous(PyArray_DATA(as_nd(arr.get())), &view, view.len, 'C') < 0) return nullptr;
    return arr.release();
}

bool is_bytes_like(PyObject *v) { return PyBytes_Check(v) || PyByteArray_Check(v) || PyMemoryView_Check(v); }

// A new array of the kind holding `v`'s values (null: empty). New reference, or null.
template <class T> PyObject *make_array_t(const ArrayKind &k, PyObject *v) {
    if (!v) return new_array(k, 0);
    if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) return array_from_sequence<T>(k, v);
    if (PyArray_Check(v)) return array_from_ndarray<T>(k, as_nd(v));
    if (PyObject_TypeCheck(v, AbstractBaseArrayTag_Type)) {
        PyObject *arr = array_of(v);
        if (!arr) return nullptr;
        Ref src = Ref::borrow(arr);
        return array_from_ndarray<T>(k, as_nd(src.get()));
    }
    if (is_bytes_like(v)) {
        if (k.width == 1) return array_from_bytes(k, v);
        PyErr_Format(PyExc_TypeError, "%s cannot be built from a bytes-like object (got %.200s); pass %s", k.name,
                     Py_TYPE(v)->tp_name, kAcceptsInts);
        return nullptr;
    }
    if (PyUnicode_Check(v) || (!Py_TYPE(v)->tp_iter && !PySequence_Check(v))) return raise_value_type(k, v);
    return array_from_iterable<T>(k, v);
}

PyObject *make_array(const ArrayKind &k, PyObject *v) {
    return with_element_type(k, [&](auto zero) {
        using T = decltype(zero);
        return make_array_t<T>(k, v);
    });
}

// The value to hand to numpy for `tag[key] = v`: a checked int for a scalar, else a new
// array of the kind, so numpy never wraps or truncates what it stores.
PyObject *convert_assigned(const ArrayKind &k, PyObject *v) {
    if (PyLong_Check(v) || PyArray_IsScalar(v, Bool) || (PyIndex_Check(v) && !PyArray_Check(v))) {
        long long out;
        if (convert_element<long long>(k, v, out) < 0) return nullptr;
        return PyLong_FromLongLong(out);
    }
    if (PyArray_Check(v) && PyArray_NDIM(as_nd(v)) == 0) {  // a 0-d array is its one scalar
        Ref scalar = Ref::steal(PyArray_ToScalar(PyArray_DATA(as_nd(v)), as_nd(v)));
        if (!scalar) return nullptr;
        return convert_assigned(k, scalar.get());
    }
    if (PyUnicode_Check(v) ||
        (!PyArray_Check(v) && !is_bytes_like(v) && !Py_TYPE(v)->tp_iter && !PySequence_Check(v)))
        return raise_element_type(k, v);
    return make_array(k, v);
}

// ---------------------------------------------------------------------------
// SNBT and binary payload

// ", <v>b" for every byte value (index v + 128), at most 7 characters, its length in the
// last of its 8 bytes: a byte array's elements are table copies.
struct ByteTexts {
    char text[256][8];
};
constexpr ByteTexts kByteTexts = [] {
    ByteTexts t{};
    for (int v = -128; v < 128; ++v) {
        char *e = t.text[v + 128], *d = e;
        *d++ = ',';
        *d++ = ' ';
        if (v < 0) *d++ = '-';
        const int a = v < 0 ? -v : v;
        if (a >= 100) *d++ = static_cast<char>('0' + a / 100);
        if (a >= 10) *d++ = static_cast<char>('0' + a / 10 % 10);
        *d++ = static_cast<char>('0' + a % 10);
        *d++ = 'b';
        e[7] = static_cast<char>(d - e);
    }
    return t;
}();

// Writes ", <p[i]><suffix>" for i in [from, to) at d; returns the end.
template <class T> char *write_elements(const ArrayKind &k, const T *p, npy_intp from, npy_intp to, char *d) {
    if constexpr (sizeof(T) == 1) {
        if (k.suffix[0] == 'b' && k.suffix[1] == 0) {
            for (npy_intp i = from; i < to; ++i) {
                const char *e = kByteTexts.text[static_cast<int>(p[i]) + 128];
                std::memcpy(d, e, 8);  // the room reserved covers the whole entry
                d += e[7];
            }
            return d;
        }
    }
    const size_t suffix_len = std::strlen(k.suffix);
    for (npy_intp i = from; i < to; ++i) {
        *d++ = ',';
        *d++ = ' ';
        d = write_decimal(d, p[i]);
        std::memcpy(d, k.suffix, suffix_len);
        d += suffix_len;
    }
    return d;
}

// Appends "[B; 1b, 2b]" (marker, then each element and its suffix) to w, formatted in
// the writer's buffer a run of elements at a time.
template <class T> int write_snbt(const ArrayKind &k, const T *p, npy_intp n, TextWriter &w) {
    constexpr npy_intp kRun = 4096;
    // ", " + sign and digits + suffix, and never less than a byte text's 8
    const Py_ssize_t per = std::max<Py_ssize_t>(
        8, static_cast<Py_ssize_t>(4 + std::numeric_limits<T>::digits10 + 1 + std::strlen(k.suffix)));
    char *d = w.reserve(3 + per * std::min(n, kRun) + 1);
    if (!d) return -1;
    *d++ = '[';
    *d++ = k.marker;
    if (n == 0) {
        *d++ = ';';
        *d++ = ']';
        w.commit(d);
        return 0;
    }
    char *first = d;
    d = write_elements(k, p, 0, std::min(n, kRun), d);
    *first = ';';  // "[B, 1b" becomes "[B; 1b"
    for (npy_intp i = kRun; i < n; i += kRun) {
        w.commit(d);
        d = w.reserve(per * std::min(n - i, kRun) + 1);
        if (!d) return -1;
        d = write_elements(k, p, i, std::min(n, i + kRun), d);
    }
    *d++ = ']';
    w.commit(d);
    return 0;
}

// append_snbt: "[B; 1b, 2b]", "[I; 1, 2]", "[L; 1l, 2l]"; "[B;]" when empty.
int append_snbt(PyObject *self, TextWriter *w) {
    const ArrayKind &k = kind_of(self);
    const char *data;
    npy_intp n;
    if (elements_of(self, k, data, n) < 0) return -1;
    return with_element_type(k, [&](auto zero) {
        using T = decltype(zero);
        return write_snbt<T>(k, reinterpret_cast<const T *>(data), n, *w);
    });
}

// Slot 1: the same text as a new str.
PyObject *ArrayTag_to_snbt(PyObject *self) {
    TextWriter w;
    if (append_snbt(self, &w) < 0) return nullptr;
    return w.finish();
}

// Big-endian output on a little-endian host swaps every element on its way into the
// buffer. Baseline x86-64 has no byte shuffle, so the loop is built for AVX2 and SSSE3
// too and the loader picks the best the CPU has.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QNBT_SWAP_CLONES __attribute__((target_clones("avx2", "ssse3", "default")))
#else
#define QNBT_SWAP_CLONES
#endif
QNBT_SWAP_CLONES void copy_swapped4(char *dst, const char *src, size_t n) {
    copy_byteswapped<uint32_t>(dst, src, n);
}
QNBT_SWAP_CLONES void copy_swapped8(char *dst, const char *src, size_t n) {
    copy_byteswapped<uint64_t>(dst, src, n);
}

// Copies n elements of the given width from src to dst, swapping the bytes of each on
// the way (the readers' big-endian input): the same loops as the writer's.
void copy_swapped(void *dst, const char *src, size_t n, int width) {
    char *d = static_cast<char *>(dst);
    switch (width) {
    case 4: copy_swapped4(d, src, n); break;
    case 8: copy_swapped8(d, src, n); break;
    default: std::memcpy(dst, src, n * static_cast<size_t>(width)); break;
    }
}

// Slot 4: int32 count, then the elements, in the requested byte order.
int ArrayTag_write_payload(PyObject *self, OutBuffer *out, int little_endian, PyObject *) {
    const ArrayKind &k = kind_of(self);
    const char *src;
    npy_intp n;
    if (elements_of(self, k, src, n) < 0) return -1;
    if (n > INT32_MAX) {
        PyErr_Format(PyExc_OverflowError, "%s of %zd elements is too long for NBT (at most 2147483647)", k.name,
                     static_cast<Py_ssize_t>(n));
        return -1;
    }
    size_t nbytes = static_cast<size_t>(n) * static_cast<size_t>(k.width);
    char *dst = out->extend(4 + nbytes);
    if (!dst) return -1;
    store_ordered<int32_t>(dst, static_cast<int32_t>(n), little_endian);
    if (k.width == 1 || !needs_swap(little_endian)) {
        if (nbytes) std::memcpy(dst + 4, src, nbytes);
    } else if (k.width == 4) {
        copy_swapped4(dst + 4, src, static_cast<size_t>(n));
    } else {
        copy_swapped8(dst + 4, src, static_cast<size_t>(n));
    }
    return 0;
}

// Exported readers: see _array.hpp. The tag is allocated without running __init__.
template <ArrayVTable *VT> PyObject *read_array_tag(BufferContextObject *b, int little_endian) {
    const ArrayKind &k = *VT->kind;
    const uint64_t start = b->offset;
    int32_t count;
    if (read_ordered(util, b, little_endian, count) < 0) return nullptr;
    if (count < 0)
        return raise_load_error(util, "%s has a negative length (%d) at byte %llu", k.name,
                                static_cast<int>(count), static_cast<unsigned long long>(start));
    const uint64_t nbytes = static_cast<uint64_t>(count) * static_cast<uint64_t>(k.width);
    if (b->size - b->offset < nbytes) return util.raise_end_of_data(b, nbytes);
    Ref self = Ref::steal(tag_alloc_untracked(*k.type, &VT->base));
    if (!self) return nullptr;
    void *data = element_storage(self.get(), k, count);
    if (!data) return nullptr;
    const char *src = b->buf + b->offset;
    if (k.width > 1 && needs_swap(little_endian)) {
        copy_swapped(data, src, static_cast<size_t>(count), k.width);
    } else if (nbytes) {
        std::memcpy(data, src, nbytes);
    }
    b->offset += nbytes;
    return self.release();
}

// Exported: see _array.hpp. Checks every value as the constructor does for a list of ints.
PyObject *make_array_tag(int tag_id, const long long *values, Py_ssize_t n) {
    ArrayVTable *vt = tag_id == kIdByteArray   ? &byte_vtable
                      : tag_id == kIdIntArray  ? &int_vtable
                      : tag_id == kIdLongArray ? &long_vtable
                                               : nullptr;
    if (!vt) {
        PyErr_Format(PyExc_ValueError, "make_array_tag(): %d is not the id of an array tag (7, 11 or 12)", tag_id);
        return nullptr;
    }
    const ArrayKind &k = *vt->kind;
    Ref self = Ref::steal(tag_alloc(*k.type, &vt->base));
    if (!self) return nullptr;
    void *storage = element_storage(self.get(), k, n);
    if (!storage) return nullptr;
    int rc = with_element_type(k, [&](auto zero) {
        using T = decltype(zero);
        T *dst = static_cast<T *>(storage);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (QNBT_UNLIKELY(values[i] < k.min || values[i] > k.max)) {
                raise_value_out_of_range(k.name, values[i], k.min, k.max);
                return -1;
            }
            dst[i] = static_cast<T>(values[i]);
        }
        return 0;
    });
    if (rc < 0) return nullptr;
    return self.release();
}

PyObject *np_array_of(PyObject *tag) {
    PyObject *arr = array_of(tag);
    return arr ? Py_NewRef(arr) : nullptr;
}

// ---------------------------------------------------------------------------
// AbstractBaseArrayTag: everything but allocation is shared by the three classes.

// The abstract base has no element type, so it has no instances of its own.
PyObject *AbstractBaseArrayTag_new(PyTypeObject *, PyObject *, PyObject *) {
    PyErr_SetString(PyExc_TypeError,
                    "AbstractBaseArrayTag is abstract and cannot be instantiated; use ByteArrayTag, "
                    "IntArrayTag or LongArrayTag");
    return nullptr;
}

// Concrete classes: a fresh tag (zero-filled by the allocator) holds no elements, so a
// subclass that skips __init__ is still valid.
template <ArrayVTable *VT> PyObject *ArrayTag_new(PyTypeObject *type, PyObject *, PyObject *) {
    return tag_alloc(type, &VT->base);
}

int AbstractBaseArrayTag_init(PyObject *self, PyObject *args, PyObject *kwds) {
    const ArrayKind &k = kind_of(self);
    static const char *kwlist[] = {"value", nullptr};
    PyObject *v = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, k.init_format, const_cast<char **>(kwlist), &v)) return -1;
    PyObject *arr = make_array(k, v);
    if (!arr) return -1;
    Py_XSETREF(as_array_tag(self)->array, arr);
    return 0;
}

void AbstractBaseArrayTag_dealloc(PyObject *op) {
    Py_CLEAR(as_array_tag(op)->array);
    // The base's tp_dealloc (AbstractBase_dealloc in _value) is this same root, so it is
    // called directly.
    tag_dealloc_root(op);
}

// A strong reference to the tag's array (made on first need), for calls that may run
// Python code: a re-run __init__ could otherwise drop the array while it is in use.
// Empty with MemoryError.
Ref held_array(PyObject *self) { return Ref::borrow(array_of(self)); }

PyObject *AbstractBaseArrayTag_get_np_array(PyObject *self, void *) { return np_array_of(self); }

Py_ssize_t AbstractBaseArrayTag_length(PyObject *self) {
    if (!as_array_tag(self)->array) return as_array_tag(self)->held_count;
    Ref array = Ref::borrow(as_array_tag(self)->array);
    return PyObject_Length(array.get());
}

PyObject *AbstractBaseArrayTag_iter(PyObject *self) {
    Ref array = held_array(self);
    return array ? PyObject_GetIter(array.get()) : nullptr;
}

PyObject *AbstractBaseArrayTag_subscript(PyObject *self, PyObject *key) {
    Ref array = held_array(self);  // __index__ of key may reinitialise self
    return array ? PyObject_GetItem(array.get(), key) : nullptr;
}

int AbstractBaseArrayTag_ass_subscript(PyObject *self, PyObject *key, PyObject *v) {
    Ref array = held_array(self);
    if (!array) return -1;
    if (!v) return PyObject_DelItem(array.get(), key);
    Ref converted = Ref::steal(convert_assigned(kind_of(self), v));
    if (!converted) return -1;
    return PyObject_SetItem(array.get(), key, converted.get());
}

// 1 when both tags hold the same values, 0 when not, -1 with an exception set.
int contents_equal(PyObject *self, PyObject *other, const ArrayKind &k) {
    const char *a, *b;
    npy_intp n, m;
    if (elements_of(self, k, a, n) < 0 || elements_of(other, k, b, m) < 0) return -1;
    if (n != m) return 0;
    return n == 0 || std::memcmp(a, b, static_cast<size_t>(n) * k.width) == 0;
}

QNBT_COLD PyObject *legacy_compare(PyObject *self, PyObject *other, int op) {
    if (warn(PyExc_FutureWarning, kLegacyCompareWarnings[Py_EQ]) < 0) return nullptr;
    Ref array = held_array(self);
    if (!array) return nullptr;
    Ref converted = Ref::steal(legacy.convert(other));
    if (!converted) return nullptr;
    PyObject *args[] = {array.get(), converted.get()};
    Ref res = Ref::steal(PyObject_Vectorcall(array_equal, args, 2, nullptr));
    if (!res) return nullptr;
    int equal = PyObject_IsTrue(res.get());
    if (equal < 0) return nullptr;
    return PyBool_FromLong((op == Py_EQ) == (equal == 1));
}

PyObject *AbstractBaseArrayTag_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    const ArrayKind &k = kind_of(self);
    if (PyObject_TypeCheck(other, *k.type) && &kind_of(other) == &k) {
        int equal = contents_equal(self, other, k);
        if (equal < 0) return nullptr;
        return PyBool_FromLong((op == Py_EQ) == (equal == 1));
    }
    if (!legacy) Py_RETURN_NOTIMPLEMENTED;
    return legacy_compare(self, other, op);
}

PyObject *AbstractBaseArrayTag_repr(PyObject *self) {
    Ref array = held_array(self);
    if (!array) return nullptr;
    Ref values = Ref::steal(PyObject_CallMethodNoArgs(array.get(), str_tolist));
    if (!values) return nullptr;
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("%U(%R)", name.get(), values.get());
}

// __array__(dtype=None, copy=None): numpy's own answer for the held array, so
// np.asarray(tag) shares the tag's memory.
PyObject *AbstractBaseArrayTag_array(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<2> params{
        .fname = "__array__", .names = {"dtype", "copy"}, .errors = ArgErrors::tuple};
    PyObject *vals[2] = {Py_None, Py_None};  // dtype, copy
    if (parse_args(params, args, nargs, kwnames, vals) < 0) return nullptr;
    Ref array = held_array(self);
    if (!array) return nullptr;
    Ref copy_kwnames = Ref::steal(PyTuple_Pack(1, str_copy));
    if (!copy_kwnames) return nullptr;
    PyObject *call[] = {array.get(), vals[0], vals[1]};
    return PyObject_VectorcallMethod(str_array_dunder, call, 2, copy_kwnames.get());
}

// __copy__: type(self)(np_array); the constructor copies, so the arrays are independent
// and subclasses copy as themselves.
PyObject *AbstractBaseArrayTag_copy(PyObject *self, PyObject *) {
    Ref array = held_array(self);
    if (!array) return nullptr;
    return PyObject_CallOneArg(type_obj(Py_TYPE(self)), array.get());
}

PyObject *AbstractBaseArrayTag_deepcopy(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                        PyObject *kwnames) {
    static constexpr ArgSpec<1> params{.fname = "__deepcopy__", .names = {"memo"}, .errors = ArgErrors::tuple};
    PyObject *memo[1] = {Py_None};
    if (parse_args(params, args, nargs, kwnames, memo) < 0) return nullptr;
    return AbstractBaseArrayTag_copy(self, nullptr);  // the elements are plain numbers
}

PyObject *AbstractBaseArrayTag_reduce(PyObject *self, PyObject *) {
    PyObject *arr = array_of(self);
    if (!arr) return nullptr;
    Ref copy = Ref::steal(PyArray_NewCopy(as_nd(arr), NPY_CORDER));
    if (!copy) return nullptr;
    return Py_BuildValue("(O(O))", type_obj(Py_TYPE(self)), copy.get());
}

PyDoc_STRVAR(np_array_doc,
             "A numpy array holding the same internal data.\n"
             "Changes to the array also modify the internal state.");
PyDoc_STRVAR(py_data_doc, QNBT_PY_DATA_DOC);
PyDoc_STRVAR(array_doc,
             "__array__($self, /, dtype=None, copy=None)\n--\n\n"
             "The held array for numpy (converted or copied as numpy's __array__ does).");
PyDoc_STRVAR(copy_doc, "__copy__($self, /)\n--\n\nA tag of the same class with a copy of the array.");
PyDoc_STRVAR(deepcopy_doc,
             "__deepcopy__($self, /, memo=None)\n--\n\n"
             "A tag of the same class with a copy of the array.");

PyMethodDef AbstractBaseArrayTag_methods[] = {
    {"__array__", meth(AbstractBaseArrayTag_array), METH_FASTCALL | METH_KEYWORDS, array_doc},
    {"__copy__", AbstractBaseArrayTag_copy, METH_NOARGS, copy_doc},
    {"__deepcopy__", meth(AbstractBaseArrayTag_deepcopy), METH_FASTCALL | METH_KEYWORDS, deepcopy_doc},
    {"__reduce__", AbstractBaseArrayTag_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef AbstractBaseArrayTag_getset[] = {
    {"np_array", AbstractBaseArrayTag_get_np_array, nullptr, np_array_doc, nullptr},
    {"py_data", AbstractBaseArrayTag_get_np_array, nullptr, py_data_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot AbstractBaseArrayTag_slots[] = {
    {Py_tp_new, fn_ptr(AbstractBaseArrayTag_new)},
    {Py_tp_init, fn_ptr(AbstractBaseArrayTag_init)},
    {Py_tp_dealloc, fn_ptr(AbstractBaseArrayTag_dealloc)},
    {Py_tp_repr, fn_ptr(AbstractBaseArrayTag_repr)},
    {Py_tp_richcompare, fn_ptr(AbstractBaseArrayTag_richcompare)},
    {Py_tp_hash, fn_ptr(PyObject_HashNotImplemented)},
    {Py_tp_iter, fn_ptr(AbstractBaseArrayTag_iter)},
    {Py_mp_length, fn_ptr(AbstractBaseArrayTag_length)},
    {Py_mp_subscript, fn_ptr(AbstractBaseArrayTag_subscript)},
    {Py_mp_ass_subscript, fn_ptr(AbstractBaseArrayTag_ass_subscript)},
    {Py_tp_methods, AbstractBaseArrayTag_methods},
    {Py_tp_getset, AbstractBaseArrayTag_getset},
    {Py_tp_doc, const_cast<char *>("Abstract base of the array tags: tags holding a 1-D numpy integer array.")},
    {0, nullptr},
};

PyDoc_STRVAR(ByteArrayTag_doc,
             "ByteArrayTag(value=())\n--\n\n"
             "An NBT byte array: a numpy array of signed 8-bit integers.\n\n"
             "value is an iterable of ints, a numpy integer array, or a bytes-like object whose\n"
             "raw bytes become the values (b\"\\xff\" holds -1).");
PyDoc_STRVAR(IntArrayTag_doc,
             "IntArrayTag(value=())\n--\n\n"
             "An NBT int array: a numpy array of signed 32-bit integers.\n\n"
             "value is an iterable of ints or a numpy integer array.");
PyDoc_STRVAR(LongArrayTag_doc,
             "LongArrayTag(value=())\n--\n\n"
             "An NBT long array: a numpy array of signed 64-bit integers.\n\n"
             "value is an iterable of ints or a numpy integer array.");

PyType_Slot ByteArrayTag_slots[] = {
    {Py_tp_new, fn_ptr(ArrayTag_new<&byte_vtable>)},
    {Py_tp_doc, const_cast<char *>(ByteArrayTag_doc)},
    {0, nullptr},
};
PyType_Slot IntArrayTag_slots[] = {
    {Py_tp_new, fn_ptr(ArrayTag_new<&int_vtable>)},
    {Py_tp_doc, const_cast<char *>(IntArrayTag_doc)},
    {0, nullptr},
};
PyType_Slot LongArrayTag_slots[] = {
    {Py_tp_new, fn_ptr(ArrayTag_new<&long_vtable>)},
    {Py_tp_doc, const_cast<char *>(LongArrayTag_doc)},
    {0, nullptr},
};

constexpr unsigned kFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
constexpr int kSize = sizeof(ArrayTagObject);
PyType_Spec AbstractBaseArrayTag_spec = {"quorin_nbt._array.AbstractBaseArrayTag", kSize, 0, kFlags,
                                         AbstractBaseArrayTag_slots};
PyType_Spec ByteArrayTag_spec = {"quorin_nbt._array.ByteArrayTag", kSize, 0, kFlags, ByteArrayTag_slots};
PyType_Spec IntArrayTag_spec = {"quorin_nbt._array.IntArrayTag", kSize, 0, kFlags, IntArrayTag_slots};
PyType_Spec LongArrayTag_spec = {"quorin_nbt._array.LongArrayTag", kSize, 0, kFlags, LongArrayTag_slots};

// ---------------------------------------------------------------------------
// Module

ArrayVTable concrete_vtable(const ArrayKind &k) {
    ArrayVTable vt{*value.AbstractBaseMutableTag_vtable, &k};
    vt.base._to_snbt = ArrayTag_to_snbt;
    vt.base.write_payload = ArrayTag_write_payload;
    vt.base.tag_id = k.tag_id;
    return vt;
}

// The readers under their __capi__ names.
constexpr ReadArrayTagFn *read_byte_array_tag = read_array_tag<&byte_vtable>;
constexpr ReadArrayTagFn *read_int_array_tag = read_array_tag<&int_vtable>;
constexpr ReadArrayTagFn *read_long_array_tag = read_array_tag<&long_vtable>;

int array_exec(PyObject *module) {
    if (publish_exports(module, {QNBT_EXPORTS(QNBT_ARRAY_API)}) < 0) return -1;
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    if (intern(str_tolist, "tolist") < 0 || intern(str_array_dunder, "__array__") < 0 ||
        intern(str_copy, "copy") < 0)
        return -1;
    // The base class and its table come from _value, which never imports us back.
    if (value.bind() < 0 || util.bind() < 0) return -1;
    abstract_vtable = ArrayVTable{*value.AbstractBaseMutableTag_vtable, nullptr};
    abstract_vtable.base.tag_id = -1;
    byte_vtable = concrete_vtable(kByteKind);
    int_vtable = concrete_vtable(kIntKind);
    long_vtable = concrete_vtable(kLongKind);
    if (add_type(module, &AbstractBaseArrayTag_spec, value.AbstractBaseMutableTag_Type, AbstractBaseArrayTag_Type,
                 -1) < 0 ||
        add_type(module, &ByteArrayTag_spec, AbstractBaseArrayTag_Type, ByteArrayTag_Type, kIdByteArray) < 0 ||
        add_type(module, &IntArrayTag_spec, AbstractBaseArrayTag_Type, IntArrayTag_Type, kIdIntArray) < 0 ||
        add_type(module, &LongArrayTag_spec, AbstractBaseArrayTag_Type, LongArrayTag_Type, kIdLongArray) < 0)
        return -1;

    if (legacy.setup() < 0) return -1;
    if (!legacy) {
        Py_CLEAR(array_equal);
        return 0;
    }
    Ref np = Ref::steal(PyImport_ImportModule("numpy"));
    if (!np) return -1;
    Py_XSETREF(array_equal, PyObject_GetAttrString(np.get(), "array_equal"));
    return array_equal ? 0 : -1;
}

PyModuleDef_Slot array_slots[] = {QNBT_MODULE_SLOTS(array_exec)};

// clang-format off
PyModuleDef array_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._array", "The array tags, backed by numpy arrays.", 0,
    nullptr, array_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__array() { return PyModuleDef_Init(&qnbt::array_module); }
