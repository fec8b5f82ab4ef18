from cryptography.hazmat.primitives._cipheralgorithm import BlockCipherAlgorithm, verify_key_size


class AES(BlockCipherAlgorithm):
    name = "AES"
    block_size = 128
    # 512 bits is XTS's; CBC refuses it when the cipher is made, as cryptography does.
    key_sizes = frozenset([128, 192, 256, 512])

    def __init__(self, key):
        self.key = verify_key_size(self, key)

    @property
    def key_size(self):
        return len(self.key) * 8
