"""Calls per second from 1, 2, 4 and 8 threads, tarnwell beside the plain-Python twin.

    python benchmarks/threads.py [--seconds S] [--repeat R] [--threads 1,2,4,8] [--json PATH]

Each function is called from N threads at once for S seconds (default 1), in R rounds (default
3); in every round tarnwell and the twin each run once, in alternate order, so that a change in
the machine's load falls on both. The table gives the median over the rounds of all calls per
second over the wall-clock span, and the speed-up over one thread. The threads start together at
a barrier, and each makes its own argument objects (ints from int(str(...)), its own copies of
the key, IV, claims and token) and calls the function through a local name, so that nothing but
what the functions themselves share is shared between threads. tarnwell and tests/reference.py
each run in an interpreter of their own, the twin's without tarnwell imported. Whether the GIL
was on is printed: on a free-threaded build it must stay off with tarnwell imported.

On a free-threaded build without cryptography, put tests/standin on PYTHONPATH (as
scripts/check-free-threaded.sh does); the crypto figures are then the stand-in's.
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import sysconfig
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

KEY = bytes(range(32))
IV = bytes(range(100, 116))
CLAIMS = {"user": "alice", "id": 42, "roles": ["admin", "dev"]}
CASES = ["display_time(3661)", "display_time(123456789, 4)", 'get_password_hash("hunter2")',
         "gen_auth_token(claims, key, iv)", "decrypt_auth_token(token, key, iv)"]


def own_arguments(case, token):
    """Argument objects that the calling thread makes, so that it alone holds them."""
    if case == "display_time(3661)":
        return (int(str(3661)),)
    if case.startswith("display_time"):
        return int(str(123456789)), int(str(4))
    if case.startswith("get_password_hash"):
        return ("".join(list("hunter2")),)
    key, iv = bytes(bytearray(KEY)), bytes(bytearray(IV))
    if case.startswith("gen_auth_token"):
        return json.loads(json.dumps(CLAIMS)), key, iv
    return bytes(bytearray(token)), key, iv


def calling(function, case, token, barrier, stop, spans, counts, index):
    arguments = own_arguments(case, token)
    f = function
    calls = 0
    barrier.wait()
    start = time.perf_counter()
    if len(arguments) == 1:
        (a,) = arguments
        while not stop.is_set():
            for _ in range(50):
                f(a)
            calls += 50
    elif len(arguments) == 2:
        a, b = arguments
        while not stop.is_set():
            for _ in range(50):
                f(a, b)
            calls += 50
    else:
        a, b, c = arguments
        while not stop.is_set():
            for _ in range(50):
                f(a, b, c)
            calls += 50
    spans[index] = (start, time.perf_counter())
    counts[index] = calls


def rate(function, case, token, threads, seconds):
    barrier = threading.Barrier(threads + 1)
    stop = threading.Event()
    spans, counts = [None] * threads, [0] * threads
    workers = [threading.Thread(target=calling, args=(function, case, token, barrier, stop,
                                                      spans, counts, i))
               for i in range(threads)]
    for worker in workers:
        worker.start()
    barrier.wait()
    time.sleep(seconds)
    stop.set()
    for worker in workers:
        worker.join()
    wall = max(end for _, end in spans) - min(start for start, _ in spans)
    return sum(counts) / wall


def gil_enabled():
    check = getattr(sys, "_is_gil_enabled", None)
    return True if check is None else check()


def worker(implementation, seconds, thread_counts):
    """Runs in the child interpreter: measures every case once and prints the rates as JSON."""
    if implementation == "tarnwell":
        import tarnwell as module
    else:
        sys.path.insert(0, os.path.join(ROOT, "tests"))
        import reference as module
    import cryptography

    gil_at_start = gil_enabled()
    token = module.gen_auth_token(CLAIMS, KEY, IV)
    rates = {}
    for case in CASES:
        function = getattr(module, case.split("(")[0])
        function(*own_arguments(case, token))  # warm-up, and any error shows here
        for threads in thread_counts:
            rates["%s/%d" % (case, threads)] = rate(function, case, token, threads, seconds)
    standin = os.path.join(ROOT, "tests", "standin")
    print(json.dumps({
        "rates": rates,
        "gil": [gil_at_start, gil_enabled()],
        "tarnwell imported": "tarnwell" in sys.modules,
        "cryptography": ("the stand-in (tests/standin)"
                         if os.path.abspath(cryptography.__file__).startswith(standin)
                         else "cryptography " + cryptography.__version__),
    }))


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f
                         if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return "%s, %d CPUs (%d usable here), %s" % (model, os.cpu_count(), usable, platform.system())


def measure(implementation, options):
    command = [sys.executable, os.path.abspath(__file__), "--worker", implementation,
               "--seconds", str(options.seconds), "--threads", options.threads]
    proc = subprocess.run(command, stdout=subprocess.PIPE, universal_newlines=True)
    if proc.returncode != 0:
        sys.exit("the %s run failed (exit status %d)" % (implementation, proc.returncode))
    return json.loads(proc.stdout.splitlines()[-1])


def say_gil(result):
    if not hasattr(sys, "_is_gil_enabled"):
        return "a GIL build"
    start, end = result["gil"]
    return "GIL %s" % ("off" if not (start or end) else "on" if start and end else
                       "turned on during the run" if end else "turned off during the run")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", default="1,2,4,8")
    parser.add_argument("--json")
    parser.add_argument("--worker", choices=["tarnwell", "plain"], help=argparse.SUPPRESS)
    options = parser.parse_args()
    thread_counts = [int(n) for n in options.threads.split(",")]
    if options.worker:
        return worker(options.worker, options.seconds, thread_counts)

    rounds = {"tarnwell": [], "plain": []}
    for turn in range(options.repeat):
        order = ("tarnwell", "plain") if turn % 2 == 0 else ("plain", "tarnwell")
        for name in order:
            rounds[name].append(measure(name, options))
    if any(result["tarnwell imported"] for result in rounds["plain"]):
        sys.exit("the plain-Python run imported tarnwell")
    results = {name: {"gil": [any(r["gil"][0] for r in runs), any(r["gil"][1] for r in runs)],
                      "cryptography": runs[0]["cryptography"],
                      "rates": {key: [r["rates"][key] for r in runs] for key in runs[0]["rates"]}}
               for name, runs in rounds.items()}
    build = "free-threaded build" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL build"
    print("CPython %s (%s) on %s" % (platform.python_version(), build, machine()))
    print("tarnwell: %s; plain Python: %s; crypto: %s" % (
        say_gil(results["tarnwell"]), say_gil(results["plain"]),
        results["tarnwell"]["cryptography"]))
    print("calls/s, median of %d rounds of %gs each; in brackets the speed-up over one thread"
          % (options.repeat, options.seconds))
    header = "%-36s %-9s" % ("case", "") + "".join("%22s" % ("%d thread%s" % (n, "s" * (n > 1)))
                                                  for n in thread_counts)
    print(header)
    table = {}
    for case in CASES:
        for name in ("tarnwell", "plain"):
            medians = [statistics.median(results[name]["rates"]["%s/%d" % (case, n)])
                       for n in thread_counts]
            table["%s %s" % (name, case)] = dict(zip(thread_counts, medians))
            cells = "".join("%22s" % ("%.0f (%.2fx)" % (m, m / medians[0])) for m in medians)
            print("%-36s %-9s%s" % (case if name == "tarnwell" else "", name, cells))
    if options.json:
        with open(options.json, "w") as f:
            json.dump({"python": platform.python_version(), "build": build, "machine": machine(),
                       "gil": {name: results[name]["gil"] for name in results},
                       "cryptography": results["tarnwell"]["cryptography"], "rates": table}, f,
                      indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
