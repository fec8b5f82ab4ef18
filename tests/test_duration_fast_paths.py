"""display_time's C arithmetic and text against the plain-Python model, at their edges.

With the module's own table, exact int and float amounts are worked out in C; every other
amount and table goes through the interpreter. These cases sit on the borders between the two.
"""
import gc
import math
import os
import subprocess
import sys
import sysconfig
import textwrap

import pytest
from hypothesis import given, strategies as st

import reference
import tarnwell
from conftest import outcome

WORD = 2 ** 63
EDGE_INTS = [0, 1, -1, 2, WORD - 1, WORD - 2, -WORD, -WORD + 1, WORD, -WORD - 1, WORD + 1,
             2 ** 64, -2 ** 64, 2 ** 53, 2 ** 53 + 1, -2 ** 53 - 1, 10 ** 30, -10 ** 30]
EDGE_FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 90.5, float("inf"), float("-inf"), float("nan"),
               5e-324, -5e-324, 1e16, 1e300, -1e300, 1.7976931348623157e308, 2.0 ** 53,
               2.0 ** 63, -2.0 ** 63, 604800.0, 604799.9999999999]
EDGE_AMOUNTS = EDGE_INTS + EDGE_FLOATS + [True, False]
EDGE_COUNTS = [1, -1, 2, 60, 604800, WORD - 1, -WORD, WORD, 2 ** 53, 2 ** 53 + 1, -2 ** 53,
               -2 ** 53 - 1, 0, 0.0, -0.0, 0.5, -2.5, 1e-300, float("inf"), float("-inf"),
               float("nan"), True, False]


def both(seconds, granularity=None, table=None):
    """What tarnwell and the model make of the call, with `table` as both modules' intervals."""
    saved = tarnwell.intervals, reference.intervals
    if table is not None:
        tarnwell.intervals = reference.intervals = table
    try:
        return (outcome(tarnwell.display_time, seconds, granularity),
                outcome(reference.display_time, seconds, granularity))
    finally:
        tarnwell.intervals, reference.intervals = saved


@pytest.mark.parametrize("seconds", EDGE_AMOUNTS, ids=repr)
def test_edge_amounts_with_the_module_table(seconds):
    mine, theirs = both(seconds)
    assert mine == theirs


@pytest.mark.parametrize("count", EDGE_COUNTS, ids=repr)
def test_edge_counts(count):
    # two units so that a fast step can be followed by a generic one and the other way round
    for seconds in EDGE_AMOUNTS:
        table = (("units", count), ("ones", 1))
        mine, theirs = both(seconds, None, table)
        assert mine == theirs, seconds


def test_the_one_quotient_that_does_not_fit_a_word():
    # -2**63 // -1 is 2**63: the step must leave C rather than overflow
    assert both(-WORD, None, (("units", -1),)) == (("ok", "9223372036854775808 units"),) * 2


@pytest.mark.parametrize("seconds, count", [(9.528073533857935, 0.3), (-365960.02803814097, 0.7),
                                            (-603177.5542644855, 10.78285047486996)])
def test_float_quotients_are_snapped_to_the_nearest_integral_value(seconds, count):
    # (seconds - fmod(seconds, count)) / count lands just off an integer here
    mine, theirs = both(seconds, None, (("units", count), ("rest", 1e-3)))
    assert mine == theirs


def test_zero_counts_raise_the_interpreters_own_error():
    for seconds, count in [(5, 0), (5.0, 0), (5, 0.0), (5.0, -0.0), (WORD, 0), (True, 0)]:
        mine, theirs = both(seconds, None, (("units", count),))
        assert mine[0] is ZeroDivisionError
        assert mine == theirs


class Name(str):
    """A unit name whose rstrip and text are its own."""

    def rstrip(self, chars=None):
        return Name("<" + str.rstrip(self, chars) + ">")

    def __format__(self, how):
        return "[%s]" % str(self)


class Amount(int):
    """An int amount that records the operations done on it and keeps its type."""

    log = []

    def __floordiv__(self, count):
        Amount.log.append(("//", count))
        return int(self) // count

    def __isub__(self, taken):
        Amount.log.append(("-=", taken))
        return Amount(int(self) - taken)

    def __format__(self, how):
        return "amount"


class Ratio(float):
    def __format__(self, how):
        return "ratio"


ODD_TABLES = [
    (("weeks", 604800), (Name("days"), 86400), ("hours", 3600), (Name("seconds"), 1)),
    (("wöchen", 604800), ("tage", 86400), ("秒", 1)),
    tuple(("u%d" % bit, 2 ** bit) for bit in range(19, -1, -1)),  # more parts than fit inline
    (("x" * 300, 1),),  # a part longer than the inline text
    (("weeks", 604800), ("s" * 5, 1), ("", 1), ("ss", 1)),
    [["weeks", 604800], ("days", 86400.0), ("hours", 3600)],
]


@pytest.mark.parametrize("table", ODD_TABLES, ids=range(len(ODD_TABLES)))
@pytest.mark.parametrize("seconds", [2 ** 20 - 1, 691261, 90061.5, -1, 10 ** 30, 1])
@pytest.mark.parametrize("granularity", [None, 1, 2, 9, -1, -25])
def test_tables_that_leave_the_inline_text(table, seconds, granularity):
    mine, theirs = both(seconds, granularity, table)
    assert mine == theirs


@pytest.mark.parametrize("seconds", [Amount(3661), Amount(-5), Ratio(90.5), Ratio(-0.0)],
                         ids=repr)
def test_subclassed_amounts_take_the_generic_path(seconds):
    Amount.log = []
    mine = outcome(tarnwell.display_time, seconds, None)
    mine_log, Amount.log = Amount.log, []
    theirs = outcome(reference.display_time, seconds, None)
    assert (mine, mine_log) == (theirs, Amount.log)


class Format(int):
    """A quotient type whose text is its own, made by a count's __rfloordiv__."""

    def __format__(self, how):
        return "F%d" % self


class Count(int):
    def __rfloordiv__(self, seconds):
        return Format(seconds // int(self))

    def __rmul__(self, value):
        return int(value) * int(self)


@pytest.mark.parametrize("seconds, text", [(7261, "F2 hours, 61 seconds"),
                                           (3600, "F1 hour"), (WORD - 1, None), (61.0, None)])
def test_a_quotient_with_its_own_text_is_formatted_by_it(seconds, text):
    table = (("weeks", 604800), ("hours", Count(3600)), ("seconds", 1))
    mine, theirs = both(seconds, None, table)
    assert mine == theirs
    assert text is None or mine == ("ok", text)


amounts = st.one_of(
    st.sampled_from(EDGE_AMOUNTS),
    st.integers(min_value=-WORD - 2, max_value=WORD + 2),
    st.integers(),
    st.floats(),
    st.booleans(),
)
counts = st.one_of(
    st.sampled_from(EDGE_COUNTS),
    st.integers(min_value=-WORD - 2, max_value=WORD + 2),
    st.integers(min_value=-100, max_value=100),
    st.floats(),
)
names = st.one_of(st.sampled_from(["weeks", "s", "", "ss", "és", "ß"]), st.text(max_size=4))


@given(seconds=amounts, table=st.lists(st.tuples(names, counts), max_size=10),
       granularity=st.one_of(st.none(), st.integers(-12, 12)))
def test_matches_the_model_across_the_fast_paths(seconds, table, granularity):
    mine, theirs = both(seconds, granularity, table)
    assert mine == theirs


@pytest.mark.parametrize("granularity, error", [(2.0, TypeError), ("2", TypeError),
                                                (2 ** 64, OverflowError),
                                                (-2 ** 63 - 1, OverflowError)])
@pytest.mark.parametrize("seconds", [0, 0.5, 59, 90.5])
def test_granularity_errors_come_after_the_fast_steps(seconds, granularity, error):
    assert outcome(tarnwell.display_time, seconds, granularity)[0] is error


LEAK_TABLES = {
    "module table": None,
    "many parts": ODD_TABLES[2],
    "long name": ODD_TABLES[3],
    "non-ASCII names": ODD_TABLES[1],
    "own rstrip": ODD_TABLES[0],
}


# 1e22 has a week quotient past 1e16, whose text is made apart from the others
@pytest.mark.parametrize("table", LEAK_TABLES)
@pytest.mark.parametrize("seconds", [2 ** 20 - 1, 10 ** 30, 90061.5, float("nan"), 1e22],
                         ids=repr)
def test_fast_paths_leave_nothing_behind(table, seconds):
    saved = tarnwell.intervals
    if LEAK_TABLES[table] is not None:
        tarnwell.intervals = LEAK_TABLES[table]
    try:
        for _ in range(200):
            tarnwell.display_time(seconds, None)
        gc.collect()
        refs, blocks = sys.getrefcount(seconds), sys.getallocatedblocks()
        for _ in range(3000):
            tarnwell.display_time(seconds, None)
        gc.collect()
        assert sys.getrefcount(seconds) == refs
        assert sys.getallocatedblocks() - blocks < 100
    finally:
        tarnwell.intervals = saved


# --- float text --------------------------------------------------------------------------------

# Integral doubles around the point where repr switches to an exponent, around 2**53 where they
# are 2 apart, signed, and the words; 1.5 and 1e22 are not written by the module itself.
FLOAT_VALUES = [1.0, 2.0, -1.0, 59.0, 123456789.0, 2.0 ** 53 - 1, 2.0 ** 53, 2.0 ** 53 + 2,
                1e16 - 2, -(1e16 - 2), 1e15, 1e16, -1e16, 1e22, 1.5, -0.5,
                float("inf"), float("-inf"), float("nan"), -float("nan")]


class Quotient(int):
    """A count whose floor division gives a chosen exact float and takes nothing away."""

    value = None

    def __rfloordiv__(self, seconds):
        return Quotient.value

    def __rmul__(self, value):
        return 0


@pytest.mark.parametrize("number", FLOAT_VALUES, ids=repr)
def test_float_values_read_as_their_repr(number):
    # as a value an operation returned, and as one the C step made
    Quotient.value = number
    expected = "%r %s" % (number, "unit" if number == 1 else "units")
    cases = [(0, (("units", Quotient(1)),))]
    if math.isfinite(number) and number == int(number):
        cases.append((number, (("units", 1.0),)))  # seconds // 1.0 is the amount itself
    for seconds, table in cases:
        mine, theirs = both(seconds, None, table)
        assert mine == theirs == ("ok", expected)


# --- the module's own table at the edges of its C steps ----------------------------------------

def snapped_by(seconds, count):
    """How far the quotient of Python's float floor division lands off an integer before it is
    snapped (0 when it needs no correction)."""
    mod = math.fmod(seconds, count)
    div = (seconds - mod) / count
    if mod and (count < 0) != (mod < 0):
        div -= 1
    return div - math.floor(div)


# Amounts around 1e20 to 1e22 whose week quotient is off an integer by more than a half and by
# less, of both signs, and round ones.
LARGE_FLOATS = [-7.58748241677453e+19, -6.13200743399061e+20, 4.067117696925424e+19,
                2.401139021210286e+21, -8.508916307379885e+19, 5.97973947798656e+20,
                3e20, -3e20, 1e22, -1e22, 1e21]


def test_large_float_amounts_are_floor_divided_as_the_interpreter_does():
    off = [snapped_by(seconds, 604800.0) for seconds in LARGE_FLOATS]
    assert any(x > 0.5 for x in off) and any(0 < x < 0.5 for x in off) and 0 in off
    for seconds in LARGE_FLOATS:
        for granularity in (1, None):
            mine, theirs = both(seconds, granularity)
            assert mine == theirs, seconds


def test_week_quotients_either_side_of_the_exponent_form():
    # repr writes integral floats from 1e16 on in exponent form, and the C step writes the
    # smaller ones itself
    results = []
    for quotient in (1e16 - 4, 1e16 - 2, 1e16, 1e16 + 2, 1e17):
        for sign in (1, -1):
            mine, theirs = both(sign * quotient * 604800.0, 1)
            assert mine == theirs, quotient
            results.append(mine[1])
    assert any("e+16" in text for text in results)
    assert any("9999999999999998.0 weeks" in text for text in results)


@pytest.mark.skipif(not hasattr(sys, "get_int_max_str_digits"),
                    reason="no limit on the digits of int text before it was introduced")
def test_a_quotient_past_the_digit_limit_fails_as_its_text_does():
    limit = sys.get_int_max_str_digits()
    if limit == 0:
        pytest.skip("the digit limit is off in this interpreter")
    for seconds in (10 ** (limit + 10), -10 ** (limit + 10)):
        mine = outcome(tarnwell.display_time, seconds, 1)
        assert mine[0] is ValueError
        assert mine == outcome(reference.display_time, seconds, 1)
    # just within the limit the text is made
    seconds = 10 ** (limit - 1) * 604800
    assert both(seconds, 1)[0] == ("ok", "%d weeks" % 10 ** (limit - 1))


@pytest.mark.parametrize("seconds, granularity", [
    (0, 2), (1, 2), (59, 2), (3661, None), (-1, None), (90.5, None), (10 ** 30, None),
    (1e22, None), (float("nan"), 1), (-float("inf"), 1), (2 ** 63 - 1, None)], ids=repr)
def test_results_are_compact_ascii_text(seconds, granularity):
    text = tarnwell.display_time(seconds, granularity)
    assert text == reference.display_time(seconds, granularity)
    assert type(text) is str and text.isascii()
    assert sys.getsizeof(text) == sys.getsizeof("x" * len(text))


# --- hostile callers ---------------------------------------------------------------------------
#
# Python code that runs in the middle of a call (a count's floor division, a value's __eq__ or
# __format__, the amount's in-place subtraction, the granularity's __index__) changes the table
# being walked, rebinds `intervals` and frees the names of parts already found. Each scenario
# runs in its own interpreter, where a crash fails the test instead of ending the run, with
# freed memory handed back to malloc and filled again, and tarnwell must come out as the
# plain-Python model does.

HOSTILE_HEAD = """
import gc, sys
sys.path.insert(0, sys.argv[1])
import reference, tarnwell

def fresh(text):
    return "".join(list(text))  # a str of its own, freed with its last reference

def trample():
    gc.collect()
    return [fresh("x" * n) for n in range(1, 9) for _ in range(200)]
"""

HOSTILE_TAIL = """
def run(module):
    setup(module)
    try:
        return repr(module.display_time(*ARGS))
    except Exception as exc:
        return "%s: %s" % (type(exc).__name__, exc)

print(run(tarnwell))
print(run(reference))
"""

HOSTILE = {
    "a count empties the list and frees the names found so far": ("""
        ARGS = (604800 + 3600 + 60 + 1, None)
        def setup(module):
            class Count(int):
                def __rfloordiv__(self, seconds):
                    del table[:]
                    table.append((fresh("seconds"), 1))
                    module.junk = trample()
                    return seconds // int(self)
                def __rmul__(self, value):
                    return int(value) * int(self)
            table = [(fresh("weeks"), 604800), (fresh("hours"), 3600),
                     (fresh("minutes"), Count(60)), (fresh("seconds"), 1)]
            module.intervals = table
    """, "'1 week, 1 hour, 1 minute'"),
    "a value's __eq__ rebinds intervals and empties the old list": ("""
        ARGS = (7322,)
        def setup(module):
            class Value(int):
                def __eq__(self, other):
                    module.intervals = [(fresh("days"), 86400)]
                    del table[:]
                    module.junk = trample()
                    return int(self) == other
                __hash__ = int.__hash__
            class Count(int):
                def __rfloordiv__(self, seconds):
                    return Value(seconds // int(self))
                def __rmul__(self, value):
                    return int(value) * int(self)
            table = [(fresh("hours"), Count(3600)), (fresh("minutes"), 60)]
            module.intervals = table
    """, "'2 hours'"),
    "a value's __format__ frees the pair lists and their names": ("""
        ARGS = (3661, None)
        def setup(module):
            class Value(int):
                def __format__(self, spec):
                    for pair in table:
                        pair[:] = [None, None]
                    module.junk = trample()
                    return "v%d" % self
            class Count(int):
                def __rfloordiv__(self, seconds):
                    return Value(seconds // int(self))
                def __rmul__(self, value):
                    return int(value) * int(self)
            table = [[fresh("hours"), 3600], [fresh("minutes"), Count(60)],
                     [fresh("seconds"), 1]]
            module.intervals = table
    """, "TypeError: unsupported operand type(s) for //: 'int' and 'NoneType'"),
    "the amount's __isub__ swaps the table's items": ("""
        ARGS = (Seconds(3661), None)
        def setup(module):
            table = [(fresh("hours"), 3600), (fresh("minutes"), 60), (fresh("seconds"), 1)]
            Seconds.table = table
            module.intervals = table
    """, "'1 hour, 61 ss'"),
    "the granularity's __index__ frees every name of the kept parts": ("""
        ARGS = (3661, Keep())
        def setup(module):
            table = [(fresh("hours"), 3600), (fresh("minutes"), 60), (fresh("seconds"), 1)]
            Keep.table = table
            module.intervals = table
    """, "'1 hour, 1 minute'"),
}

HOSTILE_CLASSES = """
class Seconds:
    def __init__(self, amount):
        self.amount = amount
    def __floordiv__(self, count):
        return self.amount // count
    def __isub__(self, taken):
        self.table[1:] = [(fresh("ss"), 1)]
        trample()
        return self.amount - taken

class Keep:
    def __index__(self):
        del self.table[:]
        trample()
        return 2
"""


# A free-threaded build allocates objects with mimalloc only and refuses the others; its debug
# hooks fill each freed block with a pattern, which a use of it cannot take for an object.
FREED_MEMORY_REUSED = "mimalloc_debug" if sysconfig.get_config_var("Py_GIL_DISABLED") else "malloc"


@pytest.mark.parametrize("scenario", HOSTILE)
def test_python_code_run_mid_call_changes_only_what_it_would_in_python(scenario):
    code, expected = HOSTILE[scenario]
    script = HOSTILE_HEAD + HOSTILE_CLASSES + textwrap.dedent(code) + HOSTILE_TAIL
    tests = os.path.dirname(os.path.abspath(__file__))
    proc = subprocess.run([sys.executable, "-c", script, tests], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120,
                          env=dict(os.environ, PYTHONMALLOC=FREED_MEMORY_REUSED))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines() == [expected, expected], proc.stderr
