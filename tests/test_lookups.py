"""Module globals, module attributes and methods are found anew at every call.

These tests change things between calls, after a call has found them.
"""
import json
import sys
import types
import weakref

import pytest
from cryptography.hazmat.primitives import hashes

import reference
import tarnwell
from conftest import IV, KEY, module_entries, outcome, raised

gh, gen = tarnwell.get_password_hash, tarnwell.gen_auth_token


def test_an_attribute_changed_on_the_real_module_is_seen(monkeypatch):
    assert len(gh("x")) == 64
    monkeypatch.setattr(hashes, "SHA256", hashes.SHA512)
    assert len(gh("x")) == 128
    monkeypatch.undo()
    assert len(gh("x")) == 64

    plain = gen({"a": 1}, KEY, IV)
    monkeypatch.setattr(json, "dumps", lambda value, ensure_ascii: '"x"')
    assert gen({"a": 1}, KEY, IV) == reference.gen_auth_token("x", KEY, IV)
    monkeypatch.undo()
    assert gen({"a": 1}, KEY, IV) == plain


def test_an_attribute_removed_from_the_real_module_fails_as_python_does(monkeypatch):
    gh("x")
    monkeypatch.delattr(hashes, "SHA256")
    mine, theirs = outcome(gh, "x"), outcome(reference.get_password_hash, "x")
    assert mine[0] is AttributeError
    assert mine == theirs


class LazyModule(types.ModuleType):
    """A module subclass whose attributes come from __getattr__."""

    def __getattr__(self, name):
        return hashes.SHA512 if name == "SHA256" else getattr(hashes, name)


@pytest.mark.parametrize("make", [
    lambda: LazyModule("lazy"),
    lambda: types.SimpleNamespace(Hash=hashes.Hash, SHA256=hashes.SHA512),
])
def test_a_global_rebound_after_a_call_is_seen(namespace, make):
    assert len(gh("x")) == 64
    namespace.hashes = make()
    assert len(gh("x")) == 128
    del namespace.hashes
    assert outcome(gh, "x")[0] is NameError


class PropertyModule(types.ModuleType):
    """A module subclass whose type defines SHA256, which wins over the module's dict."""

    SHA256 = property(lambda self: hashes.SHA512)


def module_with_getattr():
    module = types.ModuleType("hashes")
    module.Hash = hashes.Hash
    module.__getattr__ = lambda name: hashes.SHA512 if name == "SHA256" else None
    return module


@pytest.mark.parametrize("make", [lambda: PropertyModule("hashes"), module_with_getattr])
def test_module_attributes_come_as_attribute_lookup_finds_them(namespace, make):
    # A module's dict holds the attribute unless its type says otherwise or the dict lacks it.
    module = make()
    vars(module).setdefault("Hash", hashes.Hash)
    if isinstance(module, PropertyModule):
        vars(module)["SHA256"] = hashes.SHA256
    namespace.hashes = module
    assert len(gh("x")) == 128


def test_a_fresh_module_bound_in_place_of_the_old_one_is_used(namespace):
    fake = types.ModuleType("hashes")
    fake.Hash, fake.SHA256 = hashes.Hash, hashes.SHA256
    gh("x")
    namespace.hashes = fake
    assert gh("x") == reference.get_password_hash("x")
    fake.SHA256 = hashes.SHA512
    assert len(gh("x")) == 128


class Digest:
    """A digest object whose update is found through __getattr__ and logs its steps."""

    log = []

    def __init__(self, algorithm, backend):
        pass

    def __getattr__(self, name):
        Digest.log.append(name)
        if name == "update":
            return lambda data: Digest.log.append(bytes(data))
        raise AttributeError(name)


class NoUpdate:
    def __init__(self, algorithm, backend):
        pass


@pytest.mark.parametrize("digest, password", [(Digest, "pw"), (Digest, b"not text"),
                                              (NoUpdate, b"not text"), (NoUpdate, "pw")])
def test_update_is_found_before_the_password_is_converted(namespace, digest, password):
    fake = types.SimpleNamespace(Hash=digest, SHA256=hashes.SHA256)
    saved = reference.hashes
    namespace.hashes = reference.hashes = fake
    try:
        Digest.log = []
        mine = outcome(gh, password)
        mine_log, Digest.log = Digest.log, []
        theirs = outcome(reference.get_password_hash, password)
    finally:
        reference.hashes = saved
    assert (mine, mine_log) == (theirs, Digest.log)
    if digest is NoUpdate:
        assert mine[0] is AttributeError  # the missing method is reported first


class Password(str):
    """A password that a weak reference can watch."""


def test_a_double_failure_keeps_neither_the_password_nor_the_error_set_aside(namespace):
    # The password cannot be encoded, and the lookup of update that Python makes first fails
    # too: the lookup's error is reported, and the encoding error, set aside meanwhile, must
    # go with what it holds: the password, and before 3.12 a reference to its type.
    namespace.hashes = types.SimpleNamespace(Hash=NoUpdate, SHA256=hashes.SHA256)
    types_held = sys.getrefcount(UnicodeEncodeError)
    for _ in range(100):
        password = Password("\ud800")
        watch = weakref.ref(password)
        assert type(raised(gh, password)) is AttributeError
        del password
        assert watch() is None
    assert sys.getrefcount(UnicodeEncodeError) - types_held < 50


class Raw(bytes):
    """bytes whose instances have a dict, which may hold a `hex` of their own."""


class Shadowing:
    def __init__(self, algorithm, backend):
        pass

    def update(self, data):
        pass

    def finalize(self):
        raw = Raw(b"\x01")
        raw.hex = lambda: "shadowed"
        return raw


def test_an_instance_attribute_shadows_the_types_method(namespace):
    namespace.hashes = types.SimpleNamespace(Hash=Shadowing, SHA256=hashes.SHA256)
    assert gh("x") == "shadowed"


class RaisingKey:
    """A namespace key that hashes like `name` and raises when a lookup compares it."""

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        raise LookupError("compared with %r" % (other,))


@pytest.mark.parametrize("name, function, args", [
    ("intervals", "display_time", (60,)),
    ("hashes", "get_password_hash", ("pw",)),
    ("_backend", "get_password_hash", ("pw",)),
    ("Cipher", "gen_auth_token", ({}, KEY, IV)),
    ("json", "gen_auth_token", ({}, KEY, IV)),
    ("modes", "decrypt_auth_token", (bytes(16), KEY, IV)),
])
def test_a_namespace_key_that_raises_when_a_global_is_looked_up(namespace, name, function, args):
    # The global is gone and a key of the same hash stands in its place, so that the lookup
    # compares the key with the name: its error is the call's, in the module as in the twin.
    errors = []
    for module in (tarnwell, reference):
        globals_ = vars(module)
        value, key = globals_.pop(name), RaisingKey(name)
        globals_[key] = None
        try:
            errors.append(raised(getattr(module, function), *args))
        finally:
            del globals_[key]
            globals_[name] = value
    mine, theirs = errors
    assert (type(mine), str(mine)) == (type(theirs), str(theirs)) == (
        LookupError, "compared with %r" % name)
    assert module_entries(mine) == ["tarnwell." + function]
