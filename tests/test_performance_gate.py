"""The instruction-count gate of benchmarks/callgrind.py, on made-up counts: what fails it, what
only reports, and that the baseline and its docs page cover every benchmark case.

The counting itself needs valgrind and runs in scripts/check-performance.sh; these hold the
judgement that it feeds, which would otherwise be seen to work only on the day a count rises.
"""
import copy
import importlib.util
import json
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def load(name):
    found = importlib.util.spec_from_file_location(name, os.path.join(ROOT, "benchmarks",
                                                                      name + ".py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


callgrind = load("callgrind")

BASELINE = {
    "threshold": 0.03,
    "bounds": {
        "display_time": {"calls": "display_time", "max": 0.25, "claim": "a quarter"},
        "crypto": {"calls": "crypto", "max": 1.05, "claim": "level"},
        "failing": {"calls": "raising", "max": 1.2, "claim": "a fifth dearer"},
    },
    "pythons": {
        "3.11": {"python": "3.11.7", "cryptography": "51.0.1", "cases": [
            {"case": "display_time(3661)", "group": "display_time",
             "tarnwell": 1000, "control": 500, "plain": 10000},
            {"case": "display_time() fails", "group": "failing",
             "tarnwell": 4000, "control": 500, "plain": 6000},
        ]},
    },
}


def judge(tmp_path, change=None, python="3.11.7", baseline=BASELINE):
    """check()'s failures for the baseline's own counts, changed by `change` first."""
    measured = copy.deepcopy(baseline["pythons"]["3.11"])
    measured["python"] = python
    if change:
        change(measured["cases"])
    (tmp_path / "baseline.json").write_text(json.dumps(baseline))
    (tmp_path / "measured.json").write_text(json.dumps(measured))
    return callgrind.check([str(tmp_path / "measured.json")], str(tmp_path / "baseline.json"))


def scale(case, side, factor):
    def change(cases):
        cases[case][side] = round(cases[case][side] * factor)
    return change


@pytest.mark.parametrize("case, side, factor, failure", [
    (0, "tarnwell", 1.031, "CPython 3.11, display_time(3661), tarnwell: 1031 instructions"),
    (1, "control", 1.04, "CPython 3.11, display_time() fails, control: 520 instructions"),
    (1, "plain", 1.035, "CPython 3.11, display_time() fails, plain: 6210 instructions"),
    (0, "tarnwell", 1.03, None),
    # a fall passes; beyond the threshold it is reported, for the baseline to be lowered
    (1, "plain", 0.965, None),
    (1, "plain", 0.98, None),
])
def test_a_count_fails_only_above_the_threshold(tmp_path, capsys, case, side, factor, failure):
    failures = judge(tmp_path, scale(case, side, factor))
    assert failures == ([failure + ", %+.1f %% on the baseline's %d" % (
        100 * (factor - 1), BASELINE["pythons"]["3.11"]["cases"][case][side])] if failure else [])
    shown = capsys.readouterr().out
    # the table is printed whether or not the gate fails, with every case in it
    assert "display_time(3661)" in shown and "display_time() fails" in shown
    assert ("below the baseline" in shown) == (factor < 0.97)


def test_a_ratio_above_its_bound_fails_with_the_case_named(tmp_path, capsys):
    tight = copy.deepcopy(BASELINE)
    tight["bounds"]["failing"]["max"] = 0.6
    assert judge(tmp_path, baseline=tight) == [
        "CPython 3.11, display_time() fails: tarnwell/plain 0.667, above the bound of 0.6"
        " for failing"]
    # the table marks the row it fails on, and only that one
    shown = capsys.readouterr().out.splitlines()
    assert [line.split()[0] for line in shown if line.endswith("FAILED")] == ["display_time()"]


def drop_case(cases):
    del cases[1]


def rename_case(cases):
    cases[0]["case"] = "display_time(1)"


@pytest.mark.parametrize("change, python, failures", [
    (drop_case, "3.11.7", ["CPython 3.11, display_time() fails: in the baseline but not counted"]),
    (rename_case, "3.11.7", ["CPython 3.11, display_time(1): not in the baseline",
                             "CPython 3.11, display_time(3661): in the baseline but not counted"]),
    (None, "3.12.1", ["CPython 3.12: no baseline", "CPython 3.11: in the baseline but not counted"]),
])
def test_a_case_or_a_python_counted_on_one_side_only_fails(tmp_path, capsys, change, python,
                                                          failures):
    # capsys takes the table it prints, which the refleak check would otherwise see kept in
    # the test's report, once per repeat
    assert judge(tmp_path, change, python) == failures
    capsys.readouterr()


def test_the_baseline_holds_every_case_for_each_python_and_the_docs_page_is_made_from_it():
    # run.py, which holds the cases, reads its peak memory through resource, which Windows lacks
    pytest.importorskip("resource")
    with open(callgrind.BASELINE) as f:
        baseline = json.load(f)
    run = load("run")
    expected = [(case[0], callgrind.group(case)) for case in run.CASES]
    for key in ("3.7", "3.11", "3.13"):
        cases = baseline["pythons"][key]["cases"]
        assert [(row["case"], row["group"]) for row in cases] == expected, key
        assert all(row[side] > 0 for row in cases for side in callgrind.SIDES), key
    with open(callgrind.DOCS) as f:
        assert f.read() == callgrind.docs_page(baseline)
