"""Mutation testing of src/: which small faults in the C++ the test suite fails to notice.

    taskset -c 2-14 PYTHON scripts/mutate.py [--jobs N] [--timeout S] [--only REPORT]
                                             [--sanitize] [--report PATH] [FILE ...]

Each mutant is one change of one operator at one place in src/ (FILE ... narrows that down):
a relational or arithmetic operator swapped, an integer constant made one more, one less or
zero, a condition negated, a `!` dropped, `&&` and `||` swapped, a call statement deleted,
`return -1` turned into `return 0`, true and false swapped. Every mutant is compiled into a
copy of the checkout with scripts/compile_module.py at -O2 (the source path fixed, so that
__FILE__ reads as in a normal build); a mutant whose extension file is byte for byte the
original's is equivalent by construction, and one identical to an earlier mutant's is that
mutant again: neither is run. The others run the whole suite from their copy (so that the tests
which build variants of the module build the mutant too) with the mutant on PYTHONPATH,
stopping at the first failure; a failure, a crash or a timeout kills the mutant. PYTHON must
have pytest, hypothesis and cryptography installed.

The report (default mutants-<version>.json in the current directory) lists every mutant with
its outcome; survivors are printed as file:line with the change. --only REPORT runs again just
the survivors of an earlier report, for instance on another interpreter or after new tests.
With --sanitize the mutants are built with clang++ under AddressSanitizer and
UndefinedBehaviorSanitizer and the suite runs with the runtime preloaded, as
scripts/check-sanitizers.sh runs it (leak checks off): what only a memory check sees is killed
there, so `--only REPORT --sanitize` tells the memory-only survivors from the rest.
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


def all_mutants(files):
    mutants = []
    for path in files:
        with open(os.path.join(ROOT, path)) as f:
            lines = f.read().split("\n")
        for number, line in enumerate(lines, 1):
            for column, length, replacement, kind in line_mutants(line):
                mutants.append({
                    "id": "%s:%d:%d:%s" % (path, number, column + 1, replacement),
                    "file": path, "line": number, "column": column, "length": length,
                    "replacement": replacement, "kind": kind,
                    "original": line[column:column + length],
                })
    return mutants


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
    proc = subprocess.Popen(
        [python, "-m", "pytest", "-x", "-q", "-p", "no:cacheprovider", "-p", "slow_interpreter",
         "tests"],
        cwd=directory, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        universal_newlines=True, start_new_session=True)
    try:
        output, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return "killed", "timeout"
    if proc.returncode == 0:
        return "survived", "passed"
    failed = [line for line in output.splitlines() if line.startswith(("FAILED", "ERROR"))]
    if proc.returncode < 0:
        return "killed", "signal %d" % -proc.returncode
    return "killed", failed[0] if failed else "exit %d" % proc.returncode


def first_stage(python, scratch, mutant):
    """Builds one mutant; returns its digest (None: it does not compile) and its directory."""
    directory = tempfile.mkdtemp(dir=scratch)
    work = os.path.join(directory, "tree")
    copy_checkout(work)
    apply(work, mutant)
    return build(python, work), work


def second_stage(python, work, timeout):
    try:
        return run_suite(python, work, timeout)
    finally:
        shutil.rmtree(os.path.dirname(work), ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("files", nargs="*", default=SOURCES)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--timeout", type=float, default=300)
    parser.add_argument("--only", help="run the survivors of this earlier report only")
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

    mutants = all_mutants(options.files)
    if options.only:
        with open(options.only) as f:
            wanted = {m["id"] for m in json.load(f)["mutants"] if m["outcome"] == "survived"}
        mutants = [m for m in mutants if m["id"] in wanted]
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
                m["outcome"], m["how"] = future.result()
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


if __name__ == "__main__":
    main()
