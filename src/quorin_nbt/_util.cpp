// _util: BufferContext, the read/write primitives of the binary format and
// primitive_conversion. Binds NBTLoadError from _errors and the default codec from mutf8.
#include "_util.hpp"

namespace qnbt {
namespace {

PyTypeObject *BufferContext_Type = nullptr;
PyObject *NBTLoadError = nullptr;     // quorin_nbt._errors.NBTLoadError
PyObject *default_decoder = nullptr;  // mutf8.decode_modified_utf8
PyObject *default_encoder = nullptr;  // mutf8.encode_modified_utf8
// The module's utf8_decoder and utf8_encoder, recognised by read_string and write_string.
PyObject *utf8_decoder = nullptr, *utf8_encoder = nullptr;
PyObject *AbstractBaseTag_Type = nullptr;  // resolved on first primitive_conversion call
PyObject *str_py_data = nullptr;

BufferContextObject *as_buffer(PyObject *op) { return reinterpret_cast<BufferContextObject *>(op); }

// ---------------------------------------------------------------------------
// Reading

QNBT_COLD PyObject *raise_end_of_data(BufferContextObject *b, uint64_t n) {
    Ref msg = Ref::steal(PyUnicode_FromFormat("unexpected end of data at byte %llu: needed %llu more",
                                              static_cast<unsigned long long>(b->offset),
                                              static_cast<unsigned long long>(n)));
    if (msg) PyErr_SetObject(NBTLoadError, msg.get());
    return nullptr;
}

const char *read_data(BufferContextObject *b, uint64_t n) {
    if (QNBT_UNLIKELY(b->size - b->offset < n)) {
        raise_end_of_data(b, n);
        return nullptr;
    }
    const char *p = b->buf + b->offset;
    b->offset += n;
    return p;
}

int8_t read_byte(BufferContextObject *b) {
    if (QNBT_UNLIKELY(b->offset >= b->size)) {
        raise_end_of_data(b, 1);
        return -1;
    }
    return static_cast<int8_t>(b->buf[b->offset++]);
}

// True when every byte is in 0x01..0x7F, where MUTF-8 and ASCII agree.
QNBT_INLINE bool is_plain_ascii(const char *p, size_t n) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        if ((w & kHigh) || ((w - kOnes) & ~w & kHigh)) return false;
    }
    for (; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == 0 || c >= 0x80) return false;
    }
    return true;
}

PyObject *new_ascii(const char *p, size_t n) {
    PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(n), 127);
    if (s) std::memcpy(PyUnicode_DATA(s), p, n);
    return s;
}

// Short ASCII texts (compound keys, ids, palette names) repeat across a document and
// across files: a direct-mapped cache hands out one str per text, which saves the
// allocation, and its cached hash saves rehashing on every dict insert.
constexpr size_t kCachedTextMax = 64;
constexpr size_t kTextCacheSize = 4096;  // a power of two
struct CachedText {
    uint64_t hash;
    PyObject *text;  // owned, or null
};
CachedText text_cache[kTextCacheSize];

QNBT_INLINE uint64_t load_word(const char *p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}
QNBT_INLINE uint32_t load_half(const char *p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// Hashes n <= 64 bytes 8 at a time (the last word overlapping the one before), so a key
// costs a few multiplies rather than one per byte.
QNBT_INLINE uint64_t hash_bytes(const char *p, size_t n) {
    auto mix = [](uint64_t h, uint64_t w) {
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        return h ^ (h >> 32);
    };
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    if (n >= 8) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) h = mix(h, load_word(p + i));
        if (i < n) h = mix(h, load_word(p + n - 8));
    } else if (n >= 4) {
        h = mix(h, (static_cast<uint64_t>(load_half(p)) << 32) | load_half(p + n - 4));
    } else if (n) {
        h = mix(h, static_cast<unsigned char>(p[0]) |
                       static_cast<unsigned>(static_cast<unsigned char>(p[n / 2])) << 8 |
                       static_cast<unsigned>(static_cast<unsigned char>(p[n - 1])) << 16);
    }
    return h ^ (h >> 29);
}

// memcmp(a, b, n) == 0 for n <= 64, with the same overlapping loads.
QNBT_INLINE bool equal_bytes(const char *a, const char *b, size_t n) {
    if (n >= 8) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8)
            if (load_word(a + i) != load_word(b + i)) return false;
        return i == n || load_word(a + n - 8) == load_word(b + n - 8);
    }
    if (n >= 4) return load_half(a) == load_half(b) && load_half(a + n - 4) == load_half(b + n - 4);
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The characters of a str made by new_ascii (compact ASCII: they follow the header).
QNBT_INLINE const char *compact_ascii_data(PyObject *text) {
    return reinterpret_cast<const char *>(reinterpret_cast<PyASCIIObject *>(text) + 1);
}

// A cache miss: a new str for the slot (the previous text is released).
__attribute__((noinline)) PyObject *fill_slot(CachedText &slot, const char *p, size_t n, uint64_t h) {
    PyObject *s = new_ascii(p, n);
    if (!s) return nullptr;
    Py_XSETREF(slot.text, Py_NewRef(s));
    slot.hash = h;
    return s;
}

// The cache lookup for n <= 64 bytes already known to be plain ASCII, hashed as h. The
// hit is kept small enough to inline: it is the common case by far.
QNBT_INLINE PyObject *cached_ascii(const char *p, size_t n, uint64_t h) {
    CachedText &slot = text_cache[h & (kTextCacheSize - 1)];
    PyObject *text = slot.text;
    if (QNBT_LIKELY(text && slot.hash == h && static_cast<size_t>(PyUnicode_GET_LENGTH(text)) == n &&
                    equal_bytes(compact_ascii_data(text), p, n)))
        return Py_NewRef(text);
    return fill_slot(slot, p, n, h);
}

PyObject *ascii_text(const char *p, size_t n) {
    return n <= kCachedTextMax ? cached_ascii(p, n, hash_bytes(p, n)) : new_ascii(p, n);
}

bool is_cached_text(PyObject *text) {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_COMPACT_ASCII(text)) return false;
    const size_t n = static_cast<size_t>(PyUnicode_GET_LENGTH(text));
    if (n > kCachedTextMax) return false;
    return text_cache[hash_bytes(compact_ascii_data(text), n) & (kTextCacheSize - 1)].text == text;
}

// Nonzero when a word holds a byte that is 0x00 or has its high bit set: such a text
// is not plain ASCII.
QNBT_INLINE uint64_t not_plain_word(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    return (w | ((w - kOnes) & ~w)) & kHigh;
}
QNBT_INLINE uint32_t not_plain_half(uint32_t w) {
    constexpr uint32_t kOnes = 0x01010101u, kHigh = 0x80808080u;
    return (w | ((w - kOnes) & ~w)) & kHigh;
}

// The text of a short string under the default decoder: the plain-ASCII test and the
// cache hash in one pass over the same words (the words and their order are those of
// hash_bytes). Null with no exception set when the bytes are not plain ASCII.
QNBT_INLINE PyObject *short_default_text(const char *p, size_t n, bool &plain) {
    auto mix = [](uint64_t h, uint64_t w) {
        h = (h ^ w) * 0xff51afd7ed558ccdull;
        return h ^ (h >> 32);
    };
    uint64_t h = 0x9e3779b97f4a7c15ull ^ n;
    uint64_t bad = 0;
    if (n >= 8) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            const uint64_t w = load_word(p + i);
            bad |= not_plain_word(w);
            h = mix(h, w);
        }
        if (i < n) {
            const uint64_t w = load_word(p + n - 8);
            bad |= not_plain_word(w);
            h = mix(h, w);
        }
    } else if (n >= 4) {
        const uint32_t lo = load_half(p), hi = load_half(p + n - 4);
        bad = not_plain_half(lo) | not_plain_half(hi);
        h = mix(h, (static_cast<uint64_t>(lo) << 32) | hi);
    } else if (n) {
        const unsigned a = static_cast<unsigned char>(p[0]), b = static_cast<unsigned char>(p[n / 2]),
                       c = static_cast<unsigned char>(p[n - 1]);
        // For n <= 3 these three bytes cover the whole text.
        bad = (a - 1u) >= 0x7Fu || (b - 1u) >= 0x7Fu || (c - 1u) >= 0x7Fu;
        h = mix(h, a | b << 8 | c << 16);
    }
    plain = bad == 0;
    if (!plain) return nullptr;
    return cached_ascii(p, n, h ^ (h >> 29));
}

// Modified UTF-8 differs from UTF-8 only in how it writes NUL (C0 80) and the characters
// beyond U+FFFF (a surrogate pair, two 3-byte sequences). Bytes with no NUL and no lead
// byte of a 4-byte sequence that CPython's strict UTF-8 decoder accepts hold neither, and
// decode to the same text either way, without a bytes object and a call per string.
// Null with no exception set for anything else (a C0 80, a surrogate, a malformed
// sequence, ...): the decoder itself then decides, error messages included.
PyObject *decode_as_utf8(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (c == 0 || c >= 0xF0) return nullptr;
    }
    PyObject *text = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
    if (!text && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) PyErr_Clear();
    return text;
}

// The decoder refused the string whose length prefix is at `at`. Its UnicodeDecodeError
// becomes a load error placed there; anything else it raises (its own exceptions, a load
// error of a load it ran) propagates as it is.
QNBT_COLD void note_decode_failure(BufferContextObject *b, uint64_t at) {
    if (PyErr_ExceptionMatches(PyExc_UnicodeDecodeError) && !PyErr_ExceptionMatches(NBTLoadError))
        start_error_path(b, at);
    else drop_error_path(b);
}

// The text of the n bytes read_string has just passed, when its fast paths did not
// apply: decode_as_utf8 for the default decoder, else decoder(bytes). Apart, and finding
// the bytes from the cursor, so that the fast paths keep nothing for a refusal.
__attribute__((noinline)) PyObject *decode_text(BufferContextObject *b, PyObject *decoder, uint16_t n) {
    const char *p = b->buf + b->offset - n;
    if (decoder == default_decoder) {
        if (PyObject *text = decode_as_utf8(p, n); text || PyErr_Occurred()) return text;
    }
    Ref raw = Ref::steal(PyBytes_FromStringAndSize(p, n));
    if (!raw) return nullptr;
    PyObject *text = PyObject_CallOneArg(decoder, raw.get());
    if (QNBT_UNLIKELY(!text)) note_decode_failure(b, b->offset - 2 - n);
    return text;
}

PyObject *read_string(BufferContextObject *b, int little_endian, PyObject *decoder) {
    const uint64_t left = b->size - b->offset;
    if (QNBT_UNLIKELY(left < 2)) return raise_end_of_data(b, 2);
    const uint16_t len = load_ordered<uint16_t>(b->buf + b->offset, little_endian);
    if (QNBT_UNLIKELY(left - 2 < len)) {
        b->offset += 2;
        return raise_end_of_data(b, len);
    }
    const char *p = b->buf + b->offset + 2;
    b->offset += 2 + static_cast<uint64_t>(len);
    if (decoder == default_decoder) {
        if (len <= kCachedTextMax) {
            bool plain;
            PyObject *text = short_default_text(p, len, plain);
            if (plain) return text;  // the text, or null with the exception of its allocation
        } else if (is_plain_ascii(p, len)) {
            return new_ascii(p, len);
        }
    } else if (decoder == utf8_decoder) {
        if (len <= kCachedTextMax) {
            bool plain;
            PyObject *text = short_default_text(p, len, plain);
            if (plain) return text;  // ASCII: the same text under either codec
        }
        return PyUnicode_DecodeUTF8(p, len, "surrogateescape");
    }
    return decode_text(b, decoder, len);
}

// ---------------------------------------------------------------------------
// Writing

int write_byte(int8_t v, OutBuffer *out) { return out->append_ordered<int8_t>(v, 0); }

QNBT_COLD int raise_string_too_long(Py_ssize_t n) {
    PyErr_Format(PyExc_OverflowError, "string of %zd encoded bytes is too long for NBT (at most 65535)", n);
    return -1;
}

int write_encoded(const char *p, Py_ssize_t n, OutBuffer *out, int little_endian) {
    if (n > 0xFFFF) return raise_string_too_long(n);
    char *dst = out->extend(2 + static_cast<size_t>(n));
    if (!dst) return -1;
    store_ordered<uint16_t>(dst, static_cast<uint16_t>(n), little_endian);
    if (n) std::memcpy(dst + 2, p, static_cast<size_t>(n));
    return 0;
}

int write_string(PyObject *text, OutBuffer *out, int little_endian, PyObject *encoder) {
    // An ASCII str without NUL encodes to its own bytes under MUTF-8.
    if (encoder == default_encoder && PyUnicode_Check(text) && PyUnicode_IS_COMPACT_ASCII(text)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        const char *p = static_cast<const char *>(PyUnicode_DATA(text));
        if (!std::memchr(p, 0, static_cast<size_t>(n))) return write_encoded(p, n, out, little_endian);
    }
    if (encoder == utf8_encoder && PyUnicode_Check(text) && PyUnicode_IS_COMPACT_ASCII(text))
        return write_encoded(static_cast<const char *>(PyUnicode_DATA(text)), PyUnicode_GET_LENGTH(text), out,
                             little_endian);
    Ref raw = Ref::steal(PyObject_CallOneArg(encoder, text));
    if (!raw) return -1;
    if (!PyBytes_Check(raw.get())) {
        raise_expected("bytes", raw.get());
        return -1;
    }
    return write_encoded(PyBytes_AS_STRING(raw.get()), PyBytes_GET_SIZE(raw.get()), out, little_endian);
}

int write_float(float v, OutBuffer *out, int little_endian) { return out->append_ordered(v, little_endian); }
int write_double(double v, OutBuffer *out, int little_endian) { return out->append_ordered(v, little_endian); }

int to_little_endian(void *address, int count, int little_endian) {
    if (!needs_swap(little_endian)) return 0;
    switch (count) {
    case 1: return 0;
    case 2: byteswap_array<uint16_t>(address, 1); return 0;
    case 4: byteswap_array<uint32_t>(address, 1); return 0;
    case 8: byteswap_array<uint64_t>(address, 1); return 0;
    default: PyErr_Format(PyExc_ValueError, "to_little_endian(): unsupported width %d", count); return -1;
    }
}

// ---------------------------------------------------------------------------
// BufferContext

PyObject *BufferContext_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyObject *data;
    static const char *kwlist[] = {"data", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:BufferContext", const_cast<char **>(kwlist), &data))
        return nullptr;
    if (!PyBytes_Check(data)) return raise_arg_type("data", "bytes", data);
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    BufferContextObject *b = as_buffer(self.get());
    b->data = Py_NewRef(data);
    b->buf = PyBytes_AS_STRING(data);
    b->size = static_cast<uint64_t>(PyBytes_GET_SIZE(data));
    b->offset = 0;
    return self.release();
}

void BufferContext_dealloc(PyObject *op) {
    PyTypeObject *type = Py_TYPE(op);
    Py_CLEAR(as_buffer(op)->data);
    Py_CLEAR(as_buffer(op)->error_path);
    type->tp_free(op);
    Py_DECREF(type);
}

PyObject *BufferContext_get_offset(PyObject *op, void *) {
    return PyLong_FromUnsignedLongLong(as_buffer(op)->offset);
}
PyObject *BufferContext_get_size(PyObject *op, void *) { return PyLong_FromUnsignedLongLong(as_buffer(op)->size); }
PyObject *BufferContext_get_data(PyObject *op, void *) { return Py_NewRef(as_buffer(op)->data); }

PyDoc_STRVAR(BufferContext_doc,
             "BufferContext(data)\n--\n\n"
             "A read cursor over one bytes object: the bytes, their size and the read offset.");

PyMethodDef BufferContext_methods[] = {
    {"__reduce__", reduce_refused, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef BufferContext_getset[] = {
    {"offset", BufferContext_get_offset, nullptr, "Number of bytes consumed so far.", nullptr},
    {"size", BufferContext_get_size, nullptr, "Number of bytes in the buffer.", nullptr},
    {"data", BufferContext_get_data, nullptr, "The bytes object being read.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot BufferContext_slots[] = {
    {Py_tp_new, fn_ptr(BufferContext_new)},
    {Py_tp_dealloc, fn_ptr(BufferContext_dealloc)},
    {Py_tp_methods, BufferContext_methods},
    {Py_tp_getset, BufferContext_getset},
    {Py_tp_doc, const_cast<char *>(BufferContext_doc)},
    {0, nullptr},
};

// clang-format off
PyType_Spec BufferContext_spec = {
    "quorin_nbt._util.BufferContext", sizeof(BufferContextObject), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, BufferContext_slots,
};
// clang-format on

// ---------------------------------------------------------------------------
// primitive_conversion

PyObject *primitive_conversion(PyObject *, PyObject *o) {
    if (!AbstractBaseTag_Type) {  // _value imports _util, so it is looked up lazily
        Ref value = Ref::steal(import_sibling("_value"));
        if (!value) return nullptr;
        AbstractBaseTag_Type = PyObject_GetAttrString(value.get(), "AbstractBaseTag");
        if (!AbstractBaseTag_Type) return nullptr;
    }
    int is_tag = PyObject_IsInstance(o, AbstractBaseTag_Type);
    if (is_tag < 0) return nullptr;
    if (is_tag) return PyObject_GetAttr(o, str_py_data);
    return Py_NewRef(o);
}

PyDoc_STRVAR(primitive_conversion_doc,
             "primitive_conversion(obj, /)\n--\n\n"
             "Return obj.py_data when obj is a tag, otherwise obj itself.");

// UTF-8 with surrogateescape: every byte string decodes, and encodes back to itself.
PyObject *utf8_decode(PyObject *, PyObject *data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) return nullptr;
    PyObject *text = PyUnicode_DecodeUTF8(static_cast<const char *>(view.buf), view.len, "surrogateescape");
    PyBuffer_Release(&view);
    return text;
}

PyObject *utf8_encode(PyObject *, PyObject *text) {
    if (!PyUnicode_Check(text)) return raise_expected("str", text);
    return PyUnicode_AsEncodedString(text, "utf-8", "surrogateescape");
}

PyDoc_STRVAR(utf8_decoder_doc,
             "utf8_decoder(data, /)\n--\n\n"
             "Decode NBT string bytes as UTF-8, bytes that are not UTF-8 kept as lone surrogates\n"
             "(surrogateescape), so any bytes load and save back unchanged. The string codec of\n"
             "Bedrock files; pass it as string_decoder.");
PyDoc_STRVAR(utf8_encoder_doc,
             "utf8_encoder(text, /)\n--\n\n"
             "Encode a str as UTF-8, turning the lone surrogates utf8_decoder made back into\n"
             "their bytes (surrogateescape). Pass it as string_encoder.");

PyMethodDef util_functions[] = {
    {"primitive_conversion", primitive_conversion, METH_O, primitive_conversion_doc},
    {"utf8_decoder", utf8_decode, METH_O, utf8_decoder_doc},
    {"utf8_encoder", utf8_encode, METH_O, utf8_encoder_doc},
    {nullptr, nullptr, 0, nullptr},
};

int util_exec(PyObject *module) {
    if (publish_exports(module, {QNBT_EXPORTS(QNBT_UTIL_API)}) < 0) return -1;
    if (intern(str_py_data, "py_data") < 0) return -1;

    BufferContext_Type =
        reinterpret_cast<PyTypeObject *>(PyType_FromModuleAndSpec(module, &BufferContext_spec, nullptr));
    if (!BufferContext_Type || PyModule_AddObjectRef(module, "BufferContext", type_obj(BufferContext_Type)) < 0)
        return -1;

    Ref errors = Ref::steal(import_sibling("_errors"));
    if (!errors) return -1;
    NBTLoadError = PyObject_GetAttrString(errors.get(), "NBTLoadError");
    if (!NBTLoadError) return -1;

    Ref mutf8 = Ref::steal(PyImport_ImportModule("mutf8"));
    if (!mutf8) return -1;
    default_decoder = PyObject_GetAttrString(mutf8.get(), "decode_modified_utf8");
    default_encoder = PyObject_GetAttrString(mutf8.get(), "encode_modified_utf8");
    if (!default_decoder || !default_encoder) return -1;
    Py_XSETREF(utf8_decoder, PyObject_GetAttrString(module, "utf8_decoder"));
    Py_XSETREF(utf8_encoder, PyObject_GetAttrString(module, "utf8_encoder"));
    return utf8_decoder && utf8_encoder ? 0 : -1;
}

PyModuleDef_Slot util_slots[] = {QNBT_MODULE_SLOTS(util_exec)};

// clang-format off
PyModuleDef util_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._util",
    "The read cursor, output buffer and binary read/write primitives.", 0,
    util_functions, util_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__util() { return PyModuleDef_Init(&qnbt::util_module); }
