"""Mistakes the shipped stubs must make mypy --strict and pyright reject, each on its own line.

Every line that uses the module wrongly ends in a comment naming the error each checker must
report there: "error:", mypy's error code in brackets and part of its message, then after "; "
pyright's rule in brackets and, optionally, part of its message. "[none]" stands for no error:
pyright does not check what is assigned to another module's attributes, so the bad unit tables
are mypy's alone. scripts/expect_type_errors.py fails on a line whose errors differ and on any
error elsewhere. For the type checkers only.
"""
# pyright: strict
import array
import os

import tarnwell

key, iv = os.urandom(32), os.urandom(16)
token = tarnwell.gen_auth_token({}, key, iv)


def granularity() -> None:
    tarnwell.display_time(3661, 2.0)  # error: [arg-type] Argument 2 to "display_time"; [reportArgumentType] "granularity"
    tarnwell.display_time(3661, "2")  # error: [arg-type] Argument 2 to "display_time"; [reportArgumentType] "granularity"


def seconds() -> None:
    tarnwell.display_time("3661")  # error: [arg-type] Argument 1 to "display_time"; [reportArgumentType] "seconds"
    tarnwell.display_time(None)  # error: [arg-type] Argument 1 to "display_time"; [reportArgumentType] "seconds"


def binding() -> None:
    tarnwell.display_time(3661, 2, 3)  # error: [call-arg] Too many arguments for "display_time"; [reportCallIssue]
    tarnwell.display_time(3661, count=2)  # error: [call-arg] Unexpected keyword argument "count"; [reportCallIssue]
    tarnwell.get_password_hash(password="hunter2")  # error: [call-arg] keyword argument "password"; [reportCallIssue]
    tarnwell.gen_auth_token(token_data={}, iv=iv)  # error: [call-arg] argument "key" in call; [reportCallIssue] "key"


def texts_for_bytes() -> None:
    tarnwell.get_password_hash(b"hunter2")  # error: [arg-type] Argument 1 to "get_password_hash"; [reportArgumentType]
    tarnwell.gen_auth_token({}, "k" * 32, iv)  # error: [arg-type] Argument 2 to "gen_auth_token"; [reportArgumentType] "key"
    tarnwell.gen_auth_token({}, key, "i" * 16)  # error: [arg-type] Argument 3 to "gen_auth_token"; [reportArgumentType] "iv"
    tarnwell.decrypt_auth_token("token", key, iv)  # error: [arg-type] Argument 1 to "decrypt_; [reportArgumentType] "data"


def plaintext() -> str:
    return tarnwell.decrypt_auth_token(token, key, iv)  # error: [return-value] got "bytes"; [reportReturnType]


def other_buffers() -> None:
    # Bytes-like, but cryptography counts an array's items, not its bytes, and refuses a token
    # of most item types.
    wide = array.array("I", key)
    tarnwell.gen_auth_token({}, wide, iv)  # error: [arg-type] Argument 2 to "gen_auth_token"; [reportArgumentType] "key"
    tarnwell.decrypt_auth_token(token, key, wide)  # error: [arg-type] Argument 3 to "decrypt_; [reportArgumentType] "iv"
    tarnwell.decrypt_auth_token(wide, key, iv)  # error: [arg-type] Argument 1 to "decrypt_; [reportArgumentType] "data"


def units() -> None:
    tarnwell.intervals = [("days", "86400")]  # error: [list-item] List item 0; [none]
    tarnwell.intervals = [(86400, "days")]  # error: [list-item] List item 0; [none]
    tarnwell.intervals = 86400  # error: [assignment] expression has type "int"; [none]
    # One-shot iterators: the first call would use the pairs up, and every later one get ''.
    tarnwell.intervals = (pair for pair in [("days", 86400)])  # error: [assignment] "Generator; [none]
    tarnwell.intervals = iter([("days", 86400)])  # error: [assignment] "Iterator; [none]


def unit_size() -> int:
    # A table bound by other code may hold float, Decimal or Fraction sizes.
    return next(iter(tarnwell.intervals))[1]  # error: [return-value] expected "int"; [reportReturnType]
