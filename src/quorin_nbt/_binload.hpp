// _binload: the binary loader. Siblings bind the payload dispatch (the compound and
// list readers call it once per child) and may check the ReadContext class.
#pragma once
#include "_array.hpp"
#include "_compound.hpp"
#include "_float.hpp"
#include "_int.hpp"
#include "_list.hpp"
#include "_string.hpp"
#include "_util.hpp"

namespace qnbt {

// What a load reports back to the caller: the bytes of the (decompressed) input
// consumed by the last successful load that used this object.
struct ReadContextObject {
    PyObject_HEAD
    int64_t offset;  // 0 for a new object; written only by the loader
};

// Reads one payload of type `tag_id` at the read position with the given byte order
// and string decoder (borrowed). New reference to the tag, or null with an exception
// set; an identifier outside 1..12 raises NBTLoadError "Tag <id> does not exist.".
inline constexpr char kLoadPayloadSig[] = "PyObject *(BufferContextObject *, int8_t, int, PyObject *)";
using LoadPayloadFn = PyObject *(BufferContextObject *, int8_t, int, PyObject *);

// Reads one whole named tag (identifier, name, payload). New 2-tuple (name, tag), or
// null with an exception set. The name is whatever the decoder returned.
inline constexpr char kLoadTagSig[] = "PyObject *(BufferContextObject *, int, PyObject *)";
using LoadTagFn = PyObject *(BufferContextObject *, int, PyObject *);

// Everything a module binds from _binload. Safe to call while _binload is still
// initialising: the table and ReadContext are in place before it imports anything.
#define QNBT_BINLOAD_API(CLASS, ENTRY)                  \
    CLASS(ReadContext, sizeof(ReadContextObject))       \
    ENTRY(load_payload, LoadPayloadFn, kLoadPayloadSig) \
    ENTRY(load_tag, LoadTagFn, kLoadTagSig)

struct BinloadApi {
    QNBT_API_MEMBERS(QNBT_BINLOAD_API)
    int bind() { return bind_api(*this, "_binload"); }
};

// The native class of every tag id (index 0 unused), from the bound Apis of the modules
// that define them: an object of one of these classes (or a subclass) has its id's layout.
inline void fill_native_classes(PyTypeObject *(&out)[kIdMax + 1], const IntApi &ints, const FloatApi &floats,
                                const ArrayApi &arrays, const StringApi &strings, const ListApi &lists,
                                const CompoundApi &compounds) noexcept {
    out[0] = nullptr;
    out[kIdByte] = ints.ByteTag_Type;
    out[kIdShort] = ints.ShortTag_Type;
    out[kIdInt] = ints.IntTag_Type;
    out[kIdLong] = ints.LongTag_Type;
    out[kIdFloat] = floats.FloatTag_Type;
    out[kIdDouble] = floats.DoubleTag_Type;
    out[kIdByteArray] = arrays.ByteArrayTag_Type;
    out[kIdString] = strings.StringTag_Type;
    out[kIdList] = lists.CyListTag_Type;
    out[kIdCompound] = compounds.CyCompoundTag_Type;
    out[kIdIntArray] = arrays.IntArrayTag_Type;
    out[kIdLongArray] = arrays.LongArrayTag_Type;
}

// The payload reader of every tag type, taken straight from the module that defines
// it, so that a container reads each child with one call instead of going through
// load_payload's own dispatch.
struct PayloadReaders {
    using ScalarFn = PyObject *(BufferContextObject *, int);
    using TextFn = PyObject *(BufferContextObject *, int, PyObject *);
    ScalarFn *byte = nullptr, *short_ = nullptr, *int_ = nullptr, *long_ = nullptr;
    ScalarFn *float_ = nullptr, *double_ = nullptr;
    ScalarFn *byte_array = nullptr, *int_array = nullptr, *long_array = nullptr;
    TextFn *string = nullptr, *list = nullptr, *compound = nullptr;
    LoadPayloadFn *load_payload = nullptr;  // for identifiers outside 1..12: its error

    // Takes the readers from the element modules' bound Apis; the list and compound
    // readers and the fallback come apart, as the calling module may be one of them.
    // The fallback is set last: a non-null load_payload marks the set as complete.
    void fill(const IntApi &ints, const FloatApi &floats, const ArrayApi &arrays, const StringApi &strings,
              ReadListTagFn *read_list, ReadCompoundTagFn *read_compound, LoadPayloadFn *fallback) noexcept {
        byte = ints.read_byte_tag;
        short_ = ints.read_short_tag;
        int_ = ints.read_int_tag;
        long_ = ints.read_long_tag;
        float_ = floats.read_float_tag;
        double_ = floats.read_double_tag;
        byte_array = arrays.read_byte_array_tag;
        int_array = arrays.read_int_array_tag;
        long_array = arrays.read_long_array_tag;
        string = strings.read_string_tag;
        list = read_list;
        compound = read_compound;
        load_payload = fallback;
    }

    // load_payload(b, id, little_endian, decoder), the same result with one call less.
    QNBT_INLINE PyObject *read(BufferContextObject *b, int8_t id, int little_endian, PyObject *decoder) const {
        switch (id) {
        case kIdByte: return byte(b, little_endian);
        case kIdShort: return short_(b, little_endian);
        case kIdInt: return int_(b, little_endian);
        case kIdLong: return long_(b, little_endian);
        case kIdFloat: return float_(b, little_endian);
        case kIdDouble: return double_(b, little_endian);
        case kIdByteArray: return byte_array(b, little_endian);
        case kIdString: return string(b, little_endian, decoder);
        case kIdList: return list(b, little_endian, decoder);
        case kIdCompound: return compound(b, little_endian, decoder);
        case kIdIntArray: return int_array(b, little_endian);
        case kIdLongArray: return long_array(b, little_endian);
        default: return load_payload(b, id, little_endian, decoder);
        }
    }
};

}  // namespace qnbt
