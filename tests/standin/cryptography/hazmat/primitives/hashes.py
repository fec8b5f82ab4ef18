import abc
import hashlib

from cryptography.exceptions import AlreadyFinalized
from cryptography.hazmat._buffers import read_buffer


class HashAlgorithm(metaclass=abc.ABCMeta):
    pass


class SHA256(HashAlgorithm):
    name = "sha256"
    digest_size = 32
    block_size = 64


# Not used by tarnwell, but the tests swap it in for SHA256 to see that lookups are fresh.
class SHA512(HashAlgorithm):
    name = "sha512"
    digest_size = 64
    block_size = 128


class Hash:
    def __init__(self, algorithm, backend=None):
        if not isinstance(algorithm, HashAlgorithm):
            raise TypeError("Expected instance of hashes.HashAlgorithm.")
        self._algorithm = algorithm
        self._hash = hashlib.new(algorithm.name)

    @property
    def algorithm(self):
        return self._algorithm

    def _context(self):
        if self._hash is None:
            raise AlreadyFinalized("Context was already finalized.")
        return self._hash

    # The argument is converted first, as cryptography's compiled method converts it on entry.
    def update(self, data):
        data = read_buffer(data)
        self._context().update(data)

    def copy(self):
        twin = Hash.__new__(Hash)
        twin._algorithm, twin._hash = self._algorithm, self._context().copy()
        return twin

    def finalize(self):
        digest = self._context().digest()
        self._hash = None
        return digest
