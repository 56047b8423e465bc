// _view: read-only views of one binary NBT document that make tags only when asked.
// index() checks the whole document in one pass (every length, the depth limit) and
// records where each container's children are; the views then read values from the
// bytes in place. Binds _util (the cursor class, the shared ASCII texts, NBTLoadError)
// and _binload (load_payload, so that to_tag builds exactly what a load builds).
#include "_binload.hpp"
#include "_const.hpp"

#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

namespace qnbt {
namespace {

UtilApi util;
BinloadApi binload;

constexpr uint32_t kNoNode = UINT32_MAX;

// Payload width of the fixed-width leaves (0: none), and the least bytes one list
// element of each type takes, to refuse a count the data cannot hold (the loader's table).
constexpr uint8_t kFixedWidth[kIdMax + 1] = {0, 1, 2, 4, 8, 4, 8, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kMinPayload[kIdMax + 1] = {0, 1, 2, 4, 8, 4, 8, 4, 2, 5, 1, 4, 4};

// What is known of a compound's keys, found on the first access that needs it.
enum KeyFacts : uint8_t {
    kKeysUnknown,
    kKeysPlain,        // every key plain ASCII (0x01..0x7F): bytes compare as text; repeats not looked for
    kKeysPlainUnique,  // plain ASCII, no key repeated: the slots are the entries
    kKeysPlainRepeat,  // plain ASCII, some key repeated
    kKeysOther,        // some key needs the decoder
};

// Offsets into a document as the index keeps them: a view takes documents below 4 GiB,
// so that the index is half the size (and the pass that much faster).
using Offset = uint32_t;
constexpr uint64_t kMaxDocument = UINT32_MAX;

// One compound or list of the document.
struct Node {
    Offset start;    // compound: its first entry's id byte; list: its first element's payload
    uint32_t count;  // compound: entries, repeats included; list: elements
    uint32_t first;  // its first slot; lists of fixed-width leaves have none
    int8_t id;       // kIdCompound or kIdList
    int8_t elem;     // a list's element id
    uint8_t keys;    // KeyFacts of a compound
};

// One child: a compound entry (at its id byte) or a list element (at its payload),
// and its node when it is a container.
struct Slot {
    Offset at;
    uint32_t node;
};

// A growable array of plain structs in raw PyMem storage (the index pass runs without
// the interpreter lock), owned by whoever holds it.
template <class T> struct PodArray {
    T *data = nullptr;
    size_t size = 0, capacity = 0;

    void release() noexcept {
        PyMem_RawFree(data);
        data = nullptr;
        size = capacity = 0;
    }
    QNBT_COLD bool grow(size_t extra) noexcept {
        size_t cap = capacity < 64 ? 64 : capacity * 2;
        if (cap < size + extra) cap = size + extra;
        if (cap > PY_SSIZE_T_MAX / sizeof(T)) return false;
        T *p = static_cast<T *>(PyMem_RawRealloc(data, cap * sizeof(T)));
        if (!p) return false;
        data = p;
        capacity = cap;
        return true;
    }
    // Room for n more at the end, or null (no exception set).
    QNBT_INLINE T *extend(size_t n) noexcept {
        if (QNBT_UNLIKELY(capacity - size < n) && !grow(n)) return nullptr;
        T *p = data + size;
        size += n;
        return p;
    }
};

// ---------------------------------------------------------------------------
// The document: its bytes and the index of its containers

struct DocumentObject {
    PyObject_HEAD
    PyObject *data;     // owned bytes; the views read it in place, so it must not change
    const char *buf;    // PyBytes_AS_STRING(data)
    uint64_t size;      // bytes in data
    PyObject *decoder;  // owned string decoder
    int little_endian;
    Node *nodes;  // raw PyMem arrays, owned
    Slot *slots;
    size_t node_count;
    size_t slot_count;
};

PyTypeObject *Document_Type;

void Document_dealloc(PyObject *op) {
    auto *d = as<DocumentObject>(op);
    PyTypeObject *type = Py_TYPE(op);
    Py_CLEAR(d->data);
    Py_CLEAR(d->decoder);
    PyMem_RawFree(d->nodes);
    PyMem_RawFree(d->slots);
    type->tp_free(op);
    Py_DECREF(type);
}

PyType_Slot Document_slots[] = {
    {Py_tp_dealloc, fn_ptr(Document_dealloc)},
    {0, nullptr},
};
// clang-format off
PyType_Spec Document_spec = {
    "quorin_nbt._view.Document", sizeof(DocumentObject), 0, Py_TPFLAGS_DEFAULT, Document_slots,
};
// clang-format on

// Why an index pass stopped.
enum class Why : uint8_t { kNone, kEnd, kNoTag, kEndRoot, kListType, kNegative, kEndList, kListShort, kTooDeep };

struct Fault {
    Why why = Why::kNone;
    uint64_t at = 0;
    long long a = 0, b = 0, c = 0;
};

// Checks one root and records every container of it. The same rules as the loader and
// _walk's Walker: each length against the bytes left before it is used, containers on an
// explicit stack of kMaxDepth levels (a list is a level, as in the loader).
class Indexer {
public:
    Indexer(const char *data, uint64_t size, uint64_t start, int little) noexcept
        : pos(start), m_data(reinterpret_cast<const unsigned char *>(data)), m_size(size), m_little(little) {}
    ~Indexer() {
        m_pending.release();
        nodes.release();
        slots.release();
    }
    Indexer(const Indexer &) = delete;
    Indexer &operator=(const Indexer &) = delete;

    uint64_t pos;
    Fault fault;
    bool no_memory = false;
    PodArray<Node> nodes;
    PodArray<Slot> slots;
    int8_t root_id = 0;
    uint64_t name_at = 0, value_at = 0;  // the root name's length prefix, and its payload

    // Room for the index of a typical document of this size up front, so that the
    // arrays rarely grow (a guess: one slot per 32 bytes, one node per 128).
    bool reserve() {
        const uint64_t left = m_size - pos;
        return (left < 4096 || (slots.grow(left / 32) && m_pending.grow(64) && nodes.grow(left / 128))) ||
               out_of_memory();
    }

    bool root(bool named) {
        if (!reserve()) return false;
        if (!have(1)) return false;
        const uint8_t id = m_data[pos];
        if (id == kIdEnd) return fail(Why::kEndRoot, pos);
        if (id > kIdMax) return fail(Why::kNoTag, pos, id);
        root_id = static_cast<int8_t>(id);
        ++pos;
        name_at = pos;
        if (named && !skip_string()) return false;
        value_at = pos;
        uint32_t node = kNoNode;
        if (!value(static_cast<uint8_t>(id), node)) return false;
        return containers();
    }

private:
    struct Frame {
        uint32_t node;
        uint32_t left;   // a list's elements still to read
        size_t pending;  // a compound's first entry in m_pending
        uint8_t elem;    // a list's element id; kIdEnd for a compound
    };

    const unsigned char *m_data;
    uint64_t m_size;
    int m_little;
    uint32_t m_depth = 0;
    Frame m_stack[kMaxDepth];
    PodArray<Slot> m_pending;  // entries of the open compounds, innermost last

    QNBT_COLD bool fail(Why why, uint64_t at, long long a = 0, long long b = 0, long long c = 0) {
        fault = Fault{why, at, a, b, c};
        return false;
    }
    QNBT_COLD bool out_of_memory() {
        no_memory = true;
        return false;
    }
    QNBT_INLINE bool have(uint64_t n) {
        return QNBT_LIKELY(m_size - pos >= n) || fail(Why::kEnd, pos, static_cast<long long>(n));
    }
    template <class T> QNBT_INLINE T read_at(uint64_t at) const {
        return load_ordered<T>(reinterpret_cast<const char *>(m_data + at), m_little);
    }

    bool skip(uint64_t n) {
        if (!have(n)) return false;
        pos += n;
        return true;
    }
    bool skip_string() {
        if (!have(2)) return false;
        const uint16_t n = read_at<uint16_t>(pos);
        pos += 2;
        return skip(n);
    }
    bool count(uint32_t &n) {
        if (!have(4)) return false;
        const int32_t v = read_at<int32_t>(pos);
        if (v < 0) return fail(Why::kNegative, pos, v);
        pos += 4;
        n = static_cast<uint32_t>(v);
        return true;
    }
    bool array(uint64_t width) {
        uint32_t n = 0;
        return count(n) && skip(uint64_t{n} * width);
    }

    bool new_node(int8_t id, int8_t elem, uint64_t start, uint32_t n, uint32_t &out) {
        if (QNBT_UNLIKELY(nodes.size >= kNoNode)) return out_of_memory();
        Node *node = nodes.extend(1);
        if (!node) return out_of_memory();
        *node = Node{static_cast<Offset>(start), n, 0, id, elem, kKeysUnknown};
        out = static_cast<uint32_t>(nodes.size - 1);
        return true;
    }
    bool push(uint32_t node, uint32_t left, uint8_t elem) {
        if (QNBT_UNLIKELY(m_depth >= kMaxDepth)) return fail(Why::kTooDeep, pos);
        m_stack[m_depth++] = Frame{node, left, m_pending.size, elem};
        return true;
    }

    bool list(uint32_t &node) {
        const uint64_t start = pos;
        if (QNBT_UNLIKELY(m_depth >= kMaxDepth)) return fail(Why::kTooDeep, start);
        if (!have(1)) return false;
        const uint8_t elem = m_data[pos];
        if (elem > kIdMax) return fail(Why::kListType, pos, elem);
        ++pos;
        uint32_t n = 0;
        if (!count(n)) return false;
        if (n && elem == kIdEnd) return fail(Why::kEndList, start, n);
        const uint64_t need = uint64_t{n} * kMinPayload[elem];
        if (need > m_size - pos) return fail(Why::kListShort, start, n, elem, static_cast<long long>(need));
        if (!new_node(kIdList, static_cast<int8_t>(elem), pos, n, node)) return false;
        if (n == 0 || kFixedWidth[elem]) return skip(uint64_t{n} * kFixedWidth[elem]);
        // The count is bounded by the bytes left, so its slots are too.
        Slot *s = slots.extend(n);
        if (!s) return out_of_memory();
        nodes.data[node].first = static_cast<uint32_t>(s - slots.data);
        if (elem == kIdList || elem == kIdCompound) return push(node, n, elem);
        for (uint32_t i = 0; i < n; ++i) {
            s[i] = Slot{static_cast<Offset>(pos), kNoNode};
            uint32_t none = kNoNode;
            if (!value(elem, none)) return false;
        }
        return true;
    }

    // One payload at pos. A container gets a node (in `node`) and is only opened here:
    // containers() reads what it holds.
    bool value(uint8_t id, uint32_t &node) {
        switch (id) {
        case kIdByte: return skip(1);
        case kIdShort: return skip(2);
        case kIdInt: return skip(4);
        case kIdLong: return skip(8);
        case kIdFloat: return skip(4);
        case kIdDouble: return skip(8);
        case kIdByteArray: return array(1);
        case kIdString: return skip_string();
        case kIdList: return list(node);
        case kIdCompound: return new_node(kIdCompound, 0, pos, 0, node) && push(node, 0, kIdEnd);
        case kIdIntArray: return array(4);
        case kIdLongArray: return array(8);
        default: return fail(Why::kNoTag, pos, id);  // not reached: callers check the id
        }
    }

    // A compound's entries move from the pending stack to the slots when it closes, so
    // that each compound's slots are contiguous however deep its children go.
    bool close_compound(const Frame &top) {
        Node &n = nodes.data[top.node];
        const size_t entries = m_pending.size - top.pending;
        n.count = static_cast<uint32_t>(entries);
        n.first = static_cast<uint32_t>(slots.size);
        if (entries) {
            Slot *s = slots.extend(entries);
            if (!s) return out_of_memory();
            std::memcpy(s, m_pending.data + top.pending, entries * sizeof(Slot));
        }
        m_pending.size = top.pending;
        --m_depth;
        return true;
    }

    // Reads the open containers' contents until none is open. A compound's entries are
    // read in one loop until one opens a container (which is then on top) or it ends.
    bool containers() {
        while (m_depth) {
            Frame &top = m_stack[m_depth - 1];
            if (top.elem != kIdEnd) {  // a list of lists or compounds
                if (top.left == 0) {
                    --m_depth;
                    continue;
                }
                const Node &n = nodes.data[top.node];
                const uint32_t slot = n.first + (n.count - top.left--);
                slots.data[slot] = Slot{static_cast<Offset>(pos), kNoNode};
                uint32_t child = kNoNode;
                if (!value(top.elem, child)) return false;
                slots.data[slot].node = child;  // reread: a nested list may have moved the slots
                continue;
            }
            if (!compound_entries(top)) return false;
        }
        return true;
    }

    bool compound_entries(Frame &top) {
        const uint32_t depth = m_depth;
        for (;;) {
            if (!have(1)) return false;
            const uint64_t at = pos;
            const uint8_t id = m_data[pos];
            if (id > kIdMax) return fail(Why::kNoTag, pos, id);
            ++pos;
            if (id == kIdEnd) return close_compound(top);
            // Entries number less than the document's bytes, so they fit an Offset.
            Slot *s = m_pending.extend(1);
            if (!s) return out_of_memory();
            *s = Slot{static_cast<Offset>(at), kNoNode};
            if (!skip_string()) return false;
            if (const uint8_t w = kFixedWidth[id]) {
                if (!skip(w)) return false;
                continue;
            }
            const size_t index = m_pending.size - 1;
            uint32_t child = kNoNode;
            if (!value(id, child)) return false;
            m_pending.data[index].node = child;
            if (m_depth != depth) return true;  // it opened a container: read that first
        }
    }
};

QNBT_COLD PyObject *raise_fault(const Fault &f) {
    const auto at = static_cast<unsigned long long>(f.at);
    Ref msg;
    switch (f.why) {
    case Why::kEnd:
        msg = Ref::steal(PyUnicode_FromFormat("unexpected end of data at byte %llu: needed %lld more", at, f.a));
        break;
    case Why::kNoTag:
        msg = Ref::steal(PyUnicode_FromFormat("Tag %lld does not exist (at byte %llu).", f.a, at));
        break;
    case Why::kEndRoot:
        msg = Ref::steal(PyUnicode_FromFormat("TAG_End at byte %llu cannot start a root", at));
        break;
    case Why::kListType:
        msg = Ref::steal(PyUnicode_FromFormat("list element type %lld at byte %llu is not a tag type (0 to %d)",
                                              f.a, at, static_cast<int>(kIdMax)));
        break;
    case Why::kNegative:
        msg = Ref::steal(PyUnicode_FromFormat("negative length %lld at byte %llu", f.a, at));
        break;
    case Why::kEndList:
        msg = Ref::steal(
            PyUnicode_FromFormat("list of %lld elements at byte %llu has element type 0 (TAG_End)", f.a, at));
        break;
    case Why::kListShort:
        msg = Ref::steal(PyUnicode_FromFormat(
            "list of %lld elements of type %lld at byte %llu needs at least %lld bytes", f.a, f.b, at, f.c));
        break;
    case Why::kTooDeep:
        msg = Ref::steal(PyUnicode_FromFormat("NBT data is nested deeper than %u levels (at byte %llu)",
                                              static_cast<unsigned>(kMaxDepth), at));
        break;
    case Why::kNone: return raise_exc(PyExc_SystemError, "_view: no fault to describe");
    }
    if (!msg) return nullptr;
    Ref exc = Ref::steal(PyObject_CallOneArg(*util.NBTLoadError, msg.get()));
    Ref offset = Ref::steal(PyLong_FromUnsignedLongLong(at));
    if (!exc || !offset || PyObject_SetAttrString(exc.get(), "offset", offset.get()) < 0) return nullptr;
    PyErr_SetObject(*util.NBTLoadError, exc.get());
    return nullptr;
}

// ---------------------------------------------------------------------------
// Reading values in place

QNBT_INLINE const Node &node_of(const DocumentObject *d, uint32_t node) { return d->nodes[node]; }

template <class T> QNBT_INLINE T read_at(const DocumentObject *d, uint64_t at) {
    return load_ordered<T>(d->buf + at, d->little_endian);
}

// True when every byte is in 0x01..0x7F, where both codecs agree with ASCII; eight
// bytes at a time (a word has a byte outside when a high bit is set or a byte is 0).
QNBT_INLINE bool plain_ascii(const char *p, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if ((w & kHigh) | ((w - kOnes) & ~w & kHigh)) return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) - 1u >= 0x7Fu) return false;
    return true;
}

// The string whose length prefix is at `at`, decoded as the loader decodes it: plain
// ASCII is the same text under both codecs (and shared through _util's cache), the
// rest goes to the decoder. A decoder's error propagates unchanged.
// The index was made from checked bytes, so accessors stay inside them; they test it
// all the same (one compare each), so that an index out of step with its bytes is an
// error, never a read past them.
QNBT_INLINE bool fits(const DocumentObject *d, uint64_t at, uint64_t n) {
    return at <= d->size && d->size - at >= n;
}

QNBT_COLD PyObject *raise_outside() {
    return raise_exc(PyExc_SystemError, "_view: the index points outside its document");
}

PyObject *text_at(const DocumentObject *d, uint64_t at) {
    if (QNBT_UNLIKELY(!fits(d, at, 2) || !fits(d, at + 2, read_at<uint16_t>(d, at)))) return raise_outside();
    const uint16_t n = read_at<uint16_t>(d, at);
    const char *p = d->buf + at + 2;
    if (plain_ascii(p, n)) return util.ascii_text(p, n);
    Ref raw = Ref::steal(PyBytes_FromStringAndSize(p, n));
    if (!raw) return nullptr;
    return PyObject_CallOneArg(d->decoder, raw.get());
}

// A key's bytes: the entry's id byte is at `at`.
QNBT_INLINE std::string_view key_at(const DocumentObject *d, uint64_t at) {
    return {d->buf + at + 3, read_at<uint16_t>(d, at + 1)};
}
QNBT_INLINE uint64_t entry_value_at(const DocumentObject *d, uint64_t at) {
    return at + 3 + read_at<uint16_t>(d, at + 1);
}

// A read-only array over the document's bytes in their own byte order (no copy).
PyObject *array_at(DocumentObject *d, int8_t id, uint64_t at) {
    const uint64_t width = id == kIdByteArray ? 1 : id == kIdIntArray ? 4 : 8;
    if (QNBT_UNLIKELY(!fits(d, at, 4) || !fits(d, at + 4, width * static_cast<uint32_t>(read_at<int32_t>(d, at)))))
        return raise_outside();
    const int32_t n = read_at<int32_t>(d, at);
    const int type = id == kIdByteArray ? NPY_INT8 : id == kIdIntArray ? NPY_INT32 : NPY_INT64;
    PyArray_Descr *descr = PyArray_DescrFromType(type);
    if (!descr) return nullptr;
    if (id != kIdByteArray) {
        PyArray_Descr *ordered = PyArray_DescrNewByteorder(descr, d->little_endian ? NPY_LITTLE : NPY_BIG);
        Py_DECREF(descr);
        if (!(descr = ordered)) return nullptr;
    }
    npy_intp dims[1] = {n};
    // Flags 0: not writeable; numpy finds contiguity and alignment itself.
    Ref arr = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr,
                                              const_cast<char *>(d->buf + at + 4), 0, nullptr));
    if (!arr) return nullptr;
    if (PyArray_SetBaseObject(as<PyArrayObject>(arr.get()), Py_NewRef(d->data)) < 0) return nullptr;
    return arr.release();
}

PyObject *new_container_view(DocumentObject *d, uint32_t node, PyObject *name);

// The value of the payload of type `id` at `at` (`node`: its node when a container).
PyObject *value_at(DocumentObject *d, int8_t id, uint64_t at, uint32_t node) {
    if (QNBT_UNLIKELY(id < kIdByte || id > kIdMax || !fits(d, at, kFixedWidth[id]))) return raise_outside();
    if (QNBT_UNLIKELY((id == kIdList || id == kIdCompound) && node >= d->node_count)) return raise_outside();
    switch (id) {
    case kIdByte: return PyLong_FromLong(static_cast<int8_t>(d->buf[at]));
    case kIdShort: return PyLong_FromLong(read_at<int16_t>(d, at));
    case kIdInt: return PyLong_FromLong(read_at<int32_t>(d, at));
    case kIdLong: return PyLong_FromLongLong(read_at<int64_t>(d, at));
    case kIdFloat: return PyFloat_FromDouble(read_at<float>(d, at));
    case kIdDouble: return PyFloat_FromDouble(read_at<double>(d, at));
    case kIdString: return text_at(d, at);
    case kIdByteArray:
    case kIdIntArray:
    case kIdLongArray: return array_at(d, id, at);
    case kIdList:
    case kIdCompound: return new_container_view(d, node, nullptr);
    default: return raise_exc(PyExc_SystemError, "_view: unknown tag id in an indexed document");
    }
}

// Where element i of a list node is.
QNBT_INLINE Slot element_of(const DocumentObject *d, const Node &n, uint32_t i) {
    const uint8_t w = kFixedWidth[static_cast<uint8_t>(n.elem)];
    if (w) return Slot{static_cast<Offset>(n.start + uint64_t{i} * w), kNoNode};
    if (QNBT_UNLIKELY(uint64_t{n.first} + i >= d->slot_count))
        return Slot{UINT32_MAX, kNoNode};  // fits() refuses it
    return d->slots[n.first + i];
}

// Tags for the payload of type `id` at `at`, read by the loader's own readers.
PyObject *tags_at(DocumentObject *d, int8_t id, uint64_t at) {
    Ref cursor = Ref::steal(PyObject_CallOneArg(type_obj(util.BufferContext_Type), d->data));
    if (!cursor) return nullptr;
    auto *b = as<BufferContextObject>(cursor.get());
    b->offset = at;
    return binload.load_payload(b, id, d->little_endian, d->decoder);
}

// ---------------------------------------------------------------------------
// Compound keys

// Lookups need to know whether every key is plain ASCII; lengths and iteration also
// whether a key repeats. Each is found once per compound, when first needed.

// True when every key of the compound is plain ASCII.
bool plain_keys(const DocumentObject *d, uint32_t node) {
    Node &n = d->nodes[node];
    if (QNBT_LIKELY(n.keys != kKeysUnknown)) return n.keys != kKeysOther;
    const Slot *s = d->slots + n.first;
    n.keys = kKeysPlain;
    for (uint32_t i = 0; i < n.count; ++i) {
        const std::string_view k = key_at(d, s[i].at);
        if (!plain_ascii(k.data(), k.size())) {
            n.keys = kKeysOther;
            break;
        }
    }
    return n.keys != kKeysOther;
}

// True when every key is plain ASCII and none repeats: the slots are the entries.
bool plain_unique_keys(const DocumentObject *d, uint32_t node) {
    if (!plain_keys(d, node)) return false;
    Node &n = d->nodes[node];
    if (n.keys != kKeysPlain) return n.keys == kKeysPlainUnique;
    const Slot *s = d->slots + n.first;
    bool repeat = false;
    if (n.count <= 16) {
        for (uint32_t i = 0; i < n.count && !repeat; ++i)
            for (uint32_t j = i + 1; j < n.count && !repeat; ++j)
                repeat = key_at(d, s[i].at) == key_at(d, s[j].at);
    } else {
        auto *keys = static_cast<std::string_view *>(PyMem_Malloc(n.count * sizeof(std::string_view)));
        if (!keys) return false;  // the key map finds repeats itself
        for (uint32_t i = 0; i < n.count; ++i) keys[i] = key_at(d, s[i].at);
        std::sort(keys, keys + n.count);
        repeat = std::adjacent_find(keys, keys + n.count) != keys + n.count;
        PyMem_Free(keys);
    }
    n.keys = repeat ? kKeysPlainRepeat : kKeysPlainUnique;
    return !repeat;
}

// ---------------------------------------------------------------------------
// CompoundView

struct CompoundViewObject {
    PyObject_HEAD
    DocumentObject *doc;  // owned
    PyObject *name;       // owned root name, or null below the root
    PyObject *keymap;     // owned dict {key: slot index} of a compound whose keys need it; null until then
    uint32_t node;
};

struct ListViewObject {
    PyObject_HEAD
    DocumentObject *doc;
    PyObject *name;
    uint32_t node;
};

struct ValueViewObject {  // a root that is no container
    PyObject_HEAD
    DocumentObject *doc;
    PyObject *name;
    uint64_t at;
    int8_t id;
};

PyTypeObject *CompoundView_Type, *ListView_Type, *ValueView_Type;

PyObject *new_container_view(DocumentObject *d, uint32_t node, PyObject *name) {
    const bool compound = d->nodes[node].id == kIdCompound;
    PyTypeObject *type = compound ? CompoundView_Type : ListView_Type;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    if (compound) {
        auto *v = as<CompoundViewObject>(self);
        v->doc = as<DocumentObject>(Py_NewRef(obj(d)));
        v->name = Py_XNewRef(name);
        v->node = node;
    } else {
        auto *v = as<ListViewObject>(self);
        v->doc = as<DocumentObject>(Py_NewRef(obj(d)));
        v->name = Py_XNewRef(name);
        v->node = node;
    }
    return self;
}

template <class V> void View_dealloc(PyObject *op) {
    PyTypeObject *type = Py_TYPE(op);
    auto *v = as<V>(op);
    Py_CLEAR(v->doc);
    Py_CLEAR(v->name);
    if constexpr (std::is_same_v<V, CompoundViewObject>) Py_CLEAR(v->keymap);
    type->tp_free(op);
    Py_DECREF(type);
}

template <class V> PyObject *View_get_name(PyObject *op, void *) {
    PyObject *name = as<V>(op)->name;
    return Py_NewRef(name ? name : Py_None);
}

QNBT_COLD PyObject *View_reduce(PyObject *self, PyObject *) {
    PyErr_Format(PyExc_TypeError,
                 "cannot pickle '%.200s' object: a view reads its document's bytes in place; pickle "
                 "view.to_tag() instead",
                 Py_TYPE(self)->tp_name);
    return nullptr;
}

CompoundViewObject *as_compound(PyObject *op) { return as<CompoundViewObject>(op); }

// The dict {key: slot index} of a compound, built on first use: the loader's dict,
// where a repeated key keeps its first place and its last value.
PyObject *keymap_borrowed(CompoundViewObject *v) {
    if (v->keymap) return v->keymap;
    const DocumentObject *d = v->doc;
    const Node &n = node_of(d, v->node);
    Ref map = Ref::steal(PyDict_New());
    if (!map) return nullptr;
    for (uint32_t i = 0; i < n.count; ++i) {
        Ref key = Ref::steal(text_at(d, d->slots[n.first + i].at + 1));
        Ref index = Ref::steal(PyLong_FromUnsignedLong(n.first + i));
        if (!key || !index || PyDict_SetItem(map.get(), key.get(), index.get()) < 0) return nullptr;
    }
    v->keymap = map.release();
    return v->keymap;
}

// The UTF-8 bytes of a str key in `out` when it is ASCII: 1; 0 for any other key
// (no plain ASCII key equals it); -1 with an exception set.
int ascii_key(PyObject *key, std::string_view &out) {
    if (!PyUnicode_Check(key)) return 0;
    if (PyUnicode_IS_COMPACT_ASCII(key)) {
        out = {static_cast<const char *>(PyUnicode_DATA(key)), static_cast<size_t>(PyUnicode_GET_LENGTH(key))};
        return 1;
    }
    Py_ssize_t n;
    const char *p = PyUnicode_AsUTF8AndSize(key, &n);
    if (!p) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return -1;
        PyErr_Clear();  // a lone surrogate: no plain ASCII key either
        return 0;
    }
    out = {p, static_cast<size_t>(n)};
    return PyUnicode_GET_LENGTH(key) == n;  // as many bytes as characters: ASCII
}

// The slot of `key` (any object) in compound `node`, -1 when absent, -2 with an
// exception set. `v`, a view of the node, keeps the key map of keys that need the
// decoder; null: one is made for the call.
int64_t find_in_node(DocumentObject *d, uint32_t node, PyObject *key, CompoundViewObject *v) {
    if (plain_keys(d, node)) {
        std::string_view want;
        const int ascii = ascii_key(key, want);
        if (ascii <= 0) return ascii < 0 ? -2 : -1;  // decoded plain keys are all ASCII
        const Node &n = node_of(d, node);
        // From the end: a repeated key has its last value, as in a load.
        for (uint32_t i = n.count; i-- > 0;)
            if (key_at(d, d->slots[n.first + i].at) == want) return n.first + i;
        return -1;
    }
    Ref made;
    if (!v) {
        if (!(made = Ref::steal(new_container_view(d, node, nullptr)))) return -2;
        v = as<CompoundViewObject>(made.get());
    }
    PyObject *map = keymap_borrowed(v);
    if (!map) return -2;
    PyObject *index = PyDict_GetItemWithError(map, key);  // borrowed
    if (!index) return PyErr_Occurred() ? -2 : -1;
    return static_cast<int64_t>(PyLong_AsUnsignedLong(index));
}

int64_t find_slot(CompoundViewObject *v, PyObject *key) { return find_in_node(v->doc, v->node, key, v); }

PyObject *slot_value(DocumentObject *d, uint32_t slot) {
    if (QNBT_UNLIKELY(slot >= d->slot_count || !fits(d, d->slots[slot].at, 3))) return raise_outside();
    const Slot &s = d->slots[slot];
    return value_at(d, static_cast<int8_t>(d->buf[s.at]), entry_value_at(d, s.at), s.node);
}

// Whether the compound's entries are its slots in order (no repeated key).
bool slots_are_entries(CompoundViewObject *v) { return plain_unique_keys(v->doc, v->node); }

Py_ssize_t CompoundView_length(PyObject *op) {
    auto *v = as_compound(op);
    if (slots_are_entries(v)) return node_of(v->doc, v->node).count;
    PyObject *map = keymap_borrowed(v);
    return map ? PyDict_GET_SIZE(map) : -1;
}

PyObject *CompoundView_subscript(PyObject *op, PyObject *key) {
    auto *v = as_compound(op);
    const int64_t slot = find_slot(v, key);
    if (slot == -2) return nullptr;
    if (slot < 0) return raise_key_error(key);
    return slot_value(v->doc, static_cast<uint32_t>(slot));
}

int CompoundView_contains(PyObject *op, PyObject *key) {
    const int64_t slot = find_slot(as_compound(op), key);
    return slot == -2 ? -1 : slot >= 0;
}

PyObject *CompoundView_get(PyObject *op, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 2) {
        PyErr_Format(PyExc_TypeError, "get expected 1 or 2 arguments, got %zd", nargs);
        return nullptr;
    }
    auto *v = as_compound(op);
    const int64_t slot = find_slot(v, args[0]);
    if (slot == -2) return nullptr;
    if (slot < 0) return Py_NewRef(nargs > 1 ? args[1] : Py_None);
    return slot_value(v->doc, static_cast<uint32_t>(slot));
}

PyObject *CompoundView_tag_id_of(PyObject *op, PyObject *key) {
    auto *v = as_compound(op);
    const int64_t slot = find_slot(v, key);
    if (slot == -2) return nullptr;
    if (slot < 0) return raise_key_error(key);
    return PyLong_FromLong(v->doc->buf[v->doc->slots[slot].at]);
}

enum class Part { kKeys, kValues, kItems };

// The entries as a new list of keys, values or (key, value) pairs, in the loader's order.
template <Part P> PyObject *entries_list(PyObject *op) {
    auto *v = as_compound(op);
    DocumentObject *d = v->doc;
    const Node &n = node_of(d, v->node);
    auto item = [d](PyObject *key, uint32_t slot) -> PyObject * {
        if constexpr (P == Part::kKeys) return Py_NewRef(key);
        Ref value = Ref::steal(slot_value(d, slot));
        if (!value) return nullptr;
        if constexpr (P == Part::kValues) return value.release();
        return PyTuple_Pack(2, key, value.get());
    };
    if (slots_are_entries(v)) {
        Ref out = Ref::steal(PyList_New(n.count));
        if (!out) return nullptr;
        for (uint32_t i = 0; i < n.count; ++i) {
            const uint32_t slot = n.first + i;
            PyObject *entry;
            if constexpr (P == Part::kValues) {
                entry = slot_value(d, slot);
            } else {
                Ref key = Ref::steal(text_at(d, d->slots[slot].at + 1));
                entry = key ? item(key.get(), slot) : nullptr;
            }
            if (!entry) return nullptr;
            PyList_SET_ITEM(out.get(), i, entry);
        }
        return out.release();
    }
    PyObject *map = keymap_borrowed(v);
    if (!map) return nullptr;
    Ref out = Ref::steal(PyList_New(PyDict_GET_SIZE(map)));
    if (!out) return nullptr;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *index;  // borrowed; the dict is ours and nothing below changes it
    while (PyDict_Next(map, &pos, &key, &index)) {
        PyObject *entry = item(key, static_cast<uint32_t>(PyLong_AsUnsignedLong(index)));
        if (!entry) return nullptr;
        PyList_SET_ITEM(out.get(), i++, entry);
    }
    return out.release();
}

PyObject *CompoundView_keys(PyObject *op, PyObject *) { return entries_list<Part::kKeys>(op); }
PyObject *CompoundView_values(PyObject *op, PyObject *) { return entries_list<Part::kValues>(op); }
PyObject *CompoundView_items(PyObject *op, PyObject *) { return entries_list<Part::kItems>(op); }

PyObject *CompoundView_iter(PyObject *op) {
    Ref keys = Ref::steal(entries_list<Part::kKeys>(op));
    return keys ? PyObject_GetIter(keys.get()) : nullptr;
}

PyObject *CompoundView_to_tag(PyObject *op, PyObject *) {
    auto *v = as_compound(op);
    return tags_at(v->doc, kIdCompound, node_of(v->doc, v->node).start);
}

PyObject *CompoundView_repr(PyObject *op) {
    const Py_ssize_t n = CompoundView_length(op);
    if (n < 0) return nullptr;
    return PyUnicode_FromFormat("<CompoundView of %zd entries>", n);
}

// ---------------------------------------------------------------------------
// ListView

ListViewObject *as_list(PyObject *op) { return as<ListViewObject>(op); }

Py_ssize_t ListView_length(PyObject *op) { return node_of(as_list(op)->doc, as_list(op)->node).count; }

PyObject *element_value(DocumentObject *d, const Node &n, uint32_t i) {
    const Slot s = element_of(d, n, i);
    return value_at(d, n.elem, s.at, s.node);
}

PyObject *ListView_item(PyObject *op, Py_ssize_t i) {  // sq_item: a negative i is already counted from the end
    auto *v = as_list(op);
    const Node &n = node_of(v->doc, v->node);
    if (i < 0 || i >= static_cast<Py_ssize_t>(n.count))
        return raise_exc(PyExc_IndexError, "list index out of range");
    return element_value(v->doc, n, static_cast<uint32_t>(i));
}

PyObject *ListView_subscript(PyObject *op, PyObject *key) {
    auto *v = as_list(op);
    const Node &n = node_of(v->doc, v->node);
    if (PyIndex_Check(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        if (i < 0) i += n.count;
        return ListView_item(op, i);
    }
    if (!PySlice_Check(key)) return raise_arg_type("index", "int or slice", key);
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
    const Py_ssize_t len = PySlice_AdjustIndices(n.count, &start, &stop, step);
    Ref out = Ref::steal(PyList_New(len));
    if (!out) return nullptr;
    for (Py_ssize_t k = 0, i = start; k < len; ++k, i += step) {
        PyObject *item = element_value(v->doc, n, static_cast<uint32_t>(i));
        if (!item) return nullptr;
        PyList_SET_ITEM(out.get(), k, item);
    }
    return out.release();
}

// Iterates a list view's elements, making each when it is reached.
struct ListIterObject {
    PyObject_HEAD
    ListViewObject *list;  // owned
    uint32_t next;
};

PyTypeObject *ListIter_Type;

PyObject *ListView_iter(PyObject *op) {
    auto *it = as<ListIterObject>(ListIter_Type->tp_alloc(ListIter_Type, 0));
    if (!it) return nullptr;
    it->list = as<ListViewObject>(Py_NewRef(op));
    it->next = 0;
    return obj(it);
}

PyObject *ListIter_next(PyObject *op) {
    auto *it = as<ListIterObject>(op);
    const Node &n = node_of(it->list->doc, it->list->node);
    if (it->next >= n.count) return nullptr;  // exhausted: StopIteration without an exception set
    return element_value(it->list->doc, n, it->next++);
}

void ListIter_dealloc(PyObject *op) {
    PyTypeObject *type = Py_TYPE(op);
    Py_CLEAR(as<ListIterObject>(op)->list);
    type->tp_free(op);
    Py_DECREF(type);
}

PyType_Slot ListIter_slots[] = {
    {Py_tp_dealloc, fn_ptr(ListIter_dealloc)},
    {Py_tp_iter, fn_ptr(PyObject_SelfIter)},
    {Py_tp_iternext, fn_ptr(ListIter_next)},
    {0, nullptr},
};
// clang-format off
PyType_Spec ListIter_spec = {
    "quorin_nbt._view.ListViewIterator", sizeof(ListIterObject), 0, Py_TPFLAGS_DEFAULT, ListIter_slots,
};
// clang-format on

PyObject *ListView_to_tag(PyObject *op, PyObject *) {
    auto *v = as_list(op);
    return tags_at(v->doc, kIdList, node_of(v->doc, v->node).start - 5);  // element id and count
}

PyObject *ListView_get_element_id(PyObject *op, void *) {
    return PyLong_FromLong(node_of(as_list(op)->doc, as_list(op)->node).elem);
}

PyObject *ListView_repr(PyObject *op) {
    const Node &n = node_of(as_list(op)->doc, as_list(op)->node);
    return PyUnicode_FromFormat("<ListView of %u elements of tag %d>", n.count, static_cast<int>(n.elem));
}

// ---------------------------------------------------------------------------
// ValueView

ValueViewObject *as_value(PyObject *op) { return as<ValueViewObject>(op); }

PyObject *ValueView_get_value(PyObject *op, void *) {
    auto *v = as_value(op);
    return value_at(v->doc, v->id, v->at, kNoNode);
}
PyObject *ValueView_to_tag(PyObject *op, PyObject *) {
    return tags_at(as_value(op)->doc, as_value(op)->id, as_value(op)->at);
}
PyObject *ValueView_repr(PyObject *op) {
    return PyUnicode_FromFormat("<ValueView of tag %d>", static_cast<int>(as_value(op)->id));
}

// ---------------------------------------------------------------------------
// get_path / find_path: Path.get_one and Path.get over positions, making only the values
// reached

// quorin_nbt._path's names, looked up on the first path (the paths module imports the
// tag modules, which must not be bound when this one is imported).
struct PathNames {
    PyObject *path = nullptr;            // Path
    PyObject *as_path = nullptr;         // _as_path: text or steps to a Path
    PyObject *no_match_error = nullptr;  // _no_match_error: get_one's KeyError or IndexError
    PyObject *every = nullptr, *elements = nullptr, *matching = nullptr;  // the step classes
    PyObject *matches = nullptr;                                          // "matches"

    int bind() {
        if (matches) return 0;
        Ref module = Ref::steal(import_sibling("_path"));
        if (!module) return -1;
        PyObject **slots[] = {&path, &as_path, &no_match_error, &every, &elements, &matching};
        const char *names[] = {"Path",         "_as_path",         "_no_match_error",
                               "EveryElement", "ElementsMatching", "Matching"};
        for (size_t i = 0; i < std::size(slots); ++i) {
            if (*slots[i]) continue;
            if (!(*slots[i] = PyObject_GetAttrString(module.get(), names[i]))) return -1;
        }
        return (matches = PyUnicode_InternFromString("matches")) ? 0 : -1;
    }
} paths;

struct Position {
    int8_t id;
    uint64_t at;    // the payload (a compound's is its node's start)
    uint32_t node;  // for a container
};

QNBT_INLINE bool same_position(const Position &a, const Position &b) {
    return a.id == b.id && a.at == b.at && a.node == b.node;
}

Position position_of(PyObject *op) {
    if (Py_IS_TYPE(op, CompoundView_Type)) {
        auto *v = as_compound(op);
        return {kIdCompound, node_of(v->doc, v->node).start, v->node};
    }
    if (Py_IS_TYPE(op, ListView_Type)) {
        auto *v = as_list(op);
        return {kIdList, node_of(v->doc, v->node).start, v->node};
    }
    return {as_value(op)->id, as_value(op)->at, kNoNode};
}

DocumentObject *document_of(PyObject *op) {
    if (Py_IS_TYPE(op, CompoundView_Type)) return as_compound(op)->doc;
    if (Py_IS_TYPE(op, ListView_Type)) return as_list(op)->doc;
    return as_value(op)->doc;
}

QNBT_INLINE bool is_array_id(int8_t id) { return id == kIdByteArray || id == kIdIntArray || id == kIdLongArray; }

// The positions a walk has reached, in document order; owns its storage.
struct Positions {
    PodArray<Position> a;
    Positions() = default;
    Positions(const Positions &) = delete;
    Positions &operator=(const Positions &) = delete;
    ~Positions() { a.release(); }
    bool push(const Position &p) {
        Position *q = a.extend(1);
        if (!q) return false;
        *q = p;
        return true;
    }
    void swap(Positions &o) noexcept { std::swap(a, o.a); }
};

// Elements of the list or array at `p`: their count, -1 for any other tag, -2 with an
// exception set.
int64_t element_count(const DocumentObject *d, const Position &p) {
    if (p.id == kIdList) return node_of(d, p.node).count;
    if (!is_array_id(p.id)) return -1;
    if (QNBT_UNLIKELY(!fits(d, p.at, 4))) return raise_outside(), -2;
    return read_at<int32_t>(d, p.at);
}

// Element i of the list or array at `p`; an array's elements are read as the byte,
// int or long payloads they are.
Position element_position(const DocumentObject *d, const Position &p, uint32_t i) {
    if (p.id == kIdList) {
        const Node &n = node_of(d, p.node);
        const Slot s = element_of(d, n, i);
        return {n.elem, s.at, s.node};
    }
    const int8_t id = p.id == kIdByteArray ? kIdByte : p.id == kIdIntArray ? kIdInt : kIdLong;
    return {id, p.at + 4 + uint64_t{i} * kFixedWidth[id], kNoNode};
}

// Whether the compound at `p` matches a pattern step: its tags built, then the step's
// own matches(). 1, 0, or -1 with an exception set.
int pattern_matches(DocumentObject *d, const Position &p, PyObject *step) {
    Ref tag = Ref::steal(tags_at(d, kIdCompound, node_of(d, p.node).start));
    if (!tag) return -1;
    Ref got = Ref::steal(PyObject_CallMethodOneArg(step, paths.matches, tag.get()));
    return got ? PyObject_IsTrue(got.get()) : -1;
}

QNBT_COLD int no_memory() { return PyErr_NoMemory(), -1; }

// The positions one step of a Path further from `from`, appended to `to`, as Path's
// walk takes them: a step that does not fit a tag (a key on a list) reaches nothing
// from it. 0, or -1 with an exception set.
int advance(DocumentObject *d, const Positions &from, PyObject *step, Positions &to) {
    const Position *begin = from.a.data, *end = from.a.data + from.a.size;
    if (PyUnicode_Check(step)) {
        for (const Position *p = begin; p != end; ++p) {
            if (p->id != kIdCompound) continue;
            const int64_t slot = find_in_node(d, p->node, step, nullptr);
            if (slot == -2) return -1;
            if (slot < 0) continue;
            const Slot &s = d->slots[slot];
            if (!to.push({static_cast<int8_t>(d->buf[s.at]), entry_value_at(d, s.at), s.node})) return no_memory();
        }
        return 0;
    }
    if (PyLong_Check(step)) {
        const long long index = PyLong_AsLongLong(step);
        if (index == -1 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
            PyErr_Clear();  // no list is that long
            return 0;
        }
        for (const Position *p = begin; p != end; ++p) {
            const int64_t n = element_count(d, *p);
            if (n == -2) return -1;
            const long long i = index < 0 ? index + n : index;
            if (n < 0 || i < 0 || i >= n) continue;
            if (!to.push(element_position(d, *p, static_cast<uint32_t>(i)))) return no_memory();
        }
        return 0;
    }
    const bool every = PyObject_TypeCheck(step, as<PyTypeObject>(paths.every));
    if (every || PyObject_TypeCheck(step, as<PyTypeObject>(paths.elements))) {
        for (const Position *p = begin; p != end; ++p) {
            const int64_t n = element_count(d, *p);
            if (n == -2) return -1;
            // A compound pattern matches compounds alone.
            if (!every && (p->id != kIdList || node_of(d, p->node).elem != kIdCompound)) continue;
            for (int64_t i = 0; i < n; ++i) {
                const Position e = element_position(d, *p, static_cast<uint32_t>(i));
                if (!every) {
                    const int r = pattern_matches(d, e, step);
                    if (r <= 0) {
                        if (r < 0) return -1;
                        continue;
                    }
                }
                if (!to.push(e)) return no_memory();
            }
        }
        return 0;
    }
    if (PyObject_TypeCheck(step, as<PyTypeObject>(paths.matching))) {
        for (const Position *p = begin; p != end; ++p) {
            if (p->id != kIdCompound) continue;
            const int r = pattern_matches(d, *p, step);
            if (r < 0) return -1;
            if (r && !to.push(*p)) return no_memory();
        }
        return 0;
    }
    PyErr_Format(PyExc_TypeError, "a path step is a str, an int or a step of quorin_nbt.Path, not %.100s",
                 Py_TYPE(step)->tp_name);
    return -1;
}

// Where a Path's walk ended: the positions reached, or, when a step reached none,
// that step and the positions it was tried on.
struct Walk {
    Positions reached, tried;
    Py_ssize_t failed = -1;
};

// Walks `path` (a Path) from the view `op`. 0, or -1 with an exception set.
int walk(PyObject *op, PyObject *path, Walk &w) {
    DocumentObject *d = document_of(op);
    if (!w.reached.push(position_of(op))) return no_memory();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(path); ++i) {
        Positions next;
        if (advance(d, w.reached, PyTuple_GET_ITEM(path, i), next) < 0) return -1;
        if (!next.a.size) {
            w.failed = i;
            w.tried.swap(w.reached);
            return 0;
        }
        w.reached.swap(next);
    }
    return 0;
}

// The value at `p`: a view of a container (`op` itself for its own position), else
// a plain value.
PyObject *value_of(PyObject *op, const Position &p) {
    if (p.id == kIdCompound || p.id == kIdList) {
        if (!Py_IS_TYPE(op, ValueView_Type) && same_position(p, position_of(op))) return Py_NewRef(op);
        return new_container_view(document_of(op), p.node, nullptr);
    }
    return value_at(document_of(op), p.id, p.at, kNoNode);
}

// A Path from a get_path / find_path argument: a Path, a tuple of steps or text.
PyObject *path_argument(PyObject *arg) {
    if (paths.bind() < 0) return nullptr;
    if (Py_IS_TYPE(arg, as<PyTypeObject>(paths.path))) return Py_NewRef(arg);
    if (!PyUnicode_Check(arg) && !PyTuple_Check(arg)) return raise_arg_type("path", "Path, tuple or str", arg);
    return PyObject_CallOneArg(paths.as_path, arg);
}

constexpr const char *kTagNames[kIdMax + 1] = {
    "EndTag",       "ByteTag",   "ShortTag", "IntTag",      "LongTag",     "FloatTag",     "DoubleTag",
    "ByteArrayTag", "StringTag", "ListTag",  "CompoundTag", "IntArrayTag", "LongArrayTag",
};

// Path.get_one's error for a walk that reached nothing.
QNBT_COLD PyObject *raise_no_match(DocumentObject *d, PyObject *path, const Walk &w) {
    const Position &p = w.tried.a.data[0];
    const int64_t n = element_count(d, p);
    if (n == -2) return nullptr;
    const char *kind = p.id == kIdCompound ? "compound" : p.id == kIdList ? "list" : n >= 0 ? "array" : "";
    const char *name = p.id >= 0 && p.id <= kIdMax ? kTagNames[p.id] : "?";
    Ref shape = Ref::steal(Py_BuildValue("(ssL)", name, kind, static_cast<long long>(n < 0 ? 0 : n)));
    if (!shape) return nullptr;
    Ref failed = Ref::steal(PyLong_FromSsize_t(w.failed));
    Ref tried = Ref::steal(PyLong_FromSize_t(w.tried.a.size));
    if (!failed || !tried) return nullptr;
    PyObject *args[] = {path, failed.get(), tried.get(), shape.get()};
    Ref exc = Ref::steal(PyObject_Vectorcall(paths.no_match_error, args, 4, nullptr));
    if (!exc) return nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
    return nullptr;
}

PyObject *View_get_path(PyObject *op, PyObject *arg) {
    Ref path = Ref::steal(path_argument(arg));
    if (!path) return nullptr;
    Walk w;
    if (walk(op, path.get(), w) < 0) return nullptr;
    if (w.failed >= 0) return raise_no_match(document_of(op), path.get(), w);
    if (w.reached.a.size > 1) {
        PyErr_Format(PyExc_ValueError, "%zu tags match %S, not one", w.reached.a.size, path.get());
        return nullptr;
    }
    return value_of(op, w.reached.a.data[0]);
}

PyObject *View_find_path(PyObject *op, PyObject *arg) {
    Ref path = Ref::steal(path_argument(arg));
    if (!path) return nullptr;
    Walk w;
    if (walk(op, path.get(), w) < 0) return nullptr;
    const size_t n = w.failed >= 0 ? 0 : w.reached.a.size;
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!out) return nullptr;
    for (size_t i = 0; i < n; ++i) {
        PyObject *item = value_of(op, w.reached.a.data[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
    }
    return out.release();
}

// ---------------------------------------------------------------------------
// Type tables

PyObject *View_get_tag_id_compound(PyObject *, void *) { return PyLong_FromLong(kIdCompound); }
PyObject *View_get_tag_id_list(PyObject *, void *) { return PyLong_FromLong(kIdList); }
PyObject *ValueView_get_tag_id(PyObject *op, void *) { return PyLong_FromLong(as_value(op)->id); }

PyDoc_STRVAR(get_path_doc,
             "get_path($self, path, /)\n--\n\n"
             "The one value `path` reaches below this view, as Path.get_one finds it: `path` is\n"
             "a Path, a tuple of its steps or text for Path(text). Containers come as views,\n"
             "the rest as plain values (an array element as an int). KeyError (a key or\n"
             "pattern step) or IndexError (an index or []) names the step that reached\n"
             "nothing; ValueError when several match.");
PyDoc_STRVAR(find_path_doc,
             "find_path($self, path, /)\n--\n\n"
             "Every value `path` reaches below this view, in document order, as Path.get finds\n"
             "them (a list; [] when none): missing keys, indexes out of range and steps that\n"
             "do not fit reach nothing.");
PyDoc_STRVAR(to_tag_doc, "to_tag($self, /)\n--\n\nThe tags of this subtree, as a load makes them.");

PyMethodDef CompoundView_methods[] = {
    {"get", meth(CompoundView_get), METH_FASTCALL,
     "get($self, key, default=None, /)\n--\n\nThe value of `key`, or `default` when absent."},
    {"keys", CompoundView_keys, METH_NOARGS, "keys($self, /)\n--\n\nA list of the keys, in the document's order."},
    {"values", CompoundView_values, METH_NOARGS, "values($self, /)\n--\n\nA list of the values."},
    {"items", CompoundView_items, METH_NOARGS, "items($self, /)\n--\n\nA list of (key, value) pairs."},
    {"tag_id_of", CompoundView_tag_id_of, METH_O,
     "tag_id_of($self, key, /)\n--\n\nThe tag id of the value of `key` (KeyError when absent)."},
    {"to_tag", CompoundView_to_tag, METH_NOARGS, to_tag_doc},
    {"get_path", View_get_path, METH_O, get_path_doc},
    {"find_path", View_find_path, METH_O, find_path_doc},
    {"__reduce__", View_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef CompoundView_getset[] = {
    {"name", View_get_name<CompoundViewObject>, nullptr, "The root's name; None below the root.", nullptr},
    {"tag_id", View_get_tag_id_compound, nullptr, "10, the compound tag id.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot CompoundView_slots[] = {
    {Py_tp_dealloc, fn_ptr(View_dealloc<CompoundViewObject>)},
    {Py_tp_repr, fn_ptr(CompoundView_repr)},
    {Py_tp_iter, fn_ptr(CompoundView_iter)},
    {Py_mp_length, fn_ptr(CompoundView_length)},
    {Py_mp_subscript, fn_ptr(CompoundView_subscript)},
    {Py_sq_contains, fn_ptr(CompoundView_contains)},
    {Py_tp_methods, CompoundView_methods},
    {Py_tp_getset, CompoundView_getset},
    {Py_tp_doc, const_cast<char *>("A read-only view of a compound of an NBT document (see quorin_nbt.view).")},
    {0, nullptr},
};
// clang-format off
PyType_Spec CompoundView_spec = {
    "quorin_nbt._view.CompoundView", sizeof(CompoundViewObject), 0, Py_TPFLAGS_DEFAULT, CompoundView_slots,
};
// clang-format on

PyMethodDef ListView_methods[] = {
    {"to_tag", ListView_to_tag, METH_NOARGS, to_tag_doc},
    {"get_path", View_get_path, METH_O, get_path_doc},
    {"find_path", View_find_path, METH_O, find_path_doc},
    {"__reduce__", View_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef ListView_getset[] = {
    {"name", View_get_name<ListViewObject>, nullptr, "The root's name; None below the root.", nullptr},
    {"tag_id", View_get_tag_id_list, nullptr, "9, the list tag id.", nullptr},
    {"element_id", ListView_get_element_id, nullptr, "The tag id of the elements.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot ListView_slots[] = {
    {Py_tp_dealloc, fn_ptr(View_dealloc<ListViewObject>)},
    {Py_tp_repr, fn_ptr(ListView_repr)},
    {Py_tp_iter, fn_ptr(ListView_iter)},
    {Py_mp_length, fn_ptr(ListView_length)},
    {Py_sq_length, fn_ptr(ListView_length)},
    {Py_sq_item, fn_ptr(ListView_item)},
    {Py_mp_subscript, fn_ptr(ListView_subscript)},
    {Py_tp_methods, ListView_methods},
    {Py_tp_getset, ListView_getset},
    {Py_tp_doc, const_cast<char *>("A read-only view of a list of an NBT document (see quorin_nbt.view).")},
    {0, nullptr},
};
// clang-format off
PyType_Spec ListView_spec = {
    "quorin_nbt._view.ListView", sizeof(ListViewObject), 0, Py_TPFLAGS_DEFAULT, ListView_slots,
};
// clang-format on

PyMethodDef ValueView_methods[] = {
    {"to_tag", ValueView_to_tag, METH_NOARGS, to_tag_doc},
    {"get_path", View_get_path, METH_O, get_path_doc},
    {"find_path", View_find_path, METH_O, find_path_doc},
    {"__reduce__", View_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef ValueView_getset[] = {
    {"name", View_get_name<ValueViewObject>, nullptr, "The root's name.", nullptr},
    {"tag_id", ValueView_get_tag_id, nullptr, "The root's tag id.", nullptr},
    {"value", ValueView_get_value, nullptr, "The root's value: int, float, str or a read-only array.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot ValueView_slots[] = {
    {Py_tp_dealloc, fn_ptr(View_dealloc<ValueViewObject>)},
    {Py_tp_repr, fn_ptr(ValueView_repr)},
    {Py_tp_methods, ValueView_methods},
    {Py_tp_getset, ValueView_getset},
    {Py_tp_doc, const_cast<char *>("A view of a root that is a number, a string or an array.")},
    {0, nullptr},
};
// clang-format off
PyType_Spec ValueView_spec = {
    "quorin_nbt._view.ValueView", sizeof(ValueViewObject), 0, Py_TPFLAGS_DEFAULT, ValueView_slots,
};
// clang-format on

// ---------------------------------------------------------------------------
// index

// Moves a PodArray's storage out, shrunk to its size (null for an empty one).
template <class T> T *take(PodArray<T> &a) {
    T *p = a.data;
    if (p && a.size < a.capacity) {
        if (T *q = static_cast<T *>(PyMem_RawRealloc(p, (a.size ? a.size : 1) * sizeof(T)))) p = q;
    }
    a.data = nullptr;
    a.size = a.capacity = 0;
    return p;
}

PyObject *index(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 5) return raise_nargs("index", 5, nargs);
    PyObject *data = args[0], *decoder = args[4];
    if (!PyBytes_Check(data)) return raise_arg_type("data", "bytes", data);
    const Py_ssize_t offset = PyLong_AsSsize_t(args[1]);
    if (offset == -1 && PyErr_Occurred()) return nullptr;
    const int little = PyObject_IsTrue(args[2]), named = PyObject_IsTrue(args[3]);
    if (little < 0 || named < 0) return nullptr;
    const auto size = static_cast<uint64_t>(PyBytes_GET_SIZE(data));
    if (offset < 0 || static_cast<uint64_t>(offset) > size)
        return raise_exc(PyExc_ValueError, "index(): offset outside the data");
    if (size > kMaxDocument)
        return raise_exc(PyExc_ValueError, "a view takes documents below 4 GiB; read() loads larger ones");
    Indexer ix(PyBytes_AS_STRING(data), size, static_cast<uint64_t>(offset), little);
    bool ok;
    Py_BEGIN_ALLOW_THREADS  // the pass touches no Python object
        ok = ix.root(named);
    Py_END_ALLOW_THREADS if (!ok) return ix.no_memory ? PyErr_NoMemory() : raise_fault(ix.fault);
    Ref doc = Ref::steal(Document_Type->tp_alloc(Document_Type, 0));
    if (!doc) return nullptr;
    auto *d = as<DocumentObject>(doc.get());
    d->data = Py_NewRef(data);
    d->buf = PyBytes_AS_STRING(data);
    d->size = size;
    d->decoder = Py_NewRef(decoder);
    d->little_endian = little;
    d->node_count = ix.nodes.size;
    d->slot_count = ix.slots.size;
    d->nodes = take(ix.nodes);
    d->slots = take(ix.slots);
    // A nameless root is named "", as read() names it.
    Ref name = Ref::steal(named ? text_at(d, ix.name_at) : PyUnicode_FromStringAndSize("", 0));
    if (!name) return nullptr;
    Ref root;
    if (ix.root_id == kIdCompound || ix.root_id == kIdList) {
        root = Ref::steal(new_container_view(d, 0, name.get()));
    } else {
        root = Ref::steal(ValueView_Type->tp_alloc(ValueView_Type, 0));
        if (root) {
            auto *v = as_value(root.get());
            v->doc = as<DocumentObject>(Py_NewRef(doc.get()));
            v->name = Py_NewRef(name.get());
            v->at = ix.value_at;
            v->id = ix.root_id;
        }
    }
    if (!root) return nullptr;
    return Py_BuildValue("(OK)", root.get(), static_cast<unsigned long long>(ix.pos));
}

PyDoc_STRVAR(index_doc,
             "index($module, data, offset, little_endian, named, decoder, /)\n--\n\n"
             "Check the root at `offset` of `data` (bytes) and index its containers. Returns\n"
             "(the root's view, the offset just after the root); NBTLoadError (with `offset`)\n"
             "for malformed data. Strings are decoded with `decoder` when read.");

PyMethodDef view_functions[] = {
    {"index", meth(index), METH_FASTCALL, index_doc},
    {nullptr, nullptr, 0, nullptr},
};

int view_exec(PyObject *module) {
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    if (util.bind() < 0 || binload.bind() < 0) return -1;
    // Neither class is added to the module: only the views make them.
    auto private_type = [module](PyType_Spec *spec, PyTypeObject *&out) {
        return (out = reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, spec, nullptr))) !=
               nullptr;
    };
    if (!private_type(&Document_spec, Document_Type) || !private_type(&ListIter_spec, ListIter_Type)) return -1;
    if (add_type(module, &CompoundView_spec, nullptr, CompoundView_Type) < 0 ||
        add_type(module, &ListView_spec, nullptr, ListView_Type) < 0 ||
        add_type(module, &ValueView_spec, nullptr, ValueView_Type) < 0)
        return -1;
    return 0;
}

PyModuleDef_Slot view_slots[] = {QNBT_MODULE_SLOTS(view_exec)};

// clang-format off
PyModuleDef view_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._view",
    "Read-only views of binary NBT documents, reading values in place.", 0,
    view_functions, view_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__view() { return PyModuleDef_Init(&qnbt::view_module); }
