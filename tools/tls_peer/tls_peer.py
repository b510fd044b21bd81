#!/usr/bin/env python3
"""A TLS 1.2 agent whose every record is its own, for tests of the limits.

It speaks TLS 1.2 itself (ECDHE-RSA with AES-GCM, the renegotiation_info
extension of RFC 5746), so that it can send record sequences that no TLS
library would: floods of HelloRequest messages packed several to a record,
endless empty application-data records, warning alerts, or one renegotiation
asked for by the book. Without a mode it answers like the development agent:
GET of the info path with the info document, POST of the close path with 200.

Needs python3 and its cryptography package (Debian's python3-cryptography),
and the openssl tool for the certificate, which it shares with
tools/dev_agent/agent.py (the same --state-dir).

  --mode [PATH=]MODE          what the agent does instead of answering:
    handshake-hellos          HelloRequests without end right after the
                              ClientHello, in the clear (connection-wide)
    flight-hellos             the same after the server's first flight
                              (ServerHello to ServerHelloDone)
    early-hellos              HelloRequests without end once the handshake is
                              done, before any request (connection-wide)
    hellos                    HelloRequests without end after the request
    early-empties             empty application-data records without end once
                              the handshake is done (connection-wide)
    head-empties              after the request, the reply's status line, then
                              empty records without end
    body-empties              after the request, a head with content-length and
                              half the body, then empty records without end
    alerts                    warning alerts (user_canceled) without end after
                              the request
    renegotiate               after the request, one HelloRequest; the client's
                              renegotiation is served (encrypted under the
                              current keys), then the reply under the new keys
  --pack N                    HelloRequests per record (default 4096, a full record)

The log (--log) holds one JSON object per line: "event" is "connection",
"tls" (handshake done), "renegotiated", "request", "flood" (a flood starts),
"flood-end" (the peer has gone: "sent" records), "alert" (one the client sent)
or "tls-error" (the handshake failed here: "error").
"""

import argparse
import hashlib
import hmac
import os
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dev_agent"))
from agent import DEFAULT_CLOSE_PATH, Log, ensure_certificate  # noqa: E402

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, padding, x25519  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher as Cipher_, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

TLS12 = 0x0303
CHANGE_CIPHER_SPEC, ALERT, HANDSHAKE, APPLICATION_DATA = 20, 21, 22, 23
HELLO_REQUEST, CLIENT_HELLO, SERVER_HELLO, CERTIFICATE = 0, 1, 2, 11
SERVER_KEY_EXCHANGE, SERVER_HELLO_DONE, CLIENT_KEY_EXCHANGE, FINISHED = 12, 14, 16, 20
EXT_RENEGOTIATION_INFO, EXT_SUPPORTED_GROUPS, EXT_POINT_FORMATS = 0xFF01, 10, 11
SCSV_RENEGOTIATION = 0x00FF
X25519, SECP256R1 = 29, 23
RSA_PKCS1_SHA256 = 0x0401
# suite -> (key length, hash)
SUITES = {0xC02F: (16, hashlib.sha256), 0xC030: (32, hashlib.sha384)}
USER_CANCELED = 90
MAX_RECORD = 16384
BATCH = 256  # records a write
EMPTY_BATCH = 4096
IO_TIMEOUT = 120.0

CONNECTION_MODES = ("handshake-hellos", "flight-hellos", "early-hellos", "early-empties")
REPLY_MODES = ("hellos", "head-empties", "body-empties", "alerts", "renegotiate")


class PeerGone(Exception):
    pass


class TlsFailure(Exception):
    pass


def p_hash(digest, secret, seed, size):
    out, a = b"", seed
    while len(out) < size:
        a = hmac.new(secret, a, digest).digest()
        out += hmac.new(secret, a + seed, digest).digest()
    return out[:size]


def prf(digest, secret, label, seed, size):
    return p_hash(digest, secret, label + seed, size)


def vector(data, width):
    return len(data).to_bytes(width, "big") + data


def handshake_message(kind, body):
    return bytes([kind]) + vector(body, 3)


class Reader:
    """Reads fields off a byte string; a short one is the peer's fault."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, count):
        if self.at + count > len(self.data):
            raise TlsFailure("truncated message")
        out = self.data[self.at:self.at + count]
        self.at += count
        return out

    def number(self, width):
        return int.from_bytes(self.take(width), "big")

    def vector(self, width):
        return self.take(self.number(width))

    def done(self):
        return self.at >= len(self.data)


def gf_multiply(x, y):
    """The product in GCM's field (NIST SP 800-38D, algorithm 1), blocks as big-endian integers."""
    z, v = 0, y
    for i in range(128):
        if (x >> (127 - i)) & 1:
            z ^= v
        v = (v >> 1) ^ (0xE1 << 120) if v & 1 else v >> 1
    return z


class Cipher:
    """One direction of AES-GCM record protection (RFC 5288)."""

    def __init__(self, key, salt):
        self.key, self.aead, self.salt, self.sequence = key, AESGCM(key), salt, 0
        self.empty_tables = None

    def seal(self, kind, plain):
        explicit = self.sequence.to_bytes(8, "big")
        aad = explicit + struct.pack(">BHH", kind, TLS12, len(plain))
        self.sequence += 1
        return explicit + self.aead.encrypt(self.salt + explicit, plain, aad)

    def seal_empty(self, kind, count):
        """`count` whole records of no plaintext, far faster than one seal() each.

        With nothing to encrypt, the tag is E(K, J0) xor GHASH(H, AAD), and the
        GHASH of one AAD block is linear in it: AAD*H^2 xor LEN*H. The part of
        the AAD that changes, the sequence number, is looked up byte by byte in
        tables of its products with H^2; E(K, J0) comes from one ECB call for
        the whole batch."""
        if self.empty_tables is None:
            ecb = Cipher_(algorithms.AES(self.key), modes.ECB()).encryptor()
            h = int.from_bytes(ecb.update(bytes(16)), "big")
            h2 = gf_multiply(h, h)
            fixed = struct.pack(">BHH", kind, TLS12, 0) + bytes(3)
            length = (13 * 8) << 64
            self.empty_constant = gf_multiply(int.from_bytes(bytes(8) + fixed, "big"), h2) ^ gf_multiply(length, h)
            self.empty_tables = [[gf_multiply(b << (120 - 8 * j), h2) for b in range(256)] for j in range(8)]
            self.ecb = ecb
        tables, constant = self.empty_tables, self.empty_constant
        first = self.sequence
        counters = b"".join(self.salt + n.to_bytes(8, "big") + b"\x00\x00\x00\x01"
                            for n in range(first, first + count))
        masks = self.ecb.update(counters)
        header = struct.pack(">BHH", kind, TLS12, 24)
        out = []
        for i in range(count):
            n = first + i
            explicit = n.to_bytes(8, "big")
            ghash = constant
            for j in range(8):
                ghash ^= tables[j][explicit[j]]
            tag = int.from_bytes(masks[16 * i:16 * i + 16], "big") ^ ghash
            out.append(header + explicit + tag.to_bytes(16, "big"))
        self.sequence += count
        return b"".join(out)

    def open(self, kind, sealed):
        if len(sealed) < 24:
            raise TlsFailure("record too short")
        explicit, body = sealed[:8], sealed[8:]
        aad = self.sequence.to_bytes(8, "big") + struct.pack(">BHH", kind, TLS12, len(body) - 16)
        self.sequence += 1
        try:
            return self.aead.decrypt(self.salt + explicit, body, aad)
        except Exception:
            raise TlsFailure("bad record MAC")


class Connection:
    def __init__(self, peer, sock, number):
        self.peer, self.sock, self.number = peer, sock, number
        self.incoming = b""
        self.handshake_bytes = b""
        self.app_bytes = b""
        self.read_cipher = self.write_cipher = None
        self.transcript = b""
        self.client_verify = self.server_verify = b""
        self.sent = 0

    def log(self, event, **fields):
        self.peer.log.write(event=event, conn=self.number, **fields)

    # Record layer.

    def recv(self):
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, socket.timeout, OSError):
            data = b""
        if not data:
            raise PeerGone("eof")
        return data

    def read_record(self):
        while len(self.incoming) < 5:
            self.incoming += self.recv()
        kind, _, length = struct.unpack(">BHH", self.incoming[:5])
        while len(self.incoming) < 5 + length:
            self.incoming += self.recv()
        payload, self.incoming = self.incoming[5:5 + length], self.incoming[5 + length:]
        if self.read_cipher and kind != CHANGE_CIPHER_SPEC:
            payload = self.read_cipher.open(kind, payload)
        if kind == ALERT:
            self.log("alert", level=payload[0] if payload else None,
                     description=payload[1] if len(payload) > 1 else None)
            if not payload or payload[0] == 2 or (len(payload) > 1 and payload[1] == 0):
                raise PeerGone("alert")
        return kind, payload

    def record(self, kind, plain):
        if self.write_cipher:
            plain = self.write_cipher.seal(kind, plain)
        return struct.pack(">BHH", kind, TLS12, len(plain)) + plain

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (OSError, socket.timeout) as e:
            raise PeerGone(str(e))

    def send_records(self, kind, data):
        self.send(b"".join(self.record(kind, data[i:i + MAX_RECORD])
                           for i in range(0, max(len(data), 1), MAX_RECORD)))

    # Handshake.

    def next_handshake(self, expected):
        """The next handshake message of the expected type, its bytes added to the transcript."""
        while True:
            if len(self.handshake_bytes) >= 4:
                length = int.from_bytes(self.handshake_bytes[1:4], "big")
                if len(self.handshake_bytes) >= 4 + length:
                    message = self.handshake_bytes[:4 + length]
                    self.handshake_bytes = self.handshake_bytes[4 + length:]
                    if message[0] != expected:
                        raise TlsFailure("handshake message %d where %d was due" % (message[0], expected))
                    self.transcript += message
                    return message[4:]
            kind, payload = self.read_record()
            if kind == HANDSHAKE:
                self.handshake_bytes += payload
            elif kind == APPLICATION_DATA:
                self.app_bytes += payload
            elif kind != ALERT:
                raise TlsFailure("record type %d during the handshake" % kind)

    def expect_change_cipher_spec(self):
        while True:
            kind, payload = self.read_record()
            if kind == CHANGE_CIPHER_SPEC:
                return
            if kind == APPLICATION_DATA:
                self.app_bytes += payload
            elif kind != ALERT:
                raise TlsFailure("record type %d before ChangeCipherSpec" % kind)

    def handshake(self, flood_hellos=None):
        """One full handshake: the first, or a renegotiation under the current keys."""
        self.transcript = b""
        hello = Reader(self.next_handshake(CLIENT_HELLO))
        if hello.number(2) < TLS12:
            raise TlsFailure("the client offers no TLS 1.2")
        client_random = hello.take(32)
        hello.vector(1)
        offered = hello.vector(2)
        suites = [int.from_bytes(offered[i:i + 2], "big") for i in range(0, len(offered), 2)]
        hello.vector(1)
        extensions = {}
        if not hello.done():
            block = Reader(hello.vector(2))
            while not block.done():
                kind = block.number(2)
                extensions[kind] = block.vector(2)
        suite = next((s for s in SUITES if s in suites), None)
        if suite is None:
            raise TlsFailure("no ECDHE-RSA AES-GCM suite offered")
        renegotiation = extensions.get(EXT_RENEGOTIATION_INFO)
        if self.client_verify:
            if renegotiation != vector(self.client_verify, 1):
                raise TlsFailure("renegotiation without the client's verify data")
        elif renegotiation is None and SCSV_RENEGOTIATION not in suites:
            raise TlsFailure("the client does not support secure renegotiation")
        groups_data = extensions.get(EXT_SUPPORTED_GROUPS, b"\x00\x02\x00\x17")[2:]
        groups = [int.from_bytes(groups_data[i:i + 2], "big") for i in range(0, len(groups_data), 2)]
        group = X25519 if X25519 in groups else SECP256R1
        if group not in groups:
            raise TlsFailure("neither x25519 nor secp256r1 offered")

        if flood_hellos == "handshake-hellos":
            self.flood(HANDSHAKE, bytes(4) * self.peer.args.pack)

        key_length, digest = SUITES[suite]
        server_random = os.urandom(32)
        own = b""
        own += struct.pack(">HH", EXT_RENEGOTIATION_INFO, 1 + len(self.client_verify + self.server_verify))
        own += vector(self.client_verify + self.server_verify, 1)
        if EXT_POINT_FORMATS in extensions:
            own += struct.pack(">HHBB", EXT_POINT_FORMATS, 2, 1, 0)
        server_hello = struct.pack(">H", TLS12) + server_random + b"\x00" + struct.pack(">HB", suite, 0)
        server_hello += vector(own, 2)

        if group == X25519:
            secret = x25519.X25519PrivateKey.generate()
            public = secret.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        else:
            secret = ec.generate_private_key(ec.SECP256R1())
            public = secret.public_key().public_bytes(serialization.Encoding.X962,
                                                      serialization.PublicFormat.UncompressedPoint)
        params = struct.pack(">BH", 3, group) + vector(public, 1)
        signature = self.peer.key.sign(client_random + server_random + params, padding.PKCS1v15(), hashes.SHA256())
        key_exchange = params + struct.pack(">H", RSA_PKCS1_SHA256) + vector(signature, 2)

        flight = (handshake_message(SERVER_HELLO, server_hello)
                  + handshake_message(CERTIFICATE, vector(vector(self.peer.certificate, 3), 3))
                  + handshake_message(SERVER_KEY_EXCHANGE, key_exchange)
                  + handshake_message(SERVER_HELLO_DONE, b""))
        self.transcript += flight
        self.send_records(HANDSHAKE, flight)
        if flood_hellos == "flight-hellos":
            self.flood(HANDSHAKE, bytes(4) * self.peer.args.pack)

        their = Reader(self.next_handshake(CLIENT_KEY_EXCHANGE)).vector(1)
        if group == X25519:
            shared = secret.exchange(x25519.X25519PublicKey.from_public_bytes(their))
        else:
            shared = secret.exchange(ec.ECDH(), ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), their))
        master = prf(digest, shared, b"master secret", client_random + server_random, 48)
        block = prf(digest, master, b"key expansion", server_random + client_random, 2 * key_length + 8)
        client_key, server_key = block[:key_length], block[key_length:2 * key_length]
        client_salt, server_salt = block[2 * key_length:2 * key_length + 4], block[2 * key_length + 4:]

        self.expect_change_cipher_spec()
        self.read_cipher = Cipher(client_key, client_salt)
        expected = prf(digest, master, b"client finished", digest(self.transcript).digest(), 12)
        if self.next_handshake(FINISHED) != expected:
            raise TlsFailure("the client's Finished does not verify")
        server_verify = prf(digest, master, b"server finished", digest(self.transcript).digest(), 12)
        change = self.record(CHANGE_CIPHER_SPEC, b"\x01")
        self.write_cipher = Cipher(server_key, server_salt)
        self.send(change + self.record(HANDSHAKE, handshake_message(FINISHED, server_verify)))
        self.client_verify, self.server_verify = expected, server_verify

    # Floods.

    def flood(self, kind, plain):
        """Sends records of `plain` as fast as the peer takes them, until it goes."""
        self.log("flood", kind=kind, size=len(plain))
        # Records in the clear are all alike: one batch serves for ever.
        fixed = None if self.write_cipher else self.record(kind, plain) * BATCH
        try:
            while not self.peer.stopping.is_set():
                if fixed:
                    batch = fixed
                elif not plain:
                    batch = self.write_cipher.seal_empty(kind, EMPTY_BATCH)
                else:
                    batch = b"".join(self.record(kind, plain) for _ in range(BATCH))
                self.send(batch)
                self.sent += EMPTY_BATCH if not plain and not fixed else BATCH
        except PeerGone as e:
            self.log("flood-end", sent=self.sent, reason=str(e))
            raise

    # HTTP.

    def read_request(self):
        """The next request head and its body, or None at a clean end."""
        while b"\r\n\r\n" not in self.app_bytes:
            try:
                kind, payload = self.read_record()
            except PeerGone:
                if self.app_bytes:
                    raise
                return None
            if kind == APPLICATION_DATA:
                self.app_bytes += payload
            elif kind == HANDSHAKE:
                raise TlsFailure("the client renegotiates on its own")
        head, self.app_bytes = self.app_bytes.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target = (lines[0].split(" ") + ["", ""])[:2]
        headers = [line.partition(":")[::2] for line in lines[1:]]
        length = next((int(v.strip()) for n, v in headers if n.lower() == "content-length"), 0)
        while len(self.app_bytes) < length:
            kind, payload = self.read_record()
            if kind == APPLICATION_DATA:
                self.app_bytes += payload
        self.app_bytes = self.app_bytes[length:]
        self.log("request", method=method, target=target)
        return method, target.split("?", 1)[0]

    def reply(self, status, body, length=None):
        reason = {200: "OK", 404: "Not Found"}.get(status, "Status")
        head = "HTTP/1.1 %d %s\r\ncontent-type: application/json\r\ncontent-length: %d\r\n\r\n" % (
            status, reason, len(body) if length is None else length)
        return head.encode("latin-1") + body

    def answer(self, method, path):
        args = self.peer.args
        mode = self.peer.mode_for(path)
        if mode == "hellos":
            self.flood(HANDSHAKE, bytes(4) * args.pack)
        if mode == "head-empties":
            self.send_records(APPLICATION_DATA, b"HTTP/1.1 200 OK\r\n")
            self.flood(APPLICATION_DATA, b"")
        if mode == "alerts":
            self.flood(ALERT, bytes([1, USER_CANCELED]))
        if mode == "renegotiate":
            self.send_records(HANDSHAKE, bytes(4))
            self.handshake()
            self.log("renegotiated")

        if path == args.info_path:
            body = self.peer.document
        elif path == args.close_path and method == "POST":
            body = b"{}"
        else:
            self.send_records(APPLICATION_DATA, self.reply(404, b'{"error":"no such path"}'))
            return
        if mode == "body-empties":
            self.send_records(APPLICATION_DATA, self.reply(200, body[:len(body) // 2], length=len(body)))
            self.flood(APPLICATION_DATA, b"")
        self.send_records(APPLICATION_DATA, self.reply(200, body))

    def serve(self):
        mode = self.peer.args.connection_mode
        try:
            self.handshake(flood_hellos=mode)
            self.log("tls", version="TLSv1.2")
            if mode == "early-hellos":
                self.flood(HANDSHAKE, bytes(4) * self.peer.args.pack)
            if mode == "early-empties":
                self.flood(APPLICATION_DATA, b"")
            while not self.peer.stopping.is_set():
                request = self.read_request()
                if request is None:
                    return
                self.answer(*request)
        except TlsFailure as e:
            self.log("tls-error", error=str(e))
        except PeerGone:
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass


class Peer:
    def __init__(self, args):
        self.args = args
        self.log = Log(args.log)
        self.modes = {}
        for option in args.mode or []:
            path, value = None, option
            if option.startswith("/") and "=" in option:
                path, value = option.split("=", 1)
            if value in CONNECTION_MODES:
                if path is not None:
                    raise SystemExit("%s concerns the whole connection, not a path" % value)
                args.connection_mode = value
            elif value in REPLY_MODES:
                self.modes[path] = value
            else:
                raise SystemExit("unknown mode: " + value)
        cert_path, key_path = ensure_certificate(args.state_dir)
        with open(cert_path, "rb") as f:
            self.certificate = x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER)
        with open(key_path, "rb") as f:
            self.key = serialization.load_pem_private_key(f.read(), password=None)
        if args.document:
            with open(args.document, "rb") as f:
                self.document = f.read()
        else:
            path = (args.client_path or "quorvex-client").replace("\\", "\\\\").replace('"', '\\"')
            self.document = ('{"client":{"Install":{"path":"%s","args":[]}}}' % path).encode("utf-8")
        self.stopping = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((args.host, args.port))
        self.listener.listen(64)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]

    def mode_for(self, path):
        return self.modes.get(path, self.modes.get(None))

    def stop(self):
        self.stopping.set()

    def run(self):
        number = 0
        while not self.stopping.is_set():
            try:
                sock, address = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            number += 1
            sock.settimeout(IO_TIMEOUT)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.log.write(event="connection", conn=number, peer="%s:%d" % address)
            threading.Thread(target=Connection(self, sock, number).serve, daemon=True).start()
        self.listener.close()


def parse_args(argv):
    p = argparse.ArgumentParser(description="TLS 1.2 agent that can send any record sequence.",
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 2)[2])
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=9002, help="0 picks a free port")
    p.add_argument("--port-file", help="also write the chosen port here")
    p.add_argument("--state-dir", default=os.path.join(os.path.expanduser("~"), ".cache", "quorvex-dev-agent"),
                   help="where the certificate is kept")
    p.add_argument("--log", help="event log, JSON lines")
    doc = p.add_mutually_exclusive_group()
    doc.add_argument("--document", help="file served as the info reply body, byte for byte")
    doc.add_argument("--client-path", help="serve {\"client\":{\"Install\":{\"path\":PATH,\"args\":[]}}}")
    p.add_argument("--info-path", default="/info")
    p.add_argument("--close-path", default=DEFAULT_CLOSE_PATH)
    p.add_argument("--mode", action="append", metavar="[PATH=]MODE")
    p.add_argument("--pack", type=int, default=4096, metavar="N")
    args = p.parse_args(argv)
    args.connection_mode = None
    return args


def main(argv):
    args = parse_args(argv)
    peer = Peer(args)
    signal.signal(signal.SIGTERM, lambda *_: peer.stop())
    signal.signal(signal.SIGINT, lambda *_: peer.stop())
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % peer.port)
        os.replace(args.port_file + ".tmp", args.port_file)
    print("listening %s:%d" % (args.host, peer.port), flush=True)
    peer.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
