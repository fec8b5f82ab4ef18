"""Checks what a tarnwell wheel or sdist holds.

    python scripts/dist_contents.py WHEEL_OR_SDIST...

A wheel must hold exactly the extension file for the running interpreter, the stubs and its
metadata, with the version of pyproject.toml, the licence text and a RECORD that lists every
file. An sdist must hold the whole source tree, the files git tracks (or, outside a git
checkout, the files in the tree) less .gitignore, and no build output. Run it from the checkout,
with the interpreter the wheel was built for: the extension's file name comes from that
interpreter's rules.
"""
import os
import re
import subprocess
import sys
import sysconfig
import tarfile
import zipfile

with open("pyproject.toml", encoding="utf-8") as f:
    PYPROJECT = f.read()
VERSION = re.search(r'^version = "([^"]+)"$', PYPROJECT, re.M).group(1)
# The one runtime dependency with its bound, as the metadata must carry it.
REQUIREMENT = re.search(r'^dependencies = \["([^"]+)"\]$', PYPROJECT, re.M).group(1)
DIST_INFO = "tarnwell-%s.dist-info" % VERSION
STUB = "tarnwell-stubs/__init__.pyi"
with open("LICENSE", "rb") as f:
    LICENSE = f.read()


def check_wheel(path):
    with zipfile.ZipFile(path) as wheel:
        names = set(wheel.namelist())
        record = wheel.read(DIST_INFO + "/RECORD").decode("utf-8")
        metadata = wheel.read(DIST_INFO + "/METADATA").decode("utf-8")
        # Metadata 2.4 (setuptools 77 on) keeps licence files under licenses/, older ones
        # beside METADATA.
        licence = DIST_INFO + ("/licenses/LICENSE" if "Metadata-Version: 2.4\n" in metadata
                               else "/LICENSE")
        shipped_licence = wheel.read(licence) if licence in names else None
    expected = {
        "tarnwell" + sysconfig.get_config_var("EXT_SUFFIX"),
        STUB,
        DIST_INFO + "/METADATA",
        DIST_INFO + "/WHEEL",
        DIST_INFO + "/RECORD",
        DIST_INFO + "/top_level.txt",
        licence,
    }
    problems = []
    if names != expected:
        problems.append("unexpected %s, missing %s" % (sorted(names - expected),
                                                       sorted(expected - names)))
    recorded = {line.split(",")[0] for line in record.splitlines() if line}
    if recorded != names:
        problems.append("RECORD lists %s" % sorted(recorded ^ names))
    # setuptools 68 (Python 3.7's) writes "cryptography >=38.0.4", later ones without the space.
    required = {line[len("Requires-Dist: "):].replace(" ", "") for line in metadata.splitlines()
                if line.startswith("Requires-Dist: ") and "extra" not in line}
    if "\nVersion: %s\n" % VERSION not in metadata or required != {REQUIREMENT}:
        problems.append("METADATA lacks the version, or requires %s rather than %s"
                        % (sorted(required), REQUIREMENT))
    if "\nLicense-File: LICENSE\n" not in metadata or shipped_licence not in (None, LICENSE):
        problems.append("METADATA does not name LICENSE, or %s differs from it" % licence)
    return problems


BUILD_OUTPUT = re.compile(r"(^|/)(build|dist|__pycache__)/|\.(so|pyd|o|pyc)$")


def source_tree():
    """The files of the source tree, relative to the current directory."""
    if os.path.isdir(".git") or os.path.isfile(".git"):
        command = ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"]
        listed = subprocess.run(command, stdout=subprocess.PIPE, check=True).stdout.decode("utf-8")
        return {name for name in listed.split("\0") if name and os.path.isfile(name)}
    return {os.path.relpath(os.path.join(top, name)).replace(os.sep, "/")
            for top, _, names in os.walk(".") for name in names}


def check_sdist(path):
    root = "tarnwell-%s/" % VERSION
    with tarfile.open(path) as sdist:
        names = {name[len(root):] for name in sdist.getnames() if name.startswith(root)}
        shipped_licence = (sdist.extractfile(root + "LICENSE").read()
                           if "LICENSE" in names else None)
    needed = {
        "pyproject.toml", "setup.py", "build.json", "scripts/compile_module.py", "README.md",
        "CHANGELOG.md", "DEVELOPMENT.md", "SECURITY.md", "LICENSE", "PKG-INFO", STUB,
        "src/compat.h", "src/tarnwell.h", "src/tarnwell.cpp", "src/duration.cpp", "src/token.cpp",
        "tests/reference.py", "tests/test_stubs.py", "examples/tour.py",
        "docs/conf.py", "docs/requirements.txt", "docs/index.md", ".readthedocs.yaml",
    }
    # The scripts and benchmarks that DEVELOPMENT.md describes, as well as the rest.
    needed |= {name for name in source_tree()
               if name != ".gitignore" and not BUILD_OUTPUT.search(name)}
    problems = []
    if needed - names:
        problems.append("missing %s" % sorted(needed - names))
    if shipped_licence not in (None, LICENSE):
        problems.append("LICENSE differs from the checkout's")
    output = [n for n in names if BUILD_OUTPUT.search(n)]
    if output:
        problems.append("build output %s" % sorted(output))
    return problems


def main(paths):
    failed = False
    for path in paths:
        problems = check_wheel(path) if path.endswith(".whl") else check_sdist(path)
        for problem in problems:
            print("%s: %s" % (path, problem), file=sys.stderr)
        failed = failed or bool(problems)
        if not problems:
            print("contents ok: %s" % path.rsplit("/", 1)[-1])
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
