"""The TelSG broker's binary encoding as the console needs it: whole values of any type (decoded
with their wire types, so that a record received can be sent back changed), and the names of the
services' methods, events, records and enumerations from the interface definition."""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "telsg", "test"))

import telsg_peer  # noqa: E402

DEFINITION = os.path.join(SOURCE, "telsg", "tools", "telsg.def")
CALL, REPLY, EXCEPTION, ONEWAY, EVENT = 1, 2, 3, 4, 5
STOP, BOOL, BYTE, DOUBLE, I16, I32, I64, STRING, STRUCT, MAP, SET, LIST = 0, 2, 3, 4, 6, 8, 10, 11, 12, 13, 14, 15
CLIENT_FIELD = 49
FIXED = {BOOL: ">b", BYTE: ">b", DOUBLE: ">d", I16: ">h", I32: ">i", I64: ">q"}


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("message ends inside a value")
        chunk = self.data[self.at:self.at + n]
        self.at += n
        return chunk

    def unpack(self, form):
        return struct.unpack(form, self.take(struct.calcsize(form)))[0]


def read_value(reader, wire):
    """A value of wire type `wire`: a number, text, {id: (wire, value)} or (element wire, [values])."""
    if wire in FIXED:
        return reader.unpack(FIXED[wire])
    if wire == STRING:
        return reader.take(reader.unpack(">i")).decode(errors="replace")
    if wire == STRUCT:
        return read_fields(reader)
    if wire in (LIST, SET):
        element = reader.unpack(">b")
        return element, [read_value(reader, element) for _ in range(reader.unpack(">i"))]
    if wire == MAP:
        key, value = reader.unpack(">b"), reader.unpack(">b")
        return key, value, [(read_value(reader, key), read_value(reader, value)) for _ in range(reader.unpack(">i"))]
    raise ValueError("unknown wire type %d" % wire)


def read_fields(reader):
    fields = {}
    while True:
        wire = reader.unpack(">b")
        if wire == STOP:
            return fields
        fid = reader.unpack(">h")
        fields[fid] = (wire, read_value(reader, wire))


def write_value(wire, value):
    if wire in FIXED:
        return struct.pack(FIXED[wire], value)
    if wire == STRING:
        return telsg_peer.string(value)
    if wire == STRUCT:
        return write_fields(value)
    if wire in (LIST, SET):
        element, items = value
        return struct.pack(">bi", element, len(items)) + b"".join(write_value(element, v) for v in items)
    key, kind, pairs = value
    return struct.pack(">bbi", key, kind, len(pairs)) + b"".join(
        write_value(key, k) + write_value(kind, v) for k, v in pairs)


def write_fields(fields):
    return b"".join(telsg_peer.field(w, fid) + write_value(w, v) for fid, (w, v) in sorted(fields.items())) + b"\x00"


def message(kind, service, function, sequence, fields):
    body = telsg_peer.header(kind, service, function, sequence) + write_fields(fields)
    return struct.pack(">I", len(body)) + body


def parse_message(body):
    """(kind, service, function, sequence, fields) of one framed message's body."""
    reader = Reader(body)
    word = reader.unpack(">I")
    if word & 0xFFFF0000 != 0x80010000:
        raise ValueError("not a version 1 message")
    service, function, sequence = reader.unpack(">i"), reader.unpack(">I"), reader.unpack(">i")
    return word & 0xFF, service, function, sequence, read_fields(reader)


class Definition:
    """Names from the interface definition: events and methods by id, their parameters, the
    records' fields (secret ones marked) and the enumerations' values."""

    def __init__(self, path=DEFINITION):
        self.functions = {}  # id -> (name, [(fid, name, type)])
        self.records = {}  # name -> {fid: (name, type, secret)}
        self.enums = {}  # name -> {value: name}
        record = None
        with open(path) as text:
            for line in text:
                line = line.split("#", 1)[0].rstrip()
                if record is not None and line.startswith("  "):
                    words = line.split()
                    self.records[record][int(words[0])] = (words[1], words[2], "secret" in words[3:])
                    continue
                record = None
                words = line.split()
                if not words:
                    continue
                if words[0] == "record":
                    record = words[1]
                    self.records[record] = {}
                elif words[0] == "enum":
                    values = re.split(r":\s+(?=-?\d)", line, 1)[1]
                    self.enums[words[1]] = {int(v.split()[0]): v.split()[1] for v in values.split(",")}
                elif words[0] in ("method", "event"):
                    params = re.search(r"\((.*?)\)", line).group(1)
                    listed = [p.split() for p in params.split(",") if p.strip()]
                    self.functions[int(words[2], 16)] = (words[1], [(int(p[0]), p[1], p[2]) for p in listed])

    def name(self, function):
        return self.functions.get(function, ("function %08x" % function, []))[0]

    def text(self, kind, wire, value):
        """A value as one line: enumerations by name, records as {field=value}, secrets masked."""
        if kind in self.enums:
            return self.enums[kind].get(value, str(value))
        if kind in self.records and wire == STRUCT:
            parts = []
            for fid, (w, v) in sorted(value.items()):
                name, inner, secret = self.records[kind].get(fid, (str(fid), "", False))
                parts.append("%s=%s" % (name, "***" if secret and v else self.text(inner, w, v)))
            return "{" + ", ".join(parts) + "}"
        if kind.startswith("list<") and wire in (LIST, SET):
            inner = kind[5:-1]
            return "[" + ", ".join(self.text(inner, value[0], v) for v in value[1]) + "]"
        if wire == BOOL:
            return "1" if value else "0"
        if wire == STRING:
            return '"%s"' % value
        if wire == DOUBLE:
            return "%g" % value
        return str(value)

    def arguments(self, function, fields):
        """The arguments of a call or an event as name=value."""
        params = {fid: (name, kind) for fid, name, kind in self.functions.get(function, ("", []))[1]}
        params[CLIENT_FIELD] = ("clientID", "i16")
        out = []
        for fid, (wire, value) in sorted(fields.items()):
            name, kind = params.get(fid, (str(fid), ""))
            out.append("%s=%s" % (name, self.text(kind, wire, value)))
        return " ".join(out)


def function_id(name):
    return telsg_peer.fnv1a(name)
