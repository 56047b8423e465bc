// _int: AbstractBaseIntTag and the four integer tags (ByteTag, ShortTag, IntTag,
// LongTag), their layouts, native readers and the native constructor siblings use.
#pragma once
#include "_numeric.hpp"

namespace qnbt {

// Layout of the integer tags: the value is a native signed field, set by every
// allocation path (0 when allocated without a value) and never changed afterwards.
template <class T> struct IntTagObject {
    TagObject base;  // must stay the first member
    T value;
};
using ByteTagObject = IntTagObject<int8_t>;
using ShortTagObject = IntTagObject<int16_t>;
using IntTagObject32 = IntTagObject<int32_t>;
using LongTagObject = IntTagObject<int64_t>;

// read_byte_tag .. read_long_tag: read one payload (1, 2, 4 or 8 bytes in the given
// byte order) and return a new reference to an exact ByteTag .. LongTag. Null with
// NBTLoadError when fewer bytes remain (offset unchanged then).
inline constexpr char kReadScalarTagSig[] = "PyObject *(BufferContextObject *, int)";
using ReadScalarTagFn = PyObject *(BufferContextObject *, int);

// make_int_tag(tag_id, value): a new reference to an exact ByteTag .. LongTag (tag id
// 1..4) holding value; OverflowError when value is outside the type's range (the
// constructor's message), ValueError for another tag id.
inline constexpr char kMakeIntTagSig[] = "PyObject *(int, long long)";
using MakeIntTagFn = PyObject *(int, long long);

// append_snbt (kAppendSnbtSig): the compact SNBT text of an exact ByteTag .. LongTag.

// The classes siblings import and the __capi__ entries, each declared once (see QNBT_API_MEMBERS).
#define QNBT_INT_API(CLASS, ENTRY)                            \
    CLASS(AbstractBaseIntTag, sizeof(TagObject))              \
    CLASS(ByteTag, sizeof(ByteTagObject))                     \
    CLASS(ShortTag, sizeof(ShortTagObject))                   \
    CLASS(IntTag, sizeof(IntTagObject32))                     \
    CLASS(LongTag, sizeof(LongTagObject))                     \
    ENTRY(read_byte_tag, ReadScalarTagFn, kReadScalarTagSig)  \
    ENTRY(read_short_tag, ReadScalarTagFn, kReadScalarTagSig) \
    ENTRY(read_int_tag, ReadScalarTagFn, kReadScalarTagSig)   \
    ENTRY(read_long_tag, ReadScalarTagFn, kReadScalarTagSig)  \
    ENTRY(make_int_tag, MakeIntTagFn, kMakeIntTagSig)         \
    ENTRY(append_snbt, AppendSnbtFn, kAppendSnbtSig)

struct IntApi {
    QNBT_API_MEMBERS(QNBT_INT_API)
    int bind() { return bind_api(*this, "_int"); }
};

}  // namespace qnbt
