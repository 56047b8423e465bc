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

// Everything a module binds from _int.
struct IntApi {
    PyTypeObject *AbstractBaseIntTag_Type = nullptr;
    PyTypeObject *ByteTag_Type = nullptr;
    PyTypeObject *ShortTag_Type = nullptr;
    PyTypeObject *IntTag_Type = nullptr;
    PyTypeObject *LongTag_Type = nullptr;
    ReadScalarTagFn *read_byte_tag = nullptr;
    ReadScalarTagFn *read_short_tag = nullptr;
    ReadScalarTagFn *read_int_tag = nullptr;
    ReadScalarTagFn *read_long_tag = nullptr;
    MakeIntTagFn *make_int_tag = nullptr;
    AppendSnbtFn *append_snbt = nullptr;

    int bind() {
        Ref m = Ref::steal(import_sibling("_int"));
        if (!m) return -1;
        PyObject *i = m.get();
        if (import_type(i, "AbstractBaseIntTag", sizeof(TagObject), AbstractBaseIntTag_Type) < 0 ||
            import_type(i, "ByteTag", sizeof(ByteTagObject), ByteTag_Type) < 0 ||
            import_type(i, "ShortTag", sizeof(ShortTagObject), ShortTag_Type) < 0 ||
            import_type(i, "IntTag", sizeof(IntTagObject32), IntTag_Type) < 0 ||
            import_type(i, "LongTag", sizeof(LongTagObject), LongTag_Type) < 0 ||
            qnbt::bind(i, "read_byte_tag", kReadScalarTagSig, read_byte_tag) < 0 ||
            qnbt::bind(i, "read_short_tag", kReadScalarTagSig, read_short_tag) < 0 ||
            qnbt::bind(i, "read_int_tag", kReadScalarTagSig, read_int_tag) < 0 ||
            qnbt::bind(i, "read_long_tag", kReadScalarTagSig, read_long_tag) < 0 ||
            qnbt::bind(i, "make_int_tag", kMakeIntTagSig, make_int_tag) < 0 ||
            qnbt::bind(i, "append_snbt", kAppendSnbtSig, append_snbt) < 0)
            return -1;
        return 0;
    }
};

}  // namespace qnbt
