"""The stand-in cryptography package (tests/standin) against the real one.

The free-threaded run has only the stand-in, so it must give the very digests and tokens, and
the errors the suite checks, that the real package gives. Each side runs the same table in an
interpreter of its own; this needs the real package installed, as on every GIL build here.
"""
import ast
import importlib.util
import os
import sys

import pytest

import cryptography
from conftest import run_python

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin")

if os.path.abspath(cryptography.__file__).startswith(STANDIN + os.sep):
    pytest.skip("the stand-in is the cryptography of this run: no real package to hold it to",
                allow_module_level=True)


def libcrypto_missing():
    """Why the stand-in cannot run here, or None: its libcrypto loader, run on its own."""
    path = os.path.join(STANDIN, "cryptography", "hazmat", "_libcrypto.py")
    spec = importlib.util.spec_from_file_location("standin_libcrypto", path)
    try:
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    except ImportError as exc:
        return str(exc)
    return None


MISSING = libcrypto_missing()
if MISSING:
    pytest.skip(MISSING, allow_module_level=True)

# Each case: (setup, steps). The setup's value is bound to `c`, then each step is evaluated;
# every outcome is recorded, so a step after a failed one shows what the failure left behind.
TABLE = r'''
import array, sys
from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
import reference, tarnwell

AES, CBC, Hash = algorithms.AES, modes.CBC, hashes.Hash
K16, K24, K32 = bytes(range(16)), bytes(range(50, 74)), bytes(range(100, 132))
IV = bytes(range(200, 216))
TEXT = bytes(range(256)) * 4
backend = default_backend()

def enc(key=K32, iv=IV):
    return Cipher(AES(key), CBC(iv), backend=backend).encryptor()

def dec(key=K32, iv=IV):
    return Cipher(AES(key), CBC(iv), backend=backend).decryptor()

def whole(context, *parts):
    return b"".join([context.update(part) for part in parts] + [context.finalize()])

def sha(name="SHA256"):
    return Hash(getattr(hashes, name)(), backend=backend)

def digest(context, *parts):
    for part in parts:
        context.update(part)
    return context.finalize()

CASES = [
    # digests
    ("None", ["digest(sha(), b'')", "digest(sha(), b'abc')", "digest(sha(), TEXT)",
              "digest(sha(), bytearray(b'abc'), memoryview(TEXT)[3:700], b'', TEXT[:5])",
              "digest(sha('SHA512'), TEXT)", "digest(sha(), array.array('B', TEXT))"]),
    ("sha()", ["c.finalize()", "c.finalize()", "c.update(b'x')"]),
    ("Hash(None)", []),
    ("Hash(hashes.SHA256)", []),
    ("Hash('sha256')", []),
    # ciphertext and plaintext, keys of each size, in one piece and in uneven ones
    ("None", ["whole(enc(%s), TEXT[:%d])" % (k, n) for k in ("K16", "K24", "K32")
              for n in (0, 16, 1024)]
             + ["whole(enc(), TEXT[:5], TEXT[5:25], TEXT[25:64])",
                "whole(dec(), TEXT[:64])", "whole(dec(K16), TEXT[:3], TEXT[3:48])",
                "whole(enc(bytearray(K24), memoryview(IV)), bytearray(TEXT[:32]))",
                "whole(dec(memoryview(K32)), memoryview(TEXT)[16:80])"]),
    # where each argument is refused, and in which order
    ("AES(None)", []), ("AES('k' * 32)", []), ("AES(16)", []), ("AES([0] * 16)", []),
    ("AES(bytes(5))", []), ("AES(b'')", []), ("AES(bytes(33))", []),
    ("AES(array.array('I', [0] * 4))", []),
    ("CBC(None)", []), ("CBC('i' * 16)", []),
    ("Cipher(AES(K32), CBC(bytes(5)), backend=backend)", []),
    ("Cipher(AES(K32), CBC(b''), backend=backend)", []),
    ("Cipher(AES(K32), CBC(bytes(32)))", []),
    ("Cipher(AES(bytes(64)), CBC(IV), backend=backend)", []),
    ("Cipher(AES(bytes(64)), CBC(bytes(5)), backend=backend)", []),
    ("Cipher(None, CBC(IV), backend=backend)", []),
    ("Cipher(AES(K32), CBC(IV), backend=None)", ["c.encryptor().finalize()"]),
    # what a context does at and after its end
    ("enc()", ["c.update(bytes(5))", "c.finalize()", "c.update(bytes(11))", "c.finalize()",
               "c.finalize()", "c.update(b'')"]),
    ("dec()", ["c.update(bytes(17))", "c.finalize()", "c.finalize()", "c.update(b'')",
               "c.update(bytes(15))", "c.finalize()"]),
    ("dec(K16)", ["c.finalize()", "c.update(bytes(16))", "c.finalize()"]),
    # the module and its plain-Python twin, through whichever package this is
    ("None", ["tarnwell.get_password_hash(%r)" % p for p in ("", "hunter2", "pässwörd", "密码")]
             + ["tarnwell.gen_auth_token(%r, %s, IV)" % (v, k)
                for v in ({}, [1, 2.5, None], "x" * 62, {"user": "zoë", "n": list(range(40))})
                for k in ("K16", "K32")]
             + ["tarnwell.decrypt_auth_token(TEXT[:128], K24, IV)",
                "reference.gen_auth_token({'a': 'é'}, K24, IV)",
                "reference.get_password_hash('hunter2')"]),
    ("None", ["tarnwell.gen_auth_token({}, bytes(10), IV[:8])",
              "tarnwell.gen_auth_token({}, K32, 'i' * 16)",
              "tarnwell.gen_auth_token(object(), K32, IV)",
              "tarnwell.decrypt_auth_token(bytes(15), K32, IV)",
              "tarnwell.decrypt_auth_token(b'', K32, IV)"]),
]
# Errors that cryptography has worded otherwise before release 51, the one the stand-in
# follows: a context's argument that is not a buffer...
WORDED_SINCE_51 = [
    ("enc()", ["c.update('x' * 16)", "c.update(None)", "c.update(16)", "c.finalize()",
               "c.update('x')"]),
    ("sha()", ["c.update('x')", "c.update(None)", "c.finalize()", "c.update('x')"]),
    ("None", ["tarnwell.decrypt_auth_token('x' * 16, K32, IV)"]),
]
# ... or not a contiguous one, which its wheels for Pythons before 3.11 (built on the limited
# API of 3.9, which lacks the buffer protocol; 3.11's has it) refuse in other words.
NOT_CONTIGUOUS = [
    ("enc()", ["c.update(memoryview(TEXT)[::2])", "c.finalize()"]),
    ("sha()", ["c.update(memoryview(TEXT)[::2])", "c.finalize()"]),
    ("None", ["Cipher(AES(memoryview(bytes(64))[::2]), CBC(IV)).encryptor()"]),
]

def outcome(expression, names):
    """(the outcome as compared, the value or None)"""
    try:
        value = eval(expression, names)
    except Exception as exc:
        kind = type(exc)
        return (kind.__module__ + "." + kind.__qualname__, str(exc)), None
    shown = value if isinstance(value, (bytes, str, type(None))) else "an object"
    return ("ok", shown), value

results = []
for setup, steps in globals()[sys.argv[1]]:
    names = dict(globals())
    first, names["c"] = outcome(setup, names)
    results.append((setup, first))
    results.extend((step, outcome(step, names)[0]) for step in steps)
# ASCII: a pipe on Windows is in the ANSI code page, which lacks most of the text here.
print(ascii(results))
'''


def table(cases, standin):
    env = {"PYTHONPATH": os.pathsep.join(
        ([STANDIN] if standin else []) + [os.path.dirname(STANDIN)]
        + [p for p in [os.environ.get("PYTHONPATH")] if p])}
    proc = run_python("import sys; sys.argv[1:] = [%r]\n" % cases + TABLE, env=env)
    return ast.literal_eval(proc.stdout.splitlines()[-1])


def real_release():
    return int(cryptography.__version__.split(".")[0])


WORDED_OTHERWISE = pytest.mark.skipif(
    real_release() < 51, reason="cryptography %s words these errors otherwise"
    % cryptography.__version__)


@pytest.mark.parametrize("cases", [
    "CASES",
    pytest.param("WORDED_SINCE_51", marks=WORDED_OTHERWISE),
    pytest.param("NOT_CONTIGUOUS", marks=[WORDED_OTHERWISE, pytest.mark.skipif(
        sys.version_info < (3, 11), reason="cryptography's wheels for this Python read buffers "
        "without the buffer protocol, and word these errors otherwise")]),
])
def test_standin_gives_what_cryptography_gives(cases):
    real, standin = table(cases, False), table(cases, True)
    # A mistake in the table would fail alike on both sides.
    assert [case for case in real if case[1][0] in ("builtins.NameError",
                                                    "builtins.AttributeError")] == []
    assert len(standin) == len(real)
    assert [(r[0], r[1], s[1]) for r, s in zip(real, standin) if r != s] == []


def test_standin_is_what_the_run_with_it_imports():
    proc = run_python("import cryptography, tarnwell; print(cryptography.__file__)",
                      env={"PYTHONPATH": os.pathsep.join(
                          [STANDIN] + [p for p in [os.environ.get("PYTHONPATH")] if p])})
    assert proc.stdout.strip().startswith(STANDIN + os.sep)
