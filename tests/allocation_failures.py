"""Allocation failures injected into every call path and into the load, through the hooks of
`_testcapi.set_nomemory(start, stop)`: the sweeps that tests/test_allocation_failures.py judges.

A call is swept by making each of its allocations fail alone, and every allocation from each
point on fail, until the one that fails is a marker allocated right after the call: then the
call made no more. The load is swept one allocation at a time only, as importlib's module lock
spins forever once every allocation fails; each try runs in a fork of a process that has
imported everything but tarnwell, so that every failed load is followed by a clean one in the
same process, and the one load that succeeds does not end the sweep. It is swept three times:
the whole load; the execute step alone after a create step that did not fail, with the free
lists emptied right before it (the create step's own dicts refill them); and that step again
in a load retried after one that failed once it had imported builtins, which the retry does
not import again (its call refills the free tuples of five).

The real cryptography aborts the process when an allocation fails under it, so the crypto
functions are swept over the stand-in in tests/standin, and so is their plain-Python twin
(tests/reference.py). Run as a script, in an interpreter of its own where a crash ends only
that process:

    allocation_failures.py twin DONE      the twin along each call path but those in DONE
    allocation_failures.py module DONE    the module, judged by the twin's outcomes (stdin)
    allocation_failures.py load           the load, its execute step alone, and a retried one
    allocation_failures.py first-entry    a failing call whose entry is its place's first

`twin '[]'` alone shows the interpreters' own faults under failing allocations, with a `seen`
line per new outcome. Seen here: lost exceptions on 3.11.7-3.13.0; empty messages and ctypes'
ArgumentError everywhere; an abort on path 11 on python3.11-dbg and on path 0 (`result.append`)
on the 3.14 and 3.15 debug builds; on 3.13t a segfault on path 19 (`display_time()`) and, past
it, in hashlib on path 24.
"""
import ast
import builtins
import collections
import contextlib
import faulthandler
import gc
import importlib.util
import inspect
import json
import os
import re
import sys
import types
from decimal import Decimal

import _testcapi
from call_paths import CLAIMS, DELETE, IV, KEY, TOKEN, Rebound, failing_items

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.join(HERE, "standin")
# How long a child that sweeps the call paths may take. A hang ends it with faulthandler's
# report of where it was (3.13t: plain Python's sweep once left mimalloc's free list looping,
# and sys.getallocatedblocks() walked it for good).
CHILD_TIMEOUT = 300
CRYPTO_GLOBALS = ("default_backend", "hashes", "Cipher", "algorithms", "modes", "_backend")

# python_code: Python code runs along the path (a generator table, the stand-in), where a debug
# build may abort at a check of its own when an allocation fails (see the test).
Path = collections.namedtuple("Path", "name function args kwargs rebinds python_code",
                              defaults=(False,))
dt, ph, gen, dec = "display_time", "get_password_hash", "gen_auth_token", "decrypt_auth_token"
PATHS = [
    # the loop in C: small and big ints, floats, the granularity's forms
    Path("display_time int", dt, (90061,), {}, ()),
    Path("display_time every part", dt, (90061, None), {}, ()),
    Path("display_time index granularity", dt, (3661, True), {}, ()),
    Path("display_time negative granularity", dt, (3661, -1), {}, ()),
    Path("display_time nothing kept", dt, (3661, 0), {}, ()),
    Path("display_time granularity overflow", dt, (3661, 2**70), {}, ()),
    Path("display_time float", dt, (90.5,), {}, ()),
    Path("display_time huge float", dt, (1e300, 3), {}, ()),
    Path("display_time big int", dt, (10**30, 3), {}, ()),
    Path("display_time keywords", dt, (), {"seconds": 60, "granularity": 1}, ()),
    # the loop through the interpreter
    Path("display_time decimal", dt, (Decimal("90061.5"),), {}, ()),
    Path("display_time bad seconds", dt, ("x",), {}, ()),
    Path("display_time list table", dt, (3661,), {},
         [("intervals", lambda: [["hours", 3600], ("minutes", 60), ["s", 1]])]),
    Path("display_time iterator rows", dt, (3661,), {},
         [("intervals", lambda: (iter(("hours", 3600)), iter(["minutes", 60])))]),
    Path("display_time generator table", dt, (3661,), {},
         [("intervals", lambda: (pair for pair in [("hours", 3600), ("minutes", 60)]))],
         python_code=True),
    Path("display_time table error", dt, (604800 * 2,), {}, [("intervals", failing_items)],
         python_code=True),
    Path("display_time short row", dt, (5,), {}, [("intervals", lambda: (("x",),))]),
    Path("display_time no table", dt, (1,), {}, [("intervals", DELETE)]),
    # argument binding
    Path("display_time too many", dt, (1, 2, 3), {}, ()),
    Path("display_time no arguments", dt, (), {}, ()),
    Path("display_time unexpected keyword", dt, (1,), {"count": 2}, ()),
    Path("display_time multiple values", dt, (1,), {"seconds": 2}, ()),
    Path("gen_auth_token missing key", gen, (), {"token_data": 1, "iv": IV}, ()),
    # the digest and the tokens, over the stand-in
    Path("get_password_hash text", ph, ("pässwörd",), {}, (), python_code=True),
    Path("get_password_hash bytes", ph, (b"pw",), {}, (), python_code=True),
    Path("get_password_hash no hashes", ph, ("pw",), {}, [("hashes", DELETE)]),
    Path("gen_auth_token claims", gen, (CLAIMS, KEY, IV), {}, (), python_code=True),
    Path("gen_auth_token keywords", gen, (), {"token_data": [1, 2], "key": KEY, "iv": IV}, (),
         python_code=True),
    Path("gen_auth_token short key", gen, ({}, b"k", IV), {}, (), python_code=True),
    Path("gen_auth_token short iv", gen, ({}, KEY, b"iv"), {}, (), python_code=True),
    Path("gen_auth_token no json", gen, ({}, KEY, IV), {}, [("json", DELETE)], python_code=True),
    Path("decrypt_auth_token token", dec, (TOKEN, KEY, IV), {}, (), python_code=True),
    Path("decrypt_auth_token partial block", dec, (TOKEN[:15], KEY, IV), {}, (), python_code=True),
    Path("decrypt_auth_token short key", dec, (TOKEN, b"k", IV), {}, (), python_code=True),
]


class Twin:
    """The plain-Python twin (tests/reference.py) over the stand-in's modules, which are
    imported beside whatever cryptography this process has; `globals` holds what the module's
    crypto globals are rebound to. Raises ImportError where the stand-in has no libcrypto."""

    def __init__(self):
        def ours(name):
            return name == "cryptography" or name.startswith("cryptography.")

        saved = {name: module for name, module in sys.modules.items() if ours(name)}
        for name in saved:
            del sys.modules[name]
        sys.path.insert(0, STANDIN)
        try:
            spec = importlib.util.spec_from_file_location(
                "reference_over_standin", os.path.join(HERE, "reference.py"))
            self.module = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(self.module)
        finally:
            sys.path.remove(STANDIN)
            for name in [name for name in sys.modules if ours(name)]:
                del sys.modules[name]
            sys.modules.update(saved)
        self.globals = {name: vars(self.module)[name] for name in CRYPTO_GLOBALS}
        exec(WALKED_IN_C, vars(self.module))

    def bound(self, module):
        """Rebinds the crypto globals of a tarnwell module to the stand-in's while entered."""
        return Rebound([module], [(name, lambda v=v: v) for name, v in self.globals.items()])


# The twin's display_time with its table walked by C code, as the module walks it. From 3.12
# the interpreter can lose a generator's exception when it finds no memory for the frame object
# of whoever resumed the generator; a walk from C then ends early without an error, and the
# module's loop, plain Python's list() of that generator and this loop see a shorter table.
WALKED_IN_C = """
import itertools

def display_time_walked_in_c(seconds, granularity=2):
    result = []
    for name, count in itertools.islice(intervals, None):
        value = seconds // count
        if value:
            seconds -= value * count
            if value == 1:
                name = name.rstrip("s")
            result.append("{} {}".format(value, name))
    return ", ".join(result[:granularity])
"""


# --- one try -------------------------------------------------------------------------------

def keywords_passed(module):
    """The keywords that json.dumps, Cipher and Hash get from the module's functions, whose
    tuples of keyword names the load made."""
    seen = []

    def recorder(target):
        def record(*args, **kwargs):
            seen.append(sorted(kwargs))
            return target(*args, **kwargs)
        return record

    cipher, hashes = module.Cipher, module.hashes
    rebinds = [("json", lambda: types.SimpleNamespace(dumps=lambda value, ensure_ascii: "{}")),
               ("Cipher", lambda: recorder(cipher)),
               ("hashes", lambda: types.SimpleNamespace(SHA256=hashes.SHA256,
                                                        Hash=recorder(hashes.Hash)))]
    with Rebound([module], rebinds):
        module.json.dumps = recorder(module.json.dumps)
        module.gen_auth_token({}, KEY, IV)
        module.get_password_hash("pw")
    return sorted(seen)


def entry_frames(exc, prefix):
    """The frames of exc's traceback entries whose names start with prefix."""
    frames, tb = [], exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name.startswith(prefix):
            frames.append(tb.tb_frame)
        tb = tb.tb_next
    return frames


def outcome_of(exc):
    # Addresses in messages differ between processes.
    return type(exc).__name__, re.sub(r"0x[0-9a-fA-F]+", "0x...", str(exc))


def attempt(function, args, kwargs, start, stop, kept):
    """One call with allocations start + 1 to stop failing (stop 0: every one after start).
    Returns (outcome, tarnwell traceback entries, untouched): untouched when a marker allocated
    right after the call did not fail, so that with stop 0 the call made at most `start`.
    Until 3.11 a code object keeps the last of its frames for its next one, so `kept` holds
    one entry frame of each place that failed, and the next entry from there has to make its
    frame."""
    untouched = True
    held = drained_free_lists()  # noqa: F841 (held through the call)
    _testcapi.set_nomemory(start, stop)
    try:
        value = function(*args, **kwargs)
    except BaseException as exc:
        try:
            object()
        except MemoryError:
            untouched = False
        _testcapi.remove_mem_hooks()
        frames = entry_frames(exc, "tarnwell.")
        for frame in frames:
            kept.setdefault(frame.f_code, frame)
        return outcome_of(exc), len(frames), untouched
    try:
        object()
    except MemoryError:
        untouched = False
    _testcapi.remove_mem_hooks()
    return ("ok", value), 0, untouched


# How faulthandler names the line of attempt() that makes the call under test: a crash with it
# on the stack came while a call ran, in the module or in what the module called.
CALL_FRAME = 'allocation_failures.py", line %d in attempt' % (
    attempt.__code__.co_firstlineno + next(
        n for n, line in enumerate(inspect.getsource(attempt).splitlines())
        if "function(*args, **kwargs)" in line))


class Unraisable:
    """Counts what finalisers could not raise while entered (a finaliser that finds no memory
    either), instead of passing it to whatever hook is installed."""

    def __enter__(self):
        self.count = 0
        self.saved = getattr(sys, "unraisablehook", None)
        if self.saved is not None:
            sys.unraisablehook = self.hook
        return self

    def hook(self, unraisable):
        self.count += 1

    def __exit__(self, *exc):
        if self.saved is not None:
            sys.unraisablehook = self.saved


def sweep(function, args, kwargs, rebound, each=None):
    """Every try along one path, [(start, every_after, outcome, entries)], up to the first
    whose failures begin after the call's last allocation; and that one's outcome, the call's
    own. `rebound()` gives what is entered around each try, and each(outcome) is called after
    it. The count is not fixed: free lists and caches that earlier tries left full or empty
    move it by a few."""
    tries, kept = [], {}
    for start in range(100000):
        for stop in (start + 1, 0):
            with rebound():
                outcome, count, untouched = attempt(function, args, kwargs, start, stop, kept)
            if each is not None:
                each(outcome)
            if untouched and not stop:
                return tries, outcome
            tries.append((start, not stop, outcome, count))
    raise AssertionError("a call that never stops allocating")


# --- judging -------------------------------------------------------------------------------

# A SystemError saying that an exception was lost, worded after who called the function that
# lost it (C code, or the evaluation loop; "an error" before 3.9); one that names a function of
# the module's is the module's own fault.
LOST = re.compile(r"^(error return without exception set|"
                  r"<.*> returned NULL without setting an (exception|error))$")
# The eval loop of Python code that lost an exception: never the module's doing, which would
# name the module's function (its result is checked where it is called).
LOST_IN_PYTHON_CODE = re.compile(r"^_?PyEval_EvalFrame\w* returned NULL without setting an "
                                 r"(exception|error)$")
MODULE_FUNCTION = re.compile(r"built-in function (display_time|get_password_hash|"
                             r"gen_auth_token|decrypt_auth_token)\b")


def kind(outcome):
    """An outcome as the twin's are compared: lost exceptions alike, and ctypes' argument errors
    without the number of the argument whose conversion found no memory."""
    name, message = outcome
    if name == "SystemError" and LOST.match(message) and not MODULE_FUNCTION.search(message):
        return name, "an exception lost by the interpreter"
    if name == "ArgumentError":
        return name, re.sub(r"^argument \d+:", "argument N:", message)
    return outcome


def judge(tries, expected, plain, python_code=False):
    """(faults, tally) of a sweep of the module. Each try must give the right result or
    exception (its message may be lost: 3.7's PyErr_Format drops it when it finds no memory
    for the text), or MemoryError, or what plain Python also comes to when allocations fail:
    a result along the same path, an error in the same function, as `plain` holds them.
    Which of the interpreter's own quirks a sweep meets depends on what free lists and caches
    hold at the allocation that fails, which differs between any two sweeps, so plain Python's
    errors are pooled over every path of the function. Along a path that runs Python code
    (`python_code`), an exception that its eval loop lost passes too: the twin runs that code
    as well, but meets the loss only where its own free lists happen to put it. At most one
    tarnwell traceback entry."""
    kinds, values = plain
    found, counted = [], collections.Counter()
    for start, every_after, outcome, count in tries:
        where = "allocation %d%s" % (start + 1, " on" if every_after else "")
        if count > 1:
            found.append("%s: %d tarnwell entries in the traceback" % (where, count))
        if outcome == expected:
            counted["right"] += 1
        elif outcome[0] == "MemoryError":
            counted["MemoryError"] += 1
        elif expected[0] != "ok" and outcome == (expected[0], ""):
            counted["own error without its text"] += 1
        elif outcome[1] in values if outcome[0] == "ok" else kind(outcome) in kinds:
            counted["as plain Python"] += 1
        elif python_code and outcome[0] == "SystemError" and \
                LOST_IN_PYTHON_CODE.match(outcome[1]):
            counted["lost in Python code"] += 1
        elif outcome[0] == "ok":
            found.append("%s: returned %r, not %r" % (where, outcome[1], expected))
        else:
            found.append("%s: %s: %s, which plain Python never gives there" % (where, *outcome))
    return found, dict(counted)


def written_json(path):
    """A json module whose dumps gives the text that json.dumps gives for the path's token
    data, made now, for the sweeps in a process that has to go on: json's C encoder on 3.12.1
    and 3.13.0, when an allocation fails inside it, can leave the process broken without
    crashing it (a later json.dumps crashed, under ASan), so there it is not what is swept."""
    data = path.kwargs.get("token_data", path.args[0] if path.args else None)
    try:
        text = json.dumps(data, ensure_ascii=False)
    except (TypeError, ValueError):
        text = None
    module = types.ModuleType("json")

    def dumps(obj, ensure_ascii=True):
        return text
    module.dumps = dumps
    return module


def sweep_module(path, tarnwell, twin, plain, json_module=None):
    """The module's sweep along one path, judged: (faults, tally, tries, unraisable). With
    `json_module`, the module's json global is that one during the sweep."""
    @contextlib.contextmanager
    def around():
        with twin.bound(tarnwell), Rebound([tarnwell], [("json", lambda: json_module)]
                                           if json_module is not None else ()), \
                Rebound([tarnwell], path.rebinds):
            yield

    with Unraisable() as unraisable:
        tries, expected = sweep(getattr(tarnwell, path.function), path.args, path.kwargs,
                                around)
    return judge(tries, expected, plain, path.python_code) + (len(tries), unraisable.count)


def sweep_twin(path, twin, seen):
    """What plain Python comes to along one path: seen(kind) for each kind of error, and
    seen(("ok", result)) for each result."""
    functions = [getattr(twin.module, path.function)]
    if path.function == dt:
        functions.append(twin.module.display_time_walked_in_c)
    for function in functions:
        with Unraisable():
            sweep(function, path.args, path.kwargs, lambda: Rebound([twin.module], path.rebinds),
                  lambda outcome: seen(outcome if outcome[0] == "ok" else kind(outcome)))


def pooled(plain_paths):
    """(kinds, results) for each path index, from what plain Python came to along each: the
    kinds of error pooled over the paths of each function."""
    kinds = collections.defaultdict(set)
    for i, outcomes in plain_paths.items():
        kinds[PATHS[i].function] |= {o for o in outcomes if o[0] != "ok"}
    return {i: (kinds[PATHS[i].function], {o[1] for o in outcomes if o[0] == "ok"})
            for i, outcomes in plain_paths.items()}


def standard_calls(module, twin):
    """Each function on a few ordinary arguments, and what the twin gives for them."""
    token = twin.gen_auth_token(CLAIMS, KEY, IV)
    calls = [(dt, (90061, None)), (dt, (3661,)), (dt, (90.5,)), (ph, ("pässwörd",)),
             (gen, (CLAIMS, KEY, IV)), (dec, (token, KEY, IV))]
    return [(getattr(module, name)(*args), getattr(twin, name)(*args)) for name, args in calls]


# --- the children --------------------------------------------------------------------------

def run_twin(done):
    """Sweeps the twin along every path not in `done`. A line names each sweep before it
    starts, and each outcome when it first appears, so that a crash loses nothing seen."""
    twin = Twin()
    for i, path in enumerate(PATHS):
        if i not in done:
            print("twin", i, flush=True)
            outcomes = set()

            def seen(outcome):
                if outcome not in outcomes:
                    outcomes.add(outcome)
                    print("seen", i, repr(outcome), flush=True)
            sweep_twin(path, twin, seen)
            print("done", i, flush=True)


def run_blocks(side, done):
    """The memory blocks that three more sweeps of the module or of the twin leave along every
    path not in `done`, after one sweep that fills what is made once, in a child of their own:
    more sweeps are more chances for plain Python to crash, and a crash here says nothing of
    what a sweep gives, which the other children judge."""
    import tarnwell
    twin = Twin()
    for i, path in enumerate(PATHS):
        if i not in done:
            if side == "module blocks":
                plain = ([], [])  # the outcomes are judged elsewhere; only memory counts here

                def once(path=path, plain=plain):
                    sweep_module(path, tarnwell, twin, plain, written_json(path))
            else:
                def once(path=path):
                    sweep_twin(path, twin, lambda _: None)
            print(side.replace(" ", "-"), i, flush=True)
            once()
            print("grown", i, repr(blocks_left(once)), flush=True)


def blocks_left(sweep):
    """The memory blocks that each of three runs of sweep leaves allocated."""
    growth = []
    for _ in range(3):
        gc.collect()
        before = sys.getallocatedblocks()
        sweep()
        gc.collect()
        growth.append(sys.getallocatedblocks() - before)
    return growth


def run_module(done):
    """Sweeps the module along every path not in `done`, judged by what plain Python came to,
    read from standard input as pooled() gives it."""
    import tarnwell
    twin = Twin()
    plain = ast.literal_eval(sys.stdin.read())
    for i, path in enumerate(PATHS):
        if i not in done:
            print("module", i, flush=True)
            namespace, test = dict(vars(tarnwell)), tarnwell.__test__
            found, counted, tries, unraisable = sweep_module(path, tarnwell, twin, plain[i])
            print("result", i, repr({"faults": found, "tally": counted, "tries": tries,
                                     "unraisable": unraisable,
                                     "after": changed_by_sweep(tarnwell, namespace, test)}),
                  flush=True)


def changed_by_sweep(tarnwell, namespace, test):
    """What a sweep changed that it should not have: the namespace's names and objects,
    `__test__`, and what each function gives."""
    import reference
    found = []
    if vars(tarnwell).keys() != namespace.keys():
        found.append("names now %s" % sorted(vars(tarnwell)))
    found += ["%s is another object" % name for name, value in namespace.items()
              if vars(tarnwell).get(name) is not value]
    if tarnwell.__test__ is not test or test != {}:
        found.append("__test__ changed")
    return found + ["%r, not %r" % pair for pair in standard_calls(tarnwell, reference)
                    if pair[0] != pair[1]]


NAMES = {"__name__", "__doc__", "__loader__", "__file__", "__package__", "__spec__",
         "__builtins__", "json", "default_backend", "hashes", "Cipher", "algorithms", "modes",
         "_backend", "intervals", "display_time", "get_password_hash", "gen_auth_token",
         "decrypt_auth_token", "__test__"}


def problems_of_loaded(module, twin):
    """What is wrong with a module that a load gave."""
    found = []
    if set(vars(module)) != NAMES:
        found.append("names %s" % sorted(set(vars(module)) ^ NAMES))
    if sys.modules.get("tarnwell") is not module:
        found.append("not the module in sys.modules")
    if getattr(module, "__test__", None) != {} or getattr(module, "intervals", None) != \
            twin.intervals:
        found.append("__test__ or intervals made wrong")
    try:
        calls = standard_calls(module, twin)
    except Exception as exc:
        return found + ["a call failed: %r" % exc]
    found += ["%r, not %r" % pair for pair in calls if pair[0] != pair[1]]
    found += ["called with keywords %s" % seen for seen in [keywords_passed(module)]
              if seen != [["backend"], ["backend"], ["ensure_ascii"]]]
    # the globals of the traceback entries come from a dict that the load made
    try:
        module.display_time()
    except TypeError as exc:
        tb = exc.__traceback__
        while tb.tb_next is not None:
            tb = tb.tb_next
        if tb.tb_frame.f_globals != {"__name__": "tarnwell", "__builtins__": builtins}:
            found.append("an entry's globals: %r" % tb.tb_frame.f_globals)
    return found


class Collision(Exception):
    pass


class CollidingKey:
    """A key of sys.modules that the lookup of "tarnwell" has to compare, and fails."""

    def __hash__(self):
        return hash("tarnwell")

    def __eq__(self, other):
        raise Collision


def fail_load_after_builtins(spec):
    key = CollidingKey()
    sys.modules[key] = None
    try:
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    except Collision:
        pass
    else:
        raise AssertionError("the load never looked tarnwell up in sys.modules")
    finally:
        del sys.modules[key]


def load_once(spec, step, allocation):
    """In a fresh fork: the load (step "load"), its execute step alone ("execute"), or that
    step in a retried load ("retry"), with one allocation failing, then what it left."""
    import signal
    signal.alarm(60)  # a load that spins ends the child, which the parent reports
    twin = sys.modules["reference"]
    if step == "retry":
        fail_load_after_builtins(spec)
    if step != "load":
        module = importlib.util.module_from_spec(spec)
    held = drained_load_free_lists()  # noqa: F841 (held through the load)
    _testcapi.set_nomemory(allocation, allocation + 1)
    try:
        if step == "load":
            module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        outcome = outcome_of(exc)
        lines = [frame.f_lineno for frame in entry_frames(exc, "init tarnwell")]
    else:
        try:
            object()
        except MemoryError:
            _testcapi.remove_mem_hooks()
            return {"allocation": allocation, "outcome": "beyond the load"}
        _testcapi.remove_mem_hooks()
        outcome, lines = "loaded", []
    found = []
    if outcome != "loaded":
        if len(lines) > 1:
            found.append("%d init tarnwell entries" % len(lines))
        # importlib's own code after a load that got to its end can fail too; the module
        # then stays loaded and registered, as it should. A module that did not get there
        # (it lacks the last name the load stores) must not stay.
        left = sys.modules.get("tarnwell")
        if left is not None and not hasattr(left, "__test__"):
            found.append("a failed load left itself in sys.modules")
        try:
            import tarnwell as module
        except Exception as exc:
            return {"allocation": allocation, "outcome": outcome, "lines": lines,
                    "problems": found + ["the next load failed: %r" % exc]}
    return {"allocation": allocation, "outcome": outcome, "lines": lines,
            "problems": found + problems_of_loaded(module, twin)}


def drained_free_lists():
    """Objects that hold every list and dict the interpreter keeps for reuse (at most 80 of
    each), and until 3.11 every frame (200), so that the call's first new list and dict and
    the frame of its traceback entry are allocated, and can fail."""
    frames = [suspended_frame() for _ in range(300 if sys.version_info < (3, 11) else 0)]
    for frame in frames:
        next(frame)
    return [[] for _ in range(100)], [{} for _ in range(100)], frames


def suspended_frame():
    yield


def drained_load_free_lists():
    """As drained_free_lists, for the load: also every tuple of up to 20 items (at most 2000
    of each size are kept), the smallest dict key tables (80), and on 3.7 the built-in function
    objects (256), so that the load's tables, its first dict's keys and its functions are
    allocated."""
    tuples = [tuple(range(size)) for size in range(1, 21) for _ in range(2100)]
    keys = [{str(i): i} for i in range(100)]
    functions = [[].append for _ in range(300)]
    return drained_free_lists(), tuples, keys, functions


def leave_fork():
    """Ends a forked child without the interpreter's finalisation. Under the coverage check
    (TARNWELL_COVERAGE) it leaves through the C library's exit, which writes the counts that
    the child's load ran up, where _exit would drop them."""
    if os.environ.get("TARNWELL_COVERAGE"):
        import ctypes
        ctypes.CDLL(None).exit(0)
    os._exit(0)


def run_load():
    """Sweeps the load and then its execute step, with the stand-in first on the path and
    everything the module imports imported before, as the import of a module is not what is
    swept."""
    import cryptography
    import json  # noqa: F401
    assert os.path.dirname(os.path.dirname(cryptography.__file__)) == STANDIN, cryptography
    spec = importlib.util.find_spec("tarnwell")
    print("origin", spec.origin, flush=True)
    for step in ("load", "execute", "retry"):
        sweep_load(spec, step)


def sweep_load(spec, step):
    allocation = 0
    while True:
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            try:
                result = load_once(spec, step, allocation)
                os.write(write, repr(result).encode())
            finally:
                leave_fork()
        os.close(write)
        with os.fdopen(read, "rb") as pipe:
            text = pipe.read().decode()
        _, status = os.waitpid(pid, 0)
        if status != 0 or not text:
            text = repr({"allocation": allocation, "outcome": "died",
                         "problems": ["wait status %d" % status]})
        print(step, text, flush=True)
        if "beyond the load" in text or "died" in text:
            return
        allocation += 1


def run_first_entry():
    """Sweeps a call that fails by itself (display_time("x"), a TypeError with its traceback
    entry) each try in a fresh fork of a process that has made no entry yet, so that the
    allocations that make the place's code object, which is made once per process and kept,
    are among those that fail. In the other sweeps the first failure of a place makes it, and
    later tries never make it again. Each fork then makes the call with nothing failing and
    reports its entries: the code that a failed first try left in the table makes them."""
    import tarnwell
    start = 0
    while True:
        for stop in (start + 1, 0):
            read, write = os.pipe()
            pid = os.fork()
            if pid == 0:
                os.close(read)
                try:
                    outcome, count, untouched = attempt(tarnwell.display_time, ("x",), {}, start,
                                                        stop, {})
                    try:
                        tarnwell.display_time("x")
                    except TypeError as exc:
                        after = [(f.f_code.co_name, f.f_lineno)
                                 for f in entry_frames(exc, "tarnwell.")]
                    os.write(write, repr({"start": start, "every_after": not stop,
                                          "outcome": outcome, "entries": count,
                                          "untouched": untouched, "after": after}).encode())
                finally:
                    leave_fork()
            os.close(write)
            with os.fdopen(read, "rb") as pipe:
                text = pipe.read().decode()
            _, status = os.waitpid(pid, 0)
            if status != 0 or not text:
                text = repr({"start": start, "every_after": not stop,
                             "died": "wait status %d" % status})
            print("first-entry", text, flush=True)
            result = ast.literal_eval(text)
            if "died" in result or (not stop and result["untouched"]):
                return
        start += 1


if __name__ == "__main__":
    side = sys.argv[1]
    if side == "load":
        run_load()
    elif side == "first-entry":
        faulthandler.dump_traceback_later(CHILD_TIMEOUT, exit=True)
        run_first_entry()
    else:
        faulthandler.dump_traceback_later(CHILD_TIMEOUT, exit=True)
        done = ast.literal_eval(sys.argv[2])
        if side.endswith("-blocks"):
            run_blocks(side.replace("-", " "), done)
        else:
            (run_twin if side == "twin" else run_module)(done)
