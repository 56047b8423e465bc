// The SNBT grammar the game reads since Java 1.21.5 (from_snbt(..., syntax="1.21.5")).
// Included by _textload.cpp after the shared pieces it uses: the error helpers, ItemStack,
// Values, build_compound, text_slice, the bound tag Apis and the depth limit. Everything here is
// separate from the default grammar's Scanner, which stays as it was.
//
// Differences that shape the code: a word that starts like a number must be one number;
// integers have bases, underscores, signedness and range checks (never a string fallback);
// strings have escapes; lists may mix element types and are then stored as the game
// stores them in binary (non-compound elements wrapped in {"": element}); typed arrays
// widen narrower elements; bool(...) and uuid(...) are operations. Every refusal is an
// SNBTParseError with the character position.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstring>

namespace qnbt {
namespace {

PyObject *str_empty = nullptr;           // "": the key of a list element's wrapper
PyObject *unicodedata_lookup = nullptr;  // unicodedata.lookup, imported on the first \N{...}

// A numeral longer than this is refused by its length before anything converts it: no
// integer of a tag has more digits, and no float needs more to be read exactly enough.
constexpr Py_ssize_t kMaxNumeral = 4300;

// The integer types, by their suffix letter.
enum IntType : int { kNoType = 0, kTypeByte = 1, kTypeShort = 2, kTypeInt = 3, kTypeLong = 4 };
constexpr int kTypeBits[] = {0, 8, 16, 32, 64};
constexpr const char *kTypeNames[] = {"", "byte", "short", "int", "long"};

QNBT_INLINE int type_letter(Py_UCS4 c) {
    switch (c | 0x20) {
    case 'b': return kTypeByte;
    case 's': return kTypeShort;
    case 'i': return kTypeInt;
    case 'l': return kTypeLong;
    default: return kNoType;
    }
}

// Whitespace as the game's reader skips it (Java's Character.isWhitespace).
template <class C> QNBT_INLINE bool is_game_ws(C c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    if constexpr (sizeof(C) == 1) return false;  // U+0085 and U+00A0 are not whitespace there
    else return c != 0x2007 && c != 0x202F && c != 0xA0 && c != 0x85 && Py_UNICODE_ISSPACE(c);
}

// The characters of a Unicode character name: letters, digits, space and hyphen.
template <class C> QNBT_INLINE bool is_name_char(C c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-';
}

QNBT_INLINE int hex_value(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    c |= 0x20;
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    return -1;
}

// One integer literal as read: its magnitude (saturated: `overflow` once it passes 2**64),
// sign, base, suffix and signedness ('s', 'u' or 0 for the base's default).
struct IntLiteral {
    uint64_t magnitude = 0;
    bool overflow = false, negative = false;
    int base = 10, type = kNoType;
    char signedness = 0;
};

// The character the unicode database names `name`, or -1 (no exception) when no single
// character has that name; -2 with an exception set.
QNBT_COLD long lookup_character(PyObject *name) {
    if (!unicodedata_lookup) {
        Ref mod = Ref::steal(PyImport_ImportModule("unicodedata"));
        if (!mod || !(unicodedata_lookup = PyObject_GetAttrString(mod.get(), "lookup"))) return -2;
    }
    Ref found = Ref::steal(PyObject_CallOneArg(unicodedata_lookup, name));
    if (!found) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -2;
        PyErr_Clear();
        return -1;
    }
    // Named sequences give several characters: not one character's name.
    if (!PyUnicode_Check(found.get()) || PyUnicode_GET_LENGTH(found.get()) != 1) return -1;
    return static_cast<long>(PyUnicode_READ_CHAR(found.get(), 0));
}

template <class C> class CurrentScanner {
public:
    CurrentScanner(PyObject *text)
        : m_text(text), m_s(static_cast<const C *>(PyUnicode_DATA(text))), m_n(PyUnicode_GET_LENGTH(text)) {}

    // The whole text as one value, only whitespace after it.
    PyObject *parse_root() const {
        Py_ssize_t end;
        Ref tag = Ref::steal(parse_value(0, end, 0));
        if (!tag) return nullptr;
        end = skip_ws(end);
        if (end < m_n) return raise_expected_at(m_text, end, "Unexpected trailing data");
        return tag.release();
    }

    // A str's data ends in a NUL, which no loop here accepts, so m_s[m_n] may be read.
    Py_ssize_t skip_ws(Py_ssize_t i) const {
        while (is_game_ws(m_s[i])) ++i;
        return i;
    }

    PyObject *parse_value(Py_ssize_t p, Py_ssize_t &end, uint32_t depth) const {
        p = skip_ws(p);
        const C c = m_s[p];
        if (c == '{') return parse_compound(p, end, depth + 1);
        if (c == '[') {
            Py_ssize_t q = skip_ws(p + 1);
            if (m_s[q] == 'B' || m_s[q] == 'I' || m_s[q] == 'L') {
                Py_ssize_t semi = skip_ws(q + 1);
                if (m_s[semi] == ';') return parse_array(m_s[q], skip_ws(semi + 1), end);
            }
            return parse_list(p, q, end, depth + 1);
        }
        if (c == '"' || c == '\'') {
            Ref text = Ref::steal(parse_quoted(p, end));
            return text ? string_api.loaded_string_tag(text.get()) : nullptr;
        }
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') return parse_number(p, end);
        if (!is_word_char(c)) {
            if (p >= m_n || (c < 0x80 && std::strchr(",:;)]}", static_cast<int>(c))))
                return raise_expected_at(m_text, p, "Expected a value");
            return raise_expected_at(m_text, p, "Invalid unquoted start: expected a value");
        }
        Py_ssize_t stop = p;
        while (is_word_char(m_s[stop])) ++stop;
        Py_ssize_t after = skip_ws(stop);
        if (m_s[after] == '(') return parse_operation(p, stop, after, end, depth + 1);
        end = stop;
        if (stop - p == 4 || stop - p == 5) {  // true and false, in any letter case
            if (ascii_equal_lower(p, stop, "false")) return int_api.make_int_tag(kIdByte, 0);
            if (ascii_equal_lower(p, stop, "true")) return int_api.make_int_tag(kIdByte, 1);
        }
        Ref word = Ref::steal(text_slice(m_text, m_s, p, stop, true));
        return word ? string_api.loaded_string_tag(word.get()) : nullptr;
    }

private:
    QNBT_COLD PyObject *raise_too_deep(Py_ssize_t p) const {
        return raise_parse_error(p, "SNBT is nested deeper than %u levels at %zd",
                                 static_cast<unsigned>(kMaxDepth), p);
    }

    // After a value at p: 1 past a comma (and the whitespace after it), 0 at `closer`,
    // -1 with the error raised.
    int next_item(Py_ssize_t &p, C closer, const char *what) const {
        p = skip_ws(p);
        if (m_s[p] == ',') {
            p = skip_ws(p + 1);
            return 1;
        }
        if (m_s[p] == closer && p < m_n) return 0;
        raise_expected_at(m_text, p, what);
        return -1;
    }

    // A compound key at p: quoted or a word of any first character; never empty.
    PyObject *parse_key(Py_ssize_t p, Py_ssize_t &end) const {
        if (m_s[p] == '"' || m_s[p] == '\'') {
            Ref key = Ref::steal(parse_quoted(p, end));
            if (key && PyUnicode_GET_LENGTH(key.get()) == 0)
                return raise_parse_error(p, "Key cannot be empty at %zd", p);
            return key.release();
        }
        Py_ssize_t stop = p;
        while (is_word_char(m_s[stop])) ++stop;
        if (stop == p) {
            if (m_s[p] == ':' && p < m_n) return raise_parse_error(p, "Key cannot be empty at %zd", p);
            return raise_expected_at(m_text, p, "Expected a key");
        }
        end = stop;
        return text_slice(m_text, m_s, p, stop, true);
    }

    PyObject *parse_compound(Py_ssize_t p, Py_ssize_t &end, uint32_t depth) const {
        if (depth > kMaxDepth) return raise_too_deep(p);
        const Py_ssize_t base = m_items.size();
        p = skip_ws(p + 1);
        if (m_s[p] != '}' || p >= m_n) {
            for (;;) {
                PyObject *key = parse_key(p, p);
                if (!key || m_items.push_steal(key) < 0) return nullptr;
                p = skip_ws(p);
                if (m_s[p] != ':' || p >= m_n) return raise_expected_at(m_text, p, "Expected :");
                PyObject *value = parse_value(p + 1, p, depth);
                if (!value || m_items.push_steal(value) < 0) return nullptr;
                int more = next_item(p, '}', "Expected a comma or }");
                if (more < 0) return nullptr;
                if (!more || m_s[p] == '}') break;  // a trailing comma may close the compound
            }
        }
        end = p + 1;
        return build_compound(m_items, base, true);
    }

    // Values separated by commas up to `closer`, a trailing comma allowed, pushed on the
    // item stack; p is after the opener and its whitespace. The end is after the closer.
    int parse_items(Py_ssize_t p, C closer, const char *what, Py_ssize_t &end, uint32_t depth) const {
        if (m_s[p] != closer || p >= m_n) {
            for (;;) {
                PyObject *value = parse_value(p, p, depth);
                if (!value || m_items.push_steal(value) < 0) return -1;
                int more = next_item(p, closer, what);
                if (more < 0) return -1;
                if (!more || m_s[p] == closer) break;
            }
        }
        end = p + 1;
        return 0;
    }

    PyObject *parse_list(Py_ssize_t p, Py_ssize_t q, Py_ssize_t &end, uint32_t depth) const {
        if (depth > kMaxDepth) return raise_too_deep(p);
        const Py_ssize_t base = m_items.size();
        if (parse_items(q, ']', "Expected a comma or ]", end, depth) < 0) return nullptr;
        const Py_ssize_t n = m_items.size() - base;
        PyObject *const *values = m_items.at(base);
        int id = n ? vtab_of(values[0])->tag_id : 0;
        bool mixed = false;
        for (Py_ssize_t i = 1; i < n && !mixed; ++i) mixed = vtab_of(values[i])->tag_id != id;
        Ref items = Ref::steal(PyList_New(n));
        if (!items) return nullptr;
        if (!mixed) {
            for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(items.get(), i, values[i]);
            m_items.forget_to(base);
            return list_api.make_list_steal(items.release(), id);
        }
        // Elements of several types: stored as the game stores them, a list of compounds
        // with every other element wrapped as {"": element}.
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *v = values[i];
            if (vtab_of(v)->tag_id == kIdCompound) {
                PyList_SET_ITEM(items.get(), i, Py_NewRef(v));
                continue;
            }
            Ref wrapper = Ref::steal(PyDict_New());
            if (!wrapper || PyDict_SetItem(wrapper.get(), str_empty, v) < 0) return nullptr;
            PyObject *made = compound_api.make_compound_steal(wrapper.release(), 1);
            if (!made) return nullptr;
            PyList_SET_ITEM(items.get(), i, made);
        }
        m_items.drop_to(base);
        return list_api.make_list_steal(items.release(), kIdCompound);
    }

    // name(arguments): bool(number) or uuid(string).
    PyObject *parse_operation(Py_ssize_t p, Py_ssize_t stop, Py_ssize_t open, Py_ssize_t &end,
                              uint32_t depth) const {
        const bool is_bool = stop - p == 4 && ascii_equal(p, stop, "bool");
        const bool is_uuid = stop - p == 4 && ascii_equal(p, stop, "uuid");
        if (!is_bool && !is_uuid) {
            Ref name = Ref::steal(PyUnicode_Substring(m_text, p, stop));
            return name ? raise_parse_error(p, "No such operation: %U at %zd", name.get(), p) : nullptr;
        }
        if (depth > kMaxDepth) return raise_too_deep(p);
        const Py_ssize_t base = m_items.size();
        if (parse_items(skip_ws(open + 1), ')', "Expected a comma or )", end, depth) < 0) return nullptr;
        const Py_ssize_t n = m_items.size() - base;
        if (n != 1) {
            m_items.drop_to(base);
            return raise_parse_error(p, "%s takes one argument, got %zd at %zd", is_bool ? "bool" : "uuid", n, p);
        }
        Ref arg = Ref::borrow(*m_items.at(base));
        m_items.drop_to(base);
        return is_bool ? make_bool(arg.get(), p) : make_uuid(arg.get(), p);
    }

    static PyObject *make_bool(PyObject *arg, Py_ssize_t p) {
        switch (vtab_of(arg)->tag_id) {
        case kIdByte: return int_api.make_int_tag(kIdByte, reinterpret_cast<ByteTagObject *>(arg)->value != 0);
        case kIdShort: return int_api.make_int_tag(kIdByte, reinterpret_cast<ShortTagObject *>(arg)->value != 0);
        case kIdInt: return int_api.make_int_tag(kIdByte, reinterpret_cast<IntTagObject32 *>(arg)->value != 0);
        case kIdLong: return int_api.make_int_tag(kIdByte, reinterpret_cast<LongTagObject *>(arg)->value != 0);
        case kIdFloat: return int_api.make_int_tag(kIdByte, reinterpret_cast<FloatTagObject *>(arg)->value != 0);
        case kIdDouble: return int_api.make_int_tag(kIdByte, reinterpret_cast<DoubleTagObject *>(arg)->value != 0);
        default: return raise_parse_error(p, "bool() expects a number or a boolean at %zd", p);
        }
    }

    // uuid("..."): read as Java's UUID.fromString reads (at most 36 characters, five
    // groups of hexadecimal numbers that each fit a signed 64-bit value, masked to
    // 32-16-16-16-48 bits), as an IntArrayTag of four ints.
    static PyObject *make_uuid(PyObject *arg, Py_ssize_t p) {
        PyObject *text =
            vtab_of(arg)->tag_id == kIdString ? reinterpret_cast<StringTagObject *>(arg)->value : nullptr;
        if (!text || !PyUnicode_Check(text)) return raise_parse_error(p, "uuid() expects a string at %zd", p);
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        uint64_t groups[5] = {};
        int g = 0;
        bool ok = n <= 36;
        for (Py_ssize_t i = 0; ok && g < 5; ++g) {
            Py_ssize_t j = i;
            if (j < n && PyUnicode_READ_CHAR(text, j) == '+') ++j;
            const Py_ssize_t digits = j;
            uint64_t v = 0;
            for (; j < n && PyUnicode_READ_CHAR(text, j) != '-'; ++j) {
                int d = hex_value(PyUnicode_READ_CHAR(text, j));
                if (d < 0 || v > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(d)) / 16) {
                    ok = false;
                    break;
                }
                v = v * 16 + static_cast<uint64_t>(d);
            }
            ok = ok && j > digits && (g == 4 ? j == n : j < n);
            groups[g] = v;
            i = j + 1;
        }
        if (!ok) return raise_parse_error(p, "Invalid UUID at %zd", p);
        const uint64_t high =
            (groups[0] & 0xFFFFFFFFull) << 32 | (groups[1] & 0xFFFF) << 16 | (groups[2] & 0xFFFF);
        const uint64_t low = (groups[3] & 0xFFFF) << 48 | (groups[4] & 0xFFFFFFFFFFFFull);
        const long long ints[4] = {static_cast<int32_t>(high >> 32), static_cast<int32_t>(high & 0xFFFFFFFF),
                                   static_cast<int32_t>(low >> 32), static_cast<int32_t>(low & 0xFFFFFFFF)};
        return array_api.make_array_tag(kIdIntArray, ints, 4);
    }

    // ---------------------------------------------------------------------------
    // Numbers

    // A run of `base` digits and underscores at j, starting and ending with a digit; j
    // moves past it. Digits accumulate into v (saturating into `overflow`); with `copy`
    // the digits (no underscores) are appended there. 0, or -1 with the error raised; a
    // run that does not start with a digit is empty (0, j unchanged).
    int digit_run(Py_ssize_t &j, int base, IntLiteral *lit, char *copy, Py_ssize_t *copied) const {
        const Py_ssize_t first = j;
        for (;;) {
            const C c = m_s[j];
            int d = c < 0x80 ? hex_value(c) : -1;
            if (d >= base) d = -1;
            if (d < 0) {
                if (c != '_') break;
                if (j == first) return 0;
                ++j;
                continue;
            }
            if (lit) {
                if (lit->magnitude > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
                    lit->overflow = true;
                lit->magnitude = lit->magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
            }
            if (copy && *copied < kMaxNumeral) copy[(*copied)++] = static_cast<char>(c);
            ++j;
        }
        if (j > first && m_s[j - 1] == '_') {
            raise_parse_error(j - 1, "Underscores are allowed only between digits at %zd", j - 1);
            return -1;
        }
        if (j - first > kMaxNumeral) {
            raise_parse_error(first, "A numeral of more than %zd characters is too long at %zd", kMaxNumeral,
                              first);
            return -1;
        }
        return 0;
    }

    // Whether the float rule matches at j (after the sign): digits with a point, an
    // exponent or a float suffix, or a point and digits.
    bool float_ahead(Py_ssize_t j) const {
        const Py_ssize_t first = j;
        while ((m_s[j] >= '0' && m_s[j] <= '9') || (m_s[j] == '_' && j > first)) ++j;
        const bool digits = j > first;
        if (m_s[j] == '.') return digits || (m_s[j + 1] >= '0' && m_s[j + 1] <= '9');
        if (!digits) return false;
        const Py_UCS4 c = m_s[j] | 0x20;
        if (c == 'e') return true;
        if (c == 'f' || c == 'd') return true;
        const Py_ssize_t k = skip_ws(j);
        return k > j && ((m_s[k] | 0x20) == 'f' || (m_s[k] | 0x20) == 'd') && !is_word_char(m_s[k + 1]);
    }

    // A number at p (a digit, sign or point there): a float when the float rule matches,
    // else an integer; refused when neither does.
    PyObject *parse_number(Py_ssize_t p, Py_ssize_t &end) const {
        Py_ssize_t j = p;
        const bool negative = m_s[j] == '-';
        if (negative || m_s[j] == '+') j = skip_ws(j + 1);
        if (float_ahead(j)) return parse_float(p, j, negative, end);
        IntLiteral lit;
        lit.negative = negative;
        if (read_integer(p, j, lit, end) < 0) return nullptr;
        long long v;
        const int type = lit.type ? lit.type : kTypeInt;
        if (integer_value(p, lit, type, v) < 0) return nullptr;
        static constexpr int kIds[] = {0, kIdByte, kIdShort, kIdInt, kIdLong};
        return int_api.make_int_tag(kIds[type], v);
    }

    PyObject *parse_float(Py_ssize_t p, Py_ssize_t j, bool negative, Py_ssize_t &end) const {
        // The digits without underscores, for from_chars; at most kMaxNumeral of them are
        // copied, and a longer numeral is refused below.
        char small[128];
        const bool big = m_n - j + 8 > static_cast<Py_ssize_t>(sizeof small);
        char *buf = big ? static_cast<char *>(PyMem_Malloc(kMaxNumeral + 16)) : small;
        if (!buf) return PyErr_NoMemory();
        struct Free {
            char *buf, *small;
            ~Free() {
                if (buf != small) PyMem_Free(buf);
            }
        } free_buf{buf, small};
        Py_ssize_t len = 0;
        if (digit_run(j, 10, nullptr, buf, &len) < 0) return nullptr;
        if (len == 0) buf[len++] = '0';
        if (m_s[j] == '.') {
            buf[len++] = '.';
            ++j;
            if (m_s[j] == '_')
                return raise_parse_error(j, "Underscores are allowed only between digits at %zd", j);
            if (digit_run(j, 10, nullptr, buf, &len) < 0) return nullptr;
        }
        if ((m_s[j] | 0x20) == 'e') {
            Py_ssize_t e = j + 1;
            buf[len++] = 'e';
            if (m_s[e] == '+' || m_s[e] == '-') buf[len++] = static_cast<char>(m_s[e++]);
            const Py_ssize_t before = len;
            if (digit_run(e, 10, nullptr, buf, &len) < 0) return nullptr;
            if (len == before) return raise_expected_at(m_text, e, "Expected the digits of an exponent");
            j = e;
        }
        if (j - p > kMaxNumeral)
            return raise_parse_error(p, "A numeral of more than %zd characters is too long at %zd", kMaxNumeral,
                                     p);
        Py_ssize_t k = skip_ws(j);
        bool is_float = false;
        if ((m_s[k] | 0x20) == 'f' || (m_s[k] | 0x20) == 'd') {
            is_float = (m_s[k] | 0x20) == 'f';
            j = k + 1;
        }
        end = j;
        buf[len] = '\0';
        double d;
        if (is_float) {
            float f;
            auto [stop, ec] = std::from_chars(buf, buf + len, f, std::chars_format::general);
            if (ec == std::errc::result_out_of_range) {
                // Overflow or underflow: binary64 tells which; an underflow is accepted.
                double wide = PyOS_string_to_double(buf, nullptr, nullptr);
                if (wide == -1.0 && PyErr_Occurred()) return nullptr;
                f = static_cast<float>(wide);
            } else if (ec != std::errc() || stop != buf + len) {
                return raise_parse_error(p, "Invalid number at %zd", p);
            }
            d = f;
        } else {
            auto [stop, ec] = std::from_chars(buf, buf + len, d, std::chars_format::general);
            if (ec == std::errc::result_out_of_range) {
                d = PyOS_string_to_double(buf, nullptr, nullptr);
                if (d == -1.0 && PyErr_Occurred()) return nullptr;
            } else if (ec != std::errc() || stop != buf + len) {
                return raise_parse_error(p, "Invalid number at %zd", p);
            }
        }
        if (!std::isfinite(d)) return raise_parse_error(p, "Non-finite numbers are not allowed at %zd", p);
        return float_api.make_float_tag(is_float ? kIdFloat : kIdDouble, negative ? -d : d);
    }

    // The integer rule at j (after the sign; p is where the literal starts): body and
    // suffix into `lit`, end after the suffix. 0, or -1 with the error raised.
    int read_integer(Py_ssize_t p, Py_ssize_t j, IntLiteral &lit, Py_ssize_t &end) const {
        if (m_s[j] == '0' && (m_s[j + 1] | 0x20) == 'x') {
            lit.base = 16;
            j += 2;
            const Py_ssize_t digits = j;
            if (digit_run(j, 16, &lit, nullptr, nullptr) < 0) return -1;
            if (j == digits) return raise_expected_at(m_text, digits, "Expected a hexadecimal digit"), -1;
        } else if (m_s[j] == '0' && (m_s[j + 1] | 0x20) == 'b' && (m_s[j + 2] == '0' || m_s[j + 2] == '1')) {
            lit.base = 2;
            j += 2;
            if (digit_run(j, 2, &lit, nullptr, nullptr) < 0) return -1;
        } else if (m_s[j] == '0') {
            ++j;
            if ((m_s[j] >= '0' && m_s[j] <= '9') || m_s[j] == '_')
                return raise_parse_error(p, "Decimal numbers can't start with 0 at %zd", p), -1;
        } else {
            const Py_ssize_t digits = j;
            if (digit_run(j, 10, &lit, nullptr, nullptr) < 0) return -1;
            if (j == digits) return raise_expected_at(m_text, p, "Expected a number"), -1;
        }
        // The suffix: [us]? type, case-insensitive, whitespace allowed before each letter.
        Py_ssize_t k = skip_ws(j);
        const Py_UCS4 c = m_s[k] | 0x20;
        if (c == 'u' || c == 's') {
            Py_ssize_t t = skip_ws(k + 1);
            int type = type_letter(m_s[t]);
            if (type) {
                lit.signedness = static_cast<char>(c);
                lit.type = type;
                j = t + 1;
            } else if (c == 'u') {
                return raise_expected_at(m_text, t, "Expected a type letter (b, s, i or l) after u"), -1;
            } else {
                lit.type = kTypeShort;
                j = k + 1;
            }
        } else if (m_s[k] < 0x80 && type_letter(m_s[k])) {
            lit.type = type_letter(m_s[k]);
            j = k + 1;
        }
        end = j;
        return 0;
    }

    // The value of `lit` as a `type` integer, range-checked under its signedness (decimal
    // is signed, hexadecimal and binary unsigned unless 's' is written); an unsigned value
    // is stored as the signed value of the same bits. 0, or -1 with the error raised.
    static int integer_value(Py_ssize_t p, const IntLiteral &lit, int type, long long &out) {
        const int bits = kTypeBits[type];
        const bool is_signed = lit.signedness ? lit.signedness == 's' : lit.base == 10;
        if (!is_signed && lit.negative) {
            raise_parse_error(p, "Expected a non-negative number at %zd", p);
            return -1;
        }
        const uint64_t span = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;  // the unsigned maximum
        const uint64_t limit = is_signed ? span >> 1 : span;                        // the largest magnitude
        if (lit.overflow || lit.magnitude > limit + (is_signed && lit.negative ? 1 : 0)) {
            raise_parse_error(p, "Number out of range for %s %s at %zd", is_signed ? "a signed" : "an unsigned",
                              kTypeNames[type], p);
            return -1;
        }
        uint64_t v = lit.negative ? 0 - lit.magnitude : lit.magnitude;
        if (bits < 64 && (v >> (bits - 1) & 1)) v |= ~span;  // sign-extend the type's bits
        out = static_cast<long long>(v);
        return 0;
    }

    // The common array element, a plain decimal such as -12 or 5L directly followed by a
    // comma or ], in range for its type: its value, and q moved past it. Anything else
    // (other bases, underscores, spaces, signedness, a fault) returns false with q
    // unchanged, for the full rule to read or refuse.
    QNBT_INLINE bool plain_element(Py_ssize_t &q, int width, long long &v) const {
        Py_ssize_t j = q;
        const bool negative = m_s[j] == '-';
        j += negative;
        const Py_ssize_t first = j;
        uint64_t magnitude = 0;
        while (m_s[j] >= '0' && m_s[j] <= '9' && j - first < 18) magnitude = magnitude * 10 + (m_s[j++] - '0');
        if (j == first || (m_s[first] == '0' && j - first > 1)) return false;
        int type = width;
        if (m_s[j] != ',' && m_s[j] != ']') {
            type = m_s[j] < 0x80 ? type_letter(m_s[j]) : 0;
            if (!type || type > width) return false;
            ++j;
            if (m_s[j] != ',' && m_s[j] != ']') return false;
        }
        if (magnitude > (uint64_t{1} << (kTypeBits[type] - 1)) - 1 + negative) return false;
        v = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
        q = j;
        return true;
    }

    // [B; ...], [I; ...], [L; ...] with q after the ';' and its whitespace: integer
    // literals only, each checked at the width of its own suffix (none: the array's), at
    // most as wide as the array's elements.
    __attribute__((noinline)) PyObject *parse_array(C marker, Py_ssize_t q, Py_ssize_t &end) const {
        const int width = marker == 'B' ? kTypeByte : marker == 'I' ? kTypeInt : kTypeLong;
        LongLongs values;
        if (m_s[q] != ']' || q >= m_n) {
            for (;;) {
                long long plain;
                if (plain_element(q, width, plain)) {
                    if (values.push(plain) < 0) return nullptr;
                    int more = next_item(q, ']', "Expected a comma or ]");
                    if (more < 0) return nullptr;
                    if (!more || m_s[q] == ']') break;
                    continue;
                }
                const C c = m_s[q];
                Py_ssize_t j = q;
                const bool negative = c == '-';
                if (negative || c == '+') j = skip_ws(j + 1);
                if (!((c >= '0' && c <= '9') || c == '+' || c == '-') || float_ahead(j))
                    return raise_expected_at(m_text, q, "Expected an integer or ]");
                IntLiteral lit;
                lit.negative = negative;
                Py_ssize_t e;
                if (read_integer(q, j, lit, e) < 0) return nullptr;
                if (lit.type > width)
                    return raise_parse_error(q, "Invalid array element type: a %s in [%c; ...] at %zd",
                                             kTypeNames[lit.type], static_cast<int>(marker), q);
                long long v;
                if (integer_value(q, lit, lit.type ? lit.type : width, v) < 0 || values.push(v) < 0)
                    return nullptr;
                q = e;
                int more = next_item(q, ']', "Expected a comma or ]");
                if (more < 0) return nullptr;
                if (!more || m_s[q] == ']') break;
            }
        }
        end = q + 1;
        const int id = marker == 'B' ? kIdByteArray : marker == 'I' ? kIdIntArray : kIdLongArray;
        return array_api.make_array_tag(id, values.data(), values.size());
    }

    // ---------------------------------------------------------------------------
    // Quoted strings

    // The text of the quoted string at p, escapes applied; end after the closing quote.
    PyObject *parse_quoted(Py_ssize_t p, Py_ssize_t &end) const {
        const C quote = m_s[p];
        Py_ssize_t j = p + 1;
        Py_UCS4 bits = 0;
        for (;; ++j) {
            const C c = m_s[j];
            if (c == quote) break;
            if (c == '\\') return parse_escaped(p, j, end);
            if (QNBT_UNLIKELY(c == 0) && j >= m_n) return raise_parse_error(p, "Unterminated string at %zd", p);
            bits |= c;
        }
        end = j + 1;
        return text_slice(m_text, m_s, p + 1, j, bits < 0x80);
    }

    // The rest of a quoted string from its first backslash at j (the text before it taken
    // as it is).
    QNBT_COLD PyObject *parse_escaped(Py_ssize_t p, Py_ssize_t j, Py_ssize_t &end) const {
        const C quote = m_s[p];
        Values<Py_UCS4> out;
        for (Py_ssize_t i = p + 1; i < j; ++i)
            if (out.push(m_s[i]) < 0) return nullptr;
        for (;;) {
            const C c = m_s[j];
            if (c == quote) break;
            if (c == 0 && j >= m_n) return raise_parse_error(p, "Unterminated string at %zd", p);
            if (c != '\\') {
                if (out.push(c) < 0) return nullptr;
                ++j;
                continue;
            }
            const Py_ssize_t at = j;
            const C e = m_s[j + 1];
            j += 2;
            Py_UCS4 ch;
            switch (e) {
            case '\\': ch = '\\'; break;
            case '"': ch = '"'; break;
            case '\'': ch = '\''; break;
            case 'b': ch = '\b'; break;
            case 'f': ch = '\f'; break;
            case 'n': ch = '\n'; break;
            case 'r': ch = '\r'; break;
            case 's': ch = ' '; break;
            case 't': ch = '\t'; break;
            case 'x':
            case 'u':
            case 'U': {
                const int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                uint32_t v = 0;
                for (int k = 0; k < digits; ++k, ++j) {
                    const int d = m_s[j] < 0x80 ? hex_value(m_s[j]) : -1;
                    if (d < 0)
                        return raise_parse_error(at, "Expected a hex escape of length %d at %zd", digits, at);
                    v = v * 16 + static_cast<uint32_t>(d);
                }
                if (v > 0x10FFFF) return raise_parse_error(at, "Invalid codepoint at %zd", at);
                ch = v;
                break;
            }
            case 'N': {
                long found = -1;
                if (m_s[j] == '{') {
                    Py_ssize_t close = j + 1;
                    while (is_name_char(m_s[close])) ++close;
                    if (m_s[close] == '}' && close < m_n) {
                        Ref name = Ref::steal(PyUnicode_Substring(m_text, j + 1, close));
                        if (!name) return nullptr;
                        Ref trimmed = Ref::steal(PyObject_CallMethod(name.get(), "strip", "s", " "));
                        if (!trimmed) return nullptr;
                        found = PyUnicode_GET_LENGTH(trimmed.get()) ? lookup_character(trimmed.get()) : -1;
                        if (found == -2) return nullptr;
                        j = close + 1;
                    }
                }
                if (found < 0) return raise_parse_error(at, "Invalid character name at %zd", at);
                ch = static_cast<Py_UCS4>(found);
                break;
            }
            default:
                if (j - 1 >= m_n) return raise_parse_error(p, "Unterminated string at %zd", p);
                return raise_parse_error(at, "Invalid escape sequence at %zd", at);
            }
            // The game's text is UTF-16: a low surrogate after a high one makes one character.
            Py_UCS4 *prev = out.last();
            if (ch >= 0xDC00 && ch <= 0xDFFF && prev && *prev >= 0xD800 && *prev <= 0xDBFF) {
                *prev = 0x10000 + ((*prev - 0xD800) << 10) + (ch - 0xDC00);
                continue;
            }
            if (out.push(ch) < 0) return nullptr;
        }
        end = j + 1;
        return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), out.size());
    }

    // ---------------------------------------------------------------------------

    bool ascii_equal(Py_ssize_t p, Py_ssize_t stop, const char *word) const {
        return qnbt::ascii_equal(m_s, p, stop, word, false);
    }
    bool ascii_equal_lower(Py_ssize_t p, Py_ssize_t stop, const char *word) const {
        return qnbt::ascii_equal(m_s, p, stop, word, true);
    }

    PyObject *m_text;  // borrowed: the caller holds the text for the whole parse
    const C *m_s;
    Py_ssize_t m_n;
    mutable ItemStack m_items;
};

}  // namespace
}  // namespace qnbt
