"""F1: json's C encoder under failing allocations.

Run: python -X faulthandler scripts/faults/f1_json_nomemory.py (a build with _testcapi).
Gave here: a segmentation fault in json/encoder.py on 3.12.1 and 3.13.0; "no crash" on 3.11.7.
So the token paths that meet it skip in the allocation sweeps, as the twin crashes alike.
"""
import json, _testcapi
claims = {"user": "alice", "roles": ["admin", "ops"], "exp": 1700000000}
for start in range(1, 400):
    for stop in (start + 1, 0):
        _testcapi.set_nomemory(start, stop)
        try:
            json.dumps(claims)
        except MemoryError:
            pass
        finally:
            _testcapi.remove_mem_hooks()
print("no crash")
