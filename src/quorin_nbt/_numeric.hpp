// _numeric: AbstractBaseNumericTag, the base of the integer and float tags. It adds no slots.
#pragma once
#include "_value.hpp"

namespace qnbt {

// The classes siblings import and the __capi__ entries, each declared once (see QNBT_API_MEMBERS).
#define QNBT_NUMERIC_API(CLASS, ENTRY)               \
    CLASS(AbstractBaseNumericTag, sizeof(TagObject)) \
    ENTRY(AbstractBaseNumericTag_vtable, TagVTable, kTagVTableSig)

struct NumericApi {
    QNBT_API_MEMBERS(QNBT_NUMERIC_API)
    int bind() { return bind_api(*this, "_numeric"); }
};

}  // namespace qnbt
