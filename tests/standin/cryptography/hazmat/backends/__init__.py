class Backend:
    """Passed around and never read, as cryptography's own backend is by now."""

    name = "openssl"

    def __repr__(self):
        return "<cryptography stand-in backend (OpenSSL libcrypto through ctypes)>"


backend = Backend()


def default_backend():
    return backend
