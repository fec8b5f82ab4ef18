"""When allocations fail: every call path and the load, each allocation made to fail in turn.

Each try must give the right result or the call's own exception, or MemoryError, or what plain
Python gives when allocations fail in the same function; never a crash or a wrong result, and
at most one traceback entry of the module's. After a sweep the namespace is as it was and every
function still works; a failed load leaves nothing that keeps the next load from succeeding.

The sweeps run first in interpreters of their own, where a crash fails the one path, and which
check what each sweep left. The calls that run no Python code are then swept again here, so
that the refleak check, which repeats each test, sees whatever a sweep leaves behind.
"""
import ast
import os
import re
import subprocess
import sys
import traceback

import pytest

testcapi = pytest.importorskip(
    "_testcapi", reason="no _testcapi (CPython's C API test module) to make allocations fail")
if not hasattr(testcapi, "set_nomemory"):
    pytest.skip("this _testcapi cannot make allocations fail", allow_module_level=True)

import reference  # noqa: E402
import tarnwell  # noqa: E402
from allocation_failures import (  # noqa: E402
    CALL_FRAME, CHILD_TIMEOUT, MODULE_FUNCTION, PATHS, STANDIN, Twin, pooled, standard_calls,
    sweep_module)
from conftest import FREE_THREADED, raised  # noqa: E402

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "allocation_failures.py")


def run_helper(*args, env=None, stdin=None):
    # Under the sanitizer check, no leak check at the children's exit: when an allocation fails,
    # the stand-in loses the libcrypto context that ctypes could not hand back or pass to its
    # free function, and the interpreter drops what its error paths hold. What the module
    # leaves behind is the refleak check's, over the sweeps made in this process.
    env = dict(env or os.environ)
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    command = [sys.executable, "-X", "faulthandler", HELPER, *args]
    try:
        return subprocess.run(command, env=env, input=stdin, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, universal_newlines=True,
                              timeout=CHILD_TIMEOUT + 60)
    except subprocess.TimeoutExpired as exc:
        # a child whose own watchdog did not end it (the load's, which forks, has none)
        printed = exc.stdout or ""
        if isinstance(printed, bytes):
            printed = printed.decode("utf-8", "replace")
        return subprocess.CompletedProcess(command, -9, printed, HUNG + "\n")


# Memory blocks are measured on release builds; a debug build's are the refleak check's.
MEASURED = not hasattr(sys, "gettotalrefcount")
HUNG = "the child hung: no end after %d s" % (CHILD_TIMEOUT + 60)


@pytest.fixture(scope="module")
def twin():
    try:
        return Twin()
    except ImportError as exc:
        pytest.skip(str(exc))


class Crash:
    """How a child died: its status and faulthandler's report; `fault`, what the report says
    happened (a debug build checks that no exception is lost, and aborts the process where a
    release build raises SystemError), and `where`, the innermost frame it names; `in_call`,
    whether a call under test was under way."""

    def __init__(self, proc):
        lines = proc.stderr.splitlines()
        frames = [line.strip() for line in lines if line.lstrip().startswith("File ")]
        self.fault = lines[0] if lines else ""
        self.where = frames[0] if frames else ""
        if LOST_IN_DEBUG.search(proc.stderr) and not MODULE_FUNCTION.search(proc.stderr):
            self.fault = "an exception lost by the interpreter"
        self.hung = proc.stderr.startswith((HUNG, "Timeout ("))
        self.in_call = any(frame.endswith(CALL_FRAME) for frame in frames)
        self.report = "exit status %d\n%s" % (proc.returncode, proc.stderr)


LOST_IN_DEBUG = re.compile(r"Assertion `_PyErr_Occurred\(tstate\)' failed|"
                           r"a function returned NULL without setting an exception")


class CallSweeps:
    """The sweeps of every call path, in children, each started again past the path whose
    sweep crashed the one before: `plain` holds what plain Python came to along each path,
    `results` the module's sweeps, `blocks` the memory blocks that more sweeps left along
    each, by side and path, and `crashes` what ended a child, by side and path."""

    def __init__(self):
        self.crashes = {}
        seen = {i: set() for i in range(len(PATHS))}
        for line in self.lines("twin"):
            if line[0] == "seen":
                seen[int(line[1])].add(ast.literal_eval(line[2]))
        self.plain = {i: (sorted(kinds, key=repr), sorted(results, key=repr))
                      for i, (kinds, results) in pooled(seen).items()}
        self.results = {int(line[1]): ast.literal_eval(line[2])
                        for line in self.lines("module", repr(self.plain))
                        if line[0] == "result"}
        # what a debug build leaves is the refleak check's to count (see the test)
        self.blocks = {side: {int(line[1]): ast.literal_eval(line[2])
                              for line in self.lines(side + "-blocks") if line[0] == "grown"}
                       for side in ("module", "twin") if MEASURED}

    def lines(self, side, stdin=None):
        done, lines = [], []
        while True:
            proc = run_helper(side, repr(done), stdin=stdin)
            printed = [line.split(" ", 2) for line in proc.stdout.splitlines()]
            lines += printed
            if proc.returncode == 0:
                return lines
            started = [int(line[1]) for line in printed if line[0] == side]
            if not started:
                pytest.fail("the %s sweeps' child failed (%d):\n%s%s"
                            % (side, proc.returncode, proc.stdout, proc.stderr))
            crash = self.crashes[side, started[-1]] = Crash(proc)
            if crash.hung and side.endswith("-blocks"):
                return lines  # the paths left go unmeasured rather than wait for more hangs
            done += started


@pytest.mark.parametrize("in_call, code", [
    (True, "allocation_failures.attempt(faulthandler._sigabrt, (), {}, 10**9, 10**9 + 1, {})"),
    (False, "allocation_failures.attempt(int, (), {}, 10**9, 10**9 + 1, {}); "
            "faulthandler._sigabrt()"),
], ids=["in the call", "after it"])
def test_a_crash_is_told_from_one_outside_the_call(in_call, code):
    # what the free-threaded build's judging leans on
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(HELPER)] + [p for p in sys.path if p]))
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c",
         "import faulthandler, allocation_failures; " + code],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert proc.returncode != 0 and "Fatal Python error: Aborted" in proc.stderr, proc.stderr
    crash = Crash(proc)
    assert crash.in_call is in_call and not crash.hung, proc.stderr


@pytest.fixture(scope="module")
def call_sweeps(twin):
    return CallSweeps()


def judge_crash(call_sweeps, side, index):
    """Fails the path if a sweep crashed the module's child, and skips it if plain Python
    crashed that way too when swept in the same function, in either of its children. Where
    it crashed is not compared: an interpreter that a failed allocation broke crashes later,
    wherever the next work meets the damage (3.12.1's json encoder: in the call, in the
    twin's code after it, or between two tries)."""
    crash = call_sweeps.crashes.get((side, index))
    if crash is None:
        return
    function = PATHS[index].function
    if any(crash.fault == plain.fault for (twin_side, i), plain in call_sweeps.crashes.items()
           if twin_side in ("twin", "twin-blocks") and PATHS[i].function == function):
        pytest.skip("plain Python crashes that way too when allocations fail in %s, on this "
                    "interpreter: %s %s" % (function, crash.fault, crash.where))
    if FREE_THREADED and not crash.in_call:
        # 3.13t's plain Python crashes and hangs in code of its own when allocations fail (the
        # contextlib that enters a try's rebinding, mimalloc's free lists), and whether it
        # does depends on what each child swept before; the module's code is the GIL builds'
        # but for the locking, and the sanitizers hold it there.
        pytest.skip("on this free-threaded build, plain Python crashed outside the calls "
                    "swept: %s %s" % (crash.fault, crash.where))
    pytest.fail("the sweep crashed the module: " + crash.report)


@pytest.mark.parametrize("index", range(len(PATHS)), ids=[path.name for path in PATHS])
def test_call_path_when_allocations_fail(index, call_sweeps, twin):
    judge_crash(call_sweeps, "module", index)
    assert call_sweeps.results[index]["faults"] == []
    assert call_sweeps.results[index]["after"] == []
    # Where Python code runs along the path, an allocation failing in it can leave the
    # interpreter broken for later work without crashing it (3.8: a later hypothesis test
    # crashed pytest's process; 3.12.1 and 3.13.0: json's encoder), and a debug build aborts at
    # checks of its own there (a lost exception on 3.11, list.append's failure on 3.14 and
    # 3.15). Those paths are swept in children alone, which check what a sweep left.
    if not PATHS[index].python_code:
        namespace, test = dict(vars(tarnwell)), tarnwell.__test__
        found, _, tries, _ = sweep_module(PATHS[index], tarnwell, twin, call_sweeps.plain[index])
        assert found == []
        assert tries >= 3
        assert vars(tarnwell).keys() == namespace.keys()
        assert all(vars(tarnwell)[name] is value for name, value in namespace.items())
        assert tarnwell.__test__ is test and test == {}
        for got, right in standard_calls(tarnwell, reference):
            assert got == right
    if MEASURED:
        # On a debug build the refleak check repeats this test and counts what it leaves. On
        # a release build each of three more sweeps is measured in memory blocks, and a leak,
        # which shows at each try that takes its path, grows every one of them; what is made
        # once (a cache) grows the first alone. Plain Python leaves blocks too on some versions
        # (3.10: the stand-in's ctypes calls when an allocation fails in them), so the module's
        # least growth is held to the most that the twin's sweeps of the path left. Both are
        # measured in children, as more sweeps are more chances for plain Python to crash. One
        # block is the measurement's own slack.
        module_growth = call_sweeps.blocks["module"].get(index)
        twin_growth = call_sweeps.blocks["twin"].get(index)
        if twin_growth is None:
            pytest.skip("plain Python crashed or hung in the sweeps measured for memory "
                        "along this path or one before it")
        judge_crash(call_sweeps, "module-blocks", index)
        if module_growth is None:
            pytest.skip("the module's sweeps measured for memory hung along a path before it")
        assert min(module_growth) <= max(0, *twin_growth) + 1, (module_growth, twin_growth)


@pytest.fixture(scope="module")
def load_sweep(twin):
    if not hasattr(os, "fork"):
        pytest.skip("the load is swept in a fork of one process per allocation; no fork here")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [STANDIN] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]))
    proc = run_helper("load", env=env)
    if proc.returncode != 0:
        pytest.fail("the load sweep failed (%d):\n%s%s"
                    % (proc.returncode, proc.stdout, proc.stderr))
    lines = proc.stdout.splitlines()
    results = {"load": [], "execute": [], "retry": []}
    for line in lines[1:]:
        step, result = line.split(" ", 1)
        results[step].append(ast.literal_eval(result))
    return lines[0].split(" ", 1)[1], results


@pytest.mark.parametrize("step", ["load", "execute", "retry"])
def test_load_when_allocations_fail(load_sweep, step):
    origin, swept = load_sweep
    results = swept[step]
    assert os.path.samefile(origin, tarnwell.__file__)
    assert results[-1]["outcome"] == "beyond the load"
    failed = [r for r in results[:-1] if r["outcome"] != "loaded"]
    assert failed and all(r["outcome"][0] == "MemoryError" for r in failed), failed
    assert [r for r in results[:-1] if r["problems"]] == []
    # The load's steps run in order, and each reports its own failure at its own line: a step
    # that let an error pass would have a later one report it, after failures of its own
    # later allocations reported earlier.
    lines = [line for r in failed for line in r["lines"]]
    assert lines and lines == sorted(lines), [(r["allocation"], r["lines"]) for r in failed]


def test_the_first_entry_of_a_place_when_allocations_fail():
    # Each try in a process of its own where the call's place has no entry yet (see
    # run_first_entry): a failure while its code object is made must leave the call's own
    # error or MemoryError, without the entry, and the table as it was.
    if not hasattr(os, "fork"):
        pytest.skip("each try runs in a fork of one process; no fork here")
    proc = run_helper("first-entry")
    results = [ast.literal_eval(line.split(" ", 1)[1]) for line in proc.stdout.splitlines()]
    assert proc.returncode == 0 and results, proc.stdout + proc.stderr
    assert [r for r in results if "died" in r] == []
    exc = raised(tarnwell.display_time, "x")
    entries = [(frame.name, frame.lineno) for frame in traceback.extract_tb(exc.__traceback__)
               if frame.name.startswith("tarnwell.")]
    assert entries
    assert [r for r in results if r["after"] != entries] == []
    assert [r for r in results if r["entries"] > 1 or r["outcome"][0] not in
            ("TypeError", "MemoryError")] == []
    # the sweep reached the entry: some tries failed the call's error without its entry
    assert any(r["outcome"][0] == "TypeError" and r["entries"] == 0 for r in results)
