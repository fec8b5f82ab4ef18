"""Runs type checkers on a file of mistakes and holds their errors to the ones the file expects.

    python scripts/expect_type_errors.py FILE [mypy] [pyright]

A line of FILE that ends in `# error: [code] text; [rule] text` must get exactly one error from
mypy --strict, with that code and a message that contains the text, and exactly one from
pyright (strict mode, as the file says), with that rule and (if given) a message that contains its text;
`[none]` in place of pyright's rule means pyright must report nothing there. No other line, and
no other file, may get any error. Notes and warnings are ignored. Checks with the checkers named
(default: mypy). Run it with the interpreter whose checkers and installed stubs are checked.
"""
import json
import os
import re
import subprocess
import sys

EXPECTATION = re.compile(r"# error: \[([a-z-]+)\] (.+?); \[(report[A-Za-z]+|none)\](?: (.+))?$")
MYPY_REPORT = re.compile(r"^(.+?):(\d+): (error|note): (.*?)(?:  \[([a-z-]+)\])?$")


def expected_errors(path):
    """{line: {checker: (code, text)}}; a checker left out of a line must report nothing there."""
    expected = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if "# error:" not in line:
                continue
            match = EXPECTATION.search(line.rstrip("\n"))
            if not match:
                sys.exit("%s:%d: an expectation must read '# error: [code] text; [rule] text'"
                         % (path, number))
            expected[number] = {"mypy": (match.group(1), match.group(2))}
            if match.group(3) != "none":
                expected[number]["pyright"] = (match.group(3), match.group(4) or "")
    return expected


def run(command):
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    # Both exit with 1 when they found errors; anything else means they could not check.
    if proc.returncode not in (0, 1):
        sys.exit("%s failed (%d):\n%s" % (command[2], proc.returncode, proc.stdout))
    return proc.stdout


def mypy_errors(path):
    output = run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                  "--cache-dir=" + os.devnull, "--show-error-codes", "--no-error-summary",
                  "--no-pretty", "--no-color-output", path])
    reported, elsewhere = {}, []
    for line in output.splitlines():
        match = MYPY_REPORT.match(line)
        if not match:
            elsewhere.append(line)
        elif match.group(3) == "error":
            if os.path.abspath(match.group(1)) == os.path.abspath(path):
                reported.setdefault(int(match.group(2)), []).append((match.group(5), match.group(4)))
            else:
                elsewhere.append(line)
    return reported, elsewhere


def pyright_errors(path):
    # Strict mode comes from the file's own "# pyright: strict" line.
    output = run([sys.executable, "-m", "pyright", "--outputjson", "--pythonpath",
                  sys.executable, path])
    try:
        diagnostics = json.loads(output)["generalDiagnostics"]
    except ValueError:
        sys.exit("pyright gave no report:\n%s" % output)
    reported, elsewhere = {}, []
    for diagnostic in diagnostics:
        if diagnostic["severity"] != "error":
            continue
        if os.path.abspath(diagnostic["file"]) != os.path.abspath(path):
            elsewhere.append("%(file)s: %(message)s" % diagnostic)
            continue
        line = diagnostic["range"]["start"]["line"] + 1
        reported.setdefault(line, []).append((diagnostic.get("rule"), diagnostic["message"]))
    return reported, elsewhere


CHECKERS = {"mypy": mypy_errors, "pyright": pyright_errors}


def check(path, checker, expected):
    reported, elsewhere = CHECKERS[checker](path)
    problems = ["unexpected output: %s" % line for line in elsewhere]
    for number in sorted(set(expected) | set(reported)):
        errors = reported.get(number, [])
        wanted = expected.get(number, {}).get(checker)
        if wanted is None:
            problems.extend("line %d: unexpected [%s] %s" % (number, *error) for error in errors)
            continue
        code, text = wanted
        if len(errors) != 1 or errors[0][0] != code or text not in errors[0][1]:
            problems.append("line %d: expected [%s] ...%s..., got %s" % (number, code, text,
                                                                        errors or "nothing"))
    for problem in problems:
        print("%s: %s: %s" % (path, checker, problem), file=sys.stderr)
    if not problems:
        count = sum(checker in line for line in expected.values())
        print("%s rejects all %d mistakes in %s, each with its error" % (checker, count, path))
    return not problems


def main(path, checkers):
    expected = expected_errors(path)
    results = [check(path, checker, expected) for checker in checkers or ["mypy"]]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
