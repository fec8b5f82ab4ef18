"""F6: a key comparison that raises, met by a module attribute read.

Run: python scripts/faults/f6_raising_key.py
Gave here: "a miss" on 3.7 (the error is swallowed); ZeroDivisionError on 3.8 and later. The
module does the same on each, and tests/test_hostile.py expects it.
"""
import types
Key = type("Key", (str,), {"__hash__": lambda k: hash("answer"), "__eq__": lambda k, o: 1 / 0})
module = types.ModuleType("m")
module.__dict__[Key("other")] = 1
print(getattr(module, "answer", "a miss"))
