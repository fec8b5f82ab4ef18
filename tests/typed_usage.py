"""Typed use of tarnwell, checked by mypy --strict against the installed stubs.

scripts/check-types.sh runs it; every call here is one the module accepts, so the stubs must
accept it too. The mistakes the stubs must reject are in typed_mistakes.py. The file is for
the type checker only; pytest does not collect it.
"""
import json
import os
from decimal import Decimal
from fractions import Fraction
from typing import Any, Dict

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

for name, count in tarnwell.intervals:
    assert_type(name, str)
    assert_type(count, int)
# The module iterates whatever is bound at each call, so any iterable of pairs will do.
tarnwell.intervals = (("days", 86400), ("hours", 3600))
tarnwell.intervals = [("days", 86400)]
tarnwell.intervals = {"days": 86400, "hours": 3600}.items()
assert_type(tarnwell._backend, Any)
assert_type(tarnwell.json.dumps(claims), str)
