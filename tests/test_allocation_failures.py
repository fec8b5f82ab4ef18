"""When allocations fail: every call path and the load, each allocation made to fail in turn.

Each try must give the right result or the call's own exception, or MemoryError, or what plain
Python gives when allocations fail in the same function; never a crash or a wrong result, and
at most one traceback entry of the module's. After a sweep the namespace is as it was and every
function still works; a failed load leaves nothing that keeps the next load from succeeding.

The sweeps run first in interpreters of their own, where a crash fails the one path. The calls
are then swept again here, so that the refleak check, which repeats each test, sees whatever a
sweep leaves behind.
"""
import ast
import os
import subprocess
import sys

import pytest

testcapi = pytest.importorskip(
    "_testcapi", reason="no _testcapi (CPython's C API test module) to make allocations fail")
if not hasattr(testcapi, "set_nomemory"):
    pytest.skip("this _testcapi cannot make allocations fail", allow_module_level=True)

import reference  # noqa: E402
import tarnwell  # noqa: E402
from allocation_failures import PATHS, STANDIN, Twin, pooled, standard_calls, sweep_module  # noqa: E402,E501

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "allocation_failures.py")


def run_helper(*args, env=None):
    return subprocess.run([sys.executable, "-X", "faulthandler", HELPER, *args], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=600)


@pytest.fixture(scope="module")
def twin():
    try:
        return Twin()
    except ImportError as exc:
        pytest.skip(str(exc))


class CallSweeps:
    """The sweeps of every call path in a child, started again past each path whose sweep
    crashed it: `plain` holds what plain Python came to, `results` the module's sweeps, by
    path index, and `crashes` what ended a child, by path index and side."""

    def __init__(self):
        no_twin, no_module, self.crashes = [], [], {}
        while True:
            proc = run_helper("calls", repr(no_twin), repr(no_module))
            lines = [line.split(" ", 2) for line in proc.stdout.splitlines()]
            if proc.returncode == 0:
                break
            started = [line for line in lines if line[0] in ("twin", "module")]
            if not started or len(self.crashes) == len(PATHS):
                pytest.fail("the sweeps' child failed (%d):\n%s%s"
                            % (proc.returncode, proc.stdout, proc.stderr))
            side, index = started[-1][0], int(started[-1][1])
            # faulthandler's first frame says where
            where = [line.strip() for line in proc.stderr.splitlines() if "File " in line]
            self.crashes[index, side] = "exit status %d, %s\n%s" % (
                proc.returncode, where[0] if where else "nowhere known", proc.stderr)
            (no_twin if side == "twin" else no_module).append(index)
        found = {(line[0], int(line[1])): ast.literal_eval(line[2]) for line in lines
                 if line[0] in ("plain", "result")}
        self.plain = pooled({i: v for (side, i), v in found.items() if side == "plain"})
        self.results = {i: v for (side, i), v in found.items() if side == "result"}


@pytest.fixture(scope="module")
def call_sweeps(twin):
    return CallSweeps()


@pytest.mark.parametrize("index", range(len(PATHS)), ids=[path.name for path in PATHS])
def test_call_path_when_allocations_fail(index, call_sweeps, twin):
    if (index, "twin") in call_sweeps.crashes:
        pytest.skip("plain Python itself crashes when allocations fail along this path, on this "
                    "interpreter: %s" % call_sweeps.crashes[index, "twin"].splitlines()[0])
    assert (index, "module") not in call_sweeps.crashes, call_sweeps.crashes[index, "module"]
    assert call_sweeps.results[index]["faults"] == []

    namespace, test = dict(vars(tarnwell)), tarnwell.__test__
    found, _, tries, _ = sweep_module(PATHS[index], tarnwell, twin, call_sweeps.plain[index])
    assert found == []
    assert tries >= 3
    assert vars(tarnwell).keys() == namespace.keys()
    assert all(vars(tarnwell)[name] is value for name, value in namespace.items())
    assert tarnwell.__test__ is test and test == {}
    for got, right in standard_calls(tarnwell, reference):
        assert got == right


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
    return lines[0].split(" ", 1)[1], [ast.literal_eval(line[len("result "):])
                                       for line in lines[1:]]


def test_load_when_allocations_fail(load_sweep):
    origin, results = load_sweep
    assert os.path.samefile(origin, tarnwell.__file__)
    assert results[-1]["outcome"] == "beyond the load"
    failed = [r for r in results[:-1] if r["outcome"] != "loaded"]
    assert failed and all(r["outcome"][0] == "MemoryError" for r in failed), failed
    assert [r for r in results[:-1] if r["problems"]] == []
