"""Mutation testing of src/: which small faults in the C++ the test suite fails to notice.

    taskset -c 2-14 PYTHON scripts/mutate.py [--jobs N] [--timeout S] [--only REPORT|BASELINE]
                                             [--sanitize] [--report PATH] [--baseline PATH]
                                             [--update-baseline] [FILE ...]

Each mutant is one change of one operator at one place in src/ (FILE ... narrows that down):
a relational or arithmetic operator swapped, an integer constant made one more, one less or
zero, a condition negated, a `!` dropped, `&&` and `||` swapped, a call statement deleted,
`return -1` turned into `return 0`, an error check `< 0` turned into `< -1` (the failure read
as success), true and false swapped. Every mutant is compiled into a copy of the checkout with
scripts/compile_module.py at -O2 (the source path fixed, so that __FILE__ reads as in a normal
build); a mutant whose extension file is byte for byte the original's is equivalent by
construction, and one identical to an earlier mutant's is that mutant again: neither is run.
The others run the whole suite from their copy (so that the tests which build variants of the
module build the mutant too) with the mutant on PYTHONPATH, stopping at the first failure,
each run with a pytest temp root of its own (two sessions that share one race in pytest's
clean-up of old folders, and warnings are errors); a failed or errored test, a crash, a timeout
or a module that does not import kills the mutant. A run whose summary shows no test failed
while pytest failed is a harness error: it is run again, up to three times, and a mutant the
harness fails every time is reported apart, neither killed nor survived nor scored. PYTHON must
have pytest, hypothesis and cryptography installed.

The report (default mutants-<version>.json in the current directory) lists every mutant with
its outcome; survivors are printed as file:line with the change. The run is then compared with
the baseline of known survivors (scripts/mutation-baseline.json, each with its class and why):
the survivors it does not list, the listed ones now killed, and the entries that match no
mutant any more are printed, with the score counted with the baseline's classes left out.
--update-baseline drops what the baseline no longer needs and adds the new survivors as class
"new", whose reasons are then written by hand. --only REPORT runs again just the survivors of
an earlier report, --only BASELINE the mutants a baseline lists, for instance on another
interpreter or after new tests; both are matched by what a mutant changes (file, scope, line
text, change), so an edit elsewhere in src/ leaves them matched, and listed mutants that match
none of today's are printed.
With --sanitize the mutants are built with clang++ under AddressSanitizer and
UndefinedBehaviorSanitizer and the suite runs with the runtime preloaded, as
scripts/check-sanitizers.sh runs it (leak checks off): what only a memory check sees is killed
there, so `--only REPORT --sanitize` tells the memory-only survivors from the rest.

A tool of its own because universalmutator (1.14.1) does not fit: 3426 mutants of
src/duration.cpp alone, each run by one test command in place of the source file, one at a time.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = ["src/tarnwell.cpp", "src/duration.cpp", "src/token.cpp", "src/tarnwell.h",
           "src/compat.h"]

# --- mutant generation ---------------------------------------------------------------------

RELATIONAL = {"<": ["<=", ">="], "<=": ["<", ">"], ">": [">=", "<="], ">=": [">", "<"],
              "==": ["!="], "!=": ["=="]}
ARITHMETIC = {"+": ["-"], "-": ["+"], "*": ["/"], "/": ["*"], "%": ["/"]}
COMPOUND = {"+=": ["-="], "-=": ["+="], "*=": ["/="], "/=": ["*="]}
# clang-format puts spaces around every binary operator, and around none of the template
# brackets, pointer stars and unary signs, so the spaces tell them apart.
BINARY = re.compile(r"(?<= )(<=|>=|==|!=|\+=|-=|\*=|/=|&&|\|\||<|>|\+|-|\*|/|%)(?= )")
STEP = re.compile(r"\+\+|--")
NOT = re.compile(r"!(?!=)")
INTEGER = re.compile(r"(?<![\w.])\d+(?![\w.'])")
BOOLEAN = re.compile(r"\b(true|false)\b")
CONDITION = re.compile(r"\b(if|while) \(")
ERROR_CHECK = re.compile(r"(?<= )< 0(?![\w.'])")
CALL_STATEMENT = re.compile(r"^\s*(?!return\b)[A-Za-z_][\w:.>\-]*(?<!-)\(.*\);\s*$")


def masked(line):
    """The line with string and character literals blanked out and any comment cut off, so
    that operators are looked for in code only; columns stay where they were."""
    out = []
    quote = None
    i = 0
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                out.append("__")
                i += 2
                continue
            out.append(c if c == quote else "_")
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
            out.append(c)
        elif line.startswith("//", i):
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)


def matching_paren(code, start):
    depth = 0
    for i in range(start, len(code)):
        if code[i] == "(":
            depth += 1
        elif code[i] == ")":
            depth -= 1
            if depth == 0:
                return i
    return None


def line_mutants(line):
    """(column, length, replacement, kind) for every mutant of one line."""
    code = masked(line)
    stripped = code.strip()
    if not stripped or stripped.startswith("#") or stripped.startswith("static_assert"):
        return
    for m in BINARY.finditer(code):
        op = m.group(1)
        if op in ("&&", "||"):
            yield m.start(), 2, "||" if op == "&&" else "&&", "logical"
            continue
        for table, kind in ((RELATIONAL, "relational"), (ARITHMETIC, "arithmetic"),
                            (COMPOUND, "arithmetic")):
            for replacement in table.get(op, ()):
                yield m.start(), len(op), replacement, kind
    for m in STEP.finditer(code):
        yield m.start(), 2, "--" if m.group() == "++" else "++", "arithmetic"
    for m in NOT.finditer(code):
        yield m.start(), 1, "", "negation"
    for m in INTEGER.finditer(code):
        value = int(m.group())
        for replacement in sorted({value + 1, value - 1, 0} - {value}):
            if replacement >= 0:
                yield m.start(), len(m.group()), str(replacement), "constant"
    for m in BOOLEAN.finditer(code):
        yield m.start(), len(m.group()), "false" if m.group() == "true" else "true", "constant"
    for m in CONDITION.finditer(code):
        open_at = m.end() - 1
        close_at = matching_paren(code, open_at)
        if close_at is not None:
            inner = line[open_at + 1:close_at]
            yield open_at + 1, len(inner), "!(%s)" % inner, "negation"
    if CALL_STATEMENT.match(code):
        start = len(line) - len(line.lstrip())
        yield start, len(line.rstrip()) - start, "(void)0;", "deleted call"
    for m in re.finditer(r"\breturn -1;", code):
        yield m.start(), len(m.group()), "return 0;", "error to success"
    # An error check that lets the error through: `f() < 0` made `f() < -1` reads a failure
    # of f as success, which the constant operators (0 made 1) do not.
    for m in ERROR_CHECK.finditer(code):
        yield m.end() - 1, 1, "-1", "error ignored"


CONTROL = re.compile(r"(if|else|for|while|do|switch|case|default|return|try|catch)\b")
LAMBDA = re.compile(r"\]\s*(\([^()]*\))?[\s\w]*(->[^{]*)?$")


def block_name(head):
    """The name that a brace opened after `head` (the code since the last brace or semicolon)
    gives what it encloses: a function, a type or an initialised variable; None for a
    namespace, a statement's block or a lambda, which add nothing to the name."""
    head = " ".join(head.split())
    if not head or re.match(r"(namespace|extern)\b", head) or CONTROL.match(head) or \
            LAMBDA.search(head):
        return None
    m = re.search(r"\b(class|struct|union|enum)\s+(\w+)", head)
    if m:
        return m.group(2)
    m = re.search(r"\boperator\s*(\w+|[^\w\s(]+)\s*\(", head)
    if m:
        return "operator" + m.group(1)
    m = re.match(r"[^(=]*?([~\w]+)\s*\(", head)
    if m:
        return m.group(1)
    m = re.search(r"(\w+)\s*(\[[^\]]*\])?\s*=\s*$", head)
    return m.group(1) if m else None


def scopes(lines):
    """For each line, the names of the definitions it is in, joined by `::` ("Items::next",
    "import_names"; "" outside any): with the line's own text, what names a mutant in the
    baseline, so that an edit in another function leaves the name as it was."""
    stack, head, result = [], "", []
    for line in lines:
        result.append("::".join(name for name in stack if name))
        code = masked(line)
        if code.lstrip().startswith("#"):
            continue
        for c in code:
            if c == "{":
                stack.append(block_name(head))
                head = ""
            elif c in "};":
                if c == "}" and stack:
                    stack.pop()
                head = ""
            else:
                head += c
        head += " "
    return result


def all_mutants(files):
    mutants = []
    for path in files:
        with open(os.path.join(ROOT, path)) as f:
            lines = f.read().split("\n")
        seen = {}
        for number, (line, scope) in enumerate(zip(lines, scopes(lines)), 1):
            indent = len(line) - len(line.lstrip())
            for column, length, replacement, kind in line_mutants(line):
                m = {
                    "id": "%s:%d:%d:%s" % (path, number, column + 1, replacement),
                    "file": path, "line": number, "column": column, "length": length,
                    "replacement": replacement, "kind": kind,
                    "original": line[column:column + length],
                    "scope": scope, "text": line.strip(), "at": column - indent,
                }
                # the same change of an identical line in the same function: counted
                key = (path, scope, m["text"], m["at"], m["original"], replacement)
                seen[key] = m["nth"] = seen.get(key, 0) + 1
                mutants.append(m)
    return mutants


# --- the baseline of known survivors -------------------------------------------------------

BASELINE = os.path.join(ROOT, "scripts", "mutation-baseline.json")
ENTRY_FIELDS = ("file", "scope", "text", "at", "original", "replacement")


def entry_key(entry):
    return tuple(entry[field] for field in ENTRY_FIELDS) + (entry.get("nth", 1),)


def read_baseline(path):
    """The baseline's groups, and {key: (entry, group)} for its entries."""
    with open(path) as f:
        groups = json.load(f)["groups"]
    entries = {}
    for group in groups:
        for entry in group["mutants"]:
            entries[entry_key(entry)] = entry, group
    return groups, entries


def baseline_entry(m):
    entry = {field: m[field] for field in ENTRY_FIELDS}
    if m["nth"] > 1:
        entry["nth"] = m["nth"]
    return entry


def write_baseline(path, groups):
    """One entry a line, so that a change to the baseline reads as the lines it changes."""
    with open(path, "w") as f:
        f.write('{\n"about": %s,\n"groups": [\n' % json.dumps(ABOUT_BASELINE))
        for i, group in enumerate(groups):
            f.write(' {"class": %s,\n  "reason": %s,\n  "mutants": [\n' % (
                json.dumps(group["class"]), json.dumps(group["reason"])))
            f.write(",\n".join("   " + json.dumps(entry) for entry in group["mutants"]))
            f.write("\n  ]}%s\n" % ("," if i < len(groups) - 1 else ""))
        f.write("]\n}\n")


ABOUT_BASELINE = (
    "The survivors of scripts/mutate.py that are known, each group with its class and why its "
    "mutants survive. An entry names a mutant by what it changes: the file, the definition it "
    "is in (scope), the line's text, the change's offset in that text, the original and its "
    "replacement, and nth where an identical line in the same scope has the same change. "
    "Classes: equivalent (no Python code can tell it from the original), cost-only (the same "
    "results, more work), allocation-only (reachable only by making an allocation or an "
    "interpreter call fail), memory-only (seen only by a memory check or a debug "
    "interpreter), reachable (Python code can reach it and no test kills it yet), new "
    "(found by the last run, not yet classified).")
LEFT_OUT = {"equivalent": ("equivalent",), "reachable": ("equivalent", "allocation-only")}


def compare_with_baseline(mutants, generated, path, scored):
    """Prints the survivors the baseline does not list, the listed ones that are killed now (or
    no longer run), and the entries that match no mutant of the files run; then, for a whole
    run (scored), the score with the baseline's classes left out."""
    groups, entries = read_baseline(path)
    files = {m["file"] for m in generated}
    keys = {entry_key(m): m for m in generated}
    outcome = {entry_key(m): m["outcome"] for m in mutants}
    new = [m for m in mutants if m["outcome"] == "survived" and entry_key(m) not in entries]
    # a mutant that the harness failed every time says nothing of its entry: kept
    gone = [(entry, group, outcome[key]) for key, (entry, group) in entries.items()
            if key in outcome and outcome[key] not in ("survived", HARNESS_ERROR)]
    stale = [(entry, group) for key, (entry, group) in entries.items()
             if key not in keys and entry["file"] in files]
    print("\nagainst %s:" % os.path.relpath(path))
    print("new survivors (%d):" % len(new))
    for m in new:
        print("  %s:%d  %s  [%s]  %r -> %r" % (m["file"], m["line"], m["text"], m["scope"],
                                               m["original"], m["replacement"]))
    print("listed survivors now killed or not run (%d):" % len(gone))
    for entry, group, how in gone:
        print("  %s  %s  [%s]  %r -> %r  (%s; listed as %s)" % (
            entry["file"], entry["text"], entry["scope"], entry["original"],
            entry["replacement"], how, group["class"]))
    print("listed entries that match no mutant (%d):" % len(stale))
    for entry, group in stale:
        print("  %s  %s  [%s]  %r -> %r  (%s)" % (entry["file"], entry["text"], entry["scope"],
                                                 entry["original"], entry["replacement"],
                                                 group["class"]))
    survivors = [m for m in mutants if m["outcome"] == "survived"]
    killed = sum(m["outcome"] == "killed" for m in mutants)
    by_class = {}
    for m in survivors:
        cls = entries[entry_key(m)][1]["class"] if entry_key(m) in entries else "new"
        by_class[cls] = by_class.get(cls, 0) + 1
    print("survivors by class: %s" % ", ".join(
        "%d %s" % (n, cls) for cls, n in sorted(by_class.items())))
    if not scored:  # an --only run holds a part of the mutants: no score of its own
        return groups, entries, new, gone, stale
    for name, text in (("equivalent", "with the equivalent ones left out"),
                       ("reachable", "of the reachable non-equivalent ones")):
        counted = killed + sum(n for cls, n in by_class.items() if cls not in LEFT_OUT[name])
        if counted:
            print("score %s: %d of %d, %.1f %%" % (text, killed, counted,
                                                  100.0 * killed / counted))
    return groups, entries, new, gone, stale


def update_baseline(path, groups, entries, new, gone, stale):
    """Drops the entries killed or matching nothing, and lists the new survivors under
    class new, for their reasons to be written."""
    dropped = {entry_key(entry) for entry, *_ in gone + stale}
    for group in groups:
        group["mutants"] = [e for e in group["mutants"] if entry_key(e) not in dropped]
    groups = [g for g in groups if g["mutants"]]
    if new:
        groups.append({"class": "new", "reason": "", "mutants": [baseline_entry(m)
                                                                 for m in new]})
    write_baseline(path, groups)


# --- building and running ------------------------------------------------------------------

def copy_checkout(directory):
    shutil.copytree(ROOT, directory, ignore=shutil.ignore_patterns(
        ".git", "__pycache__", "*.so", "*.pyd", "build", "dist", "*.egg-info", ".hypothesis",
        ".pytest_cache", "mutants-*.json"))


def apply(directory, mutant):
    path = os.path.join(directory, mutant["file"])
    with open(path) as f:
        lines = f.read().split("\n")
    line = lines[mutant["line"] - 1]
    start, end = mutant["column"], mutant["column"] + mutant["length"]
    lines[mutant["line"] - 1] = line[:start] + mutant["replacement"] + line[end:]
    with open(path, "w") as f:
        f.write("\n".join(lines))


SANITIZER_FLAGS = ["--cxx", "clang++", "-g", "-O1", "-fno-omit-frame-pointer",
                   "-fsanitize=address,undefined", "-fno-sanitize-recover=all", "-shared-libasan"]
sanitize = False


def build(python, directory):
    """Builds the copy's module into directory/out; returns the file's digest, or None."""
    out = os.path.join(directory, "out")
    os.mkdir(out)
    flags = SANITIZER_FLAGS if sanitize else ["-O2"]
    proc = subprocess.run(
        [python, os.path.join(directory, "scripts", "compile_module.py"), "--out", out, *flags,
         "-fmacro-prefix-map=%s=%s" % (directory, ROOT)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=600)
    if proc.returncode != 0:
        return None
    with open(proc.stdout.strip(), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def run_suite(python, directory, timeout):
    """'killed' or 'survived', and how the run ended."""
    # Eight suites side by side are slow ones: no hypothesis deadline, so that only the
    # mutant's own behaviour fails a test.
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", PYTHONPATH=os.pathsep.join(
        [os.path.join(directory, "out"), os.path.join(directory, "scripts")]))
    env.pop("PYTHONHASHSEED", None)
    if sanitize:
        runtime = subprocess.run(["clang", "-print-file-name=libclang_rt.asan-x86_64.so"],
                                 stdout=subprocess.PIPE, universal_newlines=True).stdout.strip()
        # the compilers the tests run are not what is checked
        tools = os.path.join(directory, "tools")
        os.mkdir(tools)
        for tool in ("g++", "clang++"):
            real = shutil.which(tool)
            if real:
                with open(os.path.join(tools, tool), "w") as f:
                    f.write('#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' % real)
                os.chmod(os.path.join(tools, tool), 0o755)
        env.update(LD_PRELOAD=runtime, PYTHONMALLOC="malloc",
                   PATH=tools + os.pathsep + env.get("PATH", ""),
                   ASAN_OPTIONS="detect_leaks=0:halt_on_error=1",
                   UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1")
    # A temp root of its own: suites side by side that share pytest's default one race in its
    # cleanup of old numbered folders when they end together, and the warning that the race
    # gives fails a run whose every test passed.
    basetemp = os.path.join(directory, "pytest-tmp")
    proc = subprocess.Popen(
        [python, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider", "-p", "slow_interpreter",
         "--basetemp", basetemp, "tests"],
        cwd=directory, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        universal_newlines=True, start_new_session=True)
    try:
        output, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return "killed", "timeout"
    finally:
        shutil.rmtree(basetemp, ignore_errors=True)
    if proc.returncode == 0:
        return "survived", "passed"
    if proc.returncode < 0:
        return "killed", "signal %d" % -proc.returncode
    lines = output.splitlines()
    failed = [line for line in lines if line.startswith(("FAILED", "ERROR"))]
    if failed:
        return "killed", failed[0]
    how = "exit %d: %s" % (proc.returncode, " | ".join(output.strip().splitlines()[-3:]))
    # The session's summary, with no test failed or errored, and yet pytest failed: the
    # harness, not the mutant (a warning at the session's end, as when suites side by side
    # raced in cleaning a shared temp root). Counted as a kill, it would kill equivalent
    # mutants at random. A run that never got to its summary (the module does not import, so
    # neither does conftest.py) is the mutant's.
    if any(SUMMARY.match(line) and not FAILURES.search(line) for line in lines):
        return HARNESS_ERROR, how
    return "killed", how


SUMMARY = re.compile(r"^(=+ )?(no tests ran|\d+ (passed|failed|skipped|deselected|xfailed|"
                     r"xpassed|errors?|warnings?)\b.*) in \d+(\.\d+)?s\b")
FAILURES = re.compile(r"\d+ (failed|errors?)\b")
HARNESS_ERROR = "harness error"
HARNESS_TRIES = 3


def first_stage(python, scratch, mutant):
    """Builds one mutant; returns its digest (None: it does not compile) and its directory."""
    directory = tempfile.mkdtemp(dir=scratch)
    work = os.path.join(directory, "tree")
    copy_checkout(work)
    apply(work, mutant)
    return build(python, work), work


def second_stage(python, work, timeout):
    """The mutant's outcome, its run repeated while the harness fails it; a mutant that the
    harness fails every time is reported as such, neither killed nor survived."""
    try:
        errors = []
        for _ in range(HARNESS_TRIES):
            outcome, how = run_suite(python, work, timeout)
            if outcome != HARNESS_ERROR:
                break
            errors.append(how)
        return outcome, how, errors
    finally:
        shutil.rmtree(os.path.dirname(work), ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("files", nargs="*", default=SOURCES)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--only", help="run only the survivors of this earlier report, or "
                        "the mutants this baseline lists")
    parser.add_argument("--baseline", default=BASELINE,
                        help="the known survivors to compare with (default: %(default)s)")
    parser.add_argument("--update-baseline", action="store_true",
                        help="drop from the baseline what it no longer needs and add the new "
                        "survivors, as class new")
    parser.add_argument("--sanitize", action="store_true",
                        help="build with ASan and UBSan and run the suite under them")
    parser.add_argument("--report")
    options = parser.parse_args()
    global sanitize
    sanitize = options.sanitize
    python = sys.executable
    version = "%d.%d" % sys.version_info[:2]
    report_path = options.report or "mutants-%s%s.json" % (version,
                                                           "-sanitized" if sanitize else "")

    generated = mutants = all_mutants(options.files)
    if options.only:
        with open(options.only) as f:
            earlier = json.load(f)
        # By what a mutant changes, as the baseline names it, not by line and column: after
        # an edit of src/ the same mutants are found where they moved to.
        if "groups" in earlier:
            wanted = {entry_key(e) for group in earlier["groups"] for e in group["mutants"]}
        else:
            wanted = {entry_key(m) for m in earlier["mutants"]
                      if m["outcome"] in ("survived", HARNESS_ERROR)}
        mutants = [m for m in mutants if entry_key(m) in wanted]
        found = {entry_key(m) for m in mutants}
        lost = [key for key in wanted if key[0] in options.files and key not in found]
        if lost:
            print("%d of the %d mutants in %s match none of today's:" % (
                len(lost), len(wanted), options.only))
            for key in sorted(lost, key=repr):
                print("  %s  %s  [%s]  %r -> %r" % (key[0], key[2], key[1], key[4], key[5]))
    started = time.time()
    scratch = tempfile.mkdtemp(prefix="tarnwell-mutants-")
    try:
        original, work = first_stage(python, scratch, dict(
            file=SOURCES[0], line=1, column=0, length=0, replacement=""))
        shutil.rmtree(os.path.dirname(work))
        if original is None:
            sys.exit("the unchanged module does not build")
        print("%d mutants; suite run per distinct mutant, %d at a time" % (len(mutants),
                                                                          options.jobs))
        seen = {original: "original"}
        pending = {}
        with concurrent.futures.ThreadPoolExecutor(options.jobs) as pool:
            builds = {pool.submit(first_stage, python, scratch, m): m for m in mutants}
            # Builds finish out of order; the first one seen of two identical mutants is the
            # one that runs, in the order the mutants were listed.
            results = {}
            for future in concurrent.futures.as_completed(builds):
                results[builds[future]["id"]] = future.result()
            for m in mutants:
                digest, work = results[m["id"]]
                if digest is None:
                    m["outcome"] = "does not compile"
                    shutil.rmtree(os.path.dirname(work), ignore_errors=True)
                elif digest in seen:
                    m["outcome"] = "equivalent" if seen[digest] == "original" else "duplicate"
                    m["same_as"] = seen[digest]
                    shutil.rmtree(os.path.dirname(work), ignore_errors=True)
                else:
                    seen[digest] = m["id"]
                    pending[pool.submit(second_stage, python, work, options.timeout)] = m
            done = 0
            for future in concurrent.futures.as_completed(pending):
                m = pending[future]
                m["outcome"], m["how"], errors = future.result()
                if errors:
                    m["harness_errors"] = errors
                    print("harness error%s %s:%d: %s" % (
                        " (run again)" if m["outcome"] != HARNESS_ERROR else ", every try",
                        m["file"], m["line"], errors[-1]), flush=True)
                done += 1
                if m["outcome"] == "survived":
                    print("survived %s:%d: %r -> %r" % (m["file"], m["line"], m["original"],
                                                        m["replacement"]), flush=True)
                elif done % 50 == 0:
                    print("%d of %d run, %.0f s" % (done, len(pending), time.time() - started),
                          flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    elapsed = time.time() - started
    counts = {}
    for m in mutants:
        counts[m["outcome"]] = counts.get(m["outcome"], 0) + 1
    with open(report_path, "w") as f:
        json.dump({"python": sys.version, "seconds": round(elapsed), "counts": counts,
                   "mutants": mutants}, f, indent=1)
    run = counts.get("killed", 0) + counts.get("survived", 0)
    print("\n%s in %.0f s; report in %s" % (", ".join(
        "%d %s" % (n, outcome) for outcome, n in sorted(counts.items())), elapsed, report_path))
    if run:
        print("killed %d of %d distinct non-equivalent mutants (%.1f %%)" % (
            counts.get("killed", 0), run, 100.0 * counts.get("killed", 0) / run))
    for m in mutants:
        if m["outcome"] == "survived":
            print("  %s:%d:%d  %r -> %r  (%s)" % (m["file"], m["line"], m["column"] + 1,
                                                 m["original"], m["replacement"], m["kind"]))
    unjudged = [m for m in mutants if m["outcome"] == HARNESS_ERROR]
    if unjudged:
        print("the harness failed %d mutant(s) at every try, neither killed nor survived nor "
              "scored; run them again with --only %s:" % (len(unjudged), report_path))
        for m in unjudged:
            print("  %s:%d:%d  %r -> %r  %s" % (m["file"], m["line"], m["column"] + 1,
                                               m["original"], m["replacement"], m["how"]))
    if os.path.exists(options.baseline):
        compared = compare_with_baseline(mutants, generated, options.baseline,
                                         scored=not options.only)
        if options.update_baseline:
            update_baseline(options.baseline, *compared)
    elif options.update_baseline:
        update_baseline(options.baseline, [], {}, [m for m in mutants
                                                   if m["outcome"] == "survived"], [], [])


if __name__ == "__main__":
    main()
