// _util: the read cursor (BufferContext), the growable output buffer and the
// bounds-checked read/write primitives every tag module uses.
#pragma once
#include "_common.hpp"

namespace qnbt {

// Read cursor over one immutable bytes object. Native code reads the fields directly.
struct BufferContextObject {
    PyObject_HEAD
    PyObject *data;   // owned bytes object; never null after construction
    const char *buf;  // PyBytes_AS_STRING(data)
    uint64_t size;    // number of bytes in data
    uint64_t offset;  // read position; never exceeds size
    uint32_t depth;   // containers currently open in this load (see kMaxDepth)
    // Where a failed read failed, gathered while its error unwinds, for the loader to
    // report (see note_failed_child): a list of the keys (str) and indexes (int) from the
    // failing tag up, innermost first; None once there is nothing to report (the error is
    // not one of the data's, or recording it failed). Null until a read fails.
    PyObject *error_path;
    uint64_t error_offset;  // where the failing read was, while error_path is a list
};

// Growable output buffer handed down the writers. Lives on the writer's stack; its
// storage is a bytes object that take_bytes() hands out without a copy (any module may
// grow it).
struct OutBuffer {
    char *data = nullptr;  // PyBytes_AS_STRING(storage), or null before the first byte
    size_t size = 0;
    size_t capacity = 0;
    PyObject *storage = nullptr;  // owned bytes object of `capacity` bytes, or null
    uint32_t depth = 0;           // containers currently open in this write (see kMaxDepth)

    OutBuffer() = default;
    OutBuffer(const OutBuffer &) = delete;
    OutBuffer &operator=(const OutBuffer &) = delete;
    ~OutBuffer() { Py_XDECREF(storage); }

    // Grows so that `extra` more bytes fit: x1.5, or exactly what is needed when that is
    // more (one large array then costs one resize, not several). -1 with MemoryError.
    QNBT_COLD int grow(size_t extra) noexcept {
        if (extra > PY_SSIZE_T_MAX - size) {
            PyErr_NoMemory();
            return -1;
        }
        size_t need = size + extra;
        size_t cap = capacity < 256 ? 256 : capacity;
        cap = cap > PY_SSIZE_T_MAX / 3 * 2 ? need : cap + cap / 2;
        return reserve_exact(cap < need ? need : cap);
    }
    // Makes the capacity exactly `cap` bytes (at least size). -1 with MemoryError.
    QNBT_COLD int reserve_exact(size_t cap) noexcept {
        if (cap > static_cast<size_t>(PY_SSIZE_T_MAX)) {
            PyErr_NoMemory();
            return -1;
        }
        if (!storage) {
            storage = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(cap));
        } else if (_PyBytes_Resize(&storage, static_cast<Py_ssize_t>(cap)) < 0) {
            storage = nullptr;  // the resize freed the old object
        }
        if (!storage) {
            data = nullptr;
            size = capacity = 0;
            return -1;
        }
        data = PyBytes_AS_STRING(storage);
        capacity = cap;
        return 0;
    }
    // Reserves `n` bytes at the end and returns where they start, or null with MemoryError.
    QNBT_INLINE char *extend(size_t n) noexcept {
        if (QNBT_UNLIKELY(capacity - size < n) && grow(n) < 0) return nullptr;
        char *p = data + size;
        size += n;
        return p;
    }
    QNBT_INLINE int append(const void *src, size_t n) noexcept {
        char *p = extend(n);
        if (!p) return -1;
        if (n) std::memcpy(p, src, n);
        return 0;
    }
    template <class T> QNBT_INLINE int append_ordered(T v, int little_endian) noexcept {
        char *p = extend(sizeof(T));
        if (!p) return -1;
        store_ordered(p, v, little_endian);
        return 0;
    }
    // A new bytes object with the contents (a copy; the buffer is unchanged).
    PyObject *to_bytes() const noexcept {
        return PyBytes_FromStringAndSize(data ? data : "", static_cast<Py_ssize_t>(size));
    }
    // The contents as a new bytes object, made from the storage itself; the buffer is
    // empty afterwards. Null with MemoryError.
    PyObject *take_bytes() noexcept {
        if (!storage) return PyBytes_FromStringAndSize("", 0);
        if (size != capacity && _PyBytes_Resize(&storage, static_cast<Py_ssize_t>(size)) < 0) storage = nullptr;
        PyObject *b = std::exchange(storage, nullptr);
        data = nullptr;
        size = capacity = 0;
        return b;
    }
};

// One container level of a load or a write: counts the depth of `b` or `out` up, and
// down again on every exit path. Readers refuse the level once too_deep() is true, and so
// do writers, so that nothing is written that the readers would refuse.
class DepthGuard {
public:
    explicit DepthGuard(BufferContextObject *b) noexcept : m_depth(b->depth) { ++m_depth; }
    explicit DepthGuard(OutBuffer *out) noexcept : m_depth(out->depth) { ++m_depth; }
    ~DepthGuard() { --m_depth; }
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;
    bool too_deep() const noexcept { return m_depth > kMaxDepth; }

private:
    uint32_t &m_depth;
};

// The RecursionError of a write refused by DepthGuard: the interpreter's own error for
// too deep a tree, so callers see one exception for "too deep to write". Returns -1.
QNBT_COLD inline int raise_write_too_deep() {
    PyErr_Format(PyExc_RecursionError, "NBT nesting deeper than %u levels cannot be written (the reading limit)",
                 static_cast<unsigned>(kMaxDepth));
    return -1;
}

// Signatures of _util's native exports, and their function types.
inline constexpr char kReadDataSig[] = "const char *(BufferContextObject *, uint64_t)";
using ReadDataFn = const char *(BufferContextObject *, uint64_t);
// Returns the address of n bytes at the read position and advances past them; null
// with NBTLoadError ("unexpected end of data ...") when fewer remain (offset unchanged).

inline constexpr char kReadByteSig[] = "int8_t (BufferContextObject *)";
using ReadByteFn = int8_t(BufferContextObject *);
// The next byte as a signed value; -1 with an exception set on failure.

inline constexpr char kReadStringSig[] = "PyObject *(BufferContextObject *, int, PyObject *)";
using ReadStringFn = PyObject *(BufferContextObject *, int, PyObject *);
// Reads a u16 length in the given byte order and that many bytes; returns a new
// reference to decoder(bytes) (ASCII fast path for the default decoder), null on failure
// (a UnicodeDecodeError of the decoder is placed at the length, see start_error_path).

inline constexpr char kWriteByteSig[] = "int (int8_t, OutBuffer *)";
using WriteByteFn = int(int8_t, OutBuffer *);

inline constexpr char kWriteStringSig[] = "int (PyObject *, OutBuffer *, int, PyObject *)";
using WriteStringFn = int(PyObject *, OutBuffer *, int, PyObject *);
// Appends u16 length + encoder(text) (ASCII fast path for the default encoder). An
// encoding longer than 65535 bytes raises OverflowError; nothing is written then.

inline constexpr char kWriteFloatSig[] = "int (float, OutBuffer *, int)";
using WriteFloatFn = int(float, OutBuffer *, int);

inline constexpr char kWriteDoubleSig[] = "int (double, OutBuffer *, int)";
using WriteDoubleFn = int(double, OutBuffer *, int);

inline constexpr char kToLittleEndianSig[] = "int (void *, int, int)";
using ToLittleEndianFn = int(void *, int, int);
// Converts in place one number of 1, 2, 4 or 8 bytes from the given container byte
// order (big-endian unless little_endian) to host order. -1 with ValueError for other widths.

inline constexpr char kRaiseEndOfDataSig[] = "PyObject *(BufferContextObject *, uint64_t)";
using RaiseEndOfDataFn = PyObject *(BufferContextObject *, uint64_t);
// Sets NBTLoadError for a read of n bytes at the current offset and returns null.

inline constexpr char kAsciiTextSig[] = "PyObject *(const char *, size_t)";
using AsciiTextFn = PyObject *(const char *, size_t);
// A str of the n ASCII bytes at p (every byte below 0x80). Texts of up to 64 bytes come
// from a shared cache, so equal short texts (keys, names) are one object. New reference.

inline constexpr char kIsCachedTextSig[] = "bool (PyObject *)";
using IsCachedTextFn = bool(PyObject *);
// True when `text` (any object) is the str the short-text cache holds for its characters
// (what ascii_text and the default decoder hand out for them at this moment). No errors.

inline constexpr char kNBTLoadErrorSig[] = "PyObject *";  // the NBTLoadError class

inline constexpr char kDefaultDecoderSig[] = "PyObject *";  // mutf8.decode_modified_utf8
inline constexpr char kDefaultEncoderSig[] = "PyObject *";  // mutf8.encode_modified_utf8

// Everything a module binds from _util.
// The classes siblings import and the __capi__ entries, each declared once (see QNBT_API_MEMBERS).
#define QNBT_UTIL_API(CLASS, ENTRY)                                \
    CLASS(BufferContext, sizeof(BufferContextObject))              \
    ENTRY(read_data, ReadDataFn, kReadDataSig)                     \
    ENTRY(read_byte, ReadByteFn, kReadByteSig)                     \
    ENTRY(read_string, ReadStringFn, kReadStringSig)               \
    ENTRY(write_byte, WriteByteFn, kWriteByteSig)                  \
    ENTRY(write_string, WriteStringFn, kWriteStringSig)            \
    ENTRY(write_float, WriteFloatFn, kWriteFloatSig)               \
    ENTRY(write_double, WriteDoubleFn, kWriteDoubleSig)            \
    ENTRY(to_little_endian, ToLittleEndianFn, kToLittleEndianSig)  \
    ENTRY(raise_end_of_data, RaiseEndOfDataFn, kRaiseEndOfDataSig) \
    ENTRY(ascii_text, AsciiTextFn, kAsciiTextSig)                  \
    ENTRY(is_cached_text, IsCachedTextFn, kIsCachedTextSig)        \
    ENTRY(NBTLoadError, PyObject *, kNBTLoadErrorSig)              \
    ENTRY(default_decoder, PyObject *, kDefaultDecoderSig)         \
    ENTRY(default_encoder, PyObject *, kDefaultEncoderSig)

struct UtilApi {
    QNBT_API_MEMBERS(QNBT_UTIL_API)
    int bind() { return bind_api(*this, "_util"); }
};

// Inline bounds-checked read for fixed-width fields; raises through _util on a short buffer.
template <class T>
QNBT_INLINE int read_ordered(const UtilApi &util, BufferContextObject *b, int little_endian, T &out) {
    if (QNBT_UNLIKELY(b->size - b->offset < sizeof(T))) {
        util.raise_end_of_data(b, sizeof(T));
        return -1;
    }
    out = load_ordered<T>(b->buf + b->offset, little_endian);
    b->offset += sizeof(T);
    return 0;
}

// ---------------------------------------------------------------------------
// Where a load failed. Nothing is recorded until a read fails; then each container the
// error passes adds the key or index of its failing child, and the loader turns that
// into the error's offset, path and note once, at its exit.

// Gives up the record of a failing read: the error is left as raised.
QNBT_COLD inline void drop_error_path(BufferContextObject *b) noexcept {
    Py_XSETREF(b->error_path, Py_NewRef(Py_None));
}

// Starts the record of a failing read at offset `at` (a fault found in bytes already
// read is placed at them, not at the read position). Nothing when one is started.
QNBT_COLD inline void start_error_path(BufferContextObject *b, uint64_t at) noexcept {
    if (b->error_path) return;
    ExceptionSaver keep;  // the read's error, not what recording it may raise
    b->error_path = PyList_New(0);
    if (!b->error_path) {
        PyErr_Clear();
        drop_error_path(b);
        return;
    }
    b->error_offset = at;
}

// A container's child failed to read: the key (any object the decoder made) or, when
// `key` is null, the index of the child. Only errors of the data (NBTLoadError,
// UnicodeDecodeError) are traced; a failure here keeps the error as it is.
QNBT_COLD inline void note_failed_child(const UtilApi &util, BufferContextObject *b, PyObject *key,
                                        Py_ssize_t index) noexcept {
    if (b->error_path == Py_None) return;
    if (!PyErr_ExceptionMatches(*util.NBTLoadError) && !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError))
        return drop_error_path(b);
    start_error_path(b, b->offset);
    if (b->error_path == Py_None) return;
    ExceptionSaver keep;
    // A key that is not a str is kept in a 1-tuple, apart from the indexes.
    Ref part = Ref::steal(!key                   ? PyLong_FromSsize_t(index)
                          : PyUnicode_Check(key) ? Py_NewRef(key)
                                                 : PyTuple_Pack(1, key));
    if (!part || PyList_Append(b->error_path, part.get()) < 0) {
        PyErr_Clear();
        drop_error_path(b);
    }
}

// Raises NBTLoadError with a formatted message (cold path for readers).
QNBT_COLD inline PyObject *raise_load_error(const UtilApi &util, const char *fmt, ...) {
    va_list va;
    va_start(va, fmt);
    Ref msg = Ref::steal(PyUnicode_FromFormatV(fmt, va));
    va_end(va);
    if (msg) PyErr_SetObject(*util.NBTLoadError, msg.get());
    return nullptr;
}

}  // namespace qnbt
