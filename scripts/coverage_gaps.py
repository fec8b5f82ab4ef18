"""Lists the lines and branches of a gcovr JSON report that no run reached and no mark excludes,
with their text.

    PYTHON scripts/coverage_gaps.py REPORT.json

Prints `file:line` and the source line for every line that ran no time and every line with a
branch that was never taken (with how many of its branches were), and exits 1 if there is any.
"""
import json
import sys


def gaps(report):
    for entry in report["files"]:
        # A line may come once per function compiled from it (inline code in a header).
        lines = {}
        for line in entry["lines"]:
            if line.get("gcovr/excluded"):
                continue  # marked
            counted = [branch for branch in line["branches"] if not branch.get("gcovr/excluded")]
            count, branches, taken = lines.get(line["line_number"], (0, 0, 0))
            lines[line["line_number"]] = (
                count + line["count"], branches + len(counted),
                taken + sum(branch["count"] > 0 for branch in counted))
        with open(entry["file"], encoding="utf-8") as f:
            text = f.read().splitlines()
        for number in sorted(lines):
            count, branches, taken = lines[number]
            if count == 0 or taken < branches:
                what = "not run" if count == 0 else "branches %d/%d" % (taken, branches)
                yield "%s:%d: %s: %s" % (entry["file"], number, what, text[number - 1].strip())


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        found = list(gaps(json.load(f)))
    for gap in found:
        print(gap)
    sys.exit(1 if found else 0)


if __name__ == "__main__":
    main()
