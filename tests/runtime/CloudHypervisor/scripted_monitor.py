#!/usr/bin/env python3
"""A scripted HTTP/1.1 peer on a Unix-domain socket for the monitor client tests.

It listens on --socket and answers each connection, in the order they arrive,
with the next entry of --script (a JSON array). Every request (request line,
header fields in order, body) is appended as one JSON line to --request-log
before the answer goes out. Once listening it creates --ready-file.

An answer entry may hold:
  status, reason          the status line (default 200 "OK")
  headers                 [[name, value], ...] sent as given
  body                    text of the body (UTF-8)
  bodyRepeat              [piece, count]: the body is the piece count times
  framing                 "length" (default): Content-Length of the body;
                          "chunked": chunks of chunkSize bytes;
                          "close": neither, the body ends when the peer closes
  declaredLength          the Content-Length to declare instead of the real one
  chunkSizeLine           the text of the first chunk-size line instead of hex
  headerPadding           adds "X-Padding" with that many bytes of value
  pieceSize               writes the answer in pieces of this many bytes,
  pieceDelay              with this many seconds between the pieces
  truncateAt              sends only this many bytes of the answer, then closes
  delayBeforeHead         seconds to wait before anything is sent
  delayBeforeBody         seconds to wait between the head and the body
Requests beyond the script are answered 599 "script exhausted".
"""

import argparse
import json
import os
import socket
import threading
import time

MAX_HEAD = 64 * 1024


def read_request(connection):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = connection.recv(65536)
        if not piece:
            return None
        data += piece
        if len(data) > MAX_HEAD:
            return None
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name, value.strip()])
    length = 0
    for name, value in headers:
        if name.lower() == "content-length":
            length = int(value)
    body = rest
    while len(body) < length:
        piece = connection.recv(65536)
        if not piece:
            break
        body += piece
    return {
        "method": method,
        "target": target,
        "version": version,
        "headers": headers,
        "body": body[:length].decode("utf-8", "replace"),
    }


def answer_bytes(entry):
    if "bodyRepeat" in entry:
        piece, count = entry["bodyRepeat"]
        body = piece.encode() * count
    else:
        body = entry.get("body", "").encode()
    framing = entry.get("framing", "length")
    head = "HTTP/1.1 %d %s\r\n" % (entry.get("status", 200), entry.get("reason", "OK"))
    for name, value in entry.get("headers", []):
        head += "%s: %s\r\n" % (name, value)
    if "headerPadding" in entry:
        head += "X-Padding: %s\r\n" % ("p" * entry["headerPadding"])
    if framing == "length":
        head += "Content-Length: %d\r\n" % entry.get("declaredLength", len(body))
    elif framing == "chunked":
        head += "Transfer-Encoding: chunked\r\n"
        size = entry.get("chunkSize", 7)
        encoded = b""
        first = True
        for start in range(0, len(body), size):
            chunk = body[start:start + size]
            size_line = "%x" % len(chunk)
            if first and "chunkSizeLine" in entry:
                size_line = entry["chunkSizeLine"]
            first = False
            encoded += size_line.encode() + b"\r\n" + chunk + b"\r\n"
        body = encoded + b"0\r\n\r\n"
    head += "Connection: close\r\n\r\n"
    return head.encode(), body


def send_all(connection, data, piece_size, piece_delay):
    if not piece_size:
        connection.sendall(data)
        return
    for start in range(0, len(data), piece_size):
        connection.sendall(data[start:start + piece_size])
        time.sleep(piece_delay)


def serve(connection, state):
    with connection:
        request = read_request(connection)
        if request is None:
            return
        with state["lock"]:
            index = state["next"]
            state["next"] += 1
            with open(state["log"], "a") as log:
                log.write(json.dumps(request) + "\n")
        script = state["script"]
        entry = script[index] if index < len(script) else {
            "status": 599, "reason": "script exhausted", "body": "script exhausted"}
        head, body = answer_bytes(entry)
        if "truncateAt" in entry:
            whole = (head + body)[:entry["truncateAt"]]
            head, body = whole[:len(head)], whole[len(head):]
        try:
            time.sleep(entry.get("delayBeforeHead", 0))
            pieces = (entry.get("pieceSize"), entry.get("pieceDelay", 0))
            send_all(connection, head, *pieces)
            time.sleep(entry.get("delayBeforeBody", 0))
            send_all(connection, body, *pieces)
            connection.shutdown(socket.SHUT_WR)
        except (BrokenPipeError, ConnectionResetError):
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--socket", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--request-log", required=True)
    parser.add_argument("--ready-file", required=True)
    args = parser.parse_args()

    with open(args.script) as script_file:
        script = json.load(script_file)
    state = {"lock": threading.Lock(), "next": 0, "script": script, "log": args.request_log}
    open(args.request_log, "a").close()

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(args.socket)
    listener.listen(64)
    open(args.ready_file, "w").close()
    while True:
        connection, _ = listener.accept()
        threading.Thread(target=serve, args=(connection, state), daemon=True).start()


if __name__ == "__main__":
    main()
