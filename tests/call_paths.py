"""Every path worth walking through the four functions: results and each kind of failure.

tests/test_references.py runs each path on tarnwell and checks that nothing is left behind;
scripts/refleaks.py runs each on tarnwell and on tests/reference.py under a debug interpreter
and compares what the two leave behind.
"""
import types

import reference

KEY = bytes(range(32))
IV = bytes(range(100, 116))
CLAIMS = {"user": "é", "n": [1, 2.5, None]}
TOKEN = reference.gen_auth_token(CLAIMS, KEY, IV)
DELETE = object()


class Rebound:
    """While entered, rebinds module globals in each of `modules`, or removes them (DELETE).

    `rebinds` holds (name, make) pairs; make() is called for each module at every entry, so
    that a one-shot value such as a generator is new each time."""

    def __init__(self, modules, rebinds):
        self.modules, self.rebinds = modules, rebinds

    def __enter__(self):
        self.saved = [(vars(m), name, vars(m)[name]) for m in self.modules
                      for name, _ in self.rebinds]
        for module in self.modules:
            for name, make in self.rebinds:
                if make is DELETE:
                    del vars(module)[name]
                else:
                    vars(module)[name] = make()
        return self

    def __exit__(self, *exc):
        for namespace, name, value in self.saved:
            namespace[name] = value


class Subtracting:
    """An amount with its own in-place subtraction, so that the caller's object changes."""

    def __init__(self, amount):
        self.amount = amount

    def __floordiv__(self, other):
        return self.amount // other

    def __isub__(self, other):
        self.amount -= other
        return self


def failing_items():
    yield ("weeks", 604800)
    raise LookupError("table broke")


def table(value):
    return lambda: value


class NoUpdate:
    """A digest without an update method."""

    def __init__(self, algorithm, backend):
        pass


def without_update():
    return types.SimpleNamespace(Hash=NoUpdate, SHA256=reference.hashes.SHA256)


LOOPED = []
LOOPED.append(LOOPED)
UNSERIALISABLE = {"x": object()}

dt, ph, gen, dec = "display_time", "get_password_hash", "gen_auth_token", "decrypt_auth_token"
# (name, function name, args, kwargs, rebinds)
PATHS = [
    ("display_time parts", dt, (90061,), {}, ()),
    ("display_time all parts", dt, (90061, None), {}, ()),
    ("display_time negative", dt, (-5,), {}, ()),
    ("display_time float", dt, (90.5,), {}, ()),
    ("display_time big int", dt, (10**30, 3), {}, ()),
    ("display_time keywords", dt, (), {"seconds": 60, "granularity": 1}, ()),
    ("display_time negative granularity", dt, (3661, -1), {}, ()),
    ("display_time nothing kept", dt, (3661, -3), {}, ()),
    ("display_time own isub", dt, (Subtracting(3661),), {}, ()),
    ("display_time granularity overflow", dt, (3661, 2**70), {}, ()),
    ("display_time granularity float", dt, (3661, 2.0), {}, ()),
    ("display_time bad seconds", dt, ("x",), {}, ()),
    ("display_time no arguments", dt, (), {}, ()),
    ("display_time too many", dt, (1, 2, 3), {"count": 4}, ()),
    ("display_time stray keyword after both", dt, (1, 2), {"count": 3}, ()),
    ("display_time multiple values", dt, (1,), {"seconds": 2}, ()),
    ("display_time unexpected keyword", dt, (1,), {"count": 2}, ()),
    ("display_time missing before stray", dt, (), {"granularity": 3, "count": 1}, ()),
    ("display_time list table", dt, (3661,), {},
     [("intervals", lambda: [["hours", 3600], ("minutes", 60), ["s", 1]])]),
    ("display_time generator table", dt, (3661,), {},
     [("intervals", lambda: ((n, c) for n, c in [("h", 3600)]))]),
    ("display_time table error", dt, (604800 * 2,), {}, [("intervals", failing_items)]),
    ("display_time iterable items", dt, (3661,), {}, [("intervals", lambda: (iter(("h", 3600)),))]),
    ("display_time zero count", dt, (5,), {}, [("intervals", table((("x", 0),)))]),
    ("display_time three items", dt, (5,), {}, [("intervals", table((("x", 1, 2),)))]),
    ("display_time one item", dt, (5,), {}, [("intervals", table((("x",),)))]),
    ("display_time short iterator", dt, (5,), {}, [("intervals", lambda: (iter(["x"]),))]),
    ("display_time long iterator", dt, (5,), {}, [("intervals", lambda: (iter(["x", 1, 2]),))]),
    ("display_time name without rstrip", dt, (1,), {}, [("intervals", table(((7, 1),)))]),
    ("display_time table not iterable", dt, (1,), {}, [("intervals", table(5))]),
    ("display_time item not iterable", dt, (1,), {}, [("intervals", table((5,)))]),
    ("display_time no table", dt, (1,), {}, [("intervals", DELETE)]),
    ("get_password_hash text", ph, ("pässwörd",), {}, ()),
    ("get_password_hash empty", ph, ("",), {}, ()),
    ("get_password_hash bytes", ph, (b"pw",), {}, ()),
    ("get_password_hash surrogate", ph, ("\ud800",), {}, ()),
    # the password's conversion fails, and then the lookup of update that Python makes first
    ("get_password_hash surrogate, no update", ph, ("\ud800",), {},
     [("hashes", without_update)]),
    ("get_password_hash no hashes", ph, ("pw",), {}, [("hashes", DELETE)]),
    ("get_password_hash no backend", ph, ("pw",), {}, [("_backend", DELETE)]),
    ("gen_auth_token dict", gen, (CLAIMS, KEY, IV), {}, ()),
    ("gen_auth_token 64 bytes", gen, ("x" * 62, KEY, IV), {}, ()),
    ("gen_auth_token keywords", gen, (), {"token_data": [1, 2], "key": KEY, "iv": IV}, ()),
    ("gen_auth_token short key", gen, ({}, b"k", IV), {}, ()),
    ("gen_auth_token short iv", gen, ({}, KEY, b"iv"), {}, ()),
    ("gen_auth_token text key", gen, ({}, "k" * 32, IV), {}, ()),
    ("gen_auth_token unserialisable", gen, (UNSERIALISABLE, KEY, IV), {}, ()),
    ("gen_auth_token circular", gen, (LOOPED, KEY, IV), {}, ()),
    ("gen_auth_token surrogate", gen, ("\udfff", KEY, IV), {}, ()),
    ("gen_auth_token missing key", gen, (), {"token_data": 1, "iv": IV}, ()),
    ("gen_auth_token two positional", gen, (1, KEY), {}, ()),
    ("gen_auth_token no json", gen, ({}, KEY, IV), {}, [("json", DELETE)]),
    ("gen_auth_token no Cipher", gen, ({}, KEY, IV), {}, [("Cipher", DELETE)]),
    ("gen_auth_token no modes", gen, ({}, KEY, IV), {}, [("modes", DELETE)]),
    ("gen_auth_token no algorithms", gen, ({}, KEY, IV), {}, [("algorithms", DELETE)]),
    ("decrypt_auth_token token", dec, (TOKEN, KEY, IV), {}, ()),
    ("decrypt_auth_token keywords", dec, (), {"data": TOKEN, "key": KEY, "iv": IV}, ()),
    ("decrypt_auth_token partial block", dec, (TOKEN[:15], KEY, IV), {}, ()),
    ("decrypt_auth_token text data", dec, ("abc", KEY, IV), {}, ()),
    ("decrypt_auth_token short key", dec, (TOKEN, b"k", IV), {}, ()),
    ("decrypt_auth_token unexpected keyword", dec, (TOKEN, KEY), {"ivv": IV}, ()),
]
