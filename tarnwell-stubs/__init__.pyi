# Type information for the tarnwell extension module. Its built-in functions carry no signature
# that introspection can read (CPython 3.13 and later make one up for get_password_hash, which
# does not match it), so this file is where a type checker learns them.
import json as json
from decimal import Decimal
from fractions import Fraction
from typing import Any, Collection

from cryptography.hazmat.backends import default_backend as default_backend
from cryptography.hazmat.primitives import hashes as hashes
from cryptography.hazmat.primitives.ciphers import Cipher as Cipher
from cryptography.hazmat.primitives.ciphers import algorithms as algorithms
from cryptography.hazmat.primitives.ciphers import modes as modes
# typing gained SupportsIndex only in 3.8; type checkers ship typing_extensions' stubs for every
# target version, and a stub is never imported, so nothing needs installing for this.
from typing_extensions import SupportsIndex, TypeAlias

# What seconds and the unit sizes may be: display_time meets them only with //, * and -=, which
# int, float, Decimal and Fraction all support (float takes int and bool too, in every type
# checker). Mixed kinds the operators refuse, such as Decimal with float, fail at the call.
_Number: TypeAlias = float | Decimal | Fraction
# What a key, an IV and a token may be. cryptography measures them with len(), which counts
# items rather than bytes for a buffer of wider items (an array.array("I") key of 32 bytes is
# "Invalid key size (64)"), and accepts only some buffer types, so the other bytes-like objects
# are left out. A memoryview must still be a contiguous one-dimensional view of bytes.
_Bytes: TypeAlias = bytes | bytearray | memoryview

# The unit table display_time walks: looked up in the module at every call, and iterated whole
# at every call, so what is bound must give its pairs again each time (a generator would give
# them to the first call only). The module's own is a tuple of (name, seconds) pairs.
intervals: Collection[tuple[str, _Number]]
# The backend object made once at load and passed to every hash and cipher.
_backend: Any
__test__: dict[str, Any]

def display_time(seconds: _Number, granularity: SupportsIndex | None = 2) -> str: ...
# password is positional-only; the leading double underscore says so in a way that type
# checkers running on Python 3.7, whose parser has no "/", also read.
def get_password_hash(__password: str) -> str: ...
def gen_auth_token(token_data: Any, key: _Bytes, iv: _Bytes) -> bytes: ...
def decrypt_auth_token(data: _Bytes, key: _Bytes, iv: _Bytes) -> bytes: ...
