// The compound's SNBT printers: the entries in SNBT key order (SortedEntries and the
// caches of key orders and case forms it sorts through), the compact form and the
// indented one. Included by _compound.cpp after what is used here: the file state
// (value, consts, children, str_lower, str_swapcase) and the helpers as_compound,
// is_tag, raise_not_dict and write_indent.
#pragma once
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <new>

namespace qnbt {
namespace {

// ASCII case mappings as tables (keys in the sorted path are ASCII: every byte < 128).
constexpr std::array<unsigned char, 128> kAsciiLower = [] {
    std::array<unsigned char, 128> t{};
    for (int c = 0; c < 128; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return t;
}();
constexpr std::array<unsigned char, 128> kAsciiSwapcase = [] {
    std::array<unsigned char, 128> t{};
    for (int c = 0; c < 128; ++c)
        t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c >= 'a' && c <= 'z' ? c - 32 : c);
    return t;
}();

// (k.lower(), k.swapcase()) order for ASCII keys, without building either string.
QNBT_INLINE bool ascii_key_less(PyObject *a, PyObject *b) {
    const unsigned char *pa = PyUnicode_1BYTE_DATA(a), *pb = PyUnicode_1BYTE_DATA(b);
    Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b), n = std::min(na, nb);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (pa[i] == pb[i]) continue;
        unsigned char ca = kAsciiLower[pa[i]], cb = kAsciiLower[pb[i]];
        if (ca != cb) return ca < cb;
    }
    if (na != nb) return na < nb;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (pa[i] == pb[i]) continue;
        return kAsciiSwapcase[pa[i]] < kAsciiSwapcase[pb[i]];  // they differ only in case
    }
    return false;
}

// Key orders found lately (see SortedEntries::sort_remembered). A cache written while
// printing; each slot holds strong references to its keys, so no other text can take a
// remembered address.
constexpr Py_ssize_t kMaxRemembered = 32;
constexpr size_t kKeyOrders = 64;
struct KeyOrder {
    Py_ssize_t n;
    PyObject *keys[kMaxRemembered];  // in insertion order
    uint8_t order[kMaxRemembered];   // order[i]: the insertion position of the i-th key in SNBT order
};
KeyOrder key_orders[kKeyOrders];

// Code point order of two str (what their comparison with < gives).
int compare_text(PyObject *a, PyObject *b) noexcept {
    if (a == b) return 0;
    const Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b), n = std::min(na, nb);
    const int ka = PyUnicode_KIND(a), kb = PyUnicode_KIND(b);
    const void *da = PyUnicode_DATA(a), *db = PyUnicode_DATA(b);
    if (ka == PyUnicode_1BYTE_KIND && kb == PyUnicode_1BYTE_KIND) {
        int c = n ? std::memcmp(da, db, static_cast<size_t>(n)) : 0;  // bytes compare unsigned
        if (c) return c;
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 ca = PyUnicode_READ(ka, da, i), cb = PyUnicode_READ(kb, db, i);
            if (ca != cb) return ca < cb ? -1 : 1;
        }
    }
    return na < nb ? -1 : na > nb ? 1 : 0;
}

// True when two str hold the same characters.
QNBT_INLINE bool same_text(PyObject *a, PyObject *b) noexcept {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    return n == PyUnicode_GET_LENGTH(b) && kind == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * static_cast<size_t>(kind)) ==
               0;
}

// k.lower() and k.swapcase() of keys sorted lately, by text: a document repeats the same
// keys in separate str objects. A cache written while printing; each slot holds strong
// references, so its texts stay what they were.
struct CaseForms {
    PyObject *key;  // null: empty
    PyObject *lower, *swapped;
};
constexpr size_t kCaseSlots = 1024;
constexpr Py_ssize_t kCaseKeyMax = 64;  // longer keys are mapped afresh each time
CaseForms case_cache[kCaseSlots];

// Stores new references to key.lower() and key.swapcase() (key exactly str) in out[0]
// and out[1]; sets `ran_code` when they had to be computed. 0, or -1.
int case_forms(PyObject *key, PyObject **out, bool &ran_code) {
    const Py_hash_t h = PyObject_Hash(key);  // a str's hash: no code runs, and dict keys have it already
    if (h == -1) return -1;
    CaseForms &slot = case_cache[static_cast<size_t>(h) % kCaseSlots];
    if (slot.key && same_text(slot.key, key)) {
        out[0] = Py_NewRef(slot.lower);
        out[1] = Py_NewRef(slot.swapped);
        return 0;
    }
    ran_code = true;
    out[0] = PyObject_CallMethodNoArgs(key, str_lower);
    if (!out[0]) return -1;
    out[1] = PyObject_CallMethodNoArgs(key, str_swapcase);
    if (!out[1]) return -1;
    if (PyUnicode_GET_LENGTH(key) <= kCaseKeyMax) {
        // The old texts' release runs no code.
        Py_XSETREF(slot.key, Py_NewRef(key));
        Py_XSETREF(slot.lower, Py_NewRef(out[0]));
        Py_XSETREF(slot.swapped, Py_NewRef(out[1]));
    }
    return 0;
}

// A compound's entries in SNBT key order, sorted stably by (k.lower(), k.swapcase()),
// each key and child held by a strong reference. Kept off the GC heap, so taking it runs
// no Python code (an allocation of a tracked object could start a collection).
class SortedEntries {
public:
    struct Entry {
        PyObject *key;
        PyObject *value;
    };
    SortedEntries() noexcept = default;
    SortedEntries(const SortedEntries &) = delete;
    SortedEntries &operator=(const SortedEntries &) = delete;
    ~SortedEntries() {
        for (Py_ssize_t i = 0; i < m_n; ++i) {
            Py_DECREF(m_items[i].key);
            Py_DECREF(m_items[i].value);
        }
        if (m_items != m_small) PyMem_Free(m_items);
    }

    // Takes and sorts the entries of `d`, every key checked to be exactly str. Sets
    // `ran_code` when sorting called Python (keys that are not all ASCII). 0, or -1.
    int fill(PyObject *d, bool &ran_code) {
        Py_ssize_t n = PyDict_GET_SIZE(d);
        if (n > static_cast<Py_ssize_t>(kSmall)) {
            if (static_cast<size_t>(n) > PY_SSIZE_T_MAX / sizeof(Entry)) return PyErr_NoMemory(), -1;
            m_items = static_cast<Entry *>(PyMem_Malloc(static_cast<size_t>(n) * sizeof(Entry)));
            if (!m_items) {
                m_items = m_small;
                PyErr_NoMemory();
                return -1;
            }
        }
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        bool all_ascii = true;
        while (m_n < n && PyDict_Next(d, &pos, &k, &v)) {  // type tests only: no Python code runs
            if (!PyUnicode_CheckExact(k)) {
                raise_expected("str", k);
                return -1;
            }
            all_ascii = all_ascii && PyUnicode_IS_ASCII(k);
            m_items[m_n++] = Entry{Py_NewRef(k), Py_NewRef(v)};
        }
        if (m_n < 2) return 0;
        if (!all_ascii) return sort_cased(ran_code);
        if (m_n <= kMaxRemembered) return sort_remembered();
        try {
            std::stable_sort(m_items, m_items + m_n,
                             [](const Entry &x, const Entry &y) { return ascii_key_less(x.key, y.key); });
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            return -1;
        }
        return 0;
    }

    Py_ssize_t size() const noexcept { return m_n; }
    const Entry &operator[](Py_ssize_t i) const noexcept { return m_items[i]; }

private:
    // Sorts up to kMaxRemembered ASCII keys through key_orders: the order found for a
    // sequence of key objects is remembered, and a compound with the same keys in the same
    // insertion order (every entity of a kind, say) reuses it.
    __attribute__((noinline)) int sort_remembered() noexcept {  // its buffers stay off the printer's recursion
        uint64_t h = static_cast<uint64_t>(m_n);
        for (Py_ssize_t i = 0; i < m_n; ++i)
            h = (h ^ reinterpret_cast<uintptr_t>(m_items[i].key)) * 0x9e3779b97f4a7c15ull;
        KeyOrder &slot = key_orders[(h >> 40) % kKeyOrders];
        bool same = slot.n == m_n;
        for (Py_ssize_t i = 0; same && i < m_n; ++i) same = slot.keys[i] == m_items[i].key;
        if (!same) {
            // Insertion sort of the positions: stable, no allocation.
            uint8_t order[kMaxRemembered];
            for (Py_ssize_t i = 0; i < m_n; ++i) order[i] = static_cast<uint8_t>(i);
            for (Py_ssize_t i = 1; i < m_n; ++i) {
                uint8_t e = order[i];
                Py_ssize_t j = i;
                for (; j > 0 && ascii_key_less(m_items[e].key, m_items[order[j - 1]].key); --j)
                    order[j] = order[j - 1];
                order[j] = e;
            }
            for (Py_ssize_t i = 0; i < slot.n; ++i) Py_DECREF(slot.keys[i]);  // a str's release runs no code
            slot.n = m_n;
            for (Py_ssize_t i = 0; i < m_n; ++i) {
                slot.keys[i] = Py_NewRef(m_items[i].key);
                slot.order[i] = order[i];
            }
        }
        Entry sorted[kMaxRemembered];
        for (Py_ssize_t i = 0; i < m_n; ++i) sorted[i] = m_items[slot.order[i]];
        std::memcpy(m_items, sorted, static_cast<size_t>(m_n) * sizeof(Entry));
        return 0;
    }

    // Any keys: Python's own case mappings (see case_forms), compared here by code point;
    // a stable sort keeps insertion order among keys whose forms are equal.
    __attribute__((noinline)) int sort_cased(bool &ran_code) {
        PyObject *small_forms[2 * kSmall];
        Py_ssize_t small_order[kSmall];
        PyObject **forms = small_forms;  // forms[2i], forms[2i + 1]: lower and swapcase of key i (strong)
        Py_ssize_t *order = small_order;
        if (m_n > static_cast<Py_ssize_t>(kSmall)) {
            forms = static_cast<PyObject **>(PyMem_Calloc(static_cast<size_t>(m_n) * 2, sizeof(PyObject *)));
            order = static_cast<Py_ssize_t *>(PyMem_Malloc(static_cast<size_t>(m_n) * sizeof(Py_ssize_t)));
        } else {
            std::fill(forms, forms + 2 * m_n, nullptr);
        }
        int rc = -1;
        if (!forms || !order) {
            PyErr_NoMemory();
        } else {
            rc = 0;
            for (Py_ssize_t i = 0; i < m_n && rc == 0; ++i)
                rc = case_forms(m_items[i].key, forms + 2 * i, ran_code);
        }
        if (rc == 0) {
            for (Py_ssize_t i = 0; i < m_n; ++i) order[i] = i;
            auto less = [forms](Py_ssize_t a, Py_ssize_t b) {
                int c = compare_text(forms[2 * a], forms[2 * b]);
                return c != 0 ? c < 0 : compare_text(forms[2 * a + 1], forms[2 * b + 1]) < 0;
            };
            try {
                std::stable_sort(order, order + m_n, less);
            } catch (const std::bad_alloc &) {
                PyErr_NoMemory();
                rc = -1;
            }
        }
        if (rc == 0) {
            Entry small_sorted[kSmall];
            Entry *sorted = m_n > static_cast<Py_ssize_t>(kSmall)
                                ? static_cast<Entry *>(PyMem_Malloc(static_cast<size_t>(m_n) * sizeof(Entry)))
                                : small_sorted;
            if (!sorted) {
                PyErr_NoMemory();
                rc = -1;
            } else {
                for (Py_ssize_t i = 0; i < m_n; ++i) sorted[i] = m_items[order[i]];
                std::memcpy(m_items, sorted, static_cast<size_t>(m_n) * sizeof(Entry));
                if (sorted != small_sorted) PyMem_Free(sorted);
            }
        }
        if (forms)
            for (Py_ssize_t i = 0; i < 2 * m_n; ++i) Py_XDECREF(forms[i]);  // a str's release runs no code
        if (forms != small_forms) PyMem_Free(forms);
        if (order != small_order) PyMem_Free(order);
        return rc;
    }

    // Kept small: an instance lives in every level of a printed tree's recursion, and the
    // interpreter's recursion limit must be reached before the C stack runs out.
    static constexpr size_t kSmall = 16;
    Entry m_small[kSmall];
    Entry *m_items = m_small;
    Py_ssize_t m_n = 0;
};

// is_bare_key, remembered in the writer's memo: a document repeats the same key objects.
constexpr int kMemoBareKnown = 4, kMemoBare = 8;
QNBT_INLINE bool is_bare_key(TextWriter &w, PyObject *key) {
    int memo = w.memo_get(key);
    if (memo >= 0 && (memo & kMemoBareKnown)) return memo & kMemoBare;
    bool bare = qnbt::is_bare_key(key);
    w.memo_set(key, (memo < 0 ? 0 : memo) | kMemoBareKnown | (bare ? kMemoBare : 0));
    return bare;
}

// A key: bare when it is a word, in the compact form (the indented form quotes every key);
// else quoted. In the 1.21.5 syntax a word is bare in both forms, another key takes the
// game's quoting, and an empty key cannot be written: the game refuses it.
int write_key(TextWriter &w, PyObject *key, bool indented) {
    if (w.current_syntax()) {
        if (QNBT_UNLIKELY(PyUnicode_GET_LENGTH(key) == 0)) {
            PyErr_SetString(PyExc_ValueError, "an empty key has no SNBT form in the 1.21.5 syntax");
            return -1;
        }
        return is_bare_key(w, key) ? w.write_str(key) : write_game_quoted(w, key);
    }
    return !indented && is_bare_key(w, key) ? w.write_str(key) : w.write_quoted(key, true);
}

// The child stored under `key` now (the tree may have changed while printing), checked
// to be a tag. New reference, or null with KeyError(key) / TypeError.
PyObject *child_for_print(PyObject *self, PyObject *key) {
    PyObject *d = as_compound(self)->entries;
    if (!PyDict_Check(d)) return raise_not_dict(d);
    PyObject *child = PyDict_GetItemWithError(d, key);
    if (!child) return PyErr_Occurred() ? nullptr : raise_key_error(key);
    if (!is_tag(child)) return raise_not_a_tag(value, child);
    return Py_NewRef(child);
}

// Classes lately found to be tags, by version tag, which CPython changes whenever a class
// or one of its bases is modified (a new __bases__ included), and never gives to another
// class: a hit is a class still deriving from AbstractBaseTag, without the walk along its
// MRO. A cache written while printing.
struct TagClassSeen {
    PyTypeObject *type;  // borrowed: only compared
    unsigned int version;
};
TagClassSeen tag_classes_seen[16];

QNBT_INLINE bool is_tag_for_print(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    TagClassSeen &seen = tag_classes_seen[(reinterpret_cast<uintptr_t>(t) >> 6) % 16];
    if (QNBT_LIKELY(seen.type == t && PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG) &&
                    t->tp_version_tag == seen.version))
        return true;
    if (!is_tag(o)) return false;
    if (PyType_HasFeature(t, Py_TPFLAGS_VALID_VERSION_TAG)) seen = TagClassSeen{t, t->tp_version_tag};
    return true;
}

// The child to print for `e`: the one taken with the entries while no Python code can
// have run since, else the one stored under the key now (the tree may have changed while
// printing). Checked to be a tag. New reference, or null with KeyError(key) / TypeError.
PyObject *current_child(PyObject *self, const SortedEntries::Entry &e, bool reread) {
    if (reread) return child_for_print(self, e.key);
    if (!is_tag_for_print(e.value)) return raise_not_a_tag(value, e.value);
    return Py_NewRef(e.value);
}

// append_snbt: {key: child, ...} with keys in SNBT order, quoted (and escaped) unless bare;
// each child's text is its to_snbt() (slot 0, so a Python override is honoured).
int append_snbt(PyObject *self, TextWriter *w) {
    RecursionGuard guard(" in compound SNBT output");
    if (guard.failed()) return -1;
    PyObject *d = as_compound(self)->entries;
    if (!PyDict_Check(d)) {
        raise_not_dict(d);
        return -1;
    }
    SortedEntries entries;
    bool reread = false;
    if (entries.fill(d, reread) < 0) return -1;
    const uint64_t calls = w->python_calls();
    Py_ssize_t n = entries.size();
    if (n == 0) return w->write_literal("{}");
    if (w->write_char('{') < 0) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *key = entries[i].key;
        Ref child = Ref::steal(current_child(self, entries[i], reread || w->python_calls() != calls));
        if (!child) return -1;
        if (i && w->write_str(*consts.CommaSpace) < 0) return -1;
        if (write_key(*w, key, false) < 0 || w->write_literal(": ") < 0 ||
            children.append_compact(child.get(), *w) < 0)
            return -1;
    }
    return w->write_char('}');
}

// append_pretty_snbt: one entry per line at depth + 1, every key quoted; children get
// depth + 1 and no leading indent, so a nested opening brace stays on its key's line.
int append_pretty_snbt(PyObject *self, TextWriter *w, PyObject *unit, int depth) {
    RecursionGuard guard(" in compound SNBT output");
    if (guard.failed()) return -1;
    if (depth == INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "SNBT indentation depth is too large");
        return -1;
    }
    PyObject *d = as_compound(self)->entries;
    if (!PyDict_Check(d)) {
        raise_not_dict(d);
        return -1;
    }
    SortedEntries entries;
    bool reread = false;
    if (entries.fill(d, reread) < 0) return -1;
    const uint64_t calls = w->python_calls();
    Py_ssize_t n = entries.size();
    if (n == 0) return w->write_literal("{}");
    if (w->write_literal("{\n") < 0) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *key = entries[i].key;
        Ref child = Ref::steal(current_child(self, entries[i], reread || w->python_calls() != calls));
        if (!child) return -1;
        if (i && w->write_str(*consts.CommaNewline) < 0) return -1;
        if (write_indent(*w, unit, static_cast<Py_ssize_t>(depth) + 1) < 0 || write_key(*w, key, true) < 0 ||
            w->write_literal(": ") < 0 || children.append_indented(child.get(), *w, unit, depth + 1) < 0)
            return -1;
    }
    if (w->write_char('\n') < 0 || write_indent(*w, unit, depth) < 0) return -1;
    return w->write_char('}');
}

// Slot 1: append_snbt's text as a new str.
PyObject *CyCompoundTag__to_snbt(PyObject *self) {
    TextWriter w;
    if (append_snbt(self, &w) < 0) return nullptr;
    return w.finish();
}

// Slot 2: the lead (unit * depth when leading_indent), then append_pretty_snbt's text.
PyObject *CyCompoundTag__pretty_to_snbt(PyObject *self, PyObject *unit, int depth, int leading_indent) {
    TextWriter w;
    if (leading_indent && write_indent(w, unit, depth) < 0) return nullptr;
    if (append_pretty_snbt(self, &w, unit, depth) < 0) return nullptr;
    return w.finish();
}

}  // namespace
}  // namespace qnbt
