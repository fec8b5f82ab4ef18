"""AES-CBC without padding from OpenSSL's libcrypto, through ctypes.

Each context owns its EVP_CIPHER_CTX and nothing else is shared but the library's own
read-only cipher tables, so contexts in different threads never touch the same state. The
library is the one the interpreter ships (Windows, macOS) or the system's (Linux).
"""
import ctypes
import ctypes.util
import os
import sys


def _candidates():
    """The libcrypto builds to try, where the interpreter or the system keeps one."""
    if sys.platform == "win32":
        # python.org's builds ship OpenSSL for _ssl and _hashlib: in DLLs, or beside python.exe
        # in the embeddable package; OpenSSL 1.1 or 3, as the release has it.
        for folder in (os.path.join(sys.base_prefix, "DLLs"), sys.base_prefix):
            for name in ("libcrypto-3.dll", "libcrypto-1_1.dll"):
                yield os.path.join(folder, name)
    elif sys.platform == "darwin":
        # Versioned names only: the unversioned libcrypto.dylib that find_library gives is the
        # system's, which aborts the process that loads it. python.org's framework builds keep
        # theirs in the interpreter's lib directory; bare names reach dyld's fallback path
        # (/usr/local/lib, where a package manager's OpenSSL is linked).
        for name in ("libcrypto.3.dylib", "libcrypto.1.1.dylib"):
            yield os.path.join(sys.base_prefix, "lib", name)
            yield name
    else:
        yield "libcrypto.so.3"
        yield ctypes.util.find_library("crypto")


def _load():
    tried = []
    for name in _candidates():
        if name and name not in tried:
            try:
                return ctypes.CDLL(name)
            except OSError:
                tried.append(name)
    raise ImportError("the cryptography stand-in needs OpenSSL's libcrypto; tried %s"
                      % ", ".join(tried))


_lib = _load()
_pointer, _int = ctypes.c_void_p, ctypes.c_int
for _name, _restype, _argtypes in [
    ("EVP_CIPHER_CTX_new", _pointer, []),
    ("EVP_CIPHER_CTX_free", None, [_pointer]),
    ("EVP_CIPHER_CTX_set_padding", _int, [_pointer, _int]),
    ("EVP_aes_128_cbc", _pointer, []),
    ("EVP_aes_192_cbc", _pointer, []),
    ("EVP_aes_256_cbc", _pointer, []),
    ("EVP_CipherInit_ex", _int, [_pointer, _pointer, _pointer, ctypes.c_char_p, ctypes.c_char_p,
                                 _int]),
    ("EVP_CipherUpdate", _int, [_pointer, ctypes.c_char_p, ctypes.POINTER(_int),
                                ctypes.c_char_p, _int]),
    ("EVP_CipherFinal_ex", _int, [_pointer, ctypes.c_char_p, ctypes.POINTER(_int)]),
]:
    _function = getattr(_lib, _name)
    _function.restype, _function.argtypes = _restype, _argtypes

_CBC = {16: _lib.EVP_aes_128_cbc, 24: _lib.EVP_aes_192_cbc, 32: _lib.EVP_aes_256_cbc}
_BLOCK = 16
_CHUNK = 1 << 30  # below INT_MAX, the most that one EVP call takes
# The buffer type of each size, kept: ctypes holds such a type weakly and makes it again once
# its last buffer is gone, and a type it could not finish (no memory) it never frees.
_buffer_types = {}


def _buffer(size):
    kind = _buffer_types.get(size)
    if kind is None:
        kind = _buffer_types[size] = ctypes.c_char * size
    return kind()


class CBCContext:
    """One encryption or decryption, for a key of 16, 24 or 32 bytes and a 16-byte IV."""

    # What free() finds when __init__ failed before it could store a context (no memory for it).
    _ctx = None

    def __init__(self, key, iv, encrypt):
        self._ctx = _lib.EVP_CIPHER_CTX_new()
        if not self._ctx:
            raise MemoryError("EVP_CIPHER_CTX_new failed")
        if (_lib.EVP_CipherInit_ex(self._ctx, _CBC[len(key)](), None, key, iv, int(encrypt)) != 1
                or _lib.EVP_CIPHER_CTX_set_padding(self._ctx, 0) != 1):
            self.free()
            raise RuntimeError("EVP_CipherInit_ex failed")

    def update(self, data):
        out = []
        for start in range(0, len(data), _CHUNK):
            chunk = data[start:start + _CHUNK]
            buffer = _buffer(len(chunk) + _BLOCK)
            written = _int()
            if _lib.EVP_CipherUpdate(self._ctx, buffer, ctypes.byref(written), chunk,
                                     len(chunk)) != 1:
                raise RuntimeError("EVP_CipherUpdate failed")
            out.append(buffer.raw[:written.value])
        return b"".join(out)

    def final(self):
        buffer = _buffer(_BLOCK)
        written = _int()
        if _lib.EVP_CipherFinal_ex(self._ctx, buffer, ctypes.byref(written)) != 1:
            raise RuntimeError("EVP_CipherFinal_ex failed")
        return buffer.raw[:written.value]

    # The function is bound at definition, as a context may be collected while the interpreter
    # is clearing module globals at exit.
    def free(self, _free=_lib.EVP_CIPHER_CTX_free):
        ctx, self._ctx = self._ctx, None
        if ctx:
            _free(ctx)

    __del__ = free
