// _pairtag: NamedTag, the root tag of a document together with the name a binary
// NBT document stores ahead of it.
#pragma once
#include "_value.hpp"

namespace qnbt {

// A NamedTag instance. Its table is AbstractBase's with slot 0 (to_snbt) overridden;
// it adds no slots of its own.
struct NamedTagObject {
    TagObject base;
    PyObject *tag;     // owned: an AbstractBaseTag instance or None; never null after tp_new
    PyObject *name;    // owned: a str or None; never null after tp_new
    PyObject *format;  // owned: the binary form it was read in (an NBTFormat) or None; never null after tp_new
};

// What a sibling binds from _pairtag: the class, checked against this layout.
#define QNBT_PAIRTAG_API(CLASS, ENTRY) CLASS(NamedTag, sizeof(NamedTagObject))

struct PairtagApi {
    QNBT_API_MEMBERS(QNBT_PAIRTAG_API)
    int bind() { return bind_api(*this, "_pairtag"); }
};

}  // namespace qnbt
