"""The four functions written in plain Python, the way a user would write them.

The tests hold tarnwell against this module and the benchmarks time it beside tarnwell. Its
module globals play the part of tarnwell's: rebinding ``reference.intervals`` changes later
calls just as rebinding ``tarnwell.intervals`` does.
"""
import json

from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

_backend = default_backend()

intervals = (
    ("weeks", 604800),
    ("days", 86400),
    ("hours", 3600),
    ("minutes", 60),
    ("seconds", 1),
)


def display_time(seconds, granularity=2):
    result = []
    for name, count in intervals:
        value = seconds // count
        if value:
            seconds -= value * count
            if value == 1:
                name = name.rstrip("s")
            result.append("{} {}".format(value, name))
    return ", ".join(result[:granularity])


def get_password_hash(password):
    digest = hashes.Hash(hashes.SHA256(), backend=_backend)
    digest.update(bytearray(password, "utf-8"))
    return digest.finalize().hex()


def gen_auth_token(token_data, key, iv):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend)
    encryptor = cipher.encryptor()
    data = json.dumps(token_data, ensure_ascii=False).encode("utf8")
    pad = 64 - len(data) % 64
    data = data + b" " * pad
    return encryptor.update(data) + encryptor.finalize()


def decrypt_auth_token(data, key, iv):
    cipher = Cipher(algorithms.AES(key), modes.CBC(iv), backend=_backend)
    decryptor = cipher.decryptor()
    return decryptor.update(data) + decryptor.finalize()
