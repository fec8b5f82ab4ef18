"""Compiles the extension module by hand, for the checks that need a build of their own.

    PYTHON scripts/compile_module.py [--cxx CXX] [--out DIR] [FLAG ...]

Builds against the headers of the interpreter that runs this script, with the sources and base
flags of build.json (the ones setup.py uses) followed by FLAG ..., into DIR (default: the
current directory) under the interpreter's extension file name, and prints that file's path.
"""
import argparse
import json
import os
import subprocess
import sys
import sysconfig

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def config():
    with open(os.path.join(ROOT, "build.json")) as f:
        return json.load(f)


def compile_module(out=".", cxx="g++", flags=()):
    """Builds the module into `out` and returns the file's path."""
    build = config()
    target = os.path.join(str(out), "tarnwell" + sysconfig.get_config_var("EXT_SUFFIX"))
    link = ["-bundle", "-undefined", "dynamic_lookup"] if sys.platform == "darwin" else ["-shared"]
    command = [cxx, *build["flags"]["unix"], "-fPIC", *link,
               "-I" + sysconfig.get_paths()["include"], *flags,
               *(os.path.join(ROOT, source) for source in build["sources"]), "-o", target]
    subprocess.run(command, check=True, timeout=600)
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--cxx", default=os.environ.get("CXX", "g++"))
    parser.add_argument("--out", default=".")
    options, flags = parser.parse_known_args()
    if flags[:1] == ["--"]:
        flags = flags[1:]
    print(compile_module(options.out, options.cxx, flags))


if __name__ == "__main__":
    main()
