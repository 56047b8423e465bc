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

// The classes siblings import and the __capi__ entries, each declared once (see QNBT_API_MEMBERS).
#define QNBT_FLOAT_API(CLASS, ENTRY)                         \
    CLASS(AbstractBaseFloatTag, sizeof(TagObject))           \
    CLASS(FloatTag, sizeof(FloatTagObject))                  \
    CLASS(DoubleTag, sizeof(DoubleTagObject))                \
    ENTRY(read_float_tag, ReadFloatTagFn, kReadFloatTagSig)  \
    ENTRY(read_double_tag, ReadFloatTagFn, kReadFloatTagSig) \
    ENTRY(append_snbt, AppendSnbtFn, kAppendSnbtSig)         \
    ENTRY(make_float_tag, MakeFloatTagFn, kMakeFloatTagSig)

struct FloatApi {
    QNBT_API_MEMBERS(QNBT_FLOAT_API)
    int bind() { return bind_api(*this, "_float"); }
};

}  // namespace qnbt
