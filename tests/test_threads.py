"""Calls from many threads while other threads change the globals and arguments they read.

Each case is a run of tests/stress_threads.py in an interpreter of its own, for a fixed time
(TARNWELL_STRESS_SECONDS, default 2), so that a crash or a hang fails the case and not the run.
Without the GIL these are races; with it, the threads still interleave wherever a call runs
Python code or the interpreter switches threads.
"""
import json
import os
import signal
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "stress_threads.py")
SECONDS = float(os.environ.get("TARNWELL_STRESS_SECONDS", "2"))


def stress(groups):
    # -W error::RuntimeWarning: on a free-threaded build, a module that turned the GIL back on
    # would make the run serial, and says so with a RuntimeWarning as it is imported.
    command = [sys.executable, "-W", "error::RuntimeWarning", SCRIPT, groups, str(SECONDS)]
    try:
        proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=SECONDS + 120)
    except subprocess.TimeoutExpired:
        pytest.fail("%s did not finish within %ds of its end: a thread hangs" % (groups, 120))
    if proc.returncode < 0:
        pytest.fail("the interpreter was killed by %s\n%s" % (
            signal.Signals(-proc.returncode).name, proc.stderr[-3000:]))
    lines = proc.stdout.splitlines()
    assert lines, "no report (exit status %d):\n%s" % (proc.returncode, proc.stderr[-3000:])
    return proc, json.loads(lines[-1])


@pytest.mark.parametrize("groups", [
    "intervals",  # display_time while intervals is rebound and list tables change in place
    "crypto",     # the crypto functions while json, hashes, Cipher, ... are swapped and changed
    "keywords",   # calls through PyObject_Call with a keyword dict another thread changes
    "all",        # every function and every change at once
])
def test_results_stay_right_while_other_threads_change_what_calls_read(groups):
    proc, report = stress(groups)
    # a thread that died shows as idle, with its traceback on stderr
    assert (report["wrong"], report["idle"]) == ([], []), proc.stderr[-3000:]
    assert proc.returncode == 0, proc.stderr[-3000:]
