#!/usr/bin/env python3
"""A registry on 127.0.0.1 that serves one image, "stall:v1", and stalls in
the middle of its one layer, so that tests can interrupt a pull at a known
point instead of racing a fast transfer.

It writes the port it listens on to --port-file once listening. The layer's
download sends its head and the first --sent bytes of --size, then writes
"stalled" to --events and waits, without sending more, until the client
closes the connection; then it writes "closed". Plain HTTP, no login.
"""

import argparse
import hashlib
import http.server
import json
import os
import select
import socketserver
import threading


def digest(data):
    return "sha256:" + hashlib.sha256(data).hexdigest()


def build(args):
    layer = (b"narvo stalling layer\n" * (args.size // 21 + 1))[: args.size]
    config = json.dumps({"architecture": args.arch, "os": "linux",
                         "rootfs": {"type": "layers", "diff_ids": [digest(layer)]},
                         "config": {}}).encode()
    manifest = json.dumps({
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": {"mediaType": "application/vnd.oci.image.config.v1+json",
                   "digest": digest(config), "size": len(config)},
        "layers": [{"mediaType": "application/vnd.oci.image.layer.v1.tar",
                    "digest": digest(layer), "size": len(layer)}],
    }).encode()
    return config, layer, manifest


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def event(self, text):
        with self.server.lock:
            with open(self.server.args.events, "a") as events:
                events.write(text + "\n")

    def answer(self, body, media_type, send_body=True):
        self.send_response(200)
        self.send_header("Content-Type", media_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Docker-Content-Digest", digest(body))
        self.end_headers()
        if send_body:
            self.wfile.write(body)

    def route(self, send_body):
        config, layer, manifest = self.server.image
        if self.path == "/v2/":
            return self.answer(b"{}", "application/json", send_body)
        if self.path in ("/v2/stall/manifests/v1", "/v2/stall/manifests/" + digest(manifest)):
            return self.answer(manifest, "application/vnd.oci.image.manifest.v1+json", send_body)
        if self.path == "/v2/stall/blobs/" + digest(config):
            return self.answer(config, "application/octet-stream", send_body)
        if self.path == "/v2/stall/blobs/" + digest(layer) and send_body:
            return self.stall(layer)
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def stall(self, layer):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(layer)))
        self.end_headers()
        self.wfile.write(layer[: self.server.args.sent])
        self.wfile.flush()
        self.event("stalled")
        # Readable means closed: the client sends nothing more on this request.
        select.select([self.connection], [], [])
        self.event("closed")
        self.close_connection = True

    def do_HEAD(self):
        self.route(send_body=False)

    def do_GET(self):
        self.route(send_body=True)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--events", required=True)
    parser.add_argument("--arch", required=True)
    parser.add_argument("--size", type=int, default=64 << 20)
    parser.add_argument("--sent", type=int, default=8 << 20)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.args = args
    server.lock = threading.Lock()
    server.image = build(args)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as port_file:
        port_file.write(str(server.server_address[1]))
    os.rename(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
