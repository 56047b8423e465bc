// How the containers write their children in the binary form: a child whose class is
// exactly one of the package's tag classes is written in place by the container (the
// same bytes its table's write slots give, without the indirect calls, the subclass
// check or the string writer's call into _util); any other child goes through its table.
#pragma once
#include "_float.hpp"
#include "_int.hpp"
#include "_string.hpp"

namespace qnbt {

// True when one of the n bytes at p is zero. Reads only [p, p + n).
QNBT_INLINE bool has_zero_byte(const char *p, size_t n) noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    auto zero_in = [](uint64_t w) { return ((w - kOnes) & ~w & kHigh) != 0; };
    if (n >= 8) {
        uint64_t w;
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::memcpy(&w, p + i, 8);
            if (zero_in(w)) return true;
        }
        if (i == n) return false;
        std::memcpy(&w, p + n - 8, 8);  // the tail, overlapping bytes already seen
        return zero_in(w);
    }
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        return zero_in(static_cast<uint64_t>(a) << 32 | b);
    }
    for (size_t i = 0; i < n; ++i)
        if (!p[i]) return true;
    return false;
}

// memcpy for the short runs of keys and names, as a few overlapping word moves in place
// of a library call.
QNBT_INLINE void copy_run(char *d, const char *s, size_t n) noexcept {
    if (n > 16) {
        std::memcpy(d, s, n);
    } else if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else {
        for (size_t i = 0; i < n; ++i) d[i] = s[i];
    }
}

// The bytes of `text` when it is an ASCII str without NUL of at most 65535 characters,
// which the default encoder maps to themselves; null for anything else.
QNBT_INLINE const char *plain_ascii(PyObject *text, size_t &n) noexcept {
    if (!PyUnicode_Check(text) || !PyUnicode_IS_COMPACT_ASCII(text)) return nullptr;
    n = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    const char *p = static_cast<const char *>(PyUnicode_DATA(text));
    return n <= 0xFFFF && !has_zero_byte(p, n) ? p : nullptr;
}

// A whole record (id byte, name, payload) of a numeric or string child, in one
// reservation, when nothing needs the encoder (the caller checked it is the default one):
// 1 when written, 0 when not taken (nothing written), -1 with MemoryError. Runs no Python
// code, so the caller's containers cannot change meanwhile.
QNBT_INLINE int write_leaf_record(int id, PyObject *name, PyObject *tag, OutBuffer *out,
                                  int little_endian) noexcept {
    static constexpr size_t kWidth[] = {0, 1, 2, 4, 8, 4, 8};
    size_t kn, sn = 0, width;
    const char *kp = plain_ascii(name, kn);
    const char *sp = nullptr;
    if (!kp) return 0;
    if (id <= kIdDouble) {
        width = kWidth[id];
    } else if (id == kIdString) {
        sp = plain_ascii(as<StringTagObject>(tag)->value, sn);
        if (!sp) return 0;
        width = 2 + sn;
    } else {
        return 0;
    }
    char *dst = out->extend(3 + kn + width);
    if (!dst) return -1;
    dst[0] = static_cast<char>(id);
    store_ordered<uint16_t>(dst + 1, static_cast<uint16_t>(kn), little_endian);
    copy_run(dst + 3, kp, kn);
    dst += 3 + kn;
    switch (id) {
    case kIdByte: store_ordered(dst, as<ByteTagObject>(tag)->value, little_endian); break;
    case kIdShort: store_ordered(dst, as<ShortTagObject>(tag)->value, little_endian); break;
    case kIdInt: store_ordered(dst, as<IntTagObject32>(tag)->value, little_endian); break;
    case kIdLong: store_ordered(dst, as<LongTagObject>(tag)->value, little_endian); break;
    case kIdFloat: store_ordered(dst, as<FloatTagObject>(tag)->value, little_endian); break;
    case kIdDouble: store_ordered(dst, as<DoubleTagObject>(tag)->value, little_endian); break;
    default:
        store_ordered<uint16_t>(dst, static_cast<uint16_t>(sn), little_endian);
        copy_run(dst + 2, sp, sn);
        break;
    }
    return 1;
}

// The default encoder's output for one str, made natively: MUTF-8, where NUL is C0 80, a
// character above U+FFFF is its two surrogates of 3 bytes each, and every other
// character (a lone surrogate too) takes 1 to 3 bytes.
template <class C> QNBT_INLINE size_t mutf8_size(const C *s, size_t n) noexcept {
    size_t size = n;
    for (size_t i = 0; i < n; ++i) {  // without branches, so the loop vectorises
        uint32_t c = s[i];
        size += (c - 1 >= 0x7F) + (c >= 0x800) + 3 * (c >= 0x10000);  // c == 0 wraps: 2 bytes
    }
    return size;
}
inline char *mutf8_put3(char *d, uint32_t c) noexcept {
    d[0] = static_cast<char>(0xE0 | c >> 12);
    d[1] = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    d[2] = static_cast<char>(0x80 | (c & 0x3F));
    return d + 3;
}
template <class C> inline void mutf8_encode(const C *s, size_t n, char *d) noexcept {
    for (size_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c - 1 < 0x7F) {
            *d++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *d++ = static_cast<char>(0xC0 | c >> 6);
            *d++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            d = mutf8_put3(d, c);
        } else {
            c -= 0x10000;
            d = mutf8_put3(d, 0xD800 | c >> 10);
            d = mutf8_put3(d, 0xDC00 | (c & 0x3FF));
        }
    }
}

// u16 length + MUTF-8 of `text` (a str): 1 when written, 0 when the encoding is longer
// than 65535 bytes (nothing written; the caller's general path raises), -1 with MemoryError.
inline int write_mutf8(PyObject *text, OutBuffer *out, int little_endian) noexcept {
    size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    const void *data = PyUnicode_DATA(text);
    int kind = PyUnicode_KIND(text);
    if (n > 0xFFFF) return 0;  // every character takes at least one byte
    size_t size = kind == PyUnicode_1BYTE_KIND   ? mutf8_size(static_cast<const Py_UCS1 *>(data), n)
                  : kind == PyUnicode_2BYTE_KIND ? mutf8_size(static_cast<const Py_UCS2 *>(data), n)
                                                 : mutf8_size(static_cast<const Py_UCS4 *>(data), n);
    if (size > 0xFFFF) return 0;
    char *dst = out->extend(2 + size);
    if (!dst) return -1;
    store_ordered<uint16_t>(dst, static_cast<uint16_t>(size), little_endian);
    if (kind == PyUnicode_1BYTE_KIND) mutf8_encode(static_cast<const Py_UCS1 *>(data), n, dst + 2);
    else if (kind == PyUnicode_2BYTE_KIND) mutf8_encode(static_cast<const Py_UCS2 *>(data), n, dst + 2);
    else mutf8_encode(static_cast<const Py_UCS4 *>(data), n, dst + 2);
    return 1;
}

// u16 length + encoder(text), exactly as util.write_string writes it; an ASCII str
// without NUL under the default encoder is its own encoding and is copied here.
QNBT_INLINE int write_text(const UtilApi &util, PyObject *text, OutBuffer *out, int little_endian,
                           PyObject *encoder) {
    if (QNBT_LIKELY(encoder == *util.default_encoder && PyUnicode_Check(text) &&
                    PyUnicode_IS_COMPACT_ASCII(text))) {
        size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
        const char *p = static_cast<const char *>(PyUnicode_DATA(text));
        if (QNBT_LIKELY(n <= 0xFFFF && !has_zero_byte(p, n))) {
            char *dst = out->extend(2 + n);
            if (!dst) return -1;
            store_ordered<uint16_t>(dst, static_cast<uint16_t>(n), little_endian);
            copy_run(dst + 2, p, n);
            return 0;
        }
    }
    if (encoder == *util.default_encoder && PyUnicode_Check(text)) {
        int done = write_mutf8(text, out, little_endian);
        if (done) return done < 0 ? -1 : 0;
    }
    return util.write_string(text, out, little_endian, encoder);
}

// Id byte + name as write_tag writes them, for a child of tag id `id`.
QNBT_INLINE int write_record_head(const UtilApi &util, int id, PyObject *name, OutBuffer *out, int little_endian,
                                  PyObject *encoder) {
    if (QNBT_LIKELY(encoder == *util.default_encoder && PyUnicode_IS_COMPACT_ASCII(name))) {
        size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(name));
        const char *p = static_cast<const char *>(PyUnicode_DATA(name));
        if (QNBT_LIKELY(n <= 0xFFFF && !has_zero_byte(p, n))) {
            char *dst = out->extend(3 + n);
            if (!dst) return -1;
            dst[0] = static_cast<char>(id);
            store_ordered<uint16_t>(dst + 1, static_cast<uint16_t>(n), little_endian);
            copy_run(dst + 3, p, n);
            return 0;
        }
    }
    if (out->append_ordered<int8_t>(static_cast<int8_t>(id), little_endian) < 0) return -1;
    return write_text(util, name, out, little_endian, encoder);
}

// The payload of `tag`, whose class is exactly the package's class of tag id `id`: the
// leaves in place, containers and arrays through their table.
QNBT_INLINE int write_exact_payload(const UtilApi &util, int id, PyObject *tag, OutBuffer *out, int little_endian,
                                    PyObject *encoder) {
    switch (id) {
    case kIdByte: return out->append_ordered(as<ByteTagObject>(tag)->value, little_endian);
    case kIdShort: return out->append_ordered(as<ShortTagObject>(tag)->value, little_endian);
    case kIdInt: return out->append_ordered(as<IntTagObject32>(tag)->value, little_endian);
    case kIdLong: return out->append_ordered(as<LongTagObject>(tag)->value, little_endian);
    case kIdFloat: return out->append_ordered(as<FloatTagObject>(tag)->value, little_endian);
    case kIdDouble: return out->append_ordered(as<DoubleTagObject>(tag)->value, little_endian);
    case kIdString: return write_text(util, as<StringTagObject>(tag)->value, out, little_endian, encoder);
    default: return vtab_of(tag)->write_payload(tag, out, little_endian, encoder);
    }
}

// Which classes count as exact: the package's class of each tag id (two for list and
// compound, the native class and the one made in Python), looked up by the type pointer
// of any object through a small collision-free table.
class BinChildren {
public:
    // Where the classes of tag id `id` are stored (filled in later for a class made late).
    void set(int id, PyTypeObject *const *type, PyTypeObject *const *alt) noexcept {
        m_classes.set(id, type, alt);
        m_ready = false;
    }

    // The tag id when `o`'s class is exactly one of the package's tag classes, else 0.
    // `o` may be any object.
    QNBT_INLINE int exact_id(PyObject *o) noexcept {
        if (QNBT_UNLIKELY(!m_ready)) build();
        PyTypeObject *t = Py_TYPE(o);
        const Slot &s = m_slots[slot_of(t)];
        return s.type == t ? s.id : 0;
    }

    // The classes of tag id `id` (for a loop over elements of one id).
    PyTypeObject *type(int id, int k) const noexcept { return m_classes.type(id, k); }

private:
    static constexpr int kBits = 6;
    struct Slot {
        PyTypeObject *type;
        int id;
    };

    size_t slot_of(PyTypeObject *t) const noexcept {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(t) * m_mult) >> (64 - kBits));
    }

    // Picks a multiplier under which no two classes share a slot; a class left out (none
    // found, or not made yet) is only written through its table.
    QNBT_COLD void build() noexcept {
        bool complete = true;
        for (uint64_t attempt = 0; attempt < 256; ++attempt) {
            uint64_t z = (attempt + 1) * 0x9e3779b97f4a7c15ull;  // splitmix64: unrelated multipliers
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
            m_mult = (z ^ (z >> 31)) | 1;
            for (Slot &s : m_slots) s = Slot{nullptr, 0};
            bool clash = false;
            complete = true;
            for (int id = 1; id <= kIdMax && !clash; ++id)
                for (int k = 0; k < 2; ++k) {
                    PyTypeObject *t = type(id, k);
                    if (!t) {
                        complete = false;
                        continue;
                    }
                    Slot &s = m_slots[slot_of(t)];
                    if (s.type == t) continue;
                    if (s.type) {
                        clash = true;
                        break;
                    }
                    s = Slot{t, id};
                }
            if (!clash) break;
            if (attempt == 255)  // none found: every child takes the general path
                for (Slot &s : m_slots) s = Slot{nullptr, 0};
        }
        m_ready = complete;
    }

    // Its memo is not used: the write slots are native only, so an exact class writes in
    // place whatever Python changes on it. The lookup takes any object, not just a tag.
    ExactClasses m_classes;
    Slot m_slots[1 << kBits] = {};
    uint64_t m_mult = 0;
    bool m_ready = false;
};

}  // namespace qnbt
