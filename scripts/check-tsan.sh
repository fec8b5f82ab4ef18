#!/usr/bin/env bash
# ThreadSanitizer over the stress tests (tests/test_threads.py) on the free-threaded CPython
# 3.13 built with clang and --with-thread-sanitizer (build-cpython.sh ft-tsan, kept outside the
# tree), with the module built by clang++ -fsanitize=thread and the cryptography stand-in of
# tests/standin (no cryptography build exists for 3.13t). CPython's own suppressions for free
# threading (Tools/tsan/suppressions_free_threading.txt of the same source tree) apply.
#
# Every interpreter the tests start writes its reports to a file. A report fails the check, and
# is printed whole, when in one of its racing stacks the access was made by the module's code
# (the extension file or a source under src/, with the interpreter's header functions inlined
# into it) or by the interpreter function that the module called directly, which the module
# handed that memory. Below every call into the module lies Python code of the interpreter's,
# the stand-in's, the tests': races found deeper down are the interpreter's own (the
# plain-Python twin, under the same stress, draws the same kinds), so they are only counted, as
# are those where the module is nowhere. TARNWELL_STRESS_SECONDS sets each case's length (default here 4: the sanitizer
# slows every call several times over); TARNWELL_TSAN_KEEP=1 keeps the reports and builds. Needs
# root for apt-get when build tools are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
export TARNWELL_STRESS_SECONDS=${TARNWELL_STRESS_SECONDS:-4}
bash scripts/apt-ensure.sh clang libclang-rt-14-dev llvm

interpreter=$(bash scripts/build-cpython.sh ft-tsan)
. scripts/debian-root.sh
. scripts/cpython-source.sh
suppressions=$(cpython_source)/Tools/tsan/suppressions_free_threading.txt
[ -f "$suppressions" ] || { echo "no $suppressions" >&2; exit 1; }

# clang 14's TSan maps its shadow memory at fixed addresses and dies at start-up when the
# kernel randomises mappings into them ("unexpected memory mapping"); without address-space
# randomisation the layout fits.
launch=()
if ! probe=$("$interpreter" -c pass 2>&1); then
    if grep -q "unexpected memory mapping" <<<"$probe"; then
        launch=(setarch "$(uname -m)" -R)
        echo "TSan needs address-space randomisation off here: running under ${launch[*]}"
        "${launch[@]}" "$interpreter" -c pass
    else
        echo "$probe" >&2
        exit 1
    fi
fi

work=$(mktemp -d)
trap '[ -z "${TARNWELL_TSAN_KEEP:-}" ] && rm -rf "$work" || echo "kept $work"' EXIT
mkdir "$work/module" "$work/reports"
# pytest comes through the pip of the same interpreter built without the sanitizer (built for
# check-free-threaded.sh, or now): pip under TSan takes well over a minute to set up and run.
plain=$(bash scripts/build-cpython.sh ft)
"$plain" -m venv "$work/pip"
"$work/pip/bin/python" -m pip install -q --only-binary=:all: --target "$work/site" pytest
python=$interpreter
TSAN_OPTIONS=report_bugs=0 "${launch[@]}" "$python" scripts/compile_module.py --cxx clang++ \
    --out "$work/module" -g -O1 -fno-omit-frame-pointer -fsanitize=thread >/dev/null

export PYTHONPATH="$PWD/tests/standin:$work/module:$work/site"
# exitcode=0: whether a report fails the check is decided below, by where it points, and not
# by the exit status of each interpreter, which would also fail on the interpreter's own races.
export TSAN_OPTIONS="suppressions=$suppressions:log_path=$work/reports/tsan:exitcode=0:history_size=4:second_deadlock_stack=1"
"${launch[@]}" "$python" -W error -c '
import sys, tarnwell
assert tarnwell.__file__.startswith(sys.argv[1]), tarnwell.__file__
assert not sys._is_gil_enabled()' "$work/module/"
status=0
"${launch[@]}" "$python" -m pytest -q -p no:cacheprovider tests/test_threads.py || status=$?
unset TSAN_OPTIONS

python3 - "$work/reports" "$PWD/src/" <<'PARSE' || status=1
import collections, os, re, sys

reports, src = sys.argv[1], sys.argv[2]
frame = re.compile(r"^\s+#\d+ (\S+) (.*)$")


def racing_stacks(block):
    """The stacks of the accesses (or lock operations) a report is about, not the ones that
    say where a thread was started or a block allocated."""
    stacks, current = [], None
    for line in block.splitlines():
        match = frame.match(line)
        if match:
            if current is not None:
                current.append(match.groups())
        elif line.startswith("  ") and not line.startswith("    "):
            other = re.search(r"created (by|at)|allocated by|Location is", line)
            current = None if other else []
            if current is not None:
                stacks.append(current)
    return stacks


def calls(stack):
    """The stack as the calls it was made of: the sanitizer's libc interceptors (no source)
    left out, and the functions inlined into one another (one address) as one."""
    made, last = [], None
    for function, location in stack:
        if location.startswith("<null>"):
            continue
        address = re.search(r"\(([^()]+)\+0x[0-9a-f]+\)", location)
        where = address.group(0) if address else location
        if where != last:
            made.append((function, location))
            last = where
    return made


def in_module(location):
    return "(tarnwell." in location or src in location


def the_modules(stack):
    """Whether the module made the access (its code, or a header's inlined into it) or
    directly called the interpreter function that made it: it handed over that memory."""
    return any(in_module(location) for _, location in calls(stack)[:2])


mine, others, reached = [], collections.Counter(), 0
for name in sorted(os.listdir(reports)):
    with open(os.path.join(reports, name), errors="replace") as f:
        text = f.read()
    for block in text.split("==================\n"):
        if "WARNING: ThreadSanitizer:" not in block:
            continue
        stacks = [stack for stack in racing_stacks(block) if stack]
        if any(the_modules(stack) for stack in stacks):
            mine.append(block)
            continue
        kind = re.search(r"WARNING: ThreadSanitizer: ([^(\n]+)", block).group(1).strip()
        tops = sorted({next((f for f, loc in calls(stack) if "/Include/" not in loc), "?")
                       for stack in stacks})
        others["%s: %s" % (kind, " / ".join(tops))] += 1
        reached += any(in_module(location) for stack in stacks for _, location in stack)
for block in mine:
    print("==================\n" + block, end="")
print("TSan: %d report(s) of races in tarnwell's own code or the calls it makes"
      % len(mine))
print("TSan: %d report(s) of races inside the interpreter (%d of them further down a call "
      "from tarnwell), not failures:" % (sum(others.values()), reached))
for what, count in others.most_common():
    print("  %4d  %s" % (count, what))
sys.exit(1 if mine else 0)
PARSE
[ "$status" -eq 0 ] || exit 1
echo "TSan checks passed (stress tests on CPython 3.13t with ThreadSanitizer) in ${SECONDS}s"
