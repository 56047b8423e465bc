// SNBT output shared by the tag modules: TextWriter, one growing text buffer a whole
// print appends to, the SNBT escape rule, and the signatures of the append entries the
// tag modules export for the containers.
#pragma once
#include "_common.hpp"

#include <array>

namespace qnbt {

// The SNBT word class [A-Za-z0-9._+-]: the reader takes an unquoted word as a run of
// these, and the printer writes a key without quotes exactly when it is a non-empty run
// of them (NON_QUOTED_KEY is compiled from kWordPattern).
inline constexpr char kWordPattern[] = "[A-Za-z0-9._+-]+";
inline constexpr std::array<bool, 256> kWordChar = [] {
    std::array<bool, 256> t{};
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (char c : {'.', '_', '+', '-'}) t[static_cast<unsigned char>(c)] = true;
    return t;
}();
template <class C> QNBT_INLINE bool is_word_char(C c) noexcept {
    if constexpr (sizeof(C) == 1) return kWordChar[static_cast<unsigned char>(c)];
    else return c < 128 && kWordChar[c];
}

// Whether the str `key` is printed without quotes.
inline bool is_bare_key(PyObject *key) noexcept {
    Py_ssize_t n = PyUnicode_GET_LENGTH(key);
    if (n == 0 || !PyUnicode_IS_ASCII(key)) return false;
    const unsigned char *p = PyUnicode_1BYTE_DATA(key);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!kWordChar[p[i]]) return false;
    return true;
}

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

// Decimal digits: "00" to "99", two at a time.
inline constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The number of decimal digits of u: from its bit length (1233 / 4096 is just above
// log10(2)), corrected by one comparison with the smallest value of that many digits
// (0 for one digit, so 0 itself has one).
// clang-format off
inline constexpr uint64_t kPowersOf10[20] = {
    0ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull, 100000000ull, 1000000000ull,
    10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull, 100000000000000ull,
    1000000000000000ull, 10000000000000000ull, 100000000000000000ull, 1000000000000000000ull,
    10000000000000000000ull};
// clang-format on
QNBT_INLINE int decimal_length(uint64_t u) noexcept {
    const int t = (std::bit_width(u | 1) * 1233) >> 12;
    return t + 1 - static_cast<int>(u < kPowersOf10[t]);
}

// The decimal digits of u at d, which has room for 20; returns their end. Counts the
// digits first, then fills two at a time from the end, so no digit is moved twice.
template <class U> QNBT_INLINE char *write_unsigned(char *d, U u) noexcept {
    static_assert(std::is_unsigned_v<U> && sizeof(U) <= 8);
    char *end = d + decimal_length(u), *q = end;
    while (u >= 100) {
        q -= 2;
        std::memcpy(q, kDigitPairs + (u % 100) * 2, 2);
        u /= 100;
    }
    if (u >= 10) {
        q -= 2;
        std::memcpy(q, kDigitPairs + u * 2, 2);
    } else {
        *--q = static_cast<char>('0' + u);
    }
    return end;
}

// The decimal text of v (a sign, then the digits) at d, which has room for 20; returns
// its end. What std::to_chars writes.
template <class T> QNBT_INLINE char *write_decimal(char *d, T v) noexcept {
    static_assert(std::is_signed_v<T> && sizeof(T) <= 8);
    using U = std::conditional_t<(sizeof(T) <= 4), uint32_t, uint64_t>;
    U u = static_cast<U>(v);
    if (v < 0) {
        *d++ = '-';
        u = U(0) - u;
    }
    return write_unsigned(d, u);
}

// True when one of s[0..n) (n <= 64) is \ or ": eight bytes at a time, each word tested
// for a byte equal to either (a zero byte of word ^ pattern).
QNBT_INLINE bool has_escape_short(const char *s, size_t n) noexcept {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto hits = [](uint64_t x) {
        const uint64_t q = x ^ (ones * '"'), b = x ^ (ones * '\\');
        return ((q - ones) & ~q & highs) | ((b - ones) & ~b & highs);
    };
    if (n >= 8) {
        uint64_t acc = 0, x;
        for (size_t i = 0; i + 8 < n; i += 8) {
            std::memcpy(&x, s + i, 8);
            acc |= hits(x);
        }
        std::memcpy(&x, s + n - 8, 8);  // the last eight, overlapping
        return (acc | hits(x)) != 0;
    }
    if (n >= 4) {
        uint32_t lo, hi;
        std::memcpy(&lo, s, 4);
        std::memcpy(&hi, s + n - 4, 4);
        return hits(lo | static_cast<uint64_t>(hi) << 32) != 0;
    }
    for (size_t i = 0; i < n; ++i)
        if (needs_escape(s[i])) return true;
    return false;
}

// A growing text that becomes one str at the end. Characters up to U+00FF go into one
// byte buffer; a str with wider characters (rare in NBT) is kept by reference at its
// position and merged in by finish(), so the hot paths only ever copy bytes. Every write
// returns 0, or -1 with MemoryError.
class TextWriter {
public:
    TextWriter() noexcept = default;
    TextWriter(const TextWriter &) = delete;
    TextWriter &operator=(const TextWriter &) = delete;
    ~TextWriter() {
        Py_XDECREF(m_buffer);
        for (Py_ssize_t i = 0; i < m_ninserts; ++i) Py_DECREF(m_inserts[i].text);
        PyMem_Free(m_inserts);
        if (m_memo) {
            for (size_t i = 0; i < kMemoSlots; ++i) Py_XDECREF(m_memo[i].text);
            PyMem_Free(m_memo);
        }
        Py_XDECREF(m_unit);
    }

    // ASCII text (every byte below 0x80).
    QNBT_INLINE int write_ascii(const char *s, Py_ssize_t n) noexcept {
        if (QNBT_UNLIKELY(m_cap - m_len < n) && grow(n) < 0) return -1;
        std::memcpy(m_data + m_len, s, static_cast<size_t>(n));
        m_len += n;
        return 0;
    }
    QNBT_INLINE int write_char(char c) noexcept {
        if (QNBT_UNLIKELY(m_cap == m_len) && grow(1) < 0) return -1;
        m_data[m_len++] = c;
        return 0;
    }
    template <size_t N> QNBT_INLINE int write_literal(const char (&s)[N]) noexcept {
        return write_ascii(s, static_cast<Py_ssize_t>(N - 1));
    }

    // Room for n more bytes, at the returned address (null with MemoryError); the caller
    // writes up to n bytes there and passes their end to commit(). Any other write may
    // move the buffer.
    QNBT_INLINE char *reserve(Py_ssize_t n) noexcept {
        if (QNBT_UNLIKELY(m_cap - m_len < n) && grow(n) < 0) return nullptr;
        return m_data + m_len;
    }
    QNBT_INLINE void commit(char *end) noexcept { m_len = end - m_data; }

    // Any str (a subclass is written as its characters).
    QNBT_INLINE int write_str(PyObject *s) noexcept {
        if (QNBT_LIKELY(PyUnicode_IS_COMPACT_ASCII(s))) {
            const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
            const char *src = static_cast<const char *>(PyUnicode_DATA(s));
            if (QNBT_LIKELY(n <= kShort && m_cap - m_len >= kShort)) {
                copy_short(m_data + m_len, src, static_cast<size_t>(n));
                m_len += n;
                return 0;
            }
            return write_ascii(src, n);
        }
        return write_any(s, 1, false);
    }

    // `s` escaped between double quotes: "say \"hi\"". With `recurring` (keys, which a
    // document repeats as the same objects) whether it needs escaping is remembered.
    QNBT_INLINE int write_quoted(PyObject *s, bool recurring = false) noexcept {
        if (QNBT_LIKELY(PyUnicode_IS_COMPACT_ASCII(s))) {
            const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
            if (QNBT_LIKELY(n <= kShort && m_cap - m_len >= 2 * kShort + 2)) {
                const char *src = static_cast<const char *>(PyUnicode_DATA(s));
                char *d = m_data + m_len;
                *d++ = '"';
                int memo = recurring ? memo_get(s) : -1;
                bool escapes;
                if (memo >= 0 && (memo & kMemoEscapeKnown)) {
                    escapes = memo & kMemoEscapes;
                } else {
                    escapes = has_escape_short(src, static_cast<size_t>(n));
                    if (recurring)
                        memo_set(s, (memo < 0 ? 0 : memo) | kMemoEscapeKnown | (escapes ? kMemoEscapes : 0));
                }
                if (QNBT_LIKELY(!escapes)) {
                    copy_short(d, src, static_cast<size_t>(n));
                    d += n;
                } else {
                    for (Py_ssize_t i = 0; i < n; ++i) {  // room for every character escaped
                        char c = src[i];
                        if (needs_escape(c)) *d++ = '\\';
                        *d++ = c;
                    }
                }
                *d++ = '"';
                m_len = d - m_data;
                return 0;
            }
        }
        if (write_char('"') < 0 || write_any(s, 1, true) < 0) return -1;
        return write_char('"');
    }

    // `unit` (a str) written `count` times; nothing for count <= 0. An ASCII unit is kept
    // repeated in a buffer, so an indentation is one copy.
    QNBT_INLINE int write_repeated(PyObject *unit, Py_ssize_t count) noexcept {
        if (QNBT_LIKELY(unit == m_unit || keep_unit(unit)) && count >= 0 && count <= m_unit_count) {
            const Py_ssize_t total = m_unit_len * count;
            if (QNBT_UNLIKELY(m_cap - m_len < total) && grow(total) < 0) return -1;
            if (total <= kShort) copy_short(m_data + m_len, m_unit_text, static_cast<size_t>(total));
            else std::memcpy(m_data + m_len, m_unit_text, static_cast<size_t>(total));
            m_len += total;
            return 0;
        }
        if (count <= 0) return 0;
        return write_any(unit, count, false);
    }

    // A memo of one small value per str object for the length of a print, for facts that
    // take a scan to learn. Bits kMemoEscapeKnown and kMemoEscapes are the writer's own
    // (whether the text needs escaping); callers may use bits 2 to 7. Each slot holds a
    // strong reference, so no other text can take a cached address while the print runs.
    static constexpr int kMemoEscapeKnown = 1, kMemoEscapes = 2;
    QNBT_INLINE int memo_get(PyObject *s) const noexcept {
        if (!m_memo) return -1;
        const MemoSlot &m = m_memo[memo_index(s)];
        return m.text == s ? m.value : -1;
    }
    // Remembers `value` for `s` (nothing when the memo cannot be allocated: it only saves time).
    QNBT_INLINE void memo_set(PyObject *s, int value) noexcept {
        if (QNBT_UNLIKELY(!m_memo) &&
            !(m_memo = static_cast<MemoSlot *>(PyMem_Calloc(kMemoSlots, sizeof(MemoSlot)))))
            return;
        MemoSlot &m = m_memo[memo_index(s)];
        if (m.text != s) Py_XSETREF(m.text, Py_NewRef(s));  // a str's release runs no code
        m.value = static_cast<unsigned char>(value);
    }

    // The text is in the game's 1.21.5 grammar (to_snbt(syntax="1.21.5")): the printers of
    // strings, keys, floats and lists of compounds read it; everything else prints alike.
    void set_current_syntax() noexcept { m_current_syntax = true; }
    bool current_syntax() const noexcept { return m_current_syntax; }

    // Counts the children printed through their own slots, which may run Python code: a
    // container holding a snapshot of its children rereads them once this has changed.
    void note_python_call() noexcept { ++m_python_calls; }
    uint64_t python_calls() const noexcept { return m_python_calls; }

    // The text written so far as a new str, or null. Call once.
    PyObject *finish() noexcept {
        if (m_maxchar == 127 && m_ninserts == 0) {
            // ASCII: the buffer is the str; it only needs its final length.
            if (!m_buffer) return PyUnicode_New(0, 127);
            if (PyUnicode_Resize(&m_buffer, m_len) < 0) return nullptr;  // the buffer stays ours then
            m_data = nullptr;
            return std::exchange(m_buffer, nullptr);
        }
        Py_ssize_t total = m_len;
        for (Py_ssize_t i = 0; i < m_ninserts; ++i) total += m_inserts[i].size;
        PyObject *res = PyUnicode_New(total, m_maxchar);
        if (!res) return nullptr;
        switch (PyUnicode_KIND(res)) {
        case PyUnicode_1BYTE_KIND: assemble(static_cast<Py_UCS1 *>(PyUnicode_DATA(res))); break;
        case PyUnicode_2BYTE_KIND: assemble(static_cast<Py_UCS2 *>(PyUnicode_DATA(res))); break;
        default: assemble(static_cast<Py_UCS4 *>(PyUnicode_DATA(res))); break;
        }
        return res;
    }

private:
    static constexpr Py_ssize_t kShort = 64;                  // ASCII texts up to this long are copied inline
    static constexpr Py_ssize_t kLimit = PY_SSIZE_T_MAX / 4;  // characters a print may hold

    // A str of characters above U+00FF, written `repeat` times at byte position `at`,
    // escaped (`extra` backslashes added per copy) when `escape`; `size` is its length in
    // the final text.
    struct Insert {
        Py_ssize_t at;
        PyObject *text;  // strong reference
        Py_ssize_t repeat, extra, size;
        bool escape;
    };

    struct MemoSlot {
        PyObject *text;  // strong reference, or null
        unsigned char value;
    };
    static constexpr size_t kMemoSlots = 256;
    static size_t memo_index(PyObject *s) noexcept {
        return (reinterpret_cast<uintptr_t>(s) >> 4) % kMemoSlots;  // objects are 16-byte aligned
    }

    // Any str written `repeat` (>= 1) times, escaped when `escape`: Latin-1 text into the
    // buffer, wider text as an insert.
    int write_any(PyObject *s, Py_ssize_t repeat, bool escape) noexcept {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(s) < 0) return -1;  // legacy strings of the deprecated API
#endif
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        const void *src = PyUnicode_DATA(s);
        Py_ssize_t extra = 0;
        if (escape) {
            switch (PyUnicode_KIND(s)) {
            case PyUnicode_1BYTE_KIND: extra = count_escapes(static_cast<const Py_UCS1 *>(src), n); break;
            case PyUnicode_2BYTE_KIND: extra = count_escapes(static_cast<const Py_UCS2 *>(src), n); break;
            default: extra = count_escapes(static_cast<const Py_UCS4 *>(src), n); break;
            }
        }
        const Py_ssize_t one = n + extra;  // at most 2 * n, which a str's length allows
        if (one && repeat > (kLimit - m_len - m_inserted) / one) {
            PyErr_NoMemory();
            return -1;
        }
        const Py_ssize_t size = one * repeat;
        Py_UCS4 maxchar = PyUnicode_MAX_CHAR_VALUE(s);
        if (maxchar > m_maxchar) m_maxchar = maxchar;
        if (PyUnicode_KIND(s) == PyUnicode_1BYTE_KIND) {
            if (m_cap - m_len < size && grow(size) < 0) return -1;
            for (Py_ssize_t i = 0; i < repeat; ++i)
                m_len = reinterpret_cast<char *>(copy_escaped(static_cast<const Py_UCS1 *>(src), n, extra,
                                                              reinterpret_cast<Py_UCS1 *>(m_data) + m_len)) -
                        m_data;
            return 0;
        }
        if (m_ninserts == m_inserts_cap) {
            Py_ssize_t cap = m_inserts_cap ? m_inserts_cap * 2 : 8;
            if (static_cast<size_t>(cap) > PY_SSIZE_T_MAX / sizeof(Insert)) return PyErr_NoMemory(), -1;
            auto *p = static_cast<Insert *>(PyMem_Realloc(m_inserts, static_cast<size_t>(cap) * sizeof(Insert)));
            if (!p) return PyErr_NoMemory(), -1;
            m_inserts = p;
            m_inserts_cap = cap;
        }
        m_inserts[m_ninserts++] = Insert{m_len, Py_NewRef(s), repeat, extra, size, escape};
        m_inserted += size;
        return 0;
    }

    // Fills the result: the buffer's bytes widened to D, with the inserts in their places.
    template <class D> void assemble(D *d) noexcept {
        const Py_UCS1 *bytes = reinterpret_cast<const Py_UCS1 *>(m_data);
        Py_ssize_t done = 0;
        for (Py_ssize_t i = 0; i <= m_ninserts; ++i) {
            const Py_ssize_t upto = i < m_ninserts ? m_inserts[i].at : m_len;
            d = copy_escaped(bytes + done, upto - done, 0, d);
            done = upto;
            if (i == m_ninserts) break;
            const Insert &e = m_inserts[i];
            const Py_ssize_t n = PyUnicode_GET_LENGTH(e.text);
            const void *src = PyUnicode_DATA(e.text);
            for (Py_ssize_t r = 0; r < e.repeat; ++r) {
                switch (PyUnicode_KIND(e.text)) {
                case PyUnicode_1BYTE_KIND:
                    d = copy_escaped(static_cast<const Py_UCS1 *>(src), n, e.extra, d);
                    break;
                case PyUnicode_2BYTE_KIND:
                    if constexpr (sizeof(D) >= 2)
                        d = copy_escaped(static_cast<const Py_UCS2 *>(src), n, e.extra, d);
                    break;
                default:
                    if constexpr (sizeof(D) >= 4)
                        d = copy_escaped(static_cast<const Py_UCS4 *>(src), n, e.extra, d);
                    break;
                }
            }
        }
    }

    // Keeps a non-empty ASCII `unit` that fits m_unit_text, repeated as often as it fits;
    // false (and nothing kept) for any other unit.
    QNBT_COLD bool keep_unit(PyObject *unit) noexcept {
        if (!PyUnicode_IS_COMPACT_ASCII(unit) || PyUnicode_GET_LENGTH(unit) == 0 ||
            PyUnicode_GET_LENGTH(unit) > static_cast<Py_ssize_t>(sizeof m_unit_text))
            return false;
        Py_XSETREF(m_unit, Py_NewRef(unit));  // a str's release runs no code
        m_unit_len = PyUnicode_GET_LENGTH(unit);
        m_unit_count = static_cast<Py_ssize_t>(sizeof m_unit_text) / m_unit_len;
        const char *src = static_cast<const char *>(PyUnicode_DATA(unit));
        for (Py_ssize_t i = 0; i < m_unit_count; ++i)
            std::memcpy(m_unit_text + i * m_unit_len, src, static_cast<size_t>(m_unit_len));
        return true;
    }

    // Room for `extra` more bytes (x1.5, overflow-checked).
    QNBT_COLD int grow(Py_ssize_t extra) noexcept {
        if (extra > kLimit - m_len - m_inserted) {
            PyErr_NoMemory();
            return -1;
        }
        const Py_ssize_t need = m_len + extra;
        Py_ssize_t cap = m_cap < 1024 ? 1024 : m_cap;
        while (cap < need) cap = cap > kLimit / 3 * 2 ? need : cap + cap / 2;
        if (!m_buffer) {
            m_buffer = PyUnicode_New(cap, 127);
            if (!m_buffer) return -1;
        } else if (PyUnicode_Resize(&m_buffer, cap) < 0) {  // the buffer is unchanged then
            return -1;
        }
        m_data = static_cast<char *>(PyUnicode_DATA(m_buffer));
        m_cap = cap;
        return 0;
    }

    // The characters up to U+00FF, in the data of a fresh ASCII str of m_cap characters
    // (only ours, so it may be resized and finally becomes the result when all is ASCII;
    // bytes above 0x7F only pass through it to finish's copy).
    PyObject *m_buffer = nullptr;
    char *m_data = nullptr;
    Py_ssize_t m_len = 0;  // bytes written
    Py_ssize_t m_cap = 0;
    Py_UCS4 m_maxchar = 127;      // 127, 255, 65535 or 0x10FFFF: the class of the widest character
    Insert *m_inserts = nullptr;  // in position order
    Py_ssize_t m_ninserts = 0, m_inserts_cap = 0;
    Py_ssize_t m_inserted = 0;  // characters the inserts add
    uint64_t m_python_calls = 0;
    bool m_current_syntax = false;
    MemoSlot *m_memo = nullptr;  // kMemoSlots slots, allocated on the first memo_set
    PyObject *m_unit = nullptr;  // strong reference: the ASCII unit m_unit_text repeats
    Py_ssize_t m_unit_len = 0, m_unit_count = 0;
    char m_unit_text[256];
};

// unit * count into w (count >= 0), failing as the str repetition would.
inline int write_indent(TextWriter &w, PyObject *unit, Py_ssize_t count) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(unit);
    if (n && count > PY_SSIZE_T_MAX / n) {
        PyErr_SetString(PyExc_OverflowError, "repeated string is too long");
        return -1;
    }
    return w.write_repeated(unit, count);
}

// The syntax argument of to_snbt and from_snbt: None (false) or "1.21.5" (true). 0, or -1
// with ValueError naming the accepted values.
inline int snbt_syntax_of(const char *fname, PyObject *value, bool &current) {
    current = value && value != Py_None;
    if (!current || (PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "1.21.5") == 0)) return 0;
    PyErr_Format(PyExc_ValueError, "%s(): syntax must be None or '1.21.5', not %.200R", fname, value);
    return -1;
}

// A string in the game's 1.21.5 form: single quotes when a " comes before any ', else
// double quotes; a backslash before \ and the quote; control characters as \b \t \n \f
// \r or \xNN, surrogates as \uXXXX (the game's text is UTF-16, and a lone one could not
// be encoded otherwise). The reader gives the same str back, except that a high and a low
// surrogate next to each other read back as the one character they make.
inline int write_game_quoted(TextWriter &w, PyObject *s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_UCS4 quote = 0;
    Py_ssize_t escapes = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (!quote && (c == '"' || c == '\'')) quote = c == '"' ? '\'' : '"';
        escapes += c < 0x20 || c == '\\' || c == '"' || c == '\'' || (c >= 0xD800 && c <= 0xDFFF);
    }
    if (!quote) quote = '"';
    if (escapes == 0) {
        if (w.write_char(static_cast<char>(quote)) < 0 || w.write_str(s) < 0) return -1;
        return w.write_char(static_cast<char>(quote));
    }
    if (n > (PY_SSIZE_T_MAX / 4 - 2) / 6) return PyErr_NoMemory(), -1;
    auto *out = static_cast<Py_UCS4 *>(PyMem_Malloc(static_cast<size_t>(n * 6 + 2) * sizeof(Py_UCS4)));
    if (!out) return PyErr_NoMemory(), -1;
    static constexpr char kHex[] = "0123456789abcdef";
    Py_ssize_t k = 0;
    out[k++] = quote;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        const char *letter = c == '\b'   ? "b"
                             : c == '\t' ? "t"
                             : c == '\n' ? "n"
                             : c == '\f' ? "f"
                             : c == '\r' ? "r"
                                         : nullptr;
        if (c == '\\' || c == quote) {
            out[k++] = '\\';
            out[k++] = c;
        } else if (letter) {
            out[k++] = '\\';
            out[k++] = static_cast<Py_UCS4>(*letter);
        } else if (c < 0x20 || (c >= 0xD800 && c <= 0xDFFF)) {
            const int digits = c < 0x20 ? 2 : 4;
            out[k++] = '\\';
            out[k++] = digits == 2 ? 'x' : 'u';
            for (int d = digits - 1; d >= 0; --d) out[k++] = static_cast<Py_UCS4>(kHex[(c >> (4 * d)) & 0xF]);
        } else {
            out[k++] = c;
        }
    }
    out[k++] = quote;
    PyObject *text = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out, k);
    PyMem_Free(out);
    if (!text) return -1;
    const int rc = w.write_str(text);
    Py_DECREF(text);
    return rc;
}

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
