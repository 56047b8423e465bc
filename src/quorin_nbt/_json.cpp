// _json: tag trees as JSON text and back. to_json writes the plain form (the values
// alone, for tools that know no NBT) or the typed form (every tag with its type, which
// reads back to the same tree); from_json reads either. Binds the tag classes and
// constructors of _int, _float, _string, _array, _list, _compound and _pairtag, and
// JSONParseError from _errors. See the module docstring for both forms.
#include "_array.hpp"
#include "_compound.hpp"
#include "_float.hpp"
#include "_int.hpp"
#include "_list.hpp"
#include "_pairtag.hpp"
#include "_string.hpp"

#include <numpy/arrayobject.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>

namespace qnbt {
namespace {

// These tables hold the classes and native functions of the sibling modules. json_exec fills them
// by calling bind() on each one, and fails the import when a bind fails, so the functions below
// use them without checking.
ValueApi values;
UtilApi util;
IntApi ints;
FloatApi floats;
StringApi strings;
ArrayApi arrays;
ListApi lists;
CompoundApi compounds;
PairtagApi pairtags;

PyObject *JSONParseError = nullptr;     // quorin_nbt._errors.JSONParseError
// Taken in json_exec from a throwaway FloatTag, since make_float needs the table to allocate a
// FloatTag without going through a double. It must be set before the first typed read of a float.
const TagVTable *float_vtab = nullptr;  // FloatTag's table, for floats made from their bits

// The type names of the typed form, by tag id ("end" only names the element type of an
// empty list that has none).
constexpr const char *kTypeNames[kIdMax + 1] = {
    "end",        "byte",   "short", "int",      "long",      "float",      "double",
    "byte_array", "string", "list",  "compound", "int_array", "long_array",
};
// Sizes the name buffer in read_type_name, so a longer entry in kTypeNames needs a larger value
// here; otherwise that name could be written but would be refused on reading.
constexpr int kTypeNameMax = 10;  // "byte_array", the longest

// Longs beyond this are written as strings in the typed form: every JSON reader keeps
// integers up to 2**53 - 1 exactly (JavaScript's numbers are doubles), not all beyond.
constexpr long long kSafeInteger = (1LL << 53) - 1;

// The canonical quiet NaNs, written "nan"; any other NaN is written as its bits.
constexpr uint32_t kFloatNan = 0x7fc00000u;
constexpr uint64_t kDoubleNan = 0x7ff8000000000000ull;

// A numeral longer than this is refused before conversion (as the SNBT reader does).
constexpr Py_ssize_t kMaxNumeral = 4300;

// Inclusive bounds that read_integer applies to a payload or to one element of an array. The array
// ids share the bounds of their element type, and the default case covers long and long_array,
// whose range is that of long long itself.
void int_range(int id, long long &lo, long long &hi) noexcept {
    switch (id) {
    case kIdByte: lo = INT8_MIN, hi = INT8_MAX; break;
    case kIdShort: lo = INT16_MIN, hi = INT16_MAX; break;
    case kIdInt:
    case kIdIntArray: lo = INT32_MIN, hi = INT32_MAX; break;
    case kIdByteArray: lo = INT8_MIN, hi = INT8_MAX; break;
    default: lo = LLONG_MIN, hi = LLONG_MAX; break;
    }
}

// ---------------------------------------------------------------------------
// Writing

// The shortest text that reads back to `f` (finite), as JSON: "0.1", "-0.0", "1e+10".
char *float_json(float f, char *p, char *end) noexcept {
    // to_chars without a format picks the shortest text that gives back the same binary32. For
    // 1.0f that is "1", which holds neither '.' nor 'e', so ".0" is appended; "1e+10" already
    // reads as a float and stays. The two extra characters go past what to_chars was allowed to
    // use, so the caller must keep two bytes free after `end`.
    char *q = std::to_chars(p, end, f).ptr;
    if (!std::memchr(p, '.', static_cast<size_t>(q - p)) && !std::memchr(p, 'e', static_cast<size_t>(q - p))) {
        *q++ = '.';  // a float reads back as a float, not an int
        *q++ = '0';
    }
    return q;
}
char *double_json(double d, char *p, char *end) noexcept {
    // Works like float_json but for binary64. The float overload can't be replaced by this one:
    // 0.1f widened to double would print as 0.10000000149011612 instead of 0.1.
    char *q = std::to_chars(p, end, d).ptr;
    if (!std::memchr(p, '.', static_cast<size_t>(q - p)) && !std::memchr(p, 'e', static_cast<size_t>(q - p))) {
        *q++ = '.';
        *q++ = '0';
    }
    return q;
}

constexpr char kHex[] = "0123456789abcdef";

// The JSON escape of one character, or 0 when it is written as it is: the short escapes,
// \u00XX for other control characters, \uXXXX for surrogates (a lone one has no UTF-8).
template <class C> QNBT_INLINE bool json_escaped(C c) noexcept {
    // One-byte characters end at U+00FF, so they can't be surrogates and that test is compiled out
    // for them. DEL (U+007F) is not escaped, as JSON allows it in a string.
    if constexpr (sizeof(C) == 1) return c < 0x20 || c == '"' || c == '\\';
    else return c < 0x20 || c == '"' || c == '\\' || (c >= 0xD800 && c <= 0xDFFF);
}

template <class C, class D> D *write_escape(C c, D *d) noexcept {
    *d++ = '\\';
    switch (c) {
    case '"': *d++ = '"'; return d;
    case '\\': *d++ = '\\'; return d;
    case '\b': *d++ = 'b'; return d;
    case '\f': *d++ = 'f'; return d;
    case '\n': *d++ = 'n'; return d;
    case '\r': *d++ = 'r'; return d;
    case '\t': *d++ = 't'; return d;
    default: break;
    }
    const auto u = static_cast<uint32_t>(c);
    *d++ = 'u';
    for (int k = 3; k >= 0; --k) *d++ = static_cast<D>(kHex[(u >> (4 * k)) & 0xF]);
    return d;
}

// Writes one document by recursion: write_root hands a tag to write_tag, which adds the type
// wrapper in the typed form and passes the payload to write_payload, which comes back through
// write_elements or write_entries for the children. Every writing step returns 0, or -1 with an
// exception set, and a -1 ends the whole write. Call write_root once, then finish only if it
// succeeded.
class JsonWriter {
public:
    JsonWriter(bool typed, Py_ssize_t indent) noexcept : m_typed(typed), m_indent(indent) {}

    // A tag or a NamedTag as one document. 0, or -1 with an exception set.
    int write_root(PyObject *root) {
        if (PyObject_TypeCheck(root, pairtags.NamedTag_Type)) {
            auto *nt = as<NamedTagObject>(root);
            Ref tag = Ref::borrow(nt->tag), name = Ref::borrow(nt->name);
            if (!PyObject_TypeCheck(tag.get(), values.AbstractBaseTag_Type))
                return raise_not_a_tag(values, tag.get()), -1;
            // The plain form has no place for a name, so the document is just the tag's own value
            // and the name is dropped.
            if (!m_typed) return write_tag(tag.get());
            if (m_w.write_char('{') < 0 || newline(1) < 0 || m_w.write_literal("\"name\":") < 0 || space() < 0)
                return -1;
            // A None name becomes null, which read_named_body turns back into None; a missing
            // "name" key would instead leave the constructor's default there.
            if (name.get() == Py_None ? m_w.write_literal("null") < 0 : write_string(name.get()) < 0) return -1;
            if (m_w.write_char(',') < 0 || newline(1) < 0 || m_w.write_literal("\"tag\":") < 0 || space() < 0)
                return -1;
            // The wrapper object is an indentation level but not an NBT container, so it raises
            // m_level and leaves m_depth alone. With indent=2, "name" and "tag" sit at two spaces
            // and the entries of a compound under "tag" at four, while the nesting limit still
            // counts from the compound.
            m_level = 1;
            if (write_tag(tag.get()) < 0 || newline(0) < 0) return -1;
            return m_w.write_char('}');
        }
        if (!PyObject_TypeCheck(root, values.AbstractBaseTag_Type))
            return raise_arg_type("tag", "AbstractBaseTag or NamedTag", root), -1;
        return write_tag(root);
    }

    PyObject *finish() noexcept { return m_w.finish(); }

private:
    TextWriter m_w;
    bool m_typed;
    Py_ssize_t m_indent;   // spaces per level, or -1: compact
    uint32_t m_depth = 0;  // containers open
    uint32_t m_level = 0;  // indentation levels open (the typed NamedTag adds one)

    int write_type_name(int id) {
        return m_w.write_ascii(kTypeNames[id], static_cast<Py_ssize_t>(std::strlen(kTypeNames[id])));
    }

    // Tests for >= 0 rather than > 0, so indent=0 also gets the blank after a colon. Only -1 means
    // compact.
    int space() { return m_indent >= 0 ? m_w.write_char(' ') : 0; }

    // A line break and the indentation of `level` levels, when indenting.
    int newline(uint32_t level) {
        if (m_indent < 0) return 0;
        if (m_w.write_char('\n') < 0) return -1;
        // With indent capped at 1024 by to_json and the depth limited by enter(), this product
        // stays small. indent=0 gives n == 0: a line break with nothing after it.
        const Py_ssize_t n = m_indent * static_cast<Py_ssize_t>(level);
        char *d = m_w.reserve(n);
        if (!d) return -1;
        std::memset(d, ' ', static_cast<size_t>(n));
        m_w.commit(d + n);
        return 0;
    }

    // The separator between two elements of an array of numbers, which stays on one line.
    int inline_separator() { return m_indent >= 0 ? m_w.write_literal(", ") : m_w.write_char(','); }

    // The tag id of `tag` (its nearest native class), after checking that it is a tag.
    static int id_of(PyObject *tag) {
        if (QNBT_UNLIKELY(!PyObject_TypeCheck(tag, values.AbstractBaseTag_Type)))
            return raise_not_a_tag(values, tag), -1;
        // The id comes from the native table, so a Python subclass of a tag class is written as
        // the tag it derives from. The range check below matters because callers use the id as an
        // index into kTypeNames and to choose the struct that the object is cast to.
        const int id = vtab_of(tag)->tag_id;
        if (QNBT_UNLIKELY(id < 1 || id > kIdMax)) return raise_cannot_convert(tag, "a concrete tag class"), -1;
        return id;
    }

    // A tag: in the typed form {"type": payload}, else the payload alone.
    int write_tag(PyObject *tag) {
        // Checked before a character is written, and the id is handed on so that write_payload
        // needn't look it up again. Elements of a list skip this method and go straight to
        // write_payload, since their type is named once for the whole list.
        const int id = id_of(tag);
        if (id < 0) return -1;
        if (!m_typed) return write_payload(tag, id);
        if (m_w.write_literal("{\"") < 0 || write_type_name(id) < 0 || m_w.write_literal("\":") < 0 || space() < 0)
            return -1;
        if (write_payload(tag, id) < 0) return -1;
        return m_w.write_char('}');
    }

    // Serves the byte, short, int and long tags and the elements of a long array. Values of the
    // three narrower types lie far inside kSafeInteger, so in practice only longs get quotes.
    int write_long(long long v) {
        // The longest output is "-9223372036854775808", 20 characters, plus two quotes: exactly
        // 22.
        char *d = m_w.reserve(22);
        if (!d) return -1;
        // The bound itself is still a bare number: 9007199254740991 is written as it is,
        // 9007199254740992 in quotes. read_integer takes both spellings for a long, quoted or not,
        // so the choice here doesn't affect what is read back.
        const bool quoted = m_typed && (v > kSafeInteger || v < -kSafeInteger);
        if (quoted) *d++ = '"';
        d = write_decimal(d, v);
        if (quoted) *d++ = '"';
        m_w.commit(d);
        return 0;
    }

    // A non-finite float: null in the plain form (as JavaScript's JSON.stringify writes
    // it); in the typed form "inf", "-inf", "nan" (the canonical quiet NaN) or the bits.
    int write_nonfinite(double d, uint64_t bits, int hex_digits, bool canonical_nan) {
        // `d` is used just for the infinity test and its sign. The NaN payload comes from `bits`,
        // which the callers take from the original value, because widening a float NaN to double
        // could change it.
        if (!m_typed) return m_w.write_literal("null");
        if (std::isinf(d)) return d < 0 ? m_w.write_literal("\"-inf\"") : m_w.write_literal("\"inf\"");
        if (canonical_nan) return m_w.write_literal("\"nan\"");
        // Two quotes, "0x" and up to 16 digits make 20 characters. A float NaN with bits
        // 0x7fc00001 becomes "0x7fc00001"; the digit count is fixed per type, with leading zeros
        // kept, because read_float_payload checks the exact length.
        char *p = m_w.reserve(20);
        if (!p) return -1;
        *p++ = '"';
        *p++ = '0';
        *p++ = 'x';
        for (int k = hex_digits - 1; k >= 0; --k) *p++ = kHex[(bits >> (4 * k)) & 0xF];
        *p++ = '"';
        m_w.commit(p);
        return 0;
    }

    int write_float(float f) {
        if (QNBT_UNLIKELY(!std::isfinite(f))) {
            const uint32_t bits = std::bit_cast<uint32_t>(f);
            // The comparison is on the whole bit pattern, so a NaN that differs just in its sign
            // (0xffc00000) isn't canonical and is written in hex, which keeps the sign bit on
            // reading.
            return write_nonfinite(f, bits, 8, bits == kFloatNan);
        }
        char *p = m_w.reserve(32);
        if (!p) return -1;
        // to_chars gets 30 of the 32 reserved bytes; the last two are for the ".0" that float_json
        // may append. The shortest texts are well below 30 characters, so to_chars doesn't run out
        // of room.
        m_w.commit(float_json(f, p, p + 30));
        return 0;
    }

    int write_double(double d) {
        if (QNBT_UNLIKELY(!std::isfinite(d))) {
            const uint64_t bits = std::bit_cast<uint64_t>(d);
            return write_nonfinite(d, bits, 16, bits == kDoubleNan);
        }
        char *p = m_w.reserve(32);
        if (!p) return -1;
        m_w.commit(double_json(d, p, p + 30));
        return 0;
    }

    // `s` quoted and escaped. In the typed form a str holding a high surrogate right
    // before a low one (two characters) is refused: JSON reads their escapes back as one.
    int write_string(PyObject *s) {
        // Reached with compound keys and NamedTag names as well as StringTag values, and those can
        // be objects put there from Python, hence the type check before the str macros are used.
        if (QNBT_UNLIKELY(!PyUnicode_Check(s))) return raise_expected("str", s), -1;
        const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        // The fast path needs a compact ASCII str. A str subclass instance isn't compact even when
        // its text is ASCII, so it takes the switch below and goes through write_wide with
        // one-byte characters.
        if (QNBT_LIKELY(PyUnicode_IS_COMPACT_ASCII(s))) {
            const auto *src = static_cast<const Py_UCS1 *>(PyUnicode_DATA(s));
            Py_ssize_t i = 0;
            while (i < n && !json_escaped(src[i])) ++i;
            // Keeps n * 6 + 2 from overflowing, also when the count is later multiplied by four
            // bytes per character, as in write_wide.
            if (n > (PY_SSIZE_T_MAX / 4 - 2) / 6) return PyErr_NoMemory(), -1;
            // `i` is the length of the prefix that needs no escape. When it covers the string, n +
            // 2 bytes are exact; otherwise six per character is the worst case. For a"b, i is 1
            // and 20 bytes are reserved, of which the six of "a\"b" with its quotes are committed.
            char *d = m_w.reserve(i == n ? n + 2 : n * 6 + 2);
            if (!d) return -1;
            *d++ = '"';
            if (n) std::memcpy(d, src, static_cast<size_t>(i));
            d += i;
            for (; i < n; ++i)
                d = json_escaped(src[i]) ? write_escape(src[i], d) : (*d++ = static_cast<char>(src[i]), d);
            *d++ = '"';
            m_w.commit(d);
            return 0;
        }
        switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: return write_wide(static_cast<const Py_UCS1 *>(PyUnicode_DATA(s)), n, s);
        case PyUnicode_2BYTE_KIND: return write_wide(static_cast<const Py_UCS2 *>(PyUnicode_DATA(s)), n, s);
        default: return write_wide(static_cast<const Py_UCS4 *>(PyUnicode_DATA(s)), n, s);
        }
    }

    // A str beyond ASCII: as it is when nothing needs escaping, else through an escaped copy.
    template <class C> int write_wide(const C *src, Py_ssize_t n, PyObject *s) {
        Py_ssize_t escapes = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!json_escaped(src[i])) continue;
            ++escapes;
            if (m_typed && src[i] >= 0xD800 && src[i] <= 0xDBFF && i + 1 < n && src[i + 1] >= 0xDC00 &&
                src[i + 1] <= 0xDFFF) {
                PyErr_Format(PyExc_ValueError,
                             "to_json(): %R holds a lone high surrogate right before a lone low one, which "
                             "JSON reads back as one character",
                             s);
                return -1;
            }
        }
        // Without escapes the writer takes the str itself between two quotes, which avoids the
        // temporary buffer below.
        if (!escapes) {
            if (m_w.write_char('"') < 0 || m_w.write_str(s) < 0) return -1;
            return m_w.write_char('"');
        }
        if (n > (PY_SSIZE_T_MAX / 4 - 2) / 6) return PyErr_NoMemory(), -1;
        // A UCS4 scratch buffer holds characters of whatever width the source has.
        // PyUnicode_FromKindAndData copies from it and narrows the result to the smallest kind
        // that fits, so the buffer can be freed at once, before the result is checked for null.
        auto *out = static_cast<Py_UCS4 *>(PyMem_Malloc(static_cast<size_t>(n * 6 + 2) * sizeof(Py_UCS4)));
        if (!out) return PyErr_NoMemory(), -1;
        Py_UCS4 *d = out;
        *d++ = '"';
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (json_escaped(src[i])) d = write_escape(src[i], d);
            else *d++ = src[i];
        }
        *d++ = '"';
        Ref text = Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out, d - out));
        PyMem_Free(out);
        return text ? m_w.write_str(text.get()) : -1;
    }

    // The elements of an array tag's numpy array, on one line.
    int write_array(PyObject *tag, int id) {
        // Reached from the default case of write_payload, where the ids left are the three array
        // ids. The type number must match the casts in the loop below, which read the data as
        // int8_t, int32_t or int64_t by the same id.
        const int type_num = id == kIdByteArray ? NPY_INT8 : id == kIdIntArray ? NPY_INT32 : NPY_INT64;
        // Elements the tag holds itself are read there, in its element type.
        const void *data = held_elements(tag);
        npy_intp n = data ? as<ArrayTagObject>(tag)->held_count : 0;
        // Declared outside the block because `data` may point into this array: it has to live
        // until the loop is done.
        Ref arr;
        if (!data) {
            Ref held = Ref::steal(arrays.np_array_of(tag));
            // The depth limits of 1 and 1 refuse an array of another number of dimensions, and the
            // descriptor from the type number is native-order. Without a force-cast flag numpy
            // raises on an unsafe conversion, such as int64 elements for an int array, instead of
            // truncating. PyArray_FromAny takes over the descriptor reference, so it isn't
            // released here.
            if (!held) return -1;
            // The array tags keep a 1-D native-order array of their element type; anything
            // else (set from Python) is read as that array would be.
            arr = Ref::steal(PyArray_FromAny(held.get(), PyArray_DescrFromType(type_num), 1, 1,
                                             NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED, nullptr));
            if (!arr) return -1;
            auto *a = reinterpret_cast<PyArrayObject *>(arr.get());
            n = PyArray_DIM(a, 0);
            data = PyArray_DATA(a);
        }
        if (m_w.write_char('[') < 0) return -1;
        for (npy_intp i = 0; i < n; ++i) {
            if (i && inline_separator() < 0) return -1;
            // Long elements go through write_long for its quoting rule, so a typed array can mix
            // numbers and strings: [1, "9007199254740992"].
            if (id == kIdLongArray) {
                if (write_long(static_cast<const int64_t *>(data)[i]) < 0) return -1;
                continue;
            }
            // The longest element is "-2147483648", 11 characters.
            char *d = m_w.reserve(12);
            if (!d) return -1;
            d = id == kIdByteArray ? write_decimal(d, static_cast<const int8_t *>(data)[i])
                                   : write_decimal(d, static_cast<const int32_t *>(data)[i]);
            m_w.commit(d);
        }
        return m_w.write_char(']');
    }

    // Casts by the id alone, so the id must come from id_of on this same object. It writes no
    // type; the caller has already done so where the form asks for it.
    int write_payload(PyObject *tag, int id) {
        switch (id) {
        case kIdByte: return write_long(as<ByteTagObject>(tag)->value);
        case kIdShort: return write_long(as<ShortTagObject>(tag)->value);
        case kIdInt: return write_long(as<IntTagObject32>(tag)->value);
        case kIdLong: return write_long(as<LongTagObject>(tag)->value);
        case kIdFloat: return write_float(as<FloatTagObject>(tag)->value);
        case kIdDouble: return write_double(as<DoubleTagObject>(tag)->value);
        case kIdString: return write_string(as<StringTagObject>(tag)->value);
        case kIdList: return write_list(tag);
        case kIdCompound: return write_compound(tag);
        default: return write_array(tag, id);
        }
    }

    // One container level: refused past the readers' limit, so nothing is written that
    // from_json (or a load of the same tree) would refuse.
    bool enter() {
        // Counts before testing, so kMaxDepth open containers pass and the next is refused. Lists
        // and compounds count, scalar and array tags don't. leave() belongs after a successful
        // enter() only.
        if (++m_depth > kMaxDepth) {
            PyErr_Format(PyExc_RecursionError,
                         "NBT nesting deeper than %u levels cannot be written (the reading limit)",
                         static_cast<unsigned>(kMaxDepth));
            return false;
        }
        ++m_level;
        return true;
    }
    void leave() {
        --m_depth;
        --m_level;
    }

    int write_list(PyObject *tag) {
        auto *list = as<ListTagObject>(tag);
        Ref items = Ref::borrow(list->items);
        // Guards the PyList macros in write_elements, which do no checking of their own, against
        // an object whose items are missing or aren't a list.
        if (QNBT_UNLIKELY(!items || !PyList_Check(items.get())))
            return raise_cannot_convert(tag, "an initialised list tag"), -1;
        if (!enter()) return -1;
        // Covers interpreter recursion separately from the NBT depth limit. leave() runs whether
        // the elements were written or not, so the two counters stay paired with enter().
        RecursionGuard guard(" while writing JSON");
        const int rc = guard.failed() ? -1 : write_elements(items.get(), list->element_tag_id);
        leave();
        return rc;
    }

    int write_elements(PyObject *items, int element_id) {
        if (m_typed) {
            // The element id indexes kTypeNames, so a value outside the table, such as a marker
            // for no type, is written as "end". With an empty list that gives {"end":[]}, which
            // read_list_body accepts.
            const int id = element_id >= 0 && element_id <= kIdMax ? element_id : 0;
            if (m_w.write_literal("{\"") < 0 || write_type_name(id) < 0 || m_w.write_literal("\":") < 0 ||
                space() < 0)
                return -1;
        }
        if (m_w.write_char('[') < 0) return -1;
        // Read as Python iterates a list: no code runs here, but the length is read each time.
        const Py_ssize_t n = PyList_GET_SIZE(items);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
            if (i && m_w.write_char(',') < 0) return -1;
            if (newline(m_level) < 0) return -1;
            Ref child = Ref::borrow(PyList_GET_ITEM(items, i));
            // An element is checked to be a tag, then written as a bare payload: a typed list of
            // two shorts is {"short":[1,2]}, not a list of {"short":...} objects.
            const int id = id_of(child.get());
            if (id < 0 || write_payload(child.get(), id) < 0) return -1;
        }
        // The closing bracket goes one level further out than the elements. An empty list skips
        // the line break and stays "[]" even when indenting.
        if (n && newline(m_level - 1) < 0) return -1;
        if (m_w.write_char(']') < 0) return -1;
        return m_typed ? m_w.write_char('}') : 0;
    }

    int write_compound(PyObject *tag) {
        Ref entries = Ref::borrow(as<CompoundTagObject>(tag)->entries);
        if (QNBT_UNLIKELY(!entries || !PyDict_Check(entries.get())))
            return raise_cannot_convert(tag, "an initialised compound tag"), -1;
        if (!enter()) return -1;
        RecursionGuard guard(" while writing JSON");
        const int rc = guard.failed() ? -1 : write_entries(entries.get());
        leave();
        return rc;
    }

    int write_entries(PyObject *entries) {
        if (m_w.write_char('{') < 0) return -1;
        // Kept for the check after each value and to tell an empty compound, which is written "{}"
        // on one line.
        const Py_ssize_t n = PyDict_GET_SIZE(entries);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        bool first = true;
        while (PyDict_Next(entries, &pos, &k, &v)) {
            Ref key = Ref::borrow(k), value = Ref::borrow(v);
            if (!first && m_w.write_char(',') < 0) return -1;
            first = false;
            // Entry values go through write_tag, so in the typed form each carries its own type,
            // unlike list elements. Keys are plain JSON strings in both forms and follow the same
            // escaping and surrogate rule as StringTag values.
            if (newline(m_level) < 0 || write_string(key.get()) < 0 || m_w.write_char(':') < 0 || space() < 0 ||
                write_tag(value.get()) < 0)
                return -1;
            // PyDict_Next must not go on over a dict that was resized, so a change in size during
            // the value's writing ends the write with an error before the next step.
            if (QNBT_UNLIKELY(PyDict_GET_SIZE(entries) != n)) return raise_dict_changed_size(), -1;
        }
        if (n && newline(m_level - 1) < 0) return -1;
        return m_w.write_char('}');
    }
};

PyDoc_STRVAR(to_json_doc,
             "to_json($module, tag, *, typed=False, indent=None)\n--\n\n"
             "JSON text of a tag or a NamedTag. Plain (typed=False): the values alone, for tools\n"
             "that know no NBT (NaN and infinities as null; a NamedTag's name is left out).\n"
             "Typed: every tag as {\"type\": payload}, which from_json reads back to the same\n"
             "tree. indent=None is compact; an int indents each level by that many spaces.\n"
             "RecursionError past 512 levels of nesting.");

PyObject *to_json(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const ArgSpec<3> params{"to_json", {"tag", "typed", "indent"}, 1, 1};
    // Defaults for the two keyword arguments stand here before parse_args fills in what the caller
    // passed.
    PyObject *vals[3] = {nullptr, Py_False, Py_None};
    if (parse_args(params, args, nargs, kwnames, vals) < 0) return nullptr;
    const int typed = PyObject_IsTrue(vals[1]);
    if (typed < 0) return nullptr;
    Py_ssize_t indent = -1;
    if (vals[2] != Py_None) {
        // bool is a subclass of int in Python, so without the second test indent=True would pass
        // as an indent of one space.
        if (!PyLong_Check(vals[2]) || PyBool_Check(vals[2]))
            return raise_arg_type("indent", "None or int", vals[2]);
        indent = PyLong_AsSsize_t(vals[2]);
        if (indent == -1 && PyErr_Occurred()) return nullptr;
        // The lower bound also keeps a caller's -1 from being taken as the internal mark for
        // compact output.
        if (indent < 0 || indent > 1024) {
            PyErr_Format(PyExc_ValueError, "to_json(): indent must be between 0 and 1024, got %zd", indent);
            return nullptr;
        }
    }
    JsonWriter w(typed != 0, indent);
    if (w.write_root(vals[0]) < 0) return nullptr;
    return w.finish();
}

// ---------------------------------------------------------------------------
// Reading

// The JSON numeral at a position: its extent, and whether it is an integer.
struct Numeral {
    // A half-open range: the text is [start, end). `integral` becomes false with a fraction or an
    // exponent, so 1.0 and 1e3 are not integers even though their values are whole.
    Py_ssize_t start = 0, end = 0;
    bool integral = true;
};

// A recursive-descent reader over the characters of one str, instantiated for the three storage
// widths so that the loops index an array directly. m_pos is the shared cursor: a method leaves it
// just after what it consumed. Failure is a null or false with an exception set, after which the
// reader is not used again. The reader keeps plain pointers, so the caller must keep the str alive
// while it runs.
template <class C> class JsonReader {
public:
    JsonReader(PyObject *text, const C *s, Py_ssize_t n, bool typed) noexcept
        : m_text(text), m_s(s), m_n(n), m_typed(typed) {}

    // One document; `more` lets whitespace and further documents follow. New reference, or null.
    PyObject *read_document(bool more) {
        // The root may be a scalar as well as a container. Whatever follows the value is checked
        // afterwards, so "1 2" is refused at character 2 unless `more` is set.
        Ref result = Ref::steal(m_typed ? read_typed_root() : read_value());
        if (!result) return nullptr;
        skip_ws();
        if (!more && m_pos < m_n) return fail(m_pos, "extra data after the document");
        return result.release();
    }

    bool at_end() {
        skip_ws();
        return m_pos >= m_n;
    }

private:
    PyObject *m_text;  // the text read (for the error's position)
    const C *m_s;
    Py_ssize_t m_n, m_pos = 0;
    bool m_typed;
    uint32_t m_depth = 0;

    // JSONParseError(message, index), the message ending in the line and column.
    QNBT_COLD PyObject *fail(Py_ssize_t at, const char *format, ...) {
        va_list va;
        va_start(va, format);
        Ref what = Ref::steal(PyUnicode_FromFormatV(format, va));
        va_end(va);
        if (!what) return nullptr;
        Py_ssize_t line = 1, column = 1;
        for (Py_ssize_t i = 0; i < at && i < m_n; ++i) {
            if (m_s[i] == '\n') ++line, column = 1;
            else ++column;
        }
        Ref msg = Ref::steal(
            PyUnicode_FromFormat("%U at line %zd, column %zd (character %zd)", what.get(), line, column, at));
        if (!msg) return nullptr;
        Ref exc = Ref::steal(PyObject_CallFunction(JSONParseError, "On", msg.get(), at));
        if (exc) PyErr_SetObject(JSONParseError, exc.get());
        return nullptr;
    }

    // "U+00E9": PyUnicode_FromFormat takes no %X before CPython 3.12, so it is made here.
    struct CodePoint {
        char text[16];
        explicit CodePoint(Py_UCS4 c) { std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c)); }
    };

    QNBT_COLD PyObject *fail_expected(const char *what) {
        if (m_pos >= m_n) return fail(m_pos, "expected %s, found the end of the text", what);
        const Py_UCS4 c = m_s[m_pos];
        // Printable ASCII is shown as it is; other characters are given by code point, so a
        // control character or a byte order mark can be recognised in the message.
        if (c >= 0x20 && c < 0x7f) return fail(m_pos, "expected %s, found '%c'", what, static_cast<int>(c));
        return fail(m_pos, "expected %s, found %s", what, CodePoint(c).text);
    }

    QNBT_INLINE void skip_ws() noexcept {
        while (m_pos < m_n &&
               (m_s[m_pos] == ' ' || m_s[m_pos] == '\n' || m_s[m_pos] == '\r' || m_s[m_pos] == '\t'))
            ++m_pos;
    }

    // The next character after whitespace, or -1 at the end.
    QNBT_INLINE long peek() noexcept {
        skip_ws();
        return m_pos < m_n ? static_cast<long>(m_s[m_pos]) : -1;
    }

    // Consumes `c` after whitespace; false with JSONParseError naming `what` otherwise.
    QNBT_INLINE bool expect(char c, const char *what) {
        if (QNBT_LIKELY(peek() == c)) {
            ++m_pos;
            return true;
        }
        fail_expected(what);
        return false;
    }

    bool enter(Py_ssize_t at) {
        // Bounds the C recursion of the reader, so deep input ends in a JSONParseError. The
        // callers lower m_depth themselves once the container is read; a level that was refused
        // isn't lowered, as that error ends the read.
        if (++m_depth > kMaxDepth) {
            fail(at, "nesting deeper than %u levels", static_cast<unsigned>(kMaxDepth));
            return false;
        }
        return true;
    }

    // ---- lexical pieces

    // A string's text at the current position (after whitespace). New str, or null.
    PyObject *read_string() {
        if (peek() != '"') return fail_expected("a string");
        const Py_ssize_t start = ++m_pos;
        Py_ssize_t i = start;
        Py_UCS4 maxchar = 0;
        // Stops at the closing quote, a backslash, a control character or the end of the text.
        // Everything but the quote goes to read_escaped, which starts over from `start` and also
        // reports the faults, so this loop raises nothing.
        while (i < m_n && m_s[i] != '"' && m_s[i] != '\\' && m_s[i] >= 0x20) {
            if (static_cast<Py_UCS4>(m_s[i]) > maxchar) maxchar = m_s[i];
            ++i;
        }
        if (i < m_n && m_s[i] == '"') {  // nothing escaped: the text is a copy of the slice
            m_pos = i + 1;
            // maxchar tells whether the slice is pure ASCII. From one-byte text it can then be
            // handed over as chars; from wider text the copy goes through PyUnicode_Substring,
            // which finds the narrowest storage for the slice itself.
            if (maxchar < 0x80) {
                if constexpr (sizeof(C) == 1)
                    return util.ascii_text(reinterpret_cast<const char *>(m_s + start),
                                           static_cast<size_t>(i - start));
                else return PyUnicode_Substring(m_text, start, i);
            }
            return PyUnicode_Substring(m_text, start, i);
        }
        return read_escaped(start);
    }

    // A string with escapes, from `start` (just after the quote).
    QNBT_COLD PyObject *read_escaped(Py_ssize_t start) {
        // The string's text up to its closing quote bounds what it decodes to: sized by
        // that, not by the rest of the document, which many escaped strings would each
        // allocate again.
        Py_ssize_t stop = start;
        while (stop < m_n && m_s[stop] != '"') stop += m_s[stop] == '\\' ? 2 : 1;
        Py_UCS4 *out = static_cast<Py_UCS4 *>(
            PyMem_Malloc(static_cast<size_t>((stop < m_n ? stop : m_n) - start + 1) * sizeof(Py_UCS4)));
        if (!out) return PyErr_NoMemory();
        Py_ssize_t k = 0, i = start;
        PyObject *result = nullptr;
        for (;;) {
            if (i >= m_n) {
                fail(start - 1, "unterminated string");
                break;
            }
            const Py_UCS4 c = m_s[i];
            if (c == '"') {
                result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out, k);
                m_pos = i + 1;
                break;
            }
            if (c < 0x20) {
                fail(i, "control character %s in a string (escape it)", CodePoint(c).text);
                break;
            }
            if (c != '\\') {
                out[k++] = c;
                ++i;
                continue;
            }
            if (i + 1 >= m_n) {
                fail(start - 1, "unterminated string");
                break;
            }
            const Py_UCS4 e = m_s[i + 1];
            // Pairs of an escape letter and its character, walked two at a time: 'n' is followed
            // by a line feed, while the quote, backslash and slash stand for themselves. A new
            // short escape must be added as a pair.
            const char *simple = "\"\"\\\\//b\bf\fn\nr\rt\t";
            const char *hit = nullptr;
            for (const char *p = simple; *p; p += 2)
                if (static_cast<Py_UCS4>(static_cast<unsigned char>(*p)) == e) hit = p;
            if (hit) {
                out[k++] = static_cast<unsigned char>(hit[1]);
                i += 2;
                continue;
            }
            if (e != 'u') {
                fail(i, "invalid escape in a string");
                break;
            }
            long u = hex4(i + 2);
            if (u < 0) {
                fail(i, "\\u must be followed by four hex digits");
                break;
            }
            i += 6;
            if (u >= 0xD800 && u <= 0xDBFF && i + 1 < m_n && m_s[i] == '\\' && m_s[i + 1] == 'u') {
                const long low = hex4(i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {  // an escaped pair is one character
                    u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
            }
            out[k++] = static_cast<Py_UCS4>(u);  // a lone surrogate stays one, as json.loads keeps it
        }
        PyMem_Free(out);
        return result;
    }

    // The value of four hex digits at `at`, or -1.
    long hex4(Py_ssize_t at) const noexcept {
        // Tests the length first, so an escape cut off by the end of the text counts as malformed
        // rather than being read past the end.
        if (at + 4 > m_n) return -1;
        long v = 0;
        for (Py_ssize_t j = at; j < at + 4; ++j) {
            const Py_UCS4 c = m_s[j];
            const int d = c >= '0' && c <= '9'   ? static_cast<int>(c - '0')
                          : c >= 'a' && c <= 'f' ? static_cast<int>(c - 'a' + 10)
                          : c >= 'A' && c <= 'F' ? static_cast<int>(c - 'A' + 10)
                                                 : -1;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }

    // A numeral of the JSON grammar at the current position (after whitespace).
    bool scan_number(Numeral &num) {
        Py_ssize_t i = m_pos;
        num.start = i;
        num.integral = true;
        auto digits = [&] {
            const Py_ssize_t from = i;
            while (i < m_n && m_s[i] >= '0' && m_s[i] <= '9') ++i;
            return i - from;
        };
        if (i < m_n && m_s[i] == '-') ++i;
        // A leading zero stands alone, as the JSON grammar has it: in 012 the numeral is "0" and
        // the "12" left over makes the caller fail on the next thing it expects.
        if (i < m_n && m_s[i] == '0') ++i;
        else if (digits() == 0) return fail_expected("a number"), false;
        if (i < m_n && m_s[i] == '.') {
            ++i;
            num.integral = false;
            if (digits() == 0) return fail(i, "expected a digit after the decimal point"), false;
        }
        if (i < m_n && (m_s[i] == 'e' || m_s[i] == 'E')) {
            ++i;
            num.integral = false;
            if (i < m_n && (m_s[i] == '+' || m_s[i] == '-')) ++i;
            if (digits() == 0) return fail(i, "expected a digit in the exponent"), false;
        }
        // Also what makes the fixed buffer in float_of large enough. m_pos moves only after this
        // check, when the numeral is complete.
        if (i - num.start > kMaxNumeral)
            return fail(num.start, "numeral longer than %zd characters", kMaxNumeral), false;
        num.end = m_pos = i;
        return true;
    }

    // The integer of an integral numeral; false (no error set) when it is outside 64 bits.
    bool integer_of(const Numeral &num, long long &v) const noexcept {
        Py_ssize_t i = num.start;
        const bool negative = m_s[i] == '-';
        if (negative) ++i;
        uint64_t u = 0;
        for (; i < num.end; ++i) {
            const auto d = static_cast<uint64_t>(m_s[i] - '0');
            // Tests before multiplying, so `u` can't wrap: with d = 6 the largest `u` allowed is
            // 1844674407370955160, since UINT64_MAX is 18446744073709551615 and u * 10 + d must
            // not exceed it.
            if (u > (UINT64_MAX - d) / 10) return false;
            u = u * 10 + d;
        }
        // A negative magnitude may be one larger, 9223372036854775808, which is the lowest long.
        // Negating in unsigned arithmetic below handles that value without signed overflow.
        if (negative ? u > static_cast<uint64_t>(LLONG_MAX) + 1 : u > static_cast<uint64_t>(LLONG_MAX))
            return false;
        v = negative ? static_cast<long long>(0 - u) : static_cast<long long>(u);
        return true;
    }

    // The numeral's text, NUL-terminated, in `buf` (kMaxNumeral + 1 bytes).
    void numeral_text(const Numeral &num, char *buf) const noexcept {
        for (Py_ssize_t i = num.start; i < num.end; ++i) buf[i - num.start] = static_cast<char>(m_s[i]);
        buf[num.end - num.start] = '\0';
    }

    // The value of a numeral as a binary32 (`id` kIdFloat) or binary64, rounded once.
    bool float_of(const Numeral &num, int id, uint64_t &bits) {
        char buf[kMaxNumeral + 1];
        numeral_text(num, buf);
        const char *end = buf + (num.end - num.start);
        double d = 0;
        float f = 0;
        // A float is parsed straight to binary32. Going through a double first would round twice
        // and could end on the neighbouring float.
        const auto r = id == kIdFloat ? std::from_chars(buf, end, f) : std::from_chars(buf, end, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Out of range either way: underflow reads as a zero of its sign, as json.loads
            // reads it; overflow is refused, as no float holds it.
            const double approx = PyOS_string_to_double(buf, nullptr, nullptr);
            // from_chars reports overflow and underflow with the same code, so the size of a
            // double approximation decides. As a float, 1e39 is above 1 and refused, and -1e-60 is
            // below 1 and becomes -0.0. -1.0 is also this function's error value, hence the
            // PyErr_Occurred test.
            if (approx == -1.0 && PyErr_Occurred()) return false;
            if (std::isinf(approx) || std::fabs(approx) > 1.0) {
                fail(num.start, "%s is out of range for a %s", buf, kTypeNames[id]);
                return false;
            }
            f = static_cast<float>(std::copysign(0.0, approx));
            d = std::copysign(0.0, approx);
        } else if (r.ec != std::errc() || r.ptr != end) {
            fail(num.start, "invalid number");
            return false;
        }
        // A float's 32 bits sit in the low half of `bits`; make_float narrows them back.
        bits = id == kIdFloat ? std::bit_cast<uint32_t>(f) : std::bit_cast<uint64_t>(d);
        return true;
    }

    // ---- tags

    PyObject *make_float(int id, uint64_t bits) {
        if (id == kIdDouble) return floats.make_float_tag(kIdDouble, std::bit_cast<double>(bits));
        // Made from the bits: a conversion through double would quieten a signalling NaN.
        PyObject *tag = tag_alloc(floats.FloatTag_Type, float_vtab);
        if (tag) as<FloatTagObject>(tag)->value = std::bit_cast<float>(static_cast<uint32_t>(bits));
        return tag;
    }

    // An integer payload of tag id `id` (a long may be a string of its digits).
    bool read_integer(int id, long long &v) {
        long long lo, hi;
        int_range(id, lo, hi);
        // Kept at the start of the payload, opening quote included, so a range error points there
        // and not behind the numeral.
        const Py_ssize_t at = (skip_ws(), m_pos);
        // Strings of digits are accepted for long and long_array, whatever the size of the value.
        // Elsewhere a quote falls through to scan_number, which refuses it.
        const bool quoted = (id == kIdLong || id == kIdLongArray) && m_pos < m_n && m_s[m_pos] == '"';
        if (quoted) ++m_pos;
        Numeral num;
        if (!scan_number(num)) return false;
        if (!num.integral) return fail(at, "expected an integer for a %s", kTypeNames[id]), false;
        if (!integer_of(num, v) || v < lo || v > hi)
            return fail(at, "integer out of range for a %s (%lld to %lld)", kTypeNames[id], lo, hi), false;
        // The closing quote must follow the last digit directly: "12 " with a blank inside is
        // refused, as scan_number and this check skip no whitespace.
        if (quoted && !(m_pos < m_n && m_s[m_pos] == '"'))
            return fail(m_pos, "expected '\"' closing the integer"), false;
        if (quoted) ++m_pos;
        return true;
    }

    // A float payload: a number, or "inf", "-inf", "nan", or "0x" and the bits in hex.
    PyObject *read_float_payload(int id) {
        if (peek() != '"') {
            Numeral num;
            uint64_t bits;
            if (!scan_number(num) || !float_of(num, id, bits)) return nullptr;
            return make_float(id, bits);
        }
        const Py_ssize_t at = m_pos;
        Ref text = Ref::steal(read_string());
        if (!text) return nullptr;
        // Four bits per digit: 8 for a binary32, 16 for a binary64. The length must match exactly,
        // so an eight-digit pattern isn't taken for a double.
        const int hex_digits = id == kIdFloat ? 8 : 16;
        uint64_t bits = 0;
        if (PyUnicode_CompareWithASCIIString(text.get(), "nan") == 0) {
            bits = id == kIdFloat ? kFloatNan : kDoubleNan;
        } else if (PyUnicode_CompareWithASCIIString(text.get(), "inf") == 0 ||
                   PyUnicode_CompareWithASCIIString(text.get(), "-inf") == 0) {
            const bool negative = PyUnicode_READ_CHAR(text.get(), 0) == '-';
            bits = id == kIdFloat ? std::bit_cast<uint32_t>(negative ? -HUGE_VALF : HUGE_VALF)
                                  : std::bit_cast<uint64_t>(negative ? -HUGE_VAL : HUGE_VAL);
        } else {
            const Py_ssize_t n = PyUnicode_GET_LENGTH(text.get());
            bool ok = n == 2 + hex_digits && PyUnicode_READ_CHAR(text.get(), 0) == '0' &&
                      PyUnicode_READ_CHAR(text.get(), 1) == 'x';
            for (Py_ssize_t j = 2; ok && j < n; ++j) {
                const Py_UCS4 c = PyUnicode_READ_CHAR(text.get(), j);
                const int d = c >= '0' && c <= '9'   ? static_cast<int>(c - '0')
                              : c >= 'a' && c <= 'f' ? static_cast<int>(c - 'a' + 10)
                              : c >= 'A' && c <= 'F' ? static_cast<int>(c - 'A' + 10)
                                                     : -1;
                ok = d >= 0;
                // Shifts in one hex digit a time. Finite patterns are accepted as well as NaNs:
                // 0x3f800000 for a float gives 1.0. The loop stops at the first bad character
                // because `ok` is part of its condition.
                bits = bits << 4 | static_cast<uint64_t>(d < 0 ? 0 : d);
            }
            if (!ok)
                return fail(
                    at, "a %s written as a string must be \"nan\", \"inf\", \"-inf\" or \"0x\" and %d hex digits",
                    kTypeNames[id], hex_digits);
        }
        return make_float(id, bits);
    }

    PyObject *read_array_payload(int id) {
        if (!expect('[', "'[' opening an array")) return nullptr;
        Py_ssize_t n = 0, cap = 0;
        // This buffer belongs to the method from start to finish: the error exits break out of the
        // loop instead of returning, so that the free at the end is reached. It is still null for
        // an empty array, where n is 0.
        long long *values = nullptr;
        PyObject *result = nullptr;
        bool ok = true;
        if (peek() == ']') {
            ++m_pos;
        } else {
            for (;;) {
                long long v;
                if (!read_integer(id, v)) {
                    ok = false;
                    break;
                }
                if (n == cap) {  // grows with the text read, which holds a character per element at least
                    cap = cap ? cap * 2 : 64;
                    // The result goes to `p` first: when the growth fails, `values` is still the
                    // old block and is freed at the end. Capacity runs 64, 128, 256 and so on.
                    auto *p = static_cast<long long *>(
                        PyMem_Realloc(values, static_cast<size_t>(cap) * sizeof(long long)));
                    if (!p) {
                        PyErr_NoMemory();
                        ok = false;
                        break;
                    }
                    values = p;
                }
                values[n++] = v;
                const long c = peek();
                // Steps over the delimiter before knowing what it is; on the error path m_pos is
                // put back so that fail_expected names the character it found, or the end of the
                // text.
                ++m_pos;
                if (c == ']') break;
                if (c != ',') {
                    --m_pos;
                    fail_expected("',' or ']' in an array");
                    ok = false;
                    break;
                }
            }
        }
        if (ok) result = arrays.make_array_tag(id, values, n);
        PyMem_Free(values);
        return result;
    }

    // A typed list payload: {"element type": [payloads]}.
    PyObject *read_list_payload() {
        const Py_ssize_t at = (skip_ws(), m_pos);
        if (!enter(at)) return nullptr;
        Ref list = Ref::steal(read_list_body());
        // Done here, after read_list_body has returned, so that its many early returns needn't
        // restore the depth.
        --m_depth;
        return list.release();
    }

    PyObject *read_list_body() {
        if (!expect('{', "'{' opening a list's element type")) return nullptr;
        // "end" is allowed as an element type, unlike as the type of a tag, because an untyped
        // empty list is written that way.
        const int id = read_type_name(true);
        if (id < 0 || !expect(':', "':' after the element type")) return nullptr;
        const Py_ssize_t at = (skip_ws(), m_pos);
        if (!expect('[', "'[' opening the list's elements")) return nullptr;
        Ref items = Ref::steal(PyList_New(0));
        if (!items) return nullptr;
        if (peek() == ']') {
            ++m_pos;
        } else {
            // No payload exists for "end", so an element here has nothing to be read as. Without
            // the test, read_payload would fall to its default case and treat it as an array.
            if (id == kIdEnd) return fail(at, "a list of element type end must be empty");
            for (;;) {
                Ref item = Ref::steal(read_payload(id));
                if (!item || PyList_Append(items.get(), item.get()) < 0) return nullptr;
                const long c = peek();
                if (c == ']') {
                    ++m_pos;
                    break;
                }
                if (!expect(',', "',' or ']' in a list")) return nullptr;
            }
        }
        if (!expect('}', "'}' closing the list: a list is an object with one key, its element type"))
            return nullptr;
        // The id read from the text is passed along, so an empty list with a declared type,
        // {"short":[]}, gives that type to the constructor although there is no element to take it
        // from.
        return lists.make_list_steal(items.release(), id);
    }

    // A typed compound payload: {"key": tag, ...}.
    PyObject *read_compound_payload() {
        const Py_ssize_t at = (skip_ws(), m_pos);
        if (!enter(at)) return nullptr;
        Ref compound = Ref::steal(read_object([this] { return read_typed_tag(); }));
        --m_depth;
        return compound.release();
    }

    // An object's entries into a new CompoundTag, each value read by `read_one`.
    template <class ReadOne> PyObject *read_object(ReadOne &&read_one) {
        if (!expect('{', "'{' opening a compound")) return nullptr;
        Ref entries = Ref::steal(PyDict_New());
        if (!entries) return nullptr;
        if (peek() == '}') {
            ++m_pos;
            return compounds.make_compound_steal(entries.release(), 1);
        }
        for (;;) {
            const Py_ssize_t key_at = (skip_ws(), m_pos);
            Ref key = Ref::steal(read_string());
            if (!key) return nullptr;
            if (!expect(':', "':' after a key")) return nullptr;
            Ref value = Ref::steal(read_one());
            if (!value) return nullptr;
            const int had = PyDict_Contains(entries.get(), key.get());
            if (had < 0) return nullptr;
            if (had) return fail(key_at, "duplicate key %R", key.get());
            if (PyDict_SetItem(entries.get(), key.get(), value.get()) < 0) return nullptr;
            const long c = peek();
            if (c == '}') {
                ++m_pos;
                break;
            }
            if (!expect(',', "',' or '}' in an object")) return nullptr;
        }
        return compounds.make_compound_steal(entries.release(), 1);
    }

    PyObject *read_payload(int id) {
        switch (id) {
        case kIdByte:
        case kIdShort:
        case kIdInt:
        case kIdLong: {
            long long v;
            // read_integer has already applied the type's range, with the position in the message,
            // so an out-of-range number is a JSONParseError and doesn't get as far as
            // make_int_tag's OverflowError.
            return read_integer(id, v) ? ints.make_int_tag(id, v) : nullptr;
        }
        case kIdFloat:
        case kIdDouble: return read_float_payload(id);
        case kIdString: {
            Ref text = Ref::steal(read_string());
            return text ? strings.loaded_string_tag(text.get()) : nullptr;
        }
        case kIdList: return read_list_payload();
        case kIdCompound: return read_compound_payload();
        default: return read_array_payload(id);
        }
    }

    // A type name in quotes, as the writer writes it (no escapes); its tag id, or -1.
    int read_type_name(bool allow_end) {
        if (peek() != '"') return fail_expected("a tag type name in quotes"), -1;
        const Py_ssize_t at = m_pos;
        char name[kTypeNameMax + 1];
        int len = 0;
        Py_ssize_t i = at + 1;
        // Copies at most one character more than the longest name. A longer name thus ends with
        // len == 11, fails the length test below and is refused, and the terminator is stored only
        // when it fits.
        while (i < m_n && m_s[i] != '"' && len < kTypeNameMax + 1) {
            const Py_UCS4 c = m_s[i];
            // Characters beyond ASCII become '?', which occurs in no type name, so they can't
            // match by being cut to a byte.
            name[len++] = c < 0x80 ? static_cast<char>(c) : '?';
            ++i;
        }
        if (i < m_n && m_s[i] == '"' && len <= kTypeNameMax) {
            name[len] = '\0';
            for (int id = allow_end ? 0 : 1; id <= kIdMax; ++id) {
                if (std::strcmp(name, kTypeNames[id]) == 0) {
                    m_pos = i + 1;
                    return id;
                }
            }
        }
        fail(at, allow_end ? "expected an element type (end, byte, short, int, long, float, double, string, list, "
                             "compound, byte_array, int_array or long_array)"
                           : "expected a tag type (byte, short, int, long, float, double, string, list, compound, "
                             "byte_array, int_array or long_array)");
        return -1;
    }

    // A typed tag: {"type": payload}.
    PyObject *read_typed_tag() {
        if (!expect('{', "'{' opening a tag")) return nullptr;
        const int id = read_type_name(false);
        if (id < 0 || !expect(':', "':' after the tag type")) return nullptr;
        Ref tag = Ref::steal(read_payload(id));
        // Demands the closing brace right after one payload, so an object with two types is
        // refused at the comma.
        if (!tag || !expect('}', "'}' closing the tag: a tag is an object with one key, its type")) return nullptr;
        return tag.release();
    }

    // The root of a typed document: a tag, or {"name": ..., "tag": ...} for a NamedTag.
    PyObject *read_typed_root() {
        const Py_ssize_t start = (skip_ws(), m_pos);
        if (!expect('{', "'{' opening a tag")) return nullptr;
        // Neither "name" nor "tag" is a tag type name, so one look at the first key tells the two
        // root forms apart. Otherwise the position goes back to the brace and the tag is read from
        // the start.
        if (peek() == '"' && (key_ahead("name") || key_ahead("tag"))) return read_named_body(start);
        m_pos = start;
        return read_typed_tag();
    }

    // True when the text at the position is the quoted `word` followed by ':'.
    bool key_ahead(const char *word) const noexcept {
        const Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(word));
        Py_ssize_t i = m_pos + 1;
        // `i + len` is where the closing quote would be, so it must lie inside the text.
        if (i + len >= m_n) return false;
        for (Py_ssize_t j = 0; j < len; ++j)
            if (m_s[i + j] != static_cast<unsigned char>(word[j])) return false;
        return m_s[i + len] == '"';
    }

    PyObject *read_named_body(Py_ssize_t start) {
        Ref tag, name;
        bool has_name = false;
        for (;;) {
            const Py_ssize_t key_at = (skip_ws(), m_pos);
            const bool is_name = key_ahead("name");
            if (!is_name && !key_ahead("tag")) return fail(key_at, "expected \"name\" or \"tag\"");
            // `name` can't serve as its own flag the way `tag` does, so has_name records that the
            // key was seen. The two keys may come in either order.
            if (is_name ? has_name : bool(tag)) return fail(key_at, "duplicate key");
            // The length of the quoted key: 4 + 2 for "name", 3 + 2 for "tag".
            m_pos += is_name ? 6 : 5;
            if (!expect(':', "':' after a key")) return nullptr;
            if (is_name) {
                has_name = true;
                if (peek() == 'n' && literal("null")) name = Ref::borrow(Py_None);
                else if (!(name = Ref::steal(read_string()))) return nullptr;
            } else if (!(tag = Ref::steal(read_typed_tag()))) {
                return nullptr;
            }
            const long c = peek();
            if (c == '}') {
                ++m_pos;
                break;
            }
            if (!expect(',', "',' or '}' in an object")) return nullptr;
        }
        if (!tag) return fail(start, "a named root needs a \"tag\"");
        // A null or absent name is not passed to the constructor: it is called with the tag alone
        // and fills in its default.
        PyObject *args[] = {tag.get(), name && name.get() != Py_None ? name.get() : nullptr};
        Ref named =
            Ref::steal(PyObject_Vectorcall(type_obj(pairtags.NamedTag_Type), args, args[1] ? 2 : 1, nullptr));
        // An explicit null then replaces that default with None directly in the object. A document
        // without "name" has a null `name` here and keeps the default.
        if (named && name.get() == Py_None) Py_SETREF(as<NamedTagObject>(named.get())->name, Py_NewRef(Py_None));
        return named.release();
    }

    // Consumes `word` when the text continues with it.
    bool literal(const char *word) noexcept {
        const Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(word));
        if (m_pos + len > m_n) return false;
        for (Py_ssize_t j = 0; j < len; ++j)
            if (m_s[m_pos + j] != static_cast<unsigned char>(word[j])) return false;
        m_pos += len;
        return true;
    }

    // ---- the plain form

    // Any JSON value as a tag, by the inference rules of from_json(typed=False).
    PyObject *read_value() {
        const long c = peek();
        const Py_ssize_t at = m_pos;
        switch (c) {
        case '{': {
            if (!enter(at)) return nullptr;
            Ref compound = Ref::steal(read_object([this] { return read_value(); }));
            --m_depth;
            return compound.release();
        }
        case '[': {
            if (!enter(at)) return nullptr;
            Ref list = Ref::steal(read_plain_list());
            --m_depth;
            return list.release();
        }
        case '"': {
            Ref text = Ref::steal(read_string());
            return text ? strings.loaded_string_tag(text.get()) : nullptr;
        }
        case 't':
        case 'f':
            // The comparison c == 't' is the value itself: true gives ByteTag 1, false ByteTag 0.
            if (literal(c == 't' ? "true" : "false")) return ints.make_int_tag(kIdByte, c == 't');
            return fail_expected("a value");
        case 'n':
            // literal() has moved past the word, so the saved `at` is used to point at its start.
            if (literal("null")) return fail(at, "null has no tag");
            return fail_expected("a value");
        default: {
            // Also catches the end of the text, where c is -1.
            if (c != '-' && !(c >= '0' && c <= '9')) return fail_expected("a value");
            Numeral num;
            if (!scan_number(num)) return nullptr;
            if (num.integral) {
                long long v;
                if (!integer_of(num, v)) return fail(at, "integer out of range for a long");
                // The smallest fitting of the two types: 2147483647 becomes an IntTag, 2147483648
                // a LongTag. Short is not inferred.
                return ints.make_int_tag(v >= INT32_MIN && v <= INT32_MAX ? kIdInt : kIdLong, v);
            }
            uint64_t bits;
            return float_of(num, kIdDouble, bits) ? make_float(kIdDouble, bits) : nullptr;
        }
        }
    }

    // The number types read_value can produce. Short and float are left out because the plain form
    // doesn't yield them.
    static bool is_number_id(int id) noexcept {
        return id == kIdByte || id == kIdInt || id == kIdLong || id == kIdDouble;
    }

    // A plain array: a list of the elements' one tag type; numbers of several kinds become
    // the widest (int, then long, then double; true and false count as 1 and 0).
    PyObject *read_plain_list() {
        ++m_pos;  // '['
        Ref items = Ref::steal(PyList_New(0));
        if (!items) return nullptr;
        if (peek() == ']') {
            ++m_pos;
            return lists.make_list_steal(items.release(), 0);
        }
        // 0 marks that no element was seen yet; the ids of real tags start at 1.
        int first = 0, widest = 0;
        bool mixed = false;
        for (;;) {
            const Py_ssize_t at = (skip_ws(), m_pos);
            Ref item = Ref::steal(read_value());
            if (!item) return nullptr;
            const int id = vtab_of(item.get())->tag_id;
            if (!first) first = widest = id;
            if (id != first) {
                // Comparing with the first element is enough: once it is a number, later elements
                // must be numbers too, and once it isn't, they must have exactly its type.
                if (!is_number_id(id) || !is_number_id(first))
                    return fail(at, "a list holds one tag type: %s after %s", kTypeNames[id], kTypeNames[first]);
                mixed = true;
            }
            // Relies on the order of the ids: byte, int, long and double are 1, 3, 4 and 6, so the
            // larger id is the wider type.
            if (is_number_id(id) && id > widest) widest = id;
            if (PyList_Append(items.get(), item.get()) < 0) return nullptr;
            const long c = peek();
            if (c == ']') {
                ++m_pos;
                break;
            }
            if (!expect(',', "',' or ']' in a list")) return nullptr;
        }
        // The widest type is known only at the end, so narrower elements are converted in a second
        // pass. In [true, 5, 2.5] the ids are 1, 3 and 6, widest is 6, and the list becomes 1.0,
        // 5.0, 2.5. A list of one type skips this.
        if (mixed) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
                PyObject *item = PyList_GET_ITEM(items.get(), i);
                const int id = vtab_of(item)->tag_id;
                if (id == widest) continue;
                // The last branch can assume a long: a double has the highest id here, so a double
                // element equals `widest` and was skipped above.
                const long long v = id == kIdByte  ? as<ByteTagObject>(item)->value
                                    : id == kIdInt ? as<IntTagObject32>(item)->value
                                                   : as<LongTagObject>(item)->value;
                PyObject *wide = widest == kIdDouble ? floats.make_float_tag(kIdDouble, static_cast<double>(v))
                                                     : ints.make_int_tag(widest, v);
                if (!wide) return nullptr;
                // PyList_SET_ITEM takes over the reference to `wide` and doesn't release what the
                // slot held. The slot is replaced before the old element is released, so the list
                // holds a valid object throughout.
                PyList_SET_ITEM(items.get(), i, wide);  // the old element is released by hand
                Py_DECREF(item);
            }
        }
        return lists.make_list_steal(items.release(), 0);
    }
};

// The text argument as a str (bytes are UTF-8). New reference, or null.
PyObject *text_of(PyObject *text) {
    if (PyUnicode_Check(text)) return Py_NewRef(text);
    if (PyBytes_Check(text) || PyByteArray_Check(text)) {
        Py_buffer view;
        if (PyObject_GetBuffer(text, &view, PyBUF_SIMPLE) < 0) return nullptr;
        // Strict decoding raises UnicodeDecodeError on invalid UTF-8. The view is released before
        // the result is looked at, so a failed decode doesn't leave a bytearray locked against
        // resizing.
        PyObject *s = PyUnicode_DecodeUTF8(static_cast<const char *>(view.buf), view.len, "strict");
        PyBuffer_Release(&view);
        return s;
    }
    return raise_arg_type("text", "str or bytes", text);
}

// The documents of `text`: one (a tag or NamedTag) unless `all`, then a list of every
// document, separated by whitespace.
template <class C> PyObject *read_text(PyObject *text, const C *s, Py_ssize_t n, bool typed, bool all) {
    JsonReader<C> reader(text, s, n, typed);
    if (!all) return reader.read_document(false);
    Ref docs = Ref::steal(PyList_New(0));
    if (!docs) return nullptr;
    // at_end skips whitespace first, so blank lines and a trailing newline yield no document, and
    // empty text gives an empty list. A fault in one document fails the call, and the ones already
    // read are dropped.
    while (!reader.at_end()) {
        Ref doc = Ref::steal(reader.read_document(true));
        if (!doc || PyList_Append(docs.get(), doc.get()) < 0) return nullptr;
    }
    return docs.release();
}

PyObject *parse(PyObject *arg, PyObject *typed_arg, bool all) {
    const int typed = PyObject_IsTrue(typed_arg);
    if (typed < 0) return nullptr;
    // Declared before the reader runs and held until parse returns, as the reader works on this
    // str's own characters without copying them.
    Ref text = Ref::steal(text_of(arg));
    if (!text) return nullptr;
    GcPause pause;  // every object the read makes stays reachable
    PyObject *t = text.get();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    // One instantiation of the reader per storage width. An ASCII str reports the one-byte kind
    // and shares that path with Latin-1.
    switch (PyUnicode_KIND(t)) {
    case PyUnicode_1BYTE_KIND: return read_text(t, PyUnicode_1BYTE_DATA(t), n, typed, all);
    case PyUnicode_2BYTE_KIND: return read_text(t, PyUnicode_2BYTE_DATA(t), n, typed, all);
    default: return read_text(t, PyUnicode_4BYTE_DATA(t), n, typed, all);
    }
}

PyDoc_STRVAR(from_json_doc,
             "from_json($module, text, *, typed=True)\n--\n\n"
             "The tag (or NamedTag) of one JSON document (a str, or UTF-8 bytes). typed=True\n"
             "reads the typed form to_json(typed=True) writes; typed=False reads any JSON with\n"
             "inferred types (see the module docstring). JSONParseError (a ValueError) names\n"
             "the position of a fault.");

PyObject *from_json(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const ArgSpec<2> params{"from_json", {"text", "typed"}, 1, 1};
    PyObject *vals[2] = {nullptr, Py_True};
    if (parse_args(params, args, nargs, kwnames, vals) < 0) return nullptr;
    return parse(vals[0], vals[1], false);
}

PyDoc_STRVAR(from_json_documents_doc,
             "_from_json_documents($module, text, *, typed=True)\n--\n\n"
             "Every JSON document of `text` (one after another, separated by whitespace, as\n"
             "JSON Lines), as a list, each read as from_json reads one.");

PyObject *from_json_documents(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    static const ArgSpec<2> params{"_from_json_documents", {"text", "typed"}, 1, 1};
    PyObject *vals[2] = {nullptr, Py_True};
    if (parse_args(params, args, nargs, kwnames, vals) < 0) return nullptr;
    return parse(vals[0], vals[1], true);
}

// ---------------------------------------------------------------------------
// Module

PyMethodDef json_functions[] = {
    {"to_json", meth(to_json), METH_FASTCALL | METH_KEYWORDS, to_json_doc},
    {"from_json", meth(from_json), METH_FASTCALL | METH_KEYWORDS, from_json_doc},
    {"_from_json_documents", meth(from_json_documents), METH_FASTCALL | METH_KEYWORDS, from_json_documents_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the module is executed. numpy's table comes first because write_array calls through
// it, and floats must be bound before the FloatTag for float_vtab can be made. A step that fails
// returns -1 with its exception and the import fails.
int json_exec(PyObject *) {
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    if (values.bind() < 0 || util.bind() < 0 || ints.bind() < 0 || floats.bind() < 0 || strings.bind() < 0 ||
        arrays.bind() < 0 || lists.bind() < 0 || compounds.bind() < 0 || pairtags.bind() < 0)
        return -1;
    Ref errors = Ref::steal(import_sibling("_errors"));
    if (!errors) return -1;
    // Releases the class from an earlier execution of the module, if there was one, before the new
    // one is used.
    Py_XSETREF(JSONParseError, PyObject_GetAttrString(errors.get(), "JSONParseError"));
    if (!JSONParseError) return -1;
    // A temporary tag whose single use is to give access to its class's table; the pointer
    // outlasts it because the table doesn't belong to the instance.
    Ref proto = Ref::steal(floats.make_float_tag(kIdFloat, 0.0));
    if (!proto) return -1;
    float_vtab = vtab_of(proto.get());  // FloatTag's table lives as long as _float
    return 0;
}

PyModuleDef_Slot json_slots[] = {QNBT_MODULE_SLOTS(json_exec)};

PyDoc_STRVAR(json_module_doc,
             "Tag trees as JSON text and back.\n"
             "\n"
             "Plain form, to_json(tag): compounds as objects (in their order), lists and arrays\n"
             "as arrays, numbers as numbers (integers exact; a float as the shortest text that\n"
             "reads back to the same value: 0.1 for FloatTag(0.1)), strings as strings. NaN and\n"
             "infinities have no JSON number: they are written null, as JavaScript writes them.\n"
             "Control characters and surrogates are escaped (\\n, \\u001f, \\udc80); other\n"
             "characters are written as they are.\n"
             "\n"
             "Typed form, to_json(tag, typed=True): every tag as an object of one key, its type\n"
             "(byte, short, int, long, float, double, string, byte_array, int_array, long_array,\n"
             "list, compound), whose value is the payload: a number, a string, an array of\n"
             "numbers, for a compound an object of typed tags, for a list an object of one key,\n"
             "its element type (\"end\" for an empty list without one), holding the array of the\n"
             "elements' payloads:\n"
             "\n"
             "    {\"compound\": {\"id\": {\"string\": \"pig\"}, \"Age\": {\"short\": 3},\n"
             "                  \"Pos\": {\"list\": {\"double\": [0.5, 64.0, -3.5]}}}}\n"
             "\n"
             "A long beyond 2**53 - 1 (either sign) is a string of its digits, which readers with\n"
             "double numbers keep. A non-finite float or double is a string: \"inf\", \"-inf\",\n"
             "\"nan\" (the quiet NaN 0x7fc00000 / 0x7ff8000000000000), or \"0x\" and its bits in\n"
             "hex (8 or 16 digits) for any other NaN; -0.0 is written -0.0. A NamedTag is\n"
             "{\"name\": \"...\", \"tag\": tag}. from_json(to_json(x, typed=True)) is x again, except\n"
             "that a str holding a lone high surrogate right before a lone low one is refused\n"
             "(ValueError): JSON reads their escapes back as one character.\n"
             "\n"
             "from_json(text, typed=False) reads any JSON: an object is a CompoundTag (a key given\n"
             "twice is refused), a string a StringTag, true and false ByteTag 1 and 0, an integer\n"
             "an IntTag (a LongTag outside the int range; beyond a long, refused), any other\n"
             "number a DoubleTag, an array a ListTag of its elements' one type (an empty one of\n"
             "none); numbers of several kinds in one array become the widest of them (int, long,\n"
             "double; true and false as 1 and 0); other mixes, and null, are refused.\n"
             "\n"
             "Both directions refuse nesting deeper than 512 containers.");

// clang-format off
PyModuleDef json_module = {
    PyModuleDef_HEAD_INIT, "quorin_nbt._json", json_module_doc, 0,
    json_functions, json_slots, nullptr, nullptr, nullptr,
};
// clang-format on

}  // namespace
}  // namespace qnbt

// Multi-phase initialisation: this returns the definition, and the import system then creates the
// module and runs json_exec from its slots.
PyMODINIT_FUNC PyInit__json() { return PyModuleDef_Init(&qnbt::json_module); }
