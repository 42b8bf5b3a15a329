#!/usr/bin/env python3
"""Writes the seeds of opcua_decode_fuzz into corpus/opcua_decode: one valid message of every
service type the target knows (first byte 0xF0, then the message as it travels after the secure
channel header), and values of each built-in type for the type selectors 0-9.

The message layouts are read from opcua_decode_fuzz.cpp, so the two cannot drift apart. The
recorded_<type>.bin seeds beside them are not written here: they are the requests of the node-opcua
sessions in corpus/opcua (one per type, first byte 0xF0), which decode whole by the same layouts.
Usage: fuzz/make_opcua_decode_seeds.py (from anywhere)."""
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "opcua_decode")


def u8(v): return struct.pack("<B", v)
def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def i32(v): return struct.pack("<i", v)
def f64(v): return struct.pack("<d", v)
def dt(v=133_000_000_000_000_000): return struct.pack("<q", v)
def string(s):
    if s is None:
        return i32(-1)
    b = s.encode() if isinstance(s, str) else s
    return i32(len(b)) + b
GUID = bytes(range(16))
NULL_EXTENSION = b"\x00\x00\x00"  # null NodeId, no body


class Values:
    """Sample values; node ids and variants cycle through their encodings."""

    def __init__(self):
        self.n = 0

    def tick(self):
        self.n += 1
        return self.n

    def node_id(self):
        k = self.tick() % 6
        if k == 0: return u8(0) + u8(85)                          # two-byte
        if k == 1: return u8(1) + u8(1) + u16(2253)                # four-byte
        if k == 2: return u8(2) + u16(2) + u32(80001)              # numeric
        if k == 3: return u8(3) + u16(2) + string("Meter_1.U")     # string
        if k == 4: return u8(4) + u16(1) + GUID                    # guid
        return u8(5) + u16(1) + string(b"\x01\x02\x03")            # opaque

    def expanded(self):
        k = self.tick() % 3
        if k == 0: return self.node_id()
        if k == 1: return u8(0x80 | 2) + u16(0) + u32(2256) + string("urn:velmord:test")
        return u8(0x40 | 1) + u8(0) + u16(85) + u32(1)

    def qualified(self): return u16(1) + string("Voltage")
    def localized(self): return u8(3) + string("en") + string("Voltage")

    def extension(self):
        k = self.tick() % 3
        if k == 0: return self.node_id() + u8(0)
        if k == 1:  # an anonymous identity token
            return u8(1) + u8(0) + u16(321) + u8(1) + string(string("anonymous"))
        return u8(1) + u8(0) + u16(724) + u8(1) + string(u32(1) + u32(0) + f64(0.5))

    def variant(self):
        k = self.tick() % 8
        if k == 0: return u8(1) + u8(1)                              # Boolean
        if k == 1: return u8(6) + i32(-7)                            # Int32
        if k == 2: return u8(11) + f64(230.5)                        # Double
        if k == 3: return u8(12) + string("Привет")                  # String
        if k == 4: return u8(0x80 | 7) + i32(3) + u32(1) + u32(2) + u32(3)  # UInt32 array
        if k == 5:  # matrix of Int32 2x2
            return u8(0xC0 | 6) + i32(4) + i32(1) + i32(2) + i32(3) + i32(4) + i32(2) + i32(2) + i32(2)
        if k == 6: return u8(13) + dt()                               # DateTime
        return u8(22) + self.extension()                             # ExtensionObject

    def data_value(self):
        # value, status, source time and picoseconds, server time and picoseconds
        return u8(0x3F) + self.variant() + u32(0) + dt() + u16(10) + dt(1) + u16(20)

    def diagnostic(self, depth=0):
        if self.tick() % 2 == 0 and depth == 0:
            return u8(0x7F) + i32(1) + i32(2) + i32(3) + i32(4) + string("info") + u32(0x80000000) + self.diagnostic(1)
        return u8(0x01) + i32(5)

    def request_header(self):
        return (u8(5) + u16(0) + string(b"\x11" * 32) + dt() + u32(self.tick()) + u32(0) +
                string(None) + u32(10000) + NULL_EXTENSION)

    def response_header(self):
        return dt() + u32(self.tick()) + u32(0) + u8(0) + i32(-1) + NULL_EXTENSION


def encode(fields, v, depth=0):
    out = b""
    i = 0
    while i < len(fields):
        c = fields[i]
        if c == "[":
            d, j = 0, i
            while True:
                if fields[j] == "[": d += 1
                if fields[j] == "]":
                    d -= 1
                    if d == 0: break
                j += 1
            inner = fields[i + 1:j]
            count = 2 if depth == 0 else 1
            out += i32(count) + b"".join(encode(inner, v, depth + 1) for _ in range(count))
            i = j + 1
            continue
        out += {
            "b": lambda: u8(1), "y": lambda: u8(7), "u": lambda: u32(v.tick() % 4),
            "i": lambda: i32(-1), "S": lambda: u32(0 if v.tick() % 2 else 0x80340000),
            "d": lambda: f64(1000.0), "t": dt, "s": lambda: string("opc.tcp://127.0.0.1:4840"),
            "B": lambda: string(b"\x00\x01\x02\x03"), "g": lambda: GUID, "N": v.node_id,
            "X": v.expanded, "Q": v.qualified, "L": v.localized, "E": v.extension,
            "V": v.variant, "D": v.data_value, "I": v.diagnostic, "H": v.request_header,
            "R": v.response_header,
        }.get(c, lambda: b"")()
        i += 1
    return out


def layouts():
    src = open(os.path.join(HERE, "opcua_decode_fuzz.cpp"), encoding="utf-8").read()
    macros = dict(re.findall(r'#define (\w+) (".*")', src))
    def expand(text):
        # C string concatenation with the macros above.
        for name, value in macros.items():
            text = re.sub(r"\b%s\b" % name, value, text)
        return "".join(re.findall(r'"([^"]*)"', text))
    for _ in range(3):
        macros = {k: '"' + expand(m) + '"' for k, m in macros.items()}
    table = src[src.index("kLayouts[] = {"):src.index("};", src.index("kLayouts[] = {"))]
    for type_id, body in re.findall(r"\{(\d+), (.*?)\},", table):
        yield int(type_id), expand(body)


def main():
    os.makedirs(OUT, exist_ok=True)
    for f in os.listdir(OUT):
        if f.startswith(("message_", "builtin_")):
            os.remove(os.path.join(OUT, f))
    v = Values()
    count = 0
    for type_id, fields in layouts():
        msg = u8(0xF0) + u8(1) + u8(0) + u16(type_id) + encode(fields, v)
        with open(os.path.join(OUT, "message_%d.bin" % type_id), "wb") as f:
            f.write(msg)
        count += 1
    builtins = {
        0: lambda: b"".join(v.variant() for _ in range(8)),
        1: lambda: v.data_value() + v.data_value(),
        2: lambda: b"".join(v.node_id() for _ in range(6)),
        3: lambda: b"".join(v.expanded() for _ in range(3)),
        4: lambda: b"".join(v.extension() for _ in range(3)),
        5: lambda: v.diagnostic() + v.diagnostic(),
        6: lambda: v.localized() + u8(1) + string("de") + u8(0),
        7: lambda: v.qualified() + u16(0) + string(None),
        8: lambda: string("text") + GUID,
        9: lambda: i32(3) + v.variant() + v.variant() + v.variant(),
    }
    for sel, make in builtins.items():
        with open(os.path.join(OUT, "builtin_%d.bin" % sel), "wb") as f:
            f.write(u8(sel) + make())
        count += 1
    print("%d seeds in %s" % (count, OUT))


if __name__ == "__main__":
    main()
