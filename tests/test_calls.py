"""What every call shares: argument binding, module-global lookup, traceback entries."""
import builtins
import ctypes
import json
import traceback
import types

import pytest

import tarnwell
from conftest import IV, KEY, module_entries, raised, run_python

display_time = tarnwell.display_time
gen_auth_token = tarnwell.gen_auth_token
decrypt_auth_token = tarnwell.decrypt_auth_token

BINDING_ERRORS = [
    (display_time, (), {}, "display_time() takes at least 1 positional argument (0 given)"),
    (display_time, (1, 2, 3), {}, "display_time() takes at most 2 positional arguments (3 given)"),
    # too many positionals fail before any keyword is looked at
    (display_time, (1, 2, 3), {"count": 4},
     "display_time() takes at most 2 positional arguments (3 given)"),
    (display_time, (1,), {"seconds": 2},
     "display_time() got multiple values for keyword argument 'seconds'"),
    (display_time, (1, 2), {"granularity": 2},
     "display_time() got multiple values for keyword argument 'granularity'"),
    (display_time, (1,), {"count": 2},
     "display_time() got an unexpected keyword argument 'count'"),
    # a missing parameter is reported before a stray keyword
    (display_time, (), {"granularity": 3, "count": 1},
     "display_time() takes at least 1 positional argument (0 given)"),
    # the first offending keyword in the dict's order decides
    (display_time, (1,), {"count": 1, "seconds": 2},
     "display_time() got an unexpected keyword argument 'count'"),
    (display_time, (1,), {"seconds": 2, "count": 1},
     "display_time() got multiple values for keyword argument 'seconds'"),
    (gen_auth_token, ({}, KEY), {},
     "gen_auth_token() takes exactly 3 positional arguments (2 given)"),
    (gen_auth_token, ({}, KEY, IV, 4), {},
     "gen_auth_token() takes exactly 3 positional arguments (4 given)"),
    (gen_auth_token, (), {"token_data": {}, "iv": IV},
     "gen_auth_token() takes exactly 3 positional arguments (1 given)"),
    (gen_auth_token, ({},), {"key": KEY},
     "gen_auth_token() takes exactly 3 positional arguments (2 given)"),
    (gen_auth_token, (), {"key": KEY, "iv": IV},
     "gen_auth_token() takes exactly 3 positional arguments (0 given)"),
    (gen_auth_token, ({}, KEY, IV), {"extra": 1},
     "gen_auth_token() got an unexpected keyword argument 'extra'"),
    (decrypt_auth_token, (b"",), {"data": b"", "key": KEY, "iv": IV},
     "decrypt_auth_token() got multiple values for keyword argument 'data'"),
    (decrypt_auth_token, (), {"data": b"", "key": KEY},
     "decrypt_auth_token() takes exactly 3 positional arguments (2 given)"),
    # counts of more than one digit, a zero among them
    (display_time, tuple(range(12)), {},
     "display_time() takes at most 2 positional arguments (12 given)"),
    (gen_auth_token, (None,) * 105, {},
     "gen_auth_token() takes exactly 3 positional arguments (105 given)"),
]


@pytest.mark.parametrize("function, args, kwargs, message", BINDING_ERRORS)
def test_binding_errors(function, args, kwargs, message):
    exc = raised(function, *args, **kwargs)
    assert type(exc) is TypeError
    assert str(exc) == message
    # plain ASCII text, as the interpreter makes its own messages
    assert str(exc).isascii()
    assert module_entries(exc) == ["tarnwell." + function.__name__]


def test_arguments_by_keyword_and_position():
    assert display_time(seconds=60, granularity=1) == "1 minute"
    assert display_time(3661, granularity=1) == "1 hour"
    assert display_time(granularity=3, seconds=3661) == "1 hour, 1 minute, 1 second"
    token = gen_auth_token(iv=IV, key=KEY, token_data=[1])
    assert token == gen_auth_token([1], KEY, IV)
    assert decrypt_auth_token(token, iv=IV, key=KEY) == decrypt_auth_token(data=token, key=KEY, iv=IV)


class EqualsSeconds(str):
    """A keyword that equals "seconds" by text but hashes differently."""

    def __hash__(self):
        return 1


def test_keywords_through_the_c_call_api():
    # Python syntax refuses these before the call; the C API passes them through as they are.
    call = ctypes.pythonapi.PyObject_Call
    call.restype = ctypes.py_object
    call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
    exc = raised(call, display_time, (1,), {1: 2})
    assert (type(exc), str(exc)) == (TypeError, "display_time() keywords must be strings")
    assert module_entries(exc) == ["tarnwell.display_time"]
    exc = raised(call, display_time, (), {1: 2})
    assert str(exc) == "display_time() takes at least 1 positional argument (0 given)"
    # an empty keyword dict counts as no keywords
    assert call(display_time, (60,), {}) == "1 minute"
    exc = raised(call, gen_auth_token, ({},), {})
    assert str(exc) == "gen_auth_token() takes exactly 3 positional arguments (1 given)"
    # matched by text when the hash lookup misses it
    assert call(display_time, (3661,), {EqualsSeconds("granularity"): 1}) == "1 hour"
    exc = raised(call, display_time, (3661,), {EqualsSeconds("seconds"): 1})
    assert str(exc) == "display_time() got multiple values for keyword argument 'seconds'"


def test_get_password_hash_is_bound_by_the_interpreter():
    for args, kwargs in [((), {}), (("a", "b"), {}), ((), {"password": "a"})]:
        exc = raised(tarnwell.get_password_hash, *args, **kwargs)
        assert type(exc) is TypeError
        assert module_entries(exc) == []


def test_failing_call_adds_one_entry_pointing_into_the_module():
    exc = raised(display_time, "soon")
    assert module_entries(exc) == ["tarnwell.display_time"]
    entry = traceback.extract_tb(exc.__traceback__)[-1]
    assert entry.name == "tarnwell.display_time" and entry.lineno > 0
    # an error raised deeper down keeps its own frames below the module's entry
    exc = raised(gen_auth_token, {}, b"short", IV)
    names = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
    assert names.count("tarnwell.gen_auth_token") == 1
    assert names.index("tarnwell.gen_auth_token") < len(names) - 1


def test_entries_share_nothing_a_caller_can_change():
    # Entries from one place share their code object; each frame's globals must still be its
    # own, so that a caller who changes them reaches no later entry.
    def last_frame(exc):
        return [frame for frame, _ in traceback.walk_tb(exc.__traceback__)][-1]

    first = last_frame(raised(display_time, "soon"))
    first.f_globals["__builtins__"] = {"poisoned": True}
    first.f_globals["extra"] = 1
    later = raised(display_time, "soon")
    assert last_frame(later).f_globals == {"__name__": "tarnwell", "__builtins__": builtins}
    assert last_frame(later).f_code is first.f_code
    # and each place keeps its own line
    head = raised(display_time)
    assert traceback.extract_tb(head.__traceback__)[-1].lineno != \
        traceback.extract_tb(later.__traceback__)[-1].lineno
    assert module_entries(head) == module_entries(later) == ["tarnwell.display_time"]


ENTRY_PLACES = r"""
import json, os, traceback
import tarnwell
from tarnwell import decrypt_auth_token, display_time, gen_auth_token, get_password_hash

KEY, IV = bytes(range(32)), bytes(range(100, 116))
saved = tarnwell.intervals


def walk(table):
    tarnwell.intervals = table
    try:
        display_time(3661)
    finally:
        tarnwell.intervals = saved


calls = [
    lambda: display_time(), lambda: display_time("soon"), lambda: display_time(1, "x"),
    lambda: display_time(10 ** 5000), lambda: walk(5), lambda: walk([("a",)]),
    lambda: gen_auth_token(), lambda: gen_auth_token({}, b"short", IV),
    lambda: gen_auth_token({}, KEY, b"short"), lambda: gen_auth_token(object(), KEY, IV),
    lambda: decrypt_auth_token(), lambda: decrypt_auth_token(b"", b"short", IV),
    lambda: decrypt_auth_token(b"x", KEY, IV), lambda: get_password_hash(123),
]
order = list(range(len(calls)))
if os.environ["ORDER"] == "reversed":
    order.reverse()
seen = {}
for i in order:
    frames = []
    for _ in range(2):
        try:
            calls[i]()
        except Exception as exc:
            frames.append([f for f, _ in traceback.walk_tb(exc.__traceback__)
                           if f.f_code.co_name.startswith("tarnwell.")][-1])
    if not frames:
        continue  # an int's text has no digit limit on releases before 3.7.14 and 3.8.14
    code = frames[0].f_code
    seen[i] = [code.co_name, frames[0].f_lineno, frames[1].f_code is code]
print(json.dumps(sorted(seen.items())))
"""


def test_an_entry_keeps_its_place_whatever_failed_before():
    # Entries from one place share a code object, looked up by the place's name and line in a
    # process-wide table; which places failed first, and where they went in the table, must
    # change neither the name nor the line of any entry. Each order runs in a fresh process.
    places = [json.loads(run_python(ENTRY_PLACES, env={"ORDER": order}).stdout)
              for order in ("listed", "reversed")]
    assert places[0] == places[1]
    for _, (_, line, shared) in places[0]:
        assert line > 0 and shared
    # each call fails at a step of its own
    assert len({(name, line) for _, (name, line, _) in places[0]}) == len(places[0])


def test_globals_are_looked_up_at_every_call(namespace):
    namespace.intervals = (("hours", 3600),)
    assert display_time(7322) == "2 hours"
    del namespace.intervals
    exc = raised(display_time, 60)
    assert (type(exc), str(exc)) == (NameError, "name 'intervals' is not defined")
    assert module_entries(exc) == ["tarnwell.display_time"]
    # the builtins module kept at load is the fallback
    builtins.intervals = (("ticks", 1),)
    assert display_time(5) == "5 ticks"


def test_replaced_builtins_entry_is_not_consulted(namespace):
    del namespace.intervals
    namespace.__builtins__ = {"intervals": (("ticks", 1),)}
    assert str(raised(display_time, 5)) == "name 'intervals' is not defined"
    namespace.__builtins__ = types.SimpleNamespace(intervals=(("ticks", 1),))
    assert str(raised(display_time, 5)) == "name 'intervals' is not defined"
    builtins.intervals = (("ticks", 1),)
    assert display_time(5) == "5 ticks"


def test_failed_call_changes_no_module_state(namespace):
    before = dict(vars(tarnwell))
    for call in [lambda: display_time(), lambda: display_time("x"),
                 lambda: gen_auth_token(object(), KEY, IV), lambda: decrypt_auth_token(b"x", KEY, IV)]:
        raised(call)
    assert vars(tarnwell) == before
