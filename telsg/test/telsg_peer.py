#!/usr/bin/env python3
"""An independent peer of the TelSG services: speaks the broker's framed binary protocol over
TCP with the standard library only and compares whole replies byte by byte.

usage: telsg_peer.py PORT_LEVEL_6 PORT_LEVEL_3
"""

import socket
import struct
import sys

HOST = "127.0.0.1"
CALL, REPLY, EXCEPTION = 1, 2, 3


def fnv1a(name):
    h = 0x811C9DC5
    for b in name.encode("ascii"):
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


def header(mtype, service, function, sequence):
    return struct.pack(">IiIi", 0x80010000 | mtype, service, function, sequence)


def field(wire, fid):
    return struct.pack(">bh", wire, fid)


def string(text):
    data = text.encode("ascii")
    return struct.pack(">i", len(data)) + data


def exception_body(code, message):
    body = field(8, 1) + struct.pack(">i", code)
    if message:
        body += field(11, 2) + string(message)
    return body + b"\x00"


def exchange(port, message):
    with socket.create_connection((HOST, port), timeout=10) as s:
        s.sendall(struct.pack(">I", len(message)) + message)
        length = struct.unpack(">I", receive(s, 4))[0]
        return receive(s, length)


def receive(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise ConnectionError("connection closed after %d of %d bytes" % (len(data), n))
        data += chunk
    return data


def main():
    high, low = int(sys.argv[1]), int(sys.argv[2])
    set_auto_dns = fnv1a("setAutoDNSStatus")
    descriptor = fnv1a("getServiceDescriptor")
    set_provider_name = fnv1a("setProviderName")
    assert set_auto_dns == 0xC288B611 and descriptor == 0x90D7731F
    auto_dns_body = bytes.fromhex("08 00 01 00 00 00 07 02 00 02 01 06 00 31 00 03 00")
    unknown_function = -0x12345678
    type_name = "communication.telephoneSG.TelSGService"
    cases = [
        ("setAutoDNSStatus answered with the stop alone", high,
         header(CALL, 1, set_auto_dns, 5) + auto_dns_body,
         header(REPLY, 1, set_auto_dns, 5) + b"\x00"),
        ("TelSGService descriptor", high,
         header(CALL, 0, descriptor, 7) + b"\x00",
         header(REPLY, 0, descriptor, 7) + field(12, 0) + field(11, 1) + string(type_name)
         + field(11, 2) + string("1.6") + b"\x00\x00"),
        ("descriptor open to a level-3 connection", low,
         header(CALL, 0, descriptor, 8) + b"\x00",
         header(REPLY, 0, descriptor, 8) + field(12, 0) + field(11, 1) + string(type_name)
         + field(11, 2) + string("1.6") + b"\x00\x00"),
        ("unknown service", high,
         header(CALL, 5, set_auto_dns, 9) + auto_dns_body,
         header(EXCEPTION, 5, set_auto_dns, 9) + exception_body(512, "Service with ID 5 was not found")),
        ("level-6 method on a level-3 server", low,
         header(CALL, 1, set_auto_dns, 10) + auto_dns_body,
         header(EXCEPTION, 1, set_auto_dns, 10) + exception_body(516, "")),
        ("unknown function id", high,
         header(CALL, 1, unknown_function & 0xFFFFFFFF, 11) + b"\x00",
         header(EXCEPTION, 1, unknown_function & 0xFFFFFFFF, 11)
         + exception_body(513, "Invalid method id: '%d'" % unknown_function)),
        ("arguments ending inside a string", high,
         header(CALL, 1, set_provider_name, 12) + field(8, 1) + struct.pack(">i", 7) + field(11, 2)
         + struct.pack(">i", 40) + b"short",
         header(EXCEPTION, 1, set_provider_name, 12) + exception_body(320, "")),
    ]
    assert len(cases[1][3]) == 76
    failed = 0
    for name, port, request, expected in cases:
        try:
            got = exchange(port, request)
        except (OSError, ConnectionError) as e:
            got = ("error: %s" % e).encode()
        if got != expected:
            failed += 1
            print("FAIL %s\n  expected %s\n  got      %s" % (name, expected.hex(" "), got.hex(" ")))
        else:
            print("ok   %s" % name)
    print("%d passed, %d failed" % (len(cases) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
