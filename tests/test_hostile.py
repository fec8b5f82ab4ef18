"""Hostile namespaces and hostile bound modules: the module raises what Python would raise, adds
its one traceback entry, and never crashes.

Each case runs in a fresh interpreter, so that a crash fails the one test instead of the run;
under the sanitizer check a use of freed memory is reported there too.
"""
import os
import sys

import pytest

from conftest import run_python

# A module made by ModuleType.__new__ alone: before 3.11 it has no dict at all.
DICTLESS = """
import traceback, types
import tarnwell

def outcome(call):
    try:
        call()
    except Exception as exc:
        entries = [f.name for f in traceback.extract_tb(exc.__traceback__)]
        return type(exc).__name__, str(exc), [e for e in entries if e.startswith("tarnwell.")]
    return "returned"
"""


@pytest.mark.parametrize("bound, attribute, call", [
    ("hashes", "Hash", "tarnwell.get_password_hash('pw')"),
    ("algorithms", "AES", "tarnwell.gen_auth_token({}, bytes(32), bytes(16))"),
    ("modes", "CBC", "tarnwell.decrypt_auth_token(bytes(64), bytes(32), bytes(16))"),
    ("json", "dumps", "tarnwell.gen_auth_token({}, bytes(32), bytes(16))"),
])
def test_module_without_a_dict_bound_as_a_global(bound, attribute, call):
    proc = run_python(DICTLESS + """
empty = types.ModuleType.__new__(types.ModuleType)
expected = outcome(lambda: getattr(empty, %r))
setattr(tarnwell, %r, empty)
got = outcome(lambda: %s)
print(got[:2] == expected[:2], got[2], got[:2])
""" % (attribute, bound, call))
    function = call.split("(")[0]
    assert proc.stdout.split(" [")[0] == "True"
    assert "[%r]" % function in proc.stdout
    assert "AttributeError" in proc.stdout


# Keys that collide with a name the interpreter looks up in a frame's globals ("__name__" from
# 3.12, "__builtins__" everywhere), and whose comparison rebinds the namespace's __builtins__ to
# a dict that nothing else holds, then makes garbage so that the freed dict is reused.
HOSTILE_NAMESPACE = """
import gc, traceback
import tarnwell

ns = vars(tarnwell)

armed = False  # the keys act only while a call runs, not while the test sets things up

class Rebinder:
    def __init__(self, name):
        self.hash = hash(name)
    def __hash__(self):
        return self.hash
    def __eq__(self, other):
        if armed:
            ns["__builtins__"] = {"rebound": object()}
            global junk
            junk = [bytearray(48) for _ in range(200)]
        return False

class Raiser(Rebinder):
    __hash__ = Rebinder.__hash__
    def __eq__(self, other):
        if armed:
            raise LookupError("compared")
        return False

class Finalizer:
    # Cyclic garbage whose finaliser rebinds __builtins__ when a collection runs, which an
    # allocation can trigger in the middle of making a frame.
    def __init__(self):
        self.cycle = self
    def __del__(self):
        if armed:
            ns["__builtins__"] = {"rebound": object()}

def failing_calls():
    yield "display_time", lambda: tarnwell.display_time("x")
    yield "get_password_hash", lambda: tarnwell.get_password_hash(b"x")
    yield "gen_auth_token", lambda: tarnwell.gen_auth_token({}, b"short", bytes(16))
    yield "decrypt_auth_token", lambda: tarnwell.decrypt_auth_token(bytes(3), bytes(32), bytes(16))
    yield "display_time", lambda: tarnwell.display_time(1, nope=2)

def check(label):
    global armed
    for name, call in failing_calls():
        for _ in range(20):
            ns["__builtins__"] = {"rebound": object()}
            for _ in range(5):
                Finalizer()
            armed = True
            try:
                call()
            except Exception as exc:
                armed = False
                text = "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))
                entries = [f.name for f in traceback.extract_tb(exc.__traceback__)]
                frames = [frame for frame, _ in traceback.walk_tb(exc.__traceback__)]
                ours = [f for f in frames if f.f_code.co_name.startswith("tarnwell.")]
                assert entries.count("tarnwell." + name) == 1, (label, name, entries)
                assert len(ours) == 1 and ours[0].f_globals is not ns, (label, name)
                assert ours[0].f_globals["__name__"] == "tarnwell"
                assert "tarnwell." + name in text
            else:
                raise AssertionError("%s: %s returned" % (label, name))
    print(label, "ok")

gc.set_threshold(1, 1, 1)
for label, key in [("name", Rebinder("__name__")), ("builtins", Rebinder("__builtins__")),
                   ("raising name", Raiser("__name__")),
                   ("raising builtins", Raiser("__builtins__"))]:
    ns[key] = 1
    check(label)
    del ns[key]
"""


def test_hostile_namespace_does_not_reach_traceback_frames():
    proc = run_python(HOSTILE_NAMESPACE)
    assert proc.stdout.split() == ["name", "ok", "builtins", "ok", "raising", "name", "ok",
                                   "raising", "builtins", "ok"]


def test_load_failure_entry_is_not_built_on_the_namespace():
    # An import hook finds the half-made module in sys.modules and puts a key in its namespace
    # that collides with "__builtins__" and raises once armed, then fails the load.
    proc = run_python("""
import sys, traceback

class Hostile:
    armed = False
    def __hash__(self):
        return hash("__builtins__")
    def __eq__(self, other):
        if Hostile.armed:
            raise LookupError("compared")
        return False

class Finder:
    def find_spec(self, name, path=None, target=None):
        if name == "cryptography":
            vars(sys.modules["tarnwell"])[Hostile()] = 1
            Hostile.armed = True
            raise ImportError("no cryptography here")
        return None

sys.meta_path.insert(0, Finder())
try:
    import tarnwell
except ImportError as exc:
    Hostile.armed = False
    frames = [frame for frame, _ in traceback.walk_tb(exc.__traceback__)]
    ours = [f for f in frames if f.f_code.co_name == "init tarnwell"]
    print(str(exc), len(ours), ours[0].f_globals["__name__"], len(ours[0].f_globals))
""")
    assert proc.stdout.split() == ["no", "cryptography", "here", "1", "tarnwell", "2"]


# Under the sanitizer check on 3.11, LeakSanitizer's own tracer dies of SIGSEGV at the exit of
# this case's interpreter (run from pytest; not when the same code runs by itself), which it
# reports as a fatal error of its own rather than a leak. Leak checks are off for that
# interpreter only; AddressSanitizer still watches every access.
NO_LEAK_CHECK = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}


def test_bound_module_whose_dict_key_raises_in_comparison():
    # A key in the bound module's dict that shares the hash of "Hash" and raises when compared:
    # 3.7's own attribute read swallows the error (AttributeError, or the module's __getattr__),
    # 3.8 and later pass it on. The module must agree with the interpreter it runs in.
    proc = run_python("""
import traceback, types
import tarnwell

class Key:
    def __hash__(self):
        return hash("Hash")
    def __eq__(self, other):
        raise LookupError("compared")

def outcome(call):
    try:
        call()
    except Exception as exc:
        names = [f.name for f in traceback.extract_tb(exc.__traceback__)]
        return type(exc).__name__, str(exc), names.count("tarnwell.get_password_hash")
    return "returned"

for with_getattr in (False, True):
    bound = types.ModuleType("bound")
    vars(bound)[Key()] = 1
    if with_getattr:
        bound.__getattr__ = lambda name: (_ for _ in ()).throw(KeyError(name))
    expected = outcome(lambda: bound.Hash)
    tarnwell.hashes = bound
    got = outcome(lambda: tarnwell.get_password_hash("pw"))
    print(got[:2] == expected[:2], got[2], got[0])
""", env=NO_LEAK_CHECK)
    lines = proc.stdout.splitlines()
    swallowed = sys.version_info < (3, 8)
    assert lines == ["True 1 " + ("AttributeError" if swallowed else "LookupError"),
                     "True 1 " + ("KeyError" if swallowed else "LookupError")]
