"""docs/services.md as a reader uses it: its sessions give what they show, its set-up commands
make settings the services start with, and its login snippet upgrades a digest. Its server
command lines are the ones conftest.py starts the services with."""
import doctest
import json
import os
import subprocess
import sys

import pytest

import tarnwell
from conftest import BIN, EXAMPLES, docs_blocks

sys.path.insert(0, EXAMPLES)
from password_upgrade import check_password  # noqa: E402
from service_auth import TokenService  # noqa: E402

SESSIONS = docs_blocks("pycon")


def test_sessions():
    # One namespace, as a reader who follows the page keeps one session.
    namespace = {}
    assert SESSIONS
    for line, text in SESSIONS:
        test = doctest.DocTestParser().get_doctest(text, namespace, "services", "services.md",
                                                   line)
        runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
        runner.run(test, clear_globs=False)
        namespace = test.globs  # a copy, which the next session goes on from
        assert runner.failures == 0, "docs/services.md, the session at line %d" % line


@pytest.mark.parametrize("line, block", [block for block in docs_blocks("sh")
                                         if "export TARNWELL_USERS" in block[1]])
def test_settings_commands(tmp_path, line, block):
    """The commands that make the keys and the users file, run as written, with `python` the
    interpreter that runs the tests."""
    script = block + '\npython -c "import json, os; print(json.dumps(dict(os.environ)))"\n'
    env = dict(os.environ, PATH=BIN + os.pathsep + os.environ["PATH"])
    done = subprocess.run(["bash", "-euc", script], cwd=str(tmp_path), env=env, timeout=60,
                          stdout=subprocess.PIPE, check=True)
    service = TokenService.from_environ(json.loads(done.stdout))
    token = service.login(b'{"user": "alice", "password": "wonderland"}')
    assert service.whoami("Bearer " + token)["user"] == "alice"


def test_upgrade_snippet():
    (line, snippet), = docs_blocks("python")
    saved = []
    digest = tarnwell.get_password_hash("wonderland")
    users = {"alice": digest}
    for _ in range(2):
        exec(snippet, {"check_password": check_password, "users": users, "user": "alice",
                       "password": "wonderland", "save": lambda users: saved.append(dict(users))})
    # Saved once, at the first login: the second finds the scrypt record in place.
    assert saved == [users] and users["alice"].startswith("scrypt$")
