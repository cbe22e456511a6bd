"""Recording webhook servers on 127.0.0.1 and asyncio helpers for the notifier tests (their
fixtures are in conftest.py). Run as a script, it is the server of ChildWebhookServer."""

import asyncio
import json
import logging
import logging.handlers
import pickle
import socket
import struct
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOGGER_NAME = "velmar_server.notifier"
DELIVERY_FAILED = "Notifier delivery failed for %s"
SCHEDULING_FAILED = "Notifier scheduling failed for %s"
EMAIL_NOTICE = "Email notifier configured for %s: %s"


@dataclass
class Route:
    status: int = 200
    delay: float = 0.0  # seconds before answering
    hold: bool = False  # answer only when the server is released


@dataclass
class Hit:
    path: str
    body: bytes
    headers: dict
    begin: int  # position in the server's event sequence
    end: int = -1

    def json(self):
        return json.loads(self.body, object_pairs_hook=list)


@dataclass
class _State:
    routes: dict = field(default_factory=dict)
    hits: list = field(default_factory=list)
    seq: int = 0
    cond: threading.Condition = field(default_factory=threading.Condition)
    release: threading.Event = field(default_factory=threading.Event)


class _Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        state = self.server.state
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        route = state.routes.get(self.path.split("?")[0], Route())
        with state.cond:
            hit = Hit(self.path, body, dict(self.headers), state.seq)
            state.seq += 1
            state.hits.append(hit)
            state.cond.notify_all()
        if route.hold:
            state.release.wait(30)
        elif route.delay:
            time.sleep(route.delay)
        with state.cond:
            hit.end = state.seq
            state.seq += 1
        self.send_response(route.status)
        self.send_header("Content-Length", "0")
        self.end_headers()


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256


class WebhookServer:
    """Records every POST; each path may answer late, hold, or with another status."""

    def __init__(self):
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.state = self.state = _State()
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self._thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def route(self, path, **kw):
        self.state.routes[path] = Route(**kw)
        return self.url(path)

    @property
    def hits(self):
        with self.state.cond:
            return list(self.state.hits)

    def paths(self):
        return [h.path for h in self.hits]

    def wait_for(self, n, timeout=10.0):
        with self.state.cond:
            self.state.cond.wait_for(lambda: len(self.state.hits) >= n, timeout)
            return len(self.state.hits)

    def release(self):
        """Lets held requests answer."""
        self.state.release.set()

    def close(self):
        self.release()
        self._server.shutdown()
        self._server.server_close()


class ChildWebhookServer:
    """The same server in a child process, as a real webhook is: its threads then
    take no share of the test interpreter's lock, and it runs on another core."""

    def __init__(self):
        self._proc = subprocess.Popen(
            [sys.executable, __file__], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1
        )
        self.port = self._ask("port")

    def _ask(self, *command):
        self._proc.stdin.write(json.dumps(command) + "\n")
        self._proc.stdin.flush()
        return json.loads(self._proc.stdout.readline())

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def route(self, path, **kw):
        self._ask("route", path, kw)
        return self.url(path)

    @property
    def hits(self):
        return [
            Hit(h["path"], h["body"].encode("latin-1"), h["headers"], h["begin"], h["end"]) for h in self._ask("hits")
        ]

    def paths(self):
        return [h.path for h in self.hits]

    def release(self):
        self._ask("release")

    def close(self):
        self._ask("quit")
        self._proc.stdin.close()
        self._proc.wait(10)


class DrippingServer:
    """Reads each request, then answers one byte per ``period`` seconds, from ``answer``, for as long as
    the connection lasts: an endpoint that never trips a per-read timeout. ``answer`` may stop short
    of a whole response (then the server goes quiet and keeps the connection open). With ``tls`` (a
    server-side SSLContext) it speaks HTTPS, one TLS record per byte."""

    def __init__(
        self,
        answer=b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 100000,
        period=0.5,
        first_delay=0.0,
        tls=None,
    ):
        self.answer, self.period, self.first_delay, self.tls = answer, period, first_delay, tls
        self._listener = socket.create_server(("127.0.0.1", 0), backlog=64)
        self.port = self._listener.getsockname()[1]
        self._stop = threading.Event()
        self.connections = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path="/drip"):
        return "%s://127.0.0.1:%d%s" % ("https" if self.tls else "http", self.port, path)

    def _accept(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._drip, args=(conn,), daemon=True).start()

    def _drip(self, conn):
        with conn:
            conn.settimeout(30)
            try:
                if self.tls:
                    conn = self.tls.wrap_socket(conn, server_side=True)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    data += chunk
                if self._stop.wait(self.first_delay):
                    return
                for i in range(len(self.answer)):
                    conn.sendall(self.answer[i : i + 1])
                    if self._stop.wait(self.period):
                        return
                self._stop.wait(60)  # all sent: stay open and silent
            except OSError:
                return

    def close(self):
        self._stop.set()
        self._listener.close()


class LogReceiver:
    """The far end of a host's ``logging.handlers.SocketHandler``: keeps the message of every record
    it is sent, and counts connections and the ones that ended."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self.connections = self.ended = 0
        self._messages = []
        self._cond = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                return
            with self._cond:
                self.connections += 1
            threading.Thread(target=self._read, args=(conn,), daemon=True).start()

    def _read(self, conn):
        with conn, conn.makefile("rb") as f:
            while True:
                head = f.read(4)
                if len(head) < 4:
                    break
                record = pickle.loads(f.read(struct.unpack(">L", head)[0]))
                with self._cond:
                    self._messages.append(record["msg"])
                    self._cond.notify_all()
        with self._cond:
            self.ended += 1
            self._cond.notify_all()

    def wait_for(self, msg, timeout=10.0):
        """True once a record of message ``msg`` (its arguments merged) arrived."""
        with self._cond:
            return self._cond.wait_for(lambda: msg in self._messages, timeout)

    def handler(self):
        return logging.handlers.SocketHandler("127.0.0.1", self.port)

    def close(self):
        self._listener.close()


def tls_server_context(directory):
    """A server-side SSLContext with a fresh self-signed certificate for 127.0.0.1, and the
    certificate's path (for REQUESTS_CA_BUNDLE); None when no openssl command is at hand."""
    import shutil
    import ssl

    if shutil.which("openssl") is None:
        return None
    cert, key = directory / "cert.pem", directory / "key.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1"]
        + ["-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
        check=True,
        capture_output=True,
    )
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context, str(cert)


def client_sockets_to(port):
    """Inodes of the TCP sockets of this machine connected to ``port`` on their far end."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if int(cols[2].rsplit(":", 1)[1], 16) == port:
                inodes.add(cols[9])
    return inodes


def _serve_commands():
    server = WebhookServer()
    for line in sys.stdin:
        command, *args = json.loads(line)
        answer = None
        if command == "port":
            answer = server.port
        elif command == "route":
            server.route(args[0], **args[1])
        elif command == "hits":
            answer = [
                {"path": h.path, "body": h.body.decode("latin-1"), "headers": h.headers, "begin": h.begin, "end": h.end}
                for h in server.hits
            ]
        elif command == "release":
            server.release()
        print(json.dumps(answer), flush=True)
        if command == "quit":
            break
    server.close()


def closed_port_url(path="/hook"):
    """An address on 127.0.0.1 where nothing listens: connecting is refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return "http://127.0.0.1:%d%s" % (port, path)


async def drain(timeout=15.0):
    """Wait for every task but the current one; return them, all finished."""
    me = asyncio.current_task()
    pending = asyncio.all_tasks() - {me}
    if not pending:
        return set()
    done, still = await asyncio.wait(pending, timeout=timeout)
    assert not still, "tasks still pending: %r" % still
    return done


def assert_ended_normally(tasks):
    for t in tasks:
        assert not t.cancelled(), t
        assert t.exception() is None, t
        assert t.result() is None


def notifier_records(caplog):
    return [r for r in caplog.records if r.name == LOGGER_NAME]


def summary(caplog):
    """(level, message format, args) of each notifier record."""
    return [(r.levelname, r.msg, r.args) for r in notifier_records(caplog)]


def body(payload):
    """What a JSON body decodes to, keys in order (see Hit.json)."""
    return json.loads(json.dumps(payload), object_pairs_hook=list)


async def max_loop_lag(until, period=0.005):
    """Largest delay of the loop in waking a sleeper, while ``until`` is not done."""
    loop = asyncio.get_running_loop()
    worst = 0.0
    while not until.done():
        t = loop.time()
        await asyncio.sleep(period)
        worst = max(worst, loop.time() - t - period)
    return worst


if __name__ == "__main__":
    _serve_commands()
