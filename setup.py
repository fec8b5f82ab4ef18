import json
import os

import setuptools
from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

# Sources and base flags, shared with the scripts that compile the module by hand.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "build.json")) as f:
    BUILD = json.load(f)


class BuildExt(build_ext):
    """Chooses the C++17 and visibility flags by the compiler in use."""

    def build_extensions(self):
        flags = BUILD["flags"]["msvc" if self.compiler.compiler_type == "msvc" else "unix"]
        for ext in self.extensions:
            ext.extra_compile_args = flags + ext.extra_compile_args
        super().build_extensions()


# setuptools 77 and later (the ones Python 3.9 and later get) take the licence as an SPDX
# expression and are retiring the free-text field, which is all that the setuptools of Python
# 3.7 and 3.8 know. The licence text is named here rather than in pyproject.toml for the same
# reason: before 77 the [project] table has no license-files key and refuses one. Every version
# copies the file into the sdist and the wheel's .dist-info (under licenses/ from 77 on).
if int(setuptools.__version__.split(".")[0]) >= 77:
    LICENSE = {"license_expression": "MIT"}
else:
    LICENSE = {"license": "MIT"}
LICENSE["license_files"] = ["LICENSE"]

setup(
    ext_modules=[
        Extension(
            "tarnwell",
            sources=BUILD["sources"],
            depends=BUILD["headers"],
            language="c++",
        )
    ],
    # The PEP 561 stub-only package for the extension. It is named here rather than in
    # pyproject.toml because the setuptools that Python 3.7 gets (68) refuses a package name
    # with a hyphen there.
    packages=["tarnwell-stubs"],
    package_data={"tarnwell-stubs": ["__init__.pyi"]},
    cmdclass={"build_ext": BuildExt},
    **LICENSE,
)
