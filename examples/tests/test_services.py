"""The example services' contract, the same table of cases for each app under its server."""
import base64
import concurrent.futures
import hashlib
import hmac
import json
import os
import re
import time

import httpx
import pytest

import tarnwell
from conftest import PASSWORDS, Server, key_text

MAX_BODY = 64 * 1024


def login(client, body, **headers):
    return client.post("/login", content=body, headers=headers)


def me(client, authorization):
    return client.get("/me", headers={} if authorization is None else
                      {"Authorization": authorization})


def token_of(client, user="alice"):
    body = json.dumps({"user": user, "password": PASSWORDS[user]})
    response = login(client, body)
    assert response.status_code == 200, response.text
    return response.json()["token"]


def deep(depth):
    return b"[" * depth + b"]" * depth


LOGINS = [
    ("right password", b'{"user": "alice", "password": "wonderland"}', 200),
    ("non-ASCII as UTF-8", '{"user": "zoë", "password": "pässwörd"}'.encode(), 200),
    ("non-ASCII as escapes", json.dumps({"password": "pässwörd", "user": "zoë"}).encode(), 200),
    ("wrong password", b'{"user": "alice", "password": "Wonderland"}', 401),
    ("another user's password", b'{"user": "alice", "password": "c4r0l"}', 401),
    ("empty password", b'{"user": "alice", "password": ""}', 401),
    ("unknown user", b'{"user": "mallory", "password": "wonderland"}', 401),
    ("user of another case", b'{"user": "Alice", "password": "wonderland"}', 401),
    ("no body", b"", 400),
    ("a form", b"user=alice&password=wonderland", 400),
    ("cut short", b'{"user": "alice", "password": "wonderland"', 400),
    ("not UTF-8", b'{"user": "alice", "password": "\xff"}', 400),
    ("UTF-16", '{"user": "alice", "password": "wonderland"}'.encode("utf-16"), 400),
    ("an array", b'["alice", "wonderland"]', 400),
    ("text", b'"alice"', 400),
    ("null", b"null", 400),
    ("no password", b'{"user": "alice"}', 400),
    ("another member", b'{"user": "alice", "password": "wonderland", "admin": true}', 400),
    ("user a number", b'{"user": 5, "password": "wonderland"}', 400),
    ("user null", b'{"user": null, "password": "wonderland"}', 400),
    ("user an array", b'{"user": ["alice"], "password": "wonderland"}', 400),
    ("password an object", b'{"user": "alice", "password": {"text": "wonderland"}}', 400),
    ("lone surrogate in the password", b'{"user": "alice", "password": "\\ud800"}', 400),
    ("lone surrogate in the user", b'{"user": "\\udc00", "password": "wonderland"}', 400),
    ("nested too deep", deep(30000), 400),
    ("a member nested too deep", b'{"user": "alice", "password": ' + deep(30000) + b"}", 400),
    ("at the size limit", b'{"user": "alice", "password": "wonderland"}'.ljust(MAX_BODY), 200),
]


@pytest.mark.parametrize("body, status", [case[1:] for case in LOGINS],
                         ids=[case[0] for case in LOGINS])
def test_login(client, body, status):
    response = login(client, body, **{"Content-Type": "application/json"})
    assert response.status_code == status, response.text
    assert list(response.json()) == (["token"] if status == 200 else ["error"])


@pytest.mark.parametrize("size, chunked", [(MAX_BODY + 1, False), (MAX_BODY + 1, True),
                                           (MAX_BODY, True), (1 << 20, True)])
def test_login_body_size(client, size, chunked):
    # httpx sends the body of an iterator chunked, with no Content-Length to refuse it by.
    body = b'{"user": "alice", "password": "wonderland"}'.ljust(size)
    response = login(client, iter([body[:1000], body[1000:]]) if chunked else body)
    assert response.status_code == (200 if size <= MAX_BODY else 413), response.text


def test_token_format(client, keys):
    """The token text is base64url(iv + gen_auth_token(claims) + HMAC-SHA256 of the two), with a
    fresh IV each time and an expiry an hour after the login."""
    before = int(time.time())
    texts = [token_of(client) for _ in range(2)]
    after = int(time.time())
    ivs = set()
    for text in texts:
        raw = base64.urlsafe_b64decode(text)
        assert base64.urlsafe_b64encode(raw).decode() == text
        iv, ciphertext, tag = raw[:16], raw[16:-32], raw[-32:]
        assert tag == hmac.new(keys.mac_key, iv + ciphertext, hashlib.sha256).digest()
        claims = json.loads(tarnwell.decrypt_auth_token(ciphertext, keys.token_key, iv))
        assert claims.keys() == {"user", "exp"} and claims["user"] == "alice"
        assert type(claims["exp"]) is int and before + 3600 <= claims["exp"] <= after + 3600
        assert ciphertext == tarnwell.gen_auth_token(claims, keys.token_key, iv)
        ivs.add(iv)
    assert len(ivs) == 2


def expires_in(client, authorization, user, exp):
    """Asserts that /me answers 200 for the user, and the time left as display_time gives it
    for a moment during the request."""
    before = int(time.time())
    response = me(client, authorization)
    after = int(time.time())
    assert response.status_code == 200, response.text
    assert response.json() == {"user": user, "expires_in": response.json()["expires_in"]}
    assert response.json()["expires_in"] in {tarnwell.display_time(exp - now)
                                             for now in range(before, after + 1)}


@pytest.mark.parametrize("user", sorted(PASSWORDS))
def test_me(client, keys, user):
    text = token_of(client, user)
    raw = base64.urlsafe_b64decode(text)
    exp = json.loads(tarnwell.decrypt_auth_token(raw[16:-32], keys.token_key, raw[:16]))["exp"]
    expires_in(client, "Bearer " + text, user, exp)
    # The scheme's name is not case-sensitive.
    expires_in(client, "bearer " + text, user, exp)


@pytest.mark.parametrize("left", [2, 10**12])
def test_me_made_here(client, keys, left):
    """A token made under the service's keys, as another worker or an earlier run made it."""
    exp = int(time.time()) + left
    expires_in(client, "Bearer " + keys.seal({"user": "carol", "exp": exp}), "carol", exp)


def xor(data, at, mask):
    data = bytearray(data)
    for i, byte in enumerate(mask):
        data[at + i] ^= byte
    return bytes(data)


def encode(raw):
    return base64.urlsafe_b64encode(raw).decode("ascii")


# Each makes an Authorization header from a token that /me accepts, and the service's keys.
REFUSED = {
    "no header": lambda good, keys: None,
    "no token": lambda good, keys: "Bearer",
    "another scheme": lambda good, keys: "Basic " + good,
    "no scheme": lambda good, keys: good,
    "not base64url": lambda good, keys: "Bearer " + good.replace("A", "+").replace("_", "/"),
    "a character more": lambda good, keys: "Bearer " + good + "A",
    "padding left out": lambda good, keys: "Bearer " + good.rstrip("="),
    "blocks more": lambda good, keys: "Bearer " + encode(base64.urlsafe_b64decode(good) * 2),
    # Without the tag, this turned alice's token into carol's: the IV sets the first block.
    "the IV rewritten": lambda good, keys: "Bearer " + encode(
        xor(base64.urlsafe_b64decode(good), 10, bytes(a ^ b for a, b in zip(b"alice",
                                                                            b"carol")))),
    # Tagged under the service's key, so that only a check of the length keeps them from
    # AES-CBC, which refuses data that is not whole 16-byte blocks.
    "tagged, no ciphertext": lambda good, keys: "Bearer " + keys.tag(os.urandom(16)),
    "tagged, not whole blocks": lambda good, keys: "Bearer " + keys.tag(os.urandom(16 + 70)),
    "tagged, no IV": lambda good, keys: "Bearer " + keys.tag(os.urandom(8)),
    "another token key": lambda good, keys: "Bearer " + keys.seal(
        {"user": "alice", "exp": int(time.time()) + 60}, token_key=os.urandom(32)),
    "another MAC key": lambda good, keys: "Bearer " + keys.seal(
        {"user": "alice", "exp": int(time.time()) + 60}, mac_key=os.urandom(32)),
    "expired now": lambda good, keys: "Bearer " + keys.seal(
        {"user": "alice", "exp": int(time.time())}),
    "expired": lambda good, keys: "Bearer " + keys.seal({"user": "alice", "exp": 1}),
}
FUTURE = int(time.time()) + 10**6
# Claims made under the service's keys, of a shape it never makes.
for name, claims in [
    ("claims an array", ["alice", FUTURE]),
    ("claims text", "alice"),
    ("claims null", None),
    ("no exp", {"user": "alice"}),
    ("no user", {"exp": FUTURE}),
    ("another claim", {"user": "alice", "exp": FUTURE, "admin": True}),
    ("user a number", {"user": 5, "exp": FUTURE}),
    ("user an array", {"user": ["alice"], "exp": FUTURE}),
    ("unknown user", {"user": "mallory", "exp": FUTURE}),
    ("exp text", {"user": "alice", "exp": str(FUTURE)}),
    ("exp a float", {"user": "alice", "exp": float(FUTURE)}),
    ("exp true", {"user": "alice", "exp": True}),
    ("exp null", {"user": "alice", "exp": None}),
]:
    REFUSED[name] = lambda good, keys, claims=claims: "Bearer " + keys.seal(claims)
for name, plaintext in [
    ("plaintext not UTF-8", b"\xff" * 64),
    ("plaintext not JSON", b"{user: alice}"),
    # As deep as a header of 8 KiB, gunicorn's limit, can carry: beyond json's recursion limit
    # before 3.13, whose limit is higher (test_service_auth.py goes deeper).
    ("plaintext nested too deep", deep(2500)),
    ("a claim nested too deep", b'{"user": "alice", "exp": %d, "x": %s}' % (FUTURE, deep(2400))),
    ("user a lone surrogate", b'{"user": "\\ud800", "exp": %d}' % FUTURE),
    ("exp infinite", b'{"user": "alice", "exp": 1e999}'),
    ("exp of more digits than int() takes", b'{"user": "alice", "exp": 1%s}' % (b"0" * 5000)),
]:
    REFUSED[name] = lambda good, keys, plaintext=plaintext: "Bearer " + keys.seal_plaintext(
        plaintext)


@pytest.mark.parametrize("case", list(REFUSED))
def test_me_refused(client, keys, case):
    good = token_of(client)
    response = me(client, REFUSED[case](good, keys))
    assert response.status_code == 401, response.text
    assert response.json().keys() == {"error"}
    assert response.headers["WWW-Authenticate"] == "Bearer"


def test_me_cut_or_altered_anywhere(client):
    """A token cut short at any byte or character, or with any one of its bytes altered."""
    good = token_of(client)
    raw = base64.urlsafe_b64decode(good)
    headers = ["Bearer " + good[:n] for n in range(1, len(good))]
    headers += ["Bearer " + encode(raw[:n]) for n in range(1, len(raw))]
    headers += ["Bearer " + encode(xor(raw, at, b"\x01")) for at in range(len(raw))]
    answers = {header: me(client, header).status_code for header in headers}
    assert {status for status in answers.values()} == {401}, [
        header for header, status in answers.items() if status != 401]


def test_healthz(client):
    assert client.get("/healthz").status_code == 200


def test_load(service):
    """Logins and lookups from 8 clients at once, 960 requests in all and a minute at most: no
    error, and every token good at whichever worker it reaches."""
    deadline = time.monotonic() + 60

    def rounds(user):
        statuses = []
        with httpx.Client(base_url=service, timeout=10) as client:
            for _ in range(40):
                if time.monotonic() > deadline:
                    break
                text = token_of(client, user)
                answer = me(client, "Bearer " + text)
                statuses += [200, answer.status_code, client.get("/healthz").status_code]
                assert answer.json()["user"] == user
        return statuses

    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        statuses = sum(pool.map(rounds, (sorted(PASSWORDS) * 3)[:8]), [])
    assert len(statuses) == 8 * 40 * 3 and set(statuses) == {200}


# Each changes the good settings to bad ones; with the words the message must give.
BAD_SETTINGS = {
    "token key missing": (lambda s: s.pop("TARNWELL_TOKEN_KEY"), "TARNWELL_TOKEN_KEY is not set"),
    "token key not base64url": (
        lambda s: s.update(TARNWELL_TOKEN_KEY=s["TARNWELL_TOKEN_KEY"].replace("=", "!")),
        "TARNWELL_TOKEN_KEY is not the base64url text of 32 bytes"),
    "token key of 16 bytes": (lambda s: s.update(TARNWELL_TOKEN_KEY=key_text(os.urandom(16))),
                              "TARNWELL_TOKEN_KEY is not the base64url text of 32 bytes"),
    "MAC key missing": (lambda s: s.pop("TARNWELL_MAC_KEY"), "TARNWELL_MAC_KEY is not set"),
    "MAC key of 33 bytes": (lambda s: s.update(TARNWELL_MAC_KEY=key_text(os.urandom(33))),
                            "TARNWELL_MAC_KEY is not the base64url text of 32 bytes"),
    "MAC key the token key": (lambda s: s.update(TARNWELL_MAC_KEY=s["TARNWELL_TOKEN_KEY"]),
                              "TARNWELL_MAC_KEY is the same as TARNWELL_TOKEN_KEY"),
    "users missing": (lambda s: s.pop("TARNWELL_USERS"), "TARNWELL_USERS is not set"),
    "users not a file": (lambda s: s.update(TARNWELL_USERS=s["TARNWELL_USERS"] + ".missing"),
                         "TARNWELL_USERS: .*: cannot read it: No such file"),
}
# The contents of a users file; with the words the message must give after its path.
BAD_USERS = {
    "users not JSON": (b'{"alice": ', "not JSON"),
    "users an array": (b'["alice"]', "a JSON list, not an object"),
    "a digest not hex": (b'{"alice": "wonderland"}', "the digest of user 'alice'"),
    "a digest in capitals": (json.dumps({"alice": tarnwell.get_password_hash("x").upper()})
                             .encode(), "the digest of user 'alice'"),
}


@pytest.mark.parametrize("case", list(BAD_SETTINGS) + list(BAD_USERS))
def test_bad_settings(app, settings, tmp_path, case):
    """The server stops at start, saying which setting is wrong and how. uvicorn with several
    workers starts a new one for each that fails, without end: it is run with one here."""
    bad = dict(settings)
    if case in BAD_SETTINGS:
        change, words = BAD_SETTINGS[case]
        change(bad)
    else:
        contents, words = BAD_USERS[case]
        (tmp_path / "users.json").write_bytes(contents)
        bad["TARNWELL_USERS"] = str(tmp_path / "users.json")
        words = re.escape("TARNWELL_USERS: %r: " % bad["TARNWELL_USERS"]) + words
    server = Server(app, bad, tmp_path / "server.log", workers=2 if app == "flask" else 1)
    status = server.wait_exit()
    server.stop()
    assert status != 0
    assert re.search("SettingsError: " + words, server.output()), server.output()
