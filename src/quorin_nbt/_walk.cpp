// _walk: structural walks over NBT bytes that make no tags. walk_roots tells where
// consecutive roots end (format detection tries byte orders and root forms with it);
// varint_to_little and little_to_varint transcode the Bedrock network form to plain
// little-endian NBT and back, so that the loader and the writer do the real work.
#include "_const.hpp"
#include "_util.hpp"  // OutBuffer

#include <climits>

namespace qnbt {
namespace {

PyObject *NBTLoadError = nullptr;  // quorin_nbt._errors.NBTLoadError

// The byte forms. The network form is little-endian, but writes ints, longs, string
// lengths and counts as LEB128 varints (zigzag for the signed ones). kNone: a walk
// that writes nothing.
enum Form : int { kBig = 0, kLittle = 1, kVarint = 2, kNone = 3 };

// Smallest payload of one list element in the plain forms and in the network form, to
// refuse a count the data cannot hold (the loader's table for the plain forms).
constexpr uint8_t kMinPayload[2][kIdMax + 1] = {
    {0, 1, 2, 4, 8, 4, 8, 4, 2, 5, 1, 4, 4},
    {0, 1, 2, 1, 1, 4, 8, 1, 1, 2, 1, 1, 1},
};
// Width of the elements a list holds back to back with no per-element work (0: none).
constexpr uint8_t kFixedWidth[2][kIdMax + 1] = {
    {0, 1, 2, 4, 8, 4, 8, 0, 0, 0, 0, 0, 0},
    {0, 1, 2, 0, 0, 4, 8, 0, 0, 0, 0, 0, 0},
};

// Why a walk stopped; fault_text words it.
enum class Why : uint8_t {
    kNone,
    kEnd,          // a: bytes needed
    kNoTag,        // a: the identifier
    kEndRoot,      // TAG_End where a root starts
    kListType,     // a: the element identifier
    kNegative,     // a: the length
    kEndList,      // a: the count
    kListShort,    // a: count, b: element identifier, c: bytes needed
    kTooDeep,      //
    kVarintLong,   // a: the most bytes allowed
    kVarintRange,  // a: the bits allowed
    kOverlong,     //
    kStringLong,   // a: the length
    kPython,       // an exception is set (MemoryError)
};

struct Fault {
    Why why = Why::kNone;
    uint64_t at = 0;  // input offset of the field at fault
    long long a = 0, b = 0, c = 0;
};

PyObject *fault_text(const Fault &f) {
    const auto at = static_cast<unsigned long long>(f.at);
    switch (f.why) {
    case Why::kEnd: return PyUnicode_FromFormat("unexpected end of data at byte %llu: needed %lld more", at, f.a);
    case Why::kNoTag: return PyUnicode_FromFormat("tag %lld does not exist at byte %llu", f.a, at);
    case Why::kEndRoot: return PyUnicode_FromFormat("TAG_End at byte %llu cannot start a root", at);
    case Why::kListType:
        return PyUnicode_FromFormat("list element type %lld at byte %llu is not a tag type (0 to %d)", f.a, at,
                                    static_cast<int>(kIdMax));
    case Why::kNegative: return PyUnicode_FromFormat("negative length %lld at byte %llu", f.a, at);
    case Why::kEndList:
        return PyUnicode_FromFormat("list of %lld elements at byte %llu has element type 0 (TAG_End)", f.a, at);
    case Why::kListShort:
        return PyUnicode_FromFormat("list of %lld elements of type %lld at byte %llu needs at least %lld bytes",
                                    f.a, f.b, at, f.c);
    case Why::kTooDeep:
        return PyUnicode_FromFormat("nesting deeper than %u levels at byte %llu", static_cast<unsigned>(kMaxDepth),
                                    at);
    case Why::kVarintLong: return PyUnicode_FromFormat("varint at byte %llu is longer than %lld bytes", at, f.a);
    case Why::kVarintRange: return PyUnicode_FromFormat("varint at byte %llu does not fit in %lld bits", at, f.a);
    case Why::kOverlong: return PyUnicode_FromFormat("varint at byte %llu is not in its shortest form", at);
    case Why::kStringLong:
        return PyUnicode_FromFormat("string of %lld bytes at byte %llu is too long for plain NBT (at most 65535)",
                                    f.a, at);
    case Why::kNone:
    case Why::kPython: break;
    }
    PyErr_SetString(PyExc_SystemError, "_walk: no fault to describe");
    return nullptr;
}

QNBT_INLINE int32_t unzigzag(uint32_t u) { return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1))); }
QNBT_INLINE int64_t unzigzag(uint64_t u) { return static_cast<int64_t>((u >> 1) ^ (0ull - (u & 1))); }
QNBT_INLINE uint32_t zigzag(int32_t v) { return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31); }
QNBT_INLINE uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }

template <class U> QNBT_INLINE char *write_varint(char *d, U v) {
    while (v >= 0x80) {
        *d++ = static_cast<char>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    *d++ = static_cast<char>(v);
    return d;
}

// Walks roots of form In, writing each in form Out as it goes (nothing for kNone).
// Every length is checked against the bytes left before it is used, so neither the
// reads nor the output (a bounded multiple of what was read) follow a hostile length.
// Containers open on an explicit stack of kMaxDepth levels: a root container is the
// first level, and a list is a level whatever its elements are, as in the loader.
template <Form In, Form Out> class Walker {
    static_assert(In != kNone && (Out == kNone || (In != kBig && In != Out)));
    static constexpr bool kNet = In == kVarint;

public:
    Walker(const unsigned char *data, uint64_t size, uint64_t start, OutBuffer *out) noexcept
        : pos(start), m_data(data), m_size(size), m_out(out) {}

    uint64_t pos;
    Fault fault;

    // One root: identifier, the name when `named`, then the payload.
    bool root(bool named) {
        if (!have(1)) return false;
        const uint8_t id = m_data[pos];
        if (id == kIdEnd) return fail(Why::kEndRoot, pos);
        if (id > kIdMax) return fail(Why::kNoTag, pos, id);
        ++pos;
        if (!put_byte(id) || (named && !string()) || !value(id)) return false;
        return containers();
    }

private:
    struct Frame {
        uint32_t left;  // elements of a list still to read
        uint8_t elem;   // a list's element identifier; kIdEnd for a compound
    };

    const unsigned char *m_data;
    uint64_t m_size;
    OutBuffer *m_out;
    uint32_t m_depth = 0;
    Frame m_stack[kMaxDepth];

    QNBT_COLD bool fail(Why why, uint64_t at, long long a = 0, long long b = 0, long long c = 0) {
        fault = Fault{why, at, a, b, c};
        return false;
    }
    QNBT_INLINE bool have(uint64_t n) {
        return QNBT_LIKELY(m_size - pos >= n) || fail(Why::kEnd, pos, static_cast<long long>(n));
    }

    // ---- output; every put is true for kNone

    // Room for n more bytes at the end of the output, or null with MemoryError.
    char *room(uint64_t n) {
        if (m_out->capacity - m_out->size < n && m_out->grow(n) < 0) {
            fault.why = Why::kPython;
            return nullptr;
        }
        return m_out->data + m_out->size;
    }
    void commit(char *end) { m_out->size = static_cast<size_t>(end - m_out->data); }

    bool put_raw(const unsigned char *p, uint64_t n) {
        if constexpr (Out != kNone) {
            char *d = room(n);
            if (!d) return false;
            if (n) std::memcpy(d, p, n);
            commit(d + n);
        }
        return true;
    }
    bool put_byte(uint8_t b) { return put_raw(&b, 1); }
    template <class T> bool put_int(T v) {  // an int, a long or a count
        if constexpr (Out == kLittle) {
            char *d = room(sizeof(T));
            if (!d) return false;
            store_ordered<T>(d, v, 1);
            commit(d + sizeof(T));
        } else if constexpr (Out == kVarint) {
            char *d = room(10);
            if (!d) return false;
            commit(write_varint(d, zigzag(v)));
        }
        return true;
    }
    bool put_length(uint32_t n) {  // a string's
        if constexpr (Out == kLittle) {
            char *d = room(2);
            if (!d) return false;
            store_ordered<uint16_t>(d, static_cast<uint16_t>(n), 1);
            commit(d + 2);
        } else if constexpr (Out == kVarint) {
            char *d = room(5);
            if (!d) return false;
            commit(write_varint(d, n));
        }
        return true;
    }

    // ---- input

    // An unsigned LEB128 varint of at most 5 (U = uint32_t) or 10 bytes. Only the
    // shortest encoding is accepted: an overlong one would not come back as the same
    // bytes from the plain form, and round trips through it must be exact.
    template <class U> bool varint(U &out) {
        constexpr int kBits = sizeof(U) * 8, kMaxBytes = (kBits + 6) / 7;
        const uint64_t start = pos;
        if (QNBT_LIKELY(pos < m_size && m_data[pos] < 0x80)) {
            out = m_data[pos++];
            return true;
        }
        U v = 0;
        for (int i = 0; i < kMaxBytes; ++i) {
            if (pos >= m_size) return fail(Why::kEnd, start, i + 1);
            const unsigned b = m_data[pos++];
            v |= static_cast<U>(b & 0x7F) << (7 * i);
            if (b & 0x80) continue;
            if (i == kMaxBytes - 1 && (b >> (kBits - 7 * i)) != 0) return fail(Why::kVarintRange, start, kBits);
            if (b == 0) return fail(Why::kOverlong, start);
            out = v;
            return true;
        }
        return fail(Why::kVarintLong, start, kMaxBytes);
    }

    // A signed 32- or 64-bit value: plain, or a zigzag varint.
    template <class T> bool read_int(T &v) {
        if constexpr (kNet) {
            std::make_unsigned_t<T> u = 0;
            if (!varint(u)) return false;
            v = unzigzag(u);
        } else {
            if (!have(sizeof(T))) return false;
            v = load_ordered<T>(reinterpret_cast<const char *>(m_data + pos), In == kLittle);
            pos += sizeof(T);
        }
        return true;
    }
    template <class T> bool int_value() {
        T v = 0;
        return read_int(v) && put_int(v);
    }

    // A list's or an array's element count, written out again; refused when negative.
    bool count(uint32_t &n) {
        const uint64_t start = pos;
        int32_t v = 0;
        if (!read_int(v)) return false;
        if (v < 0) return fail(Why::kNegative, start, v);
        n = static_cast<uint32_t>(v);
        return put_int(v);
    }

    bool fixed(uint64_t n) {
        if (!have(n) || !put_raw(m_data + pos, n)) return false;
        pos += n;
        return true;
    }

    bool string() {
        const uint64_t start = pos;
        uint32_t n = 0;
        if constexpr (kNet) {
            if (!varint(n)) return false;
        } else {
            if (!have(2)) return false;
            n = load_ordered<uint16_t>(reinterpret_cast<const char *>(m_data + pos), In == kLittle);
            pos += 2;
        }
        if (!have(n)) return false;
        if (Out == kLittle && n > 0xFFFF) return fail(Why::kStringLong, start, n);
        if (!put_length(n) || !put_raw(m_data + pos, n)) return false;
        pos += n;
        return true;
    }

    template <class T> bool array() {
        uint32_t n = 0;
        if (!count(n)) return false;
        if constexpr (!kNet || sizeof(T) == 1) {
            const uint64_t bytes = uint64_t{n} * sizeof(T);
            if (!have(bytes)) return false;
            if constexpr (Out == kVarint && sizeof(T) > 1) {
                char *d = room(uint64_t{n} * (sizeof(T) == 4 ? 5 : 10));
                if (!d) return false;
                const char *s = reinterpret_cast<const char *>(m_data + pos);
                for (uint32_t i = 0; i < n; ++i)
                    d = write_varint(d, zigzag(load_ordered<T>(s + i * sizeof(T), 1)));
                commit(d);
                pos += bytes;
                return true;
            } else {
                return fixed(bytes);
            }
        } else {
            if (!have(n)) return false;  // a varint takes a byte at least
            [[maybe_unused]] char *d = nullptr;
            if constexpr (Out == kLittle) {
                if (!(d = room(uint64_t{n} * sizeof(T)))) return false;
            }
            for (uint32_t i = 0; i < n; ++i) {
                T v = 0;
                if (!read_int(v)) return false;
                if constexpr (Out == kLittle) {
                    store_ordered<T>(d, v, 1);
                    d += sizeof(T);
                }
            }
            if constexpr (Out == kLittle) commit(d);
            return true;
        }
    }

    bool open(uint8_t elem, uint32_t left) {
        if (QNBT_UNLIKELY(m_depth >= kMaxDepth)) return fail(Why::kTooDeep, pos);
        m_stack[m_depth++] = Frame{left, elem};
        return true;
    }

    bool list() {
        const uint64_t start = pos;
        if (QNBT_UNLIKELY(m_depth >= kMaxDepth)) return fail(Why::kTooDeep, start);
        if (!have(1)) return false;
        const uint8_t elem = m_data[pos];
        if (elem > kIdMax) return fail(Why::kListType, pos, elem);
        ++pos;
        uint32_t n = 0;
        if (!put_byte(elem) || !count(n)) return false;
        if (n == 0) return true;
        if (elem == kIdEnd) return fail(Why::kEndList, start, n);
        const uint64_t need = uint64_t{n} * kMinPayload[kNet][elem];
        if (need > m_size - pos) return fail(Why::kListShort, start, n, elem, static_cast<long long>(need));
        if (elem == kIdList || elem == kIdCompound) return open(elem, n);
        // Leaves: their bytes at once where they need no per-element work.
        constexpr bool kRewidens = !kNet && Out == kVarint;
        if (kFixedWidth[kNet][elem] && !(kRewidens && (elem == kIdInt || elem == kIdLong)))
            return fixed(uint64_t{n} * kFixedWidth[kNet][elem]);
        for (uint32_t i = 0; i < n; ++i)
            if (!value(elem)) return false;
        return true;
    }

    // One payload; a container only opens here, containers() reads its contents.
    bool value(uint8_t id) {
        switch (id) {
        case kIdByte: return fixed(1);
        case kIdShort: return fixed(2);
        case kIdInt: return int_value<int32_t>();
        case kIdLong: return int_value<int64_t>();
        case kIdFloat: return fixed(4);
        case kIdDouble: return fixed(8);
        case kIdByteArray: return array<int8_t>();
        case kIdString: return string();
        case kIdList: return list();
        case kIdCompound: return open(kIdEnd, 0);
        case kIdIntArray: return array<int32_t>();
        case kIdLongArray: return array<int64_t>();
        default: return fail(Why::kNoTag, pos, id);  // not reached: callers check the identifier
        }
    }

    // Reads the open containers' contents until none is open.
    bool containers() {
        while (m_depth) {
            Frame &top = m_stack[m_depth - 1];
            if (top.elem != kIdEnd) {  // a list of lists or compounds
                if (top.left == 0) {
                    --m_depth;
                    continue;
                }
                --top.left;
                if (!value(top.elem)) return false;
                continue;
            }
            if (!have(1)) return false;
            const uint8_t id = m_data[pos];
            if (id > kIdMax) return fail(Why::kNoTag, pos, id);
            ++pos;
            if (!put_byte(id)) return false;
            if (id == kIdEnd) {
                --m_depth;
                continue;
            }
            if (!string() || !value(id)) return false;
        }
        return true;
    }
};

// ---------------------------------------------------------------------------
// Arguments

// A bytes-like argument's contiguous bytes, released on scope exit.
class DataArg {
public:
    DataArg(const char *fn, PyObject *o) noexcept {
        if (!PyObject_CheckBuffer(o)) {
            PyErr_Format(PyExc_TypeError, "%s() argument 'data' must be a bytes-like object, not %.200s", fn,
                         Py_TYPE(o)->tp_name);
            return;
        }
        m_ok = PyObject_GetBuffer(o, &m_view, PyBUF_SIMPLE) == 0;
    }
    ~DataArg() {
        if (m_ok) PyBuffer_Release(&m_view);
    }
    DataArg(const DataArg &) = delete;
    DataArg &operator=(const DataArg &) = delete;
    bool ok() const noexcept { return m_ok; }
    const unsigned char *data() const noexcept { return static_cast<const unsigned char *>(m_view.buf); }
    uint64_t size() const noexcept { return static_cast<uint64_t>(m_view.len); }

private:
    Py_buffer m_view{};
    bool m_ok = false;
};

QNBT_COLD PyObject *raise_arg_count(const char *fn, Py_ssize_t lo, Py_ssize_t hi, Py_ssize_t got) {
    PyErr_Format(PyExc_TypeError, "%s() takes from %zd to %zd positional arguments (%zd given)", fn, lo, hi, got);
    return nullptr;
}

// An int argument in lo..hi: TypeError for another type, ValueError outside the range.
bool int_arg(const char *fn, const char *name, PyObject *o, long long lo, long long hi, long long &out) {
    if (!PyLong_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %.200s", fn, name, Py_TYPE(o)->tp_name);
        return false;
    }
    int overflow;
    out = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (out == -1 && PyErr_Occurred()) return false;
    if (overflow || out < lo || out > hi) {
        PyErr_Format(PyExc_ValueError, "%s() argument '%s' is %R, expected %lld to %lld", fn, name, o, lo, hi);
        return false;
    }
    return true;
}

// `named`: a bool (or any int, nonzero meaning named).
bool named_arg(const char *fn, PyObject *o, bool &out) {
    if (!PyLong_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s() argument 'named' must be bool, not %.200s", fn, Py_TYPE(o)->tp_name);
        return false;
    }
    out = PyObject_IsTrue(o) == 1;
    return true;
}

// ---------------------------------------------------------------------------
// walk_roots

struct WalkResult {
    long long roots = 0;
    uint64_t end;
    Fault fault;
};

template <Form In>
WalkResult walk_all(const unsigned char *data, uint64_t size, uint64_t offset, bool named, long long limit) {
    WalkResult r;
    r.end = offset;
    Walker<In, kNone> w(data, size, offset, nullptr);
    while ((limit < 0 || r.roots < limit) && w.pos < size) {
        if (!w.root(named)) {
            r.fault = w.fault;
            break;
        }
        ++r.roots;
        r.end = w.pos;
    }
    return r;
}

PyObject *walk_roots(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    constexpr const char *fn = "walk_roots";
    if (nargs < 3 || nargs > 5) return raise_arg_count(fn, 3, 5, nargs);
    DataArg data(fn, args[0]);
    if (!data.ok()) return nullptr;
    long long order, offset = 0, limit = -1;
    bool named;
    if (!int_arg(fn, "order", args[1], kBig, kVarint, order) || !named_arg(fn, args[2], named)) return nullptr;
    if (nargs > 3 && !int_arg(fn, "offset", args[3], 0, static_cast<long long>(data.size()), offset))
        return nullptr;
    if (nargs > 4 && !int_arg(fn, "limit", args[4], -1, LLONG_MAX, limit)) return nullptr;
    const auto start = static_cast<uint64_t>(offset);
    WalkResult r = order == kBig      ? walk_all<kBig>(data.data(), data.size(), start, named, limit)
                   : order == kLittle ? walk_all<kLittle>(data.data(), data.size(), start, named, limit)
                                      : walk_all<kVarint>(data.data(), data.size(), start, named, limit);
    Ref error = Ref::borrow(Py_None);
    if (r.fault.why != Why::kNone && !(error = Ref::steal(fault_text(r.fault)))) return nullptr;
    return Py_BuildValue("(LKO)", r.roots, static_cast<unsigned long long>(r.end), error.get());
}

// ---------------------------------------------------------------------------
// Transcoding one root

template <Form In, Form Out> PyObject *transcode(const char *fn, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 2 || nargs > 3) return raise_arg_count(fn, 2, 3, nargs);
    DataArg data(fn, args[0]);
    if (!data.ok()) return nullptr;
    bool named;
    long long offset = 0;
    if (!named_arg(fn, args[1], named)) return nullptr;
    if (nargs > 2 && !int_arg(fn, "offset", args[2], 0, static_cast<long long>(data.size()), offset))
        return nullptr;
    const auto start = static_cast<uint64_t>(offset);
    OutBuffer out;
    // A first guess from the input; the buffer grows geometrically past it.
    const uint64_t left = data.size() - start;
    if (out.grow(static_cast<size_t>((left < (1u << 20) ? left : (1u << 20)) + 64)) < 0) return nullptr;
    Walker<In, Out> w(data.data(), data.size(), start, &out);
    if (!w.root(named)) {
        if (w.fault.why == Why::kPython) return nullptr;
        Ref msg = Ref::steal(fault_text(w.fault));
        if (msg) PyErr_SetObject(NBTLoadError, msg.get());
        return nullptr;
    }
    Ref bytes = Ref::steal(out.take_bytes());
    if (!bytes) return nullptr;
    return Py_BuildValue("(OK)", bytes.get(), static_cast<unsigned long long>(w.pos));
}

PyObject *varint_to_little(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return transcode<kVarint, kLittle>("varint_to_little", args, nargs);
}

PyObject *little_to_varint(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    return transcode<kLittle, kVarint>("little_to_varint", args, nargs);
}

// ---------------------------------------------------------------------------
// Module

PyDoc_STRVAR(walk_roots_doc,
             "walk_roots($module, data, order, named, offset=0, limit=-1, /)\n--\n\n"
             "Walk consecutive roots of `data` from `offset` without making tags. `order`: 0\n"
             "big-endian, 1 little-endian, 2 the Bedrock network form (varints); `named`: each\n"
             "root has a name after its identifier. Stops after `limit` roots (-1: at the end of\n"
             "the data). Returns (roots, end, error): the complete roots read, the offset just\n"
             "after the last of them, and None when the walk stopped at the end of the data or\n"
             "at the limit, else what is wrong and at which byte.");

PyDoc_STRVAR(varint_to_little_doc,
             "varint_to_little($module, data, named, offset=0, /)\n--\n\n"
             "Transcode one root at `offset` from the Bedrock network form to plain little-endian\n"
             "NBT. Returns (the plain bytes, the offset just after the root); NBTLoadError for\n"
             "malformed input, naming the byte.");

PyDoc_STRVAR(little_to_varint_doc,
             "little_to_varint($module, data, named, offset=0, /)\n--\n\n"
             "Transcode one root at `offset` from plain little-endian NBT to the Bedrock network\n"
             "form. Returns (the network bytes, the offset just after the root); NBTLoadError for\n"
             "malformed input, naming the byte.");

PyMethodDef walk_functions[] = {
    {"walk_roots", meth(walk_roots), METH_FASTCALL, walk_roots_doc},
    {"varint_to_little", meth(varint_to_little), METH_FASTCALL, varint_to_little_doc},
    {"little_to_varint", meth(little_to_varint), METH_FASTCALL, little_to_varint_doc},
    {nullptr, nullptr, 0, nullptr},
};

int walk_exec(PyObject *) {
    Ref errors = Ref::steal(import_sibling("_errors"));
    if (!errors) return -1;
    Py_XSETREF(NBTLoadError, PyObject_GetAttrString(errors.get(), "NBTLoadError"));
    return NBTLoadError ? 0 : -1;
}

PyModuleDef_Slot walk_slots[] = {QNBT_MODULE_SLOTS(walk_exec)};

// clang-format off
PyModuleDef walk_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._walk",
    "Structural walks over NBT bytes: where roots end, and the Bedrock network form transcoded.", 0,
    walk_functions, walk_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__walk() { return PyModuleDef_Init(&qnbt::walk_module); }
