"""Fuzzes quorin_nbt.view against the loader: a view is made exactly when `read`
succeeds on the structure, fails with the loader's error (class, message, offset,
path) otherwise, and answers what the loaded tree holds at every path.

The first input byte selects the options, the rest is the data:
  bits 0-1   the form: 0 Java uncompressed, 1 Bedrock (little-endian, UTF-8),
             2 detected, 3 Java nameless root
  bit 2      gzip the data first (the forms of 0, 1 and 3 then say gzip)
Checked as well: to_tag of the root gives the loaded tree, get_path reaches the
first tags of the tree by their paths, and where the load fails on a string (the
view decodes strings when read), to_tag fails on it too.
Run: python fuzz/fuzz_view.py [libFuzzer options] [corpus dirs or files]
"""

from __future__ import annotations

import gzip
import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import fuzzlib  # noqa: E402
import numpy as np  # noqa: E402

import quorin_nbt as nbt  # noqa: E402
from fuzz_load import inflates_too_far  # noqa: E402

RAW_JAVA = nbt.NBTFormat.JAVA.replace(compression="none")
FORMS = (RAW_JAVA, nbt.NBTFormat.BEDROCK, None, nbt.NBTFormat.JAVA_NETWORK)
PATHS_CHECKED = 64  # get_path is asked for the first tags only: each walk is O(depth)


def same_value(v, tag) -> bool:
    """One view value against one loaded tag (containers: kind and size only)."""
    if isinstance(tag, nbt.CompoundTag):
        return isinstance(v, nbt.CompoundView) and len(v) == len(tag)
    if isinstance(tag, nbt.ListTag):
        return isinstance(v, nbt.ListView) and len(v) == len(tag) and (not tag or v.element_id == tag.element_tag_id)
    if isinstance(tag, nbt.AbstractBaseArrayTag):
        return isinstance(v, np.ndarray) and not v.flags.writeable and np.array_equal(v, tag.np_array)
    plain = tag.py_data
    if type(v) is not type(plain):
        return False
    return v == plain or (isinstance(v, float) and math.isnan(v) and math.isnan(plain))


def check_tree(view, loaded) -> None:
    """Walks the view and the loaded tree together, iteratively (trees go 512 deep)."""
    pending = [(view, loaded, ())]
    checked = 0
    while pending:
        v, tag, path = pending.pop()
        if not same_value(v, tag):
            raise fuzzlib.Finding(f"view at {path} gives {v!r}, the load {tag!r}")
        if checked < PATHS_CHECKED and path:
            got = view.get_path(path)
            if not same_value(got, tag):
                raise fuzzlib.Finding(f"get_path({path}) gives {got!r}, the load {tag!r}")
        checked += 1
        if isinstance(tag, nbt.CompoundTag):
            if v.keys() != list(tag):
                raise fuzzlib.Finding(f"keys at {path}: {v.keys()} != {list(tag)}")
            for key in tag:
                if v.tag_id_of(key) != tag[key].tag_id:
                    raise fuzzlib.Finding(f"tag id of {key!r} at {path}")
                pending.append((v[key], tag[key], (*path, key)))
        elif isinstance(tag, nbt.ListTag):
            pending.extend((x, t, (*path, i)) for i, (x, t) in enumerate(zip(v, tag)))


def test_one_input(data: bytes) -> None:
    if not data:
        return
    mode, body = data[0], data[1:]
    fmt = FORMS[mode & 3]
    if mode & 4:
        body = gzip.compress(body, mtime=0)
        fmt = fmt.replace(compression="gzip") if fmt is not None else None
    elif inflates_too_far(body):
        return
    try:
        loaded = nbt.read(body, fmt)
    except nbt.NBTStringDecodeError:
        try:
            v = nbt.view(body, fmt)
        except nbt.NBTLoadError:
            return  # the loader's own error, whichever comes first
        # Its tags are the loader's, so they fail on that string too. (The view itself
        # may never meet it: the value of a repeated key that a later one replaces.)
        try:
            v.to_tag()
        except UnicodeDecodeError:
            return
        raise fuzzlib.Finding("to_tag of a view succeeds where the load fails on a string") from None
    except nbt.NBTLoadError as loaded_error:
        try:
            nbt.view(body, fmt)
        except nbt.NBTLoadError as viewed:
            same = (type(viewed), str(viewed), viewed.offset, viewed.path) == (
                type(loaded_error), str(loaded_error), loaded_error.offset, loaded_error.path)  # fmt: skip
            if not same:
                raise fuzzlib.Finding(f"view raised {viewed!r}, read {loaded_error!r}") from None
            return
        raise fuzzlib.Finding(f"view accepts what read refuses: {loaded_error!r}") from None
    v = nbt.view(body, fmt)
    if v.name != loaded.name:
        raise fuzzlib.Finding(f"root name {v.name!r} != {loaded.name!r}")
    if isinstance(v, nbt.ValueView):
        if not same_value(v.value, loaded.tag):
            raise fuzzlib.Finding(f"root value {v.value!r} != {loaded.tag!r}")
    else:
        check_tree(v, loaded.tag)
    fuzzlib.check_equal(v.to_tag(), loaded.tag, "to_tag")


if __name__ == "__main__":
    fuzzlib.main(test_one_input)
