"""AES-CBC without padding from the system's OpenSSL libcrypto, through ctypes.

Each context owns its EVP_CIPHER_CTX and nothing else is shared but the library's own
read-only cipher tables, so contexts in different threads never touch the same state.
"""
import ctypes
import ctypes.util


def _load():
    for name in ("libcrypto.so.3", ctypes.util.find_library("crypto")):
        if name:
            try:
                return ctypes.CDLL(name)
            except OSError:
                pass
    raise ImportError("the cryptography stand-in needs OpenSSL's libcrypto")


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


class CBCContext:
    """One encryption or decryption, for a key of 16, 24 or 32 bytes and a 16-byte IV."""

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
            buffer = ctypes.create_string_buffer(len(chunk) + _BLOCK)
            written = _int()
            if _lib.EVP_CipherUpdate(self._ctx, buffer, ctypes.byref(written), chunk,
                                     len(chunk)) != 1:
                raise RuntimeError("EVP_CipherUpdate failed")
            out.append(buffer.raw[:written.value])
        return b"".join(out)

    def final(self):
        buffer = ctypes.create_string_buffer(_BLOCK)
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
