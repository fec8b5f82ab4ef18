"""Moving stored get_password_hash digests to salted scrypt, one user at a time.

A SHA-256 digest cannot be turned into an scrypt one without the password, and the password
is only at hand when its user logs in. So each login checks the record in whichever form it
is, and when it is still an unsalted digest and the password is right, gives back the scrypt
record to store in its place. Users who never log in again keep their old digest; once few
enough are left, they can be sent a reset instead.
"""
import base64
import hashlib
import hmac
import os

import tarnwell

# n = 2**14, r = 8, p = 1: the scrypt paper's choice for interactive logins, 16 MiB and about
# 20 ms a check on a current x86_64 core. They are stored with each record, so raising them
# later leaves the records made before readable.
SCRYPT_N, SCRYPT_R, SCRYPT_P = 2**14, 8, 1


def scrypt_record(password, salt=None, n=SCRYPT_N, r=SCRYPT_R, p=SCRYPT_P):
    salt = os.urandom(16) if salt is None else salt
    derived = hashlib.scrypt(password.encode("utf-8"), salt=salt, n=n, r=r, p=p, dklen=32)
    return "scrypt$%d$%d$%d$%s$%s" % (n, r, p, base64.b64encode(salt).decode("ascii"),
                                     base64.b64encode(derived).decode("ascii"))


def check_password(record, password):
    """(whether `password` is right for the stored `record`, the record to store from now on).

    The second is a new scrypt record when `record` was a get_password_hash digest and the
    password is right, and `record` itself otherwise.
    """
    if record.startswith("scrypt$"):
        _, n, r, p, salt, derived = record.split("$")
        again = scrypt_record(password, base64.b64decode(salt), int(n), int(r), int(p))
        return hmac.compare_digest(again, record), record
    if hmac.compare_digest(tarnwell.get_password_hash(password), record):
        return True, scrypt_record(password)
    return False, record
