"""Compiles the extension module by hand, for the checks that need a build of their own.

    PYTHON scripts/compile_module.py [--cxx CXX] [--out DIR] [--interpreter-flags] [FLAG ...]

Builds against the headers of the interpreter that runs this script, with the sources and base
flags of build.json (the ones setup.py uses) followed by FLAG ..., into DIR (default: the
current directory) under the interpreter's extension file name, and prints that file's path.
With --interpreter-flags the interpreter's own compiler flags (sysconfig's CFLAGS, which hold
OPT, and CCSHARED) come first, as setuptools puts them before an extension's flags when pip
builds the module: a warning that only a release build's optimiser finds shows up here too.
"""
import argparse
import json
import os
import shlex
import subprocess
import sys
import sysconfig

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def config():
    with open(os.path.join(ROOT, "build.json")) as f:
        return json.load(f)


def interpreter_flags():
    """The flags setuptools compiles an extension with before the extension's own."""
    return shlex.split(" ".join(sysconfig.get_config_var(name) or "" for name in ("CFLAGS", "CCSHARED")))


def compile_module(out=".", cxx="g++", flags=(), first=()):
    """Builds the module into `out` and returns the file's path."""
    build = config()
    target = os.path.join(str(out), "tarnwell" + sysconfig.get_config_var("EXT_SUFFIX"))
    link = ["-bundle", "-undefined", "dynamic_lookup"] if sys.platform == "darwin" else ["-shared"]
    command = [cxx, *first, *build["flags"]["unix"], "-fPIC", *link,
               "-I" + sysconfig.get_paths()["include"], *flags,
               *(os.path.join(ROOT, source) for source in build["sources"]), "-o", target]
    subprocess.run(command, check=True, timeout=600)
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cxx", default=os.environ.get("CXX", "g++"))
    parser.add_argument("--out", default=".")
    parser.add_argument("--interpreter-flags", action="store_true")
    options, flags = parser.parse_known_args()
    if flags[:1] == ["--"]:
        flags = flags[1:]
    first = interpreter_flags() if options.interpreter_flags else ()
    try:
        print(compile_module(options.out, options.cxx, flags, first))
    except subprocess.CalledProcessError as exc:
        # The compiler has said why; a traceback of this script would only bury it.
        sys.exit("%s exited with status %d" % (options.cxx, exc.returncode))


if __name__ == "__main__":
    main()
