"""A stand-in for the parts of `cryptography` that tarnwell and its tests use, for interpreters
that the real package has no build for (CPython 3.13t: no wheel, and its sdist needs a Rust
toolchain and a cffi that does not build there).

Only a run that puts this directory's parent on PYTHONPATH on purpose sees it. The digests come
from hashlib and the ciphertext from OpenSSL's libcrypto (AES-CBC without padding, one
EVP_CIPHER_CTX per context), so tokens and digests are the real ones; the names, the order of
the checks and the errors follow cryptography 51. tests/test_standin.py holds it to the real
package wherever that is installed.
"""
