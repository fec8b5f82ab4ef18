"""Mistakes the shipped stubs must make mypy --strict reject, each on its own line.

Every line that calls the module ends in a comment naming the error mypy must report there:
"error:", the error code in brackets, then part of the message. scripts/expect_type_errors.py
fails on a line whose error differs and on any error elsewhere. For the type checker only.
"""
import os

import tarnwell

key, iv = os.urandom(32), os.urandom(16)
token = tarnwell.gen_auth_token({}, key, iv)


def granularity() -> None:
    tarnwell.display_time(3661, 2.0)  # error: [arg-type] Argument 2 to "display_time"
    tarnwell.display_time(3661, "2")  # error: [arg-type] Argument 2 to "display_time"


def seconds() -> None:
    tarnwell.display_time("3661")  # error: [arg-type] Argument 1 to "display_time"
    tarnwell.display_time(None)  # error: [arg-type] Argument 1 to "display_time"


def binding() -> None:
    tarnwell.display_time(3661, 2, 3)  # error: [call-arg] Too many arguments for "display_time"
    tarnwell.display_time(3661, count=2)  # error: [call-arg] Unexpected keyword argument "count"
    tarnwell.get_password_hash(password="hunter2")  # error: [call-arg] keyword argument "password"
    tarnwell.gen_auth_token(token_data={}, iv=iv)  # error: [call-arg] argument "key" in call


def texts_for_bytes() -> None:
    tarnwell.get_password_hash(b"hunter2")  # error: [arg-type] Argument 1 to "get_password_hash"
    tarnwell.gen_auth_token({}, "k" * 32, iv)  # error: [arg-type] Argument 2 to "gen_auth_token"
    tarnwell.gen_auth_token({}, key, "i" * 16)  # error: [arg-type] Argument 3 to "gen_auth_token"
    tarnwell.decrypt_auth_token("token", key, iv)  # error: [arg-type] Argument 1 to "decrypt_
    text: str = tarnwell.decrypt_auth_token(token, key, iv)  # error: [assignment] type "bytes"


def units() -> None:
    tarnwell.intervals = [("days", "86400")]  # error: [list-item] List item 0
    tarnwell.intervals = 86400  # error: [assignment] expression has type "int"
