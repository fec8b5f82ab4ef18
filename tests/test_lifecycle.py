"""Where Python code runs, or the interpreter ends, while the module is in the middle of a step."""
import os
import shutil
import sys

import pytest

import tarnwell
from conftest import FREE_THREADED, build_variant, run_python


# A daemon thread parked on one of 3.13t's locks when the interpreter ends can be handed the lock
# and then be stopped for good as it wakes, before it lets go; the exit then waits for it forever.
# Busy daemon threads take such locks all the time (the type lock, each object's own), so this
# holds for whatever code they run, plain Python too.
@pytest.mark.skipif(FREE_THREADED and sys.version_info[:2] == (3, 13),
                    reason="3.13t's exit can wait forever on a lock held by a daemon thread it"
                           " stopped, whatever that thread runs")
def test_daemon_threads_inside_calls_at_exit():
    # From 3.11 to 3.13.0 the interpreter ends such a thread with pthread_exit when it asks for
    # the GIL after finalisation began, which unwinds its stack through the module's frames.
    code = """
        import threading, time, fractions, tarnwell
        def loop():
            while True:
                tarnwell.display_time(fractions.Fraction(90061, 7), None)
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.1)
    """
    # Threads ended that way leave whatever their stacks held, which a leak checker reports.
    env = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
    for _ in range(5):
        proc = run_python(code, "-W", "ignore", check=False, env=env)
        assert (proc.returncode, proc.stderr) == (0, "")


@pytest.fixture(scope="module")
def mismatched_build(tmp_path_factory):
    minor = 8 if str(sys.version_info.minor)[0] != "8" else 9
    return str(build_variant(tmp_path_factory.mktemp("mismatch"), minor))


def test_a_second_execution_from_the_version_warning_is_refused(mismatched_build):
    proc = run_python("""
        import sys, warnings, importlib.util
        sys.path.insert(0, %r)
        held = {}
        def show(message, category, *args, **kwargs):
            if category is RuntimeWarning and not held:
                spec = importlib.util.find_spec("tarnwell")
                held["m"] = importlib.util.module_from_spec(spec)
                spec.loader.exec_module(held["m"])
        warnings.showwarning = show
        warnings.simplefilter("always", RuntimeWarning)
        try:
            import tarnwell
        except RuntimeError as exc:
            print(exc)
        import tarnwell
        print(tarnwell is held["m"], tarnwell._backend is held["m"]._backend)
        print(tarnwell.display_time(61))
    """ % mismatched_build)
    assert proc.stdout.splitlines() == [
        "Module 'tarnwell' has already been imported. Re-initialisation is not supported.",
        "True True",
        "1 minute, 1 second",
    ]


def test_a_failed_load_under_a_package_name_leaves_no_registry_entry(tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(tarnwell.__file__, str(package))
    proc = run_python("""
        import sys
        sys.path.insert(0, %r)
        sys.modules["cryptography"] = None
        try:
            import pkg.tarnwell
        except ImportError:
            print("failed", "tarnwell" in sys.modules, "pkg.tarnwell" in sys.modules)
        del sys.modules["cryptography"]
        import pkg.tarnwell
        import tarnwell
        print(tarnwell is pkg.tarnwell, tarnwell.display_time(61))
    """ % str(tmp_path))
    assert proc.stdout.splitlines() == ["failed False False", "True 1 minute, 1 second"]


# A key in sys.modules that hashes like "tarnwell" and raises at the comparison numbered
# `fail_at`: the first is the load's look for its own entry, the second its store of it.
REGISTRY_KEY = """
class Key:
    def __init__(self, fail_at):
        self.fail_at, self.compared = fail_at, 0
    def __hash__(self):
        return hash("tarnwell")
    def __eq__(self, other):
        self.compared += 1
        if self.compared == self.fail_at:
            raise LookupError("compared")
        return False
"""


@pytest.mark.parametrize("case, expected", [
    # Whoever takes the name meanwhile keeps it: the failed load takes out only its own entry.
    ("replaced", "ImportError blocked 1 'another' False"),
    # Nor does a spec that cannot say whether its module is initialising keep the entry there.
    ("spec", "ImportError blocked 1 'none' False"),
    ("compared 1", "LookupError compared 1 'none' False"),
    ("compared 2", "LookupError compared 1 'none' False"),
])
def test_a_failed_load_under_a_package_name_and_the_registry_entry(tmp_path, case, expected):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(tarnwell.__file__, str(package))
    proc = run_python(REGISTRY_KEY + """
import sys, traceback
sys.path.insert(0, %r)
case = %r

class Spec:
    @property
    def _initializing(self):
        raise LookupError("asked")

class Block:
    def find_spec(self, name, path=None, target=None):
        if name == "cryptography":
            if case == "replaced":
                sys.modules["tarnwell"] = "another"
            else:
                sys.modules["tarnwell"].__spec__ = Spec()
            raise ImportError("blocked")

if case in ("replaced", "spec"):
    sys.meta_path.insert(0, Block())
    undo = lambda: sys.meta_path.pop(0)
else:
    key = Key(int(case.split()[1]))
    sys.modules[key] = None
    undo = lambda: sys.modules.pop(key)
try:
    import pkg.tarnwell
except Exception as exc:
    undo()
    entries = [f.name for f in traceback.extract_tb(exc.__traceback__)]
    print(type(exc).__name__, exc, entries.count("init tarnwell"),
          repr(sys.modules.pop("tarnwell", "none")), "pkg.tarnwell" in sys.modules)
import pkg.tarnwell
import tarnwell
print(tarnwell is pkg.tarnwell, tarnwell.display_time(61))
""" % (str(tmp_path), case))
    assert proc.stdout.splitlines() == [expected, "True 1 minute, 1 second"]
