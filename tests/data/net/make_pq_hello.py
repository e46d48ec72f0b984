#!/usr/bin/python3
# Builds clienthello_pq.bin: a TLS 1.3 ClientHello whose key_share carries an
# X25519Kyber768 (0x6399, 1216 bytes) entry besides X25519, the shape that
# browsers send and that no local OpenSSL 3.0 can produce.
import os, struct

def ext(t, body): return struct.pack("!HH", t, len(body)) + body
def u16list(vals): b = b"".join(struct.pack("!H", v) for v in vals); return struct.pack("!H", len(b)) + b

name = b"pq.example.test"
sni = ext(0, struct.pack("!H", len(name) + 3) + b"\x00" + struct.pack("!H", len(name)) + name)
groups = ext(10, u16list([0x6399, 0x001d, 0x0017]))
kyber = bytes((i * 7 + 3) & 0xFF for i in range(1216))
x25519 = bytes((i * 13 + 1) & 0xFF for i in range(32))
shares = struct.pack("!HH", 0x6399, len(kyber)) + kyber + struct.pack("!HH", 0x001d, len(x25519)) + x25519
key_share = ext(51, struct.pack("!H", len(shares)) + shares)
versions = ext(43, b"\x02\x03\x04")
sigalgs = ext(13, u16list([0x0403, 0x0804, 0x0401]))
alpn = ext(16, struct.pack("!H", 3) + b"\x02h2")
exts = sni + groups + key_share + versions + sigalgs + alpn
body = (b"\x03\x03" + bytes(range(32)) + b"\x20" + bytes(range(100, 132)) +
        u16list([0x1301, 0x1302, 0x1303]) + b"\x01\x00" + struct.pack("!H", len(exts)) + exts)
hs = b"\x01" + len(body).to_bytes(3, "big") + body
rec = b"\x16\x03\x01" + struct.pack("!H", len(hs)) + hs
open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "clienthello_pq.bin"), "wb").write(rec)
