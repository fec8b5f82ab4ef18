"""Runs mypy --strict on a file of mistakes and holds its errors to the ones the file expects.

    python scripts/expect_type_errors.py FILE

A line of FILE that ends in `# error: [code] text` must get exactly one error from mypy, with
that code and a message that contains the text; no other line, and no other file, may get any.
Notes are ignored. Run it with the interpreter whose mypy and installed stubs are checked.
"""
import os
import re
import subprocess
import sys

EXPECTATION = re.compile(r"# error: \[([a-z-]+)\] (.+)$")
REPORT = re.compile(r"^(.+?):(\d+): (error|note): (.*?)(?:  \[([a-z-]+)\])?$")


def expected_errors(path):
    expected = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            match = EXPECTATION.search(line.rstrip("\n"))
            if match:
                expected[number] = (match.group(1), match.group(2))
    return expected


def reported_errors(path):
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir=" + os.devnull,
         "--show-error-codes", "--no-error-summary", "--no-pretty", "--no-color-output", path],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    # mypy exits with 1 when it found errors and with 2 when it could not check at all.
    if proc.returncode not in (0, 1):
        sys.exit("mypy failed (%d):\n%s" % (proc.returncode, proc.stdout))
    reported, elsewhere = {}, []
    for line in proc.stdout.splitlines():
        match = REPORT.match(line)
        if not match:
            elsewhere.append(line)
        elif match.group(3) == "error":
            if os.path.abspath(match.group(1)) == os.path.abspath(path):
                reported.setdefault(int(match.group(2)), []).append((match.group(5), match.group(4)))
            else:
                elsewhere.append(line)
    return reported, elsewhere


def main(path):
    expected = expected_errors(path)
    reported, elsewhere = reported_errors(path)
    problems = ["unexpected output: %s" % line for line in elsewhere]
    for number in sorted(set(expected) | set(reported)):
        errors = reported.get(number, [])
        if number not in expected:
            problems.extend("line %d: unexpected [%s] %s" % (number, *error) for error in errors)
            continue
        code, text = expected[number]
        if len(errors) != 1 or errors[0][0] != code or text not in errors[0][1]:
            problems.append("line %d: expected [%s] ...%s..., got %s" % (number, code, text,
                                                                        errors or "nothing"))
    for problem in problems:
        print("%s: %s" % (path, problem), file=sys.stderr)
    if problems:
        return 1
    print("mypy rejects all %d mistakes in %s, each with its error" % (len(expected), path))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
