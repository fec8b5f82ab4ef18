"""No path, successful or failing, leaves a reference or a memory block behind."""
import gc
import sys

import pytest

import tarnwell
from conftest import IV, KEY

BIG = 10 ** 30
CLAIMS = {"user": "zoë", "roles": ["a", "b"]}
TOKEN = tarnwell.gen_auth_token(CLAIMS, KEY, IV)
SHORT_KEY = KEY[:10]
UNSERIALISABLE = {"x": object()}


class Seconds:
    def __init__(self):
        self.amount = 3661

    def __floordiv__(self, count):
        return self.amount // count

    def __isub__(self, taken):
        return self


class Rebound:
    """Runs a call with one module global made anew (or removed, for None) each time."""

    def __init__(self, name, make, call):
        self.name, self.make, self.call = name, make, call

    def __call__(self):
        saved = vars(tarnwell)[self.name]
        if self.make is None:
            del vars(tarnwell)[self.name]
        else:
            vars(tarnwell)[self.name] = self.make()
        try:
            self.call()
        finally:
            vars(tarnwell)[self.name] = saved


dt, gh = tarnwell.display_time, tarnwell.get_password_hash
gen, dec = tarnwell.gen_auth_token, tarnwell.decrypt_auth_token
PATHS = {
    "duration": lambda: dt(3661),
    "duration keywords": lambda: dt(seconds=90061, granularity=None),
    "duration big int": lambda: dt(BIG, 1),
    "duration float": lambda: dt(90.5),
    "duration in place": lambda: dt(Seconds()),
    "duration list table": Rebound("intervals", lambda: [("hours", 3600), ["minutes", 60]],
                                   lambda: dt(3661)),
    "duration generator table": Rebound("intervals", lambda: (pair for pair in [("seconds", 1)]),
                                        lambda: dt(5)),
    "duration bad pair": Rebound("intervals", lambda: (("weeks", 1, 2),), lambda: dt(5)),
    "duration short pair": Rebound("intervals", lambda: (iter(["weeks"]),), lambda: dt(5)),
    "duration no rstrip": Rebound("intervals", lambda: ((42, 1),), lambda: dt(1)),
    "duration type error": lambda: dt("soon"),
    "duration granularity": lambda: dt(3661, 2.0),
    "duration overflow": lambda: dt(3661, 2 ** 64),
    "duration binding": lambda: dt(1, 2, count=3),
    "duration missing": lambda: dt(granularity=1),
    "duration stray keyword": lambda: dt(1, count=2),
    "digest": lambda: gh("hunter2"),
    "digest bytes": lambda: gh(b"hunter2"),
    "digest surrogate": lambda: gh("\ud800"),
    "digest no backend": Rebound("_backend", None, lambda: gh("x")),
    "token": lambda: gen(CLAIMS, KEY, IV),
    "token keywords": lambda: gen(token_data=CLAIMS, key=KEY, iv=IV),
    "token short key": lambda: gen(CLAIMS, SHORT_KEY, IV),
    "token bad data": lambda: gen(UNSERIALISABLE, KEY, IV),
    "token no json": Rebound("json", None, lambda: gen(CLAIMS, KEY, IV)),
    "token binding": lambda: gen(CLAIMS, KEY),
    "decrypt": lambda: dec(TOKEN, KEY, IV),
    "decrypt partial block": lambda: dec(TOKEN[:17], KEY, IV),
    "decrypt short key": lambda: dec(TOKEN, SHORT_KEY, IV),
}
SHARED = [tarnwell, tarnwell.intervals, tarnwell._backend, tarnwell.json, tarnwell.hashes, BIG,
          CLAIMS, TOKEN, KEY, IV, SHORT_KEY, UNSERIALISABLE,
          *tarnwell.intervals, *(name for name, _ in tarnwell.intervals)]


def run(call, times):
    for _ in range(times):
        try:
            call()
        except Exception:
            pass


@pytest.mark.parametrize("path", PATHS)
def test_path_leaves_nothing_behind(path):
    call = PATHS[path]
    run(call, 1000)
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in SHARED]
    blocks = sys.getallocatedblocks()
    run(call, 5000)
    gc.collect()
    assert [sys.getrefcount(obj) for obj in SHARED] == refs
    # a leak of one object per call would show as thousands of blocks
    assert sys.getallocatedblocks() - blocks < 100
