"""A FastAPI service that logs users in and hands out tarnwell tokens, run under uvicorn.

    export TARNWELL_TOKEN_KEY=... TARNWELL_MAC_KEY=... TARNWELL_USERS=users.json
    uvicorn --app-dir examples --workers 2 --host 127.0.0.1 --port 8000 fastapi_service:app

POST /login {"user", "password"} gives {"token"}; GET /me with "Authorization: Bearer TOKEN"
gives {"user", "expires_in"}; GET /healthz answers 200. service_auth.py, beside this file, holds
the settings, the login and the token format, which flask_service.py shares.
"""
import os

import fastapi
from fastapi.responses import JSONResponse

from service_auth import MAX_BODY, Refused, TokenService


def create_app(environ=None):
    """The app of the settings in `environ` (os.environ by default). A missing or malformed
    setting raises SettingsError, which names it, so the server stops before it listens."""
    service = TokenService.from_environ(os.environ if environ is None else environ)
    # No generated API pages: the body is read as bytes, so they would describe nothing.
    app = fastapi.FastAPI(docs_url=None, redoc_url=None, openapi_url=None)
    too_large = {"error": "the body is over %d bytes" % MAX_BODY}  # 413

    @app.post("/login")
    async def login(request: fastapi.Request):
        # uvicorn reads a body of any size: the Content-Length is checked first, and a chunked
        # body, which has none, is counted as it comes.
        length = request.headers.get("content-length", "0")
        if not length.isdigit() or int(length) > MAX_BODY:
            return JSONResponse(too_large, status_code=413)
        body = bytearray()
        async for chunk in request.stream():
            body += chunk
            if len(body) > MAX_BODY:
                return JSONResponse(too_large, status_code=413)
        return {"token": service.login(bytes(body))}

    @app.get("/me")
    async def me(request: fastapi.Request):
        return service.whoami(request.headers.get("authorization"))

    @app.get("/healthz")
    async def healthz():
        return {"status": "ok"}

    @app.exception_handler(Refused)
    async def refused(request, exc):
        headers = {"WWW-Authenticate": "Bearer"} if exc.status == 401 else None
        return JSONResponse({"error": str(exc)}, status_code=exc.status, headers=headers)

    return app


app = create_app()
