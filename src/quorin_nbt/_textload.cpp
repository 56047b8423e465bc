// _textload: from_snbt, the SNBT parser, and its lexical helpers. The six patterns
// are published as module attributes; the parser scans natively with exactly the
// positions, results and messages those patterns define. Imports the tag classes
// and SNBTParseError; builds tags through the tag modules' native make_* entries, and
// calls a class only where no entry takes the value (an integer numeral that is no
// plain ASCII long long, alone or in an array; a float numeral the native readers
// refuse; a list of elements of a class the package does not know).
#include "_textload.hpp"

#include "_array.hpp"
#include "_compound.hpp"
#include "_const.hpp"
#include "_float.hpp"
#include "_int.hpp"
#include "_list.hpp"
#include "_string.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstring>

namespace qnbt {
namespace {

PyObject *SNBTParseError = nullptr;
PyObject *ByteTag, *ShortTag, *IntTag, *LongTag, *FloatTag, *DoubleTag, *StringTag;
PyObject *ByteArrayTag, *IntArrayTag, *LongArrayTag, *CyCompoundTag, *CyListTag;
// The tag modules' native constructors, which give what the classes and factories below
// give without a Python call: ByteTag(n) .. LongTag(n), FloatTag(x), DoubleTag(x),
// StringTag(text), the array classes, CyCompoundTag.create(d) and CyListTag.create(...).
UtilApi util;  // ascii_text: one str per short ASCII text, shared with the binary reader
IntApi int_api;
FloatApi float_api;
StringApi string_api;
ArrayApi array_api;
ListApi list_api;
CompoundApi compound_api;
PyObject *list_create = nullptr;  // CyListTag.create, for element classes of unknown tag_id
PyObject *str_index, *str_tag_id, *str_backslash_quote, *str_quote, *str_double_backslash, *str_backslash;
PyObject *str_close_brace, *str_close_bracket;

constexpr Py_ssize_t kExcerpt = 10;  // characters of input quoted in a message
constexpr Py_ssize_t kMaxPosition = 0x7FFFFFFF;

// ---------------------------------------------------------------------------
// Errors

// Raises SNBTParseError(message, index=position) without chaining to whatever
// exception the caller may be handling.
QNBT_COLD void raise_parse_error_obj(PyObject *message, Py_ssize_t position, bool with_index) {
    Ref args = Ref::steal(PyTuple_Pack(1, message));
    if (!args) return;
    Ref kwargs;
    if (with_index) {
        Ref pos = Ref::steal(PyLong_FromSsize_t(position));
        kwargs = Ref::steal(PyDict_New());
        if (!pos || !kwargs || PyDict_SetItem(kwargs.get(), str_index, pos.get()) < 0) return;
    }
    Ref exc = Ref::steal(PyObject_Call(SNBTParseError, args.get(), kwargs.get()));
    if (!exc) return;
    PyErr_SetObject(type_obj(Py_TYPE(exc.get())), exc.get());
}

QNBT_COLD PyObject *raise_parse_error(Py_ssize_t position, const char *fmt, ...) {
    va_list va;
    va_start(va, fmt);
    Ref msg = Ref::steal(PyUnicode_FromFormatV(fmt, va));
    va_end(va);
    if (msg) raise_parse_error_obj(msg.get(), position, true);
    return nullptr;
}

QNBT_COLD PyObject *raise_index_error() {
    PyErr_SetString(PyExc_IndexError, "string index out of range");
    return nullptr;
}

// ---------------------------------------------------------------------------
// Long integer numerals

// Up to this many characters a numeral converts in microseconds (it is the interpreter's
// default limit of digits for int()); beyond it conversion takes time that grows faster
// than the length, so a numeral whose value fits no tag is refused by its digit count.
constexpr Py_ssize_t kConvertedDigits = 4300;

// The class a numeral is made into and its range, for the refusal's message.
struct NumeralTarget {
    const char *name;
    long long lo, hi;
};
constexpr NumeralTarget kByteTarget{"ByteTag", INT8_MIN, INT8_MAX}, kShortTarget{"ShortTag", INT16_MIN, INT16_MAX},
    kIntTarget{"IntTag", INT32_MIN, INT32_MAX}, kLongTarget{"LongTag", INT64_MIN, INT64_MAX},
    kByteArrayTarget{"ByteArrayTag", INT8_MIN, INT8_MAX}, kIntArrayTarget{"IntArrayTag", INT32_MIN, INT32_MAX},
    kLongArrayTarget{"LongArrayTag", INT64_MIN, INT64_MAX};

// 1 when int() refuses a numeral of `digits` digits under the interpreter's limit
// (sys.get_int_max_str_digits(), 0 meaning none), 0 when not, -1 with an exception set.
QNBT_COLD int digit_limit_refuses(Py_ssize_t digits) {
    Ref fn = Ref::borrow(PySys_GetObject("get_int_max_str_digits"));
    if (!fn) return 0;
    Ref limit = Ref::steal(PyObject_CallNoArgs(fn.get()));
    if (!limit) return -1;
    Py_ssize_t n = PyLong_AsSsize_t(limit.get());
    if (n == -1 && PyErr_Occurred()) return -1;
    return n > 0 && digits > n;
}

// The OverflowError the class would raise for a value of `significant` digits, named by
// its digit count. Returns null.
QNBT_COLD PyObject *raise_numeral_out_of_range(const NumeralTarget &target, Py_ssize_t significant) {
    PyErr_Format(PyExc_OverflowError, "%s value of %zd digits is out of range [%lld, %lld]", target.name,
                 significant, target.lo, target.hi);
    return nullptr;
}

// The up to ten characters of `text` from `pos`.
PyObject *excerpt(PyObject *text, Py_ssize_t pos) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (pos > n) pos = n;
    if (pos < 0) pos = 0;
    return PyUnicode_Substring(text, pos, pos + kExcerpt < n ? pos + kExcerpt : n);
}

// Raises "<what> at <pos> but got -><excerpt> instead" as SNBTParseError at pos.
QNBT_COLD PyObject *raise_expected_at(PyObject *text, Py_ssize_t pos, PyObject *what) {
    Ref ex = Ref::steal(excerpt(text, pos));
    if (!ex) return nullptr;
    return raise_parse_error(pos, "%U at %zd but got ->%U instead", what, pos, ex.get());
}

QNBT_COLD PyObject *raise_expected_at(PyObject *text, Py_ssize_t pos, const char *what) {
    Ref w = Ref::steal(PyUnicode_FromString(what));
    if (!w) return nullptr;
    return raise_expected_at(text, pos, w.get());
}

// Takes the pending exception as one normalised object (new reference).
PyObject *fetch_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (value && tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
#endif
}

// Sets `exc` as the pending exception as it stands (no implicit chaining). Steals exc.
void restore_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    PyErr_Restore(Py_NewRef(type_obj(Py_TYPE(exc))), exc, PyException_GetTraceback(exc));
#endif
}

// ---------------------------------------------------------------------------
// Character classes of the patterns

template <class C> QNBT_INLINE bool is_ws(C c) {
    constexpr uint64_t kMask = 1ull << ' ' | 1ull << '\t' | 1ull << '\r' | 1ull << '\n';
    return c <= ' ' && (kMask >> c & 1);
}
// alnumplus's class: the SNBT word class of _textwriter.hpp.
template <class C> QNBT_INLINE bool is_word(C c) { return is_word_char(c); }
// \d of a str pattern: any Unicode decimal digit.
template <class C> QNBT_INLINE bool is_digit(C c) {
    if (c >= '0' && c <= '9') return true;
    if constexpr (sizeof(C) == 1) return false;  // Latin-1 has no other decimal digits
    else return c > 0x7F && Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(c));
}
template <class C> QNBT_INLINE bool is_int_suffix(C c) {
    return c == 'b' || c == 'B' || c == 's' || c == 'S' || c == 'l' || c == 'L';
}

PyObject *unescape(PyObject *body) {
    if (PyUnicode_FindChar(body, '\\', 0, PyUnicode_GET_LENGTH(body), 1) < 0) return Py_NewRef(body);
    Ref step = Ref::steal(PyUnicode_Replace(body, str_backslash_quote, str_quote, -1));
    if (!step) return nullptr;
    return PyUnicode_Replace(step.get(), str_double_backslash, str_backslash, -1);
}

// A growing PyMem array of plain values: an array tag's values (long long) or a string's
// code points (Py_UCS4) while they parse.
template <class T> class Values {
public:
    Values() noexcept = default;
    Values(const Values &) = delete;
    Values &operator=(const Values &) = delete;
    ~Values() { PyMem_Free(m_data); }

    QNBT_INLINE int push(T v) noexcept {
        if (QNBT_UNLIKELY(m_size == m_cap) && grow() < 0) return -1;
        m_data[m_size++] = v;
        return 0;
    }
    const T *data() const noexcept { return m_data; }
    T *last() noexcept { return m_size ? m_data + m_size - 1 : nullptr; }
    Py_ssize_t size() const noexcept { return m_size; }

    // The values as a new list of ints, or null.
    PyObject *to_list() const {
        Ref list = Ref::steal(PyList_New(m_size));
        if (!list) return nullptr;
        for (Py_ssize_t i = 0; i < m_size; ++i) {
            PyObject *v = PyLong_FromLongLong(m_data[i]);
            if (!v) return nullptr;
            PyList_SET_ITEM(list.get(), i, v);
        }
        return list.release();
    }

private:
    QNBT_COLD int grow() noexcept {
        Py_ssize_t cap = m_cap ? m_cap * 2 : 64;
        if (static_cast<size_t>(cap) > PY_SSIZE_T_MAX / sizeof(T)) return PyErr_NoMemory(), -1;
        auto *p = static_cast<T *>(PyMem_Realloc(m_data, static_cast<size_t>(cap) * sizeof(T)));
        if (!p) return PyErr_NoMemory(), -1;
        m_data = p;
        m_cap = cap;
        return 0;
    }

    T *m_data = nullptr;
    Py_ssize_t m_size = 0, m_cap = 0;
};
using LongLongs = Values<long long>;

// The items of the containers being parsed, innermost last: each container pushes its
// values (a compound its keys and values in turn) and takes them off when it is built,
// so one buffer serves the whole parse. Holds one strong reference per slot; whatever
// a failed parse leaves is released with the stack.
class ItemStack {
public:
    ItemStack() noexcept = default;
    ItemStack(const ItemStack &) = delete;
    ItemStack &operator=(const ItemStack &) = delete;
    ~ItemStack() {
        drop_to(0);
        PyMem_Free(m_data);
    }

    Py_ssize_t size() const noexcept { return m_size; }
    PyObject *const *at(Py_ssize_t i) const noexcept { return m_data + i; }

    // Pushes a new reference; consumes it even on failure (-1 with MemoryError set).
    int push_steal(PyObject *o) noexcept {
        if (QNBT_UNLIKELY(m_size == m_cap) && grow() < 0) {
            Py_DECREF(o);
            return -1;
        }
        m_data[m_size++] = o;
        return 0;
    }
    // Releases the references above `size`.
    void drop_to(Py_ssize_t size) noexcept {
        while (m_size > size) Py_DECREF(m_data[--m_size]);
    }
    // Forgets the slots above `size`, whose references the caller has handed on.
    void forget_to(Py_ssize_t size) noexcept { m_size = size; }

private:
    QNBT_COLD int grow() noexcept {
        Py_ssize_t cap = m_cap ? m_cap * 2 : 256;
        if (static_cast<size_t>(cap) > PY_SSIZE_T_MAX / sizeof(PyObject *)) return PyErr_NoMemory(), -1;
        auto *p = static_cast<PyObject **>(PyMem_Realloc(m_data, static_cast<size_t>(cap) * sizeof(PyObject *)));
        if (!p) return PyErr_NoMemory(), -1;
        m_data = p;
        m_cap = cap;
        return 0;
    }

    PyObject **m_data = nullptr;
    Py_ssize_t m_size = 0, m_cap = 0;
};

// An empty dict for n entries. Not presized: CPython's presized dict has the general key
// table (a third larger per entry, slower to look up), while one that grows from empty
// with str keys keeps the compact str-only table a loaded compound has.
PyObject *dict_for(Py_ssize_t) { return PyDict_New(); }

// The compound of the keys and values pushed on `items` above `base`, which are taken
// off. The entries go in in text order; a repeated key keeps its first place and its
// last value. `built`: as make_compound_steal takes it.
PyObject *build_compound(ItemStack &items, Py_ssize_t base, bool built) {
    const Py_ssize_t n = items.size() - base;
    Ref entries = Ref::steal(dict_for(n / 2));
    if (!entries) return nullptr;
    PyObject *const *kv = items.at(base);
    for (Py_ssize_t i = 0; i < n; i += 2)
        if (PyDict_SetItem(entries.get(), kv[i], kv[i + 1]) < 0) return nullptr;
    items.drop_to(base);
    return compound_api.make_compound_steal(entries.release(), built);
}

// True when s[p, stop) is `word`, compared after ASCII lower-casing when `lower`.
template <class C> bool ascii_equal(const C *s, Py_ssize_t p, Py_ssize_t stop, const char *word, bool lower) {
    for (; p < stop; ++p, ++word) {
        C c = s[p];
        if (lower && c >= 'A' && c <= 'Z') c = static_cast<C>(c + ('a' - 'A'));
        if (*word == '\0' || c != static_cast<C>(*word)) return false;
    }
    return *word == '\0';
}

// The text [i, j) of `text` (whose data is s) as a new str; `ascii` says every character
// is below 0x80, and then a short one comes from _util's cache of texts.
template <class C> PyObject *text_slice(PyObject *text, const C *s, Py_ssize_t i, Py_ssize_t j, bool ascii) {
    constexpr Py_ssize_t kCached = 64;
    const Py_ssize_t n = j - i;
    if (!ascii || n > kCached) return PyUnicode_Substring(text, i, j);
    if constexpr (sizeof(C) == 1) {
        return util.ascii_text(reinterpret_cast<const char *>(s + i), static_cast<size_t>(n));
    } else {
        char buf[kCached];
        for (Py_ssize_t k = 0; k < n; ++k) buf[k] = static_cast<char>(s[i + k]);
        return util.ascii_text(buf, static_cast<size_t>(n));
    }
}

// ---------------------------------------------------------------------------
// The scanner, one instantiation per str storage width

template <class C> class Scanner {
public:
    Scanner(PyObject *text)
        : m_text(text), m_s(static_cast<const C *>(PyUnicode_DATA(text))), m_n(PyUnicode_GET_LENGTH(text)) {}

    Py_ssize_t size() const { return m_n; }

    // `whitespace` matched at i (0 <= i <= n): the end of the match. A str's data ends in
    // a NUL, which no loop here accepts, so m_s[m_n] may be read as a stop.
    Py_ssize_t skip_ws(Py_ssize_t i) const {
        while (is_ws(m_s[i])) ++i;
        return i;
    }

    // `comma` / `colon` matched at i: true and the end of the match, or false.
    bool match_sep(Py_ssize_t i, C sep, Py_ssize_t &end) const {
        Py_ssize_t j = skip_ws(i);
        if (j >= m_n || m_s[j] != sep) return false;
        end = skip_ws(j + 1);
        return true;
    }

    // `int_numeric` matched at i: the end of the match, or -1.
    Py_ssize_t match_int(Py_ssize_t i, Py_ssize_t stop) const {
        Py_ssize_t j = i;
        if (j < stop && (m_s[j] == '+' || m_s[j] == '-')) ++j;
        Py_ssize_t digits = j;
        while (j < stop && is_digit(m_s[j])) ++j;
        if (j == digits) return -1;
        if (j < stop && is_int_suffix(m_s[j])) ++j;
        return j;
    }

    // `float_numeric` fully matching [i, stop).
    bool fullmatch_float(Py_ssize_t i, Py_ssize_t stop) const {
        Py_ssize_t j = i;
        if (j < stop && (m_s[j] == '+' || m_s[j] == '-')) ++j;
        Py_ssize_t digits = 0;
        while (j < stop && is_digit(m_s[j])) ++j, ++digits;
        bool point = j < stop && m_s[j] == '.';
        if (point) {
            ++j;
            while (j < stop && is_digit(m_s[j])) ++j, ++digits;
        }
        if (digits == 0) return false;
        if (j < stop && (m_s[j] == 'e' || m_s[j] == 'E')) {
            ++j;
            if (j < stop && (m_s[j] == '+' || m_s[j] == '-')) ++j;
            Py_ssize_t exp = j;
            while (j < stop && is_digit(m_s[j])) ++j;
            if (j == exp) return false;
        }
        bool suffix = j < stop && (m_s[j] == 'f' || m_s[j] == 'F' || m_s[j] == 'd' || m_s[j] == 'D');
        if (suffix) ++j;
        return j == stop && (point || suffix);
    }

    // _strip_comma: 0 and the new position, or -1 with an exception set.
    int strip_comma(Py_ssize_t i, Py_UCS4 end_chr, PyObject *end_text, Py_ssize_t &out) const {
        if (match_sep(i, ',', out)) return 0;
        i = skip_ws(i);
        if (i >= m_n) {
            raise_index_error();
            return -1;
        }
        if (static_cast<Py_UCS4>(m_s[i]) != end_chr) {
            Ref what = Ref::steal(PyUnicode_FromFormat("Expected a comma or %U", end_text));
            if (what) raise_expected_at(m_text, i, what.get());
            return -1;
        }
        out = i;
        return 0;
    }

    int strip_colon(Py_ssize_t i, Py_ssize_t &out) const {
        if (match_sep(i, ':', out)) return 0;
        raise_expected_at(m_text, i, "Expected :");
        return -1;
    }

    // _capture_string: a new reference to the text, its quoted flag and the end.
    PyObject *capture_string(Py_ssize_t i, bool &quoted, Py_ssize_t &end) const {
        if (i >= m_n) return raise_index_error();
        C c = m_s[i];
        if (c == '"' || c == '\'') {
            // A backslash escapes the character after it, so "a\\" closes after the pair.
            Py_ssize_t j = i + 1;
            bool backslash = false;
            Py_UCS4 bits = 0;  // every character or'ed: below 0x80 when the body is ASCII
            for (;;) {         // j <= m_n throughout, so m_s[j] is a character or the final NUL
                C d = m_s[j];
                if (d == c) break;
                if (d == '\\') {
                    backslash = true;
                    j += 2;
                    if (j > m_n) return raise_index_error();
                    continue;
                }
                if (QNBT_UNLIKELY(d == 0) && j >= m_n) return raise_index_error();
                bits |= d;
                ++j;
            }
            quoted = true;
            end = j + 1;
            if (!backslash) return text_of(i + 1, j, bits < 0x80);
            Ref body = Ref::steal(PyUnicode_Substring(m_text, i + 1, j));
            if (!body) return nullptr;
            return unescape(body.get());
        }
        Py_ssize_t j = i;
        while (is_word(m_s[j])) ++j;
        if (j == i) return raise_expected_at(m_text, i, "Expected a string");
        quoted = false;
        end = j;
        return text_of(i, j, true);
    }

    PyObject *text_of(Py_ssize_t i, Py_ssize_t j, bool ascii) const {
        return text_slice(m_text, m_s, i, j, ascii);
    }

    // One value at p: a new reference to its tag, and the position after it.
    PyObject *parse_value(Py_ssize_t p, Py_ssize_t &end, uint32_t depth) const {
        p = skip_ws(p);
        if (p >= m_n) return raise_index_error();
        C c = m_s[p];
        if (c == '{') return parse_compound(p, end, depth + 1);
        if (c == '[') {
            Py_ssize_t q = skip_ws(p + 1);
            if (q + 1 < m_n && (m_s[q] == 'B' || m_s[q] == 'I' || m_s[q] == 'L') && m_s[q + 1] == ';')
                return parse_array(q, end);
            return parse_list(p, q, end, depth + 1);
        }
        return parse_scalar(p, end);
    }

private:
    QNBT_COLD PyObject *raise_too_deep(Py_ssize_t p) const {
        return raise_parse_error(p, "SNBT is nested deeper than %u levels at %zd",
                                 static_cast<unsigned>(kMaxDepth), p);
    }

    PyObject *parse_compound(Py_ssize_t p, Py_ssize_t &end, uint32_t depth) const {
        if (depth > kMaxDepth) return raise_too_deep(p);
        const Py_ssize_t base = m_items.size();
        bool built = true;  // every key an exact str and every value from the tag modules
        p = skip_ws(p + 1);
        for (;;) {
            if (p >= m_n) return raise_index_error();
            if (m_s[p] == '}') break;
            bool quoted = false;
            PyObject *key = capture_string(p, quoted, p);
            if (!key || m_items.push_steal(key) < 0 || strip_colon(p, p) < 0) return nullptr;
            const bool nested = m_s[p] == '{';  // strip_colon has skipped the whitespace
            PyObject *value = parse_value(p, p, depth);
            if (!value) return nullptr;
            // Every value is built by the tag modules, except a compound made by a
            // replacement of the module attribute CompoundTag.
            if (nested && Py_TYPE(value) != *compound_api.CompoundTag_Type) built = false;
            if (m_items.push_steal(value) < 0) return nullptr;
            if (m_s[p] == ',') p = skip_ws(p + 1);
            else if (strip_comma(p, '}', str_close_brace, p) < 0) return nullptr;
        }
        end = p + 1;
        return build_compound(m_items, base, built);
    }

    // Kept out of parse_value so its element loop is compiled on its own.
    __attribute__((noinline)) PyObject *parse_array(Py_ssize_t q, Py_ssize_t &end) const {
        C marker = m_s[q];
        PyObject *cls = marker == 'B' ? ByteArrayTag : marker == 'I' ? IntArrayTag : LongArrayTag;
        // Values collect natively while every numeral is a plain ASCII one of at most 19
        // digits that fits a long long; from the first other one on they are Python ints,
        // as the class takes them.
        LongLongs fast;
        Ref values;
        Py_ssize_t refused_at = -1, refused_digits = 0;  // the first numeral fits_no_tag refused
        q = skip_ws(q + 2);
        for (;;) {
            if (q >= m_n) return raise_index_error();
            if (m_s[q] == ']') break;
            long long v;
            Py_ssize_t e;
            if (!values && fast_element(q, marker, v, e)) {
                if (fast.push(v) < 0) return nullptr;
                if (m_s[e] == ',') q = skip_ws(e + 1);
                else if (strip_comma(e, ']', str_close_bracket, q) < 0) return nullptr;
                continue;
            }
            e = match_int(q, m_n);
            if (e < 0) return raise_expected_at(m_text, q, "Expected an integer value or ]");
            Py_ssize_t stop = e;
            if (marker != 'I') {
                C last = m_s[e - 1];
                if (last >= 'a' && last <= 'z') last = static_cast<C>(last - ('a' - 'A'));
                if (last != marker) {
                    Ref what = Ref::steal(
                        PyUnicode_FromFormat("Expected the datatype marker \"%c\"", static_cast<int>(marker)));
                    return what ? raise_expected_at(m_text, q, what.get()) : nullptr;
                }
                --stop;
            }
            if (!values && ascii_numeral(q, stop, v)) {
                if (fast.push(v) < 0) return nullptr;
            } else {
                if (!values && !(values = Ref::steal(fast.to_list()))) return nullptr;
                Py_ssize_t significant = 0;
                int refused = stop - q > kConvertedDigits ? fits_no_tag(q, stop, significant) : 0;
                if (refused < 0) return nullptr;
                if (refused) {
                    // The class refuses it when the array is made, unless a value before it
                    // is out of range too; the rest of the text is read first, as then.
                    if (refused_at < 0) {
                        refused_at = PyList_GET_SIZE(values.get());
                        refused_digits = significant;
                    }
                } else {
                    Ref numeral = Ref::steal(PyUnicode_Substring(m_text, q, stop));
                    if (!numeral) return nullptr;
                    Ref value = Ref::steal(PyLong_FromUnicodeObject(numeral.get(), 10));
                    if (!value || PyList_Append(values.get(), value.get()) < 0) return nullptr;
                }
            }
            if (strip_comma(e, ']', str_close_bracket, q) < 0) return nullptr;
        }
        end = q + 1;
        if (!values) {
            int id = marker == 'B' ? kIdByteArray : marker == 'I' ? kIdIntArray : kIdLongArray;
            return array_api.make_array_tag(id, fast.data(), fast.size());
        }
        if (refused_at >= 0) {
            Ref before = Ref::steal(PyList_GetSlice(values.get(), 0, refused_at));
            if (!before) return nullptr;
            Ref made = Ref::steal(PyObject_CallOneArg(cls, before.get()));
            if (!made) return nullptr;
            return raise_numeral_out_of_range(marker == 'B'   ? kByteArrayTarget
                                              : marker == 'I' ? kIntArrayTarget
                                                              : kLongArrayTarget,
                                              refused_digits);
        }
        return PyObject_CallOneArg(cls, values.get());
    }

    PyObject *parse_list(Py_ssize_t p, Py_ssize_t q, Py_ssize_t &end, uint32_t depth) const {
        if (depth > kMaxDepth) return raise_too_deep(p);
        const Py_ssize_t base = m_items.size();
        PyTypeObject *element_class = nullptr;  // borrowed from the first element, kept alive on the stack
        for (;;) {
            if (q >= m_n) return raise_index_error();
            if (m_s[q] == ']') break;
            Py_ssize_t e;
            PyObject *value = parse_value(q, e, depth);
            if (!value || m_items.push_steal(value) < 0) return nullptr;
            if (!element_class) element_class = Py_TYPE(value);
            if (Py_TYPE(value) != element_class) {  // isinstance holds for the class itself
                int ok = PyObject_IsInstance(value, type_obj(element_class));
                if (ok < 0) return nullptr;
                if (!ok)
                    return raise_parse_error(q, "Expected type %s but got %s at %zd", short_name(element_class),
                                             short_name(Py_TYPE(value)), q);
            }
            if (m_s[e] == ',') q = skip_ws(e + 1);
            else if (strip_comma(e, ']', str_close_bracket, q) < 0) return nullptr;
        }
        end = q + 1;
        const Py_ssize_t n = m_items.size() - base;
        Ref items = Ref::steal(PyList_New(n));
        if (!items) return nullptr;
        PyObject *const *values = m_items.at(base);
        for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(items.get(), i, values[i]);
        m_items.forget_to(base);
        if (!element_class) return list_api.make_list_steal(items.release(), 0);
        int known = known_tag_id(element_class);
        if (known >= 0) return list_api.make_list_steal(items.release(), known);
        // The element identifier is read from a fresh instance of the element class.
        Ref fresh = Ref::steal(PyObject_CallNoArgs(type_obj(element_class)));
        if (!fresh) return nullptr;
        Ref tag_id = Ref::steal(PyObject_GetAttr(fresh.get(), str_tag_id));
        if (!tag_id) return nullptr;
        PyObject *args[] = {items.get(), tag_id.get()};
        return PyObject_Vectorcall(list_create, args, 2, nullptr);
    }

    PyObject *parse_scalar(Py_ssize_t p, Py_ssize_t &end) const {
        if (p >= m_n) return raise_index_error();
        if (m_s[p] == '"' || m_s[p] == '\'') {
            bool quoted = false;
            Ref text = Ref::steal(capture_string(p, quoted, end));
            return text ? string_api.loaded_string_tag(text.get()) : nullptr;
        }
        // An unquoted word (as _capture_string takes it): ASCII only, so its numerals are.
        // Its leading sign and digits are read on the way to its end.
        Py_ssize_t stop = p;
        const bool negative = m_s[stop] == '-';
        if (negative || m_s[stop] == '+') ++stop;
        uint64_t v;
        const Py_ssize_t n = ascii_digits(stop, v);
        const Py_ssize_t digits_stop = stop;
        while (is_word(m_s[stop])) ++stop;
        if (stop == p) return raise_expected_at(m_text, p, "Expected a string");
        end = stop;
        if (n > 0 && (digits_stop == stop || (digits_stop + 1 == stop && is_int_suffix(m_s[digits_stop])))) {
            // int_numeric matches the whole word.
            int id = kIdInt;
            if (digits_stop != stop) {
                const int last = m_s[digits_stop] | 0x20;
                id = last == 'b' ? kIdByte : last == 's' ? kIdShort : kIdLong;
            }
            if (n <= 19 && v <= static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0))
                return int_api.make_int_tag(id,
                                            negative ? static_cast<long long>(0 - v) : static_cast<long long>(v));
            PyObject *cls = id == kIdInt ? IntTag : id == kIdByte ? ByteTag : id == kIdShort ? ShortTag : LongTag;
            Py_ssize_t significant = 0;
            int refused = n > kConvertedDigits ? fits_no_tag(p, digits_stop, significant) : 0;
            if (refused < 0) return nullptr;
            if (refused)
                return raise_numeral_out_of_range(id == kIdInt     ? kIntTarget
                                                  : id == kIdByte  ? kByteTarget
                                                  : id == kIdShort ? kShortTarget
                                                                   : kLongTarget,
                                                  significant);
            Ref numeral = Ref::steal(PyUnicode_Substring(m_text, p, digits_stop));
            if (!numeral) return nullptr;
            Ref value = Ref::steal(PyLong_FromUnicodeObject(numeral.get(), 10));
            if (!value) return nullptr;
            return PyObject_CallOneArg(cls, value.get());
        }
        if (fullmatch_float(p, stop)) {
            C last = m_s[stop - 1];
            bool is_float = last == 'f' || last == 'F';
            Py_ssize_t digits_end = is_float || last == 'd' || last == 'D' ? stop - 1 : stop;
            return make_float(is_float, p, digits_end);
        }
        if (stop - p == 4 || stop - p == 5) {  // word.lower() is "true" or "false"
            if (ascii_equal_lower(p, stop, "false")) return make_byte(0);
            if (ascii_equal_lower(p, stop, "true")) return make_byte(1);
        }
        Ref word = Ref::steal(text_of(p, stop, true));
        return word ? string_api.loaded_string_tag(word.get()) : nullptr;
    }

    // FloatTag(numeral) or DoubleTag(numeral) for the ASCII numeral [p, stop). float()
    // reads a str with _Py_dg_strtod, correctly rounded, as std::from_chars is, so both give
    // the same double; a numeral from_chars does not take whole (one out of range, say) goes
    // to PyOS_string_to_double, float()'s own reader, and a failure there to the constructor.
    PyObject *make_float(bool is_float, Py_ssize_t p, Py_ssize_t stop) const {
        const int id = is_float ? kIdFloat : kIdDouble;
        char small[64];
        const size_t n = static_cast<size_t>(stop - p);
        char *buf = small;
        if (n >= sizeof small && !(buf = static_cast<char *>(PyMem_Malloc(n + 1)))) return PyErr_NoMemory();
        struct Free {
            char *buf, *small;
            ~Free() {
                if (buf != small) PyMem_Free(buf);
            }
        } free_buf{buf, small};
        for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(m_s[p + static_cast<Py_ssize_t>(i)]);
        buf[n] = '\0';
        const char *first = buf[0] == '+' ? buf + 1 : buf;  // from_chars takes no plus sign
        double d;
        auto [parsed_end, ec] = std::from_chars(first, buf + n, d, std::chars_format::general);
        if (ec == std::errc() && parsed_end == buf + n) return float_api.make_float_tag(id, d);
        char *end = nullptr;
        d = PyOS_string_to_double(buf, &end, nullptr);
        if (!(d == -1.0 && PyErr_Occurred()) && end == buf + n) return float_api.make_float_tag(id, d);
        PyErr_Clear();
        Ref numeral = Ref::steal(PyUnicode_Substring(m_text, p, stop));
        if (!numeral) return nullptr;
        return PyObject_CallOneArg(is_float ? FloatTag : DoubleTag, numeral.get());
    }

    bool ascii_equal_lower(Py_ssize_t p, Py_ssize_t stop, const char *word) const {
        return ascii_equal(m_s, p, stop, word, true);
    }

    static PyObject *make_byte(long v) { return int_api.make_int_tag(kIdByte, v); }

    // For a numeral [p, stop) longer than kConvertedDigits: 1, with its digit count after
    // the leading zeros in `significant`, when it is an optional sign and digits, more than
    // kConvertedDigits of them after its leading zeros (no tag takes more than 19), and the
    // interpreter's digit limit does not refuse it first; 0 for anything else, which
    // converts as before (int() then raises the limit's ValueError before converting, or
    // reads few digits); -1 with an exception set.
    QNBT_COLD int fits_no_tag(Py_ssize_t p, Py_ssize_t stop, Py_ssize_t &significant) const {
        Py_ssize_t j = p < stop && (m_s[p] == '+' || m_s[p] == '-') ? p + 1 : p;
        const Py_ssize_t digits = stop - j;
        for (; j < stop && Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(m_s[j])) == 0; ++j) {
        }
        significant = stop - j;
        if (significant <= kConvertedDigits) return 0;
        for (; j < stop; ++j)
            if (!is_digit(m_s[j])) return 0;  // an I array's suffixed element: int() refuses it at once
        int limited = digit_limit_refuses(digits);
        return limited < 0 ? -1 : !limited;
    }

    // The value of [p, stop) when it is an optional sign and 1 to 19 ASCII digits whose
    // value fits a long long; false for anything else (larger numerals, other digits).
    bool ascii_numeral(Py_ssize_t p, Py_ssize_t stop, long long &out) const {
        const bool negative = p < stop && m_s[p] == '-';
        if (p < stop && (m_s[p] == '+' || m_s[p] == '-')) ++p;
        if (stop - p < 1 || stop - p > 19) return false;
        uint64_t v = 0;  // 19 digits stay below 2**64
        for (; p < stop; ++p) {
            C c = m_s[p];
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
        if (v > kMax + (negative ? 1 : 0)) return false;
        out = negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
        return true;
    }

    // The ASCII digits from j on: advances j past them and returns their count, with
    // their value in v when there are at most 19 (which stay below 2**64).
    QNBT_INLINE Py_ssize_t ascii_digits(Py_ssize_t &j, uint64_t &v) const {
        const Py_ssize_t first = j;
        v = 0;
        if constexpr (sizeof(C) == 1 && std::endian::native == std::endian::little) {
            // Most numerals are short: up to three digits one by one, then (long array
            // values have up to 19) eight at a time while eight characters remain: test
            // all eight are digits, then combine them pairwise.
            for (int k = 0; k < 3; ++k) {
                const auto d = static_cast<uint32_t>(m_s[j]) - uint32_t{'0'};
                if (d > 9) return j - first;
                v = v * 10 + d;
                ++j;
            }
            while (j + 8 <= m_n) {
                uint64_t w;
                std::memcpy(&w, m_s + j, 8);
                const uint64_t d = w - 0x3030303030303030ull;  // each byte 0..9 when a digit
                if (((w & 0xF0F0F0F0F0F0F0F0ull) | ((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4) !=
                    0x3030303030303030ull + 0x0303030303030303ull)
                    break;
                uint64_t x = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFull;  // pairs of digits
                x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFull;         // groups of four
                x = (x * 10000 + (x >> 32)) & 0xFFFFFFFFull;               // all eight
                v = v * 100000000 + x;
                j += 8;
            }
        }
        for (;;) {  // the final NUL of the str stops the loop
            const auto d = static_cast<uint32_t>(m_s[j]) - uint32_t{'0'};
            if (d > 9) break;
            v = v * 10 + d;  // wraps past 19 digits, when the count rules the value out
            ++j;
        }
        return j - first;
    }

    // An array element at q in its common form, in one pass: [+-]?, 1 to 19 ASCII
    // digits whose value fits a long long, the marker's suffix (none for I) and no
    // further digit. True with the value and the end of the element; false for anything
    // else, which the general path then takes as before (errors included).
    QNBT_INLINE bool fast_element(Py_ssize_t q, C marker, long long &out, Py_ssize_t &end) const {
        Py_ssize_t j = q;
        const bool negative = m_s[j] == '-';
        if (negative || m_s[j] == '+') ++j;
        uint64_t v;
        const Py_ssize_t n = ascii_digits(j, v);
        if (n < 1 || n > 19 || v > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return false;
        const C next = m_s[j];
        if (marker == 'I') {
            if (is_int_suffix(next) || is_digit(next)) return false;
            end = j;
        } else {
            if ((next | 0x20) != (marker | 0x20)) return false;
            end = j + 1;
        }
        out = negative ? static_cast<long long>(0 - v) : static_cast<long long>(v);
        return true;
    }

    // The tag_id a fresh instance of `cls` reads, when `cls` is one of the package's tag
    // classes and its tag_id is a plain int the list accepts; else -1 (ask an instance).
    static int known_tag_id(PyTypeObject *cls) {
        // clang-format off
        PyTypeObject *const known[] = {
            int_api.ByteTag_Type,        int_api.ShortTag_Type,      int_api.IntTag_Type,
            int_api.LongTag_Type,        float_api.FloatTag_Type,    float_api.DoubleTag_Type,
            string_api.StringTag_Type,   array_api.ByteArrayTag_Type, array_api.IntArrayTag_Type,
            array_api.LongArrayTag_Type, list_api.CyListTag_Type,    list_api.ListTag_Type,
            compound_api.CyCompoundTag_Type, *compound_api.CompoundTag_Type,
        };
        // clang-format on
        bool found = false;
        for (PyTypeObject *t : known) found = found || t == cls;
        if (!found || cls->tp_getattro != PyObject_GenericGetAttr) return -1;
        PyObject *id = _PyType_Lookup(cls, str_tag_id);  // borrowed; no code runs
        if (!id || !PyLong_CheckExact(id)) return -1;
        long v = PyLong_AsLong(id);
        if (v < 0 || v > kIdMax) {
            PyErr_Clear();
            return -1;
        }
        return static_cast<int>(v);
    }

    static const char *short_name(PyTypeObject *t) {
        const char *dot = std::strrchr(t->tp_name, '.');
        return dot ? dot + 1 : t->tp_name;
    }

    PyObject *m_text;  // borrowed: the caller holds the text for the whole parse
    const C *m_s;
    Py_ssize_t m_n;
    mutable ItemStack m_items;
};

}  // namespace
}  // namespace qnbt

#include "_textload_current.hpp"

namespace qnbt {
namespace {

// Runs fn(S<C>&) with the scanner S (Scanner or CurrentScanner) for text's storage width.
template <template <class> class S = Scanner, class F> auto with_scanner(PyObject *text, F &&fn) {
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: {
        S<Py_UCS1> s(text);
        return fn(s);
    }
    case PyUnicode_2BYTE_KIND: {
        S<Py_UCS2> s(text);
        return fn(s);
    }
    default: {
        S<Py_UCS4> s(text);
        return fn(s);
    }
    }
}

// ---------------------------------------------------------------------------
// Entry points

QNBT_COLD PyObject *raise_not_text(PyObject *o) {
    PyErr_Format(PyExc_TypeError, "expected string or bytes-like object, got '%.200s'", Py_TYPE(o)->tp_name);
    return nullptr;
}

// Sorts a failed parse into SNBTParseError: parse errors pass, IndexError means the
// text ended early, any other Exception is wrapped (and kept as the context).
QNBT_COLD PyObject *translate_failure() {
    if (PyErr_ExceptionMatches(SNBTParseError) || !PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    bool incomplete = PyErr_ExceptionMatches(PyExc_IndexError);
    Ref cause = Ref::steal(fetch_exception());
    Ref arg =
        Ref::steal(incomplete ? PyUnicode_FromString("SNBT string is incomplete. Reached the end of the string.")
                              : Py_NewRef(cause.get()));
    if (!arg) return nullptr;
    Ref exc = Ref::steal(PyObject_CallOneArg(SNBTParseError, arg.get()));
    if (!exc) return nullptr;
    PyException_SetContext(exc.get(), cause.release());
    restore_exception(exc.release());
    return nullptr;
}

// The grammars from_snbt reads: the older one (syntax None) and the game's since 1.21.5.
enum class Syntax { kLegacy, kCurrent };

PyObject *parse_root(PyObject *snbt, Syntax syntax) {
    if (snbt == Py_None) return raise_not_text(snbt);
    if (PyUnicode_GET_LENGTH(snbt) > kMaxPosition)
        return raise_parse_error(0, "SNBT text of %zd characters is too long (at most %zd)",
                                 PyUnicode_GET_LENGTH(snbt), kMaxPosition);
    if (syntax == Syntax::kCurrent)
        return with_scanner<CurrentScanner>(snbt, [](auto &s) { return s.parse_root(); });
    return with_scanner(snbt, [](auto &s) {
        Py_ssize_t end;
        return s.parse_value(0, end, 0);
    });
}

PyObject *parse_text(PyObject *snbt, Syntax syntax) {
    if (snbt != Py_None && !PyUnicode_CheckExact(snbt)) return raise_arg_type("snbt", "str", snbt);
    PyObject *tag;
    {
        GcPause pause;  // as for a binary load: every container the parse makes stays reachable
        tag = parse_root(snbt, syntax);
    }
    return tag ? tag : translate_failure();
}

PyObject *from_snbt_native(PyObject *snbt) { return parse_text(snbt, Syntax::kLegacy); }

// from_snbt(snbt, *, syntax=None).
PyObject *from_snbt_method(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *snbt = nargs == 1 ? args[0] : nullptr, *syntax = Py_None;
    bool refused = nargs > 1;
    for (Py_ssize_t k = 0, nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0; k < nk && !refused; ++k) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, k);
        if (PyUnicode_CompareWithASCIIString(key, "snbt") == 0 && !snbt) snbt = args[nargs + k];
        else if (PyUnicode_CompareWithASCIIString(key, "syntax") == 0) syntax = args[nargs + k];
        else refused = true;
    }
    if (refused || !snbt) {
        PyErr_SetString(PyExc_TypeError, "from_snbt() takes exactly one argument 'snbt'");
        return nullptr;
    }
    bool current;
    if (snbt_syntax_of("from_snbt", syntax, current) < 0) return nullptr;
    return parse_text(snbt, current ? Syntax::kCurrent : Syntax::kLegacy);
}

// Reads (text, position) arguments of the private helpers, as re's match(text, pos) does.
int helper_args(const char *fname, PyObject *const *args, Py_ssize_t nargs, Py_ssize_t want, PyObject *&text,
                Py_ssize_t &pos) {
    if (nargs != want) {
        raise_nargs(fname, want, nargs);
        return -1;
    }
    text = args[0];
    if (!PyUnicode_Check(text)) {
        raise_not_text(text);
        return -1;
    }
    pos = PyNumber_AsSsize_t(args[1], PyExc_OverflowError);
    if (pos == -1 && PyErr_Occurred()) return -1;
    return 0;
}

Py_ssize_t clamp(Py_ssize_t pos, PyObject *text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    return pos < 0 ? 0 : pos > n ? n : pos;
}

PyObject *py_strip_whitespace(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *text;
    Py_ssize_t pos;
    if (helper_args("_strip_whitespace", args, nargs, 2, text, pos) < 0) return nullptr;
    pos = clamp(pos, text);
    return PyLong_FromSsize_t(with_scanner(text, [pos](auto &s) { return s.skip_ws(pos); }));
}

PyObject *py_strip_comma(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *text;
    Py_ssize_t pos;
    if (helper_args("_strip_comma", args, nargs, 3, text, pos) < 0) return nullptr;
    PyObject *end_chr = args[2];
    if (!PyUnicode_Check(end_chr)) return raise_arg_type("end_chr", "str", end_chr);
    // A closing text of another length never equals one character.
    Py_UCS4 end = PyUnicode_GET_LENGTH(end_chr) == 1 ? PyUnicode_READ_CHAR(end_chr, 0) : 0x110000;
    pos = clamp(pos, text);
    Py_ssize_t out = 0;
    int rc = with_scanner(text, [&](auto &s) { return s.strip_comma(pos, end, end_chr, out); });
    return rc < 0 ? nullptr : PyLong_FromSsize_t(out);
}

PyObject *py_strip_colon(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *text;
    Py_ssize_t pos;
    if (helper_args("_strip_colon", args, nargs, 2, text, pos) < 0) return nullptr;
    pos = clamp(pos, text);
    Py_ssize_t out = 0;
    int rc = with_scanner(text, [&](auto &s) { return s.strip_colon(pos, out); });
    return rc < 0 ? nullptr : PyLong_FromSsize_t(out);
}

PyObject *py_capture_string(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *text;
    Py_ssize_t pos;
    if (helper_args("_capture_string", args, nargs, 2, text, pos) < 0) return nullptr;
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (pos < 0) pos += n;  // indexing semantics, as text[index]
    if (pos < 0 || pos >= n) return raise_index_error();
    bool quoted = false;
    Py_ssize_t end = 0;
    Ref word = Ref::steal(with_scanner(text, [&](auto &s) { return s.capture_string(pos, quoted, end); }));
    if (!word) return nullptr;
    return Py_BuildValue("(NOn)", word.release(), quoted ? Py_True : Py_False, end);
}

PyObject *py_unescape(PyObject *, PyObject *string) {
    if (!PyUnicode_Check(string)) return raise_arg_type("string", "str", string);
    return unescape(string);
}

PyObject *py_parse_snbt_recursive(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static constexpr ArgSpec<3> params{.fname = "_parse_snbt_recursive",
                                       .names = {"snbt", "index", "syntax"},
                                       .required = 1,
                                       .positional = 2,
                                       .errors = ArgErrors::tuple};
    PyObject *vals[3] = {};  // snbt, index, syntax
    if (parse_args(params, args, nargs, kwnames, vals) < 0) return nullptr;
    bool current;
    if (snbt_syntax_of("_parse_snbt_recursive", vals[2], current) < 0) return nullptr;
    PyObject *text = vals[0];
    Py_ssize_t pos = 0;
    if (vals[1]) {  // converted as the "n" format unit does
        Ref index = Ref::steal(PyNumber_Index(vals[1]));
        if (!index) return nullptr;
        pos = PyLong_AsSsize_t(index.get());
        if (pos == -1 && PyErr_Occurred()) return nullptr;
    }
    if (!PyUnicode_Check(text)) return raise_not_text(text);
    pos = clamp(pos, text);
    Py_ssize_t end = 0;
    auto parse = [&](auto &s) { return s.parse_value(pos, end, 0); };
    Ref tag = Ref::steal(current ? with_scanner<CurrentScanner>(text, parse) : with_scanner(text, parse));
    if (!tag) return nullptr;
    return Py_BuildValue("(Nn)", tag.release(), end);
}

PyDoc_STRVAR(from_snbt_doc,
             "from_snbt(snbt, *, syntax=None)\n--\n\n"
             "Parse SNBT text and return its root tag. Malformed text raises SNBTParseError.\n\n"
             "syntax None reads the older grammar; text after the first complete value is\n"
             "ignored. syntax '1.21.5' reads the grammar of the game since Java 1.21.5: the\n"
             "whole text must be one value, and a list of mixed element types is stored as\n"
             "the game stores it, non-compound elements wrapped as {'': element}.");

PyMethodDef textload_functions[] = {
    {"from_snbt", meth(from_snbt_method), METH_FASTCALL | METH_KEYWORDS, from_snbt_doc},
    {"_strip_whitespace", meth(py_strip_whitespace), METH_FASTCALL, nullptr},
    {"_strip_comma", meth(py_strip_comma), METH_FASTCALL, nullptr},
    {"_strip_colon", meth(py_strip_colon), METH_FASTCALL, nullptr},
    {"_capture_string", meth(py_capture_string), METH_FASTCALL, nullptr},
    {"unescape", py_unescape, METH_O, nullptr},
    {"_parse_snbt_recursive", meth(py_parse_snbt_recursive), METH_FASTCALL | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The patterns the scanner follows, published as compiled module attributes.
struct PatternSource {
    const char *name;
    const char *source;
};
constexpr PatternSource kPatterns[] = {
    {"whitespace", "[ \\t\\r\\n]*"},
    {"comma", "[ \\t\\r\\n]*,[ \\t\\r\\n]*"},
    {"colon", "[ \\t\\r\\n]*:[ \\t\\r\\n]*"},
    {"alnumplus", "[A-Za-z0-9._+-]+"},
    {"int_numeric", "[+-]?\\d+[bBsSlL]?"},
    {"float_numeric",
     "[+-]?((((\\d+\\.\\d*)|(\\d*\\.\\d+))([eE][+-]?\\d+)?)|((\\d+|(\\d+\\.\\d*)|(\\d*\\.\\d+))([eE][+-]?\\d+)?[fFdD]))"},
};

constexpr FromSnbtFn *from_snbt = from_snbt_native;  // its __capi__ name

int textload_exec(PyObject *module) {
    if (publish_exports(module, {QNBT_EXPORTS(QNBT_TEXTLOAD_API)}) < 0) return -1;
    if (intern(str_index, "index") < 0 || intern(str_tag_id, "tag_id") < 0 ||
        intern(str_backslash_quote, "\\\"") < 0 || intern(str_quote, "\"") < 0 ||
        intern(str_double_backslash, "\\\\") < 0 || intern(str_backslash, "\\") < 0 ||
        intern(str_close_brace, "}") < 0 || intern(str_close_bracket, "]") < 0 || intern(str_empty, "") < 0)
        return -1;

    Ref re = Ref::steal(PyImport_ImportModule("re"));
    if (!re || PyModule_AddObjectRef(module, "re", re.get()) < 0) return -1;
    for (const PatternSource &p : kPatterns) {
        Ref compiled = Ref::steal(PyObject_CallMethod(re.get(), "compile", "s", p.source));
        if (!compiled || PyModule_AddObjectRef(module, p.name, compiled.get()) < 0) return -1;
    }

    Ref errors = Ref::steal(import_sibling("_errors"));
    if (!errors || !(SNBTParseError = PyObject_GetAttrString(errors.get(), "SNBTParseError")) ||
        PyModule_AddObjectRef(module, "SNBTParseError", SNBTParseError) < 0)
        return -1;

    if (util.bind() < 0 || int_api.bind() < 0 || float_api.bind() < 0 || string_api.bind() < 0 ||
        array_api.bind() < 0 || list_api.bind() < 0 || compound_api.bind() < 0)
        return -1;
    // The classes as objects, for calls; the bound Apis keep them alive.
    ByteTag = type_obj(int_api.ByteTag_Type), ShortTag = type_obj(int_api.ShortTag_Type);
    IntTag = type_obj(int_api.IntTag_Type), LongTag = type_obj(int_api.LongTag_Type);
    FloatTag = type_obj(float_api.FloatTag_Type), DoubleTag = type_obj(float_api.DoubleTag_Type);
    StringTag = type_obj(string_api.StringTag_Type);
    ByteArrayTag = type_obj(array_api.ByteArrayTag_Type), IntArrayTag = type_obj(array_api.IntArrayTag_Type);
    LongArrayTag = type_obj(array_api.LongArrayTag_Type);
    CyCompoundTag = type_obj(compound_api.CyCompoundTag_Type), CyListTag = type_obj(list_api.CyListTag_Type);
    if (!(list_create = PyObject_GetAttrString(CyListTag, "create"))) return -1;

    Ref lookup = Ref::steal(Py_BuildValue("{sOsOsO}", "B", ByteArrayTag, "I", IntArrayTag, "L", LongArrayTag));
    if (!lookup || PyModule_AddObjectRef(module, "array_lookup", lookup.get()) < 0) return -1;
    return 0;
}

PyModuleDef_Slot textload_slots[] = {QNBT_MODULE_SLOTS(textload_exec)};

// clang-format off
PyModuleDef textload_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._textload", "SNBT parsing: from_snbt and its lexical helpers.", 0,
    textload_functions, textload_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

PyMODINIT_FUNC PyInit__textload() { return PyModuleDef_Init(&qnbt::textload_module); }
