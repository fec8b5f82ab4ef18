import abc

from cryptography.hazmat._buffers import check_byteslike


class Mode(metaclass=abc.ABCMeta):
    pass


class CBC(Mode):
    name = "CBC"

    def __init__(self, initialization_vector):
        check_byteslike("initialization_vector", initialization_vector)
        self._initialization_vector = initialization_vector

    @property
    def initialization_vector(self):
        return self._initialization_vector

    def validate_for_algorithm(self, algorithm):
        if algorithm.key_size > 256 and algorithm.name == "AES":
            raise ValueError("Only 128, 192, and 256 bit keys are allowed for this AES mode")
        size = len(self.initialization_vector)
        if size * 8 != algorithm.block_size:
            raise ValueError("Invalid IV size ({}) for {}.".format(size, self.name))
