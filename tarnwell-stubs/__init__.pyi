# Type information for the tarnwell extension module. Its built-in functions carry no signature
# that introspection can read (CPython 3.13 and later make one up for get_password_hash, which
# does not match it), so this file is where a type checker learns them.
import json as json
from decimal import Decimal
from fractions import Fraction
from typing import Any, Iterable

from _typeshed import ReadableBuffer
from cryptography.hazmat.backends import default_backend as default_backend
from cryptography.hazmat.primitives import hashes as hashes
from cryptography.hazmat.primitives.ciphers import Cipher as Cipher
from cryptography.hazmat.primitives.ciphers import algorithms as algorithms
from cryptography.hazmat.primitives.ciphers import modes as modes
# typing gained SupportsIndex only in 3.8; type checkers ship typing_extensions' stubs for every
# target version, and a stub is never imported, so nothing needs installing for this.
from typing_extensions import SupportsIndex

# The unit table display_time walks, looked up at every call. The module's own is a tuple of
# pairs; code may bind any iterable of (name, seconds) pairs to change the units of later calls.
intervals: Iterable[tuple[str, int]]
# The backend object made once at load and passed to every hash and cipher.
_backend: Any
__test__: dict[str, Any]

# seconds meets only //, * and -= with the unit sizes, which int, float, Decimal and Fraction
# all support (a float parameter takes int and bool too, in every type checker).
def display_time(
    seconds: float | Decimal | Fraction, granularity: SupportsIndex | None = 2
) -> str: ...
# password is positional-only; the leading double underscore says so in a way that type
# checkers running on Python 3.7, whose parser has no "/", also read.
def get_password_hash(__password: str) -> str: ...
def gen_auth_token(token_data: Any, key: ReadableBuffer, iv: ReadableBuffer) -> bytes: ...
def decrypt_auth_token(data: ReadableBuffer, key: ReadableBuffer, iv: ReadableBuffer) -> bytes: ...
