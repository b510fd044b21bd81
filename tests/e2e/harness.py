"""Shared pieces of the end-to-end tests: the development agent, a launcher
folder with its settings file, and running the launcher with its streams and
message boxes captured. Python 3 standard library only.

Environment (set by CTest): QV_BUILD_DIR (the build folder), QV_SOURCE_DIR,
QV_TARGET ("posix" or "win32"; under win32 the launcher runs as
`wine quorvexdemo.exe`). This module is the only reader of those three: the
scripts take the values below. Run by hand, a test_win32_*.py script is the
win32 build's test, any other the posix one, in build-win32/ or build/.

Module values
    TARGET, BUILD_DIR, SOURCE_DIR, AGENT_SCRIPT, TLS_PEER_SCRIPT, IS_WIN32
    EXE_SUFFIX                  ".exe" under win32, else ""
    LAUNCHER_BINARY             the built launcher
    SHIPPED_SETTINGS_FILE       packaging/quorvexdemo.json, the file that ships
    SHIPPED_SETTINGS            its members with their shipped values
    CLOSE_PATH                  the shipped close_path
    ERROR_BOX_STYLE             0x1010: an error box (icon, system-modal, one OK button)
    BOX_TEXT_UNKNOWN            None: text and style of a box that could not be read
    SCREENSHOT_DIR              <build>/screenshots: boxes kept as PNG (see Session.run)

built_program(name) -> str      a program of the build folder ("transport_probe", ...)
scratch_root() -> str           one temporary folder per test process, removed at exit
free_port() -> int              a loopback port nothing listens on (for "refused")
basic_credentials(user, password) -> "Basic ..." header value

Agent(*options, document=None, client_path=None, port=0, user=None, ...)
    Context manager running tools/dev_agent/agent.py on 127.0.0.1. `options`
    are the agent's own command-line words ("--status", "/info=500", ...);
    `document` (bytes, str or a JSON-able value) is served as the info body,
    or the file `document_file` (so that a large one need not sit in the
    test's memory), or `client_path` builds the usual document. `user` (POSIX, when the
    tests run as root): run it as that user, by setpriv, with its log and
    certificate in a folder of that user's. `script=TLS_PEER_SCRIPT` runs
    tools/tls_peer/tls_peer.py instead, which takes the same options for the
    port, document, state and log. Stopped by its Popen on exit, also when
    the test fails.
    .port, .url(path), .log_path, .running()
    .requests() -> [Request]    every request received, in order
    .entries() -> [dict]        every log entry (see the agent's --help)
    .wait_requests(n, timeout)  wait until n requests are logged
    .stop()                     end it now (for "agent gone" cases)
    Request: .conn, .method, .target, .version, .headers [(name, value)],
    .head (bytes, as received), .body (bytes), .header(name) -> value|None

LauncherDir(port=None, data=True, **settings)
    A temporary folder holding a copy of the launcher and quorvexdemo.json
    (scheme, host, port, info_path, close_path, close_user, close_password:
    the shipped values, `port` and any of `settings` replacing them; a value
    of None leaves the member out, `settings_text` writes the file verbatim).
    `data=True` makes the folder "data" beside it. Context manager; removed
    on exit.
    .path, .program, .data_dir, .native(path)

client_program() -> str
    The launcher-side path (native to the target) of a client program that
    ends with status 0: qv_fake_client from the build when it exists.

native_path(path) -> str        a POSIX path as the launcher sees it (Z:\\... under wine)

ocr_text(png, lang) -> str      what tesseract reads in an image ("chi_sim", "eng")
readable_share(png, text) -> float
    The share of the text's CJK characters (of all its non-space characters
    when it has none) that OCR finds in the screenshot, in order: near 1 for
    a box that renders its text, 0 for empty squares.

Session()
    What runs the launcher: on POSIX a fake `zenity` first on PATH that records
    its argv; under wine one Xvfb display and a wine prefix of its own (a
    hard-linked copy of $WINEPREFIX or ~/.wine-quorvexdemo, so no other test's wineserver
    or display gets in the way; the template gets the CJK font link of
    scripts/wine-cjk-font.reg when it lacks it). .start(), .stop(); a context
    manager too.
    .run(launcher, args=(), env=None, cwd=None, stdin=DEVNULL, stdout=PIPE,
         stderr=PIPE, timeout=60, boxes=True, screenshot=None, screenshot_text=None,
         dev_log=None) -> Run
        `launcher` is a LauncherDir or a program path. env holds overrides;
        a value of None removes the variable. stdin/stdout/stderr take
        harness.PIPE, harness.DEVNULL, harness.CLOSED (the descriptor is
        closed in the child) or a file object. boxes=True: boxes are recorded
        and dismissed; boxes=False: no DISPLAY and no controlling terminal, so
        no box is shown at all. The launcher always runs in a new session;
        at the timeout its process group is killed and Run.timed_out is set.
        Under wine, `screenshot="name"` keeps the first box as it was on the
        display once its painting has stopped, before it was dismissed:
        SCREENSHOT_DIR/name.png. With `screenshot_text`, a shot in which OCR
        finds too little of that text is taken again while the box still
        changes. The time the box is held for this does not count against
        `timeout` (and is itself bounded by `timeout`).
        `dev_log` (POSIX, as root: CAN_REPLACE_DEV_LOG): the launcher runs in
        a mount namespace of its own (unshare -m) with a throw-away overlay
        on /dev, so the machine's /dev/log is never touched (and an empty
        /run/systemd/journal, so the machine's journal takes nothing). "catch": a
        test-owned datagram socket at /dev/log, whose datagrams become
        Run.events; "full": such a socket whose queue is filled to the brim
        before the run and never read (a reader that does not keep up);
        "missing": no /dev/log at all; "socket:PATH": the socket of a log
        daemon at PATH (Run.events is then empty: the daemon has them). None
        runs the launcher as usual.
    Run: .code, .stdout, .stderr (bytes), .boxes [Box(title, text, style)],
        .screenshot (path or None), .elapsed (s), .timed_out, .pid,
        .cpu (s, user and system, of the launcher and what it waited for),
        .peak_rss (bytes, the largest resident set among them),
        .stdout_text / .stderr_text (UTF-8),
        .events [Event] or None when they are not known,
        .sequence: under wine, "event ID" and "box" in the order of the calls
        How boxes are read: on POSIX from the fake zenity's words (--error is
        style 0x1010, --info 0x1040); under wine from the relay trace of
        MessageBoxW (WINEDEBUG=+relay, restricted to that call by the prefix's
        RelayInclude). The trace rides on the launcher's stderr and is taken
        out of Run.stderr; so with stderr other than PIPE the box is known by
        its window title only (text and style BOX_TEXT_UNKNOWN). The trace
        shows at most about 290 characters of escaped text; a longer text
        ends in "..." and cannot compare equal.
        How events are read: under wine from wine's trace of the event log
        calls (WINEDEBUG fixme+advapi,+eventlog: ReportEventW's type, ID and
        each insertion string), taken out of Run.stderr like the relay trace
        and only when stderr is PIPE; on POSIX from the datagrams of
        dev_log="catch" (or "full", where none should arrive).

Event: .id, .level ("error", "warning", "information"), .strings (under
    wine the insertion strings; on POSIX each field's value as written),
    .fields [(key, value as written)] and .raw (the datagram) on POSIX, else
    None; .pid and .facility on POSIX.
syslog_value(text) -> str       a value as the launcher writes it in a datagram
CAN_REPLACE_DEV_LOG             POSIX as root with unshare: dev_log works

LauncherTestCase(unittest.TestCase)
    Starts one Session per test class; self.run_launcher(...) is
    self.session.run(...).
"""

import base64
import collections
import difflib
import fcntl
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest


def _default_target():
    script = os.path.basename(sys.argv[0] if sys.argv and sys.argv[0] else "")
    return "win32" if script.startswith("test_win32_") else "posix"


TARGET = os.environ.get("QV_TARGET") or _default_target()
IS_WIN32 = TARGET == "win32"
SOURCE_DIR = os.path.abspath(os.environ.get("QV_SOURCE_DIR") or os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))))
BUILD_DIR = os.path.abspath(os.environ.get("QV_BUILD_DIR")
                            or os.path.join(SOURCE_DIR, "build-win32" if IS_WIN32 else "build"))
AGENT_SCRIPT = os.path.join(SOURCE_DIR, "tools", "dev_agent", "agent.py")
TLS_PEER_SCRIPT = os.path.join(SOURCE_DIR, "tools", "tls_peer", "tls_peer.py")
EXE_SUFFIX = ".exe" if IS_WIN32 else ""


def built_program(name):
    return os.path.join(BUILD_DIR, name + EXE_SUFFIX)


LAUNCHER_BINARY = built_program("quorvexdemo")

SHIPPED_SETTINGS_FILE = os.path.join(SOURCE_DIR, "packaging", "quorvexdemo.json")
with open(SHIPPED_SETTINGS_FILE, encoding="utf-8") as _shipped:
    SHIPPED_SETTINGS = json.load(_shipped)
CLOSE_PATH = SHIPPED_SETTINGS["close_path"]
ERROR_BOX_STYLE = 0x1010
INFO_BOX_STYLE = 0x1040
BOX_TEXT_UNKNOWN = None
SCREENSHOT_DIR = os.path.join(BUILD_DIR, "screenshots")
# The share of a box's expected characters that OCR must find in its screenshot.
OCR_SHARE = 0.7
CJK_FONT_LINK = os.path.join(SOURCE_DIR, "scripts", "wine-cjk-font.reg")

Box = collections.namedtuple("Box", "title text style")

PIPE = subprocess.PIPE
DEVNULL = subprocess.DEVNULL
CLOSED = "closed"

_scratch_root = None
_scratch_lock = threading.Lock()


def scratch_root():
    """One temporary folder per test process: certificates and prefixes live here."""
    global _scratch_root
    with _scratch_lock:
        if _scratch_root is None:
            _scratch_root = tempfile.mkdtemp(prefix="qv-e2e-")
            import atexit
            atexit.register(shutil.rmtree, _scratch_root, True)
        return _scratch_root


def write_filled(head, unit, tail, total):
    """A scratch file of `total` bytes: head, unit repeated, tail; written in
    pieces, so that a document as large as the body cap costs little here."""
    path = os.path.join(scratch_root(), "filled-%d-%d" % (os.getpid(), time.monotonic_ns()))
    left = total - len(head) - len(tail)
    piece = unit * 65536
    with open(path, "wb") as f:
        f.write(head)
        while left > 0:
            f.write(piece[:left])
            left -= len(piece)
        f.write(tail)
    return path


def free_port():
    """A TCP port on 127.0.0.1 that nothing listened on a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def native_path(path):
    if IS_WIN32:
        return "Z:" + os.path.abspath(path).replace("/", "\\")
    return path


def client_program():
    built = built_program("qv_fake_client")
    if os.path.exists(built):
        return native_path(built)
    return "C:\\windows\\system32\\hostname.exe" if IS_WIN32 else "/bin/true"


class Request:
    def __init__(self, entry):
        self.conn = entry["conn"]
        self.method = entry["method"]
        self.target = entry["target"]
        self.version = entry["version"]
        self.headers = [tuple(h) for h in entry["headers"]]
        self.head = entry["head"].encode("latin-1")
        self.body = entry["body"].encode("latin-1")

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def __repr__(self):
        return "Request(%r, body=%r)" % (self.head, self.body)


class Agent:
    def __init__(self, *options, document=None, document_file=None, client_path=None, port=0, state_dir=None,
                 user=None, script=AGENT_SCRIPT):
        self.options = list(options)
        self.script = script
        self.document = document
        self.document_file = document_file
        self.client_path = client_path
        self.requested_port = port
        self.user = user
        self.own_state_dir = state_dir is not None
        self.state_dir = state_dir or os.path.join(scratch_root(), "agent-state")
        self.proc = None
        self.port = None
        self.dir = None

    def _user_dir(self):
        """A folder the agent's user owns, outside the scratch root that only root may enter."""
        entry = pwd.getpwnam(self.user)
        path = tempfile.mkdtemp(prefix="agent-%s-" % self.user)
        import atexit
        atexit.register(shutil.rmtree, path, True)
        os.chown(path, entry.pw_uid, entry.pw_gid)
        return path, ["setpriv", "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid, "--clear-groups",
                      "--"]

    def start(self):
        prefix = []
        python = sys.executable
        state_dir = self.state_dir
        if self.user:
            self.dir, prefix = self._user_dir()
            if not self.own_state_dir:
                state_dir = self.state_dir = os.path.join(self.dir, "state")
            # The system's python: the one running the tests may sit in root's home.
            python = "/usr/bin/python3"
        else:
            self.dir = tempfile.mkdtemp(prefix="agent-", dir=scratch_root())
        self.log_path = os.path.join(self.dir, "requests.jsonl")
        argv = prefix + [python, "-B", self.script, "--port", str(self.requested_port),
                         "--state-dir", state_dir, "--log", self.log_path]
        if self.document is not None:
            doc = self.document
            if not isinstance(doc, (bytes, str)):
                doc = json.dumps(doc, ensure_ascii=False)
            if isinstance(doc, str):
                doc = doc.encode("utf-8")
            doc_path = os.path.join(self.dir, "document")
            with open(doc_path, "wb") as f:
                f.write(doc)
            argv += ["--document", doc_path]
        elif self.document_file is not None:
            argv += ["--document", self.document_file]
        elif self.client_path is not None:
            argv += ["--client-path", self.client_path]
        argv += self.options
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        # The first line names the port; a certificate made on first use can take
        # a while on a busy machine. An agent that fails ends, and the line with it.
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("listening "):
            self.stop()
            raise RuntimeError("agent did not start: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(line.rsplit(":", 1)[1])
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            for stream in (self.proc.stdout, self.proc.stderr):
                if stream:
                    stream.close()

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def url(self, path):
        return "https://127.0.0.1:%d%s" % (self.port, path)

    def entries(self):
        try:
            with open(self.log_path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.endswith("\n")]
        except FileNotFoundError:
            return []

    def requests(self):
        return [Request(e) for e in self.entries() if e["event"] == "request"]

    def wait_requests(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.requests()
            if len(found) >= count:
                return found
            time.sleep(0.05)
        return self.requests()


class LauncherDir:
    def __init__(self, port=None, data=True, settings_text=None, **settings):
        self.port = port
        self.data = data
        self.settings_text = settings_text
        self.settings = settings

    def create(self):
        self.path = tempfile.mkdtemp(prefix="launcher-", dir=scratch_root())
        self.program = os.path.join(self.path, os.path.basename(LAUNCHER_BINARY))
        shutil.copy2(LAUNCHER_BINARY, self.program)
        self.data_dir = os.path.join(self.path, "data")
        if self.data:
            os.mkdir(self.data_dir)
        if self.settings_text is not None:
            text = self.settings_text
        else:
            values = dict(SHIPPED_SETTINGS)
            if self.port is not None:
                values["port"] = self.port
            values.update(self.settings)
            text = json.dumps({k: v for k, v in values.items() if v is not None}, ensure_ascii=False)
        with open(os.path.join(self.path, "quorvexdemo.json"), "w", encoding="utf-8") as f:
            f.write(text)
        return self

    def native(self, path):
        return native_path(path)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self.create()

    def __exit__(self, *exc):
        self.remove()


def _wait_with_usage(proc, deadline):
    """Like communicate() until deadline() (then the process group is killed), but
    reaping the child with wait4: (timed_out, status, rusage, stdout, stderr)."""
    captured = {}

    def collect(name, stream):
        captured[name] = stream.read()
        stream.close()
    readers = [threading.Thread(target=collect, args=(name, stream), daemon=True)
               for name, stream in (("out", proc.stdout), ("err", proc.stderr)) if stream is not None]
    for reader in readers:
        reader.start()
    if proc.stdin is not None:
        proc.stdin.close()
    timed_out = False
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid == proc.pid:
            break
        if time.monotonic() >= deadline():
            timed_out = True
            os.killpg(proc.pid, signal.SIGKILL)
            _, status, usage = os.wait4(proc.pid, 0)
            break
        time.sleep(0.01)
    # Popen must not reap the pid again.
    proc.returncode = os.waitstatus_to_exitcode(status)
    if timed_out:
        # Whatever the killed group held open ends with it.
        for reader in readers:
            reader.join(10)
    else:
        for reader in readers:
            reader.join()
    return timed_out, status, usage, captured.get("out"), captured.get("err")


class Run:
    def __init__(self, code, stdout, stderr, boxes, elapsed, timed_out, screenshot=None, events=None,
                 sequence=None, pid=None, cpu=None, peak_rss=None):
        self.code = code
        self.stdout = stdout or b""
        self.stderr = stderr or b""
        self.boxes = boxes
        self.elapsed = elapsed
        self.timed_out = timed_out
        self.screenshot = screenshot
        self.events = events
        self.sequence = sequence
        self.pid = pid
        self.cpu = cpu
        self.peak_rss = peak_rss

    @property
    def stdout_text(self):
        return self.stdout.decode("utf-8", "replace")

    @property
    def stderr_text(self):
        return self.stderr.decode("utf-8", "replace")

    def __repr__(self):
        usage = ""
        if self.cpu is not None:
            usage = ", cpu=%.2f, peak_rss=%.1f MB" % (self.cpu, self.peak_rss / 1e6)
        return "Run(code=%r, stdout=%r, stderr=%r, boxes=%r, events=%r, elapsed=%.2f%s%s)" % (
            self.code, self.stdout[:300], self.stderr[:300], [b._replace(text=(b.text or "")[:300]) for b in self.boxes],
            self.events, self.elapsed, usage, ", timed out" if self.timed_out else "")


class Event:
    def __init__(self, id, level, strings, fields=None, raw=None, pid=None, facility=None):
        self.id = id
        self.level = level
        self.strings = strings
        self.fields = fields
        self.raw = raw
        self.pid = pid
        self.facility = facility

    def __repr__(self):
        return "Event(%d, %s, %r)" % (self.id, self.level, self.fields if self.fields is not None else self.strings)


CAN_REPLACE_DEV_LOG = not IS_WIN32 and hasattr(os, "geteuid") and os.geteuid() == 0 \
    and shutil.which("unshare") is not None

_SYSLOG_LEVELS = {3: "error", 4: "warning", 6: "information"}
_SYSLOG_DATAGRAM = re.compile(rb"^<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d quorvexdemo\[(\d+)\]: (.*)$", re.S)
# A value is bare, or quoted and, when it was cut, followed by "…".
_SYSLOG_FIELD = re.compile(r'([a-z_]+)=("(?:[^"\\]|\\.)*"\u2026?|[^ "]+)')


def syslog_value(text):
    """A value as the launcher writes it: bare when nothing in it could be misread,
    else quoted with the escapes JSON writes (those of this harness's texts)."""
    if text and all(0x21 <= ord(c) <= 0x7E and c not in "\"'\\=" for c in text):
        return text
    escapes = {"\t": "\\t", "\r": "\\r", "\n": "\\n", "\\": "\\\\", '"': '\\"'}
    out = []
    for c in text:
        if c in escapes:
            out.append(escapes[c])
        elif ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F:
            out.append("\\u%04x" % ord(c))
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def parse_syslog_datagram(datagram):
    """An Event from one datagram of the launcher; ValueError when it is not one."""
    match = _SYSLOG_DATAGRAM.match(datagram)
    if not match:
        raise ValueError("not a launcher datagram: %r" % datagram)
    priority, pid, message = int(match.group(1)), int(match.group(2)), match.group(3).decode("utf-8")
    fields, at = [], 0
    while at < len(message):
        field = _SYSLOG_FIELD.match(message, at)
        if not field:
            raise ValueError("malformed field at %d: %r" % (at, message))
        fields.append((field.group(1), field.group(2)))
        at = field.end()
        if at < len(message):
            if message[at] != " ":
                raise ValueError("no space after a field at %d: %r" % (at, message))
            at += 1
    if not fields or fields[0][0] != "event":
        raise ValueError("no event= first: %r" % message)
    return Event(int(fields[0][1]), _SYSLOG_LEVELS.get(priority & 7, "severity %d" % (priority & 7)),
                 [value for _, value in fields[1:]], fields[1:], datagram, pid, priority >> 3)


class _DevLog:
    """/dev/log as a test wants it, inside a mount namespace of the launcher's own."""

    _SCRIPT = r"""
mode=$1 upper=$2 work=$3 socket=$4
shift 4
fail() { echo "qv-dev-log: $1" >&2; exit 125; }
mount -t overlay overlay -o "lowerdir=/dev,upperdir=$upper,workdir=$work" /dev || fail "overlay on /dev"
rm -f /dev/log || fail "rm /dev/log"
# A journal running on the machine would take the event before /dev/log.
if [ -e /run/systemd/journal ]; then
  mount -t tmpfs tmpfs /run/systemd/journal || fail "tmpfs on /run/systemd/journal"
fi
if [ "$mode" != missing ]; then
  touch /dev/log && mount --bind "$socket" /dev/log || fail "bind /dev/log"
fi
exec "$@"
"""
    FILLER = b"qv-filler"

    def __init__(self, mode, parent):
        daemon = mode.startswith("socket:")
        if mode not in ("catch", "full", "missing") and not daemon:
            raise ValueError("dev_log: %r" % mode)
        if not CAN_REPLACE_DEV_LOG:
            raise RuntimeError("dev_log needs root and unshare on POSIX")
        self.mode = "catch" if daemon else mode
        self.dir = tempfile.mkdtemp(prefix="devlog-", dir=parent)
        for name in ("upper", "work"):
            os.mkdir(os.path.join(self.dir, name))
        self.path = mode[len("socket:"):] if daemon else os.path.join(self.dir, "log")
        self.socket = None
        self.fillers = 0
        if not daemon and mode != "missing":
            self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.socket.bind(self.path)
        if mode == "full":
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
                sender.setblocking(False)
                while True:
                    try:
                        sender.sendto(self.FILLER, self.path)
                    except BlockingIOError:
                        break
                    self.fillers += 1

    def wrap(self, argv):
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", self._SCRIPT, "sh", self.mode,
                os.path.join(self.dir, "upper"), os.path.join(self.dir, "work"), self.path] + argv

    def take_events(self):
        """Every launcher datagram received; the fillers of "full" must all be there still."""
        if self.socket is None:
            return []
        self.socket.setblocking(False)
        datagrams = []
        while True:
            try:
                datagrams.append(self.socket.recv(1 << 20))
            except BlockingIOError:
                break
        self.socket.close()
        fillers = sum(1 for d in datagrams if d == self.FILLER)
        if fillers != self.fillers:
            raise AssertionError("%d of %d fillers left in /dev/log" % (fillers, self.fillers))
        return [parse_syslog_datagram(d) for d in datagrams if d != self.FILLER]

    def remove(self):
        if self.socket is not None:
            self.socket.close()
        shutil.rmtree(self.dir, ignore_errors=True)


FAKE_ZENITY = """#!{python}
import json, os, sys
with open(os.environ["QV_ZENITY_LOG"], "a", encoding="utf-8", errors="surrogateescape") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
"""


def _zenity_box(argv):
    title = text = None
    style = ERROR_BOX_STYLE if "--error" in argv else INFO_BOX_STYLE if "--info" in argv else None
    words = iter(argv)
    for word in words:
        for name in ("title", "text"):
            if word.startswith("--%s=" % name):
                value = word.split("=", 1)[1]
            elif word == "--" + name:
                value = next(words, None)
            else:
                continue
            if name == "title":
                title = value
            else:
                text = value
    return Box(title, text, style)


# A line of wine's relay trace starts with the thread id: "0024:Call ...".
_RELAY_LINE = re.compile(rb"^[0-9a-f]{4,8}:(?:Call |Ret  |Starting |trace:relay:)")
_RELAY_STRING = r'(?:[0-9a-f]{8} (L"(?:[^"\\]|\\.)*"(?:\.\.\.)?)|[0-9a-f]{8})'
_RELAY_BOX = re.compile(r"^[0-9a-f]{4,8}:Call user32\.MessageBoxW\([0-9a-f]{8},%s,%s,([0-9a-f]{8})\) ret="
                        % (_RELAY_STRING, _RELAY_STRING))
_RELAY_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", '"': '"', "\\": "\\"}


def _relay_string(literal):
    """The text of a traced L"..." (None for a null pointer); a cut one keeps its "..."."""
    if literal is None:
        return None
    cut = literal.endswith('"...')
    body = literal[2:-4 if cut else -1]
    units, i = [], 0
    while i < len(body):
        char = body[i]
        if char != "\\":
            units.append(ord(char))
            i += 1
        elif body[i + 1] in _RELAY_ESCAPES:
            units.append(ord(_RELAY_ESCAPES[body[i + 1]]))
            i += 2
        else:  # a UTF-16 unit as four hex digits
            units.append(int(body[i + 1:i + 5], 16))
            i += 5
    text = b"".join(u.to_bytes(2, "little") for u in units).decode("utf-16-le", "surrogatepass")
    return text + "..." if cut else text


def split_relay_trace(stderr):
    """(the launcher's own stderr, [Box] of each MessageBoxW call in the trace)."""
    own, boxes, _, _ = split_wine_trace(stderr)
    return own, boxes


# Wine's event log stubs: "fixme:advapi:ReportEventW (handle,type,category,id,sid,count,...)",
# then one "err:", "warn:" or "trace:eventlog:ReportEventW L"..."" line per string.
_EVENT_LINE = re.compile(rb"^[0-9a-f]{4,8}:(?:fixme:advapi|(?:err|warn|fixme|trace):eventlog):")
_EVENT_CALL = re.compile(r"^[0-9a-f]{4,8}:fixme:advapi:ReportEventW \([0-9A-Fa-f]+,0x([0-9a-f]{4}),0x[0-9a-f]{4},"
                         r"0x([0-9a-f]{8}),[0-9a-f]+,0x([0-9a-f]{4}),")
_EVENT_STRING = re.compile(r'^[0-9a-f]{4,8}:(?:err|warn|trace):eventlog:ReportEventW (L"(?:[^"\\]|\\.)*"(?:\.\.\.)?)')
_EVENT_TYPES = {1: "error", 2: "warning", 4: "information"}


def split_wine_trace(stderr):
    """(the launcher's own stderr, [Box], [Event], the calls in order as "box" / "event ID")."""
    own, boxes, events, sequence = [], [], [], []
    for line in stderr.splitlines(keepends=True):
        if _EVENT_LINE.match(line):
            text = line.decode("ascii", "replace")
            call = _EVENT_CALL.match(text)
            string = _EVENT_STRING.match(text)
            if call:
                event_type, event_id = int(call.group(1), 16), int(call.group(2), 16)
                events.append(Event(event_id, _EVENT_TYPES.get(event_type, "type %d" % event_type), []))
                events[-1].expected_strings = int(call.group(3), 16)
                sequence.append("event %d" % event_id)
            elif string and events:
                events[-1].strings.append(_relay_string(string.group(1)))
            continue
        if not _RELAY_LINE.match(line):
            own.append(line)
            continue
        call = _RELAY_BOX.match(line.decode("ascii", "replace"))
        if call:
            boxes.append(Box(_relay_string(call.group(2)), _relay_string(call.group(1)), int(call.group(3), 16)))
            sequence.append("box")
    for event in events:
        if len(event.strings) != event.expected_strings:
            raise AssertionError("event %d: %d strings traced, %d reported" % (
                event.id, len(event.strings), event.expected_strings))
    return b"".join(own), boxes, events, sequence


def ocr_text(png, lang):
    """What tesseract reads in the image, enlarged twice (box text is small)."""
    with tempfile.TemporaryDirectory(dir=scratch_root()) as work:
        big = os.path.join(work, "big.png")
        subprocess.run(["convert", png, "-colorspace", "Gray", "-resize", "200%", "-bordercolor", "white",
                        "-border", "20", big], check=True, stdout=DEVNULL, stderr=DEVNULL)
        return subprocess.run(["tesseract", big, "-", "-l", lang, "--psm", "6"], check=True,
                              capture_output=True).stdout.decode("utf-8", "replace")


def _is_cjk(char):
    return "\u4e00" <= char <= "\u9fff"


def readable_share(png, text):
    wanted = [c for c in text if _is_cjk(c)]
    lang = "chi_sim" if wanted else "eng"
    if not wanted:
        wanted = [c for c in text if not c.isspace()]
    read = [c for c in ocr_text(png, lang) if not c.isspace()]
    if lang == "chi_sim":
        read = [c for c in read if _is_cjk(c)]
    matcher = difflib.SequenceMatcher(None, wanted, read, autojunk=False)
    found = sum(block.size for block in matcher.get_matching_blocks())
    return found / len(wanted) if wanted else 0.0


def _wine_template_prefix():
    # The project's own prefix (scripts/setup's), as cmake/wine-emulator has it.
    return os.environ.get("WINEPREFIX") or os.path.join(os.path.expanduser("~"), ".wine-quorvexdemo")


def has_cjk_font_link(prefix):
    """Whether the prefix's dialog font falls back to the CJK font (scripts/wine-cjk-font.reg)."""
    try:
        with open(os.path.join(prefix, "system.reg"), encoding="utf-8", errors="replace") as f:
            return any(line.startswith('"Tahoma"=str(7):"WQY-MICROHEI.TTC,') for line in f)
    except FileNotFoundError:
        return False


def _ensure_wine_prefix(prefix):
    """Make the prefix once, with the CJK font link; concurrent test processes wait for the first."""
    os.makedirs(os.path.dirname(prefix) or ".", exist_ok=True)
    with open(prefix.rstrip("/") + ".qv-lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
        env.pop("DISPLAY", None)
        if not os.path.exists(os.path.join(prefix, "system.reg")):
            subprocess.run(["wineboot", "-i"], env=env, stdin=DEVNULL, stdout=DEVNULL,
                           stderr=DEVNULL, timeout=300)
            subprocess.run(["wineserver", "-w"], env=env, timeout=120)
        if not has_cjk_font_link(prefix):
            # scripts/setup does the same; this covers a prefix made before it did.
            subprocess.run(["wine", "regedit", "/S", native_path(CJK_FONT_LINK)], env=env, stdin=DEVNULL,
                           stdout=DEVNULL, stderr=DEVNULL, timeout=120)
            subprocess.run(["wineserver", "-w"], env=env, timeout=120)


def _copy_prefix(template, target):
    # Hard links make the copy cheap; the registry files, which wine rewrites,
    # are real copies so the template stays as it was.
    if subprocess.run(["cp", "-al", template, target], stderr=DEVNULL).returncode != 0:
        shutil.rmtree(target, ignore_errors=True)
        subprocess.run(["cp", "-a", template, target], check=True)
    for name in os.listdir(target):
        if name.endswith(".reg"):
            path = os.path.join(target, name)
            with open(path, "rb") as f:
                data = f.read()
            if name == "user.reg":
                # The relay trace that reads the boxes follows this one call only.
                data += b'\n[Software\\\\Wine\\\\Debug]\n"RelayInclude"="user32.MessageBoxW"\n'
            os.unlink(path)
            with open(path, "wb") as f:
                f.write(data)


class Session:
    def __init__(self):
        self.xvfb = None
        self.display = None
        self.prefix = None
        self.dir = None

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="session-", dir=scratch_root())
        if IS_WIN32:
            try:
                self._start_wine()
            except BaseException:
                self.stop()
                raise
        else:
            bindir = os.path.join(self.dir, "bin")
            os.mkdir(bindir)
            zenity = os.path.join(bindir, "zenity")
            with open(zenity, "w") as f:
                f.write(FAKE_ZENITY.format(python=sys.executable))
            os.chmod(zenity, 0o755)
            self.bindir = bindir
        return self

    def _start_wine(self):
        template = _wine_template_prefix()
        _ensure_wine_prefix(template)
        self.prefix = os.path.join(self.dir, "wineprefix")
        _copy_prefix(template, self.prefix)
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL)
        os.close(write_end)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            number = pipe.readline().strip()
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number.decode()
        # A persistent server keeps that desktop process bound to this display for
        # the whole session, whatever order runs with and without boxes come in.
        subprocess.run(["wineserver", "-p"], env=self._wine_env(with_display=False),
                       stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL, timeout=60)
        # The first start in a prefix sets it up; done once here, not inside a timed run.
        # With the display: the prefix's desktop process binds to the display of the
        # first program that starts it, and boxes of later programs go there.
        subprocess.run(["wine", "cmd", "/c", "exit"], env=self._wine_env(with_display=True),
                       stdin=DEVNULL, stdout=DEVNULL, stderr=DEVNULL, timeout=300)

    def _wine_env(self, with_display):
        env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all")
        env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        if with_display:
            env["DISPLAY"] = self.display
        else:
            env.pop("DISPLAY", None)
        return env

    def stop(self):
        if self.prefix and os.path.isdir(self.prefix):
            # Only the wineserver of this session's own prefix.
            subprocess.run(["wineserver", "-k"], env=self._wine_env(with_display=False),
                           stdout=DEVNULL, stderr=DEVNULL, timeout=60)
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _environment(self, env, boxes, zenity_log, relay, trace_events=False):
        if IS_WIN32:
            base = self._wine_env(with_display=boxes)
            channels = ["-all"] + (["+relay"] if relay else []) + (["fixme+advapi", "+eventlog"] if trace_events else [])
            base["WINEDEBUG"] = ",".join(channels)
        else:
            base = dict(os.environ)
            base.pop("WAYLAND_DISPLAY", None)
            if boxes:
                base["DISPLAY"] = ":qv-fake"
                base["PATH"] = self.bindir + os.pathsep + base.get("PATH", "")
                base["QV_ZENITY_LOG"] = zenity_log
            else:
                base.pop("DISPLAY", None)
        for key, value in (env or {}).items():
            if value is None:
                base.pop(key, None)
            else:
                base[key] = value
        return base

    def run(self, launcher, args=(), env=None, cwd=None, stdin=DEVNULL, stdout=PIPE, stderr=PIPE,
            timeout=60, boxes=True, screenshot=None, screenshot_text=None, dev_log=None):
        program = launcher.program if isinstance(launcher, LauncherDir) else launcher
        if cwd is None and isinstance(launcher, LauncherDir):
            cwd = launcher.path
        argv = (["wine", program] if IS_WIN32 else [program]) + list(args)
        log = None
        if dev_log and not IS_WIN32:
            log = _DevLog(dev_log, self.dir)
            argv = log.wrap(argv)
        zenity_log = os.path.join(self.dir, "zenity-%d.jsonl" % time.monotonic_ns())
        # The traces of the boxes and the events come on stderr, so only a
        # captured stderr carries them.
        relay = IS_WIN32 and boxes and stderr == PIPE
        trace_events = IS_WIN32 and stderr == PIPE
        environment = self._environment(env, boxes, zenity_log, relay, trace_events)
        shot = None
        if IS_WIN32 and boxes and screenshot:
            os.makedirs(SCREENSHOT_DIR, exist_ok=True)
            shot = os.path.join(SCREENSHOT_DIR, screenshot + ".png")
            if os.path.exists(shot):
                os.unlink(shot)

        closed = [fd for fd, how in ((0, stdin), (1, stdout), (2, stderr)) if how == CLOSED]

        def close_in_child():
            for fd in closed:
                os.close(fd)
        streams = [None if how == CLOSED else how for how in (stdin, stdout, stderr)]

        started = time.monotonic()
        proc = subprocess.Popen(argv, env=environment, cwd=cwd, stdin=streams[0], stdout=streams[1],
                                stderr=streams[2], start_new_session=True,
                                preexec_fn=close_in_child if closed else None)
        wine_boxes = []
        watcher = None
        ended = threading.Event()
        # The time a box is held for its screenshot is the harness's, not the
        # launcher's: it does not count against the run's limit.
        held = {"total": 0.0, "since": None}

        def deadline():
            since = held["since"]
            return started + timeout + held["total"] + (time.monotonic() - since if since is not None else 0.0)
        if IS_WIN32 and boxes:
            watcher = threading.Thread(target=self._dismiss_boxes,
                                       args=(ended, wine_boxes, shot, screenshot_text, held, timeout), daemon=True)
            watcher.start()
        timed_out, status, usage, out, err = _wait_with_usage(proc, deadline)
        ended.set()
        elapsed = time.monotonic() - started
        if watcher:
            # It ends with the iteration under way; what it found came before the launcher ended.
            watcher.join()
        events = sequence = None
        if IS_WIN32:
            shown = [Box(title, BOX_TEXT_UNKNOWN, BOX_TEXT_UNKNOWN) for title in wine_boxes]
            if trace_events:
                err, traced, events, sequence = split_wine_trace(err or b"")
                if relay:
                    shown = traced
        else:
            shown = []
            if os.path.exists(zenity_log):
                with open(zenity_log, encoding="utf-8", errors="surrogateescape") as f:
                    shown = [_zenity_box(json.loads(line)) for line in f]
                os.unlink(zenity_log)
        if log:
            try:
                if proc.returncode == 125 and b"qv-dev-log: " in (err or b""):
                    raise RuntimeError("dev_log could not be set up: %r" % err)
                events = log.take_events()
            finally:
                log.remove()
        kept = shot if shot and os.path.exists(shot) else None
        code = None if timed_out else os.waitstatus_to_exitcode(status)
        return Run(code, out, err, shown, elapsed, timed_out, kept, events, sequence, proc.pid,
                   cpu=usage.ru_utime + usage.ru_stime, peak_rss=usage.ru_maxrss * 1024)

    def _dismiss_boxes(self, ended, found, shot, shot_text, held, limit):
        env = dict(os.environ, DISPLAY=self.display)
        handled = set()
        while not ended.is_set():
            search = subprocess.run(["xdotool", "search", "--name", "^(错误|Error)$"], env=env,
                                    capture_output=True, text=True)
            for window in search.stdout.split():
                if window in handled:
                    continue
                handled.add(window)
                title = subprocess.run(["xdotool", "getwindowname", window], env=env,
                                       capture_output=True, text=True).stdout.rstrip("\n")
                found.append(title)
                if shot and len(found) == 1:
                    held["since"] = holding = time.monotonic()
                    self._keep_screenshot(window, shot, env, shot_text, ended, holding + limit)
                    held["total"] += time.monotonic() - holding
                    held["since"] = None
                subprocess.run(["xdotool", "key", "--window", window, "Return"], env=env,
                               stdout=DEVNULL, stderr=DEVNULL)
            time.sleep(0.1)

    @staticmethod
    def _keep_screenshot(window, shot, env, text, ended, give_up):
        # The window is mapped before it is painted, and the box stays until it
        # is dismissed here: so no hurry, however slow the machine. Wait until it
        # shows more than its background (icon, text and button make well over a
        # few colours), then until two shots in a row hold the same pixels (the
        # painting has stopped); a shot in which OCR finds too little of the text
        # is taken again for as long as the pixels still change. Only the end of
        # the run, or as long again as its own time limit, cuts this short.
        partial = shot + ".part.png"

        def take():
            """The pixels' signature of a new shot, or None when none was taken."""
            if subprocess.run(["import", "-window", window, partial], env=env,
                              stdout=DEVNULL, stderr=DEVNULL).returncode != 0:
                return None
            signature = subprocess.run(["identify", "-format", "%k %#", partial], capture_output=True,
                                       text=True).stdout.split()
            if len(signature) != 2 or not signature[0].isdigit() or int(signature[0]) <= 16:
                return None
            return signature[1]

        def steady():
            """A shot taken twice over with the same pixels, or None when the run ended first."""
            last = None
            while not ended.is_set() and time.monotonic() < give_up:
                now = take()
                if now is not None and now == last:
                    return now
                last = now
                time.sleep(0.1)
            return None

        pixels = steady()
        while pixels is not None and text is not None and readable_share(partial, text) < OCR_SHARE:
            again = steady()
            if again is None or again == pixels:
                break  # nothing more will be drawn: the shot stands as it is
            pixels = again
        if os.path.exists(partial):
            os.replace(partial, shot)


class LauncherTestCase(unittest.TestCase):
    session = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.session = Session().start()

    @classmethod
    def tearDownClass(cls):
        if cls.session:
            cls.session.stop()
        super().tearDownClass()

    def run_launcher(self, launcher, *args, **kwargs):
        return self.session.run(launcher, *args, **kwargs)


def basic_credentials(user, password):
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode("utf-8")).decode("ascii")
