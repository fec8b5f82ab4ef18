"""Times tarnwell against the same four functions in plain Python, on this interpreter.

    python benchmarks/run.py [--json PATH] [--repeat N] [--memory-calls N]

The plain-Python side is tests/reference.py, imported by path, so both sides run the same
algorithms and the same `cryptography` calls. Each case is one call statement, compiled once
with the same text for both sides; only the function it names differs. After a warm-up, every
repeat times enough calls to last about --target seconds, the two sides taking turns; the table
gives the minimum and the median time per call and the ratio tarnwell/plain of each (below 1:
tarnwell is faster).

Then each tarnwell case is called --memory-calls times (10**6 by default) after 10**4 calls of
warm-up, and the peak RSS and sys.getallocatedblocks() are printed before and after: both stay
flat when no call leaks (the harness itself accounts for a couple of blocks, whatever the count).

    python benchmarks/run.py --loop IMPL CASE N

only imports the module and makes N calls of one case: benchmarks/callgrind.sh counts the
instructions of that under callgrind. IMPL is tarnwell, plain, or control: the functions of
benchmarks/empty_calls.c, which take the same arguments and do nothing (callgrind.sh builds it).
"""
import argparse
import importlib.util
import json
import os
import platform
import resource
import statistics
import sys
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def load_reference():
    path = os.path.join(ROOT, "tests", "reference.py")
    found = importlib.util.spec_from_file_location("reference", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


KEY = bytes(range(32))
IV = bytes(range(100, 116))
CLAIMS = {"user": "alice", "id": 42, "roles": ["admin", "dev"]}

# (label, function, argument text[, the exception the call raises]): the statement timed is
# "f(<argument text>)", run with the names below as globals; a failing case catches what it
# raises, so that what a rejected call costs is timed as a caller that handles it pays it.
CASES = [
    ("display_time(3661)", "display_time", "3661"),
    ("display_time(90061, None)", "display_time", "90061, None"),
    ("display_time(59)", "display_time", "59"),
    ("display_time(10**30, 1)", "display_time", "10**30, 1"),
    ("display_time(90.5)", "display_time", "90.5"),
    ('get_password_hash("hunter2")', "get_password_hash", '"hunter2"'),
    ("gen_auth_token(claims, key, iv)", "gen_auth_token", "claims, key, iv"),
    ("decrypt_auth_token(token, key, iv)", "decrypt_auth_token", "token, key, iv"),
    ("display_time() fails", "display_time", "", "TypeError"),
    ('display_time("x") fails', "display_time", '"x"', "TypeError"),
    ('gen_auth_token({}, b"k", iv) fails', "gen_auth_token", '{}, b"k", iv', "ValueError"),
    ('get_password_hash(b"x") fails', "get_password_hash", 'b"x"', "TypeError"),
]


def statement(case, indent=""):
    """The call of a case, with the handler of what a failing case raises."""
    call = "f(%s)" % case[2]
    if len(case) < 4:
        return indent + call
    return "%stry:\n%s    %s\n%sexcept %s:\n%s    pass" % (
        indent, indent, call, indent, case[3], indent)


def outcome(case, names):
    """What a case gives: its result, or the type of what it raised."""
    try:
        return eval("f(%s)" % case[2], names)
    except Exception as exc:
        if len(case) < 4:
            raise
        return type(exc).__name__


def namespace(module, function):
    token = module.gen_auth_token(CLAIMS, KEY, IV)
    return {"f": getattr(module, function), "claims": CLAIMS, "key": KEY, "iv": IV, "token": token}


def check_same_results(modules):
    for case in CASES:
        label, function = case[:2]
        results = [outcome(case, namespace(m, function)) for m in modules]
        if results[0] != results[1] or (len(case) > 3 and results[0] != case[3]):
            sys.exit("%s: tarnwell gives %r, plain Python %r" % (label, results[0], results[1]))


def timers(modules, case, target):
    """A timer per side and the number of calls that makes one repeat last about `target`."""
    out = []
    for module in modules:
        timer = timeit.Timer(statement(case), globals=namespace(module, case[1]))
        number, _ = timer.autorange()  # also the warm-up
        number = max(1, int(number * target / 0.2))
        timer.timeit(number)
        out.append((timer, number))
    return out


def time_cases(modules, repeat, target):
    rows = []
    for case in CASES:
        label = case[0]
        sides = timers(modules, case, target)
        # the sides take turns, so that a change in the machine's load falls on both
        fast, plain = [], []
        for _ in range(repeat):
            for (timer, number), times in zip(sides, (fast, plain)):
                times.append(timer.timeit(number) / number)
        row = {
            "case": label,
            "tarnwell_min_ns": min(fast) * 1e9,
            "tarnwell_median_ns": statistics.median(fast) * 1e9,
            "plain_min_ns": min(plain) * 1e9,
            "plain_median_ns": statistics.median(plain) * 1e9,
        }
        row["ratio_min"] = row["tarnwell_min_ns"] / row["plain_min_ns"]
        row["ratio_median"] = row["tarnwell_median_ns"] / row["plain_median_ns"]
        rows.append(row)
        print("%-36s %10.1f %10.1f %10.1f %10.1f %7.3f %7.3f" % (
            label, row["tarnwell_min_ns"], row["tarnwell_median_ns"], row["plain_min_ns"],
            row["plain_median_ns"], row["ratio_min"], row["ratio_median"]), flush=True)
    return rows


def peak_rss_kib():
    # ru_maxrss is in KiB on Linux and in bytes on macOS
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak // 1024 if sys.platform == "darwin" else peak


def memory_checks(module, calls):
    rows = []
    seen = set()
    for case in CASES:
        label, function = case[:2]
        if function in seen and function != "display_time":
            continue
        seen.add(function)
        calls_of = looping(namespace(module, function), case)
        calls_of(10000)  # warm-up: caches and free lists settle first
        rss, blocks = peak_rss_kib(), sys.getallocatedblocks()
        calls_of(calls)
        row = {"case": label, "calls": calls, "peak_rss_kib_before": rss,
               "peak_rss_kib_after": peak_rss_kib(), "blocks_before": blocks,
               "blocks_after": sys.getallocatedblocks()}
        rows.append(row)
        print("%-36s %12d %12d %12d %12d" % (label, row["peak_rss_kib_before"],
              row["peak_rss_kib_after"], row["blocks_before"], row["blocks_after"]), flush=True)
    return rows


def looping(names, case):
    """A function that makes n calls of the case, with the loop's names local as in timeit."""
    exec(compile("def calls(n):\n    for _ in range(n):\n%s\n" % statement(case, " " * 8),
                 "<loop>", "exec"), names)
    return names["calls"]


def loop(implementation, case, calls):
    if implementation == "plain":
        module = load_reference()
    else:
        module = __import__({"tarnwell": "tarnwell", "control": "empty_calls"}[implementation])
    looping(namespace(module, CASES[case][1]), CASES[case])(calls)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--json", help="where to write the figures (default: benchmarks/results/)")
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--target", type=float, default=0.2, help="seconds per repeat")
    parser.add_argument("--memory-calls", type=int, default=10 ** 6)
    parser.add_argument("--loop", nargs=3, metavar=("IMPL", "CASE", "N"),
                        help="only make N calls of case number CASE with IMPL (tarnwell, plain, control)")
    parser.add_argument("--list", action="store_true", help="print the case numbers and labels")
    args = parser.parse_args()
    if args.list:
        for number, case in enumerate(CASES):
            print(number, case[0])
        return
    if args.loop:
        loop(args.loop[0], int(args.loop[1]), int(args.loop[2]))
        return

    import tarnwell

    modules = (tarnwell, load_reference())
    check_same_results(modules)
    machine = {
        "python": platform.python_version(),
        "implementation": platform.python_implementation(),
        "machine": platform.machine(),
        "processor": platform.processor() or platform.machine(),
        "system": platform.platform(),
        "cpus": os.cpu_count(),
        "tarnwell": tarnwell.__file__,
    }
    print("CPython %s on %s, %s" % (machine["python"], machine["system"], machine["machine"]))
    print("per call, ns: %d repeats of about %.2f s a side, taking turns, after a warm-up"
          % (args.repeat, args.target))
    print("%-36s %10s %10s %10s %10s %7s %7s" % ("case", "tw min", "tw median", "py min",
                                                "py median", "min", "median"))
    rows = time_cases(modules, args.repeat, args.target)
    memory = []
    if args.memory_calls > 0:
        print("\n%d calls of each tarnwell function:" % args.memory_calls)
        print("%-36s %12s %12s %12s %12s" % ("case", "peak KiB", "after", "blocks", "after"))
        memory = memory_checks(tarnwell, args.memory_calls)

    path = args.json or os.path.join(HERE, "results", "cpython-%s.json" % machine["python"])
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as out:
        json.dump({"machine": machine, "timings": rows, "memory": memory}, out, indent=2)
    print("\nfigures written to", path)


if __name__ == "__main__":
    main()
