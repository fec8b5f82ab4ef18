from cryptography.exceptions import AlreadyFinalized
from cryptography.hazmat._buffers import read_buffer
from cryptography.hazmat._libcrypto import CBCContext
from cryptography.hazmat.primitives._cipheralgorithm import BlockCipherAlgorithm, CipherAlgorithm
from cryptography.hazmat.primitives.ciphers import algorithms, modes

__all__ = ["BlockCipherAlgorithm", "Cipher", "CipherAlgorithm", "CipherContext"]


class Cipher:
    def __init__(self, algorithm, mode, backend=None):
        if not isinstance(algorithm, CipherAlgorithm):
            raise TypeError("Expected interface of CipherAlgorithm.")
        if mode is not None:
            assert isinstance(mode, modes.Mode)
            mode.validate_for_algorithm(algorithm)
        self.algorithm = algorithm
        self.mode = mode

    def encryptor(self):
        return CipherContext(self.algorithm, self.mode, True)

    def decryptor(self):
        return CipherContext(self.algorithm, self.mode, False)


class CipherContext:
    def __init__(self, algorithm, mode, encrypt):
        # The key and IV are read now, as cryptography reads them when it makes a context.
        self._evp = CBCContext(read_buffer(algorithm.key), read_buffer(mode.initialization_vector),
                               encrypt)
        self._pending = 0  # bytes of an unfinished block that OpenSSL holds

    def _context(self):
        if self._evp is None:
            raise AlreadyFinalized("Context was already finalized.")
        return self._evp

    # The argument is converted first, as cryptography's compiled method converts it on entry.
    def update(self, data):
        data = read_buffer(data)
        out = self._context().update(data)
        self._pending = (self._pending + len(data)) % 16
        return out

    def finalize(self):
        context = self._context()
        # Refused before OpenSSL is asked, so that the context stays usable, as it does in
        # cryptography after this error.
        if self._pending:
            raise ValueError("The length of the provided data is not a multiple of the block "
                             "length.")
        tail = context.final()
        self._evp = None
        context.free()
        return tail
