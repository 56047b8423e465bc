// SNBT output shared by the tag modules: TextWriter, one growing text buffer a whole
// print appends to, the SNBT escape rule, and the signatures of the append entries the
// tag modules export for the containers.
#pragma once
#include "_common.hpp"

namespace qnbt {

// The SNBT escape of a text: a backslash before every \ and every ".
template <class C> QNBT_INLINE bool needs_escape(C c) noexcept { return c == C('\\') || c == C('"'); }

template <class C> Py_ssize_t count_escapes(const C *s, Py_ssize_t n) noexcept {
    Py_ssize_t extra = 0;
    for (Py_ssize_t i = 0; i < n; ++i) extra += static_cast<Py_ssize_t>(needs_escape(s[i]));
    return extra;
}

// Writes s[0..n) to d, widening C to D, with a backslash before every \ and " when
// `extra` (the count_escapes of s) is not 0. Returns the end of what was written.
template <class C, class D> D *copy_escaped(const C *s, Py_ssize_t n, Py_ssize_t extra, D *d) noexcept {
    if (extra == 0) {
        if constexpr (sizeof(C) == sizeof(D)) {
            if (n) std::memcpy(d, s, static_cast<size_t>(n) * sizeof(C));
            return d + n;
        } else {
            for (Py_ssize_t i = 0; i < n; ++i) d[i] = static_cast<D>(s[i]);
            return d + n;
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        C c = s[i];
        if (needs_escape(c)) *d++ = D('\\');
        *d++ = static_cast<D>(c);
    }
    return d;
}

// Copies n <= 64 bytes with a few fixed-size moves (overlapping at the end) instead of a
// memcpy call: most texts a print copies are keys and names of a few bytes.
QNBT_INLINE void copy_short(char *d, const char *s, size_t n) noexcept {
    if (n >= 16) {
        for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(d + i, s + i, 16);
        std::memcpy(d + n - 16, s + n - 16, 16);
    } else if (n >= 8) {
        std::memcpy(d, s, 8);
        std::memcpy(d + n - 8, s + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(d, s, 4);
        std::memcpy(d + n - 4, s + n - 4, 4);
    } else if (n) {
        d[0] = s[0];
        d[n / 2] = s[n / 2];
        d[n - 1] = s[n - 1];
    }
}

// A growing text of 1, 2 or 4 bytes per character (the narrowest the text written so
// far needs, as CPython stores str), turned into one str at the end. Every write returns
// 0, or -1 with MemoryError; nothing is written then.
class TextWriter {
public:
    TextWriter() noexcept = default;
    TextWriter(const TextWriter &) = delete;
    TextWriter &operator=(const TextWriter &) = delete;
    ~TextWriter() {
        PyMem_Free(m_data);
        for (MemoSlot &m : m_memo) Py_XDECREF(m.text);
        Py_XDECREF(m_unit);
    }

    // ASCII text (every byte below 0x80).
    QNBT_INLINE int write_ascii(const char *s, Py_ssize_t n) noexcept {
        if (QNBT_UNLIKELY(m_cap - m_len < n) && grow(n) < 0) return -1;
        if (QNBT_LIKELY(m_kind == 1)) {
            std::memcpy(m_data + m_len, s, static_cast<size_t>(n));
            m_len += n;
            return 0;
        }
        put(reinterpret_cast<const Py_UCS1 *>(s), n, 0);
        return 0;
    }
    QNBT_INLINE int write_char(char c) noexcept { return write_ascii(&c, 1); }
    template <size_t N> QNBT_INLINE int write_literal(const char (&s)[N]) noexcept {
        return write_ascii(s, static_cast<Py_ssize_t>(N - 1));
    }

    // Any str (a subclass is written as its characters).
    QNBT_INLINE int write_str(PyObject *s) noexcept {
        if (QNBT_LIKELY(PyUnicode_IS_COMPACT_ASCII(s))) {
            const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
            const char *src = static_cast<const char *>(PyUnicode_DATA(s));
            if (QNBT_LIKELY(m_kind == 1 && n <= kShort && m_cap - m_len >= kShort)) {
                copy_short(m_data + m_len, src, static_cast<size_t>(n));
                m_len += n;
                return 0;
            }
            return write_ascii(src, n);
        }
        return write_any_str(s);
    }

    // `s` escaped between double quotes: "say \"hi\"".
    QNBT_INLINE int write_quoted(PyObject *s) noexcept {
        if (QNBT_LIKELY(PyUnicode_IS_COMPACT_ASCII(s))) {
            const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
            if (QNBT_LIKELY(m_kind == 1 && n <= kShort && m_cap - m_len >= 2 * kShort + 2)) {
                const char *src = static_cast<const char *>(PyUnicode_DATA(s));
                char *d = m_data + m_len;
                *d++ = '"';
                int memo = memo_get(s);
                if (memo >= 0 && (memo & (kMemoEscapeKnown | kMemoEscapes)) == kMemoEscapeKnown) {
                    copy_short(d, src, static_cast<size_t>(n));
                    d += n;
                } else {
                    // One pass with room for the worst case: every character escaped.
                    char *start = d;
                    for (Py_ssize_t i = 0; i < n; ++i) {
                        char c = src[i];
                        if (QNBT_UNLIKELY(needs_escape(c))) *d++ = '\\';
                        *d++ = c;
                    }
                    memo_set(s, (memo < 0 ? 0 : memo) | kMemoEscapeKnown | (d - start != n ? kMemoEscapes : 0));
                }
                *d++ = '"';
                m_len = d - m_data;
                return 0;
            }
        }
        return write_any_quoted(s);
    }

    // A memo of one small value per str object for the length of a print, for facts that
    // take a scan to learn. Bits kMemoEscapeKnown and kMemoEscapes are the writer's own
    // (whether the text needs escaping); callers may use bits 2 to 7. Each slot holds a
    // strong reference, so no other text can take a cached address while the print runs.
    static constexpr int kMemoEscapeKnown = 1, kMemoEscapes = 2;
    QNBT_INLINE int memo_get(PyObject *s) const noexcept {
        const MemoSlot &m = m_memo[memo_index(s)];
        return m.text == s ? m.value : -1;
    }
    QNBT_INLINE void memo_set(PyObject *s, int value) noexcept {
        MemoSlot &m = m_memo[memo_index(s)];
        if (m.text != s) Py_XSETREF(m.text, Py_NewRef(s));  // a str's release runs no code
        m.value = static_cast<unsigned char>(value);
    }

    // `unit` (a str) written `count` times; nothing for count <= 0. An ASCII unit is kept
    // repeated in a buffer, so an indentation is one copy.
    QNBT_INLINE int write_repeated(PyObject *unit, Py_ssize_t count) noexcept {
        if (QNBT_LIKELY(unit == m_unit && m_kind == 1 && count >= 0 && count <= m_unit_count)) {
            const Py_ssize_t total = m_unit_len * count;
            if (QNBT_UNLIKELY(m_cap - m_len < total) && grow(total) < 0) return -1;
            if (total <= kShort) copy_short(m_data + m_len, m_unit_text, static_cast<size_t>(total));
            else std::memcpy(m_data + m_len, m_unit_text, static_cast<size_t>(total));
            m_len += total;
            return 0;
        }
        if (unit != m_unit && PyUnicode_IS_COMPACT_ASCII(unit) && PyUnicode_GET_LENGTH(unit) > 0 &&
            PyUnicode_GET_LENGTH(unit) <= static_cast<Py_ssize_t>(sizeof m_unit_text)) {
            keep_unit(unit);
            return write_repeated(unit, count);
        }
        return write_any_repeated(unit, count);
    }

    // Counts the children printed through their own slots, which may run Python code: a
    // container holding a snapshot of its children rereads them once this has changed.
    void note_python_call() noexcept { ++m_python_calls; }
    uint64_t python_calls() const noexcept { return m_python_calls; }

    // The text written so far as a new str (the writer is left empty), or null.
    PyObject *finish() noexcept {
        PyObject *res = PyUnicode_New(m_len, m_maxchar);
        if (!res) return nullptr;
        if (m_len) std::memcpy(PyUnicode_DATA(res), m_data, static_cast<size_t>(m_len) * static_cast<size_t>(m_kind));
        PyMem_Free(m_data);
        m_data = nullptr;
        m_len = m_cap = 0;
        m_kind = 1;
        m_maxchar = 127;
        return res;
    }

private:
    static constexpr Py_ssize_t kShort = 64;  // ASCII texts up to this long are copied inline

    struct MemoSlot {
        PyObject *text;  // strong reference, or null
        unsigned char value;
    };
    static constexpr size_t kMemoSlots = 64;
    static size_t memo_index(PyObject *s) noexcept {
        return (reinterpret_cast<uintptr_t>(s) >> 4) % kMemoSlots;  // objects are 16-byte aligned
    }

    int write_any_str(PyObject *s) noexcept {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(s) < 0) return -1;  // legacy strings of the deprecated API
#endif
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        if (prepare(s, n) < 0) return -1;
        put_str(s, n, 0);
        return 0;
    }

    int write_any_quoted(PyObject *s) noexcept {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(s) < 0) return -1;
#endif
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        const void *src = PyUnicode_DATA(s);
        Py_ssize_t extra;
        switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: extra = count_escapes(static_cast<const Py_UCS1 *>(src), n); break;
        case PyUnicode_2BYTE_KIND: extra = count_escapes(static_cast<const Py_UCS2 *>(src), n); break;
        default: extra = count_escapes(static_cast<const Py_UCS4 *>(src), n); break;
        }
        if (n > PY_SSIZE_T_MAX / 4 - 2 - extra) {
            PyErr_NoMemory();
            return -1;
        }
        if (prepare(s, n + extra + 2) < 0) return -1;
        put_char('"');
        put_str(s, n, extra);
        put_char('"');
        return 0;
    }

    // Fills m_unit_text with the ASCII `unit` repeated as often as it fits.
    QNBT_COLD void keep_unit(PyObject *unit) noexcept {
        Py_XSETREF(m_unit, Py_NewRef(unit));  // a str's release runs no code
        m_unit_len = PyUnicode_GET_LENGTH(unit);
        m_unit_count = static_cast<Py_ssize_t>(sizeof m_unit_text) / m_unit_len;
        const char *src = static_cast<const char *>(PyUnicode_DATA(unit));
        for (Py_ssize_t i = 0; i < m_unit_count; ++i)
            std::memcpy(m_unit_text + i * m_unit_len, src, static_cast<size_t>(m_unit_len));
    }

    int write_any_repeated(PyObject *unit, Py_ssize_t count) noexcept {
        if (count <= 0) return 0;
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(unit) < 0) return -1;
#endif
        const Py_ssize_t n = PyUnicode_GET_LENGTH(unit);
        if (n == 0) return 0;
        if (count > PY_SSIZE_T_MAX / 4 / n) {
            PyErr_NoMemory();
            return -1;
        }
        if (prepare(unit, n * count) < 0) return -1;
        for (Py_ssize_t i = 0; i < count; ++i) put_str(unit, n, 0);
        return 0;
    }

    // Room for `n` more characters of `s`'s width: widens the buffer first when `s` holds
    // characters the buffer's width cannot.
    int prepare(PyObject *s, Py_ssize_t n) noexcept {
        Py_UCS4 maxchar = PyUnicode_MAX_CHAR_VALUE(s);
        if (maxchar > m_maxchar && raise_maxchar(maxchar) < 0) return -1;
        if (m_cap - m_len < n && grow(n) < 0) return -1;
        return 0;
    }

    void put_char(char c) noexcept {
        switch (m_kind) {
        case 1: m_data[m_len] = c; break;
        case 2: reinterpret_cast<Py_UCS2 *>(m_data)[m_len] = static_cast<Py_UCS2>(c); break;
        default: reinterpret_cast<Py_UCS4 *>(m_data)[m_len] = static_cast<Py_UCS4>(c); break;
        }
        ++m_len;
    }

    // Appends the n characters of `s` (escaped when extra > 0) into room already prepared.
    void put_str(PyObject *s, Py_ssize_t n, Py_ssize_t extra) noexcept {
        const void *src = PyUnicode_DATA(s);
        switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: put(static_cast<const Py_UCS1 *>(src), n, extra); break;
        case PyUnicode_2BYTE_KIND: put(static_cast<const Py_UCS2 *>(src), n, extra); break;
        default: put(static_cast<const Py_UCS4 *>(src), n, extra); break;
        }
    }

    // Appends s[0..n) into room already prepared; the buffer is at least as wide as C.
    template <class C> void put(const C *s, Py_ssize_t n, Py_ssize_t extra) noexcept {
        switch (m_kind) {
        case 1:
            if constexpr (sizeof(C) == 1) m_len = copy_escaped(s, n, extra, m_data_as<Py_UCS1>() + m_len) - m_data_as<Py_UCS1>();
            break;
        case 2:
            if constexpr (sizeof(C) <= 2) m_len = copy_escaped(s, n, extra, m_data_as<Py_UCS2>() + m_len) - m_data_as<Py_UCS2>();
            break;
        default:
            m_len = copy_escaped(s, n, extra, m_data_as<Py_UCS4>() + m_len) - m_data_as<Py_UCS4>();
            break;
        }
    }
    template <class D> D *m_data_as() noexcept { return reinterpret_cast<D *>(m_data); }

    static int kind_for(Py_UCS4 maxchar) noexcept { return maxchar < 256 ? 1 : maxchar < 65536 ? 2 : 4; }

    // Room for `extra` more characters (x1.5, overflow-checked).
    QNBT_COLD int grow(Py_ssize_t extra) noexcept {
        const Py_ssize_t limit = PY_SSIZE_T_MAX / 4;
        if (extra > limit - m_len) {
            PyErr_NoMemory();
            return -1;
        }
        const Py_ssize_t need = m_len + extra;
        Py_ssize_t cap = m_cap < 1024 ? 1024 : m_cap;
        while (cap < need) cap = cap > limit / 3 * 2 ? need : cap + cap / 2;
        char *p = static_cast<char *>(PyMem_Realloc(m_data, static_cast<size_t>(cap) * static_cast<size_t>(m_kind)));
        if (!p) {
            PyErr_NoMemory();
            return -1;
        }
        m_data = p;
        m_cap = cap;
        return 0;
    }

    // Records a wider character class; converts the buffer when its width changes.
    QNBT_COLD int raise_maxchar(Py_UCS4 maxchar) noexcept {
        const int kind = kind_for(maxchar);
        if (kind != m_kind) {
            const Py_ssize_t cap = m_cap < 1024 ? 1024 : m_cap;
            char *p = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(cap) * static_cast<size_t>(kind)));
            if (!p) {
                PyErr_NoMemory();
                return -1;
            }
            for (Py_ssize_t i = 0; i < m_len; ++i) {
                Py_UCS4 c = m_kind == 1 ? m_data_as<Py_UCS1>()[i] : m_data_as<Py_UCS2>()[i];
                if (kind == 2) reinterpret_cast<Py_UCS2 *>(p)[i] = static_cast<Py_UCS2>(c);
                else reinterpret_cast<Py_UCS4 *>(p)[i] = c;
            }
            PyMem_Free(m_data);
            m_data = p;
            m_cap = cap;
            m_kind = kind;
        }
        m_maxchar = maxchar;
        return 0;
    }

    char *m_data = nullptr;  // PyMem block of m_cap characters of m_kind bytes each
    Py_ssize_t m_len = 0;    // characters written
    Py_ssize_t m_cap = 0;
    int m_kind = 1;
    Py_UCS4 m_maxchar = 127;  // 127, 255, 65535 or 0x10FFFF: the class of the widest character
    uint64_t m_python_calls = 0;
    MemoSlot m_memo[kMemoSlots] = {};
    PyObject *m_unit = nullptr;  // strong reference: the ASCII unit m_unit_text repeats
    Py_ssize_t m_unit_len = 0, m_unit_count = 0;
    char m_unit_text[256];
};

// append_snbt: appends the compact SNBT text of `tag`, an instance of exactly one of
// the exporting module's classes, to `w`. 0, or -1 with an exception set (the text
// written before a failure is left in `w`).
inline constexpr char kAppendSnbtSig[] = "int (PyObject *, TextWriter *)";
using AppendSnbtFn = int(PyObject *tag, TextWriter *w);

// append_pretty_snbt (containers only): the indented SNBT text of `tag` at nesting
// `depth` with the indentation unit `unit` (a str), without the lead; what the
// container's _pretty_to_snbt slot gives with leading_indent false.
inline constexpr char kAppendPrettySnbtSig[] = "int (PyObject *, TextWriter *, PyObject *, int)";
using AppendPrettySnbtFn = int(PyObject *tag, TextWriter *w, PyObject *unit, int depth);

}  // namespace qnbt
