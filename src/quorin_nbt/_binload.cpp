// _binload: loading binary NBT. Owns input acquisition and gunzip, the payload
// dispatch (exported for the container readers), ReadContext and the load entry
// points. Binds the payload readers of _int, _float, _array, _string, _compound and
// _list, the primitives of _util and NamedTag from _pairtag.
#include "_binload.hpp"

#include "_array.hpp"
#include "_compound.hpp"
#include "_float.hpp"
#include "_int.hpp"
#include "_list.hpp"
#include "_numeric.hpp"
#include "_pairtag.hpp"
#include "_string.hpp"
#include "_textwriter.hpp"
#include "_value.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <iterator>

#ifdef QNBT_HAVE_ZLIB
#include <zlib.h>
#endif

namespace qnbt {
namespace {

// Classes and entries bound from the siblings in exec; read-only afterwards.
UtilApi util;
PayloadReaders readers;  // the payload reader of every tag type, in dispatch order
PyTypeObject *AbstractBaseTag_Type = nullptr;
PyTypeObject *NamedTag_Type = nullptr;
PyTypeObject *ReadContext_Type = nullptr;
PyObject *default_decoder = nullptr;  // mutf8.decode_modified_utf8, bound once in exec
PyObject *os_path_isfile = nullptr;   // os.path.isfile
PyObject *io_open = nullptr;          // io.open, the builtin open
// Bound on first gzip input: gzip.GzipFile, io.BytesIO, zlib.error.
PyObject *gzip_file = nullptr, *bytes_io = nullptr, *zlib_error = nullptr;
PyObject *DecompressionLimitError = nullptr;  // _errors.DecompressionLimitError
PyObject *NBTStringDecodeError = nullptr;     // _errors.NBTStringDecodeError
PyObject *str_empty = nullptr;                // "", the name of a nameless root
PyObject *str_read, *str_close, *str_tobytes, *str_offset, *str_load_array, *str_load_one;
PyObject *str_path, *str_add_note;
PyObject *kwnames_fileobj = nullptr;  // ("fileobj",)
// Keyword names of the calls to load_array and _load_one (see intern_names).
PyObject *kwnames_load_array = nullptr, *kwnames_load_one = nullptr;
// The same, followed by "max_decompressed_size".
PyObject *kwnames_load_array_limited = nullptr, *kwnames_load_one_limited = nullptr;
// The entry point _load_one as made in exec, and its code: while the module attribute is
// still this function, load calls its implementation directly.
PyObject *original_load_one = nullptr, *original_load_one_code = nullptr;
// The construction slots of BufferContext and NamedTag as bound: while a class still has
// them, a load fills a new instance itself instead of calling the class.
newfunc buffer_new = nullptr, named_new = nullptr;
initproc buffer_init = nullptr, named_init = nullptr;
PyObject *empty_tuple = nullptr;

ReadContextObject *as_context(PyObject *op) { return reinterpret_cast<ReadContextObject *>(op); }

// ---------------------------------------------------------------------------
// Small helpers

// Truth value of an option argument. 1/0, or -1 with the exception of __bool__.
int truth(PyObject *o, int &out) {
    int v = PyObject_IsTrue(o);
    if (v < 0) return -1;
    out = v;
    return 0;
}

// Looks up an attribute that may be missing: 1 found, 0 missing (AttributeError
// cleared, as hasattr does), -1 another error raised by the lookup.
int lookup_optional(PyObject *o, PyObject *name, Ref &out) {
    PyObject *r = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int rc = PyObject_GetOptionalAttr(o, name, &r);
#else
    int rc = _PyObject_LookupAttr(o, name, &r);
#endif
    out = Ref::steal(r);
    return rc;
}

// warnings.warn(message, category) attributed to the caller of the entry point: the
// entry points run inside a thin Python function, so the caller is one frame up.
QNBT_COLD int warn_caller(PyObject *category, const char *message) {
    Ref warnings = Ref::steal(PyImport_ImportModule("warnings"));
    if (!warnings) return -1;
    Ref fn = Ref::steal(PyObject_GetAttrString(warnings.get(), "warn"));
    if (!fn) return -1;
    Ref msg = Ref::steal(PyUnicode_FromString(message));
    Ref level = Ref::steal(PyLong_FromLong(2));
    Ref kwnames = Ref::steal(Py_BuildValue("(s)", "stacklevel"));
    if (!msg || !level || !kwnames) return -1;
    PyObject *args[] = {msg.get(), category, level.get()};
    Ref res = Ref::steal(PyObject_Vectorcall(fn.get(), args, 2, kwnames.get()));
    return res ? 0 : -1;
}

QNBT_COLD int raise_count_overflow() {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
    return -1;
}

// load_array's count: an int as is, anything else through its integer conversion
// (__int__ or __index__, so a float truncates); outside the C int range is an
// OverflowError, no integer conversion a TypeError.
int convert_count(PyObject *o, int &out) {
    Ref num;
    if (PyLong_Check(o)) {
        num = Ref::borrow(o);
    } else {
        PyNumberMethods *nb = Py_TYPE(o)->tp_as_number;
        if (!nb || (!nb->nb_int && !nb->nb_index)) {
            raise_arg_type("count", "int", o);
            return -1;
        }
        num = Ref::steal(PyNumber_Long(o));
        if (!num) return -1;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(num.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (overflow || v < INT_MIN || v > INT_MAX) return raise_count_overflow();
    out = static_cast<int>(v);
    return 0;
}

// load's count: None or an int; another number goes through int(). New reference.
PyObject *convert_optional_count(PyObject *o) {
    if (o == Py_None || PyLong_Check(o)) return Py_NewRef(o);
    if (!PyNumber_Check(o)) return raise_arg_type("count", "int", o);
    return PyNumber_Long(o);
}

int check_read_context(PyObject *rc) {
    if (rc == Py_None || PyObject_TypeCheck(rc, ReadContext_Type)) return 0;
    raise_arg_type("read_context", ReadContext_Type->tp_name, rc);
    return -1;
}

void store_offset(PyObject *rc, const BufferContextObject *b) {
    if (rc != Py_None) as_context(rc)->offset = static_cast<int64_t>(b->offset);
}

// The bound on what gzip input may inflate to: the caller's max_decompressed_size, or
// kNoLimit for None. A bound no bytes object can reach is no bound either.
constexpr size_t kNoLimit = SIZE_MAX;

// max_decompressed_size: None, or an integer (__index__, not bool) of at least 0.
int convert_limit(PyObject *o, size_t &out) {
    out = kNoLimit;
    if (o == Py_None) return 0;
    if (PyBool_Check(o) || !PyIndex_Check(o)) {
        raise_arg_type("max_decompressed_size", "int or None", o);
        return -1;
    }
    Ref num = Ref::steal(PyNumber_Index(o));
    if (!num) return -1;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(num.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    if (overflow < 0 || (!overflow && v < 0)) {
        PyErr_Format(PyExc_ValueError, "max_decompressed_size must be None or at least 0, not %S", num.get());
        return -1;
    }
    if (!overflow && v < PY_SSIZE_T_MAX) out = static_cast<size_t>(v);
    return 0;
}

QNBT_COLD PyObject *raise_inflate_limit(size_t limit) {
    Ref msg = Ref::steal(
        PyUnicode_FromFormat("gzip data inflates past the limit of %zu bytes (max_decompressed_size)", limit));
    Ref value = Ref::steal(PyLong_FromSize_t(limit));
    if (!msg || !value) return nullptr;
    PyObject *args[] = {msg.get(), value.get()};
    Ref exc = Ref::steal(PyObject_Vectorcall(DecompressionLimitError, args, 2, nullptr));
    if (exc) PyErr_SetObject(type_obj(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

// ---------------------------------------------------------------------------
// Buffer acquisition and decompression

int bind_gzip() {
    if (gzip_file) return 0;
    Ref gzip = Ref::steal(PyImport_ImportModule("gzip"));
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref zlib = Ref::steal(PyImport_ImportModule("zlib"));
    if (!gzip || !io || !zlib) return -1;
    Ref gz = Ref::steal(PyObject_GetAttrString(gzip.get(), "GzipFile"));
    Ref bio = Ref::steal(PyObject_GetAttrString(io.get(), "BytesIO"));
    Ref zerr = Ref::steal(PyObject_GetAttrString(zlib.get(), "error"));
    if (!gz || !bio || !zerr) return -1;
    bytes_io = bio.release();
    zlib_error = zerr.release();
    gzip_file = gz.release();  // last: it marks the set as bound
    return 0;
}

// After a failed decompression: a bad header or corrupt data (OSError, zlib.error)
// hands the raw input on; anything else (EOFError for a cut stream) propagates.
PyObject *swallow_or_propagate(PyObject *data) {
    if (PyErr_ExceptionMatches(PyExc_OSError) || PyErr_ExceptionMatches(zlib_error)) {
        PyErr_Clear();
        return Py_NewRef(data);
    }
    return nullptr;
}

// GzipFile.read() under a bound: reads at most limit + 1 bytes, in pieces no larger
// than kPiece (BufferedReader allocates what it is asked for), so errors surface where
// read() would meet them and a bomb stops one byte past the limit.
PyObject *read_bounded(PyObject *gz, size_t limit) {
    constexpr size_t kPiece = size_t{64} << 20;
    Ref pieces = Ref::steal(PyList_New(0));
    if (!pieces) return nullptr;
    size_t total = 0;
    while (true) {
        Ref want = Ref::steal(PyLong_FromSize_t(std::min(limit + 1 - total, kPiece)));
        if (!want) return nullptr;
        Ref piece = Ref::steal(PyObject_CallMethodOneArg(gz, str_read, want.get()));
        if (!piece) return nullptr;
        if (!PyBytes_Check(piece.get())) return raise_expected("bytes", piece.get());
        const size_t got = static_cast<size_t>(PyBytes_GET_SIZE(piece.get()));
        if (got == 0) break;
        total += got;
        if (total > limit) return raise_inflate_limit(limit);
        if (PyList_Append(pieces.get(), piece.get()) < 0) return nullptr;
    }
    if (PyList_GET_SIZE(pieces.get()) == 1) return Py_NewRef(PyList_GET_ITEM(pieces.get(), 0));
    Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty) return nullptr;
    return PyObject_CallMethod(empty.get(), "join", "O", pieces.get());
}

// gzip.GzipFile(fileobj=io.BytesIO(data)).read(), with OSError and zlib.error
// turned into `data` itself. New reference, or null with the exception to propagate.
PyObject *gunzip_stdlib(PyObject *data, size_t limit) {
    if (bind_gzip() < 0) return nullptr;
    Ref bio = Ref::steal(PyObject_CallOneArg(bytes_io, data));
    if (!bio) return nullptr;
    PyObject *kwargs[] = {bio.get()};
    Ref gz = Ref::steal(PyObject_Vectorcall(gzip_file, kwargs, 0, kwnames_fileobj));
    if (!gz) return swallow_or_propagate(data);
    Ref out = Ref::steal(limit == kNoLimit ? PyObject_CallMethodNoArgs(gz.get(), str_read)
                                           : read_bounded(gz.get(), limit));
    if (!out) {
        {
            ExceptionSaver keep;  // close as a with-block would, keeping the read error
            Ref closed = Ref::steal(PyObject_CallMethodNoArgs(gz.get(), str_close));
            if (!closed) PyErr_Clear();
        }
        return swallow_or_propagate(data);
    }
    Ref closed = Ref::steal(PyObject_CallMethodNoArgs(gz.get(), str_close));
    if (!closed) return swallow_or_propagate(data);
    return out.release();
}

#ifdef QNBT_HAVE_ZLIB
// Native gunzip for the clean case only: members that GzipFile would read without
// complaint, each a complete deflate stream with matching CRC-32 and length, with
// nothing but zero padding between and after them. Anything else (a cut stream, bad
// data, garbage after a member, ...) returns kNotClean and the standard library
// decides, so results and errors stay exactly GzipFile's. GzipFile skips padding one
// byte per Python call, which made padded files many times slower than this.

constexpr uint32_t kChunk = 1u << 30;  // zlib counts in uInt; feed at most this at a time
PyObject *const kNotClean = Py_None;   // sentinel result: not an owned reference

// Offset of the deflate data of the member header at `pos`, parsed as GzipFile parses
// it (reserved flag bits and the header CRC are not checked), or 0 if incomplete.
size_t gzip_body_start(const unsigned char *p, size_t n, size_t pos) {
    if (n - pos < 10 || p[pos] != 0x1f || p[pos + 1] != 0x8b || p[pos + 2] != 8) return 0;
    const unsigned flags = p[pos + 3];
    pos += 10;
    if (flags & 0x04) {  // FEXTRA
        if (n - pos < 2) return 0;
        const size_t xlen = p[pos] | static_cast<size_t>(p[pos + 1]) << 8;
        pos += 2;
        if (n - pos < xlen) return 0;
        pos += xlen;
    }
    for (unsigned field : {0x08u, 0x10u}) {  // FNAME, FCOMMENT: NUL-terminated
        if (!(flags & field)) continue;
        const void *nul = std::memchr(p + pos, 0, n - pos);
        if (!nul) return 0;
        pos = static_cast<size_t>(static_cast<const unsigned char *>(nul) - p) + 1;
    }
    if (flags & 0x02) {  // FHCRC
        if (n - pos < 2) return 0;
        pos += 2;
    }
    return pos;
}

struct Inflater {  // owns a raw-deflate z_stream
    z_stream z{};
    bool ready = false;
    Inflater() { ready = inflateInit2(&z, -MAX_WBITS) == Z_OK; }
    ~Inflater() {
        if (ready) inflateEnd(&z);
    }
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;
};

uint32_t crc32_of(const char *p, size_t n) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (size_t done = 0; done < n;) {
        const uInt step = static_cast<uInt>(std::min<size_t>(n - done, kChunk));
        crc = crc32(crc, reinterpret_cast<const Bytef *>(p + done), step);
        done += step;
    }
    return static_cast<uint32_t>(crc);
}

// Below this much work (output bytes a call may write, or bytes to checksum) the lock
// is kept: handing it over and waiting to get it back costs more than the call.
constexpr size_t kReleaseFrom = size_t{256} << 10;

// step() with the interpreter lock released when `release`. step touches only the
// input (an immutable bytes object the caller keeps alive) and the output (a bytes
// object no other thread can reach yet), and calls no Python API.
template <class F> auto unlocked(bool release, F &&step) {
    if (!release) return step();
    PyThreadState *ts = PyEval_SaveThread();
    auto r = step();
    PyEval_RestoreThread(ts);
    return r;
}

// New bytes with every member's content, kNotClean, or null with MemoryError or, once
// the content passes `limit`, DecompressionLimitError.
PyObject *gunzip_native(const unsigned char *p, size_t n, size_t limit) {
    Inflater inf;
    if (!inf.ready) return kNotClean;
    // One byte past the limit is room enough to see it passed.
    const size_t cap_max = limit == kNoLimit ? static_cast<size_t>(PY_SSIZE_T_MAX) : limit + 1;
    // The last four bytes are the length of the last member, mod 2**32: a good first
    // guess for one unpadded member. Deflate expands at most ~1032:1, so a larger
    // claim is a lie and is not trusted with an allocation.
    const size_t guess = load_ordered<uint32_t>(reinterpret_cast<const char *>(p + n - 4), 1);
    const size_t cap_limit =
        std::min(cap_max, n > (PY_SSIZE_T_MAX - 4096) / 1032 ? PY_SSIZE_T_MAX : n * 1032 + 4096);
    const size_t fallback = std::min<size_t>(cap_limit, n * 4 + 256);
    size_t capacity = guess && guess <= cap_limit ? guess : fallback;
    PyObject *out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
    if (!out && capacity != fallback) {  // the claim may still be false: start small instead
        PyErr_Clear();
        capacity = fallback;
        out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
    }
    if (!out) return nullptr;
    Ref owner = Ref::steal(out);
    size_t used = 0;
    size_t pos = 0;
    while (true) {
        const size_t body = gzip_body_start(p, n, pos);
        if (!body || inflateReset(&inf.z) != Z_OK) return kNotClean;
        const size_t member_start = used;
        size_t fed = body;  // input handed to zlib so far
        inf.z.avail_in = 0;
        int rc;
        do {
            if (inf.z.avail_in == 0 && fed < n) {
                inf.z.next_in = const_cast<Bytef *>(p + fed);
                inf.z.avail_in = static_cast<uInt>(std::min<size_t>(n - fed, kChunk));
                fed += inf.z.avail_in;
            }
            if (used == capacity) {
                if (capacity >= static_cast<size_t>(PY_SSIZE_T_MAX) / 3 * 2) {
                    PyErr_NoMemory();
                    return nullptr;
                }
                capacity = std::min(capacity + capacity / 2 + 4096, cap_max);
                PyObject *grown = owner.release();
                if (_PyBytes_Resize(&grown, static_cast<Py_ssize_t>(capacity)) < 0) return nullptr;
                owner = Ref::steal(grown);
            }
            char *buf = PyBytes_AS_STRING(owner.get());
            inf.z.next_out = reinterpret_cast<Bytef *>(buf + used);
            inf.z.avail_out = static_cast<uInt>(std::min<size_t>(capacity - used, kChunk));
            const uInt room = inf.z.avail_out;
            const size_t work = std::min<size_t>(room, size_t{inf.z.avail_in} * 1032);
            rc = unlocked(work >= kReleaseFrom, [&inf] { return inflate(&inf.z, Z_NO_FLUSH); });
            used += room - inf.z.avail_out;
            if (used > limit) return raise_inflate_limit(limit);
            if (rc == Z_BUF_ERROR && inf.z.avail_in == 0 && fed < n) rc = Z_OK;  // feed more
        } while (rc == Z_OK);
        if (rc != Z_STREAM_END) return kNotClean;  // cut short or bad data
        pos = fed - inf.z.avail_in;
        if (n - pos < 8) return kNotClean;
        const uint32_t crc = load_ordered<uint32_t>(reinterpret_cast<const char *>(p + pos), 1);
        const uint32_t isize = load_ordered<uint32_t>(reinterpret_cast<const char *>(p + pos + 4), 1);
        const size_t member_len = used - member_start;
        const char *member = PyBytes_AS_STRING(owner.get()) + member_start;
        if (isize != static_cast<uint32_t>(member_len) ||
            crc != unlocked(member_len >= kReleaseFrom, [=] { return crc32_of(member, member_len); }))
            return kNotClean;
        pos += 8;
        while (pos < n && p[pos] == 0) ++pos;  // padding, as GzipFile allows
        if (pos == n) break;
    }
    PyObject *result = owner.release();
    if (_PyBytes_Resize(&result, static_cast<Py_ssize_t>(used)) < 0) return nullptr;
    return result;
}
#endif

// The gunzip step of get_buffer and safe_gunzip. Borrowed data; returns a new
// reference to the decompressed bytes (every member), or to data itself when it is
// not gzip (or not bytes at all) or its header or data are bad. A stream that ends
// early raises GzipFile's EOFError; content past `limit` bytes DecompressionLimitError.
PyObject *gunzip(PyObject *data, size_t limit) {
    if (!PyBytes_Check(data) || PyBytes_GET_SIZE(data) < 2 ||
        std::memcmp(PyBytes_AS_STRING(data), "\x1f\x8b", 2) != 0)
        return Py_NewRef(data);
#ifdef QNBT_HAVE_ZLIB
    if (PyBytes_GET_SIZE(data) >= 18) {  // the smallest complete member
        PyObject *out = gunzip_native(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(data)),
                                      static_cast<size_t>(PyBytes_GET_SIZE(data)), limit);
        if (out != kNotClean) return out;
    }
#endif
    return gunzip_stdlib(data, limit);
}

// Reads a whole file given by path (a str). New reference to its bytes, or null.
PyObject *read_path(PyObject *path) {
    Ref isfile = Ref::steal(PyObject_CallOneArg(os_path_isfile, path));
    if (!isfile) return nullptr;
    int ok = PyObject_IsTrue(isfile.get());
    if (ok < 0) return nullptr;
    if (!ok) return raise_load_error(util, "There is no file at %U", path);
    Ref f = Ref::steal(PyObject_CallFunction(io_open, "Os", path, "rb"));
    if (!f) return nullptr;
    Ref data = Ref::steal(PyObject_CallMethodNoArgs(f.get(), str_read));
    if (!data) {
        ExceptionSaver keep;  // close as a with-block would, keeping the read error
        Ref closed = Ref::steal(PyObject_CallMethodNoArgs(f.get(), str_close));
        if (!closed) PyErr_Clear();
        return nullptr;
    }
    Ref closed = Ref::steal(PyObject_CallMethodNoArgs(f.get(), str_close));
    if (!closed) return nullptr;
    return data.release();
}

// The raw input bytes of a load. New reference, or null with an exception set.
PyObject *acquire_data(PyObject *obj) {
    if (PyUnicode_Check(obj)) return read_path(obj);
    if (PyBytes_Check(obj)) return Py_NewRef(obj);
    if (PyMemoryView_Check(obj)) return PyObject_CallMethodNoArgs(obj, str_tobytes);
    Ref read;
    int has_read = lookup_optional(obj, str_read, read);
    if (has_read < 0) return nullptr;
    if (!has_read) return raise_load_error(util, "buffer did not have a read method.");
    Ref data = Ref::steal(PyObject_CallNoArgs(read.get()));
    if (!data) return nullptr;
    if (!PyBytes_Check(data.get())) {
        Ref type_text = Ref::steal(PyObject_Str(type_obj(Py_TYPE(data.get()))));
        if (!type_text) return nullptr;
        return raise_load_error(util, "buffer.read() must return a bytes object. Got %U instead.",
                                type_text.get());
    }
    return data.release();
}

// The whole input of one load, gunzipped when `compressed` (to at most `limit` bytes),
// in a fresh BufferContext at offset 0. New reference, or null with an exception set.
BufferContextObject *get_buffer(PyObject *obj, int compressed, size_t limit) {
    Ref data = Ref::steal(acquire_data(obj));
    if (!data) return nullptr;
    if (compressed) {
        data = Ref::steal(gunzip(data.get(), limit));
        if (!data) return nullptr;
    }
    PyTypeObject *type = util.BufferContext_Type;
    if (!PyBytes_Check(data.get()) || type->tp_new != buffer_new || type->tp_init != buffer_init) {
        PyObject *b = PyObject_CallOneArg(type_obj(type), data.get());
        return reinterpret_cast<BufferContextObject *>(b);
    }
    // What BufferContext(data) makes, without parsing an argument tuple.
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto *b = reinterpret_cast<BufferContextObject *>(self);
    b->buf = PyBytes_AS_STRING(data.get());
    b->size = static_cast<uint64_t>(PyBytes_GET_SIZE(data.get()));
    b->offset = 0;
    b->data = data.release();
    return b;
}

// ---------------------------------------------------------------------------
// Decoding

QNBT_COLD PyObject *raise_unknown_tag(int8_t tag_id) {
    return raise_load_error(util, "Tag %d does not exist.", static_cast<int>(tag_id));
}

// The readers' fallback, for identifiers outside 1..12.
PyObject *unknown_payload(BufferContextObject *, int8_t tag_id, int, PyObject *) {
    return raise_unknown_tag(tag_id);
}

PyObject *load_payload(BufferContextObject *b, int8_t tag_id, int little_endian, PyObject *decoder) {
    return readers.read(b, tag_id, little_endian, decoder);
}

// Identifier, then the name (read before the identifier is checked), then the payload.
// 0 with both set, or -1.
int read_named(BufferContextObject *b, int little_endian, PyObject *decoder, Ref &name, Ref &tag) {
    int8_t tag_id = util.read_byte(b);
    if (tag_id == -1 && PyErr_Occurred()) return -1;
    name = Ref::steal(util.read_string(b, little_endian, decoder));
    if (!name) return -1;
    tag = Ref::steal(load_payload(b, tag_id, little_endian, decoder));
    return tag ? 0 : -1;
}

PyObject *load_tag(BufferContextObject *b, int little_endian, PyObject *decoder) {
    Ref name, tag;
    if (read_named(b, little_endian, decoder, name, tag) < 0) return nullptr;
    return PyTuple_Pack(2, name.get(), tag.get());
}

// A root without a name (the Java network form): its identifier, then its payload; the
// name is "". 0 with both set, or -1.
int read_nameless(BufferContextObject *b, int little_endian, PyObject *decoder, Ref &name, Ref &tag) {
    int8_t tag_id = util.read_byte(b);
    if (tag_id == -1 && PyErr_Occurred()) return -1;
    name = Ref::borrow(str_empty);
    tag = Ref::steal(load_payload(b, tag_id, little_endian, decoder));
    return tag ? 0 : -1;
}

// One root as NamedTag(tag, name), its name read unless `named` is false. New
// reference, or null.
PyObject *load_pairtag(BufferContextObject *b, int little_endian, PyObject *decoder, bool named = true) {
    Ref name_ref, tag_ref;
    if ((named ? read_named : read_nameless)(b, little_endian, decoder, name_ref, tag_ref) < 0) return nullptr;
    PyObject *name = name_ref.get(), *tag = tag_ref.get();
    // None passes here and is refused by NamedTag itself, like any non-exact str.
    if (name != Py_None && !PyUnicode_Check(name)) return raise_expected("str", name);
    if (!PyObject_TypeCheck(tag, AbstractBaseTag_Type))
        return raise_cannot_convert(tag, AbstractBaseTag_Type->tp_name);
    PyTypeObject *type = NamedTag_Type;
    if (!PyUnicode_CheckExact(name) || type->tp_new != named_new || type->tp_init != named_init) {
        PyObject *args[] = {tag, name};
        return PyObject_Vectorcall(type_obj(type), args, 2, nullptr);
    }
    // NamedTag(tag, name) with a tag and an exact str: its __init__ would only store them.
    PyObject *self = type->tp_new(type, empty_tuple, nullptr);
    if (!self) return nullptr;
    auto *nt = reinterpret_cast<NamedTagObject *>(self);
    Py_SETREF(nt->tag, tag_ref.release());
    Py_SETREF(nt->name, name_ref.release());
    return self;
}

// ---------------------------------------------------------------------------
// Where a load failed: the record the readers left in the BufferContext (see
// note_failed_child) made into the error's offset, path and note.

// The path of a record (innermost first) from the root down: Data.Items[3]."a key".
PyObject *path_text(PyObject *trail) {
    if (!trail) return Py_NewRef(str_empty);
    TextWriter out;
    const Py_ssize_t n = PyList_GET_SIZE(trail);
    for (Py_ssize_t i = n; i-- > 0;) {
        PyObject *part = PyList_GET_ITEM(trail, i);
        if (PyLong_CheckExact(part)) {  // an index, made from a Py_ssize_t
            char *d = out.reserve(24);
            if (!d) return nullptr;
            *d++ = '[';
            d = write_decimal(d, static_cast<int64_t>(PyLong_AsSsize_t(part)));
            *d++ = ']';
            out.commit(d);
            continue;
        }
        // A key: a str, or a 1-tuple holding a key of another type, written as its repr.
        Ref key =
            Ref::steal(PyTuple_CheckExact(part) ? PyObject_Repr(PyTuple_GET_ITEM(part, 0)) : Py_NewRef(part));
        if (!key || (i + 1 != n && out.write_char('.') < 0)) return nullptr;
        if ((is_bare_key(key.get()) ? out.write_str(key.get()) : out.write_quoted(key.get())) < 0) return nullptr;
    }
    return out.finish();
}

// NBTStringDecodeError(encoding, object, start, end, reason) of a UnicodeDecodeError,
// raised from it. New reference, or null.
PyObject *string_decode_error(PyObject *exc) {
    static constexpr const char *kFields[] = {"encoding", "object", "start", "end", "reason"};
    Ref fields[std::size(kFields)];
    PyObject *args[std::size(kFields)];
    for (size_t i = 0; i < std::size(kFields); ++i) {
        if (!(fields[i] = Ref::steal(PyObject_GetAttrString(exc, kFields[i])))) return nullptr;
        args[i] = fields[i].get();
    }
    Ref err = Ref::steal(PyObject_Vectorcall(NBTStringDecodeError, args, std::size(args), nullptr));
    if (!err) return nullptr;
    if (!PyExceptionInstance_Check(err.get())) return raise_expected("an exception", err.get());
    PyException_SetCause(err.get(), Py_NewRef(exc));  // also sets __suppress_context__
    PyException_SetContext(err.get(), Py_NewRef(exc));
    return err.release();
}

// `exc` placed at `offset` and the path of `trail`: the same error, or for a
// UnicodeDecodeError an NBTStringDecodeError, with offset, path and a note. New
// reference, or null.
PyObject *placed_error(PyObject *exc, PyObject *trail, uint64_t offset) {
    Ref path = Ref::steal(path_text(trail));
    Ref at = Ref::steal(PyLong_FromUnsignedLongLong(offset));
    if (!path || !at) return nullptr;
    const auto bytes = static_cast<unsigned long long>(offset);
    Ref note = Ref::steal(PyUnicode_GET_LENGTH(path.get())
                              ? PyUnicode_FromFormat("at byte %llu, in %U", bytes, path.get())
                              : PyUnicode_FromFormat("at byte %llu, in the root tag", bytes));
    if (!note) return nullptr;
    Ref placed = PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject *>(*util.NBTLoadError))
                     ? Ref::borrow(exc)
                     : Ref::steal(string_decode_error(exc));
    if (!placed || PyObject_SetAttr(placed.get(), str_offset, at.get()) < 0 ||
        PyObject_SetAttr(placed.get(), str_path, path.get()) < 0)
        return nullptr;
    Ref noted = Ref::steal(PyObject_CallMethodOneArg(placed.get(), str_add_note, note.get()));
    return noted ? placed.release() : nullptr;
}

// At a load entry point's exit, once, when reading its tags failed: an error of the data
// is made to say where it happened. Others, and one that cannot be placed (a failure
// here keeps the original), propagate as raised.
QNBT_COLD void place_load_error(BufferContextObject *b) {
    Ref trail = Ref::steal(std::exchange(b->error_path, nullptr));
    if (trail.get() == Py_None) return;
    if (!PyErr_ExceptionMatches(*util.NBTLoadError) && !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return;
    const uint64_t offset = trail ? b->error_offset : b->offset;  // a root's own failure is at the cursor
    Ref exc = Ref::steal(take_exception());
    if (!exc) return;
    Ref placed = Ref::steal(placed_error(exc.get(), trail.get(), offset));
    if (!placed) {
        PyErr_Clear();
        placed = std::move(exc);
    }
    restore_exception(placed.release());
}

// ---------------------------------------------------------------------------
// ReadContext

PyObject *ReadContext_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    // A subclass may take arguments in its own __init__; the class itself takes none.
    if (type == ReadContext_Type && (PyTuple_GET_SIZE(args) || (kwds && PyDict_GET_SIZE(kwds)))) {
        PyErr_SetString(PyExc_TypeError, "ReadContext() takes no arguments");
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (self) as_context(self)->offset = 0;
    return self;
}

void ReadContext_dealloc(PyObject *op) {
    PyTypeObject *type = Py_TYPE(op);
    type->tp_free(op);
    Py_DECREF(type);
}

PyObject *ReadContext_get_offset(PyObject *op, void *) { return PyLong_FromLongLong(as_context(op)->offset); }

PyObject *ReadContext_repr(PyObject *op) {
    return PyUnicode_FromFormat("<%s offset=%lld>", Py_TYPE(op)->tp_name,
                                static_cast<long long>(as_context(op)->offset));
}

PyDoc_STRVAR(ReadContext_doc,
             "ReadContext()\n--\n\n"
             "Receives what a load consumed: pass one as read_context to load, load_array or\n"
             "load_many and read offset afterwards.");

PyMethodDef ReadContext_methods[] = {
    {"__reduce__", reduce_refused, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef ReadContext_getset[] = {
    {"offset", ReadContext_get_offset, nullptr,
     "Number of bytes of the decompressed input consumed by the last load that used this\n"
     "object (0 for a new one).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot ReadContext_slots[] = {
    {Py_tp_new, fn_ptr(ReadContext_new)},
    {Py_tp_dealloc, fn_ptr(ReadContext_dealloc)},
    {Py_tp_repr, fn_ptr(ReadContext_repr)},
    {Py_tp_methods, ReadContext_methods},
    {Py_tp_getset, ReadContext_getset},
    {Py_tp_doc, const_cast<char *>(ReadContext_doc)},
    {0, nullptr},
};

// clang-format off
PyType_Spec ReadContext_spec = {
    "quorin_nbt._binload.ReadContext", sizeof(ReadContextObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, ReadContext_slots,
};
// clang-format on

// ---------------------------------------------------------------------------
// Entry points. The Python-visible load, load_array, load_many and _load_one are thin
// Python functions (so they carry their signatures and annotations) that pass every
// argument, positionally and unconverted, to these.

// The load of _load_one with its options converted and read_context checked.
PyObject *load_one(PyObject *target, int compressed, int little_endian, PyObject *rc, PyObject *decoder,
                   size_t limit) {
    BufferContextObject *b = get_buffer(target, compressed, limit);
    if (!b) return nullptr;
    Ref buffer = Ref::steal(obj(b));
    if (b->size == 0) return raise_exc(PyExc_EOFError, "buffer is empty");
    GcPause pause;
    Ref result = Ref::steal(load_pairtag(b, little_endian, decoder));
    if (!result) {
        place_load_error(b);
        return nullptr;
    }
    store_offset(rc, b);
    return result.release();
}

// _impl_load_one(filepath_or_buffer, compressed, little_endian, read_context, string_decoder,
//                max_decompressed_size)
PyObject *impl_load_one(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 6) return raise_nargs("_impl_load_one", 6, nargs);
    PyObject *rc = args[3], *decoder = args[4];
    int compressed, little_endian;
    size_t limit;
    if (check_read_context(rc) < 0 || truth(args[1], compressed) < 0 || truth(args[2], little_endian) < 0 ||
        convert_limit(args[5], limit) < 0)
        return nullptr;
    return load_one(args[0], compressed, little_endian, rc, decoder, limit);
}

// Converted arguments of load_array and load_many.
struct ArrayArgs {
    int count = 1;
    int compressed = 1;
    int little_endian = 0;
    size_t limit = kNoLimit;
};

int parse_array_args(PyObject *const *args, ArrayArgs &a) {
    // args: filepath_or_buffer, count, compressed, little_endian, read_context, string_decoder,
    // max_decompressed_size
    if (convert_count(args[1], a.count) < 0 || truth(args[2], a.compressed) < 0 ||
        truth(args[3], a.little_endian) < 0 || check_read_context(args[4]) < 0 ||
        convert_limit(args[6], a.limit) < 0)
        return -1;
    return 0;
}

// _impl_load_array(filepath_or_buffer, count, compressed, little_endian, read_context,
//                  string_decoder, max_decompressed_size)
PyObject *impl_load_array(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 7) return raise_nargs("_impl_load_array", 7, nargs);
    ArrayArgs a;
    if (parse_array_args(args, a) < 0) return nullptr;
    PyObject *rc = args[4], *decoder = args[5];
    if (a.count < -1) return raise_exc(PyExc_ValueError, "Count must be -1 or higher");
    BufferContextObject *b = get_buffer(args[0], a.compressed, a.limit);
    if (!b) return nullptr;
    Ref buffer = Ref::steal(obj(b));
    Ref result = Ref::steal(PyList_New(0));
    if (!result) return nullptr;
    GcPause pause;
    for (Py_ssize_t i = 0; a.count == -1 ? b->offset < b->size : i < a.count; ++i) {
        Ref item = Ref::steal(load_pairtag(b, a.little_endian, decoder));
        if (!item || PyList_Append(result.get(), item.get()) < 0) {
            place_load_error(b);
            return nullptr;
        }
    }
    store_offset(rc, b);
    return result.release();
}

// Calls `fn` (a module's current load_array or _load_one) with `args` after the input
// given by keyword. A replacement written before max_decompressed_size existed keeps
// working: the option is passed only when the caller set it (`limit`, the last
// argument, not None).
PyObject *call_entry(PyObject *fn, PyObject *const *args, size_t nargs, PyObject *kwnames,
                     PyObject *kwnames_limited) {
    const bool limited = args[nargs - 1] != Py_None;
    return PyObject_Vectorcall(fn, args, 1, limited ? kwnames_limited : kwnames);
}

// Calls the module's current `load_array` (looked up now, so a replacement is used)
// with the converted arguments as keywords.
PyObject *call_load_array(PyObject *module, PyObject *target, PyObject *count, int compressed, int little_endian,
                          PyObject *rc, PyObject *decoder, PyObject *limit) {
    Ref fn = Ref::steal(PyObject_GetAttr(module, str_load_array));
    if (!fn) return nullptr;
    PyObject *args[] = {target,  count, compressed ? Py_True : Py_False, little_endian ? Py_True : Py_False, rc,
                        decoder, limit};
    return call_entry(fn.get(), args, std::size(args), kwnames_load_array, kwnames_load_array_limited);
}

// _impl_load_many(filepath_or_buffer, count, compressed, little_endian, read_context,
//                 string_decoder, max_decompressed_size)
PyObject *impl_load_many(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 7) return raise_nargs("_impl_load_many", 7, nargs);
    ArrayArgs a;
    if (parse_array_args(args, a) < 0) return nullptr;
    if (warn_caller(PyExc_DeprecationWarning, "load_many is depreciated. Use load_array instead.") < 0)
        return nullptr;
    Ref count = Ref::steal(PyLong_FromLong(a.count));
    if (!count) return nullptr;
    return call_load_array(module, args[0], count.get(), a.compressed, a.little_endian, args[4], args[5], args[6]);
}

// _impl_load(filepath_or_buffer, args, compressed, count, offset, little_endian,
//            string_decoder, read_context, max_decompressed_size)
PyObject *impl_load(PyObject *module, PyObject *const *argv, Py_ssize_t nargs) {
    if (nargs != 9) return raise_nargs("_impl_load", 9, nargs);
    PyObject *target = argv[0], *extra = argv[1], *decoder = argv[6], *limit_arg = argv[8];
    int compressed, offset, little_endian;
    if (truth(argv[2], compressed) < 0 || truth(argv[4], offset) < 0 || truth(argv[5], little_endian) < 0)
        return nullptr;
    Ref count = Ref::steal(convert_optional_count(argv[3]));
    if (!count) return nullptr;
    Ref rc = Ref::borrow(argv[7]);
    size_t limit;
    if (check_read_context(rc.get()) < 0 || convert_limit(limit_arg, limit) < 0) return nullptr;

    // Legacy positional form: compressed, count, offset, little_endian; more are ignored.
    Py_ssize_t n_extra = PyTuple_GET_SIZE(extra);
    if (n_extra) {
        if (warn_caller(PyExc_FutureWarning,
                        "load arguments are going to be keyword only in the future. This function "
                        "passes the inputs positionally.") < 0)
            return nullptr;
        if (truth(PyTuple_GET_ITEM(extra, 0), compressed) < 0) return nullptr;
        if (n_extra > 1) {
            count = Ref::steal(convert_optional_count(PyTuple_GET_ITEM(extra, 1)));
            if (!count) return nullptr;
        }
        if (n_extra > 2 && truth(PyTuple_GET_ITEM(extra, 2), offset) < 0) return nullptr;
        if (n_extra > 3 && truth(PyTuple_GET_ITEM(extra, 3), little_endian) < 0) return nullptr;
    }

    if (offset && rc.get() == Py_None) {
        if (warn_caller(PyExc_FutureWarning,
                        "load with offset is depreciated. In future versions this function will only "
                        "return the result. To get the offset pass a ReadContext instance to "
                        "read_context input.") < 0)
            return nullptr;
        rc = Ref::steal(PyObject_CallNoArgs(type_obj(ReadContext_Type)));
        if (!rc) return nullptr;
    }

    Ref result;
    if (count.get() != Py_None) {
        if (warn_caller(PyExc_DeprecationWarning, "load with count is depreciated. Use load_array") < 0)
            return nullptr;
        result = Ref::steal(
            call_load_array(module, target, count.get(), compressed, little_endian, rc.get(), decoder, limit_arg));
    } else {
        Ref fn = Ref::steal(PyObject_GetAttr(module, str_load_one));
        if (!fn) return nullptr;
        if (fn.get() == original_load_one && PyFunction_GET_CODE(fn.get()) == original_load_one_code) {
            // The function made in exec, unchanged: it would only pass these on.
            result = Ref::steal(load_one(target, compressed, little_endian, rc.get(), decoder, limit));
        } else {
            PyObject *args[] = {
                target,   compressed ? Py_True : Py_False, little_endian ? Py_True : Py_False, rc.get(), decoder,
                limit_arg};
            result = Ref::steal(
                call_entry(fn.get(), args, std::size(args), kwnames_load_one, kwnames_load_one_limited));
        }
    }
    if (!result) return nullptr;
    if (!offset) return result.release();
    Ref consumed = Ref::steal(PyObject_GetAttr(rc.get(), str_offset));
    if (!consumed) return nullptr;
    return PyTuple_Pack(2, result.get(), consumed.get());
}

// _read_roots(data, little_endian, named, string_decoder, offset, count): the roots of
// the bytes `data` from `offset`, `count` of them or (-1) up to its end, as a list of
// NamedTag and the offset after the last. Used by the format layer.
PyObject *read_roots(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 6) return raise_nargs("_read_roots", 6, nargs);
    if (!PyBytes_Check(args[0])) return raise_expected("bytes", args[0]);
    int little_endian, named;
    if (truth(args[1], little_endian) < 0 || truth(args[2], named) < 0) return nullptr;
    PyObject *decoder = args[3];
    const Py_ssize_t offset = PyLong_AsSsize_t(args[4]), count = PyLong_AsSsize_t(args[5]);
    if ((offset == -1 || count == -1) && PyErr_Occurred()) return nullptr;
    if (offset < 0 || offset > PyBytes_GET_SIZE(args[0]))
        return raise_exc(PyExc_ValueError, "offset is outside the data");
    if (count < -1) return raise_exc(PyExc_ValueError, "count must be -1 or higher");
    BufferContextObject *b = get_buffer(args[0], 0, kNoLimit);
    if (!b) return nullptr;
    Ref buffer = Ref::steal(obj(b));
    b->offset = static_cast<uint64_t>(offset);
    Ref roots = Ref::steal(PyList_New(0));
    if (!roots) return nullptr;
    GcPause pause;
    for (Py_ssize_t i = 0; count == -1 ? b->offset < b->size : i < count; ++i) {
        Ref root = Ref::steal(load_pairtag(b, little_endian, decoder, named));
        if (!root || PyList_Append(roots.get(), root.get()) < 0) {
            place_load_error(b);
            return nullptr;
        }
    }
    Ref end = Ref::steal(PyLong_FromUnsignedLongLong(b->offset));
    if (!end) return nullptr;
    return PyTuple_Pack(2, roots.get(), end.get());
}

PyMethodDef impl_defs[] = {
    {"_impl_load", meth(impl_load), METH_FASTCALL, nullptr},
    {"_impl_load_array", meth(impl_load_array), METH_FASTCALL, nullptr},
    {"_impl_load_many", meth(impl_load_many), METH_FASTCALL, nullptr},
    {"_impl_load_one", meth(impl_load_one), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The Python-visible entry points. Defaults are evaluated once, here, so rebinding
// the module's decode_modified_utf8 later does not change them.
constexpr const char kEntryPointsSource[] = R"PY(
def load(filepath_or_buffer: "Union[str, bytes, BinaryIO, memoryview, None]", *args,
         compressed: "bool" = True, count: "int" = None, offset: "bool" = False,
         little_endian: "bool" = False, string_decoder: DecoderType = decode_modified_utf8,
         read_context=None,
         max_decompressed_size=None) -> "Union[NamedTag, Tuple[Union[NamedTag, List[NamedTag]], int]]":
    """Load binary NBT from a path, bytes, a memoryview or a readable binary stream.

    Returns the NamedTag of the first tag. With count (deprecated; use load_array) it
    returns a list of that many named tags, all of them for -1. With offset
    (deprecated; pass a ReadContext as read_context) it returns a tuple of the result
    and the number of bytes consumed. gzip input is unwrapped when compressed is true.
    Further positional arguments (deprecated) are taken as compressed, count, offset
    and little_endian, in that order. max_decompressed_size bounds what gzip input
    may inflate to (DecompressionLimitError past it); None is no bound.
    """
    return _impl_load(filepath_or_buffer, args, compressed, count, offset, little_endian,
                      string_decoder, read_context, max_decompressed_size)


def load_array(filepath_or_buffer: "Union[str, bytes, BinaryIO, memoryview, None]", *,
               count=1, compressed: "bool" = True, little_endian: "bool" = False,
               read_context=None, string_decoder: DecoderType = decode_modified_utf8,
               max_decompressed_size=None) -> "List[NamedTag]":
    """Load `count` named tags that follow each other in the input, as a list.

    A count of -1 reads named tags until the data ends exactly. When read_context is
    given, its offset receives the number of (decompressed) bytes consumed.
    max_decompressed_size bounds what gzip input may inflate to.
    """
    return _impl_load_array(filepath_or_buffer, count, compressed, little_endian,
                            read_context, string_decoder, max_decompressed_size)


def load_many(filepath_or_buffer: "Union[str, bytes, BinaryIO, memoryview, None]", *,
              count=1, compressed: "bool" = True, little_endian: "bool" = False,
              read_context=None, string_decoder: DecoderType = decode_modified_utf8,
              max_decompressed_size=None):
    """Deprecated alias of load_array."""
    return _impl_load_many(filepath_or_buffer, count, compressed, little_endian,
                           read_context, string_decoder, max_decompressed_size)


def _load_one(filepath_or_buffer: "Union[str, bytes, BinaryIO, memoryview, None]", *,
              compressed: "bool" = True, little_endian: "bool" = False, read_context=None,
              string_decoder: DecoderType = decode_modified_utf8,
              max_decompressed_size=None) -> "NamedTag":
    """Load exactly one named tag; bytes after it are not read."""
    return _impl_load_one(filepath_or_buffer, compressed, little_endian, read_context,
                          string_decoder, max_decompressed_size)
)PY";

constexpr const char *kEntryPointNames[] = {"load", "load_array", "load_many", "_load_one"};
constexpr const char kEntryPointsFile[] = "<quorin_nbt._binload>";

int make_entry_points(PyObject *module, PyObject *decoder_type) {
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) return -1;
    Ref modname = Ref::steal(PyModule_GetNameObject(module));
    if (!modname || PyDict_SetItemString(ns.get(), "__name__", modname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__builtins__", PyEval_GetBuiltins()) < 0 ||
        PyDict_SetItemString(ns.get(), "decode_modified_utf8", default_decoder) < 0 ||
        PyDict_SetItemString(ns.get(), "DecoderType", decoder_type) < 0)
        return -1;
    for (PyMethodDef *d = impl_defs; d->ml_name; ++d) {
        Ref fn = Ref::steal(PyCFunction_NewEx(d, module, modname.get()));
        if (!fn || PyDict_SetItemString(ns.get(), d->ml_name, fn.get()) < 0) return -1;
    }
    Ref code = Ref::steal(Py_CompileString(kEntryPointsSource, kEntryPointsFile, Py_file_input));
    if (!code || register_source(kEntryPointsFile, kEntryPointsSource) < 0) return -1;
    Ref done = Ref::steal(PyEval_EvalCode(code.get(), ns.get(), ns.get()));
    if (!done) return -1;
    for (const char *name : kEntryPointNames) {
        PyObject *fn = PyDict_GetItemString(ns.get(), name);  // borrowed; ns keeps it alive
        if (!fn || PyModule_AddObjectRef(module, name, fn) < 0) return -1;
    }
    PyObject *one = PyDict_GetItemString(ns.get(), "_load_one");
    if (!one || !PyFunction_Check(one)) return -1;
    Py_XSETREF(original_load_one, Py_NewRef(one));
    Py_XSETREF(original_load_one_code, Py_NewRef(PyFunction_GET_CODE(one)));
    return 0;
}

// ---------------------------------------------------------------------------
// Module

PyObject *safe_gunzip(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<2> params{.fname = "safe_gunzip",
                                       .names = {"data", "max_decompressed_size"},
                                       .required = 1,
                                       .positional = 1,
                                       .errors = ArgErrors::tuple};
    PyObject *vals[2] = {nullptr, Py_None};  // data, max_decompressed_size
    if (parse_args(params, args, nargs, kwnames, vals) < 0) return nullptr;
    PyObject *data = vals[0];
    if (!PyBytes_Check(data)) return raise_arg_type("data", "bytes", data);
    size_t limit;
    if (convert_limit(vals[1], limit) < 0) return nullptr;
    return gunzip(data, limit);
}

PyDoc_STRVAR(safe_gunzip_doc,
             "safe_gunzip(data, *, max_decompressed_size=None)\n--\n\n"
             "Return the decompressed content of data when it is a well-formed gzip stream\n"
             "(all members), otherwise data itself. A gzip stream that ends early raises\n"
             "EOFError. With max_decompressed_size, content past that many bytes raises\n"
             "DecompressionLimitError as soon as inflation gets there.");

PyMethodDef binload_functions[] = {
    {"safe_gunzip", meth(safe_gunzip), METH_FASTCALL | METH_KEYWORDS, safe_gunzip_doc},
    {"_read_roots", meth(read_roots), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int intern_names() {
    if (intern(str_empty, "") < 0 || intern(str_read, "read") < 0 || intern(str_close, "close") < 0 ||
        intern(str_tobytes, "tobytes") < 0 || intern(str_offset, "offset") < 0 ||
        intern(str_load_array, "load_array") < 0 || intern(str_load_one, "_load_one") < 0 ||
        intern(str_path, "path") < 0 || intern(str_add_note, "add_note") < 0)
        return -1;
    if (!kwnames_fileobj && !(kwnames_fileobj = Py_BuildValue("(s)", "fileobj"))) return -1;
    if (!kwnames_load_array &&
        !(kwnames_load_array =
              Py_BuildValue("(sssss)", "count", "compressed", "little_endian", "read_context", "string_decoder")))
        return -1;
    if (!kwnames_load_one && !(kwnames_load_one = Py_BuildValue("(ssss)", "compressed", "little_endian",
                                                                "read_context", "string_decoder")))
        return -1;
    if (!kwnames_load_array_limited &&
        !(kwnames_load_array_limited = Py_BuildValue("(ssssss)", "count", "compressed", "little_endian",
                                                     "read_context", "string_decoder", "max_decompressed_size")))
        return -1;
    if (!kwnames_load_one_limited &&
        !(kwnames_load_one_limited = Py_BuildValue("(sssss)", "compressed", "little_endian", "read_context",
                                                   "string_decoder", "max_decompressed_size")))
        return -1;
    return 0;
}

int add_read_context(PyObject *module) {
    ReadContext_Type =
        reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &ReadContext_spec, nullptr));
    if (!ReadContext_Type) return -1;
    return PyModule_AddObjectRef(module, "ReadContext", type_obj(ReadContext_Type));
}

// numpy must be importable and sane: the array tags are numpy arrays.
int check_numpy() {
    Ref np = Ref::steal(PyImport_ImportModule("numpy"));
    if (!np) return -1;
    for (const char *name : {"dtype", "ndarray", "ufunc", "generic", "number", "integer", "signedinteger"}) {
        PyTypeObject *t = nullptr;
        if (import_type(np.get(), name, 0, t) < 0) return -1;
        Py_DECREF(t);
    }
    return 0;
}

// Binds each sibling, which checks its classes (and their instance sizes), and takes
// the payload readers from them.
int bind_siblings() {
    ValueApi value;
    NumericApi numeric;
    IntApi ints;
    FloatApi floats;
    ArrayApi arrays;
    StringApi strings;
    CompoundApi compounds;
    ListApi lists;
    PairtagApi pairtag;
    if (util.bind() < 0 || value.bind() < 0 || numeric.bind() < 0 || ints.bind() < 0 || floats.bind() < 0 ||
        arrays.bind() < 0 || strings.bind() < 0 || compounds.bind() < 0 || lists.bind() < 0 || pairtag.bind() < 0)
        return -1;
    AbstractBaseTag_Type = value.AbstractBaseTag_Type;  // each bind keeps its classes for the module's lifetime
    NamedTag_Type = pairtag.NamedTag_Type;
    buffer_new = util.BufferContext_Type->tp_new;
    buffer_init = util.BufferContext_Type->tp_init;
    named_new = NamedTag_Type->tp_new;
    named_init = NamedTag_Type->tp_init;
    if (!empty_tuple && !(empty_tuple = PyTuple_New(0))) return -1;
    readers.fill(ints, floats, arrays, strings, lists.read_list_tag, compounds.read_compound_tag, unknown_payload);
    return 0;
}

int binload_exec(PyObject *module) {
    // Publish and register first: _compound and _list import us back while this exec
    // is still running, and bind load_payload and ReadContext from the module.
    if (publish_exports(module, {QNBT_EXPORTS(QNBT_BINLOAD_API)}) < 0) return -1;
    if (add_read_context(module) < 0 || intern_names() < 0) return -1;

    if (bind_siblings() < 0 || check_numpy() < 0) return -1;

    Ref mutf8 = Ref::steal(PyImport_ImportModule("mutf8"));
    if (!mutf8) return -1;
    Py_XSETREF(default_decoder, PyObject_GetAttrString(mutf8.get(), "decode_modified_utf8"));
    if (!default_decoder || PyModule_AddObjectRef(module, "decode_modified_utf8", default_decoder) < 0) return -1;
    Ref errors = Ref::steal(import_sibling("_errors"));
    if (!errors) return -1;
    Py_XSETREF(DecompressionLimitError, PyObject_GetAttrString(errors.get(), "DecompressionLimitError"));
    if (!DecompressionLimitError) return -1;
    Py_XSETREF(NBTStringDecodeError, PyObject_GetAttrString(errors.get(), "NBTStringDecodeError"));
    if (!NBTStringDecodeError) return -1;
    Ref dtype = Ref::steal(import_sibling("_dtype"));
    if (!dtype) return -1;
    Ref decoder_type = Ref::steal(PyObject_GetAttrString(dtype.get(), "DecoderType"));
    if (!decoder_type) return -1;

    Ref os_path = Ref::steal(PyImport_ImportModule("os.path"));
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    if (!os_path || !io) return -1;
    Py_XSETREF(os_path_isfile, PyObject_GetAttrString(os_path.get(), "isfile"));
    Py_XSETREF(io_open, PyObject_GetAttrString(io.get(), "open"));
    if (!os_path_isfile || !io_open) return -1;

    return make_entry_points(module, decoder_type.get());
}

PyModuleDef_Slot binload_slots[] = {QNBT_MODULE_SLOTS(binload_exec)};

// clang-format off
PyModuleDef binload_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._binload",
    "Loading binary NBT: paths, bytes and streams into named tags.", 0,
    binload_functions, binload_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__binload() { return PyModuleDef_Init(&qnbt::binload_module); }
