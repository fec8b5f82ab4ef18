"""A short tour of tarnwell: each function on a few sample inputs."""
import json
import os

import tarnwell

print("display_time")
for args in [(59,), (3661,), (3661, 3), (90061, None), (1209600,), (90.5,), (-5,)]:
    print("  display_time%-16r -> %r" % (args, tarnwell.display_time(*args)))

print("get_password_hash")
for password in ["", "hunter2", "pässwörd"]:
    print("  %-10r -> %s" % (password, tarnwell.get_password_hash(password)))

print("gen_auth_token / decrypt_auth_token")
key, iv = os.urandom(32), os.urandom(16)
claims = {"user": "zoë", "roles": ["admin", "ops"], "exp": 1767225600}
token = tarnwell.gen_auth_token(claims, key, iv)
plaintext = tarnwell.decrypt_auth_token(token, key, iv)
print("  token: %d bytes, %s..." % (len(token), token[:16].hex()))
print("  plaintext: %r" % plaintext)
print("  parsed back equal: %s" % (json.loads(plaintext.decode("utf-8")) == claims))
