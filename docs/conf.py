"""Sphinx configuration of the tarnwell docs: Markdown pages through MyST, in the Furo theme.

The pages' examples are `doctest` blocks: the doctest builder runs them against the installed
module (scripts/check-docs.sh), and tests/test_documentation.py runs them on every CPython the
suite runs on, where the messages of json, cryptography and the interpreter can differ.
"""
import doctest
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
with open(os.path.join(ROOT, "pyproject.toml"), encoding="utf-8") as f:
    release = version = re.search(r'^version = "([^"]+)"$', f.read(), re.M).group(1)

project = "tarnwell"
author = "The tarnwell developers"
copyright = "2026, " + author

extensions = ["myst_parser", "sphinx.ext.doctest"]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]
# Links to a section of another page ("display-time.md#errors") need anchors on headings.
myst_heading_anchors = 3

html_theme = "furo"
html_title = "tarnwell " + release

# The default also ignores exception details, which would let a quoted message go stale.
doctest_default_flags = doctest.ELLIPSIS | doctest.DONT_ACCEPT_TRUE_FOR_1
# The module is loaded once per process, so a page that rebinds its globals (intervals) would
# change what the next page's examples see: each page gets them back as the module had them.
doctest_global_setup = "import tarnwell\n_saved_globals = dict(vars(tarnwell))"
doctest_global_cleanup = "vars(tarnwell).update(_saved_globals)"
