import abc

from cryptography.hazmat._buffers import check_byteslike


class CipherAlgorithm(metaclass=abc.ABCMeta):
    pass


class BlockCipherAlgorithm(CipherAlgorithm):
    pass


def verify_key_size(algorithm, key):
    check_byteslike("key", key)
    if len(key) * 8 not in algorithm.key_sizes:
        raise ValueError("Invalid key size ({}) for {}.".format(len(key) * 8, algorithm.name))
    return key
