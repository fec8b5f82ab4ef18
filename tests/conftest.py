import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import traceback

import pytest

import tarnwell

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "scripts"))
from compile_module import compile_module  # noqa: E402

FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

KEY = bytes(range(32))
IV = bytes(range(100, 116))


def outcome(function, *args, **kwargs):
    """What a call came to: ("ok", result) or (exception type, message)."""
    try:
        return "ok", function(*args, **kwargs)
    except Exception as exc:  # the tests compare whatever was raised
        return type(exc), str(exc)


def raised(function, *args, **kwargs):
    """The exception a call raises (failing the test if it returns)."""
    try:
        function(*args, **kwargs)
    except Exception as exc:
        return exc
    pytest.fail("%s returned instead of raising" % getattr(function, "__name__", function))


def module_entries(exc):
    """Names of the traceback entries that tarnwell added to an exception."""
    names = [frame.name for frame in traceback.extract_tb(exc.__traceback__)]
    return [name for name in names if name.startswith("tarnwell.") or name == "init tarnwell"]


def run_python(code, *options, check=True, env=None):
    """Runs code in a fresh interpreter (the same one the tests run on), with `env` added to
    the environment."""
    proc = subprocess.run(
        [sys.executable, *options, "-c", textwrap.dedent(code)],
        env=dict(os.environ, **env) if env else None,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        universal_newlines=True,
        timeout=120,
    )
    if check and proc.returncode != 0:
        pytest.fail("subprocess failed (%d):\n%s%s" % (proc.returncode, proc.stdout, proc.stderr))
    return proc


@pytest.fixture
def namespace():
    """The tarnwell module, with its namespace and builtins restored after the test."""
    import builtins

    saved = dict(vars(tarnwell))
    saved_builtins = set(vars(builtins))
    yield tarnwell
    vars(tarnwell).clear()
    vars(tarnwell).update(saved)
    for name in set(vars(builtins)) - saved_builtins:
        delattr(builtins, name)


def build_variant(directory, minor, major=3):
    """Builds the module into `directory` as if compiled against CPython <major>.<minor>."""
    compiler = shutil.which("g++") or shutil.which("clang++")
    if compiler is None or sys.platform == "win32":
        # the hand-made command line is the gcc/clang one; MSVC builds go through setup.py
        pytest.skip("no gcc-style C++ compiler for a variant of the module")
    # The coverage check counts what these builds run too (TARNWELL_VARIANT_FLAGS: --coverage).
    extra = shlex.split(os.environ.get("TARNWELL_VARIANT_FLAGS", ""))
    compile_module(directory, compiler, ["-O0", "-DTARNWELL_BUILT_FOR_MAJOR=%d" % major,
                                         "-DTARNWELL_BUILT_FOR_MINOR=%d" % minor, *extra])
    return directory
