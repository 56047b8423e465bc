// _numeric: AbstractBaseNumericTag, the base of the integer and float tags. It adds no slots.
#pragma once
#include "_value.hpp"

namespace qnbt {

struct NumericApi {
    PyTypeObject *AbstractBaseNumericTag_Type = nullptr;
    const TagVTable *AbstractBaseNumericTag_vtable = nullptr;

    int bind() {
        Ref m = Ref::steal(import_sibling("_numeric"));
        if (!m) return -1;
        if (import_type(m.get(), "AbstractBaseNumericTag", sizeof(TagObject), AbstractBaseNumericTag_Type) < 0 ||
            bind_value(m.get(), "AbstractBaseNumericTag_vtable", kTagVTableSig, AbstractBaseNumericTag_vtable) < 0)
            return -1;
        return 0;
    }
};

}  // namespace qnbt
