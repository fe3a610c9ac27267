"""Starts a built sidecar program and talks HTTP/1.1 to it, as the host application does."""

import fcntl
import os
import socket
import subprocess
import tempfile
import time

import openapi_check

HERE = os.path.dirname(os.path.abspath(__file__))
BIN_DIR = os.environ.get("LF_BIN_DIR", os.path.join(HERE, "../../build/bin"))
TEST_BIN_DIR = os.environ.get("LF_TEST_BIN_DIR", os.path.join(HERE, "../../build/tests"))


def binary(name):
    """The path of a built program; the tests' own programs live beside the test binaries."""
    path = os.path.join(BIN_DIR, name)
    return path if os.path.exists(path) else os.path.join(TEST_BIN_DIR, name)


class Sidecar:
    """A running program. Use as a context manager; the port line is read on start. Its
    standard error goes to a pipe that is never read, unless `stderr` names a file."""

    def __init__(self, name, token="test-token", env=None, unset_token=False, cmd_prefix=None,
                 stderr=subprocess.PIPE):
        full_env = dict(os.environ)
        full_env.pop("LF_EXT_TOKEN", None)
        if not unset_token and token is not None:
            full_env["LF_EXT_TOKEN"] = token
        full_env.update(env or {})
        args = list(cmd_prefix or []) + [binary(name)]
        self.proc = subprocess.Popen(args, env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=stderr)
        self.name = name
        self.token = token
        self.line = self.proc.stdout.readline()
        if not self.line.startswith(b"LF_SIDECAR_PORT="):
            err = self.proc.stderr.read() if self.proc.stderr and self.proc.poll() is not None else b""
            self.stop()
            raise RuntimeError("no port line from %s: %r %r" % (name, self.line, err))
        self.port = int(self.line[len(b"LF_SIDECAR_PORT="):].strip())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()

    def connect(self, timeout=30):
        return socket.create_connection(("127.0.0.1", self.port), timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=30):
        """One request on a new connection. Returns (status, headers, body)."""
        with self.connect(timeout) as s:
            send_request(s, method, path, body, headers)
            reply = read_response(s, method == "HEAD")
        # Every reply the tests see must be one that docs/openapi/<program>.yaml describes.
        openapi_check.check(self.name, method, path, *reply)
        return reply

    def json(self, path, body, token=None, timeout=30):
        """POST a JSON body with the program's token (or `token`)."""
        if isinstance(body, str):
            body = body.encode()
        headers = {"content-type": "application/json",
                   "x-lf-token": self.token if token is None else token}
        return self.request("POST", path, body=body, headers=headers, timeout=timeout)


def context_switches(pid, voluntary_only=False):
    """Context switches of every thread of process `pid` so far: a count of wake-ups. The
    voluntary ones alone count the times a thread went to sleep, which it can only do after
    it woke. A thread that ends meanwhile is passed over."""
    names = ("voluntary_ctxt_switches",) if voluntary_only else (
        "voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith(names))
        except OSError:
            pass
    return total


class CapturedLog:
    """A file for a program's standard error (pass it as `stderr`) that a test reads while the
    program still writes. The program shares the file's offset: a reader that seeks it makes
    the program's next line overwrite the log's start. So the program's writes append, and
    the reader reads by position, never moving the offset."""

    def __init__(self):
        self.file = tempfile.TemporaryFile()
        fd = self.file.fileno()
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_APPEND)

    def fileno(self):
        return self.file.fileno()

    def text(self):
        fd, parts, at = self.file.fileno(), [], 0
        while True:
            chunk = os.pread(fd, 1 << 16, at)
            if not chunk:
                return b"".join(parts).decode()
            parts.append(chunk)
            at += len(chunk)

    def close(self):
        self.file.close()


class NamespaceSidecar(Sidecar):
    """The cast program running inside a network namespace (a netns.Namespace); requests are
    made from inside it too."""

    def __init__(self, ns, **kw):
        self.ns = ns
        super().__init__("lf_cast_sidecar", cmd_prefix=["ip", "netns", "exec", ns.name], **kw)

    def connect(self, timeout=30):
        return self.ns.run(lambda: socket.create_connection(("127.0.0.1", self.port), timeout))


def send_request(sock, method, path, body=None, headers=None, version="HTTP/1.1"):
    headers = list((headers or {}).items() if isinstance(headers, dict) else headers or [])
    lines = ["%s %s %s" % (method, path, version), "Host: 127.0.0.1"]
    if body is not None and not any(k.lower() in ("content-length", "transfer-encoding")
                                    for k, _ in headers):
        headers.append(("Content-Length", str(len(body))))
    for k, v in headers:
        lines.append("%s: %s" % (k, v))
    data = ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")
    sock.sendall(data + (body or b""))


def read_response(sock, head_only=False):
    """Reads one response; returns (status, headers with lower-case names, body)."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the response head: %r" % buf)
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    if head_only:
        return status, hdrs, b""
    length = int(hdrs.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status, hdrs, rest[:length]


def wait_for(predicate, timeout=5.0, interval=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()
