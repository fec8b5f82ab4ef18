"""What the servers cannot be sent: a token past every interpreter's recursion limit for json,
and the digest-upgrade recipe of the docs, which no app runs."""
import os
import sys

import pytest

import tarnwell
from conftest import EXAMPLES, key_text

sys.path.insert(0, EXAMPLES)
from password_upgrade import check_password, scrypt_record  # noqa: E402
from service_auth import Refused, TokenService  # noqa: E402


def test_claims_nested_past_the_recursion_limit(keys, settings):
    # 3.13's json takes thousands of levels, more than a header carries to a server.
    service = TokenService.from_environ(settings)
    text = keys.seal_plaintext(b"[" * 200000 + b"]" * 200000)
    with pytest.raises(Refused) as refused:
        service.whoami("Bearer " + text)
    assert refused.value.status == 401


def test_keys_are_read_not_made(settings):
    """Every worker that reads the same settings accepts every other worker's tokens."""
    first, second = TokenService.from_environ(settings), TokenService.from_environ(settings)
    assert second.whoami("Bearer " + first.issue("alice"))["user"] == "alice"
    other = dict(settings, TARNWELL_TOKEN_KEY=key_text(os.urandom(32)))
    with pytest.raises(Refused):
        TokenService.from_environ(other).whoami("Bearer " + first.issue("alice"))


def test_digest_upgraded_at_login():
    digest = tarnwell.get_password_hash("wonderland")
    assert check_password(digest, "Wonderland") == (False, digest)
    ok, record = check_password(digest, "wonderland")
    assert ok and record.startswith("scrypt$16384$8$1$")
    assert check_password(record, "wonderland") == (True, record)
    assert check_password(record, "Wonderland") == (False, record)
    # A fresh salt for every record.
    assert check_password(digest, "wonderland")[1] != record


def test_scrypt_record_keeps_its_parameters():
    record = scrypt_record("wonderland", n=2**10, r=4, p=2)
    assert record.startswith("scrypt$1024$4$2$")
    assert check_password(record, "wonderland") == (True, record)
    assert check_password(record, "wonderland ") == (False, record)
