"""The example services under the servers they are meant for, started as the docs start them,
and tokens made the way the contract says, without the examples' own code, so that a fault in
their format shows."""
import base64
import hashlib
import hmac
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import time

import httpx
import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import tarnwell

EXAMPLES = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.path.dirname(sys.executable)
PASSWORDS = {"alice": "wonderland", "carol": "c4r0l", "zoë": "pässwörd"}
START_TIMEOUT = 60  # seconds; a cold start on a loaded two-core machine takes a few

with open(os.path.join(os.path.dirname(EXAMPLES), "docs", "services.md"), encoding="utf-8") as f:
    DOCS = f.read()


def docs_blocks(language):
    """The code blocks of docs/services.md in that language, with the line each starts on."""
    return [(DOCS[:m.start()].count("\n") + 2, m.group(1))
            for m in re.finditer(r"^```%s\n(.*?)^```$" % language, DOCS, re.M | re.S)]


def command(app, workers):
    """The server's command line as the docs give it, on a free port and with `workers`.
    gunicorn also writes its access log, and runs without its control socket, a fixed path in
    the home directory that two servers at once would share."""
    server = {"flask": "gunicorn", "fastapi": "uvicorn"}[app]
    lines = [line for _, block in docs_blocks("sh") for line in block.splitlines()
             if line.startswith(server + " ")]
    assert len(lines) == 1, lines
    words = shlex.split(lines[0].replace("127.0.0.1:8000", "127.0.0.1:0").replace(
        "--port 8000", "--port 0"))
    words[0] = os.path.join(BIN, server)
    words[words.index("examples")] = EXAMPLES
    words[words.index("--workers") + 1] = str(workers)
    if server == "gunicorn":
        words[1:1] = ["--access-logfile", "-", "--no-control-socket"]
    return words


LISTENING = re.compile(r"(?:Listening at:|Uvicorn running on) http://127\.0\.0\.1:(\d+)")
# A failed request in either server's access log, or what either writes for an exception.
FAILED = re.compile(r'HTTP/1\.[01]" 5\d\d |Traceback|Exception in ASGI|Error handling request')


def key_text(key, padded=True):
    text = base64.urlsafe_b64encode(key).decode("ascii")
    return text if padded else text.rstrip("=")


class Keys:
    def __init__(self):
        self.token_key, self.mac_key = os.urandom(32), os.urandom(32)

    def seal_plaintext(self, plaintext, iv=None, token_key=None, mac_key=None):
        """A token of any plaintext bytes (padded with spaces to 64-byte blocks)."""
        iv = os.urandom(16) if iv is None else iv
        plaintext += b" " * (-len(plaintext) % 64)
        encryptor = Cipher(algorithms.AES(token_key or self.token_key), modes.CBC(iv)).encryptor()
        return self.tag(iv + encryptor.update(plaintext) + encryptor.finalize(), mac_key)

    def seal(self, claims, **keys):
        """The token text of any claims, made as the service makes its own."""
        iv = os.urandom(16)
        return self.tag(iv + tarnwell.gen_auth_token(claims, keys.get("token_key",
                                                                      self.token_key), iv),
                        keys.get("mac_key"))

    def tag(self, sealed, mac_key=None):
        tag = hmac.new(mac_key or self.mac_key, sealed, hashlib.sha256).digest()
        return base64.urlsafe_b64encode(sealed + tag).decode("ascii")


@pytest.fixture(scope="session")
def keys():
    return Keys()


@pytest.fixture(scope="session")
def settings(keys, tmp_path_factory):
    users = tmp_path_factory.mktemp("settings") / "users.json"
    users.write_text(json.dumps({user: tarnwell.get_password_hash(password)
                                 for user, password in PASSWORDS.items()}), encoding="utf-8")
    # One key with its "=" and one without: the service takes both forms.
    return {"TARNWELL_TOKEN_KEY": key_text(keys.token_key),
            "TARNWELL_MAC_KEY": key_text(keys.mac_key, padded=False),
            "TARNWELL_USERS": str(users)}


class Server:
    """A server process in a session of its own, its output in a log file."""

    def __init__(self, app, settings, log_path, workers=2):
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("TARNWELL_")}
        env.update(settings)
        env["PYTHONUNBUFFERED"] = "1"
        self.log_path = log_path
        self.log = open(log_path, "wb")
        self.process = subprocess.Popen(command(app, workers), env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT,
                                        start_new_session=True)

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_listening(self):
        """The port it listens on once it answers, or None when it stopped first."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return None
            found = LISTENING.search(self.output())
            if found:
                url = "http://127.0.0.1:%s" % found.group(1)
                try:
                    if httpx.get(url + "/healthz", timeout=5).status_code == 200:
                        return url
                except httpx.TransportError:
                    pass  # the workers are still loading the app
            time.sleep(0.1)
        self.stop()
        pytest.fail("the server neither listened nor stopped in %d s:\n%s"
                    % (START_TIMEOUT, self.output()))

    def wait_exit(self):
        try:
            return self.process.wait(START_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.stop()
            pytest.fail("the server did not stop in %d s:\n%s" % (START_TIMEOUT, self.output()))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()


@pytest.fixture(scope="module", params=["fastapi", "flask"])
def app(request):
    return request.param


@pytest.fixture(scope="module")
def service(app, settings, tmp_path_factory):
    """The base URL of the app under its server. The server's whole log is checked when it
    stops: a request that failed with a 5xx, or any traceback, fails the module's tests."""
    server = Server(app, settings, tmp_path_factory.mktemp(app) / "server.log")
    url = server.wait_listening()
    if url is None:
        server.stop()
        pytest.fail("the server stopped at start:\n%s" % server.output())
    yield url
    server.stop()
    failed = [line for line in server.output().splitlines() if FAILED.search(line)]
    assert not failed, "the %s server's log:\n%s" % (app, server.output())


@pytest.fixture
def client(service):
    with httpx.Client(base_url=service, timeout=10) as client:
        yield client
