"""Times tarnwell beside what its users would run instead, and writes the docs' performance figures.

    python -m venv VENV  # one for each interpreter to measure; any of them can run this file
    LDFLAGS=-s VENV/bin/python -m pip install . -r benchmarks/requirements.txt
    python benchmarks/compare.py VENV/bin/python... [--repeat N] [--target SECONDS] [--dry-run]
    python benchmarks/compare.py --render
    python benchmarks/compare.py --check

The install builds tarnwell as the wheels build it (stripped, with the interpreter's release
flags). The first command measures on each interpreter named (GIL builds), one after the other,
then writes the JSON, the page's tables, the charts and the README's rows, as --render does from
the saved JSON without measuring; --check renders into memory and names every file that is not
that rendering. --dry-run measures and renders but writes nothing: CI runs it, with one short
repeat, to see that the benchmark still runs against the service. The interpreter that runs the
command needs the requirements too (matplotlib draws the charts).

Three parts, in the interpreter under test, each side taking turns with the others in every
repeat so that a change in the machine's load falls on all of them:
- display_time against the plain-Python twin (tests/reference.py, imported by path),
  humanize.precisedelta and humanfriendly.format_timespan(..., max_units=2) on the same amounts:
  wall-clock time per call, as benchmarks/run.py takes it;
- the three crypto calls against the twin, run.py's own cases;
- CPU time per request of examples/flask_service.py, called as a WSGI server calls it, in
  three processes with tarnwell and three with the twin put in sys.modules["tarnwell"] before
  the app is imported; the six take turns batch by batch.

The figures go to docs/_static/performance.json, the tables into docs/performance.md between
its "% compare:NAME:start" and "% compare:NAME:end" lines, the charts to docs/_static/*.svg, and
the README's rows between its "<!-- performance:start -->" and "<!-- performance:end -->" lines
when it has them (without them it says so and leaves the README alone).
"""
import argparse
import base64
import datetime
import gc
import importlib.util
import io
import json
import os
import platform
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
STATIC = os.path.join(ROOT, "docs", "_static")
RESULTS = os.path.join(STATIC, "performance.json")
PAGE = os.path.join(ROOT, "docs", "performance.md")
README = os.path.join(ROOT, "README.md")
APP = os.path.join(ROOT, "examples", "flask_service.py")
CHARTS = {"display_time": "performance-display-time.svg", "crypto": "performance-crypto.svg",
          "flask": "performance-flask.svg"}

# Whole seconds from under a minute to over a week: one part, then two of two, three and five.
AMOUNTS = [59, 3661, 90061, 694861]
# (side, the call a user writes, the statement timed): each library's nearest call to
# display_time's default. humanfriendly can stop at two units as display_time does; humanize
# has no such limit and writes every unit down to seconds.
DURATION_SIDES = [
    ("tarnwell", "tarnwell.display_time(s)", "f(s)"),
    ("plain", "reference.display_time(s)", "f(s)"),
    ("humanize", "humanize.precisedelta(s)", "f(s)"),
    ("humanfriendly", "humanfriendly.format_timespan(s, max_units=2)", "f(s, max_units=2)"),
]
SIDE_NAMES = {"tarnwell": "tarnwell", "plain": "plain Python", "humanize": "humanize",
              "humanfriendly": "humanfriendly"}
# run.py's case numbers of the crypto calls.
CRYPTO_CASES = [5, 6, 7]
USER, PASSWORD = "alice", "correct horse battery staple"
# A session logs in once and then makes several calls with its token.
MIX = ["login"] + ["me"] * 9
FLASK_KINDS = ["mix", "login", "me", "healthz"]
FLASK_NAMES = {"mix": "login + 9 × /me", "login": "POST /login", "me": "GET /me",
               "healthz": "GET /healthz"}


def load_path(name, path):
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def run_module():
    """benchmarks/run.py, for its cases, its twin loader and its checks."""
    return load_path("run", os.path.join(HERE, "run.py"))


# --- measuring, in the interpreter under test


def calibrated(statement, names, target):
    """A timer and the number of calls that makes one repeat last about `target` seconds."""
    timer = timeit.Timer(statement, globals=names)
    number, _ = timer.autorange()  # also the warm-up
    number = max(1, int(number * target / 0.2))
    timer.timeit(number)
    return timer, number


def turns(sides, repeat):
    """(repeat number, the sides in the order of that repeat): each goes first in turn, as the
    one that runs second or later in a repeat was seen to come out up to 1 % faster."""
    for number in range(repeat):
        shift = number % len(sides)
        yield sides[shift:] + sides[:shift]


def in_turns(timers, repeat):
    """Seconds per call of each timer in every repeat, the timers taking turns."""
    times = {index: [] for index in range(len(timers))}
    for order in turns(list(range(len(timers))), repeat):
        for index in order:
            timer, number = timers[index]
            times[index].append(timer.timeit(number) / number)
    return [times[index] for index in range(len(timers))]


def nanoseconds(times):
    return [round(t * 1e9, 1) for t in times]


def measure_display_time(modules, repeat, target):
    rows = []
    for amount in AMOUNTS:
        sides = []
        for (side, call, statement), f in zip(DURATION_SIDES, modules):
            names = {"f": f, "s": amount}
            sides.append({"side": side, "call": call.replace("(s", "(%d" % amount),
                          "output": eval(statement, names),
                          "timer": calibrated(statement, names, target)})
        for side, times in zip(sides, in_turns([s.pop("timer") for s in sides], repeat)):
            side["per_call_ns"] = nanoseconds(times)
        rows.append({"amount": amount, "sides": sides})
        print("  display_time(%d): %s" % (amount, ", ".join(
            "%s %.0f ns" % (s["side"], statistics.median(s["per_call_ns"])) for s in sides)),
            flush=True)
    return rows


def measure_crypto(run, modules, repeat, target):
    rows = []
    for number in CRYPTO_CASES:
        case = run.CASES[number]
        timers = [calibrated(run.statement(case), run.namespace(m, case[1]), target)
                  for m in modules]
        fast, plain = in_turns(timers, repeat)
        rows.append({"case": case[0], "tarnwell_ns": nanoseconds(fast),
                     "plain_ns": nanoseconds(plain)})
        print("  %s: tarnwell %.0f ns, plain %.0f ns" % (
            case[0], statistics.median(fast) * 1e9, statistics.median(plain) * 1e9), flush=True)
    return rows


def flask_settings(folder, digest):
    """The app's environment: fresh keys and a users file of one user, in `folder`."""
    users = os.path.join(folder, "users.json")
    with open(users, "w") as f:
        json.dump({USER: digest}, f)
    env = dict(os.environ)
    for name in ("TARNWELL_TOKEN_KEY", "TARNWELL_MAC_KEY"):
        env[name] = base64.urlsafe_b64encode(os.urandom(32)).decode("ascii")
    env["TARNWELL_USERS"] = users
    # The same string hashes in both processes, so that the two sides differ in the module only.
    env["PYTHONHASHSEED"] = "0"
    return env


# The Flask app runs in this many processes with the module and as many with the twin:
# processes of the same code on the same requests were seen up to 4 % apart, so one process a
# side would measure one draw of that beside the module.
FLASK_SIDES = ["tarnwell", "plain"]
FLASK_PROCESSES = 3


def measure_flask(run, app, repeat, target):
    """CPU seconds per request of each kind, in every process, the processes taking turns."""
    digest = run.load_reference().get_password_hash(PASSWORD)
    with tempfile.TemporaryDirectory() as folder:
        env = flask_settings(folder, digest)
        children = [(side, subprocess.Popen([sys.executable, __file__, "--flask-child", side, app],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env,
                                            universal_newlines=True))
                    for _ in range(FLASK_PROCESSES) for side in FLASK_SIDES]
        try:
            ready = [child.stdout.readline().split() for _, child in children]
            if [line[:1] for line in ready] != [["ready"]] * len(children):
                sys.exit("the Flask app did not start: %s" % ready)

            def batch(child, kind, count):
                child.stdin.write("%s %d\n" % (kind, count))
                child.stdin.flush()
                answer = child.stdout.readline().split()
                if not answer:
                    sys.exit("a Flask child stopped during %s" % kind)
                return float(answer[0]) / (count * (len(MIX) if kind == "mix" else 1))

            rows = []
            for kind in FLASK_KINDS:
                # One count for every process, from a tarnwell one; the first batch warms up.
                per_request = batch(children[0][1], kind, 20)
                count = max(1, int(target / per_request / (len(MIX) if kind == "mix" else 1)))
                for _, child in children:
                    batch(child, kind, count)
                times = [[] for _ in children]
                for order in turns(list(range(len(children))), repeat):
                    for index in order:
                        times[index].append(batch(children[index][1], kind, count))
                row = {"kind": kind, "requests": count * (len(MIX) if kind == "mix" else 1)}
                for side in FLASK_SIDES:
                    row[side + "_cpu_us"] = [[round(t * 1e6, 2) for t in process]
                                             for (name, _), process in zip(children, times)
                                             if name == side]
                rows.append(row)
                print("  flask %s, CPU per request: %s" % (kind, ", ".join(
                    "%s %s us" % (side, " ".join("%.1f" % median(p) for p in row[side + "_cpu_us"]))
                    for side in FLASK_SIDES)), flush=True)
            return {"modules": [line[1] for line in ready], "requests": rows}
        finally:
            for _, child in children:
                child.stdin.close()
                child.wait(timeout=60)


class WSGICalls:
    """Requests made as a WSGI server makes them: an environ per call, the body read and closed."""

    def __init__(self, app):
        from werkzeug.test import EnvironBuilder

        self.app, self.builder = app, EnvironBuilder

    def prepare(self, method, path, body=None, headers=None):
        data = b"" if body is None else json.dumps(body).encode("utf-8")
        builder = self.builder(method=method, path=path, data=data, headers=headers,
                               content_type="application/json" if body is not None else None)
        template = builder.get_environ()
        builder.close()
        return template, data

    def call(self, request):
        template, data = request
        environ = dict(template)
        environ["wsgi.input"] = io.BytesIO(data)
        status = []
        result = self.app(environ, lambda line, headers, exc_info=None: status.append(line))
        try:
            body = b"".join(result)
        finally:
            if hasattr(result, "close"):
                result.close()
        if not status[0].startswith("200 "):
            sys.exit("%s %s: %s %r" % (template["REQUEST_METHOD"], template["PATH_INFO"],
                                       status[0], body[:200]))
        return body


def flask_requests(calls):
    """The requests of each kind: a login, a /me with its token, and /healthz."""
    login = calls.prepare("POST", "/login", {"user": USER, "password": PASSWORD})
    token = json.loads(calls.call(login))["token"]
    me = calls.prepare("GET", "/me", headers={"Authorization": "Bearer " + token})
    answer = json.loads(calls.call(me))
    if answer.get("user") != USER or not isinstance(answer.get("expires_in"), str):
        sys.exit("GET /me answered %r" % answer)
    return {"login": login, "me": me, "healthz": calls.prepare("GET", "/healthz")}


def flask_child(side, app_path):
    """Serves batches of requests on stdin: 'KIND N' is answered with the CPU seconds they took."""
    run = run_module()
    if side == "plain":
        sys.modules["tarnwell"] = run.load_reference()
    sys.path.insert(0, os.path.dirname(os.path.abspath(app_path)))
    app = load_path("flask_service", app_path).app
    tarnwell = sys.modules["tarnwell"]
    calls = WSGICalls(app)
    requests = flask_requests(calls)
    kinds = {kind: [requests[kind]] for kind in ("login", "me", "healthz")}
    kinds["mix"] = [requests[kind] for kind in MIX]
    print("ready", os.path.basename(tarnwell.__file__), flush=True)
    for line in sys.stdin:
        kind, count = line.split()
        batch = kinds[kind] * int(count)
        call = calls.call
        # Every batch starts with the collector's counts at zero, so that whether a collection
        # falls into it does not depend on what the previous batch left.
        gc.collect()
        start = time.process_time()
        for request in batch:
            call(request)
        print(time.process_time() - start, flush=True)


def versions():
    try:
        from importlib.metadata import version
    except ImportError:  # 3.7
        return {}
    names = ["tarnwell", "cryptography", "humanize", "humanfriendly", "flask", "werkzeug"]
    return {name: version(name) for name in names}


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def measure(repeat, target, app):
    import humanfriendly
    import humanize

    import tarnwell

    run = run_module()
    twin = run.load_reference()
    run.check_same_results((tarnwell, twin))
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print("CPython %s (GIL %s), tarnwell from %s" % (platform.python_version(),
          "on" if gil else "off", tarnwell.__file__), flush=True)
    machine = {
        "python": platform.python_version(),
        "gil": gil,
        "opt": sysconfig.get_config_var("OPT"),
        "packages": versions(),
        "cpu": cpu_model(),
        "os": platform.system(),
        "arch": platform.machine(),
        "cpus": os.cpu_count(),
        "cpus_given": len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None,
        "load_before": os.getloadavg()[0],
    }
    functions = [tarnwell.display_time, twin.display_time, humanize.precisedelta,
                 humanfriendly.format_timespan]
    result = {"machine": machine,
              "display_time": measure_display_time(functions, repeat, target),
              "crypto": measure_crypto(run, (tarnwell, twin), repeat, target),
              "flask": measure_flask(run, app, repeat, target)}
    machine["load_after"] = os.getloadavg()[0]
    return result


# --- rendering, from the JSON


def median(values):
    return statistics.median(values)


def significant(value, digits=3):
    """`value` to `digits` significant figures, thousands set apart by spaces (12 300 000)."""
    rounded = float("%.*g" % (digits, value))
    if rounded >= 10 ** (digits - 1):
        return "{:,.0f}".format(rounded).replace(",", " ")
    return "%.*g" % (digits, rounded)


def microseconds(value):
    return "%.1f" % value


def rate(per_call_ns):
    return significant(1e9 / median(per_call_ns))


def by_python(data):
    return [(run["machine"]["python"], run) for run in data["runs"]]


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def spreads(data):
    """(max - min) / median of the repeats of every case, every side, every interpreter."""
    out = []
    for _, run in by_python(data):
        samples = [s["per_call_ns"] for row in run["display_time"] for s in row["sides"]]
        samples += [row[k] for row in run["crypto"] for k in ("tarnwell_ns", "plain_ns")]
        samples += [process for row in run["flask"]["requests"] for side in FLASK_SIDES
                    for process in row[side + "_cpu_us"]]
        out += [(max(s) - min(s)) / median(s) for s in samples]
    return sorted(out)


def setup_text(data):
    runs = by_python(data)
    first = runs[0][1]["machine"]
    packages = first["packages"]
    spread = spreads(data)
    loads = [m["machine"][k] for _, m in runs for k in ("load_before", "load_after")]
    return "\n".join([
        "Measured on %s by `python benchmarks/compare.py` with `--repeat %d --target %s`, in a "
        "venv of each of CPython %s (GIL builds from pyenv, compiled with `%s`), tarnwell built "
        "in each by `pip install .` with `LDFLAGS=-s`, as the wheels are; on one %s %s machine "
        "(%s, %d CPUs, the run pinned to %d of them) that other work shared: its load average "
        "was %.1f to %.1f during the run."
        % (data["date"], data["repeat"], data["target"], " and ".join(p for p, _ in runs),
           first["opt"], first["arch"], first["os"], first["cpu"], first["cpus"],
           first["cpus_given"], min(loads), max(loads)),
        "",
        "Packages: %s. Each figure is the median of %d repeats. The repeats of one case spread "
        "(largest minus smallest, over the median) by %.0f %% at the median case and by %.0f %% "
        "at the worst; all of them are in `docs/_static/performance.json`."
        % (", ".join("%s %s" % item for item in sorted(packages.items())), data["repeat"],
           100 * median(spread), 100 * spread[-1]),
    ])


def display_time_table(data):
    rows = []
    for amount_index, amount in enumerate(AMOUNTS):
        for python, run in by_python(data):
            sides = run["display_time"][amount_index]["sides"]
            twin = median(sides[1]["per_call_ns"])
            cells = ["%d s" % amount, python]
            for side in sides:
                ns = median(side["per_call_ns"])
                ratio = "" if side is sides[1] else " (%sx)" % significant(twin / ns, 2)
                cells.append(rate(side["per_call_ns"]) + ratio)
            rows.append(cells)
    return table(["amount", "CPython"] + [SIDE_NAMES[s[0]] for s in DURATION_SIDES], rows)


def outputs_table(data):
    runs = by_python(data)
    rows = []
    for amount_index, amount in enumerate(AMOUNTS):
        texts = [[side["output"] for side in run["display_time"][amount_index]["sides"]]
                 for _, run in runs]
        if any(t != texts[0] for t in texts):
            raise ValueError("the outputs for %d differ between interpreters" % amount)
        if texts[0][0] != texts[0][1]:
            raise ValueError("tarnwell and the twin differ for %d" % amount)
        rows.append(["%d s" % amount] + ["`%s`" % t for t in texts[0][1:]])
    return table(["amount", "`display_time(s)`, tarnwell and plain Python"]
                 + ["`%s`" % call for _, call, _ in DURATION_SIDES[2:]], rows)


def crypto_table(data):
    rows = []
    for case_index, case in enumerate(data["runs"][0]["crypto"]):
        for python, run in by_python(data):
            row = run["crypto"][case_index]
            fast, plain = median(row["tarnwell_ns"]), median(row["plain_ns"])
            rows.append(["`%s`" % case["case"], python, rate(row["tarnwell_ns"]),
                         rate(row["plain_ns"]), "%.2f" % (fast / plain)])
    return table(["call", "CPython", "tarnwell, calls/s", "plain Python, calls/s",
                  "time, tarnwell / plain"], rows)


def pooled(processes):
    """The median of every batch of every process of a side."""
    return median([t for process in processes for t in process])


def between(processes):
    """How far the processes of one side came apart: their medians' range over its middle."""
    medians = [median(process) for process in processes]
    return (max(medians) - min(medians)) / median(medians)


def flask_table(data):
    rows = []
    for kind_index, kind in enumerate(FLASK_KINDS):
        for python, run in by_python(data):
            row = run["flask"]["requests"][kind_index]
            fast, plain = pooled(row["tarnwell_cpu_us"]), pooled(row["plain_cpu_us"])
            rows.append([FLASK_NAMES[kind], python, microseconds(fast), microseconds(plain),
                         "%+.1f %%" % (100 * (plain - fast) / plain),
                         "%.1f %% / %.1f %%" % (100 * between(row["tarnwell_cpu_us"]),
                                                100 * between(row["plain_cpu_us"]))])
    return table(["requests", "CPython", "tarnwell, µs CPU", "plain Python, µs CPU",
                  "saved by tarnwell", "between processes: tarnwell / plain"], rows)


def readme_text(data):
    python, run = by_python(data)[-1]
    sides = run["display_time"][AMOUNTS.index(3661)]["sides"]
    crypto = {row["case"]: row for row in run["crypto"]}
    mix = run["flask"]["requests"][FLASK_KINDS.index("mix")]
    fast, plain = pooled(mix["tarnwell_cpu_us"]), pooled(mix["plain_cpu_us"])
    rows = [["`display_time(3661)`, calls/s"] + [rate(s["per_call_ns"]) for s in sides]]
    for case in ("gen_auth_token(claims, key, iv)", "decrypt_auth_token(token, key, iv)"):
        rows.append(["`%s`, calls/s" % case.split("(")[0], rate(crypto[case]["tarnwell_ns"]),
                     rate(crypto[case]["plain_ns"]), "", ""])
    rows.append(["Flask example, µs CPU per request (login + 9 × /me)", microseconds(fast),
                 microseconds(plain), "", ""])
    ratios = [median(row["tarnwell_ns"]) / median(row["plain_ns"]) for row in run["crypto"]]
    return "\n".join([
        table(["CPython %s" % python] + [SIDE_NAMES[s[0]] for s in DURATION_SIDES], rows),
        "",
        "On a GIL build `display_time` runs %s times as fast as the same code in plain Python, "
        "the crypto calls take %.2f to %.2f times plain Python's time, and a Flask token "
        "service spends %.1f %% less CPU per request; medians of %d repeats on one shared "
        "machine, with 3.11, every amount and the charts on the documentation's Performance "
        "page."
        % (significant(median(sides[1]["per_call_ns"]) / median(sides[0]["per_call_ns"]), 2),
           min(ratios), max(ratios), 100 * (plain - fast) / plain, data["repeat"]),
    ])


PAGE_BLOCKS = {"setup": setup_text, "display-time": display_time_table,
               "outputs": outputs_table, "crypto": crypto_table, "flask": flask_table}
README_MARKERS = ("<!-- performance:start -->", "<!-- performance:end -->")


def replace_between(text, start, end, content):
    """`text` with the lines between the marker lines `start` and `end` replaced by `content`,
    a blank line on either side; None when neither marker is there."""
    lines = text.split("\n")
    starts = [i for i, line in enumerate(lines) if line.strip() == start]
    ends = [i for i, line in enumerate(lines) if line.strip() == end]
    if not starts and not ends:
        return None
    if len(starts) != 1 or len(ends) != 1 or ends[0] < starts[0]:
        raise ValueError("want one %r line and after it one %r line" % (start, end))
    return "\n".join(lines[:starts[0] + 1] + ["", content, ""] + lines[ends[0]:])


def rendered_texts(data):
    """{path: new text} for the page and, when it has the markers, the README."""
    with open(PAGE, encoding="utf-8") as f:
        page = f.read()
    for name, render in PAGE_BLOCKS.items():
        marked = replace_between(page, "%% compare:%s:start" % name, "%% compare:%s:end" % name,
                                 render(data))
        if marked is None:
            raise ValueError("docs/performance.md has no compare:%s markers" % name)
        page = marked
    out = {PAGE: page}
    with open(README, encoding="utf-8") as f:
        readme = replace_between(f.read(), *README_MARKERS, readme_text(data))
    if readme is not None:
        out[README] = readme
    return out


def charts(data):
    """{file name: SVG bytes} of each chart. The SVG carries no date and fixed ids, so that the
    same figures and matplotlib give the same bytes."""
    import matplotlib

    matplotlib.use("Agg")
    from matplotlib import pyplot

    matplotlib.rcParams.update({"svg.hashsalt": "tarnwell", "svg.fonttype": "none",
                                "font.size": 9})
    colours = {"tarnwell": "#2a6fb0", "plain": "#9aa5b1", "humanize": "#d98c3f",
               "humanfriendly": "#5e9e5a"}
    runs = by_python(data)
    out = {}

    def save(figure, name):
        buffer = io.BytesIO()
        figure.savefig(buffer, format="svg", metadata={"Date": None}, bbox_inches="tight")
        pyplot.close(figure)
        out[name] = buffer.getvalue()

    def bars(axes, groups, series, values, unit, label, log=False):
        """Horizontal bars, top to bottom: one group per label, one bar per series in it."""
        height = 0.8 / len(series)
        for s_index, (side, name) in enumerate(series):
            ys = [g + s_index * height for g in range(len(groups))]
            xs = [values[g][s_index] for g in range(len(groups))]
            axes.barh(ys, xs, height=height * 0.9, color=colours[side], label=name)
            for y, x in zip(ys, xs):
                axes.text(x, y, " " + label(x), va="center", fontsize=7)
        axes.set_yticks([g + 0.4 - height / 2 for g in range(len(groups))])
        axes.set_yticklabels(groups)
        axes.set_ylim(len(groups) - 0.1, -0.1 - height / 2)
        axes.set_xlabel(unit)
        if log:
            axes.set_xscale("log")
        else:
            axes.xaxis.set_major_formatter(lambda x, _: significant(x) if x else "0")
        axes.margins(x=0.3)

    def panels_of(height):
        figure, panels = pyplot.subplots(1, len(runs), figsize=(4.6 * len(runs), height),
                                         sharex=True, sharey=True, squeeze=False,
                                         layout="constrained")
        return figure, list(panels[0])

    def finish(figure, panels, title, name):
        handles, labels = panels[0].get_legend_handles_labels()
        figure.legend(handles, labels, loc="outside lower center", ncol=len(labels),
                      fontsize=8, frameon=False)
        figure.suptitle(title)
        save(figure, name)

    figure, panels = panels_of(3.8)
    for axes, (python, run) in zip(panels, runs):
        values = [[1e9 / median(s["per_call_ns"]) for s in row["sides"]]
                  for row in run["display_time"]]
        bars(axes, ["%d s" % a for a in AMOUNTS],
             [(s, SIDE_NAMES[s]) for s, _, _ in DURATION_SIDES], values,
             "calls per second (log scale)", significant, log=True)
        axes.set_title("CPython %s" % python)
    finish(figure, panels, "Duration text: display_time and its alternatives, calls per second",
           CHARTS["display_time"])

    figure, panels = panels_of(2.6)
    for axes, (python, run) in zip(panels, runs):
        values = [[1e9 / median(row["tarnwell_ns"]), 1e9 / median(row["plain_ns"])]
                  for row in run["crypto"]]
        bars(axes, [row["case"].split("(")[0] for row in run["crypto"]],
             [("tarnwell", "tarnwell"), ("plain", "plain Python")], values, "calls per second",
             significant)
        axes.set_title("CPython %s" % python)
    finish(figure, panels, "The crypto calls, calls per second", CHARTS["crypto"])

    figure, panels = panels_of(2.9)
    for axes, (python, run) in zip(panels, runs):
        values = [[pooled(row["tarnwell_cpu_us"]), pooled(row["plain_cpu_us"])]
                  for row in run["flask"]["requests"]]
        bars(axes, [FLASK_NAMES[kind] for kind in FLASK_KINDS],
             [("tarnwell", "tarnwell"), ("plain", "plain Python")], values,
             "µs of CPU per request", microseconds)
        axes.set_title("CPython %s" % python)
    finish(figure, panels, "The Flask example service, CPU per request (shorter is cheaper)",
           CHARTS["flask"])
    return out


def render(data):
    texts = rendered_texts(data)
    for path, text in texts.items():
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        print("wrote", os.path.relpath(path, ROOT))
    if README not in texts:
        print("README.md has no %s ... %s lines: its rows not written" % README_MARKERS)
    for name, svg in charts(data).items():
        with open(os.path.join(STATIC, name), "wb") as f:
            f.write(svg)
        print("wrote", os.path.relpath(os.path.join(STATIC, name), ROOT))


def check(data):
    """The files that are not the rendering of `data`."""
    stale = []
    for path, text in rendered_texts(data).items():
        with open(path, encoding="utf-8") as f:
            if f.read() != text:
                stale.append(path)
    for name, svg in charts(data).items():
        path = os.path.join(STATIC, name)
        with open(path, "rb") as f:
            if f.read() != svg:
                stale.append(path)
    return [os.path.relpath(path, ROOT) for path in stale]


def measure_all(pythons, repeat, target, app):
    runs = []
    with tempfile.TemporaryDirectory() as folder:
        for number, python in enumerate(pythons):
            out = os.path.join(folder, "%d.json" % number)
            subprocess.run([python, __file__, "--measure", out, "--repeat", str(repeat),
                            "--target", str(target), "--app", app], check=True)
            with open(out) as f:
                runs.append(json.load(f))
    return {"date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d"),
            "repeat": repeat, "target": target, "runs": runs}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("pythons", nargs="*", metavar="PYTHON")
    parser.add_argument("--render", action="store_true", help="only re-render from the JSON")
    parser.add_argument("--check", action="store_true",
                        help="fail if the page, charts or README rows are not the JSON's rendering")
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--target", type=float, default=0.2, help="seconds per repeat")
    parser.add_argument("--app", default=APP, help="the Flask service (default: %(default)s)")
    parser.add_argument("--dry-run", action="store_true",
                        help="measure and render, but write nothing (CI's smoke run)")
    parser.add_argument("--measure", metavar="OUT", help=argparse.SUPPRESS)
    parser.add_argument("--flask-child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.flask_child:
        flask_child(*args.flask_child)
    elif args.measure:
        result = measure(args.repeat, args.target, args.app)
        with open(args.measure, "w") as f:
            json.dump(result, f)
    elif args.render or args.check:
        with open(RESULTS, encoding="utf-8") as f:
            data = json.load(f)
        if args.render:
            render(data)
        else:
            stale = check(data)
            if stale:
                sys.exit("not the rendering of docs/_static/performance.json: %s (run python "
                         "benchmarks/compare.py --render)" % ", ".join(stale))
            print("performance page, charts and README rows match docs/_static/performance.json")
    elif args.pythons:
        app = os.path.abspath(args.app)
        if not os.path.isfile(app):
            sys.exit("%s: no such file; name the Flask service with --app" % app)
        data = measure_all(args.pythons, args.repeat, args.target, app)
        if args.dry_run:
            rendered_texts(data)
            charts(data)
            print("measured and rendered; nothing written (--dry-run)")
            return
        os.makedirs(STATIC, exist_ok=True)
        with open(RESULTS, "w", encoding="utf-8") as f:
            json.dump(data, f, indent=1)
            f.write("\n")
        print("wrote", os.path.relpath(RESULTS, ROOT))
        render(data)
    else:
        parser.error("name the interpreters to measure, or --render, or --check")


if __name__ == "__main__":
    try:
        main()
    except ValueError as exc:
        # A marker or figure that cannot be rendered: the message says which, the traceback
        # would only bury it.
        sys.exit("compare.py: %s" % exc)
