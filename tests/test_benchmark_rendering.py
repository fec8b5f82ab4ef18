"""benchmarks/compare.py's rendering: where its tables go and how its figures are written.

It rewrites files that people edit too (the README, the performance page), so a marker it
misreads would eat their text, and a figure it rounds wrongly would stand in the docs.
"""
import importlib.util
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
found = importlib.util.spec_from_file_location(
    "compare", os.path.join(ROOT, "benchmarks", "compare.py"))
compare = importlib.util.module_from_spec(found)
found.loader.exec_module(compare)

START, END = "<!-- s -->", "<!-- e -->"


@pytest.mark.parametrize("text, expected", [
    ("a\n<!-- s -->\nold\nrows\n<!-- e -->\nb", "a\n<!-- s -->\n\nNEW\n\n<!-- e -->\nb"),
    # Markers next to each other, and indented ones, are still markers.
    ("<!-- s -->\n<!-- e -->", "<!-- s -->\n\nNEW\n\n<!-- e -->"),
    ("  <!-- s -->\nx\n<!-- e -->  \n", "  <!-- s -->\n\nNEW\n\n<!-- e -->  \n"),
    # A rendering again gives the same text.
    ("<!-- s -->\n\nNEW\n\n<!-- e -->", "<!-- s -->\n\nNEW\n\n<!-- e -->"),
    # No markers at all: nothing to write there (the README before it has them).
    ("a\nb\n", None),
    # A marker inside a line of prose is not a marker line.
    ("see <!-- s --> and <!-- e --> here", None),
])
def test_replace_between(text, expected):
    assert compare.replace_between(text, START, END, "NEW") == expected


@pytest.mark.parametrize("text", [
    "<!-- s -->\nx\n",  # an end lost: everything after the start would go
    "x\n<!-- e -->\n",
    "<!-- e -->\nx\n<!-- s -->\n",  # out of order
    "<!-- s -->\n<!-- e -->\n<!-- s -->\n<!-- e -->\n",  # two blocks: which one is meant?
])
def test_unpaired_markers_are_refused(text):
    with pytest.raises(ValueError, match="want one"):
        compare.replace_between(text, START, END, "NEW")


@pytest.mark.parametrize("value, text", [
    (17345678.0, "17 300 000"),
    (999.6, "1 000"),  # rounding up carries into a new group
    (100.0, "100"),
    (83.64, "83.6"),
    (7.25, "7.25"),
    (0.04213, "0.0421"),
])
def test_significant(value, text):
    assert compare.significant(value) == text
