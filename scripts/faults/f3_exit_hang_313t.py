"""F3: 3.13t's exit waits forever on a lock handed to a daemon thread it has stopped.

Run: python scripts/faults/f3_exit_hang_313t.py (under `timeout`, on 3.13t).
Gave here: a hang on 3.13.15t, 10 runs of 10, the thread in PyThread_hang_thread under
_PyMutex_LockTimed; 3.11.7, 3.12.1 and 3.13.0 end at once. So the daemon-thread exit test skips
on 3.13t (004c85b).
"""
import threading, time
lock = threading.Lock()
lock.acquire()

class Releases:
    def __del__(self, lock=lock):
        lock.release()  # hands the lock to the parked thread, which may no longer run

class Takes:
    def __del__(self, lock=lock):
        lock.acquire()

def wait():
    with lock:
        pass

# Both run as the interpreter exits, in this order: names with one underscore are cleared first.
_first = Releases()
then = Takes()
threading.Thread(target=wait, daemon=True).start()
time.sleep(0.1)  # the thread parks on the lock, long enough to be handed it
