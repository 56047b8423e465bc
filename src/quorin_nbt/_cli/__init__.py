"""The quorin-nbt command: show, convert, inspect and check NBT and SNBT files.

Every failure a user can cause (a missing file, malformed data, a bad option) ends in
one line on stderr, ``quorin-nbt: FILE: what failed (where)``, and exit status 1 (2 for
a wrong command line). Every file it writes is replaced whole or not at all, also when
it is interrupted (Ctrl-C, SIGTERM).

One module per command (``show``, ``convert``, ``info``, ``check``: its options, its
work, its region-file form), and what they share: ``report`` (the one-line messages),
``streams`` (input, atomic output, standard output), ``documents`` (telling SNBT, binary
NBT and region files apart; binary documents read through the library's format layer),
``trees`` (tag counts, paths), ``options`` (shared options, the form options) and
``command`` (the parser and ``main``).
"""

from .command import main

__all__ = ["main"]
