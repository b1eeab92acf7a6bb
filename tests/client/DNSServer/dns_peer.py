#!/usr/bin/python3
"""The DNS toolkit's side of the DNS server tests.

  dns_peer.py messages            prints a JSON table of messages the toolkit
                                  builds: wire bytes and the fields it sees
  dns_peer.py decode              reads hex wire messages, one a line, and
                                  prints the fields the toolkit decodes
  dns_peer.py query udp HOST PORT NAME:TYPE ...
  dns_peer.py query unix SERVER CLIENT NAME:TYPE ...
                                  asks the server and prints the replies' fields
"""
import json
import os
import socket
import sys

import dns.edns
import dns.flags
import dns.message
import dns.name
import dns.opcode
import dns.rcode
import dns.rdataclass
import dns.rdatatype
import dns.renderer
import dns.rrset


def fields(message):
    """The header, questions and answers of a message as plain values."""
    flags = message.flags
    answers = []
    for rrset in message.answer:
        for rdata in rrset:
            answers.append({
                "name": rrset.name.to_text(),
                "type": int(rrset.rdtype),
                "class": int(rrset.rdclass),
                "ttl": rrset.ttl,
                "address": rdata.address,
            })
    return {
        "id": message.id,
        "qr": bool(flags & dns.flags.QR),
        "opcode": int(message.opcode()),
        "aa": bool(flags & dns.flags.AA),
        "tc": bool(flags & dns.flags.TC),
        "rd": bool(flags & dns.flags.RD),
        "ra": bool(flags & dns.flags.RA),
        "rcode": int(message.rcode()),
        "questions": [{"name": q.name.to_text(), "type": int(q.rdtype), "class": int(q.rdclass)}
                      for q in message.question],
        "answers": answers,
    }


def query(name, rdtype, msg_id, **kwargs):
    message = dns.message.make_query(name, rdtype, **kwargs)
    message.id = msg_id
    return message


def uncompressed(message):
    """The wire form with every name written in full, as our encoder writes it."""
    renderer = dns.renderer.Renderer(id=message.id, flags=message.flags)
    renderer.compress = None
    for question in message.question:
        renderer.add_question(question.name, question.rdtype, question.rdclass)
    for rrset in message.answer:
        renderer.add_rrset(dns.renderer.ANSWER, rrset)
    renderer.write_header()
    return renderer.get_wire()


def messages():
    """Messages the toolkit writes, with the fields it sees in them.

    roundTrip: decoding and encoding again gives back exactly these bytes
    (queries without EDNS, compression or upper case).
    build: the message made from the fields, its answers as address records,
    encodes to exactly these bytes."""
    table = []

    def add(label, message, wire=None, roundTrip=False, build=False):
        table.append({"label": label, "wire": (wire or message.to_wire()).hex(),
                      "roundTrip": roundTrip, "build": build, "fields": fields(message)})

    add("A query", query("www.example.com.", "A", 1), roundTrip=True, build=True)
    add("AAAA query", query("host.test.", "AAAA", 2), roundTrip=True, build=True)
    add("MX query", query("example.org.", "MX", 3), roundTrip=True, build=True)
    add("TXT query without RD", query("t.example.", "TXT", 4, flags=0), roundTrip=True, build=True)
    add("class CH", query("version.bind.", "TXT", 5, rdclass="CH"), roundTrip=True, build=True)
    add("root name", query(".", "NS", 6), roundTrip=True, build=True)
    add("upper case", query("WWW.Example.COM.", "A", 7))
    add("EDNS query", query("edns.example.", "A", 8, use_edns=0, payload=1232))

    notify = query("zone.example.", "SOA", 9)
    notify.set_opcode(dns.opcode.NOTIFY)
    add("NOTIFY", notify, roundTrip=True, build=True)

    two = query("a.example.com.", "A", 10)
    two.question.append(dns.rrset.RRset(dns.name.from_text("b.example.com."), dns.rdataclass.IN,
                                        dns.rdatatype.AAAA))
    add("two questions, the second compressed", two)
    add("two questions, uncompressed", two, wire=uncompressed(two), roundTrip=True, build=True)

    three = query("x.y.example.net.", "A", 11)
    for name in ("y.example.net.", "example.net."):
        three.question.append(dns.rrset.RRset(dns.name.from_text(name), dns.rdataclass.IN, dns.rdatatype.A))
    add("names that are pointers", three)

    response = dns.message.make_response(query("r.example.", "A", 12))
    response.answer.append(dns.rrset.from_text("r.example.", 300, "IN", "A", "192.0.2.7"))
    response.answer.append(dns.rrset.from_text("r.example.", 60, "IN", "AAAA", "2001:db8::7"))
    add("response with answers", response)
    add("response with answers, uncompressed", response, wire=uncompressed(response), build=True)

    refused = dns.message.make_response(query("s.example.", "A", 13))
    refused.set_rcode(dns.rcode.REFUSED)
    refused.flags |= dns.flags.AA | dns.flags.TC | dns.flags.RA
    add("flags and return code", refused, roundTrip=True, build=True)
    return table


def decode_lines():
    return [fields(dns.message.from_wire(bytes.fromhex(line.strip())))
            for line in sys.stdin if line.strip()]


def ask(send, receive, pairs):
    replies = []
    for index, pair in enumerate(pairs):
        name, rdtype = pair.rsplit(":", 1)
        message = query(name, rdtype, 1000 + index)
        send(message.to_wire())
        reply = dns.message.from_wire(receive(), question_only=False)
        replies.append(fields(reply))
    return replies


def main():
    command = sys.argv[1]
    if command == "messages":
        result = messages()
    elif command == "decode":
        result = decode_lines()
    elif command == "query" and sys.argv[2] == "udp":
        host, port = sys.argv[3], int(sys.argv[4])
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(30)
            result = ask(lambda wire: sock.sendto(wire, (host, port)), lambda: sock.recv(65535), sys.argv[5:])
    elif command == "query" and sys.argv[2] == "unix":
        server, client = sys.argv[3], sys.argv[4]
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
            sock.bind(client)
            sock.settimeout(30)
            try:
                result = ask(lambda wire: sock.sendto(wire, server), lambda: sock.recv(65535), sys.argv[5:])
            finally:
                os.unlink(client)
    else:
        sys.exit("unknown command: " + " ".join(sys.argv[1:]))
    json.dump(result, sys.stdout)


if __name__ == "__main__":
    main()
