"""F5: cryptography's compiled parts move a debug build's reference total with nothing leaked.

Run: python3.11-dbg scripts/faults/f5_debug_refcount.py (Debian's python3-cryptography).
Gave here: after the first round, about -1 a call. So scripts/refleaks.py compares each path
with the twin's same calls rather than with zero.
"""
import sys
from cryptography.hazmat.primitives import hashes
for calls in (1000, 1000, 2000):
    before = sys.gettotalrefcount()
    for _ in range(calls):
        hashes.Hash(hashes.SHA256()).finalize()
    print(calls, "calls: reference total", sys.gettotalrefcount() - before)
