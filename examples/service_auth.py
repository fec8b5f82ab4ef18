"""Logins and bearer tokens for the example services, whatever the web framework.

flask_service.py and fastapi_service.py both import this module, so that the two apps keep
one contract: the same settings, the same token text, the same answer to every bad request.
Each app only moves bytes and headers between its framework and a TokenService.

A tarnwell token is confidential, not authenticated: whoever holds one can flip bits of its
first block through the IV, and a token cut short or made under another key still decrypts.
So the token text carries an HMAC-SHA256 tag, under a second key, over the IV and the
ciphertext, and nothing is decrypted until the tag is found right. What the tag vouches for
is that this service made the token; the claims are still checked for their shape, as a
service that once issued a token of another shape (or a key that leaked) must not answer
with a server error.
"""
import base64
import hashlib
import hmac
import json
import os
import re
import time

import tarnwell

TOKEN_LIFETIME = 3600  # seconds
MAX_BODY = 64 * 1024  # bytes of a login request's body
IV_SIZE = 16
TAG_SIZE = 32  # HMAC-SHA256

# base64url of 32 bytes: 43 letters of the alphabet and the one "=" of padding, which may be left
# out. The last letter carries 4 unused bits; a text that sets them decodes to the same bytes,
# and is refused by comparing with the bytes encoded again.
_KEY_TEXT = re.compile(r"[A-Za-z0-9_-]{43}=?")
_DIGEST = re.compile(r"[0-9a-f]{64}")
# The token text as the service writes it: padded base64url, so its length is a multiple of 4.
_TOKEN_TEXT = re.compile(r"(?:[A-Za-z0-9_-]{4})*(?:[A-Za-z0-9_-]{2}==|[A-Za-z0-9_-]{3}=)?")
_BEARER = re.compile(r"(?i:bearer) +(\S+) *")  # the scheme's name in any case


class SettingsError(Exception):
    """A setting that is missing or malformed; the message names it."""


class Refused(Exception):
    """A request answered with an error status; the message is the client's to read."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def _key_setting(environ, name):
    text = environ.get(name)
    if text is None:
        raise SettingsError("%s is not set: give the base64url text of 32 random bytes, as "
                            "base64.urlsafe_b64encode(os.urandom(32)) writes it" % name)
    padded = text.rstrip("=") + "="
    key = base64.urlsafe_b64decode(padded) if _KEY_TEXT.fullmatch(text) else None
    if key is None or base64.urlsafe_b64encode(key).decode("ascii") != padded:
        raise SettingsError("%s is not the base64url text of 32 bytes (it has %d characters)"
                            % (name, len(text)))
    return key


def _users_setting(environ):
    path = environ.get("TARNWELL_USERS")
    if path is None:
        raise SettingsError("TARNWELL_USERS is not set: give the path of a JSON object that maps "
                            "each user name to its get_password_hash digest")
    try:
        with open(path, "rb") as f:
            users = json.loads(f.read().decode("utf-8"))
    except OSError as exc:
        raise SettingsError("TARNWELL_USERS: %r: cannot read it: %s"
                            % (path, exc.strerror)) from None
    except (ValueError, RecursionError) as exc:
        raise SettingsError("TARNWELL_USERS: %r: not JSON text in UTF-8: %s"
                            % (path, exc)) from None
    if not isinstance(users, dict):
        raise SettingsError("TARNWELL_USERS: %r: a JSON %s, not an object"
                            % (path, type(users).__name__))
    for user, digest in users.items():
        if not isinstance(digest, str) or not _DIGEST.fullmatch(digest):
            raise SettingsError("TARNWELL_USERS: %r: the digest of user %r is not 64 lowercase "
                                "hex digits" % (path, user))
    return users


def _text(value):
    """Whether a JSON value is text that can be encoded: JSON's \\ud800 escapes give lone
    surrogates, which tarnwell's functions refuse with UnicodeEncodeError."""
    if not isinstance(value, str):
        return False
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


def _json(data):
    """The value of JSON bytes in UTF-8, or None. json.loads raises RecursionError, not a
    ValueError, for data nested deeper than the interpreter's recursion limit."""
    try:
        return json.loads(data.decode("utf-8"))
    except (ValueError, RecursionError):
        return None


class TokenService:
    def __init__(self, token_key, mac_key, users):
        self.token_key = token_key
        self.mac_key = mac_key
        self.users = users
        # Compared with when the user is unknown, so that such a login takes the time of a
        # wrong password.
        self.no_digest = tarnwell.get_password_hash(base64.b64encode(os.urandom(32)).decode())

    @classmethod
    def from_environ(cls, environ=os.environ):
        """The service of the settings in `environ`. Every worker of a service must get the same
        keys, so they are read, never made here."""
        token_key = _key_setting(environ, "TARNWELL_TOKEN_KEY")
        mac_key = _key_setting(environ, "TARNWELL_MAC_KEY")
        if hmac.compare_digest(token_key, mac_key):
            raise SettingsError("TARNWELL_MAC_KEY is the same as TARNWELL_TOKEN_KEY: give each "
                                "its own 32 random bytes")
        return cls(token_key, mac_key, _users_setting(environ))

    def login(self, body):
        """The token text for a login request's body (at most MAX_BODY bytes, which the app
        checks as it reads them), or Refused."""
        request = _json(body)
        if (not isinstance(request, dict) or request.keys() != {"user", "password"}
                or not _text(request["user"]) or not _text(request["password"])):
            raise Refused(400, 'the body must be a JSON object {"user": text, "password": text}')
        digest = tarnwell.get_password_hash(request["password"])
        stored = self.users.get(request["user"], self.no_digest)
        # Both sides are ASCII text here, which compare_digest takes as it takes bytes.
        if not hmac.compare_digest(digest, stored) or request["user"] not in self.users:
            raise Refused(401, "unknown user or wrong password")
        return self.issue(request["user"])

    def issue(self, user):
        iv = os.urandom(IV_SIZE)  # never reused: equal claims would give equal tokens
        claims = {"user": user, "exp": int(time.time()) + TOKEN_LIFETIME}
        sealed = iv + tarnwell.gen_auth_token(claims, self.token_key, iv)
        tag = hmac.new(self.mac_key, sealed, hashlib.sha256).digest()
        return base64.urlsafe_b64encode(sealed + tag).decode("ascii")

    def whoami(self, authorization):
        """{"user", "expires_in"} for the value of an Authorization header, or Refused(401)."""
        claims = self._claims(authorization)
        left = None
        if (isinstance(claims, dict) and claims.keys() == {"user", "exp"}
                and _text(claims["user"]) and claims["user"] in self.users
                and type(claims["exp"]) is int):
            left = claims["exp"] - int(time.time())
        if left is None or left <= 0:
            raise Refused(401, "no valid token")
        return {"user": claims["user"], "expires_in": tarnwell.display_time(left)}

    def _claims(self, authorization):
        bearer = _BEARER.fullmatch(authorization or "")
        if bearer is None or not _TOKEN_TEXT.fullmatch(bearer.group(1)):
            return None
        raw = base64.urlsafe_b64decode(bearer.group(1))  # which _TOKEN_TEXT makes sure of
        # AES-CBC needs whole 16-byte blocks; gen_auth_token writes whole 64-byte ones.
        sealed, tag = raw[:-TAG_SIZE], raw[-TAG_SIZE:]
        if len(raw) < IV_SIZE + 64 + TAG_SIZE or (len(sealed) - IV_SIZE) % 64:
            return None
        if not hmac.compare_digest(hmac.new(self.mac_key, sealed, hashlib.sha256).digest(), tag):
            return None
        plaintext = tarnwell.decrypt_auth_token(sealed[IV_SIZE:], self.token_key,
                                                sealed[:IV_SIZE])
        # The JSON text with its padding of spaces, which json.loads reads as whitespace. Not
        # UTF-8, or not JSON, only from a token made by other code under these keys.
        return _json(plaintext)
