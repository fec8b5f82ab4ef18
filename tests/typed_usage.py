"""Typed use of tarnwell, checked by mypy against the installed stubs (scripts/check-types.sh).

The calls in `refused` are ones the stubs must reject; mypy runs with --warn-unused-ignores,
so a stub that let one of them through fails the check as surely as one that rejects a call
above it. The file is for the type checker only; pytest does not collect it.
"""
import json
import os
from typing import Any, Dict, Tuple

from typing_extensions import assert_type

import tarnwell

key, iv = os.urandom(32), os.urandom(16)

assert_type(tarnwell.display_time(3661), str)
assert_type(tarnwell.display_time(90.5, None), str)
assert_type(tarnwell.display_time(seconds=60, granularity=True), str)
assert_type(tarnwell.get_password_hash("hunter2"), str)

token = tarnwell.gen_auth_token({"user": "zoë", "roles": ["ops"]}, bytearray(key), memoryview(iv))
assert_type(token, bytes)
plaintext = tarnwell.decrypt_auth_token(data=token, key=key, iv=iv)
assert_type(plaintext, bytes)
claims: Dict[str, Any] = json.loads(plaintext.decode("utf-8"))

units: Tuple[Tuple[str, int], ...] = tarnwell.intervals
for name, count in tarnwell.intervals:
    assert_type(name, str)
    assert_type(count, int)
tarnwell.intervals = (("days", 86400), ("hours", 3600))
assert_type(tarnwell._backend, Any)
assert_type(tarnwell.json.dumps(claims), str)


def refused() -> None:
    tarnwell.display_time(3661, 2.0)  # type: ignore[arg-type]
    tarnwell.display_time("3661")  # type: ignore[arg-type]
    tarnwell.display_time(3661, 2, 3)  # type: ignore[call-arg]
    tarnwell.get_password_hash(password="hunter2")  # type: ignore[call-arg]
    tarnwell.get_password_hash(b"hunter2")  # type: ignore[arg-type]
    tarnwell.gen_auth_token({}, "k" * 32, iv)  # type: ignore[arg-type]
    tarnwell.gen_auth_token(token_data={}, iv=iv)  # type: ignore[call-arg]
    tarnwell.decrypt_auth_token("token", key, iv)  # type: ignore[arg-type]
    text: str = tarnwell.decrypt_auth_token(token, key, iv)  # type: ignore[assignment]
