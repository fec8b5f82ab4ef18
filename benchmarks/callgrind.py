"""Instructions per call under callgrind: the counting, the table, the gate and the docs page.

    python benchmarks/callgrind.py loop IMPL N1 N2 [CASE ...]    (under valgrind, from callgrind.sh)
    python benchmarks/callgrind.py table DIR N1 N2 [--json PATH] (callgrind.sh's table)
    python benchmarks/callgrind.py check MEASURED.json ...       (CI: against the baseline)
    python benchmarks/callgrind.py update MEASURED.json ...      (new baseline, and the docs page)
    python benchmarks/callgrind.py docs [--check]                (the docs page from the baseline)

`loop` makes the calls of each case of run.py with one side (tarnwell, plain or control): after
a warm-up and a full collection it counts N1 calls and then N2, each between callgrind marks
(callgrind_marks.c), so that the per-call figure, the difference over N2 - N1, leaves out the
loop's start and the marks themselves. `table` reads the dumps it left, prints the figures
and writes them as JSON for one interpreter.

The baseline, benchmarks/callgrind-baseline.json, holds each case's three figures per CPython,
the packages they were counted with, and the bounds on tarnwell/plain that the docs state.
`check` fails when a figure rises more than the threshold above its baseline or a ratio leaves
its bound, names what changed, and prints the whole table either way; a figure that falls as
far below is reported, so that the baseline is lowered by `update`, on purpose, and never by CI.
docs/instruction-counts.md is made from the baseline, and `docs --check` fails when it is not.
"""
import argparse
import gc
import glob
import json
import os
import platform
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BASELINE = os.path.join(HERE, "callgrind-baseline.json")
DOCS = os.path.join(ROOT, "docs", "instruction-counts.md")
SIDES = ("tarnwell", "control", "plain")
# Enough that the interpreter's specialisation and the caches of json and cryptography have
# settled before a count starts.
WARM_UP = 50


def load_run():
    sys.path.insert(0, HERE)
    import run
    return run


def group(case):
    """The claim a case falls under: a failing call, display_time, or a crypto call."""
    if len(case) > 3:
        return "failing"
    return "display_time" if case[1] == "display_time" else "crypto"


def loop(implementation, n1, n2, numbers):
    import callgrind_marks

    run = load_run()
    if implementation == "plain":
        module = run.load_reference()
    else:
        module = __import__({"tarnwell": "tarnwell", "control": "empty_calls"}[implementation])
    for number in numbers:
        case = run.CASES[number]
        calls = run.looping(run.namespace(module, case[1]), case)
        calls(WARM_UP)
        # what earlier cases left to collect is not this case's cost
        gc.collect()
        callgrind_marks.settle()
        for n in (n1, n2):
            callgrind_marks.zero()
            calls(n)
            callgrind_marks.dump("%s %d %d" % (implementation, number, n))


def read_dumps(directory):
    """{(side, case number, calls): instructions} from the dumps of callgrind_marks.dump."""
    totals = {}
    for path in glob.glob(os.path.join(directory, "*.cg.*")):
        with open(path) as f:
            text = f.read()
        label = re.search(r"^desc: Trigger: Client Request: (\S+) (\d+) (\d+)$", text, re.M)
        total = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
        if label and total:
            totals[label.group(1), int(label.group(2)), int(label.group(3))] = int(total.group(1))
    return totals


def table(directory, json_path, n1, n2):
    run = load_run()
    totals = read_dumps(directory)
    cases = []
    for number, case in enumerate(run.CASES):
        if ("tarnwell", number, n1) not in totals:
            continue
        row = {"case": case[0], "group": group(case)}
        for side in SIDES:
            try:
                row[side] = round((totals[side, number, n2] - totals[side, number, n1]) / (n2 - n1))
            except KeyError:
                sys.exit("no count of %s for case %d in %s" % (side, number, directory))
        cases.append(row)
    if not cases:
        sys.exit("no counts in %s: see the valgrind logs there" % directory)
    import tarnwell
    try:
        import cryptography
        crypto = cryptography.__version__
    except ImportError:
        crypto = None
    measured = {"python": platform.python_version(), "cryptography": crypto,
                "tarnwell": tarnwell.__file__, "calls": [n1, n2], "cases": cases}
    print("CPython %s, %s" % (measured["python"], measured["tarnwell"]))
    print("instructions per call (callgrind, N=%d and %d)" % (n1, n2))
    print("%-36s %10s %10s %10s %10s %8s" % ("case", "tarnwell", "control", "own", "plain", "ratio"))
    for row in cases:
        print("%-36s %10d %10d %10d %10d %8.3f" % (
            row["case"], row["tarnwell"], row["control"], row["tarnwell"] - row["control"],
            row["plain"], row["tarnwell"] / row["plain"]))
    if json_path:
        with open(json_path, "w") as f:
            json.dump(measured, f, indent=2)
            f.write("\n")


def minor(version):
    return ".".join(version.split(".")[:2])


def read_json(path):
    with open(path) as f:
        return json.load(f)


def compare(key, row, old, threshold, bound):
    """One case's line of the table, and what failed or fell in it."""
    failed, fell = [], []
    cells = []
    for side in SIDES:
        change = row[side] / old[side] - 1
        cells.append("%7d %7d %+5.1f%%" % (row[side], old[side], 100 * change))
        what = "CPython %s, %s, %s: %d instructions, %+.1f %% on the baseline's %d" % (
            key, row["case"], side, row[side], 100 * change, old[side])
        # on the counts, so that a rise of exactly the threshold is not taken for more
        if row[side] > old[side] * (1 + threshold):
            failed.append(what)
        elif row[side] < old[side] * (1 - threshold):
            fell.append(what)
    ratio = row["tarnwell"] / row["plain"]
    if ratio > bound:
        failed.append("CPython %s, %s: tarnwell/plain %.3f, above the bound of %s for %s"
                      % (key, row["case"], ratio, bound, row["group"]))
    line = "%-36s %s %6.3f %s %s" % (row["case"], " | ".join(cells), ratio,
                                    "<=" if ratio <= bound else "> ", bound)
    return line + ("  FAILED" if failed else "  lower" if fell else ""), failed, fell


def check(paths, baseline_path=BASELINE):
    """Prints the table against the baseline; returns the list of what failed."""
    baseline = read_json(baseline_path)
    threshold = baseline["threshold"]
    failures, lower = [], []
    counted = set()
    for path in paths:
        measured = read_json(path)
        key = minor(measured["python"])
        counted.add(key)
        recorded = baseline["pythons"].get(key, {})
        if "cases" not in recorded:
            failures.append("CPython %s: no baseline" % key)
            continue
        print("\nCPython %s, cryptography %s (baseline: %s, %s); count, baseline, change"
              % (measured["python"], measured["cryptography"], recorded["python"],
                 recorded["cryptography"]))
        print("%-36s %-21s | %-21s | %-21s %s" % ("case", "tarnwell", "control", "plain",
                                                 "ratio and bound"))
        by_case = {row["case"]: row for row in recorded["cases"]}
        for row in measured["cases"]:
            old = by_case.pop(row["case"], None)
            if old is None:
                failures.append("CPython %s, %s: not in the baseline" % (key, row["case"]))
                continue
            line, failed, fell = compare(key, row, old, threshold,
                                         baseline["bounds"][row["group"]]["max"])
            print(line)
            failures += failed
            lower += fell
        failures += ["CPython %s, %s: in the baseline but not counted" % (key, case)
                     for case in by_case]
    failures += ["CPython %s: in the baseline but not counted" % key
                 for key in sorted(set(baseline["pythons"]) - counted)]
    if lower:
        print("\nmore than %d %% below the baseline: lower it on purpose, with"
              " `bash scripts/check-performance.sh --update`" % round(100 * threshold))
        for line in lower:
            print("  " + line)
    return failures


def tool_version(command):
    try:
        return subprocess.run(command, stdout=subprocess.PIPE, universal_newlines=True,
                              check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def update(paths):
    baseline = read_json(BASELINE)
    for path in paths:
        measured = read_json(path)
        entry = baseline["pythons"].setdefault(minor(measured["python"]), {})
        entry["python"] = measured["python"]
        entry["cryptography"] = measured["cryptography"]
        entry["cases"] = [{name: row[name] for name in ("case", "group") + SIDES}
                          for row in measured["cases"]]
        baseline["calls"] = measured["calls"]
    # scripts/check-performance.sh builds with g++, on this machine
    baseline["counted with"] = "%s, GCC %s, %s" % (
        tool_version(["valgrind", "--version"]), tool_version(["g++", "-dumpfullversion"]),
        platform.machine())
    with open(BASELINE, "w") as f:
        json.dump(baseline, f, indent=2)
        f.write("\n")
    print("wrote", os.path.relpath(BASELINE))


# What a figure moves by when nothing in the module changed, as measured for the gate.
STABILITY = """The same build counted again gives the same figures within 0.1 %, on an idle machine or a busy
one. Built and counted in another directory, or after an edit to the harness's own source, a
figure moves by up to 1.6 %: what a small object costs to allocate depends on where everything
before it was put, which `benchmarks/callgrind_marks.c` evens out as far as it can (without
that, by up to 3.3 %)."""

PAGE = """\
# Instruction counts

<!-- Made by `python benchmarks/callgrind.py docs` from benchmarks/callgrind-baseline.json,
which `bash scripts/check-performance.sh --update` writes: change those, not this page. -->

Instructions per call, counted by callgrind, for each benchmark case on each CPython that CI
measures. Unlike a time, a count does not move with the machine's load, so CI
(`scripts/check-performance.sh`) fails when any figure here rises more than {threshold} %, and
when a ratio leaves its bound below.

*tarnwell* is the module as the wheels build it, *plain* the same functions written in plain
Python (`tests/reference.py`) on the same interpreter, and *control* an extension whose
functions take the same arguments and do nothing (`benchmarks/empty_calls.c`): what the
interpreter spends on any such call before the function's own work. The failing cases catch
what they raise; their plain figure is the plain function raising the same error, their control
the same call returning `None`. The ratio is tarnwell/plain: below 1, tarnwell spends fewer
instructions. Instructions are not time, so wall-clock ratios (`benchmarks/run.py`) differ from
these; for `display_time` they come out lower.

## Bounds

| calls | tarnwell/plain at most | |
|---|---|---|
{bounds}

{tables}

## How they are counted

callgrind (valgrind) counts the instructions of {n1} and then {n2} calls of each case, after
{warm_up} calls of warm-up and a full collection, in one process per side (tarnwell, control,
plain) with the hash seed fixed at 0 (`benchmarks/callgrind.sh`); the figure is the difference
of the two counts over {calls}, which leaves out the loop's start. Counted with
{counted_with}.

{stability}

```sh
bash scripts/check-performance.sh            # count on 3.7, 3.11 and 3.13; hold to the baseline
bash scripts/check-performance.sh --update   # count, and make the counts the baseline
bash benchmarks/callgrind.sh PYTHON          # one interpreter's table, held to nothing
```
"""


def docs_page(baseline):
    bounds = ["| %s | %s | %s |" % (bound["calls"], bound["max"], bound["claim"])
              for bound in baseline["bounds"].values()]
    tables = []
    for key in sorted(baseline["pythons"], key=lambda key: [int(n) for n in key.split(".")]):
        entry = baseline["pythons"][key]
        tables += ["## CPython %s" % entry["python"], "",
                   "With cryptography %s." % entry["cryptography"], "",
                   "| case | tarnwell | control | plain | ratio |", "|---|---|---|---|---|"]
        tables += ["| `%s` | %d | %d | %d | %.3f |" % (
            row["case"], row["tarnwell"], row["control"], row["plain"],
            row["tarnwell"] / row["plain"]) for row in entry["cases"]]
        tables.append("")
    return PAGE.format(threshold=round(100 * baseline["threshold"]), bounds="\n".join(bounds),
                       tables="\n".join(tables).rstrip(), n1=baseline["calls"][0],
                       n2=baseline["calls"][1], calls=baseline["calls"][1] - baseline["calls"][0],
                       warm_up=WARM_UP, counted_with=baseline["counted with"],
                       stability=STABILITY)


def docs(check_only):
    page = docs_page(read_json(BASELINE))
    current = None
    if os.path.exists(DOCS):
        with open(DOCS) as f:
            current = f.read()
    if check_only:
        if current != page:
            sys.exit("%s is not what benchmarks/callgrind-baseline.json makes: run"
                     " python benchmarks/callgrind.py docs" % os.path.relpath(DOCS))
        print("%s: as the baseline makes it" % os.path.relpath(DOCS))
        return
    os.makedirs(os.path.dirname(DOCS), exist_ok=True)
    with open(DOCS, "w") as f:
        f.write(page)
    print("wrote", os.path.relpath(DOCS))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command")
    p = commands.add_parser("loop")
    p.add_argument("implementation", choices=SIDES)
    p.add_argument("n1", type=int)
    p.add_argument("n2", type=int)
    p.add_argument("cases", type=int, nargs="*")
    p = commands.add_parser("table")
    p.add_argument("directory")
    p.add_argument("n1", type=int)
    p.add_argument("n2", type=int)
    p.add_argument("--json")
    p = commands.add_parser("check")
    p.add_argument("measured", nargs="+")
    p = commands.add_parser("update")
    p.add_argument("measured", nargs="+")
    p = commands.add_parser("docs")
    p.add_argument("--check", action="store_true")
    args = parser.parse_args()
    if args.command == "loop":
        loop(args.implementation, args.n1, args.n2,
             args.cases or range(len(load_run().CASES)))
    elif args.command == "table":
        table(args.directory, args.json, args.n1, args.n2)
    elif args.command == "check":
        failures = check(args.measured)
        if failures:
            print("\ninstruction counts FAILED:")
            for line in failures:
                print("  " + line)
            sys.exit(1)
        print("\ninstruction counts within %d %% of the baseline, ratios within their bounds"
              % round(100 * read_json(BASELINE)["threshold"]))
    elif args.command == "update":
        update(args.measured)
        docs(False)
    elif args.command == "docs":
        docs(args.check)
    else:
        parser.error("a command is needed")


if __name__ == "__main__":
    main()
