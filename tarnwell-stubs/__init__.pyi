# Type information for the tarnwell extension module. Built-in functions carry no signature
# that introspection can read, so this file is the only place a type checker learns one.
import json as json
from typing import Any, SupportsIndex

from _typeshed import ReadableBuffer
from cryptography.hazmat.backends import default_backend as default_backend
from cryptography.hazmat.primitives import hashes as hashes
from cryptography.hazmat.primitives.ciphers import Cipher as Cipher
from cryptography.hazmat.primitives.ciphers import algorithms as algorithms
from cryptography.hazmat.primitives.ciphers import modes as modes

# The unit table display_time walks; code may rebind it to change the units of later calls.
intervals: tuple[tuple[str, int], ...]
# The backend object made once at load and passed to every hash and cipher.
_backend: Any
__test__: dict[str, Any]

def display_time(seconds: float, granularity: SupportsIndex | None = 2) -> str: ...
# password is positional-only; the leading double underscore says so in a way that type
# checkers running on Python 3.7, whose parser has no "/", also read.
def get_password_hash(__password: str) -> str: ...
def gen_auth_token(token_data: Any, key: ReadableBuffer, iv: ReadableBuffer) -> bytes: ...
def decrypt_auth_token(data: ReadableBuffer, key: ReadableBuffer, iv: ReadableBuffer) -> bytes: ...
