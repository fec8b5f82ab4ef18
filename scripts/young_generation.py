"""pytest plugin (-p young_generation, with YOUNG_COUNT=N in the environment): every test body
starts with the young generation's count at N, just after a full collection.

Where the collector's next young collection falls inside a test depends only on that count,
which the tests before it and the versions of the libraries decide. A test whose timing or
finalizers a collection can upset is checked at each count it may meet, for instance the last
60 before the threshold (gc.get_threshold()[0]):

    for n in $(seq 640 700); do
        YOUNG_COUNT=$n PYTHONPATH=BUILD:scripts python -m pytest -q -p young_generation TEST
    done
"""
import gc
import os

import pytest


@pytest.hookimpl(tryfirst=True)
def pytest_pyfunc_call(pyfuncitem):
    target = int(os.environ["YOUNG_COUNT"])
    kwargs = {name: pyfuncitem.funcargs[name] for name in pyfuncitem._fixtureinfo.argnames}
    held = []
    gc.collect()
    while gc.get_count()[0] < target:
        held.append([])
    if gc.get_count()[0] != target:
        pytest.fail("the young generation's count is %d, not %d" % (gc.get_count()[0], target))
    pyfuncitem.obj(**kwargs)
    return True
