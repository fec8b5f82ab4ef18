"""Reference and memory-block leak hunt, run on a debug CPython with tarnwell built for it.

Two passes in one process:

1. Paired calls. Every path of the four functions (results and each kind of failure) is called
   many times, and the growth of sys.gettotalrefcount() and sys.getallocatedblocks() is compared
   with the same calls made to tests/reference.py. The comparison is what makes the reference
   total usable at all: cryptography's compiled parts are built for the release ABI, so their
   Py_INCREF/Py_DECREF never touch the debug interpreter's total, which then drifts by a fixed
   amount per crypto call. The twin makes exactly those crypto calls, so the difference between
   the two is what tarnwell itself adds.
2. The pytest suite, every test run again and again in the manner of regrtest -R WARMUPS:RUNS:
   a test fails when all its measured runs grow the reference total, or all grow the block count,
   by more than a control run of the same test with its body replaced by a no-op grows them
   (the control runs only for a test whose own runs grow).
   Property tests (hypothesis) run once: hypothesis keeps per-run state that no control cancels.
   On tests that reach cryptography the reference total carries the drift above, so there the
   block count (which the release ABI cannot bend) and pass 1 do the work.

Usage: refleaks.py [--warmups N] [--runs N] [--pairs-only | --suite-only] [pytest args...]
"""
import argparse
import contextlib
import gc
import linecache
import os
import re
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests")


def cleanup():
    """Drops the caches that would otherwise grow between runs and look like leaks."""
    re.purge()
    linecache.clearcache()
    sys._clear_type_cache()
    gc.collect()
    gc.collect()


def snapshot():
    cleanup()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


@contextlib.contextmanager
def collector_on_new_objects():
    """Collects the whole heap once, then keeps what it holds out of the collections until the
    block ends (gc.freeze), so that each snapshot in it walks only what was made since.

    A full collection walks everything that pytest, hypothesis and cryptography keep alive,
    about 0.1 s each on the debug build, and every snapshot takes two: that, not the tests, was
    nearly all of this run's time. Freezing hides no growth: the totals count frozen objects as
    any other, and an older object that became garbage inside the block and so stayed would
    only add to a delta, never take from one."""
    cleanup()
    gc.freeze()
    try:
        yield
    finally:
        gc.unfreeze()


def leaking(deltas):
    """regrtest's rule: growth in every measured run (a one-off settling is not a leak)."""
    return all(d >= 1 for d in deltas)


# --- pass 1: paired calls ----------------------------------------------------------------------
#
# The paths are the ones tests/test_references.py walks (tests/call_paths.py).

def measure_calls(function, args, kwargs, calls, rounds):
    """Per-round (refs, blocks) growth over `calls` calls, after three rounds of settling."""
    def one_round():
        before = snapshot()
        for _ in range(calls):
            try:
                function(*args, **kwargs)
            except Exception:
                pass
        after = snapshot()
        return after[0] - before[0], after[1] - before[1]

    with collector_on_new_objects():
        for _ in range(3):
            one_round()
        return [one_round() for _ in range(rounds)]


def run_pairs(calls=50, rounds=5):
    import reference
    import tarnwell
    from call_paths import PATHS, Rebound

    print("paired calls: growth per %d calls, tarnwell minus the Python twin, over %d rounds"
          % (calls, rounds))
    bad = []
    for name, function, args, kwargs, rebinds in PATHS:
        with Rebound([tarnwell, reference], rebinds):
            ours = measure_calls(getattr(tarnwell, function), args, kwargs, calls, rounds)
            twin = measure_calls(getattr(reference, function), args, kwargs, calls, rounds)
        refs = [o[0] - t[0] for o, t in zip(ours, twin)]
        blocks = [o[1] - t[1] for o, t in zip(ours, twin)]
        # A leak on the path grows by at least one per call; stray settling of a cache in
        # cryptography moves a round by a few blocks, never by half the calls.
        threshold = calls // 2
        verdict = []
        if all(d >= threshold for d in refs):
            verdict.append("REFS LEAK")
        if all(d >= threshold for d in blocks):
            verdict.append("BLOCKS LEAK")
        print("  %-40s refs %-28s blocks %-28s %s"
              % (name, refs, blocks, " ".join(verdict) or "ok"))
        if verdict:
            bad.append(name)
    return bad


# --- pass 2: the suite, each test repeated -----------------------------------------------------

def do_nothing(*args, **kwargs):
    pass


class replaced_body:
    """Swaps a test's body for `body` (None keeps it)."""

    def __init__(self, item, body):
        self.item, self.body = item, body

    def __enter__(self):
        if self.body is not None:
            self.saved = self.item.obj
            self.item.obj = self.body

    def __exit__(self, *exc):
        if self.body is not None:
            self.item.obj = self.saved


class RepeatEachTest:
    """A pytest plugin: after each test's reported run, runs it WARMUPS + RUNS times more."""

    def __init__(self, warmups, runs):
        self.warmups, self.runs = warmups, runs
        self.table = []

    def pytest_runtest_protocol(self, item, nextitem):
        from _pytest.runner import runtestprotocol

        item.ihook.pytest_runtest_logstart(nodeid=item.nodeid, location=item.location)
        # Tearing down to the parent drops the test's own fixtures but keeps module and
        # session fixtures alive for the repetitions.
        reports = runtestprotocol(item, log=False, nextitem=item.parent)
        if getattr(item.obj, "hypothesis", None) is not None:
            # hypothesis keeps something per run for every drawn value that the body touches
            # (calling only the Python twin grows more than calling only tarnwell), which no
            # control run cancels, so property tests run once; the paired calls cover their
            # paths.
            self.table.append((item.nodeid, "property test, run once"))
        elif all(r.passed for r in reports):
            self.repeat(item, reports)
        item.session._setupstate.teardown_exact(nextitem)
        for report in reports:
            item.ihook.pytest_runtest_logreport(report=report)
        item.ihook.pytest_runtest_logfinish(nodeid=item.nodeid, location=item.location)
        return True

    def repeat(self, item, reports):
        from _pytest.runner import runtestprotocol

        def measure(body):
            """Per measured run (refs, blocks) growth, or None if a run did not pass."""
            grown = []
            with replaced_body(item, body):
                for i in range(self.warmups + self.runs):
                    before = snapshot()
                    again = runtestprotocol(item, log=False, nextitem=item.parent)
                    after = snapshot()
                    if not all(r.passed for r in again):
                        return None
                    if i >= self.warmups:
                        grown.append((after[0] - before[0], after[1] - before[1]))
            return grown

        with collector_on_new_objects():
            deltas = measure(None)
        if deltas is None:
            # A test that consumes a one-shot parameter (a generator, say) cannot be repeated;
            # its paths are walked by the paired calls instead.
            self.table.append((item.nodeid, "not repeatable: a repetition did not pass"))
            return
        if leaking([d[0] for d in deltas]) or leaking([d[1] for d in deltas]):
            # What pytest keeps per run (finalizers, exit handlers) grows a run of the same
            # test with an empty body just as much, so only the difference is the test's.
            with collector_on_new_objects():
                control = measure(do_nothing)
            deltas = [(d[0] - c[0], d[1] - c[1]) for d, c in zip(deltas, control)]
        refs = [d[0] for d in deltas]
        blocks = [d[1] for d in deltas]
        problems = []
        if leaking(refs):
            problems.append("reference total grew in every run: %s" % refs)
        if leaking(blocks):
            problems.append("allocated blocks grew in every run: %s" % blocks)
        self.table.append((item.nodeid, "refs %-22s blocks %-22s%s"
                           % (refs, blocks, "  LEAK" if problems else "")))
        if problems:
            call = next(r for r in reports if r.when == "call")
            call.outcome = "failed"
            call.longrepr = "leak under -R %d:%d: %s" % (
                self.warmups, self.runs, "; ".join(problems))

    def pytest_terminal_summary(self, terminalreporter):
        write = terminalreporter.write_line
        write("growth per run under -R %d:%d (refs = sys.gettotalrefcount(), blocks = "
              "sys.getallocatedblocks()):" % (self.warmups, self.runs))
        for nodeid, text in self.table:
            write("  %-88s %s" % (nodeid, text))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--warmups", type=int, default=3)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--pairs-only", action="store_true")
    parser.add_argument("--suite-only", action="store_true")
    options, pytest_args = parser.parse_known_args()
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("refleaks.py needs a debug build of CPython")
    sys.path.insert(0, TESTS)
    import sysconfig
    import tarnwell
    if not tarnwell.__file__.endswith(sysconfig.get_config_var("EXT_SUFFIX")):
        sys.exit("tarnwell comes from %s, not from a build for this debug interpreter"
                 % tarnwell.__file__)

    failed = False
    if not options.suite_only:
        bad = run_pairs()
        if bad:
            print("paired calls leaking: %s" % ", ".join(bad))
            failed = True
        else:
            print("paired calls: no leak")
    if not options.pairs_only:
        try:
            from hypothesis import settings
        except ImportError:
            pass
        else:
            # Every repetition of a property test walks the same examples, so a run differs
            # from the one before only by what it leaks; the debug build is too slow for
            # hypothesis's deadline.
            settings.register_profile("refleaks", derandomize=True, database=None, deadline=None,
                                      max_examples=25)
            settings.load_profile("refleaks")
        plugin = RepeatEachTest(options.warmups, options.runs)
        code = pytest.main(["-q", "-p", "no:cacheprovider"] + (pytest_args or [TESTS]),
                           plugins=[plugin])
        failed = failed or code != 0
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
