"""A short tour of tarnwell: each function at work, one error, and what a token does not do.

    python examples/tour.py
"""
import json
import os
import warnings

# On Python 3.7 and 3.8 current cryptography releases warn, as they are imported, that their
# support for that Python is deprecated. tarnwell imports cryptography when it loads, so the
# warning would come first and look like tarnwell's; it is cryptography's, and the tour hides it.
warnings.filterwarnings("ignore", r"Python 3\.[0-9]+ is no longer supported", UserWarning)

from tarnwell import decrypt_auth_token, display_time, gen_auth_token, get_password_hash


def show(call, names):
    """Prints a call as written and what it gives, or what it raises."""
    try:
        result = repr(eval(call, dict(names)))
    except Exception as exc:
        result = "%s: %s" % (type(exc).__name__, exc)
    print("  %-40s -> %s" % (call, result))


print("display_time names the largest units, at most `granularity` of them (default 2):")
for call in ["display_time(59)", "display_time(3661)", "display_time(3661, 1)",
             "display_time(3661, 3)", "display_time(90061, None)", "display_time(1209600)",
             "display_time(90.5)"]:
    show(call, globals())

print("get_password_hash is unsalted SHA-256 of the UTF-8 text, in hex:")
show('get_password_hash("hunter2")', globals())

print("gen_auth_token encrypts JSON; the key and IV are yours to make and keep:")
key, iv = os.urandom(32), os.urandom(16)  # AES-256; the module stores neither
claims = {"user": "zoë", "roles": ["admin", "ops"]}
token = gen_auth_token(claims, key, iv)
print("  token = gen_auth_token(claims, key, iv)  -> %d bytes of ciphertext, nothing else"
      % len(token))
plaintext = decrypt_auth_token(token, key, iv)
show("decrypt_auth_token(token, key, iv)", globals())  # JSON, then the padding spaces
print("  json.loads(plaintext.decode('utf-8')) == claims -> %r"
      % (json.loads(plaintext.decode("utf-8")) == claims))

print("A bad key is refused by cryptography, with its message:")
show('gen_auth_token(claims, b"too short", iv)', globals())

print("A wrong key is not: the token decrypts, without any error, to garbage:")
other_key = os.urandom(32)
garbage = decrypt_auth_token(token, other_key, iv)
print("  decrypt_auth_token(token, other_key, iv) -> %d bytes, %s"
      % (len(garbage), "not the claims" if garbage != plaintext else "the claims"))
print("Nothing in a token proves who made it; see the README's security note.")
