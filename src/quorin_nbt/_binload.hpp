// _binload: the binary loader. Siblings bind the payload dispatch (the compound and
// list readers call it once per child) and may check the ReadContext class.
#pragma once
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
struct BinloadApi {
    PyTypeObject *ReadContext_Type = nullptr;
    LoadPayloadFn *load_payload = nullptr;
    LoadTagFn *load_tag = nullptr;

    int bind() {
        Ref m = Ref::steal(import_sibling("_binload"));
        if (!m) return -1;
        if (import_type(m.get(), "ReadContext", sizeof(ReadContextObject), ReadContext_Type) < 0 ||
            qnbt::bind(m.get(), "load_payload", kLoadPayloadSig, load_payload) < 0 ||
            qnbt::bind(m.get(), "load_tag", kLoadTagSig, load_tag) < 0)
            return -1;
        return 0;
    }
};

}  // namespace qnbt
