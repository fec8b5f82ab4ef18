"""How cryptography takes bytes-like arguments: constructors check them, contexts read them."""


def check_byteslike(name, value):
    if isinstance(value, (bytes, bytearray, memoryview)):
        return
    try:
        memoryview(value)
    except TypeError:
        raise TypeError("{} must be bytes-like".format(name))


def read_buffer(data):
    """The bytes of a contiguous buffer, refused with the messages of cryptography's contexts."""
    try:
        view = memoryview(data)
    except TypeError:
        message = 'Cannot convert "{!r}" instance to a buffer.'.format(type(data))
        if isinstance(data, str):
            message += "\nDid you mean to pass a bytestring instead?"
        raise TypeError(message) from None
    with view:
        if not view.c_contiguous:
            raise BufferError("Buffer is not contiguous.")
        return view.tobytes()
