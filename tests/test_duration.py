"""display_time: results, the intervals table, granularity and the errors that pass through."""
import decimal
import fractions
import gc
import operator
import signal
import sys
import time

import pytest
from hypothesis import given, strategies as st

import reference
import tarnwell
from conftest import module_entries, outcome, raised

display_time = tarnwell.display_time
WEEK = 604800

RESULTS = [
    ((0,), ""),
    ((59,), "59 seconds"),
    ((60,), "1 minute"),
    ((2 * WEEK,), "2 weeks"),
    ((3661,), "1 hour, 1 minute"),
    ((3661, 3), "1 hour, 1 minute, 1 second"),
    ((3661, -1), "1 hour, 1 minute"),
    ((3661, -3), ""),
    ((3661, -4), ""),
    ((3661, 0), ""),
    ((3661, True), "1 hour"),
    ((3661, False), ""),
    ((3661, 100), "1 hour, 1 minute, 1 second"),
    ((90061, None), "1 day, 1 hour, 1 minute, 1 second"),
    ((3661, sys.maxsize), "1 hour, 1 minute, 1 second"),
    ((3661, -sys.maxsize - 1), ""),
    ((-5,), "-1 weeks, 6 days"),
    ((-1, None), "-1 weeks, 6 days, 23 hours, 59 minutes, 59 seconds"),
    ((WEEK + 1,), "1 week, 1 second"),
    # parts that are powers of ten, whose digits the text is sized by
    ((1000 * WEEK + 10,), "1000 weeks, 10 seconds"),
    ((10.0,), "10.0 seconds"),
    ((10 ** 30, 1), "1653439153439153439153439 weeks"),
    ((90.5,), "1.0 minute, 30.0 seconds"),
    ((61.5,), "1.0 minute, 1.0 second"),
    ((0.5,), ""),
    ((float("inf"), 1), "nan weeks"),
    ((fractions.Fraction(7, 2),), "3 seconds"),
    ((decimal.Decimal("61.25"),), "1 minute, 1 second"),
]


@pytest.mark.parametrize("args, text", RESULTS)
def test_results(args, text):
    assert display_time(*args) == text
    assert reference.display_time(*args) == text


class Seconds:
    """An amount that changes in place and records what was done to it."""

    def __init__(self, amount):
        self.amount, self.log = amount, []

    def __floordiv__(self, count):
        self.log.append(("//", count))
        return self.amount // count

    def __isub__(self, taken):
        self.log.append(("-=", taken))
        self.amount -= taken
        return self


def test_in_place_subtraction_changes_the_callers_object():
    seconds = Seconds(3661)
    assert display_time(seconds) == "1 hour, 1 minute"
    assert seconds.amount == 0
    assert seconds.log == [("//", WEEK), ("//", 86400), ("//", 3600), ("-=", 3600),
                           ("//", 60), ("-=", 60), ("//", 1), ("-=", 1)]


class One:
    """A value that is truthy, equal to 1 by its own __eq__, with its own text."""

    def __init__(self, equal):
        self.equal = equal

    def __bool__(self):
        return True

    def __eq__(self, other):
        return self.equal if other == 1 else NotImplemented

    __hash__ = None

    def __mul__(self, count):
        return 0

    def __format__(self, spec):
        return "one"


class AlwaysOne:
    def __floordiv__(self, count):
        return One(self.equal)

    def __init__(self, equal):
        self.equal = equal

    def __isub__(self, taken):
        return self


@pytest.mark.parametrize("equal, text", [(True, "one week"), (False, "one weeks"),
                                         ([1], "one week"), ([], "one weeks")])
def test_equality_with_one_is_the_values_own(equal, text):
    assert display_time(AlwaysOne(equal), 1) == text


@pytest.mark.parametrize("table", [
    [("hours", 3600), ("minutes", 60)],
    iter([("hours", 3600), ("minutes", 60)]),
    (pair for pair in [("hours", 3600), ("minutes", 60)]),
    [["hours", 3600], iter(["minutes", 60])],
])
def test_intervals_may_be_any_iterable_of_pairs(namespace, table):
    namespace.intervals = table
    assert display_time(3720) == "1 hour, 2 minutes"


class Reordered(tuple):
    """A tuple subclass is walked through its iterator, not indexed."""

    def __iter__(self):
        return reversed(list(tuple.__iter__(self)))


def test_tuple_subclass_is_iterated(namespace):
    namespace.intervals = Reordered((("minutes", 60), ("seconds", 1)))
    assert display_time(61, None) == "61 seconds"


def test_list_grown_during_the_walk_is_seen(namespace):
    table = [("minutes", 60)]

    class Count(int):
        def __rfloordiv__(self, seconds):
            table.append(("seconds", 1))
            return seconds // int(self)

    table[0] = ("minutes", Count(60))
    namespace.intervals = table
    assert display_time(61) == "1 minute, 1 second"


UNPACKING_ERRORS = [
    ((("weeks", 1, 2),), "too many values to unpack (expected 2)"),
    ((["weeks", 1, 2],), "too many values to unpack (expected 2)"),
    ((("weeks",),), "need more than 1 value to unpack"),
    (((),), "need more than 0 values to unpack"),
    (([],), "need more than 0 values to unpack"),
    (("abc",), "too many values to unpack (expected 2)"),
    (("a",), "need more than 1 value to unpack"),
    ((iter(["weeks"]),), "need more than 1 value to unpack"),
    ((iter([]),), "need more than 0 values to unpack"),
    ((iter(["weeks", 1, 2]),), "too many values to unpack (expected 2)"),
]


@pytest.mark.parametrize("table, message", UNPACKING_ERRORS)
def test_malformed_pairs(namespace, table, message):
    namespace.intervals = table
    exc = raised(display_time, 100)
    assert (type(exc), str(exc)) == (ValueError, message)
    assert module_entries(exc) == ["tarnwell.display_time"]


def failing_items():
    yield ("seconds", 1)
    raise KeyError("broken table")


PASS_THROUGH = [
    ((("seconds", 1),), ("soon",), TypeError),
    ((("seconds", 0),), (5,), ZeroDivisionError),
    ((("seconds", 1.0 - 1.0),), (5.0,), ZeroDivisionError),
    (((42, 1),), (1,), AttributeError),
    (5, (1,), TypeError),
    ("failing", (1,), KeyError),
]


@pytest.mark.parametrize("table, args, error", PASS_THROUGH)
def test_errors_pass_through_as_the_interpreter_raises_them(namespace, table, args, error):
    saved = reference.intervals
    if table == "failing":
        namespace.intervals = failing_items()
        reference.intervals = failing_items()
    else:
        namespace.intervals = reference.intervals = table
    try:
        mine, theirs = outcome(display_time, *args), outcome(reference.display_time, *args)
    finally:
        reference.intervals = saved
    assert mine[0] is error
    assert mine == theirs


def test_item_that_cannot_be_iterated(namespace):
    namespace.intervals = (5,)
    assert type(raised(display_time, 1)) is TypeError


def test_unit_name_without_rstrip_matters_only_for_a_value_of_one(namespace):
    namespace.intervals = ((42, 1),)
    assert display_time(2) == "2 42"


class Interrupted(Exception):
    pass


class LastRow(tuple):
    """A row that notes each walk reaching it."""
    reached = []

    def __iter__(self):
        self.reached.append(True)
        return tuple.__iter__(self)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs an interval timer")
def test_signal_handler_runs_while_a_long_table_is_walked(namespace, request):
    # Rows of exact ints run no Python code, so only the function itself can let a pending
    # signal's handler run before the walk ends. The timer goes off a twentieth of the way
    # through (the quicker of two walks); the handler must run well before the end, whatever
    # the machine's speed, and its exception must end the walk there: the call fails with it
    # at once, and the last row is never reached. The times are the thread's CPU time, which
    # does not run on while a busy machine leaves the process waiting for a core. Collections
    # are off throughout: the young generation holds the new table until one runs, and one
    # that fell inside a timed part would walk all of its rows too, for longer than the bounds
    # allow. Where one falls depends only on how many objects the tests before left alive.
    if gc.isenabled():
        gc.disable()
        request.addfinalizer(gc.enable)
    namespace.intervals = (("weeks", 10 ** 9),) * 2000000 + (LastRow(("seconds", 1)),)
    walks = []
    for _ in range(2):
        start = time.thread_time()
        assert display_time(3661) == "3661 seconds"
        walks.append(time.thread_time() - start)
    walk = min(walks)
    interrupt, ran, ended = Interrupted(), [], []
    del LastRow.reached[:]

    def handler(signum, frame):
        ran.append(time.thread_time())
        raise interrupt

    def walk_once():
        try:
            display_time(3661)
        finally:
            ended.append(time.thread_time())
        time.sleep(2 * walk)

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        start = time.thread_time()
        signal.setitimer(signal.ITIMER_REAL, walk / 20)
        exc = raised(walk_once)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert exc is interrupt
    assert module_entries(exc) == ["tarnwell.display_time"]
    assert ran[0] - start < walk / 2
    assert ended[0] - ran[0] < walk / 2
    assert LastRow.reached == []


def test_granularity_errors_come_after_all_parts():
    assert (type(raised(display_time, 3661, 2.0))) is TypeError
    exc = raised(display_time, 3661, 2 ** 64)
    assert type(exc) is OverflowError
    assert type(raised(display_time, 0, -2 ** 63 - 1)) is OverflowError
    # a part that fails is reported first
    assert type(raised(display_time, "x", 2.0)) is TypeError
    assert "unsupported operand" in str(raised(display_time, "x", 2.0))


def test_granularity_errors_after_a_malformed_table(namespace):
    namespace.intervals = (("weeks", 1, 2),)
    assert type(raised(display_time, 5, 2.0)) is ValueError


class Index:
    def __index__(self):
        return 1


def test_granularity_through_the_index_protocol():
    assert display_time(3661, Index()) == "1 hour"


# --- the plain-Python model ----------------------------------------------------------------

numbers = st.one_of(
    st.integers(),
    st.integers(min_value=-2 ** 64, max_value=2 ** 64),
    st.floats(allow_nan=True, allow_infinity=True),
    st.fractions(),
    st.decimals(allow_nan=False, allow_infinity=False, places=3),
)
granularities = st.one_of(st.none(), st.integers(min_value=-7, max_value=7), st.booleans())


@given(seconds=numbers, granularity=granularities)
def test_matches_the_plain_python_model(seconds, granularity):
    assert outcome(display_time, seconds, granularity) == outcome(
        reference.display_time, seconds, granularity)


tables = st.lists(
    st.tuples(st.sampled_from(["weeks", "days", "s", "", "ss", "ess", "x"]),
              st.one_of(st.integers(min_value=-100, max_value=100), st.floats(-100, 100))),
    max_size=6)


@given(table=tables, seconds=st.one_of(st.integers(-1000, 1000), st.floats(-1e4, 1e4)))
def test_matches_the_model_with_any_table(table, seconds):
    saved = tarnwell.intervals
    tarnwell.intervals = reference.intervals = table
    try:
        mine = outcome(display_time, seconds, None)
        theirs = outcome(reference.display_time, seconds, None)
    finally:
        tarnwell.intervals = reference.intervals = saved
    assert mine == theirs


# --- errors raised by the operations of the interpreter's loop --------------------------------

class Boom(Exception):
    """Raised by the operation under test, so that only that operation can be its source."""


# Every operation below is logged: once one fails, nothing more may run, as in Python.
log = []


def step(operation, failing):
    log.append(operation)
    if operation == failing:
        raise Boom("raised")


class Value:
    """A quotient that is truthy and raises from the one operation it is given."""

    def __init__(self, operation, one=False):
        self.operation, self.one = operation, one

    def __bool__(self):
        return True

    def __mul__(self, count):
        step("*", self.operation)
        return 0

    def __eq__(self, other):
        step("==", self.operation)
        return self.one and other == 1

    __hash__ = None

    def __format__(self, how):
        step("format", self.operation)
        return "v"


class Raising:
    """An amount whose floor division gives a Value, and whose in-place subtraction may fail."""

    def __init__(self, operation, one=False):
        self.operation, self.one = operation, one

    def __floordiv__(self, count):
        step("//", self.operation)
        return Value(self.operation, self.one)

    def __isub__(self, taken):
        step("-=", self.operation)
        return self


class Name(str):
    def rstrip(self, chars=None):
        step("rstrip", "rstrip")


class Pair:
    """An item whose iterator gives a name and a count and raises at its n-th next()."""

    def __init__(self, raise_at):
        self.raise_at = raise_at

    def __iter__(self):
        for number, item in enumerate(["weeks", 1, None], 1):
            step("next %d" % number, "next %d" % self.raise_at)
            yield item


NEXT_ROW = ("days", 1)
OPERATION_ERRORS = {
    "multiplication": (Raising("*"), None),
    "in-place subtraction": (Raising("-="), None),
    "equality with one": (Raising("=="), None),
    "formatting a part": (Raising("format"), None),
    "rstrip of the unit name": (Raising(None, one=True), ((Name("weeks"), 1), NEXT_ROW)),
    "first next() of an item": (Raising(None), (Pair(1), NEXT_ROW)),
    "second next() of an item": (Raising(None), (Pair(2), NEXT_ROW)),
    "third next() of an item": (Raising(None), (Pair(3), NEXT_ROW)),
}


@pytest.mark.parametrize("case", OPERATION_ERRORS)
def test_an_error_of_any_step_reaches_the_caller_as_itself(namespace, case):
    seconds, table = OPERATION_ERRORS[case]
    namespace.intervals = table or (("weeks", 1), NEXT_ROW)
    del log[:]
    exc = raised(display_time, seconds)
    assert (type(exc), str(exc)) == (Boom, "raised")
    assert module_entries(exc) == ["tarnwell.display_time"]
    mine = log[:]
    saved = reference.intervals
    reference.intervals = namespace.intervals
    del log[:]
    try:
        assert outcome(reference.display_time, seconds) == (Boom, "raised")
    finally:
        reference.intervals = saved
    assert mine == log


class IntSubclass(int):
    pass


class IndexOf:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("granularity", [IntSubclass(-1), IntSubclass(0), IntSubclass(1),
                                         IntSubclass(-4), IndexOf(-1), IndexOf(-2)], ids=repr)
@pytest.mark.parametrize("seconds", [3661, 3661.0, fractions.Fraction(3661),
                                     decimal.Decimal(90061)], ids=repr)
def test_granularity_taken_through_its_index_on_both_paths(seconds, granularity):
    # -1 is also the conversion's error value, so it must be told apart from a failure
    assert outcome(display_time, seconds, granularity) == outcome(
        reference.display_time, seconds, granularity)
    assert outcome(display_time, seconds, granularity)[0] == "ok"


@pytest.mark.parametrize("granularity", [2.0, "2", IndexOf(2.0)], ids=repr)
def test_a_granularity_that_is_no_index_after_a_general_path_amount(granularity):
    # the error of the index conversion, as operator.index gives it
    expected = outcome(operator.index, granularity)
    assert expected[0] is TypeError
    for seconds in [fractions.Fraction(3661), decimal.Decimal("61.5")]:
        exc = raised(display_time, seconds, granularity)
        assert (type(exc), str(exc)) == expected
        assert module_entries(exc) == ["tarnwell.display_time"]
