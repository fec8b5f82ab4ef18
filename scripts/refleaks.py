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


def leaking(deltas):
    """regrtest's rule: growth in every measured run (a one-off settling is not a leak)."""
    return all(d >= 1 for d in deltas)


# --- pass 1: paired calls ----------------------------------------------------------------------

class Rebound:
    """Rebinds (or, with value=DELETE, removes) a module global in both modules for a case."""

    DELETE = object()

    def __init__(self, name, value):
        self.name, self.value = name, value

    def __enter__(self):
        import reference
        import tarnwell
        self.saved = [(m, m.__dict__[self.name]) for m in (tarnwell, reference)]
        for module, _ in self.saved:
            if self.value is self.DELETE:
                del module.__dict__[self.name]
            else:
                module.__dict__[self.name] = self.value

    def __exit__(self, *exc):
        for module, value in self.saved:
            module.__dict__[self.name] = value


class Subtracting:
    """A number with its own in-place subtraction, so the caller's object changes."""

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


def cases():
    """(name, function name, args, kwargs, rebound globals) for every path worth walking."""
    key, iv = bytes(range(32)), bytes(range(100, 116))
    import reference
    token = reference.gen_auth_token({"user": "é", "n": [1, 2.5, None]}, key, iv)
    looped = []
    looped.append(looped)
    delete = Rebound.DELETE
    dt, ph, gen, dec = "display_time", "get_password_hash", "gen_auth_token", "decrypt_auth_token"
    return [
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
        ("display_time multiple values", dt, (1,), {"seconds": 2}, ()),
        ("display_time unexpected keyword", dt, (1,), {"count": 2}, ()),
        ("display_time missing before stray", dt, (), {"granularity": 3, "count": 1}, ()),
        ("display_time list table", dt, (3661,), {}, [("intervals", [["hours", 3600], ["s", 1]])]),
        ("display_time generator table", dt, (3661,), {},
         [("intervals", ((n, c) for n, c in [("h", 3600)]))]),
        ("display_time table error", dt, (604800 * 2,), {}, [("intervals", failing_items())]),
        ("display_time iterable items", dt, (3661,), {}, [("intervals", (iter(("h", 3600)),))]),
        ("display_time zero count", dt, (5,), {}, [("intervals", (("x", 0),))]),
        ("display_time three items", dt, (5,), {}, [("intervals", (("x", 1, 2),))]),
        ("display_time one item", dt, (5,), {}, [("intervals", (("x",),))]),
        ("display_time short iterator", dt, (5,), {}, [("intervals", (iter(["x"]),))]),
        ("display_time long iterator", dt, (5,), {}, [("intervals", (iter(["x", 1, 2]),))]),
        ("display_time name without rstrip", dt, (1,), {}, [("intervals", ((7, 1),))]),
        ("display_time table not iterable", dt, (1,), {}, [("intervals", 5)]),
        ("display_time item not iterable", dt, (1,), {}, [("intervals", (5,))]),
        ("display_time no table", dt, (1,), {}, [("intervals", delete)]),
        ("get_password_hash text", ph, ("pässwörd",), {}, ()),
        ("get_password_hash empty", ph, ("",), {}, ()),
        ("get_password_hash bytes", ph, (b"pw",), {}, ()),
        ("get_password_hash surrogate", ph, ("\ud800",), {}, ()),
        ("get_password_hash no hashes", ph, ("pw",), {}, [("hashes", delete)]),
        ("get_password_hash no backend", ph, ("pw",), {}, [("_backend", delete)]),
        ("gen_auth_token dict", gen, ({"user": "é", "n": [1, 2.5, None]}, key, iv), {}, ()),
        ("gen_auth_token 64 bytes", gen, ("x" * 62, key, iv), {}, ()),
        ("gen_auth_token keywords", gen, (), {"token_data": [1, 2], "key": key, "iv": iv}, ()),
        ("gen_auth_token short key", gen, ({}, b"k", iv), {}, ()),
        ("gen_auth_token short iv", gen, ({}, key, b"iv"), {}, ()),
        ("gen_auth_token text key", gen, ({}, "k" * 32, iv), {}, ()),
        ("gen_auth_token unserialisable", gen, ({"x": object()}, key, iv), {}, ()),
        ("gen_auth_token circular", gen, (looped, key, iv), {}, ()),
        ("gen_auth_token surrogate", gen, ("\udfff", key, iv), {}, ()),
        ("gen_auth_token missing key", gen, (), {"token_data": 1, "iv": iv}, ()),
        ("gen_auth_token two positional", gen, (1, key), {}, ()),
        ("gen_auth_token no json", gen, ({}, key, iv), {}, [("json", delete)]),
        ("gen_auth_token no Cipher", gen, ({}, key, iv), {}, [("Cipher", delete)]),
        ("gen_auth_token no modes", gen, ({}, key, iv), {}, [("modes", delete)]),
        ("gen_auth_token no algorithms", gen, ({}, key, iv), {}, [("algorithms", delete)]),
        ("decrypt_auth_token token", dec, (token, key, iv), {}, ()),
        ("decrypt_auth_token keywords", dec, (), {"data": token, "key": key, "iv": iv}, ()),
        ("decrypt_auth_token partial block", dec, (token[:15], key, iv), {}, ()),
        ("decrypt_auth_token text data", dec, ("abc", key, iv), {}, ()),
        ("decrypt_auth_token short key", dec, (token, b"k", iv), {}, ()),
        ("decrypt_auth_token unexpected keyword", dec, (token, key), {"ivv": iv}, ()),
    ]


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

    for _ in range(3):
        one_round()
    return [one_round() for _ in range(rounds)]


def run_pairs(calls=50, rounds=5):
    import reference
    import tarnwell

    print("paired calls: growth per %d calls, tarnwell minus the Python twin, over %d rounds"
          % (calls, rounds))
    bad = []
    for name, function, args, kwargs, rebinds in cases():
        managers = [Rebound(global_name, value) for global_name, value in rebinds]
        for manager in managers:
            manager.__enter__()
        try:
            ours = measure_calls(getattr(tarnwell, function), args, kwargs, calls, rounds)
            twin = measure_calls(getattr(reference, function), args, kwargs, calls, rounds)
        finally:
            for manager in reversed(managers):
                manager.__exit__(None, None, None)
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

        deltas = measure(None)
        if deltas is None:
            # A test that consumes a one-shot parameter (a generator, say) cannot be repeated;
            # its paths are walked by the paired calls instead.
            self.table.append((item.nodeid, "not repeatable: a repetition did not pass"))
            return
        if leaking([d[0] for d in deltas]) or leaking([d[1] for d in deltas]):
            # What pytest keeps per run (finalizers, exit handlers) grows a run of the same
            # test with an empty body just as much, so only the difference is the test's.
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
