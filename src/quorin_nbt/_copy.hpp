// _copy: deep copies of whole tag trees in one native pass. The compound and list
// tags' __deepcopy__ hand their work to it; it gives the result the tags' own
// __deepcopy__ methods give one Python call per tag.
#pragma once
#include "_common.hpp"

namespace qnbt {

// deep_copy(tag, memo): what tag.__deepcopy__(memo) returns for a compound or list tag
// (any class whose __deepcopy__ is the package's own): a new tag of the same class whose
// children are deep copies. `memo` is None or an exact dict used as copy.deepcopy uses
// it: a tag held twice is copied once, and every tag something outside the tree
// references is in it afterwards (one only the tree references, counting the loader's
// cache for its shared small ints, may be left out: no caller can ask for its copy);
// `tag` itself is not entered into it (copy.deepcopy does that for its argument).
// Children of the package's exact classes are copied natively, every other child through
// copy.deepcopy. New reference, or null with an exception set.
inline constexpr char kDeepCopySig[] = "PyObject *(PyObject *, PyObject *)";
using DeepCopyFn = PyObject *(PyObject *tag, PyObject *memo);

#define QNBT_COPY_API(CLASS, ENTRY) ENTRY(deep_copy, DeepCopyFn, kDeepCopySig)

struct CopyApi {
    QNBT_API_MEMBERS(QNBT_COPY_API)
    // Bound on first use: _copy imports _compound and _list, which must be complete.
    int bind() { return deep_copy ? 0 : bind_api(*this, "_copy"); }
};

}  // namespace qnbt
