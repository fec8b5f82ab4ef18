"""How the module loads: once per process, into one interpreter, with its namespace."""
import importlib.util
import json
import shutil
import subprocess
import sys

import pytest

import tarnwell
from conftest import build_variant, module_entries, run_python



def test_namespace_holds_exactly_the_module_globals():
    assert set(vars(tarnwell)) == {
        "__name__", "__doc__", "__loader__", "__file__", "__package__", "__spec__",
        "__builtins__", "json", "default_backend", "hashes", "Cipher", "algorithms", "modes",
        "_backend", "intervals", "display_time", "get_password_hash", "gen_auth_token",
        "decrypt_auth_token", "__test__",
    }
    import builtins
    import json
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers import modes

    assert tarnwell.__builtins__ is builtins
    assert tarnwell.json is json and tarnwell.hashes is hashes and tarnwell.modes is modes
    assert tarnwell.__doc__ is None
    assert tarnwell.__test__ == {}
    assert tarnwell.__file__ == tarnwell.__spec__.origin
    assert tarnwell.__loader__ is tarnwell.__spec__.loader
    assert tarnwell.__package__ == ""
    assert type(tarnwell.intervals) is tuple


@pytest.mark.parametrize("name", ["display_time", "get_password_hash", "gen_auth_token",
                                  "decrypt_auth_token"])
def test_functions_are_plain_builtins(name):
    function = getattr(tarnwell, name)
    assert type(function) is type(len)
    assert function.__name__ == name
    assert function.__module__ == "tarnwell"
    assert function.__doc__ is None
    assert function.__self__ is None


def test_reimport_and_reload_give_the_same_module(namespace):
    import importlib

    backend = tarnwell._backend
    before = dict(vars(tarnwell))
    tarnwell.intervals = (("hours", 3600),)
    tarnwell.__test__["kept"] = True
    try:
        del sys.modules["tarnwell"]
        try:
            again = importlib.import_module("tarnwell")
        finally:
            sys.modules["tarnwell"] = tarnwell
        assert again is tarnwell
        assert importlib.reload(tarnwell) is tarnwell
        assert tarnwell._backend is backend
        # the loaded module comes back as it was left: nothing made again, the rebinding kept
        # (the import system sets __spec__, __loader__ and the like again for each import)
        for name, value in before.items():
            if name not in ("intervals", "__spec__", "__loader__", "__file__", "__package__"):
                assert vars(tarnwell)[name] is value, name
        assert set(vars(tarnwell)) == set(before)
        assert tarnwell.intervals == (("hours", 3600),)
        assert tarnwell.__test__ == {"kept": True}
        assert tarnwell.display_time(7200) == "2 hours"
    finally:
        before["__test__"].pop("kept", None)


def test_reimport_frees_what_the_previous_import_allocated():
    # Each import of the loaded module makes the interpreter allocate a fresh (empty) module
    # state after forgetting the old one; the old one must not be left behind.
    import importlib

    def reimport(times):
        for _ in range(times):
            del sys.modules["tarnwell"]
            try:
                assert importlib.import_module("tarnwell") is tarnwell
            finally:
                sys.modules["tarnwell"] = tarnwell

    reimport(10)
    blocks = sys.getallocatedblocks()
    reimport(2000)
    assert sys.getallocatedblocks() - blocks < 1000


def test_module_imported_under_another_name(tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / "__init__.py").write_text("")
    shutil.copy(tarnwell.__file__, str(package))
    run_python("""
        import sys
        sys.path.insert(0, %r)
        import pkg.tarnwell as module
        assert module.__name__ == "pkg.tarnwell" and module.__package__ == "pkg"
        assert module.display_time.__module__ == "tarnwell"
        # registered under its own name too, as the same module
        assert sys.modules["tarnwell"] is module is sys.modules["pkg.tarnwell"]
    """ % str(tmp_path))


def test_second_module_object_is_refused_and_the_first_stays():
    run_python("""
        import importlib.util, sys
        spec = importlib.util.find_spec("tarnwell")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        assert first is not second
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as exc:
            assert str(exc) == ("Module 'tarnwell' has already been imported. "
                                "Re-initialisation is not supported."), exc
        else:
            raise AssertionError("second module executed")
        import tarnwell
        assert tarnwell is first and sys.modules["tarnwell"] is first
        assert importlib.util.module_from_spec(spec) is first
        assert tarnwell.display_time(60) == "1 minute"
    """)


REFUSED = ("Interpreter change detected - this module can only be loaded into one "
           "interpreter per process.")
TRY_IMPORT = """
try:
    import tarnwell
    result = "loaded"
except ImportError as exc:
    result = str(exc)
"""


# The C API test module is optional in some installs (the Windows installer's test suite).
@pytest.mark.skipif(importlib.util.find_spec("_testcapi") is None,
                    reason="needs _testcapi for a sub-interpreter; this interpreter has none")
@pytest.mark.parametrize("order", [("main", "sub"), ("sub", "main")])
def test_second_interpreter_is_refused(tmp_path, order):
    out = str(tmp_path / "out")
    in_sub = TRY_IMPORT + "open(%r, 'w').write(result)\n" % out
    script = tmp_path / "script.py"
    script.write_text(
        "import _testcapi\n"
        "for where in %r:\n" % (order,)
        + "    if where == 'sub':\n"
        "        _testcapi.run_in_subinterp(%r)\n" % in_sub
        + "        print(open(%r).read())\n" % out
        + "    else:\n"
        + "".join("        " + line + "\n" for line in TRY_IMPORT.strip().splitlines())
        + "        print(result)\n")
    proc = subprocess.run([sys.executable, str(script)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert proc.stdout.splitlines() == ["loaded", REFUSED], proc.stderr


def test_failed_load_reports_and_can_be_retried():
    proc = run_python("""
        import sys, traceback

        class Block:
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] == "cryptography":
                    raise ImportError("cryptography is blocked")

        sys.meta_path.insert(0, Block())
        try:
            import tarnwell
        except ImportError as exc:
            print(str(exc))
            print([f.name for f in traceback.extract_tb(exc.__traceback__)])
        else:
            raise AssertionError("import succeeded")
        assert "tarnwell" not in sys.modules
        del sys.meta_path[0]
        import tarnwell
        print(tarnwell.display_time(3600), tarnwell.__test__)
    """)
    lines = proc.stdout.splitlines()
    assert lines[0] == "cryptography is blocked"
    assert eval(lines[1]).count("init tarnwell") == 1
    assert lines[2] == "1 hour {}"


@pytest.mark.parametrize("blocked", ["builtins", "json"])
def test_a_failed_load_leaves_the_entry_it_did_not_make(blocked):
    # importlib's recipe for loading a module by hand puts it into sys.modules before executing
    # it; a load that fails takes out only an entry of its own making, not that one, even after
    # a failed load that took out its own. The load fails at its first step when builtins
    # cannot be imported, and after it registered itself when json cannot.
    proc = run_python("""
        import importlib.util, json, sys
        spec = importlib.util.find_spec("tarnwell")
        kept, sys.modules[%(blocked)r] = sys.modules[%(blocked)r], None
        for registered in (False, True):
            module = importlib.util.module_from_spec(spec)
            if registered:
                sys.modules["tarnwell"] = module
            try:
                spec.loader.exec_module(module)
            except ImportError as exc:
                print(exc)
            print(sys.modules.get("tarnwell") is module)
        sys.modules[%(blocked)r] = kept
        del sys.modules["tarnwell"]
        import tarnwell
        print(tarnwell is not module, tarnwell.display_time(61))
    """ % {"blocked": blocked})
    halted = "import of %s halted; None in sys.modules" % blocked
    assert proc.stdout.splitlines() == [halted, "False", halted, "True",
                                        "True 1 minute, 1 second"]


def test_a_key_of_sys_modules_that_raises_fails_the_load_where_it_registers():
    # A key that hashes like "tarnwell" is compared with it when the load looks the name up in
    # sys.modules, and again when it stores the module there. Whichever comparison raises, the
    # load fails with that error, reported by that step (before the one that imports json), and
    # registers nothing.
    proc = run_python("""
        import importlib.util, json, sys, traceback

        def entry_lines(exc):
            return [frame.f_lineno for frame, _ in traceback.walk_tb(exc.__traceback__)
                    if frame.f_code.co_name == "init tarnwell"]

        class Key:
            def __init__(self, raising_at):
                self.compared, self.raising_at = 0, raising_at

            def __hash__(self):
                return hash("tarnwell")

            def __eq__(self, other):
                self.compared += 1
                if self.compared == self.raising_at:
                    raise LookupError("comparison %d" % self.compared)
                return False

        spec = importlib.util.find_spec("tarnwell")
        for raising_at in (1, 2):
            key = Key(raising_at)
            sys.modules[key] = None
            try:
                spec.loader.exec_module(importlib.util.module_from_spec(spec))
            except LookupError as exc:
                print(exc, entry_lines(exc), "tarnwell" in sys.modules)
            del sys.modules[key]
        sys.modules["json"] = None
        try:
            spec.loader.exec_module(importlib.util.module_from_spec(spec))
        except ImportError as exc:
            print(entry_lines(exc))
        sys.modules["json"] = json
        import tarnwell
        print(tarnwell.display_time(61))
    """)
    lookup, store, json_step, loaded = proc.stdout.splitlines()
    line = lookup[len("comparison 1 "):-len(" False")]
    assert lookup == "comparison 1 %s False" % line and len(eval(line)) == 1
    assert store == "comparison 2 %s False" % line
    assert eval(line)[0] < eval(json_step)[0]
    assert loaded == "1 minute, 1 second"


@pytest.fixture
def fake_cryptography(tmp_path):
    """Writes a stand-in `cryptography` package under tmp_path and returns the directory to put
    on sys.path; the keyword arguments replace the text of its modules."""
    def make(backends="def default_backend():\n    return 'fake'\n",
             ciphers="Cipher = algorithms = modes = None\n"):
        files = {
            "__init__.py": "",
            "hazmat/__init__.py": "",
            "hazmat/backends/__init__.py": backends,
            "hazmat/primitives/__init__.py": "",
            "hazmat/primitives/hashes.py": "",
            "hazmat/primitives/ciphers/__init__.py": ciphers,
        }
        for name, text in files.items():
            path = tmp_path / "cryptography" / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return str(tmp_path)
    return make


def test_missing_name_in_from_import(fake_cryptography):
    proc = run_python("""
        import sys, traceback
        sys.path.insert(0, %r)
        try:
            import tarnwell
        except ImportError as exc:
            print(str(exc))
            print([f.name for f in traceback.extract_tb(exc.__traceback__)])
    """ % fake_cryptography(ciphers="Cipher = algorithms = None\n"))
    lines = proc.stdout.splitlines()
    assert lines[0] == "cannot import name modes"
    assert eval(lines[1]).count("init tarnwell") == 1


def test_error_from_default_backend_fails_the_load(fake_cryptography):
    proc = run_python("""
        import sys, traceback
        sys.path.insert(0, %r)
        try:
            import tarnwell
        except OSError as exc:
            print(exc, [f.name for f in traceback.extract_tb(exc.__traceback__)].count("init tarnwell"))
    """ % fake_cryptography(backends="def default_backend():\n    raise OSError('no backend')\n"))
    assert proc.stdout.splitlines() == ["no backend 1"]


# --- the version check ---------------------------------------------------------------------

IMPORT_RECORDING_WARNINGS = """
    import sys, warnings
    sys.path.insert(0, sys.argv[1])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", RuntimeWarning)
        import tarnwell
    assert tarnwell.__file__.startswith(sys.argv[1])
    for w in caught:
        if w.category is RuntimeWarning:
            print(w.message)
    print(tarnwell.display_time(61))
"""


def import_variant(directory, *options):
    return subprocess.run(
        [sys.executable, *options, "-c", __import__("textwrap").dedent(IMPORT_RECORDING_WARNINGS),
         str(directory)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)


@pytest.fixture(scope="module")
def mismatched_build(tmp_path_factory):
    # A minor version whose first digit differs from the running one's.
    minor = 8 if str(sys.version_info.minor)[0] != "8" else 9
    return minor, build_variant(tmp_path_factory.mktemp("mismatch"), minor)


def test_version_mismatch_warns_and_loads(mismatched_build):
    minor, directory = mismatched_build
    proc = import_variant(directory)
    running = sys.version[:3]
    assert proc.stdout.splitlines() == [
        "compiletime version 3.%d of module 'tarnwell' does not match runtime version %s"
        % (minor, running),
        "1 minute, 1 second",
    ], proc.stderr


def test_version_mismatch_as_error_fails_the_load(mismatched_build):
    _, directory = mismatched_build
    proc = run_python("""
        import sys, traceback
        sys.path.insert(0, %r)
        try:
            import tarnwell
        except RuntimeWarning as exc:
            print(type(exc).__name__, [f.name for f in traceback.extract_tb(exc.__traceback__)])
        assert "tarnwell" not in sys.modules
    """ % str(directory), "-W", "error::RuntimeWarning")
    kind, entries = proc.stdout.split(" ", 1)
    assert kind == "RuntimeWarning"
    assert "init tarnwell" not in eval(entries)


def test_version_check_reads_one_digit_of_the_minor(tmp_path):
    # The built-for text is cut to three characters: "3.70" reads as "3.7", and "3.1" is
    # what every 3.1x reads as, so these builds load silently even under -W error.
    minor = sys.version_info.minor
    lookalike = 1 if minor >= 10 else minor * 10
    proc = import_variant(build_variant(tmp_path, lookalike))
    assert proc.stdout.splitlines() == ["1 minute, 1 second"], proc.stderr


def test_version_mismatch_in_the_major_digit_warns(tmp_path):
    minor = sys.version_info.minor
    proc = import_variant(build_variant(tmp_path, minor, major=4))
    assert proc.stdout.splitlines() == [
        "compiletime version 4.%s of module 'tarnwell' does not match runtime version %s"
        % (str(minor)[0], sys.version[:3]),
        "1 minute, 1 second",
    ], proc.stderr


# --- the create step given a spec by hand --------------------------------------------------

CREATE_FROM_SPEC = """
    import _imp, json, sys
    import importlib.util

    origin = importlib.util.find_spec("tarnwell").origin
    reads = {}

    class Read:
        # The interpreter reads `name` and `origin` of the spec itself before the create step
        # does; a change is made at the last read, the create step's own.
        def __init__(self, name, value, last=None, then=None):
            self.name, self.value, self.last, self.then = name, value, last, then
        def __get__(self, spec, owner):
            reads[self.name] = reads.get(self.name, 0) + 1
            if reads[self.name] == self.last:
                if isinstance(self.then, Exception):
                    raise self.then
                return self.then
            return self.value

    DEFAULTS = {"name": "tarnwell", "loader": "the loader", "origin": origin,
                "parent": "the parent", "submodule_search_locations": ["a path"]}

    def spec_with(changes, last):
        namespace = {}
        for key, value in DEFAULTS.items():
            change = changes.get(key, "same")
            if change == "missing":
                change = AttributeError(key)
            elif change == "raises":
                change = LookupError(key)
            namespace[key] = Read(key, value, last.get(key) if change != "same" else None,
                                  change)
        return type("Spec", (), namespace)()

    _imp.create_dynamic(spec_with({}, {}))
    last = dict(reads)
    results = []
    for changes in json.loads(%r):
        reads.clear()
        try:
            module = _imp.create_dynamic(spec_with(changes, last))
        except Exception as exc:
            results.append([type(exc).__name__, str(exc)])
            continue
        results.append({name: repr(getattr(module, name, "missing"))
                        for name in ("__name__", "__loader__", "__file__", "__package__",
                                     "__path__")})
    print(json.dumps(results))
"""

# What each spec makes: the attribute copied, None where the spec has none (`__loader__`,
# `__package__`) or nothing at all (`__file__`, and `__path__`, which a spec's None skips too).
CREATED = [
    ({}, {}),
    ({"loader": "missing"}, {"__loader__": "None"}),
    ({"loader": None}, {"__loader__": "None"}),
    ({"origin": "missing"}, {"__file__": "'missing'"}),
    ({"origin": None}, {"__file__": "None"}),
    ({"parent": "missing"}, {"__package__": "None"}),
    ({"parent": ""}, {"__package__": "''"}),
    ({"submodule_search_locations": "missing"}, {"__path__": "'missing'"}),
    ({"submodule_search_locations": None}, {"__path__": "'missing'"}),
    ({"submodule_search_locations": []}, {"__path__": "[]"}),
    ({"name": "missing"}, ["AttributeError", "name"]),
    ({"loader": "raises"}, ["LookupError", "loader"]),
    ({"origin": "raises"}, ["LookupError", "origin"]),
    ({"parent": "raises"}, ["LookupError", "parent"]),
    ({"submodule_search_locations": "raises"}, ["LookupError", "submodule_search_locations"]),
]


def test_create_step_copies_what_the_spec_has():
    import json

    proc = run_python(CREATE_FROM_SPEC % json.dumps([changes for changes, _ in CREATED]))
    results = json.loads(proc.stdout)
    assert len(results) == len(CREATED)
    origin = repr(importlib.util.find_spec("tarnwell").origin)
    for (changes, expected), got in zip(CREATED, results):
        if isinstance(expected, list):
            assert got == expected, changes
            continue
        want = {"__name__": "'tarnwell'", "__loader__": "'the loader'", "__file__": origin,
                "__package__": "'the parent'", "__path__": "['a path']"}
        want.update(expected)
        assert got == want, changes


# --- the execute step ----------------------------------------------------------------------

def test_version_warning_with_a_two_digit_minor_and_where_it_points(tmp_path):
    # A two-digit minor is cut to its first digit in the text too. The warning points at the
    # import system's frame that ran the execute step, as a warning from C at stack level 1.
    running_digit = str(sys.version_info.minor)[0]
    minor = 27 if running_digit != "2" else 37
    directory = build_variant(tmp_path, minor)
    proc = run_python("""
        import dis, sys, warnings
        import importlib._bootstrap as bootstrap
        sys.path.insert(0, %r)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", RuntimeWarning)
            import tarnwell
        code = bootstrap._call_with_frames_removed.__code__
        lines = {line for _, line in dis.findlinestarts(code)}
        for w in caught:
            if w.category is RuntimeWarning:
                print(w.message)
                # 3.7 names the frozen module by the file importlib gives it
                print(w.lineno in lines,
                      w.filename in (code.co_filename, getattr(bootstrap, "__file__", None)))
    """ % str(directory))
    assert proc.stdout.splitlines() == [
        "compiletime version 3.%s of module 'tarnwell' does not match runtime version %s"
        % (str(minor)[0], sys.version[:3]), "True True"]


def test_load_without_builtins_in_sys_modules():
    # The load imports builtins as `import builtins` would: a module the import system makes
    # again (the interpreter's own, in a module of its own). cryptography is imported first, as
    # its imports fail on 3.7 once the interpreter has remade builtins.
    proc = run_python("""
        import sys
        import cryptography.hazmat.backends, cryptography.hazmat.primitives.ciphers
        cryptography.hazmat.backends.default_backend()
        del sys.modules["builtins"]
        import tarnwell
        print(tarnwell.__builtins__ is sys.modules["builtins"], tarnwell.display_time(61))
        del tarnwell.intervals
        try:
            tarnwell.display_time(1)
        except NameError as exc:
            print(exc)
    """)
    assert proc.stdout.splitlines() == ["True 1 minute, 1 second",
                                        "name 'intervals' is not defined"]


# A load whose failure is printed as its type, text, "init tarnwell" entries and whether the
# module stayed in sys.modules; %s is what a load that succeeds prints.
TRY_LOAD = """
    try:
        import tarnwell
    except Exception as exc:
        entries = [f.name for f in traceback.extract_tb(exc.__traceback__)]
        print(json.dumps([type(exc).__name__, str(exc), entries.count("init tarnwell"),
                          "tarnwell" in sys.modules]))
    else:
        print(json.dumps(%s))
"""

LOAD_ONCE_FAILING = """
    import builtins, json, linecache, sys, tokenize, traceback
    sys.path.insert(0, %r)
    blocked = %r

    class Block:
        # fails the import of one module, once
        def find_spec(self, name, path=None, target=None):
            if name == blocked and not getattr(builtins, "blocked", False):
                builtins.blocked = True
                raise ImportError("blocked " + name)

    for name in [blocked, "json"]:
        sys.modules.pop(name, None)
    sys.meta_path.insert(0, Block())
""" + TRY_LOAD % '"loaded"' + """    import tarnwell
    print(json.dumps([tarnwell.display_time(3601), tarnwell._backend,
                      sorted(name for name in vars(tarnwell) if not name.startswith("__"))]))
"""

GLOBALS = ["Cipher", "_backend", "algorithms", "decrypt_auth_token", "default_backend",
           "display_time", "gen_auth_token", "get_password_hash", "hashes", "intervals",
           "json", "modes"]


# builtins is imported (after sys.modules forgot it) before the others; the traceback module
# is imported first, as its imports fail on 3.7 once the import system has remade builtins.
@pytest.mark.parametrize("blocked", ["builtins", "json", "cryptography.hazmat.backends",
                                     "cryptography.hazmat.primitives.hashes",
                                     "cryptography.hazmat.primitives.ciphers"])
def test_a_failed_import_after_others_succeeded(fake_cryptography, blocked):
    import json

    proc = run_python(LOAD_ONCE_FAILING % (fake_cryptography(), blocked))
    first, second = [json.loads(line) for line in proc.stdout.splitlines()]
    assert first == ["ImportError", "blocked " + blocked, 1, False]
    assert second == ["1 hour, 1 second", "fake", GLOBALS]


# Each import of the load made to fail, in the load's order: the module itself (None in
# sys.modules), or a name that it lacks (an empty module in its place, which only a module
# imported before the load can be). The load then fails with the import's own error, its one
# "init tarnwell" entry at that import's line, and a load after it succeeds.
IMPORT_FAILURES = [
    ("json", None),
    ("cryptography.hazmat.backends", None),
    ("cryptography.hazmat.backends", "default_backend"),
    ("cryptography.hazmat.primitives", None),
    ("cryptography.hazmat.primitives", "hashes"),
    ("cryptography.hazmat.primitives.ciphers", None),
    ("cryptography.hazmat.primitives.ciphers", "Cipher"),
]

LOAD_WITH_AN_IMPORT_FAILING = """
    import json, sys, traceback, types
    sys.path.insert(0, %r)
    inside, failures = %r, json.loads(%r)

    def forget():
        # what the load imports, so that it imports all of it itself
        for name in list(sys.modules):
            if name == "json" or name.split(".")[0] == "cryptography":
                del sys.modules[name]

    if not inside:
        import cryptography.hazmat.backends, cryptography.hazmat.primitives.hashes
        import cryptography.hazmat.primitives.ciphers
    results = []
    for module, name in failures:
        if inside:
            forget()
        kept = sys.modules.get(module)
        sys.modules[module] = types.ModuleType(module) if name else None
        try:
            import tarnwell
        except Exception as exc:
            lines = [f.lineno for f in traceback.extract_tb(exc.__traceback__)
                     if f.name == "init tarnwell"]
            results.append([type(exc).__name__, str(exc), lines, "tarnwell" in sys.modules])
        else:
            results.append("loaded")
        if kept is None:
            del sys.modules[module]
        else:
            sys.modules[module] = kept
    import tarnwell
    results.append([tarnwell.display_time(3601), tarnwell._backend])
    print(json.dumps(results))
"""


def test_a_failed_import_fails_the_load_at_its_line(fake_cryptography):
    import json

    directory = fake_cryptography()
    lines = {}
    for inside in (True, False):
        failures = [f for f in IMPORT_FAILURES if not (inside and f[1])]
        proc = run_python(LOAD_WITH_AN_IMPORT_FAILING % (directory, inside, json.dumps(failures)))
        results = json.loads(proc.stdout)
        assert results.pop() == ["1 hour, 1 second", "fake"]
        for (module, name), result in zip(failures, results):
            if name:
                expected = ["ImportError", "cannot import name " + name]
            else:
                expected = ["ModuleNotFoundError", "import of %s halted; None in sys.modules"
                            % module]
            assert result != "loaded", (module, name, inside)
            kind, text, entries, registered = result
            assert [kind, text, len(entries), registered] == expected + [1, False], \
                (module, name, inside)
            lines.setdefault(module, set()).update(entries)
    # each import fails at a line of its own, the same whether its module was imported before
    # the load or in it, and the lines come in the load's order
    modules = list(dict.fromkeys(module for module, _ in IMPORT_FAILURES))
    assert all(len(lines[module]) == 1 for module in modules), lines
    order = [min(lines[module]) for module in modules]
    assert order == sorted(set(order)), order


# The fake ciphers module, run while the module loads, takes `default_backend` out of the
# half-made namespace; the load then looks it up in builtins, whose __getattr__ is set here.
DELETING_CIPHERS = """
import builtins, sys
Cipher = algorithms = modes = None
del vars(sys.modules["tarnwell"])["default_backend"]
%s
"""


@pytest.mark.parametrize("getattr_code, expected", [
    ("", ["NameError", "name 'default_backend' is not defined", 1, False]),
    ("def __getattr__(name):\n    raise (LookupError if name == 'default_backend' else\n"
     "           AttributeError)(name)\nbuiltins.__getattr__ = __getattr__",
     ["LookupError", "default_backend", 1, False]),
    ("def __getattr__(name):\n    raise AttributeError(name)\n"
     "builtins.__getattr__ = __getattr__",
     ["NameError", "name 'default_backend' is not defined", 1, False]),
    ("def __getattr__(name):\n    if name != 'default_backend':\n"
     "        raise AttributeError(name)\n"
     "    return lambda: 'from builtins'\nbuiltins.__getattr__ = __getattr__", "from builtins"),
])
def test_a_module_global_deleted_during_the_load(fake_cryptography, getattr_code, expected):
    import json

    directory = fake_cryptography(ciphers=DELETING_CIPHERS % getattr_code)
    proc = run_python("""
    import json, sys, traceback
    sys.path.insert(0, %r)
    """ % directory + TRY_LOAD % "tarnwell._backend")
    assert json.loads(proc.stdout) == expected


def test_an_imported_name_whose_lookup_raises_other_than_attribute_error(fake_cryptography):
    # `from ... import modes` passes on what the module's __getattr__ raises, as Python's does,
    # and turns only AttributeError into ImportError. Without __path__ the module is a plain
    # one, whose names the import system does not ask for before the load reads them.
    ciphers = ("del __path__\nCipher = algorithms = None\n"
               "def __getattr__(name):\n"
               "    raise (AttributeError if name.startswith('__') else LookupError)(name)\n")
    proc = run_python("""
    import json, sys, traceback
    sys.path.insert(0, %r)
    """ % fake_cryptography(ciphers=ciphers) + TRY_LOAD % '"loaded"' + """
    try:
        from cryptography.hazmat.primitives.ciphers import modes
    except LookupError as exc:
        print(json.dumps(["Python", str(exc)]))
    """)
    assert [json.loads(line) for line in proc.stdout.splitlines()] == [
        ["LookupError", "modes", 1, False], ["Python", "modes"]]


# The fake ciphers module, run while the module loads, puts a key in the half-made namespace
# that hashes like a name the load stores after it and raises when the store compares the two.
PLANTING_CIPHERS = """
import sys
Cipher = algorithms = modes = None
class Key:
    def __hash__(self):
        return hash(%r)
    def __eq__(self, other):
        raise LookupError("compared with " + other)
vars(sys.modules["tarnwell"])[Key()] = None
"""


@pytest.mark.parametrize("name", ["Cipher", "_backend", "intervals", "display_time", "__test__"])
def test_a_store_into_the_namespace_that_raises_during_the_load(fake_cryptography, name):
    # The load fails with the store's error and can be retried; the ciphers module has run by
    # then, so the retry finds it loaded and stores into a namespace of its own.
    proc = run_python("""
    import json, sys, traceback
    sys.path.insert(0, %r)
    """ % fake_cryptography(ciphers=PLANTING_CIPHERS % name) + TRY_LOAD % '"loaded"' + """
    import tarnwell
    print(json.dumps(tarnwell.display_time(3601)))
    """)
    assert [json.loads(line) for line in proc.stdout.splitlines()] == [
        ["LookupError", "compared with " + name, 1, False], "1 hour, 1 second"]


# `dumps` put into ModuleType's own dict (Python code reaches a built-in type's dict through
# gc) before the load, as a data descriptor, which wins over a module's dict: json.dumps as the
# module calls it comes from it, every other module keeps its own. Asked of the type itself, it
# raises or not.
TYPE_ATTRIBUTE = """
    import gc, json, sys, traceback, types
    raising = %r

    class Dumps:
        def __get__(self, module, owner):
            if module is None:
                if raising:
                    raise LookupError("asked the type")
                return self
            if module is json:
                return dumps
            try:
                return vars(module)["dumps"]
            except KeyError:
                raise AttributeError("dumps") from None
        def __set__(self, module, value):
            vars(module)["dumps"] = value

    def dumps(value, **options):  # the module's call; the report's own goes to json's dumps
        if options == {"ensure_ascii": False}:
            return '"from the type"'
        return vars(json)["dumps"](value, **options)

    gc.get_referents(types.ModuleType.__dict__)[0]["dumps"] = Dumps()
    # The type lookup cache may hold an earlier miss (PyType_Modified, which would drop the
    # type's entries, refuses a built-in type in debug builds).
    getattr(sys, "_clear_internal_caches", getattr(sys, "_clear_type_cache", None))()
""" + TRY_LOAD % ("tarnwell.decrypt_auth_token(tarnwell.gen_auth_token({}, bytes(32), bytes(16)),"
                  " bytes(32), bytes(16)).rstrip().decode()")


@pytest.mark.parametrize("raising, expected", [
    (False, '"from the type"'),
    (True, ["LookupError", "asked the type", 1, False]),
])
def test_a_module_type_attribute_of_a_name_the_module_reads(raising, expected):
    assert json.loads(run_python(TYPE_ATTRIBUTE % raising).stdout) == expected
