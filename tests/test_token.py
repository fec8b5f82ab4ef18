"""The password digest and the AES-CBC tokens."""
import hashlib
import json
import shutil
import subprocess
import types

import pytest
from cryptography.hazmat.primitives import hashes
from hypothesis import given, strategies as st

import reference
import tarnwell
from conftest import IV, KEY, module_entries, outcome, raised

get_password_hash = tarnwell.get_password_hash
gen_auth_token = tarnwell.gen_auth_token
decrypt_auth_token = tarnwell.decrypt_auth_token


@pytest.mark.parametrize("password", ["", "hunter2", "pässwörd", "密码", "\U0001f511 key"])
def test_digest_is_sha256_of_the_utf8_text(password):
    digest = get_password_hash(password)
    assert type(digest) is str
    assert digest == hashlib.sha256(password.encode("utf-8")).hexdigest()
    assert get_password_hash(password) == digest


@pytest.mark.parametrize("password", [b"hunter2", None, 42, "\ud800"])
def test_digest_refuses_what_bytearray_refuses(password):
    exc = raised(get_password_hash, password)
    assert outcome(get_password_hash, password) == outcome(bytearray, password, "utf-8")
    assert type(exc) in (TypeError, UnicodeEncodeError)
    assert module_entries(exc) == ["tarnwell.get_password_hash"]


def plaintext_of(token, key=KEY, iv=IV):
    """Decrypts with cryptography directly, not through the module."""
    return reference.decrypt_auth_token(token, key, iv)


@pytest.mark.parametrize("key", [KEY[:16], KEY[:24], KEY])
@pytest.mark.parametrize("token_data, json_bytes", [
    ({}, b"{}"),
    ([1, 2], b"[1, 2]"),
    ("a" * 61, b'"' + b"a" * 61 + b'"'),  # 63 bytes: one space
    ("a" * 62, b'"' + b"a" * 62 + b'"'),  # 64 bytes: a whole block of spaces
    ({"name": "zoë", "x": [None, True, 1.5]}, '{"name": "zoë", "x": [null, true, 1.5]}'.encode()),
    ("é" * 31, '"{}"'.format("é" * 31).encode()),  # 31 characters, 64 bytes
    (None, b"null"),
])
def test_token_is_the_ciphertext_of_space_padded_json(key, token_data, json_bytes):
    token = gen_auth_token(token_data, key, IV)
    assert type(token) is bytes
    padding = 64 - len(json_bytes) % 64
    assert len(token) == len(json_bytes) + padding
    assert plaintext_of(token, key) == json_bytes + b" " * padding
    assert decrypt_auth_token(token, key, IV) == json_bytes + b" " * padding


def test_tokens_are_deterministic_and_keyed():
    token = gen_auth_token({"user": 1}, KEY, IV)
    assert gen_auth_token({"user": 1}, KEY, IV) == token
    assert gen_auth_token({"user": 1}, KEY[::-1], IV) != token
    # no integrity check: another key decrypts without error, to other bytes
    assert decrypt_auth_token(token, KEY[::-1], IV) != decrypt_auth_token(token, KEY, IV)


def test_tuples_come_back_as_lists():
    plain = decrypt_auth_token(gen_auth_token({"t": (1, (2, 3))}, KEY, IV), KEY, IV)
    assert json.loads(plain.decode("utf-8")) == {"t": [1, [2, 3]]}


json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | st.text(),
    lambda children: st.lists(children) | st.dictionaries(st.text(), children),
    max_leaves=20,
)


@given(value=json_values)
def test_round_trip_through_json(value):
    token = gen_auth_token(value, KEY, IV)
    assert token == reference.gen_auth_token(value, KEY, IV)
    assert json.loads(decrypt_auth_token(token, KEY, IV).decode("utf-8")) == value


def self_containing():
    loop = []
    loop.append(loop)
    return loop


ERRORS = [
    # (token_data or data, key, iv)
    ({}, KEY[:10], IV),
    ({}, KEY, IV[:8]),
    ({}, "k" * 32, IV),
    ({}, KEY, "i" * 16),
    ({}, None, None),
    ({}, KEY[:10], IV[:8]),          # the key is reported first
    (object(), KEY, IV),
    (self_containing(), KEY, IV),
    (object(), KEY[:10], IV),        # the key before the data
    ({"\ud800": 1}, KEY, IV),
    ({1j: 1}, KEY, IV),
]


@pytest.mark.parametrize("token_data, key, iv", ERRORS)
def test_gen_errors_are_those_of_the_same_calls_made_directly(token_data, key, iv):
    mine = outcome(gen_auth_token, token_data, key, iv)
    assert mine[0] != "ok"
    assert mine == outcome(reference.gen_auth_token, token_data, key, iv)
    assert module_entries(raised(gen_auth_token, token_data, key, iv)) == [
        "tarnwell.gen_auth_token"]


@pytest.mark.parametrize("data, key, iv", [
    (b"x" * 17, KEY, IV),
    (b"x" * 15, KEY, IV),
    ("x" * 16, KEY, IV),
    (b"", KEY[:10], IV),
    (b"", KEY, IV[:1]),
])
def test_decrypt_errors_are_those_of_the_same_calls_made_directly(data, key, iv):
    mine = outcome(decrypt_auth_token, data, key, iv)
    assert mine[0] != "ok"
    assert mine == outcome(reference.decrypt_auth_token, data, key, iv)
    assert module_entries(raised(decrypt_auth_token, data, key, iv)) == [
        "tarnwell.decrypt_auth_token"]


def test_decrypting_nothing_gives_nothing():
    assert decrypt_auth_token(b"", KEY, IV) == b""


def test_missing_json_is_reported_after_the_cipher(namespace):
    del namespace.json
    assert type(raised(gen_auth_token, {}, KEY[:10], IV)) is ValueError
    exc = raised(gen_auth_token, {}, KEY, IV)
    assert (type(exc), str(exc)) == (NameError, "name 'json' is not defined")
    namespace.json = json
    assert len(gen_auth_token({}, KEY, IV)) == 64


def test_replaced_globals_are_used(namespace):
    namespace.json = types.SimpleNamespace(dumps=lambda value, ensure_ascii: '"replaced"')
    assert plaintext_of(gen_auth_token({}, KEY, IV)).rstrip(b" ") == b'"replaced"'
    namespace.hashes = types.SimpleNamespace(Hash=hashes.Hash, SHA256=hashes.SHA512)
    assert get_password_hash("x") == hashlib.sha512(b"x").hexdigest()
    del namespace._backend
    assert str(raised(get_password_hash, "x")) == "name '_backend' is not defined"


def test_json_dumps_gets_ensure_ascii_false_only(namespace):
    seen = []

    def dumps(*args, **kwargs):
        seen.append((args, kwargs))
        return json.dumps(*args, **kwargs)

    namespace.json = types.SimpleNamespace(dumps=dumps)
    gen_auth_token({"a": 1}, KEY, IV)
    assert seen == [(({"a": 1},), {"ensure_ascii": False})]


class Text:
    """What a rebound json.dumps may give: an object whose encode() gives `encoded`."""

    def __init__(self, encoded):
        self.encoded = encoded

    def encode(self, encoding):
        return self.encoded


class Unsized:
    pass


@pytest.mark.parametrize("dumped", ["", "x" * 64, Text(b""), Text(bytearray(b"[]")),
                                    Text(Unsized()), Text(42), 7], ids=repr)
def test_whatever_a_rebound_json_gives_is_padded_as_python_pads_it(namespace, dumped):
    fake = types.SimpleNamespace(dumps=lambda value, ensure_ascii: dumped)
    saved = reference.json
    namespace.json = reference.json = fake
    try:
        mine = outcome(gen_auth_token, {}, KEY, IV)
        theirs = outcome(reference.gen_auth_token, {}, KEY, IV)
    finally:
        reference.json = saved
    assert mine == theirs
    if mine[0] == "ok":
        assert len(mine[1]) % 64 == 0 and len(mine[1]) >= 64
    else:
        assert module_entries(raised(gen_auth_token, {}, KEY, IV)) == ["tarnwell.gen_auth_token"]


# --- rebound cryptography that refuses a step ----------------------------------------------

class Refused(Exception):
    """What a rebound crypto object raises at the step it was told to refuse."""


def refusing(step):
    """Stand-ins for `hashes` and `Cipher` whose objects raise Refused at `step` (None: at no
    step). With "join", update and finalize give parts that cannot be added together."""
    def check(name):
        if name == step:
            raise Refused(name)

    class Raw(bytes):
        def hex(self):
            check("hex")
            return bytes.hex(self)

    class Context:
        def update(self, data):
            check("update")
            return "head" if step == "join" else bytes(data)

        def finalize(self):
            check("finalize")
            return Raw(b"\x01")

    def Hash(algorithm, backend):
        check("Hash")
        return Context()

    class Cipher:
        def __init__(self, algorithm, mode, backend):
            pass

        def encryptor(self):
            check("encryptor")
            return Context()

        def decryptor(self):
            check("decryptor")
            return Context()

    return {"hashes": types.SimpleNamespace(Hash=Hash, SHA256=hashes.SHA256), "Cipher": Cipher}


CALLS = {
    "get_password_hash": ("pw",),
    "gen_auth_token": ({"a": 1}, KEY, IV),
    "decrypt_auth_token": (bytes(64), KEY, IV),
}


@pytest.mark.parametrize("function, step", [
    (function, step)
    for function, steps in [("get_password_hash", ["Hash", "update", "finalize", "hex"]),
                            ("gen_auth_token", ["encryptor", "update", "finalize", "join"]),
                            ("decrypt_auth_token", ["decryptor", "update", "finalize", "join"])]
    for step in [None] + steps
])
def test_a_rebound_crypto_object_that_refuses_a_step(namespace, function, step):
    # The module makes the calls the twin makes, with the same objects in between, and what a
    # step raises comes through as it is, with the module's one entry.
    fakes = refusing(step)
    saved = {name: getattr(reference, name) for name in fakes}
    try:
        for name, fake in fakes.items():
            setattr(namespace, name, fake)
            setattr(reference, name, fake)
        mine = outcome(getattr(tarnwell, function), *CALLS[function])
        theirs = outcome(getattr(reference, function), *CALLS[function])
        failed = raised(getattr(tarnwell, function), *CALLS[function]) if step else None
    finally:
        for name, value in saved.items():
            setattr(reference, name, value)
    assert mine == theirs
    if step is None:
        assert mine[0] == "ok"
    else:
        assert mine[0] is (TypeError if step == "join" else Refused)
        assert module_entries(failed) == ["tarnwell." + function]


# --- independent implementations -----------------------------------------------------------

openssl = shutil.which("openssl")
needs_openssl = pytest.mark.skipif(openssl is None, reason="no openssl command line")


def run_openssl(direction, data):
    return subprocess.run(
        [openssl, "enc", direction, "-aes-256-cbc", "-nopad", "-K", KEY.hex(), "-iv", IV.hex()],
        input=data, stdout=subprocess.PIPE, check=True, timeout=60).stdout


@needs_openssl
def test_openssl_decrypts_a_token():
    token = gen_auth_token({"user": "zoë", "roles": ["a", "b"]}, KEY, IV)
    plain = run_openssl("-d", token)
    assert plain == '{"user": "zoë", "roles": ["a", "b"]}'.encode() + b" " * 27


@needs_openssl
def test_module_decrypts_what_openssl_encrypted():
    plain = b'{"id": 7}' + b" " * 55 + b"[1]" + b" " * 61
    assert decrypt_auth_token(run_openssl("-e", plain), KEY, IV) == plain
