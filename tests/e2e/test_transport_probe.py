"""The system transport against real loopback servers, through transport_probe.

The probe is built with the tests; it runs natively or under wine, as the
build's target says. The servers run in this process on free ports.
"""
import hashlib
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

WIN32 = harness.IS_WIN32

REQUEST = b"GET /info HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"
# Big enough to span several TLS records.
REPLY = b"HTTP/1.1 200 OK\r\ncontent-length: 40000\r\n\r\n" + bytes(range(256)) * 156 + b"x" * 64


def probe_path():
    return harness.built_program("transport_probe")


class Probe:
    """One run of the probe: its lines, and the first value of each key."""

    def __init__(self, args, timeout=60):
        command = [probe_path()] + args
        if WIN32:
            command = ["wine"] + command
        env = dict(os.environ, WINEDEBUG="-all")
        # A file, not a pipe: a wineserver started by this run inherits the
        # stream and would hold a pipe open for seconds after the probe ends.
        with tempfile.TemporaryFile() as out:
            subprocess.run(command, stdout=out, stderr=subprocess.DEVNULL, timeout=timeout, env=env)
            out.seek(0)
            self.output = out.read().decode("utf-8", "replace").replace("\r\n", "\n")
        self.lines = [line for line in self.output.split("\n") if line]
        self.values = {}
        for line in self.lines:
            key, _, value = line.partition(": ")
            self.values.setdefault(key, value)

    def get(self, key):
        return self.values.get(key)

    def elapsed_ms(self):
        return int(self.values["elapsed ms"])

    def reply(self):
        for line in self.lines:
            match = re.fullmatch(r"read: (\d+) bytes ([0-9a-f]*)", line)
            if match:
                return bytes.fromhex(match.group(2))
        return None


class Server:
    """Accepts connections on a free loopback port; `handler(conn, server)` serves each."""

    def __init__(self, handler):
        self.handler = handler
        self.events = []
        self.errors = []
        self.stop = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._handle, args=(conn,), daemon=True).start()

    def _handle(self, conn):
        try:
            conn.settimeout(20)
            self.handler(conn, self)
        except Exception as error:  # the probe's side is what the tests assert
            self.errors.append(repr(error))
        finally:
            conn.close()

    def close(self):
        self.stop.set()
        self.listener.close()
        self.thread.join(5)


def read_head(stream):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = stream.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TransportProbeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert = os.path.join(cls.tmp.name, "cert.pem")
        cls.key = os.path.join(cls.tmp.name, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cls.key,
                        "-out", cls.cert, "-days", "2", "-subj", "/CN=quorvex-test"],
                       check=True, capture_output=True)
        with open(cls.cert) as f:
            der = ssl.PEM_cert_to_DER_cert(f.read())
        cls.pin = hashlib.sha256(der).hexdigest()

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def serve(self, handler):
        server = Server(handler)
        self.addCleanup(server.close)
        return server

    def tls_context(self, version=None):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        if version is not None:
            context.minimum_version = version
            context.maximum_version = version
            # OpenSSL 3 refuses TLS 1.0 and 1.1 at its default security level.
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
        return context

    def tls_reply_server(self, version=None, close_notify=True):
        context = self.tls_context(version)

        def handle(conn, server):
            with context.wrap_socket(conn, server_side=True) as tls:
                server.events.append(("version", tls.version()))
                server.events.append(("request", read_head(tls)))
                tls.sendall(REPLY)
                if close_notify:
                    try:
                        tls.unwrap()
                    except (OSError, ssl.SSLError):
                        pass

        return self.serve(handle)

    def run_probe(self, port, *args):
        return Probe(list(args) + ["127.0.0.1", str(port)])

    def assert_tls_failure(self, probe):
        self.assertEqual(probe.get("open failed"), "Tls", probe.output)
        self.assertEqual(probe.get("cause kind"), "Other", probe.output)
        return probe.get("cause display")

    def test_exchange_over_each_tls_version(self):
        versions = [("TLSv1", ssl.TLSVersion.TLSv1), ("TLSv1.1", ssl.TLSVersion.TLSv1_1),
                    ("TLSv1.2", ssl.TLSVersion.TLSv1_2)]
        for name, version in versions:
            with self.subTest(version=name):
                server = self.tls_reply_server(version)
                probe = self.run_probe(server.port, "--send-hex", REQUEST.hex())
                self.assertEqual(probe.get("open"), "ok", probe.output)
                self.assertEqual(probe.get("write"), "ok", probe.output)
                self.assertEqual(probe.reply(), REPLY)
                self.assertIn("read: eof", probe.lines)
                self.assertIn(("version", name), server.events)
                self.assertIn(("request", REQUEST), server.events)

    def test_tcp_close_without_close_notify_ends_the_stream(self):
        server = self.tls_reply_server(close_notify=False)
        probe = self.run_probe(server.port, "--send-hex", REQUEST.hex())
        self.assertEqual(probe.reply(), REPLY, probe.output)
        self.assertIn("read: eof", probe.lines)

    def test_plain_tcp_stream(self):
        def handle(conn, server):
            server.events.append(("request", read_head(conn)))
            conn.sendall(REPLY)

        server = self.serve(handle)
        probe = self.run_probe(server.port, "--plain", "--send-hex", REQUEST.hex())
        self.assertEqual(probe.get("open"), "ok", probe.output)
        self.assertEqual(probe.reply(), REPLY)
        self.assertIn("read: eof", probe.lines)
        self.assertIn(("request", REQUEST), server.events)

    def test_plain_http_server_fails_the_handshake(self):
        def handle(conn, server):
            conn.recv(4096)
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n")
            time.sleep(1)

        server = self.serve(handle)
        display = self.assert_tls_failure(self.run_probe(server.port))
        self.assertTrue(display)
        if WIN32:
            # SEC_E_INVALID_TOKEN, as a negative 32-bit code.
            self.assertTrue(display.endswith("(os error -2146893048)"), display)

    def test_close_during_handshake_is_unexpected_eof(self):
        def handle(conn, server):
            conn.recv(4096)
            conn.shutdown(socket.SHUT_WR)
            time.sleep(1)

        server = self.serve(handle)
        probe = self.run_probe(server.port)
        self.assertEqual(self.assert_tls_failure(probe), "unexpected EOF during handshake")
        self.assertIn("UnexpectedEof", probe.get("cause diagnostic"))

    def test_nothing_listening_is_refused_at_once(self):
        probe = self.run_probe(free_port(), "--deadline-ms", "20000")
        self.assertEqual(probe.get("open failed"), "Connect", probe.output)
        self.assertEqual(probe.get("cause kind"), "ConnectionRefused")
        code = "10061" if WIN32 else "111"
        self.assertEqual(probe.get("cause os code"), code)
        self.assertTrue(probe.get("cause display").endswith("(os error %s)" % code), probe.output)
        # A probe that waited would take the whole deadline.
        self.assertLess(probe.elapsed_ms(), 20000)

    def test_silent_server_runs_into_the_deadline(self):
        hold = 10  # seconds the server keeps a connection silent: far past the deadline

        def handle(conn, server):
            server.stop.wait(hold)

        server = self.serve(handle)
        for mode in ([], ["--plain"]):
            with self.subTest(mode=mode):
                probe = self.run_probe(server.port, "--deadline-ms", "1500", *mode)
                if mode:
                    self.assertEqual(probe.get("open"), "ok", probe.output)
                    self.assertEqual(probe.get("read failed"), "timed out", probe.output)
                else:
                    self.assertEqual(probe.get("open failed"), "TimedOut", probe.output)
                    self.assertIsNone(probe.get("cause kind"))
                elapsed = int([line for line in probe.lines if line.startswith("elapsed ms")][-1].split(": ")[1])
                self.assertGreaterEqual(elapsed, 1400)
                # Ended by its deadline, not by the server's letting go.
                self.assertLess(elapsed, hold * 1000)

    def test_pinned_certificate(self):
        server = self.tls_reply_server()
        probe = self.run_probe(server.port, "--pin", self.pin, "--send-hex", REQUEST.hex())
        self.assertEqual(probe.get("open"), "ok", probe.output)
        self.assertEqual(probe.reply(), REPLY)

        wrong = ("00" if not self.pin.startswith("00") else "11") + self.pin[2:]
        display = self.assert_tls_failure(self.run_probe(server.port, "--pin", wrong))
        if WIN32:
            self.assertEqual(display, "the server certificate does not match the pinned SHA-256 digest")


if __name__ == "__main__":
    unittest.main()
