#!/usr/bin/env python3
"""Serves the files of a directory on 127.0.0.1, as a release download host.

  release_server.py DIRECTORY PORTFILE

  /NAME            the file with its Content-Length (404 when missing)
  /nolength/NAME   the file with no Content-Length, ended by closing
  /cut/NAME        announces the file's length, sends half of it and closes

Each request path is appended to DIRECTORY/../requests.log. The port is
written to PORTFILE (through a rename) once the server listens.
"""
import os
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

directory, port_file = sys.argv[1], sys.argv[2]
log = os.path.join(os.path.dirname(os.path.abspath(directory)), "requests.log")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(log, "a") as out:
            out.write(self.path + "\n")
        kind, _, name = self.path.lstrip("/").rpartition("/")
        path = os.path.join(directory, name)
        if "/" in name or not name or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as source:
            data = source.read()
        self.send_response(200)
        if kind == "nolength":
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True
        elif kind == "cut":
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            self.close_connection = True
        elif kind == "":
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        else:
            self.send_error(404)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as out:
    out.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
