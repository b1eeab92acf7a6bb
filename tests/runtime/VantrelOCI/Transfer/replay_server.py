#!/usr/bin/env python3
"""Answers HTTP requests from a script, for the transfer tests.

The script (--script, JSON) maps "METHOD PATH" (the path without its query)
to a list of answers, used in order, the last one repeating:
  {"status": 200, "headers": [["Name", "value"], ...], "body": "text",
   "length": 10}
"length" declares a Content-Length other than the body's (a Content-Length
among the headers replaces the one the server would send, and "noLength":
true sends none, the body then ending with the connection); as the connection
is closed after every answer, a larger one makes a body that is cut short.
Paths without an entry answer 404. Each request is appended to --log as one
JSON line: method, path, raw query, headers, body length.
"""

import argparse
import http.server
import json
import os
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        path, _, query = self.path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        body = b""
        if length:
            body = self.rfile.read(length)
        elif self.headers.get("Transfer-Encoding") == "chunked":
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        state = self.server.state
        with state["lock"]:
            with open(state["log"], "a") as log:
                log.write(json.dumps({"method": self.command, "path": path, "query": query,
                                      "headers": [[k, v] for k, v in self.headers.items()],
                                      "bodyLength": len(body)}) + "\n")
            answers = state["script"].get(self.command + " " + path)
            if answers:
                answer = answers[0] if len(answers) == 1 else answers.pop(0)
            else:
                answer = {"status": 404, "body": '{"errors":[{"code":"NAME_UNKNOWN","message":"no /such/ thing"}]}'}
        payload = answer.get("body", "").encode()
        self.send_response(answer["status"])
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
        if not answer.get("noLength") and not any(
                name.lower() == "content-length" for name, _ in answer.get("headers", [])):
            self.send_header("Content-Length", str(answer.get("length", len(payload))))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)
        self.close_connection = True

    do_GET = do_HEAD = do_PUT = do_POST = do_PATCH = do_DELETE = handle_any


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    with open(args.script) as f:
        script = json.load(f)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.state = {"lock": threading.Lock(), "script": script, "log": args.log}
    # The port is chosen by the kernel and published whole once listening.
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as port_file:
        port_file.write(str(server.server_address[1]))
    os.rename(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
