#!/usr/bin/env python3
"""Outside peers for the file downloader tests, on 127.0.0.1 only.

  download_peers.py origin PORTFILE [CERT KEY]
      An HTTP (or, with a certificate, HTTPS) server for the answers that
      python3 -m http.server never gives:
        /chunked/N     N bytes in the chunked transfer coding, no Content-Length
        /truncated/N   announces N bytes, sends half of them and closes
        /bytes/N       N bytes with their Content-Length
  download_peers.py proxy PORTFILE LOGFILE [PORT]
      An HTTP proxy that tunnels CONNECT requests and forwards absolute-form
      requests. Every target is reached at 127.0.0.1 on the port asked for,
      whatever the host name, so made-up names stay on this machine. Each
      request line is appended to LOGFILE.

Each server writes its port to PORTFILE (through a rename) once it listens,
and serves until it is terminated. The body of N bytes is byte i = i % 251.
"""
import os
import select
import socket
import socketserver
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def body(size):
    return bytes(i % 251 for i in range(size))


def announce(port_file, port):
    with open(port_file + ".tmp", "w") as out:
        out.write(str(port))
    os.rename(port_file + ".tmp", port_file)


class Origin(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        if len(parts) != 2 or not parts[1].isdigit():
            self.send_error(404)
            return
        kind, size = parts[0], int(parts[1])
        data = body(size)
        if kind == "bytes":
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(data)
        elif kind == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for start in range(0, size, 65536):
                piece = data[start:start + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif kind == "truncated":
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(data[: size // 2])
            self.wfile.flush()
            self.close_connection = True
        else:
            self.send_error(404)


def relay(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], 30)
        if not readable:
            return
        for source in readable:
            data = source.recv(65536)
            if not data:
                return
            (b if source is a else a).sendall(data)


class Proxy(socketserver.StreamRequestHandler):
    log_file = None

    def handle(self):
        request_line = self.rfile.readline(65537).decode("latin-1").rstrip("\r\n")
        headers = []
        while True:
            line = self.rfile.readline(65537)
            if line in (b"\r\n", b"\n", b""):
                break
            headers.append(line)
        with open(self.log_file, "a") as log:
            log.write(request_line + "\n")
        method, target, version = request_line.split(" ")
        if method == "CONNECT":
            port = int(target.rsplit(":", 1)[1])
            upstream = socket.create_connection(("127.0.0.1", port))
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            relay(self.connection, upstream)
            upstream.close()
            return
        # "http://host[:port]/path": the origin gets the origin form.
        rest = target.split("://", 1)[1]
        authority, _, path = rest.partition("/")
        port = int(authority.rsplit(":", 1)[1]) if ":" in authority else 80
        upstream = socket.create_connection(("127.0.0.1", port))
        forwarded = [b"%s /%s %s\r\n" % (method.encode(), path.encode(), version.encode())]
        forwarded += [h for h in headers if not h.lower().startswith((b"connection:", b"proxy-"))]
        forwarded.append(b"Connection: close\r\n\r\n")
        upstream.sendall(b"".join(forwarded))
        while True:
            data = upstream.recv(65536)
            if not data:
                break
            self.wfile.write(data)
        upstream.close()


class ThreadingTCPServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    role, port_file = sys.argv[1], sys.argv[2]
    if role == "origin":
        server = ThreadingHTTPServer(("127.0.0.1", 0), Origin)
        if len(sys.argv) == 5:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(sys.argv[3], sys.argv[4])
            server.socket = context.wrap_socket(server.socket, server_side=True)
    else:
        Proxy.log_file = sys.argv[3]
        port = int(sys.argv[4]) if len(sys.argv) == 5 else 0
        server = ThreadingTCPServer(("127.0.0.1", port), Proxy)
    announce(port_file, server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
