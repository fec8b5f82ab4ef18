"""F8: cryptography 38 keeps a few hundred blocks while its caches settle.

Run: python3 scripts/faults/f8_cryptography38_rounds.py (in the i386 root, Debian's package).
Gave here, over four runs: 247 to 380 blocks kept in the first round, 2 to 771 in later ones,
never three rounds in a row at 100 or more; cryptography 51 on amd64's 3.11.7: 21, then 0. So
a path fails only when two more rounds keep blocks too (b253e84).
"""
import os
import sys

# The twin and the call paths live in the suite.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests"))
import reference
from call_paths import CLAIMS, IV, KEY, TOKEN
for round in range(4):
    before = sys.getallocatedblocks()
    for _ in range(5000):
        reference.get_password_hash("hunter2")
        reference.gen_auth_token(CLAIMS, KEY, IV)
        reference.decrypt_auth_token(TOKEN, KEY, IV)
    print("round", round, "blocks kept:", sys.getallocatedblocks() - before)
