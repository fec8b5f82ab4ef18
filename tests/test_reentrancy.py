"""Python code that runs in the middle of a call, and changes or frees what the call holds.

Each case runs in a fresh interpreter, so that a crash fails the one test instead of the run;
under the sanitizer check a use of freed memory is reported there too.
"""
import sys

import pytest

from conftest import run_python

# Makes a call through PyObject_Call with a dict of the caller's own, as a C caller does (and as
# f(**d) did up to 3.8): the function sees that very dict.
C_CALL = """
import ctypes
c_call = ctypes.pythonapi.PyObject_Call
c_call.restype = ctypes.py_object
c_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
"""


def test_caller_keyword_dict_emptied_during_the_call():
    proc = run_python(C_CALL + """
import tarnwell

class Seconds(int):
    def __floordiv__(self, count):
        kwargs.clear()                       # the dict held the only reference to each value
        global junk
        junk = [bytearray(64) for _ in range(1000)]
        return int(self) // count

class Three:
    def __index__(self):
        return 3

for function in (c_call, None):
    kwargs = {"seconds": Seconds(3661), "granularity": Three()}
    if function is None:
        print(tarnwell.display_time(**kwargs))
    else:
        print(function(tarnwell.display_time, (), kwargs))
""")
    assert proc.stdout.splitlines() == ["1 hour, 1 minute, 1 second"] * 2


def test_keyword_key_whose_eq_empties_the_dict():
    # Binding matches keywords by identity and text, so no key's __eq__ or __hash__ runs while
    # the values are taken; the stray key is reported as Python reports it.
    proc = run_python(C_CALL + """
import tarnwell

class Key(str):
    def __hash__(self):
        return hash("granularity")
    def __eq__(self, other):
        kwargs.clear()
        global junk
        junk = [bytearray(64) for _ in range(1000)]
        return False

class Seconds(int):
    pass

for call in (lambda: tarnwell.display_time(**kwargs),
             lambda: c_call(tarnwell.display_time, (), kwargs)):
    kwargs = {"seconds": Seconds(3661), Key("zz"): 1}
    try:
        call()
    except TypeError as exc:
        print(exc, len(kwargs))
""")
    assert proc.stdout.splitlines() == [
        "display_time() got an unexpected keyword argument 'zz' 2"] * 2


class Text(str):
    """A keyword equal by text to a parameter name, but hashed apart from it."""

    def __hash__(self):
        return 12345


@pytest.mark.parametrize("kwargs, message", [
    # The same parameter twice by keyword: whichever comes second binds nothing.
    ({"granularity": 1, Text("granularity"): 3},
     "display_time() got multiple values for keyword argument 'granularity'"),
    ({Text("granularity"): 3, "granularity": 1},
     "display_time() got multiple values for keyword argument 'granularity'"),
    # The first keyword that binds nothing decides, in the dict's order...
    ({Text("granularity"): 3, "count": 1, "granularity": 1},
     "display_time() got an unexpected keyword argument 'count'"),
    ({"granularity": 1, Text("granularity"): 3, "count": 1},
     "display_time() got multiple values for keyword argument 'granularity'"),
    # ... and a missing parameter comes before any of them.
    ({"granularity": 1, Text("granularity"): 3, "count": 1, 7: 1, Text("seconds"): None},
     "display_time() got multiple values for keyword argument 'granularity'"),
])
def test_a_parameter_named_twice_by_keyword(kwargs, message):
    import tarnwell

    with pytest.raises(TypeError) as caught:
        tarnwell.display_time(3661, **kwargs)
    assert str(caught.value) == message
    assert tarnwell.display_time(3661, **{Text("granularity"): 3}) == "1 hour, 1 minute, 1 second"


def test_keyword_errors_through_a_c_caller():
    proc = run_python(C_CALL + """
import tarnwell
for kwargs in ({1: 2}, {"token_data": {}, "iv": b"", 1: 2}, {"seconds": 1, 1: 2, "count": 3}):
    for f in (tarnwell.display_time, tarnwell.gen_auth_token):
        try:
            c_call(f, (), kwargs)
        except TypeError as exc:
            print(exc)
""")
    assert proc.stdout.splitlines() == [
        "display_time() takes at least 1 positional argument (0 given)",
        "gen_auth_token() takes exactly 3 positional arguments (0 given)",
        "display_time() takes at least 1 positional argument (0 given)",
        "gen_auth_token() takes exactly 3 positional arguments (1 given)",
        "display_time() keywords must be strings",
        "gen_auth_token() takes exactly 3 positional arguments (0 given)",
    ]


# A key that collides with a name in a module's dict and, when the lookup compares it, rebinds
# that name (freeing the old value) before saying it is not equal; the lookup then starts over.
COLLIDING_KEY = """
import gc

class Collider:
    def __init__(self, namespace, name, new):
        self.namespace, self.name, self.new = namespace, name, new
        self.armed = False
    def __hash__(self):
        return hash(self.name)
    def __eq__(self, other):
        if self.armed and self.new is not None:
            new, self.new = self.new, None
            self.namespace[self.name] = new
            gc.collect()
        return False

def plant(namespace, name, new):
    # The colliding key must come first in the name's probe sequence: put it in, move the name
    # behind it, and make the dict rebuild its table in that order.
    collider = Collider(namespace, name, new)
    namespace[collider] = None
    namespace[name] = namespace.pop(name)
    fillers = [("filler", i) for i in range(4 * len(namespace) + 8)]
    for filler in fillers:
        namespace[filler] = None
    for filler in fillers:
        del namespace[filler]
    collider.armed = True
"""


def test_module_global_rebound_while_it_is_looked_up():
    proc = run_python(COLLIDING_KEY + """
import tarnwell
ns = vars(tarnwell)
for table in ([("a", 60)], [("b", 30)]):
    plant(ns, "intervals", list(table))
    print(tarnwell.display_time(60))
    tarnwell.intervals = list(tarnwell.intervals)   # the old table goes
""")
    assert proc.stdout.splitlines() == ["1 a", "2 b"]


def test_module_attribute_rebound_while_it_is_looked_up():
    proc = run_python(COLLIDING_KEY + """
import json, tarnwell
from cryptography.hazmat.primitives import hashes
key, iv = bytes(32), bytes(16)
plant(vars(json), "dumps", lambda value, ensure_ascii: '"replaced"')
token = tarnwell.gen_auth_token({"a": 1}, key, iv)
print(tarnwell.decrypt_auth_token(token, key, iv).rstrip())
plant(vars(hashes), "SHA256", hashes.SHA512)
print(len(tarnwell.get_password_hash("x")))
""")
    assert proc.stdout.splitlines() == ["b'\"replaced\"'", "128"]


watchers = pytest.mark.skipif(
    sys.version_info < (3, 12), reason="dict watchers arrived in CPython 3.12")


@watchers
def test_dict_watcher_that_calls_in_while_a_global_is_rebound():
    pytest.importorskip("_testcapi")
    proc = run_python("""
import _testcapi, tarnwell
tarnwell.display_time(60)
# Watcher kind 0 calls str() on the new value, before the store happens.
_testcapi.watch_dict(_testcapi.add_dict_watcher(0), vars(tarnwell))
class Table(list):
    def __str__(self):
        tarnwell.display_time(1)
        return "Table"
tarnwell.intervals = Table([("a", 60)])
print(tarnwell.display_time(60))
tarnwell.intervals = Table([("b", 30)])
print(tarnwell.display_time(60))
""")
    assert proc.stdout.splitlines() == ["1 a", "2 b"]


@watchers
def test_dict_watcher_that_calls_in_while_an_attribute_is_rebound():
    pytest.importorskip("_testcapi")
    proc = run_python("""
import _testcapi, json, tarnwell
key, iv = bytes(32), bytes(16)
def dumps(text):
    class Dumps:
        def __call__(self, value, ensure_ascii):
            return text
        def __str__(self):
            tarnwell.gen_auth_token(1, key, iv)
            return "Dumps"
    return Dumps()
tarnwell.gen_auth_token(1, key, iv)
_testcapi.watch_dict(_testcapi.add_dict_watcher(0), vars(json))
for text in ('"a"', '"b"'):
    json.dumps = dumps(text)
    print(tarnwell.decrypt_auth_token(tarnwell.gen_auth_token(1, key, iv), key, iv).rstrip())
""")
    assert proc.stdout.splitlines() == ["b'\"a\"'", "b'\"b\"'"]
