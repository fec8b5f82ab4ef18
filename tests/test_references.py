"""No path, successful or failing, leaves a reference or a memory block behind."""
import gc
import sys

import pytest

import tarnwell
from call_paths import PATHS, Rebound


def call_of(function, args, kwargs, rebinds):
    """One call of the path, with its globals rebound for the call alone."""
    function = getattr(tarnwell, function)

    def call():
        with Rebound([tarnwell], rebinds):
            function(*args, **kwargs)
    return call


def watched(value):
    """Whether a count of references to the argument is the paths' own to move: small ints and
    short str are shared with the whole interpreter."""
    if value is None or isinstance(value, str):
        return False
    return not isinstance(value, int) or abs(value) > 2 ** 62


CALLS = {name: call_of(*path) for name, *path in PATHS}
SHARED = [tarnwell, tarnwell.intervals, tarnwell._backend, tarnwell.json, tarnwell.hashes,
          *tarnwell.intervals,
          *(value for _, _, args, kwargs, _ in PATHS for value in (*args, *kwargs.values())
            if watched(value))]
# The table's names are interned, so shared with the whole interpreter too, whose own work
# moves their counts now and then (one of "seconds", on a loaded machine); a reference that a
# path kept or dropped would move them by thousands.
NAMES = [name for name, _ in tarnwell.intervals]


def run(call, times):
    for _ in range(times):
        try:
            call()
        except Exception:
            pass


def blocks_kept_by(call):
    """The memory blocks that a round of 5000 calls keeps."""
    blocks = sys.getallocatedblocks()
    run(call, 5000)
    gc.collect()
    return sys.getallocatedblocks() - blocks


@pytest.mark.parametrize("path", CALLS)
def test_path_leaves_nothing_behind(path):
    call = CALLS[path]
    run(call, 1000)
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in SHARED]
    names = [sys.getrefcount(name) for name in NAMES]
    kept = blocks_kept_by(call)
    assert [sys.getrefcount(obj) for obj in SHARED] == refs
    moved = [sys.getrefcount(name) - count for name, count in zip(NAMES, names)]
    assert all(abs(n) < 100 for n in moved), moved
    # A leak of one object per call keeps thousands of blocks in every round. The caches of the
    # libraries underneath (cryptography 38 keeps some of the cipher names that it formats) can
    # keep a few hundred in one round and give them back in a later one.
    assert kept < 100 or any(blocks_kept_by(call) < 100 for _ in range(2))
