"""Typed use of tarnwell, checked by mypy --strict and pyright against the installed stubs.

scripts/check-types.sh runs it; every call here is one the module accepts, so the stubs must
accept it too. The mistakes the stubs must reject are in typed_mistakes.py. The file is for
the type checker only; pytest does not collect it.
"""
# pyright: strict
import json
import os
from decimal import Decimal
from fractions import Fraction
from typing import Any, Collection, Dict, Tuple, Union

from typing_extensions import assert_type

import tarnwell

key, iv = os.urandom(32), os.urandom(16)

assert_type(tarnwell.display_time(3661), str)
assert_type(tarnwell.display_time(90.5, None), str)
assert_type(tarnwell.display_time(Decimal("90061.5"), 3), str)
assert_type(tarnwell.display_time(Fraction(7, 2), granularity=1), str)
assert_type(tarnwell.display_time(seconds=60, granularity=True), str)
assert_type(tarnwell.get_password_hash("hunter2"), str)

token = tarnwell.gen_auth_token({"user": "zoë", "roles": ["ops"]}, bytearray(key), memoryview(iv))
assert_type(token, bytes)
plaintext = tarnwell.decrypt_auth_token(data=token, key=key, iv=iv)
assert_type(plaintext, bytes)
claims: Dict[str, Any] = json.loads(plaintext.decode("utf-8"))
# Each of the three buffer types that cryptography takes, in every position.
for buffer in (bytes(token), bytearray(token), memoryview(token)):
    assert_type(tarnwell.decrypt_auth_token(buffer, memoryview(key), bytearray(iv)), bytes)

Number = Union[float, Decimal, Fraction]
assert_type(tarnwell.intervals, Collection[Tuple[str, Number]])
for name, count in tarnwell.intervals:
    assert_type(name, str)
    assert_type(count, Number)
# The module iterates whatever is bound at every call, so any collection of pairs will do, with
# unit sizes of any kind the amounts divide by.
tarnwell.intervals = (("days", 86400), ("hours", 3600))
tarnwell.intervals = [("days", 86400)]
tarnwell.intervals = {"days": 86400, "hours": 3600}.items()
tarnwell.intervals = [("halves", 0.5)]
tarnwell.intervals = [("minutes", Decimal(60)), ("seconds", Decimal(1))]
tarnwell.intervals = (("thirds", Fraction(1, 3)),)
assert_type(tarnwell._backend, Any)  # pyright: ignore[reportPrivateUsage]
assert_type(tarnwell.json.dumps(claims), str)
