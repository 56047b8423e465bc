// _float: FloatTag (binary32) and DoubleTag (binary64) under AbstractBaseFloatTag, and
// their native payload readers.
#pragma once
#include "_numeric.hpp"

namespace qnbt {

struct FloatTagObject {
    TagObject base;
    float value;  // set by the constructor or the reader, never changed afterwards
};

struct DoubleTagObject {
    TagObject base;
    double value;
};

// Reads one payload (4 or 8 bytes, big-endian unless little_endian) at the buffer's
// read position and advances past it. New exact FloatTag / DoubleTag, or null with the
// exception of the buffer read (NBTLoadError for a short buffer) set.
inline constexpr char kReadFloatTagSig[] = "PyObject *(BufferContextObject *, int)";
using ReadFloatTagFn = PyObject *(BufferContextObject *b, int little_endian);

// make_float_tag(tag_id, d): a new exact FloatTag (tag id 5; d rounded to binary32 as
// the constructor rounds) or DoubleTag (6) holding d; ValueError for another tag id.
inline constexpr char kMakeFloatTagSig[] = "PyObject *(int, double)";
using MakeFloatTagFn = PyObject *(int tag_id, double d);

// append_snbt (kAppendSnbtSig): the compact SNBT text of an exact FloatTag or DoubleTag.

struct FloatApi {
    PyTypeObject *AbstractBaseFloatTag_Type = nullptr;
    PyTypeObject *FloatTag_Type = nullptr;
    PyTypeObject *DoubleTag_Type = nullptr;
    ReadFloatTagFn *read_float_tag = nullptr;
    ReadFloatTagFn *read_double_tag = nullptr;
    AppendSnbtFn *append_snbt = nullptr;
    MakeFloatTagFn *make_float_tag = nullptr;

    int bind() {
        Ref m = Ref::steal(import_sibling("_float"));
        if (!m) return -1;
        PyObject *f = m.get();
        if (import_type(f, "AbstractBaseFloatTag", sizeof(TagObject), AbstractBaseFloatTag_Type) < 0 ||
            import_type(f, "FloatTag", sizeof(FloatTagObject), FloatTag_Type) < 0 ||
            import_type(f, "DoubleTag", sizeof(DoubleTagObject), DoubleTag_Type) < 0 ||
            qnbt::bind(f, "read_float_tag", kReadFloatTagSig, read_float_tag) < 0 ||
            qnbt::bind(f, "read_double_tag", kReadFloatTagSig, read_double_tag) < 0 ||
            qnbt::bind(f, "append_snbt", kAppendSnbtSig, append_snbt) < 0 ||
            qnbt::bind(f, "make_float_tag", kMakeFloatTagSig, make_float_tag) < 0)
            return -1;
        return 0;
    }
};

}  // namespace qnbt
