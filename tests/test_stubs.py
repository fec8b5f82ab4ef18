"""The shipped stubs against the module's real argument binding.

Built-in functions show no signature to introspection (the one CPython 3.13 makes up for
get_password_hash is not its own), so a type checker's stub test cannot compare parameters;
these tests call each function the way its stub says it may be called (and the ways the stub
says it may not) and hold the module to it.
"""
import ast
import os

import pytest

import tarnwell

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = bytes(range(32))
IV = bytes(range(100, 116))
# A value each parameter accepts, by parameter name.
SAMPLES = {
    "seconds": 90061,
    "granularity": 3,
    "password": "hunter2",
    "token_data": {"user": "zoë"},
    "key": KEY,
    "iv": IV,
    "data": bytes(64),
}


def stub_path():
    # The stubs installed beside the module, else (an uninstalled checkout) the source copy.
    installed = os.path.join(os.path.dirname(tarnwell.__file__), "tarnwell-stubs", "__init__.pyi")
    if os.path.exists(installed):
        return installed
    return os.path.join(os.path.dirname(HERE), "tarnwell-stubs", "__init__.pyi")


def stub_functions():
    with open(stub_path(), encoding="utf-8") as f:
        tree = ast.parse(f.read())
    return {node.name: node.args for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stub_names_every_published_function():
    published = {name for name, value in vars(tarnwell).items()
                 if type(value) is type(len) and getattr(value, "__module__", None) == "tarnwell"}
    assert set(stub_functions()) == published


@pytest.mark.parametrize("name", sorted(stub_functions()))
def test_calls_the_stub_allows_bind_and_calls_it_refuses_fail(name):
    function = getattr(tarnwell, name)
    spec = stub_functions()[name]
    # A leading double underscore marks a positional-only parameter, as PEP 484 has it.
    positional_only = [a.arg[2:] for a in spec.args if a.arg.startswith("__")]
    named = [a.arg for a in spec.args if not a.arg.startswith("__")]
    defaults = dict(zip(named[len(named) - len(spec.defaults):],
                        [ast.literal_eval(d) for d in spec.defaults]))
    assert not (spec.vararg or spec.kwarg or spec.kwonlyargs)
    assert not getattr(spec, "posonlyargs", None), "a '/' in the stubs breaks 3.7 type checkers"
    everything = positional_only + named
    required = [p for p in everything if p not in defaults]

    # Allowed: every parameter by position; the keyword-capable ones by name; defaults left out,
    # which must give the same result as passing the stub's default value.
    full = function(*[SAMPLES[p] for p in everything])
    by_keyword = function(*[SAMPLES[p] for p in positional_only],
                          **{p: SAMPLES[p] for p in named})
    assert by_keyword == full
    short = function(*[SAMPLES[p] for p in required])
    assert short == function(*[SAMPLES[p] for p in required],
                             *[defaults[p] for p in everything if p in defaults])

    # Refused: a positional-only parameter by name, one argument too many, one too few.
    for p in positional_only:
        rest = [SAMPLES[q] for q in positional_only if q != p]
        with pytest.raises(TypeError):
            function(*rest, **{p: SAMPLES[p]})
    with pytest.raises(TypeError):
        function(*[SAMPLES[p] for p in everything], None)
    with pytest.raises(TypeError):
        function(*[SAMPLES[p] for p in required[:-1]])
