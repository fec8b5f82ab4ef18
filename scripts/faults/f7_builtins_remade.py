"""F7: on 3.7, cryptography no longer imports once the import system has remade builtins.

Run: python scripts/faults/f7_builtins_remade.py
Gave here: "ImportError: cannot import name 'open' from 'builtins'" on 3.7; "ok" on 3.8. So the
test that deletes sys.modules["builtins"] imports cryptography first.
"""
import sys
del sys.modules["builtins"]
import builtins  # the import system makes it again
import cryptography.hazmat.backends
cryptography.hazmat.backends.default_backend()
print("ok")
