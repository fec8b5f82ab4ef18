"""A Flask service that logs users in and hands out tarnwell tokens, run under gunicorn.

    export TARNWELL_TOKEN_KEY=... TARNWELL_MAC_KEY=... TARNWELL_USERS=users.json
    gunicorn --chdir examples --workers 2 --bind 127.0.0.1:8000 flask_service:app

POST /login {"user", "password"} gives {"token"}; GET /me with "Authorization: Bearer TOKEN"
gives {"user", "expires_in"}; GET /healthz answers 200. service_auth.py, beside this file, holds
the settings, the login and the token format, which fastapi_service.py shares.
"""
import os

import flask

from service_auth import MAX_BODY, Refused, TokenService

TOO_LARGE = "the body is over %d bytes" % MAX_BODY


def create_app(environ=None):
    """The app of the settings in `environ` (os.environ by default). A missing or malformed
    setting raises SettingsError, which names it, so the server stops before it listens."""
    service = TokenService.from_environ(os.environ if environ is None else environ)
    app = flask.Flask(__name__)

    @app.post("/login")
    def login():
        # Not Flask's MAX_CONTENT_LENGTH: it cuts a chunked body, which has no Content-Length,
        # short at the limit without a word, and the login would see truncated JSON.
        if (flask.request.content_length or 0) > MAX_BODY:
            raise Refused(413, TOO_LARGE)
        body = bytearray()
        while len(body) <= MAX_BODY:
            chunk = flask.request.stream.read(MAX_BODY + 1 - len(body))
            if not chunk:
                return {"token": service.login(bytes(body))}
            body += chunk
        raise Refused(413, TOO_LARGE)

    @app.get("/me")
    def me():
        return service.whoami(flask.request.headers.get("Authorization"))

    @app.get("/healthz")
    def healthz():
        return {"status": "ok"}

    @app.errorhandler(Refused)
    def refused(exc):
        headers = {"WWW-Authenticate": "Bearer"} if exc.status == 401 else {}
        return {"error": str(exc)}, exc.status, headers

    return app


app = create_app()
