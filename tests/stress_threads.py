"""Calls from many threads while other threads rebind and mutate what the calls read.

    python tests/stress_threads.py GROUP[,GROUP...] SECONDS [reference]

Run by tests/test_threads.py, one interpreter per case, so that a crash fails that case alone.
Calling threads call the four functions with argument objects of their own and check every
result. Changing threads meanwhile rebind the module globals the functions look up, mutate
list tables and list rows in place, swap module globals between equivalent objects (the real
module, a module copy, an object that is not a module) and mutate those objects' dicts, and
change keyword dicts that a C caller passes as they are. Every change keeps each state the
globals pass through equivalent, or one of a few known states (a table of other units, a global
briefly deleted), so a result is right when it is one of the outcomes of those states,
computed beforehand with the plain-Python twin (tests/reference.py).

Prints one JSON line: calls made per function, changes made per changer, and the wrong results
seen (at most a few per thread). Exits 0 when every thread did its work and no result was wrong.
"""
import ctypes
import functools
import hashlib
import json
import os
import sys
import threading
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import reference  # noqa: E402

# The plain-Python twin can take the module's place (a third argument, "reference"): the same
# run then shows what the interpreter and the cryptography package do on their own. Not the
# keywords group without the GIL: 3.13t's own PyObject_Call unpacks the keyword dict of a
# Python function without owning its values, and crashes when another thread changes them.
if sys.argv[3:] == ["reference"]:
    tarnwell = reference
else:
    import tarnwell  # noqa: E402
from cryptography.hazmat.backends import default_backend  # noqa: E402
from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

CALLERS = 8
KEY = bytes(range(32))
IV = bytes(range(100, 116))
NS = vars(tarnwell)


def fresh(text):
    """An equal str of its own, freed with its last reference."""
    return "".join(list(text))


def fresh_int(number):
    return int(str(number))


def outcome(function, *args, **kwargs):
    try:
        return "ok", function(*args, **kwargs)
    except Exception as exc:
        return type(exc).__name__, str(exc)


# --- the states the globals pass through ---------------------------------------------------

OWN_TABLE = tarnwell.intervals  # the module's own tuple, which takes the C loop
HOURS_TABLE = (("hours", 3600), ("minutes", 60), ("seconds", 1))


def as_rows(table, kind):
    return [kind((fresh(name), fresh_int(count))) for name, count in table]


# Rows after ("seconds", 1) find nothing left, so the tables can grow and shrink there freely.
def spare_row(i):
    row = (fresh("spare"), fresh_int(1000 + i))
    return list(row) if i % 2 else row


# Lists that one changer each keeps equal to their table in everything but the spare rows.
own_units_list = as_rows(OWN_TABLE, list)
hours_list = as_rows(HOURS_TABLE, tuple)

DISPLAY_CALLS = [  # (args, kwargs)
    ((90061, None), {}),
    ((3661,), {}),
    ((90061.5, 3), {}),
    ((10 ** 20, 1), {}),
    ((), {"seconds": 1209601, "granularity": None}),
    ((59,), {"granularity": 5}),
]


def display_outcomes(delete_possible):
    """The outcomes of each display_time call under either kind of table (and with no table)."""
    expected = []
    saved = reference.intervals
    try:
        for args, kwargs in DISPLAY_CALLS:
            states = set()
            for table in (OWN_TABLE, HOURS_TABLE):
                reference.intervals = table
                states.add(outcome(reference.display_time, *args, **kwargs))
            if delete_possible:
                del reference.intervals
                states.add(outcome(reference.display_time, *args, **kwargs))
            reference.intervals = saved
            expected.append(states)
    finally:
        reference.intervals = saved
    return expected


PASSWORDS = ["", "hunter2", "pässwörd", "密码" * 40]
CLAIMS = [{"user": "zoë", "roles": ["admin", "ops"]}, [1, 2.5, None, True], "x" * 62, {}]


def crypto_outcomes():
    """Per call: the outcome with every global in place, and with _backend deleted."""
    missing = ("NameError", "name '_backend' is not defined")
    calls = []
    for password in PASSWORDS:
        digest = hashlib.sha256(password.encode("utf-8")).hexdigest()
        calls.append(("get_password_hash", (password,), {("ok", digest), missing}))
    for claims in CLAIMS:
        token = reference.gen_auth_token(claims, KEY, IV)
        calls.append(("gen_auth_token", (claims, KEY, IV), {("ok", token), missing}))
        plain = reference.decrypt_auth_token(token, KEY, IV)
        calls.append(("decrypt_auth_token", (token, KEY, IV), {("ok", plain), missing}))
    # each error path once, as the error must come out right under the changes too
    calls.append(("gen_auth_token", ({}, KEY[:10], IV),
                  {("ValueError", "Invalid key size (80) for AES.")}))
    calls.append(("decrypt_auth_token", (bytes(17), KEY, IV),
                  {("ValueError", "The length of the provided data is not a multiple of the "
                                  "block length."), missing}))
    return calls


def own_copy(value):
    """An equal argument object that no other thread has (small ints and None are shared)."""
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, int):
        return fresh_int(value)
    if isinstance(value, float):
        return float(repr(value))
    if isinstance(value, str):
        return fresh(value)
    if isinstance(value, bytes):
        return bytes(bytearray(value))
    if isinstance(value, (list, dict)):
        return json.loads(json.dumps(value))
    raise TypeError(value)


# --- calling threads ---------------------------------------------------------------------------

class Tally:
    def __init__(self, threads):
        self.lock = threading.Lock()
        self.calls = {}
        self.changes = {}
        self.wrong = []
        self.waiting = threads
        self.all_going = threading.Event()

    def add(self, table, name, count):
        with self.lock:
            table[name] = table.get(name, 0) + count

    def going(self):
        """Says that a thread has done its work once."""
        with self.lock:
            self.waiting -= 1
            if self.waiting == 0:
                self.all_going.set()


def caller(index, plan, start, stop, tally):
    """Calls every function of the plan in turn until stopped; plan items are
    (name, function, args, kwargs, valid outcomes)."""
    mine = [(name, function, tuple(own_copy(a) for a in args),
             {k: own_copy(v) for k, v in kwargs.items()}, valid)
            for name, function, args, kwargs, valid in plan]
    counts = dict.fromkeys([name for name, _, _, _, _ in mine], 0)
    wrong = []
    start.wait()
    first = True
    while first or not stop.is_set():
        for name, function, args, kwargs, valid in mine:
            got = outcome(function, *args, **kwargs)
            counts[name] += 1
            if got not in valid and len(wrong) < 5:
                wrong.append([name, repr(args), repr(kwargs), repr(got)])
        if first:
            tally.going()
            first = False
    for name, count in counts.items():
        tally.add(tally.calls, name, count)
    with tally.lock:
        tally.wrong.extend(wrong)


def direct_plan(groups):
    plan = []
    if "intervals" in groups or "all" in groups:
        for (args, kwargs), valid in zip(DISPLAY_CALLS, display_outcomes(True)):
            plan.append(("display_time", tarnwell.display_time, args, kwargs, valid))
    if "crypto" in groups or "all" in groups:
        for name, args, valid in crypto_outcomes():
            plan.append((name, getattr(tarnwell, name), args, {}, valid))
    return plan


# A C caller passes its own keyword dict to the function as it is (Python's f(**d) copies it
# since 3.9); a changing thread mutates that very dict meanwhile.
c_call = ctypes.pythonapi.PyObject_Call
c_call.restype = ctypes.py_object
c_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]

SHARED_DISPLAY_KWARGS = {"seconds": fresh_int(90061), "granularity": None}
SHARED_TOKEN_KWARGS = {"token_data": {"user": "zoë"}, "key": bytes(bytearray(KEY)),
                       "iv": bytes(bytearray(IV))}


def keyword_plan(groups):
    # granularity comes and goes: all parts, or the default two; with the other changes on,
    # under either table or none, and with or without _backend
    everything = "all" in groups
    display_valid = set()
    saved = reference.intervals
    try:
        for table in (OWN_TABLE, HOURS_TABLE) if everything else (OWN_TABLE,):
            reference.intervals = table
            for granularity in ({"granularity": None}, {}):
                display_valid.add(outcome(reference.display_time, 90061, **granularity))
    finally:
        reference.intervals = saved
    token_valid = {("ok", reference.gen_auth_token({"user": "zoë"}, KEY, IV))}
    if everything:
        display_valid.add(("NameError", "name 'intervals' is not defined"))
        token_valid.add(("NameError", "name '_backend' is not defined"))
    return [
        ("display_time (C caller)",
         lambda: c_call(tarnwell.display_time, (), SHARED_DISPLAY_KWARGS), (), {}, display_valid),
        ("gen_auth_token (C caller)",
         lambda: c_call(tarnwell.gen_auth_token, (), SHARED_TOKEN_KWARGS), (), {}, token_valid),
    ]


# --- changing threads --------------------------------------------------------------------------

def module_copy(module, make_fresh):
    """A module of another name with the same attributes, and a function that rebinds the
    attributes that make_fresh() gives to fresh, equivalent objects."""
    copy = types.ModuleType(module.__name__ + "_copy")
    vars(copy).update({k: v for k, v in vars(module).items() if not k.startswith("__")})
    vars(copy).update(make_fresh())
    return copy


def dumps_fresh():
    real = json.dumps
    return {"dumps": lambda value, ensure_ascii: real(value, ensure_ascii=ensure_ascii)}


def hashes_fresh():
    return {"Hash": functools.partial(hashes.Hash), "SHA256": functools.partial(hashes.SHA256)}


def aes_fresh():
    return {"AES": functools.partial(algorithms.AES)}


def cbc_fresh():
    return {"CBC": functools.partial(modes.CBC)}


class NotAModule:
    """Attributes found through generic lookup on an object, not a module's dict."""

    def __init__(self, attributes):
        self.__dict__.update(attributes)


BACKEND = default_backend()


def changers(groups):
    """(name, step) pairs: each step makes one change and is called until the run stops."""
    steps = []
    everything = "all" in groups

    if "intervals" in groups or everything:
        tables = [OWN_TABLE, own_units_list, hours_list]

        def rebind_intervals(i):
            choice = i % 6
            if choice < 3:
                NS["intervals"] = tables[choice]
            elif choice == 3:
                NS["intervals"] = as_rows(OWN_TABLE, list)  # a fresh list, freed when replaced
            elif choice == 4:
                NS["intervals"] = tuple(as_rows(HOURS_TABLE, list))
            else:
                NS.pop("intervals", None)
                NS["intervals"] = OWN_TABLE

        def change_list(table, core):
            def step(i):
                if i % 4 == 0:
                    table.append(spare_row(i))
                elif i % 4 == 1 and len(table) > core:
                    table.pop()
                elif i % 4 == 2:
                    at = i % core  # an equal row in place of a core row, list or tuple
                    name, count = table[at]
                    row = (fresh(name), fresh_int(count))
                    table[at] = list(row) if i % 3 else row
                else:
                    for row in table:  # list rows changed in place, name and count
                        if type(row) is list:
                            row[0] = fresh(row[0])
                            row[1] = fresh_int(row[1])
            return step

        steps += [("rebind intervals", rebind_intervals),
                  ("change the own-units list", change_list(own_units_list, len(OWN_TABLE))),
                  ("change the hours list", change_list(hours_list, len(HOURS_TABLE)))]

    if "crypto" in groups or everything:
        copies = {
            "json": (json, dumps_fresh),
            "hashes": (hashes, hashes_fresh),
            "algorithms": (algorithms, aes_fresh),
            "modes": (modes, cbc_fresh),
        }
        for name, (module, make_fresh) in copies.items():
            copy = module_copy(module, make_fresh)

            def swap(i, name=name, module=module, copy=copy, make_fresh=make_fresh):
                choice = i % 3
                NS[name] = (module, copy, NotAModule(make_fresh()))[choice]

            def change_copy(i, copy=copy, make_fresh=make_fresh):
                # new equivalent attributes, and enough keys coming and going to resize the dict
                vars(copy).update(make_fresh())
                junk = ["junk%d" % n for n in range(i % 40)]
                for key in junk:
                    setattr(copy, key, i)
                for key in junk:
                    delattr(copy, key)

            steps += [("swap " + name, swap), ("change the copy of " + name, change_copy)]

        def swap_cipher(i):
            NS["Cipher"] = Cipher if i % 2 else functools.partial(Cipher)

        def swap_backend(i):
            # cryptography ignores the backend argument; deleting it leaves the NameError
            choice = i % 4
            if choice == 3:
                NS.pop("_backend", None)
            NS["_backend"] = BACKEND if choice else object()

        def change_real_modules(i):
            for module in (json, hashes, algorithms, modes):
                vars(module)["junk%d" % (i % 50)] = i
                vars(module).pop("junk%d" % ((i + 25) % 50), None)

        steps += [("swap Cipher", swap_cipher), ("swap _backend", swap_backend),
                  ("change the real modules' dicts", change_real_modules)]

    if "keywords" in groups or everything:
        def change_display_kwargs(i):
            SHARED_DISPLAY_KWARGS["seconds"] = fresh_int(90061)
            if i % 2:
                SHARED_DISPLAY_KWARGS.pop("granularity", None)
            else:
                SHARED_DISPLAY_KWARGS["granularity"] = None

        def change_token_kwargs(i):
            SHARED_TOKEN_KWARGS["key"] = bytes(bytearray(KEY))
            SHARED_TOKEN_KWARGS["token_data"] = {fresh("user"): fresh("zoë")}
            SHARED_TOKEN_KWARGS["iv"] = bytes(bytearray(IV))

        steps += [("change a C caller's display_time keywords", change_display_kwargs),
                  ("change a C caller's gen_auth_token keywords", change_token_kwargs)]

    # The module's own namespace grows and shrinks too, so that lookups meet a resizing dict.
    def change_namespace(i):
        junk = ["junk%d" % n for n in range(i % 30)]
        for key in junk:
            NS[key] = i
        for key in junk:
            del NS[key]

    steps.append(("resize the module namespace", change_namespace))
    return steps


def changer(name, step, start, stop, tally):
    count = 0
    start.wait()
    while count == 0 or not stop.is_set():
        step(count)
        count += 1
        if count == 1:
            tally.going()
        if count % 64 == 0:
            time.sleep(0)  # let a GIL build's callers in between changes
    tally.add(tally.changes, name, count)


def main():
    groups = set(sys.argv[1].split(","))
    seconds = float(sys.argv[2])
    # On GIL builds, a short switch interval interleaves the threads between far more bytecodes.
    sys.setswitchinterval(1e-5)
    plan = direct_plan(groups)
    if "keywords" in groups or "all" in groups:
        plan += keyword_plan(groups)
    steps = changers(groups)
    tally = Tally(CALLERS + len(steps))
    start = threading.Barrier(CALLERS + len(steps) + 1)
    stop = threading.Event()
    threads = [threading.Thread(target=caller, args=(i, plan, start, stop, tally))
               for i in range(CALLERS)]
    threads += [threading.Thread(target=changer, args=(name, step, start, stop, tally))
                for name, step in steps]
    for thread in threads:
        thread.start()
    start.wait()
    time.sleep(seconds)
    # On a loaded machine a thread may not have had its turn yet; the run lasts until each has
    # (a thread that died before its first turn shows as idle once the wait is over).
    tally.all_going.wait(30 + 10 * seconds)
    stop.set()
    for thread in threads:
        thread.join()
    idle = sorted({name for name, _, _, _, _ in plan} - {n for n, c in tally.calls.items() if c})
    idle += sorted(name for name, _ in steps if not tally.changes.get(name))
    print(json.dumps({"calls": tally.calls, "changes": tally.changes, "wrong": tally.wrong,
                      "idle": idle, "gil": getattr(sys, "_is_gil_enabled", lambda: True)()}))
    return 1 if tally.wrong or idle else 0


if __name__ == "__main__":
    sys.exit(main())
