#!/usr/bin/env python3
"""A small registry front and token issuer for the registry client tests.

It listens on 127.0.0.1 (a free port, written to --port-file once listening),
with TLS when --certificate and --key are given, and appends one JSON line per
request to --request-log so that tests can count and inspect what was sent.

/v2/ and /v2/_catalog want a Bearer token. /token issues tokens: it checks
the Basic credentials, the service, the client id and that the realm path was
used, and records each token with its scope and expiry. A registry request is
accepted only with a known token that has not expired and was issued for the
scope that the endpoint asks for. --mode changes single behaviours so that
the client's handling of misbehaving peers can be seen ("ignore-last": the
catalog always answers its first page).

Paths under /plain/ are plain scripted answers (no authentication).
"""

import argparse
import base64
import datetime
import http.server
import json
import os
import secrets
import ssl
import threading
import time
import urllib.parse

SERVICE = "narvo-test"
TOKEN_PATH = "/token"
CATALOG_SCOPE = "registry:catalog:*"


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.tokens = {}  # token -> (scope, expiry as monotonic seconds)
        self.catalog_pages = 0


def now_rfc3339(fraction=True):
    stamp = datetime.datetime.now(datetime.timezone.utc)
    if fraction:
        return stamp.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return stamp.strftime("%Y-%m-%dT%H:%M:%SZ")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "scripted-registry"

    def log_message(self, *args):
        pass

    # -- helpers -----------------------------------------------------------
    @property
    def state(self):
        return self.server.state

    def record(self):
        parsed = urllib.parse.urlsplit(self.path)
        entry = {
            "method": self.command,
            "path": parsed.path,
            "query": urllib.parse.parse_qs(parsed.query, keep_blank_values=True),
            "authorization": self.headers.get("Authorization"),
            "host": self.headers.get("Host"),
        }
        length = int(self.headers.get("Content-Length") or 0)
        entry["body"] = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        with self.state.lock:
            with open(self.state.args.request_log, "a") as log:
                log.write(json.dumps(entry) + "\n")
        return parsed, entry

    def answer(self, status, body=b"", headers=(), content_length=True, keep=False):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if content_length:
            self.send_header("Content-Length", str(len(body)))
        if not keep:
            self.send_header("Connection", "close")
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def answer_json(self, status, value, headers=()):
        self.answer(status, json.dumps(value).encode(), [("Content-Type", "application/json")] + list(headers))

    def base(self):
        scheme = "https" if self.state.args.certificate else "http"
        return "%s://127.0.0.1:%d" % (scheme, self.server.server_address[1])

    def challenge(self, scope):
        realm = self.base() + TOKEN_PATH
        if self.state.args.mode == "realm-query":
            realm += "?account=someone&service=other"
        value = 'Bearer realm="%s",service="%s"' % (realm, SERVICE)
        if scope is not None:
            value += ',scope="%s"' % scope
        error = {"errors": [{"code": "UNAUTHORIZED", "message": "authentication required"}]}
        self.answer_json(401, error, [("WWW-Authenticate", value)])

    def token_is_good(self, entry, scope):
        auth = entry["authorization"] or ""
        if not auth.startswith("Bearer "):
            return False
        with self.state.lock:
            known = self.state.tokens.get(auth[len("Bearer "):])
        if known is None:
            return False
        token_scope, expiry = known
        return time.monotonic() < expiry and token_scope == (scope or "")

    # -- registry ----------------------------------------------------------
    def registry(self, parsed, entry):
        mode = self.state.args.mode
        scope = CATALOG_SCOPE if parsed.path == "/v2/_catalog" else None
        if mode.startswith("reject-tokens") or not self.token_is_good(entry, scope):
            return self.challenge(scope)
        if mode == "unavailable":
            return self.answer(503)
        if parsed.path == "/v2/":
            return self.answer_json(200, {})
        if parsed.path == "/v2/_catalog":
            names = sorted(self.state.args.repositories)
            query = entry["query"]
            count = int(query.get("n", ["100"])[0])
            last = query.get("last", [None])[0]
            if mode == "ignore-last":
                # Always the first page; a client that keeps asking gets an
                # error after a while instead of pages for ever.
                with self.state.lock:
                    self.state.catalog_pages += 1
                    if self.state.catalog_pages > 20:
                        return self.answer(500)
                last = None
            if last is not None:
                names = [n for n in names if n > last]
            return self.answer_json(200, {"repositories": names[:count]})
        return self.answer_json(404, {"errors": [{"code": "NAME_UNKNOWN", "message": "no such thing"}]})

    # -- token issuer ------------------------------------------------------
    def issue(self, parsed, entry):
        mode = self.state.args.mode
        if mode == "token-redirect":
            return self.answer(302, headers=[("Location", self.base() + "/elsewhere")])
        if mode == "token-challenge":
            return self.answer(401, headers=[("WWW-Authenticate", 'Basic realm="tokens"')])
        if mode == "token-error":
            error = {"errors": [{"code": "SERVER_BROKEN", "message": "see https://example.test/x"}]}
            return self.answer_json(500, error)
        query = entry["query"]
        expected = "Basic " + base64.b64encode(
            ("%s:%s" % (self.state.args.username, self.state.args.password)).encode()).decode()
        if entry["authorization"] != expected:
            return self.answer_json(401, {"errors": [{"code": "DENIED", "message": "bad credentials"}]})
        if query.get("service") != [SERVICE] or len(query.get("client_id", [])) != 1:
            return self.answer_json(400, {"errors": [{"code": "BAD_REQUEST", "message": "service or client"}]})
        scope = query.get("scope", [""])[0]
        token = secrets.token_hex(16)
        expires_in = self.state.args.expires_in
        with self.state.lock:
            self.state.tokens[token] = (scope, time.monotonic() + expires_in)
        reply = {"access_token": token, "expires_in": expires_in}
        if not mode.endswith("no-issued-at"):
            reply["issued_at"] = now_rfc3339()
        return self.answer_json(200, reply)

    # -- plain scripted answers --------------------------------------------
    def plain(self, parsed, entry):
        query = entry["query"]
        what = parsed.path[len("/plain/"):]
        if what == "challenge-200":
            return self.answer(200, b"{}", [("WWW-Authenticate", 'Basic realm="x"')])
        if what == "status":
            return self.answer(int(query["code"][0]))
        if what == "bytes":
            size = int(query["size"][0])
            if query.get("declared", ["yes"])[0] == "yes":
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.send_header("Connection", "close")
                self.end_headers()
            else:
                # No length: the body ends when the connection closes.
                self.protocol_version = "HTTP/1.0"
                self.send_response(200)
                self.send_header("Connection", "close")
                self.end_headers()
            chunk = b"x" * 65536
            left = size
            try:
                while left > 0:
                    piece = chunk[:min(left, len(chunk))]
                    self.wfile.write(piece)
                    left -= len(piece)
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.close_connection = True
            return None
        if what == "redirect":
            return self.answer(302, headers=[("Location", query["to"][0])])
        if what == "loop":
            return self.answer(302, headers=[("Location", "/plain/loop")])
        if what == "echo":
            return self.answer(200, (entry["authorization"] or "none").encode())
        # Answers that leave the connection open for the client's next request.
        if what == "kept-echo":
            return self.answer(200, (entry["authorization"] or "none").encode(), keep=True)
        if what == "kept-peer":
            # The client's port names the connection that carried the request.
            return self.answer(200, str(self.client_address[1]).encode(), keep=True)
        if what == "basic":
            expected = "Basic " + base64.b64encode(
                ("%s:%s" % (self.state.args.username, self.state.args.password)).encode()).decode()
            if entry["authorization"] == expected:
                return self.answer(200, b"{}")
            return self.answer(401, headers=[("WWW-Authenticate", 'Basic realm="plain"')])
        if what == "error-body":
            # A registry error body padded with spaces to the asked size.
            body = b'{"errors":[]}'
            body += b" " * (int(query["size"][0]) - len(body))
            return self.answer(404, body, [("Content-Type", "application/json")])
        if what == "no-challenge":
            return self.answer(401)
        return self.answer(404)

    def handle_any(self):
        parsed, entry = self.record()
        if parsed.path == TOKEN_PATH:
            return self.issue(parsed, entry)
        if parsed.path.startswith("/plain/"):
            return self.plain(parsed, entry)
        return self.registry(parsed, entry)

    do_GET = do_HEAD = do_PUT = do_POST = do_PATCH = do_DELETE = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--request-log", required=True)
    parser.add_argument("--certificate")
    parser.add_argument("--key")
    parser.add_argument("--username", default="reader")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--mode", default="normal")
    parser.add_argument("--expires-in", type=int, default=300)
    parser.add_argument("--repositories", nargs="*", default=[])
    args = parser.parse_args()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.state = State(args)
    if args.certificate:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.certificate, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    open(args.request_log, "a").close()
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as port_file:
        port_file.write(str(server.server_address[1]))
    os.rename(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
