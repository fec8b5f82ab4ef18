"""The README, the docs pages and the tour against the module: examples, tables and every
quoted message.

The README and the docs are what users go by, so what they show must be what the module does on
the interpreter and the cryptography release the tests run with. Sphinx's doctest builder runs
the docs' examples too (scripts/check-docs.sh), but on one CPython only.
"""
import array
import decimal
import doctest
import glob
import importlib.util
import inspect
import json
import os
import re
import subprocess
import sys
import textwrap
from decimal import Decimal
from fractions import Fraction

import pytest

import tarnwell
from conftest import IV, KEY, build_variant, run_python

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGES = {}
for path in ["README.md"] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md"))):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        PAGES[os.path.relpath(os.path.join(ROOT, path), ROOT).replace(os.sep, "/")] = f.read()
README = PAGES["README.md"]
# A fenced block and its language: "pycon" in the README, the "{doctest}" directive in the docs
# (whose options, lines such as ":hide:", come first). A directive's arguments follow its name.
FENCED = re.compile(r"^```(\S*)[^\n`]*\n(.*?)^```$", re.M | re.S)
EXAMPLES = ("pycon", "{doctest}")
# A quoted message: an exception or warning name, a colon and the text, in backquotes (which
# may wrap over lines in a paragraph).
MESSAGE = re.compile(r"^[A-Z][A-Za-z]*(?:Error|Warning): .+$")
CALLS = {name: getattr(tarnwell, name) for name in
         ("display_time", "get_password_hash", "gen_auth_token", "decrypt_auth_token")}


def blocks(page, languages):
    """(line, text) of each fenced block of a page in one of the languages."""
    text = PAGES[page]
    return [(text[:m.start()].count("\n") + 1, re.sub(r"\A(:\w+:.*\n)+", "", m.group(2)))
            for m in FENCED.finditer(text) if m.group(1) in languages]


def quoted_messages():
    spans = (" ".join(span.split()) for text in PAGES.values()
             for span in re.findall(r"`([^`]+)`", FENCED.sub("", text)))
    return {span for span in spans if MESSAGE.match(span)}


def tables(header):
    """The rows, as lists of cells, of every table with that header in the README or the docs."""
    rows = []
    for text in PAGES.values():
        inside = False
        for line in text.splitlines():
            cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
            if not line.startswith("|"):
                inside = False
            elif cells == header:
                inside = True
            elif inside and not set(line) <= set("|- "):
                rows.append(cells)
    assert rows, "no table headed %s" % header
    return rows


def code_spans(cell):
    return re.findall(r"`([^`]+)`", cell)


def said(function, *args, **kwargs):
    """What a call raised, as the interpreter prints it on the last line of a traceback."""
    try:
        function(*args, **kwargs)
    except Exception as exc:
        return "%s: %s" % (type(exc).__name__, exc)
    return "no error"


def installed_with_metadata():
    # The suite also runs against builds put on sys.path, which carry no package metadata, and
    # on 3.7, which has no importlib.metadata.
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:
        return False
    try:
        version("tarnwell")
    except PackageNotFoundError:
        return False
    return True


@pytest.mark.parametrize("page", [page for page in PAGES if blocks(page, EXAMPLES)])
def test_examples(page, namespace):
    # The blocks of a page are one session: later ones use earlier names. The namespace fixture
    # gives the next page the module globals that this one rebinds back.
    globs = {}
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report = []
    for line, text in blocks(page, EXAMPLES):
        if "importlib.metadata" in text and not installed_with_metadata():
            continue
        test = doctest.DocTestParser().get_doctest(text, globs, page, page, line)
        runner.run(test, out=report.append, clear_globs=False)
        globs = test.globs
    assert runner.failures == 0 and runner.tries > 0, "".join(report)


def test_tour_prints_what_the_docs_show():
    (_, shown), = blocks("docs/getting-started.md", ("text",))
    # -W error: on 3.7 and 3.8 the tour must also keep cryptography's deprecation warning out.
    tour = os.path.join(ROOT, "examples", "tour.py")
    proc = subprocess.run([sys.executable, "-W", "error", tour], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, encoding="utf-8", timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == shown


def test_result_table():
    names = dict(CALLS, Decimal=Decimal, Fraction=Fraction)
    for call_cell, result_cell in tables(["call", "result"]):
        expected = eval(code_spans(result_cell)[0])
        for call in code_spans(call_cell):
            assert eval(call, dict(names)) == expected, call


def test_binding_error_table():
    names = dict(CALLS, key=KEY, iv=IV)
    for call_cell, message_cell in tables(["call", "message"]):
        call, = code_spans(call_cell)
        assert said(eval, call, dict(names)) == "TypeError: " + code_spans(message_cell)[0], call


def test_readme_stands_alone():
    # The README is also the package's long description, shown where no file beside it and no
    # docs page can be reached: its links are absolute, and pages are named in words.
    prose = FENCED.sub("", README)
    targets = (re.findall(r"\]\(([^)]*)\)", prose)
               + re.findall(r"""(?:src|href)=["']([^"']*)""", prose))
    assert [t for t in targets if not t.startswith("https://")] == []
    # The benchmark command rewrites what stands between these two lines.
    start, end = "<!-- performance:start -->\n", "<!-- performance:end -->\n"
    assert README.count(start) == README.count(end) == 1
    assert README.index(start) < README.index(end)
    # A landing page: the reference lives in the docs.
    assert len(README.encode("utf-8")) <= 10 * 1024


def test_buffer_types():
    # The three types work as key, IV and token; a view that is not contiguous is refused.
    for kind in (bytes, bytearray, memoryview):
        token = gat({"a": 1}, kind(KEY), kind(IV))
        assert dat(kind(token), kind(KEY), kind(IV)).rstrip(b" ") == b'{"a": 1}'
    token = gat({}, KEY, IV)
    def strided(b):
        return memoryview(b * 2)[::2]  # as long as b, but every other byte
    for args in [(token, strided(KEY), IV), (token, KEY, strided(IV)), (strided(token), KEY, IV)]:
        with pytest.raises((BufferError, TypeError)):
            dat(*args)


def test_non_finite_decimal_amounts():
    # Not an "Error: message" the quoted-message check finds, so held to the docs here.
    for amount in ("Infinity", "-Infinity"):
        with pytest.raises(decimal.InvalidOperation) as caught:
            dt(Decimal(amount))
        assert str(caught.value) == "[<class 'decimal.InvalidOperation'>]"


def test_introspection_is_as_described():
    # From 3.13 the interpreter makes up a signature for a one-argument built-in without a
    # docstring; the others have none to show.
    for name, function in CALLS.items():
        if name == "get_password_hash" and sys.version_info >= (3, 13):
            assert str(inspect.signature(function)) == "(self, object, /)"
        else:
            with pytest.raises(ValueError):
                inspect.signature(function)


# --- every message the README and the docs quote -------------------------------------------

def with_global(name, value, function, *args):
    """What a call raises while a module global is rebound (or, for None, deleted)."""
    def produce():
        saved = vars(tarnwell).pop(name)
        if value is not None:
            vars(tarnwell)[name] = value
        try:
            return said(function, *args)
        finally:
            vars(tarnwell)[name] = saved
    return produce


def circular():
    data = []
    data.append(data)
    return said(tarnwell.gen_auth_token, data, KEY, IV)


def deep_token():
    """A token whose plaintext is JSON nested deeper than json.loads takes, made with the key."""
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    encryptor = Cipher(algorithms.AES(KEY), modes.CBC(IV)).encryptor()
    return encryptor.update(b"[" * 10**6 + b"]" * 10**6) + encryptor.finalize()


def nested(depth):
    data = []
    for _ in range(depth):
        data = [data]
    return data


dt, gph = tarnwell.display_time, tarnwell.get_password_hash
gat, dat = tarnwell.gen_auth_token, tarnwell.decrypt_auth_token
ANY = ((3, 0), (4, 0))
# (message, (first version, version before which it applies), what gives it)
MESSAGES = [
    ("TypeError: unsupported operand type(s) for //: 'str' and 'int'", ANY,
     lambda: said(dt, "x")),
    ("TypeError: 'float' object cannot be interpreted as an integer", ANY,
     lambda: said(dt, 3661, 2.0)),
    ("OverflowError: cannot fit 'int' into an index-sized integer", ANY,
     lambda: said(dt, 3661, 2**70)),
    ("NameError: name 'intervals' is not defined", ANY, with_global("intervals", None, dt, 61)),
    ("ValueError: too many values to unpack (expected 2)", ANY,
     with_global("intervals", [("a", 1, 2)], dt, 61)),
    ("ValueError: need more than 1 value to unpack", ANY,
     with_global("intervals", [("a",)], dt, 61)),
    ("ValueError: need more than 0 values to unpack", ANY, with_global("intervals", [()], dt, 61)),
    ("ZeroDivisionError: integer division or modulo by zero", ((3, 0), (3, 14)),
     with_global("intervals", [("x", 0)], dt, 61)),
    ("ZeroDivisionError: float floor division by zero", ((3, 9), (3, 14)),
     with_global("intervals", [("x", 0)], dt, 61.0)),
    ("ZeroDivisionError: float divmod()", ((3, 0), (3, 9)),
     with_global("intervals", [("x", 0)], dt, 61.0)),
    ("ZeroDivisionError: division by zero", ((3, 14), (4, 0)),
     with_global("intervals", [("x", 0)], dt, 61)),
    ("ZeroDivisionError: division by zero", ((3, 14), (4, 0)),
     with_global("intervals", [("x", 0)], dt, 61.0)),
    ("TypeError: encoding without a string argument", ((3, 8), (4, 0)), lambda: said(gph, b"x")),
    ("TypeError: encoding or errors without a string argument", ((3, 0), (3, 8)),
     lambda: said(gph, b"x")),
    ("UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 0: "
     "surrogates not allowed", ANY, lambda: said(gph, "\ud800")),
    ("TypeError: get_password_hash() takes exactly one argument (0 given)", ((3, 0), (3, 9)),
     lambda: said(gph)),
    ("TypeError: tarnwell.get_password_hash() takes exactly one argument (0 given)",
     ((3, 9), (4, 0)), lambda: said(gph)),
    ("TypeError: get_password_hash() takes no keyword arguments", ((3, 0), (3, 9)),
     lambda: said(gph, password="x")),
    ("TypeError: tarnwell.get_password_hash() takes no keyword arguments", ((3, 9), (4, 0)),
     lambda: said(gph, password="x")),
    ("ValueError: Invalid key size (40) for AES.", ANY, lambda: said(gat, {}, bytes(5), IV)),
    ("ValueError: Invalid key size (64) for AES.", ANY,
     lambda: said(gat, {}, array.array("I", KEY), IV)),
    ("ValueError: Invalid IV size (5) for CBC.", ANY, lambda: said(gat, {}, KEY, bytes(5))),
    ("TypeError: key must be bytes-like", ANY, lambda: said(gat, {}, "k" * 32, IV)),
    ("TypeError: initialization_vector must be bytes-like", ANY,
     lambda: said(gat, {}, KEY, "i" * 16)),
    ("TypeError: Object of type object is not JSON serializable", ANY,
     lambda: said(gat, object(), KEY, IV)),
    ("ValueError: Circular reference detected", ANY, circular),
    ("RecursionError: maximum recursion depth exceeded while encoding a JSON object",
     ((3, 0), (3, 14)), lambda: said(gat, nested(100000), KEY, IV)),
    # From 3.14 the limit is the machine stack, and the message says how much of it was in use.
    ("RecursionError: Stack overflow (used 3874 kB) while encoding a JSON object",
     ((3, 14), (4, 0)), lambda: re.sub(r"\(used [0-9]+ kB\)", "(used 3874 kB)",
                                       said(gat, nested(100000), KEY, IV))),
    ("RecursionError: maximum recursion depth exceeded while decoding a JSON array from a "
     "unicode string", ((3, 0), (3, 14)), lambda: said(json.loads, dat(deep_token(), KEY, IV))),
    ("RecursionError: Stack overflow (used 3874 kB) while decoding a JSON array from a unicode "
     "string", ((3, 14), (4, 0)), lambda: re.sub(r"\(used [0-9]+ kB\)", "(used 3874 kB)",
                                                said(json.loads, dat(deep_token(), KEY, IV)))),
    ("UnicodeEncodeError: 'utf-8' codec can't encode character '\\ud800' in position 1: "
     "surrogates not allowed", ANY, lambda: said(gat, "\ud800", KEY, IV)),
    ("NameError: name 'json' is not defined", ANY, with_global("json", None, gat, {}, KEY, IV)),
    ("ValueError: The length of the provided data is not a multiple of the block length.", ANY,
     lambda: said(dat, bytes(5), KEY, IV)),
]


def in_subprocess(code, *argv):
    """The last line a fresh interpreter printed after running code with argv."""
    proc = run_python("import sys\nsys.argv[1:] = %r\n" % (argv,) + textwrap.dedent(code))
    return proc.stdout.splitlines()[-1]


def interpreter_changed(tmp_path):
    if importlib.util.find_spec("_testcapi") is None:
        pytest.skip("no _testcapi here to start a sub-interpreter with")
    return in_subprocess("""
        import _testcapi, tarnwell
        _testcapi.run_in_subinterp(
            "try:\\n import tarnwell\\nexcept ImportError as exc:\\n print('ImportError:', exc)")
    """)


def failed_import_claims(tmp_path):
    if importlib.util.find_spec("_testcapi") is None:
        pytest.skip("no _testcapi here to start a sub-interpreter with")
    # The sub-interpreter's import fails (cryptography cannot be imported there), and the main
    # interpreter is refused all the same.
    return in_subprocess("""
        import _testcapi
        _testcapi.run_in_subinterp(
            "import sys\\nsys.modules['cryptography'] = None\\ntry:\\n import tarnwell\\n"
            "except ImportError as exc:\\n open(%r, 'w').write(str(exc))" % sys.argv[1])
        print("the sub-interpreter's import failed:", open(sys.argv[1]).read())
        try:
            import tarnwell
        except ImportError as exc:
            print("ImportError:", exc)
    """, str(tmp_path / "out"))


def isolated_subinterpreter(tmp_path):
    if sys.version_info < (3, 12):
        pytest.skip("no isolated sub-interpreters before 3.12")
    # The sub-interpreters this module makes check their extension modules; after the refusal
    # the main interpreter can still import the module.
    return in_subprocess("""
        import importlib
        interpreters = importlib.import_module(sys.argv[1])
        interpreters.run_string(interpreters.create(), (
            "try:\\n import tarnwell\\nexcept ImportError as exc:\\n"
            " open(%r, 'w').write('ImportError: ' + str(exc))" % sys.argv[2]))
        import tarnwell
        assert tarnwell.display_time(60) == "1 minute"
        print(open(sys.argv[2]).read())
    """, "_xxsubinterpreters" if sys.version_info < (3, 13) else "_interpreters",
        str(tmp_path / "out"))


def second_module_object(tmp_path):
    return in_subprocess("""
        import importlib.util
        spec = importlib.util.find_spec("tarnwell")
        first, second = (importlib.util.module_from_spec(spec) for _ in "12")
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as exc:
            print("RuntimeError:", exc)
    """)


def missing_name(tmp_path):
    files = {
        "__init__.py": "",
        "hazmat/__init__.py": "",
        "hazmat/backends/__init__.py": "def default_backend():\n    return 'fake'\n",
        "hazmat/primitives/__init__.py": "",
        "hazmat/primitives/hashes.py": "",
        "hazmat/primitives/ciphers/__init__.py": "Cipher = algorithms = None\n",
    }
    for name, text in files.items():
        path = tmp_path / "cryptography" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return in_subprocess("""
        sys.path.insert(0, sys.argv[1])
        try:
            import tarnwell
        except ImportError as exc:
            print("ImportError:", exc)
    """, str(tmp_path))


def version_mismatch(tmp_path):
    built = 8 if sys.version_info[:2] == (3, 7) else 7
    build_variant(tmp_path, built)
    shown = in_subprocess("""
        import warnings
        sys.path.insert(0, sys.argv[1])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import tarnwell
        assert tarnwell.__file__.startswith(sys.argv[1])
        print(*["%s: %s" % (w.category.__name__, w.message) for w in caught
                if w.category is RuntimeWarning])
    """, str(tmp_path))
    # The docs' example is a 3.7 build on 3.8.
    running = sys.version[:3]  # what the module reads: "3.1" for 3.10 and later
    return shown.replace("version 3.%d of" % built, "version 3.7 of").replace(
        "runtime version %s" % running, "runtime version 3.8")


LOAD_MESSAGES = [
    ("ImportError: Interpreter change detected - this module can only be loaded into one "
     "interpreter per process.", interpreter_changed),
    ("ImportError: Interpreter change detected - this module can only be loaded into one "
     "interpreter per process.", failed_import_claims),
    ("ImportError: module tarnwell does not support loading in subinterpreters",
     isolated_subinterpreter),
    ("RuntimeError: Module 'tarnwell' has already been imported. Re-initialisation is not "
     "supported.", second_module_object),
    ("ImportError: cannot import name modes", missing_name),
    ("RuntimeWarning: compiletime version 3.7 of module 'tarnwell' does not match runtime "
     "version 3.8", version_mismatch),
]


def test_every_quoted_message_is_checked():
    checked = {message for message, _, _ in MESSAGES} | {message for message, _ in LOAD_MESSAGES}
    assert quoted_messages() == checked


def test_call_messages():
    wrong = [(message, got) for message, (since, before), produce in MESSAGES
             if since <= sys.version_info < before for got in [produce()] if got != message]
    assert wrong == []


@pytest.mark.parametrize("message, produce", LOAD_MESSAGES,
                         ids=[produce.__name__ for _, produce in LOAD_MESSAGES])
def test_load_messages(message, produce, tmp_path):
    assert produce(tmp_path) == message
