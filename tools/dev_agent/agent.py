#!/usr/bin/env python3
"""A small HTTPS agent for development, demos and end-to-end tests.

It answers the launcher's two exchanges: GET of the info path with the info
document, and POST of the close path, checked against Basic credentials. Every
byte a peer sends is logged as received, so tests can compare the wire exactly.
On demand it misbehaves, per path or for every path, in the ways a broken or
foreign agent would.

Needs only python3 and the openssl command-line tool (for the self-signed
certificate, made once per state directory and reused).

Per-path options take PATH=VALUE; without "PATH=" they apply to every path.
PATH is the request path without query; paths reached through redirect hops
(/hop/K/PATH) count as PATH.

  --status [PATH=]CODE        reply status; the body stays what it would be
  --body [PATH=]KIND          document | html | empty | text:TEXT | file:FILE
  --encoding [PATH=]MODE      identity | gzip (gzip body, "content-encoding: gzip")
                              | GZIP (gzip body marked "GZIP")
                              | GZIP-raw (marked "GZIP", body not compressed)
                              | te-gzip (gzip body, "transfer-encoding: gzip",
                              framed by close) | gzip-empty (gzip marking and
                              "content-length: 0", no body)
  --framing [PATH=]MODE       length | chunked | close
  --redirect [PATH=]TARGET[@CODE]
                              N (a number): N hops /hop/1/PATH .. /hop/N/PATH,
                              the last one answers as PATH; loop: to itself;
                              otherwise a literal location ("{port}" is replaced).
                              CODE defaults to 302.
  --hang [PATH=]WHERE         head: read the request, never answer;
                              body: send the head and half the body, then nothing
  --malformed [PATH=]KIND     bad-version | h2-preface | bad-status | bad-header
                              | huge-head
  --raw [PATH=]FILE           send FILE's bytes as the whole reply, then close
                              (malformed replies and raw ones end with a TLS
                              close_notify, so the peer sees a clean end)
  --flood [PATH=]KIND[@PACE]  never stop sending, until the peer goes:
                              continue (100 Continue replies without end) |
                              header (a status line, then one header value
                              without end) | chunk-size (a chunked head, then a
                              chunk-size line of zeros without end);
                              PACE: bytewise (one byte per write, a TLS record
                              each) or N (N bytes a second, one per write);
                              without it, large writes as fast as they go

Connection-wide:

  --connection MODE           tls (default) | plain (a plain HTTP server) |
                              handshake-silent (never finish the TLS handshake) |
                              handshake-close (close during the handshake) |
                              http (the usual replies over plain HTTP, no TLS) |
                              early (after the handshake, send a reply before
                              any request arrives, then go on as usual)
  --stop-after N              stop listening as the N-th reply is sent, and exit
  --tls VERSION               speak only TLS 1.0, 1.1, 1.2 or 1.3

The log (--log) holds one JSON object per line: "event" is "connection",
"tls" (handshake done), "request", "flood" (a flood
starts), "flood-end" (the peer has gone: "sent" bytes), "trailing" (bytes left when a peer closed mid-request), "tls-error"
or "raw" (bytes read in plain or handshake modes). Byte fields ("head", "body",
"data") are latin-1 strings: encode them with latin-1 to get the exact bytes.
"""

import argparse
import base64
import fcntl
import gzip
import http
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import warnings

DEFAULT_CLOSE_PATH = "/demo/t/quorvex-demo/close"
MAX_REQUEST_HEAD = 64 * 1024
IO_TIMEOUT = 120.0

TLS_VERSIONS = {
    "1.0": ssl.TLSVersion.TLSv1,
    "1.1": ssl.TLSVersion.TLSv1_1,
    "1.2": ssl.TLSVersion.TLSv1_2,
    "1.3": ssl.TLSVersion.TLSv1_3,
}

MALFORMED_HEADS = {
    "bad-version": b"HTTP/9.9 200 OK\r\ncontent-length: 2\r\n\r\n{}",
    "h2-preface": b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    "bad-status": b"HTTP/1.1 2x0 OK\r\ncontent-length: 2\r\n\r\n{}",
    "bad-header": b"HTTP/1.1 200 OK\r\nthis line has no colon\r\ncontent-length: 2\r\n\r\n{}",
}

# What a flood sends first, and then again and again.
FLOODS = {
    "continue": (b"", b"HTTP/1.1 100 Continue\r\n\r\n"),
    "header": (b"HTTP/1.1 200 OK\r\nx-flood: ", b"x"),
    "chunk-size": (b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n",
                   b"0"),
}

HTML_PAGE = (b"<!DOCTYPE html>\n<html><head><title>Agent</title></head>\n"
             b"<body><h1>It works</h1></body></html>\n")

EARLY_REPLY = b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: 11\r\n\r\nunexpected\n"

PLAIN_REPLY_BODY = b"<html><body><h1>400 Bad Request</h1>This is a plain HTTP server.</body></html>\n"


def huge_head():
    lines = [b"HTTP/1.1 200 OK\r\n"]
    filler = b"a" * 200
    for i in range(6000):
        lines.append(b"x-filler-%05d: %s\r\n" % (i, filler))
    lines.append(b"content-length: 2\r\n\r\n{}")
    return b"".join(lines)


def ensure_certificate(state_dir):
    """Return (cert, key) paths, making a self-signed pair the first time."""
    os.makedirs(state_dir, exist_ok=True)
    cert = os.path.join(state_dir, "agent-cert.pem")
    key = os.path.join(state_dir, "agent-key.pem")
    if os.path.exists(cert) and os.path.exists(key):
        return cert, key
    # Agents starting together on one state directory make one pair: two
    # made at once could leave one's key beside the other's certificate.
    with open(os.path.join(state_dir, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (os.path.exists(cert) and os.path.exists(key)):
            make_certificate(state_dir, cert, key)
    return cert, key


def make_certificate(state_dir, cert, key):
    # Made in a scratch folder and renamed, so a reader never sees a half-written file.
    scratch = tempfile.mkdtemp(dir=state_dir)
    new_cert = os.path.join(scratch, "cert.pem")
    new_key = os.path.join(scratch, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
         "-days", "3650", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", new_key, "-out", new_cert],
        check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    os.replace(new_key, key)
    os.replace(new_cert, cert)
    os.rmdir(scratch)


class Log:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.file = open(path, "a", encoding="utf-8") if path else None

    def write(self, **entry):
        if not self.file:
            return
        entry["time"] = round(time.time(), 6)
        line = json.dumps(entry, ensure_ascii=True)
        with self.lock:
            self.file.write(line + "\n")
            self.file.flush()


def latin1(data):
    return data.decode("latin-1")


class Behaviour:
    """What one path (or every path) does differently from a sound agent."""
    FIELDS = ("status", "body", "encoding", "framing", "redirect", "hang", "malformed", "raw", "flood")

    def __init__(self):
        for name in self.FIELDS:
            setattr(self, name, None)


class Rules:
    def __init__(self):
        self.everywhere = Behaviour()
        self.by_path = {}

    def set(self, field, option):
        path, value = None, option
        if option.startswith("/") and "=" in option:
            path, value = option.split("=", 1)
        target = self.everywhere if path is None else self.by_path.setdefault(path, Behaviour())
        setattr(target, field, value)

    def get(self, path, field):
        specific = self.by_path.get(path)
        if specific is not None and getattr(specific, field) is not None:
            return getattr(specific, field)
        return getattr(self.everywhere, field)


class PeerGone(Exception):
    pass


class Connection:
    def __init__(self, agent, sock, number, peer):
        self.agent = agent
        self.sock = sock
        self.number = number
        self.peer = peer
        self.buffer = b""

    def log(self, event, **fields):
        self.agent.log.write(event=event, conn=self.number, **fields)

    def recv_some(self):
        try:
            data = self.sock.recv(65536)
        except (ssl.SSLEOFError, ConnectionResetError):
            data = b""
        return data

    def send(self, data):
        try:
            self.sock.sendall(data)
        except (OSError, ssl.SSLError) as e:
            raise PeerGone(str(e))

    def read_exact(self, count):
        while len(self.buffer) < count:
            data = self.recv_some()
            if not data:
                raise PeerGone("eof")
            self.buffer += data
        out, self.buffer = self.buffer[:count], self.buffer[count:]
        return out

    def read_line(self):
        while b"\r\n" not in self.buffer:
            data = self.recv_some()
            if not data:
                raise PeerGone("eof")
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line + b"\r\n"

    def read_head(self):
        """The next request head with its final empty line, or None at a clean end."""
        while b"\r\n\r\n" not in self.buffer:
            if len(self.buffer) > MAX_REQUEST_HEAD:
                raise PeerGone("request head too large")
            data = self.recv_some()
            if not data:
                if self.buffer:
                    self.log("trailing", data=latin1(self.buffer))
                    self.buffer = b""
                return None
            self.buffer += data
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        return head + b"\r\n\r\n"

    def read_body(self, headers):
        names = {name.lower(): value for name, value in headers}
        if "chunked" in names.get("transfer-encoding", "").lower():
            raw = b""
            while True:
                size_line = self.read_line()
                raw += size_line
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while True:
                        trailer = self.read_line()
                        raw += trailer
                        if trailer == b"\r\n":
                            return raw
                raw += self.read_exact(size + 2)
        length = names.get("content-length")
        if length is not None and length.strip().isdigit():
            return self.read_exact(int(length.strip()))
        return b""

    def drain(self):
        """Read and log whatever the peer still sends, until it closes or the agent stops."""
        got = self.buffer
        self.buffer = b""
        self.sock.settimeout(0.5)
        while not self.agent.stopping.is_set():
            try:
                data = self.sock.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            except (OSError, ssl.SSLError):
                break
            if not data:
                break
            got += data
        if got:
            self.log("raw", data=latin1(got))

    def read_client_hello(self):
        """Read the first TLS record whole, so closing afterwards sends FIN, not RST."""
        record = self.read_exact(5)
        if record[0] == 0x16:
            record += self.read_exact(int.from_bytes(record[3:5], "big"))
        record += self.buffer
        self.buffer = b""
        self.log("raw", data=latin1(record))
        return record

    def serve(self):
        mode = self.agent.args.connection
        try:
            if mode == "handshake-silent":
                self.drain()
                return
            if mode == "handshake-close":
                self.read_client_hello()
                return
            if mode == "plain":
                self.read_client_hello()
                head = (b"HTTP/1.1 400 Bad Request\r\ncontent-type: text/html\r\n"
                        b"content-length: %d\r\nconnection: close\r\n\r\n" % len(PLAIN_REPLY_BODY))
                self.send(head + PLAIN_REPLY_BODY)
                return
            if mode != "http":
                self.sock = self.agent.tls.wrap_socket(self.sock, server_side=True,
                                                       do_handshake_on_connect=False)
                try:
                    self.sock.do_handshake()
                except (ssl.SSLError, OSError) as e:
                    self.log("tls-error", error=str(e))
                    return
                self.log("tls", version=self.sock.version(), cipher=self.sock.cipher()[0])
            if mode == "early":
                self.send(EARLY_REPLY)
            while not self.agent.stopping.is_set():
                head = self.read_head()
                if head is None:
                    return
                if not self.handle(head):
                    return
        except PeerGone:
            if self.buffer:
                self.log("trailing", data=latin1(self.buffer))
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def handle(self, head):
        """Answer one request; False when the connection is to end."""
        lines = head[:-4].split(b"\r\n")
        parts = lines[0].split(b" ")
        method, target, version = (latin1(p) for p in (parts + [b"", b"", b""])[:3])
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers.append([latin1(name), latin1(value.strip())])
        body = self.read_body(headers)
        self.log("request", method=method, target=target, version=version, headers=headers,
                 head=latin1(head), body=latin1(body))
        self.agent.replying()
        return self.respond(method, target, headers)

    def respond(self, method, target, headers):
        agent = self.agent
        rules = agent.rules
        request_path = target.split("?", 1)[0]
        path, hop = request_path, 0
        parts = request_path.split("/", 3)
        if len(parts) == 4 and parts[1] == "hop" and parts[2].isdigit():
            path, hop = "/" + parts[3], int(parts[2])

        redirect = rules.get(path, "redirect")
        if redirect:
            where, _, code = redirect.partition("@")
            location = None
            if where.isdigit():
                if hop < int(where):
                    location = "/hop/%d%s" % (hop + 1, path)
            elif where == "loop":
                location = target
            else:
                location = where.replace("{port}", str(agent.port))
            if location is not None:
                self.reply(int(code or 302), b"", location=location)
                return True

        raw = rules.get(path, "raw")
        malformed = rules.get(path, "malformed")
        if raw or malformed:
            if raw:
                with open(raw, "rb") as f:
                    self.send(f.read())
            else:
                self.send(huge_head() if malformed == "huge-head" else MALFORMED_HEADS[malformed])
            self.close_tls()
            return False
        if rules.get(path, "hang") == "head":
            self.drain()
            return False
        flood = rules.get(path, "flood")
        if flood:
            self.flood(flood)
            return False

        status, body, extra = 404, b'{"error":"no such path"}', {}
        if path == agent.args.info_path:
            status, body = 200, agent.document
        elif path == agent.args.close_path:
            if self.authorised(headers):
                status, body = 200, b"{}"
            else:
                status, body = 401, b'{"error":"unauthorized"}'
                extra["www-authenticate"] = 'Basic realm="agent"'

        status = int(rules.get(path, "status") or status)
        kind = rules.get(path, "body")
        if kind:
            body = self.body_of(kind, body)
        return self.reply(status, body, encoding=rules.get(path, "encoding") or "identity",
                          framing=rules.get(path, "framing") or "length",
                          hang_body=rules.get(path, "hang") == "body", **extra)

    def authorised(self, headers):
        expected = "Basic " + base64.b64encode(
            ("%s:%s" % (self.agent.args.user, self.agent.args.password)).encode("utf-8")).decode("ascii")
        return any(name.lower() == "authorization" and value == expected for name, value in headers)

    @staticmethod
    def body_of(kind, current):
        if kind == "document":
            return current
        if kind == "html":
            return HTML_PAGE
        if kind == "empty":
            return b""
        if kind.startswith("text:"):
            return kind[5:].encode("utf-8")
        if kind.startswith("file:"):
            with open(kind[5:], "rb") as f:
                return f.read()
        raise ValueError("unknown body kind: " + kind)

    def reply(self, status, body, encoding="identity", framing="length", hang_body=False, location=None,
              **extra):
        try:
            reason = http.HTTPStatus(status).phrase
        except ValueError:
            reason = "Status"
        fields = [("server", "quorvex-dev-agent/1.0")]
        if location is not None:
            fields.append(("location", location))
        fields.append(("content-type", "text/html" if body.startswith(b"<") else "application/json"))
        for name, value in extra.items():
            fields.append((name, value))

        if encoding == "gzip":
            body = gzip.compress(body)
            fields.append(("content-encoding", "gzip"))
        elif encoding == "GZIP":
            body = gzip.compress(body)
            fields.append(("content-encoding", "GZIP"))
        elif encoding == "GZIP-raw":
            fields.append(("content-encoding", "GZIP"))
        elif encoding == "te-gzip":
            body = gzip.compress(body)
            fields.append(("transfer-encoding", "gzip"))
            if framing == "length":
                framing = "close"
        elif encoding == "gzip-empty":
            body = b""
            fields.append(("content-encoding", "gzip"))
        elif encoding != "identity":
            raise ValueError("unknown encoding: " + encoding)

        if framing == "chunked":
            fields.append(("transfer-encoding", "chunked"))
            step = max(1, len(body) // 3 + 1)
            payload = b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + step]), body[i:i + step])
                               for i in range(0, len(body), step)) + b"0\r\n\r\n"
        elif framing == "close":
            fields.append(("connection", "close"))
            payload = body
        else:
            fields.append(("content-length", str(len(body))))
            payload = body

        head = ("HTTP/1.1 %d %s\r\n" % (status, reason)).encode("latin-1")
        head += b"".join(("%s: %s\r\n" % field).encode("latin-1") for field in fields) + b"\r\n"
        if hang_body:
            self.send(head + payload[:len(payload) // 2])
            self.drain()
            return False
        self.send(head + payload)
        if framing == "close":
            self.close_tls()
            return False
        return True

    def flood(self, option):
        kind, _, pace = option.partition("@")
        start, unit = FLOODS[kind]
        self.log("flood", kind=kind, pace=pace or "fast")
        sent = 0
        try:
            self.send(start)
            if not pace:
                block = unit * (1048576 // len(unit))
                while not self.agent.stopping.is_set():
                    self.send(block)
                    sent += len(block)
            else:
                pause = 0.0 if pace == "bytewise" else 1.0 / float(pace)
                data = unit * max(1, 4096 // len(unit))
                while not self.agent.stopping.is_set():
                    for i in range(len(data)):
                        self.send(data[i:i + 1])
                        sent += 1
                        if pause:
                            time.sleep(pause)
        except PeerGone as e:
            self.log("flood-end", sent=sent, reason=str(e))
            raise

    def close_tls(self):
        # close_notify first, so the end of a close-framed body is a clean one.
        if not isinstance(self.sock, ssl.SSLSocket):
            return
        try:
            self.sock.settimeout(1.0)
            self.sock.unwrap()
        except (OSError, ssl.SSLError, ValueError):
            pass


class Agent:
    def __init__(self, args):
        self.args = args
        self.log = Log(args.log)
        self.rules = Rules()
        for field in Behaviour.FIELDS:
            for option in getattr(args, field) or []:
                self.rules.set(field, option)
        self.document = self.load_document(args)
        self.stopping = threading.Event()
        self.replies = 0
        self.replies_lock = threading.Lock()
        self.tls = None
        self.workers = []
        if args.connection not in ("plain", "handshake-silent", "handshake-close", "http"):
            cert, key = ensure_certificate(args.state_dir)
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(cert, key)
            if args.tls:
                version = TLS_VERSIONS[args.tls]
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    self.tls.minimum_version = self.tls.maximum_version = version
                if version < ssl.TLSVersion.TLSv1_2:
                    # OpenSSL 3 refuses the old versions at its default security level.
                    self.tls.set_ciphers("DEFAULT:@SECLEVEL=0")
        family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
        self.listener = socket.socket(family, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((args.host, args.port))
        self.listener.listen(64)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]

    @staticmethod
    def load_document(args):
        if args.document:
            with open(args.document, "rb") as f:
                return f.read()
        path = args.client_path if args.client_path is not None else "quorvex-client"
        return json.dumps({"client": {"Install": {"path": path, "args": []}}},
                          ensure_ascii=False).encode("utf-8")

    def replying(self):
        with self.replies_lock:
            self.replies += 1
            last = self.args.stop_after is not None and self.replies >= self.args.stop_after
        if last:
            # Gone before the last reply is written, so the peer's next connect is refused.
            self.stop()

    def stop(self):
        if not self.stopping.is_set():
            self.stopping.set()
            # shutdown() ends listening at once; close() alone waits for the
            # blocked accept() to return, and a connect in between is reset.
            for end in (lambda: self.listener.shutdown(socket.SHUT_RDWR), self.listener.close):
                try:
                    end()
                except OSError:
                    pass

    def run(self):
        number = 0
        while not self.stopping.is_set():
            try:
                sock, peer = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            number += 1
            sock.settimeout(IO_TIMEOUT)
            self.log.write(event="connection", conn=number, peer="%s:%d" % peer[:2])
            conn = Connection(self, sock, number, peer)
            worker = threading.Thread(target=conn.serve, daemon=True)
            worker.start()
            self.workers = [w for w in self.workers if w.is_alive()] + [worker]
        # Let replies in flight finish; idle keep-alive connections are not waited for long.
        deadline = time.monotonic() + 2.0
        for worker in self.workers:
            worker.join(max(0.0, deadline - time.monotonic()))


def parse_args(argv):
    p = argparse.ArgumentParser(description="HTTPS agent for development and tests.",
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog=__doc__.split("\n\n", 2)[2])
    p.add_argument("--host", default="127.0.0.1", help="an IPv4 or IPv6 address to listen on")
    p.add_argument("--port", type=int, default=9002, help="0 picks a free port")
    p.add_argument("--port-file", help="also write the chosen port here")
    p.add_argument("--state-dir", default=os.path.join(os.path.expanduser("~"), ".cache", "quorvex-dev-agent"),
                   help="where the certificate is kept")
    p.add_argument("--log", help="request log, JSON lines")
    doc = p.add_mutually_exclusive_group()
    doc.add_argument("--document", help="file served as the info reply body, byte for byte")
    doc.add_argument("--client-path", help="serve {\"client\":{\"Install\":{\"path\":PATH,\"args\":[]}}}")
    p.add_argument("--info-path", default="/info")
    p.add_argument("--close-path", default=DEFAULT_CLOSE_PATH)
    p.add_argument("--user", default="vek")
    p.add_argument("--password", default="mek5093")
    for field in Behaviour.FIELDS:
        p.add_argument("--" + field, action="append", metavar="[PATH=]VALUE")
    p.add_argument("--connection", default="tls",
                   choices=["tls", "plain", "handshake-silent", "handshake-close", "early", "http"])
    p.add_argument("--stop-after", type=int, metavar="N")
    p.add_argument("--tls", choices=sorted(TLS_VERSIONS), help="speak only this TLS version")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    agent = Agent(args)

    def on_signal(signum, frame):
        agent.stop()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % agent.port)
        os.replace(args.port_file + ".tmp", args.port_file)
    print("listening %s:%d" % (args.host, agent.port), flush=True)
    agent.run()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
