"""Coverage-guided fuzz target for the four functions (atheris, libFuzzer underneath).

Each input picks a function and builds its arguments from the input bytes: numbers of every
kind, objects whose number or index protocol misbehaves, texts (lone surrogates included),
bytes, keys and IVs of any length, and keyword dictionaries mixing right, wrong and duplicate
names; display_time may also get a rebound `intervals` table. A call must return the right type
(and the same value as the plain-Python twin, where both return), or raise an ordinary
exception; a SystemError (an exception the C API reports for a broken contract), any exception
that is not an Exception, or a crash ends the run.

Run through scripts/check-fuzz.sh; by hand: python fuzz_tarnwell.py CORPUS_DIR [libFuzzer flags]
"""
import math
import os
import re
import sys

import atheris

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "tests"))
import reference  # noqa: E402  (coverage comes from the C++ build, not from Python code)
import tarnwell  # noqa: E402

FUNCTIONS = ["display_time", "get_password_hash", "gen_auth_token", "decrypt_auth_token"]
PARAMETERS = {
    "display_time": ["seconds", "granularity"],
    "get_password_hash": ["password"],
    "gen_auth_token": ["token_data", "key", "iv"],
    "decrypt_auth_token": ["data", "key", "iv"],
}
KEY, IV = bytes(range(32)), bytes(range(100, 116))


class Boom(Exception):
    pass


class Odd:
    """A number whose operations fail or return surprising things, chosen by `mode`."""

    def __init__(self, mode, value):
        # Kept small: its floor division hands this value back, and a huge one times a text
        # count is a legitimate request for gigabytes (the Python twin makes the same one).
        self.mode, self.value = mode, value % 1000 if isinstance(value, int) else value

    def __floordiv__(self, other):
        if self.mode == 0:
            raise Boom("floordiv")
        return self.value if self.mode == 1 else Odd(self.mode, self.value)

    def __isub__(self, other):
        if self.mode == 2:
            raise Boom("isub")
        return self

    def __mul__(self, other):
        return self.value

    __rmul__ = __mul__

    def __bool__(self):
        if self.mode == 3:
            raise Boom("bool")
        return bool(self.value)

    def __eq__(self, other):
        if self.mode == 4:
            raise Boom("eq")
        return self.mode == 5

    __hash__ = object.__hash__

    def __index__(self):
        if self.mode == 6:
            raise Boom("index")
        return self.value if isinstance(self.value, int) else 1

    def __format__(self, spec):
        if self.mode == 7:
            raise Boom("format")
        return "odd"


class Provider:
    """Turns the input bytes into values; the same bytes always give equal values."""

    def __init__(self, data):
        self.fdp = atheris.FuzzedDataProvider(data)

    def pick(self, n):
        return self.fdp.ConsumeIntInRange(0, n - 1)

    def integer(self):
        kind = self.pick(4)
        if kind == 0:
            return self.fdp.ConsumeIntInRange(-100, 10**7)
        if kind == 1:
            return self.fdp.ConsumeInt(self.pick(20) + 1)
        if kind == 2:
            return 2 ** self.pick(130) - self.pick(3)
        return -(2 ** self.pick(130)) + self.pick(3)

    def number(self):
        kind = self.pick(6)
        if kind <= 1:
            return self.integer()
        if kind == 2:
            return self.fdp.ConsumeFloat()
        if kind == 3:
            return [math.nan, math.inf, -math.inf, 0.0, -0.0, 1.0, 0.5][self.pick(7)]
        if kind == 4:
            return bool(self.pick(2))
        return Odd(self.pick(9), self.integer())

    def text(self):
        return self.fdp.ConsumeUnicode(self.pick(80))

    def blob(self, size=None):
        return self.fdp.ConsumeBytes(self.pick(100) if size is None else size)

    def secret(self, sizes):
        kind = self.pick(5)
        if kind == 0:
            return self.blob()
        if kind == 1:
            return self.text()
        if kind == 2:
            return bytearray(self.blob(sizes[self.pick(len(sizes))]))
        if kind == 3:
            return self.any_value(1)
        return self.blob(sizes[self.pick(len(sizes))])

    def json_value(self, depth):
        kind = self.pick(8 if depth < 3 else 5)
        if kind == 0:
            return None
        if kind == 1:
            return bool(self.pick(2))
        if kind == 2:
            return self.number() if self.pick(2) else self.integer()
        if kind == 3:
            return self.text()
        if kind == 4:
            return self.blob()  # not JSON
        if kind == 5:
            return [self.json_value(depth + 1) for _ in range(self.pick(4))]
        if kind == 6:
            return tuple(self.json_value(depth + 1) for _ in range(self.pick(4)))
        keys = [self.text() if self.pick(4) else self.integer() for _ in range(self.pick(4))]
        return {key: self.json_value(depth + 1) for key in keys}

    def any_value(self, depth=0):
        kind = self.pick(7)
        if kind == 0:
            return self.number()
        if kind == 1:
            return self.text()
        if kind == 2:
            return self.blob()
        if kind == 3:
            return self.json_value(depth + 1)
        if kind == 4:
            return None
        if kind == 5:
            return Odd(self.pick(9), self.integer())
        return object()

    def table(self):
        def pair():
            kind = self.pick(6)
            name = [self.text, lambda: "seconds", lambda: self.integer()][self.pick(3)]()
            if kind == 0:
                return (name, self.number())
            if kind == 1:
                return [name, self.integer() + 1]
            if kind == 2:
                return tuple(self.any_value(1) for _ in range(self.pick(4)))
            if kind == 3:
                return iter([name, self.number()][: self.pick(3)])
            if kind == 4:
                return self.any_value(1)
            return (name, Odd(self.pick(9), self.integer()))

        pairs = [pair() for _ in range(self.pick(7))]
        return [tuple, list, iter, lambda p: (x for x in p)][self.pick(4)](pairs)

    def argument(self, function, parameter):
        if function == "display_time":
            if parameter == "seconds":
                return self.number() if self.pick(5) else self.any_value()
            return [None, self.number(), self.integer(), self.any_value()][self.pick(4)]
        if parameter == "password":
            return self.text() if self.pick(5) else self.any_value()
        if parameter == "token_data":
            return self.json_value(0)
        if parameter == "data":
            if self.pick(3) == 0:
                try:
                    return reference.gen_auth_token(self.json_value(1), KEY, IV)
                except (TypeError, ValueError):
                    return b""
            return self.blob(16 * self.pick(5)) if self.pick(2) else self.secret([15, 17])
        if parameter == "key":
            return KEY if self.pick(3) == 0 else self.secret([16, 24, 32, 31])
        return IV if self.pick(3) == 0 else self.secret([16, 15, 8])


def expected_type(function, result):
    if function == "display_time":
        return type(result) is str
    if function == "get_password_hash":
        return type(result) is str and len(result) == 64
    if function == "gen_auth_token":
        return type(result) is bytes and len(result) % 64 == 0 and result
    return type(result) is bytes


def comparable(result):
    # Two fresh objects print with different addresses; everything else must match exactly.
    return re.sub(r" at 0x[0-9a-f]+", "", result) if type(result) is str else result


def build_call(data):
    """(function name, args, kwargs, intervals or None) from the input bytes."""
    provider = Provider(data)
    function = FUNCTIONS[provider.pick(4)]
    names = PARAMETERS[function]
    count = len(names) if function == "get_password_hash" else provider.pick(len(names) + 2)
    args = [provider.argument(function, names[min(i, len(names) - 1)]) for i in range(count)]
    kwargs = {}
    if function != "get_password_hash" or provider.pick(8) == 0:
        for _ in range(provider.pick(4)):
            choice = provider.pick(len(names) + 1)
            name = names[choice] if choice < len(names) else provider.text()
            kwargs[name] = provider.argument(function, names[min(choice, len(names) - 1)])
    table = provider.table() if function == "display_time" and provider.pick(4) == 0 else None
    return function, args, kwargs, table


def call(module, function, args, kwargs, table):
    saved = module.intervals
    if table is not None:
        module.intervals = table
    try:
        return "ok", getattr(module, function)(*args, **kwargs)
    except SystemError:
        raise
    except Exception as exc:
        return "raised", exc
    finally:
        module.intervals = saved


def test_one_input(data):
    function, args, kwargs, table = build_call(data)
    outcome, value = call(tarnwell, function, args, kwargs, table)
    if outcome == "raised":
        return
    if not expected_type(function, value):
        raise AssertionError("%s returned %r" % (function, value))
    # The same call, freshly built, through the twin: where both return, they must agree.
    function, args, kwargs, table = build_call(data)
    twin, theirs = call(reference, function, args, kwargs, table)
    if twin == "ok" and comparable(theirs) != comparable(value):
        raise AssertionError("%s%r: %r, the twin gives %r" % (function, tuple(args), value,
                                                              theirs))


def main():
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
