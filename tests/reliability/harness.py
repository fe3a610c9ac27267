"""What the reliability cases share: the three programs, a cheap gated request for each, and
readings of a running process from /proc. The end-to-end helpers are reused as they are."""

import os
import resource
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from sidecar import Sidecar, read_response, send_request, wait_for  # noqa: E402,F401

# The feed watcher must reach our loopback peers directly.
for _var in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
    os.environ.pop(_var, None)

TOKEN = "reliability-token"
PROGRAMS = ("lf_ext_sidecar", "lf_cast_sidecar", "lf_discord_sidecar")

# Per program, a gated request that a wrong token turns away before any work:
# (method, path, JSON body or None, status, body of the refusal).
GATED = {
    "lf_ext_sidecar": ("POST", "/poll", b'{"feeds":[]}', 401, b""),
    "lf_cast_sidecar": ("POST", "/discover", None, 401, b"bad token"),
    "lf_discord_sidecar": ("POST", "/clear", None, 401, b"bad token"),
}

# A case opens hundreds of sockets of its own at once.
_soft, _hard = resource.getrlimit(resource.RLIMIT_NOFILE)
if _soft != resource.RLIM_INFINITY and (_hard == resource.RLIM_INFINITY or _soft < _hard):
    resource.setrlimit(resource.RLIMIT_NOFILE, (_hard, _hard))


def gated_headers(name, token="wrong"):
    method, path, body, _, _ = GATED[name]
    headers = {"x-lf-token": token}
    if body is not None:
        headers["content-type"] = "application/json"
    return method, path, body, headers


def health(sidecar, timeout=10):
    """GET /health on a fresh connection: (status, body), or raises on a failure."""
    status, _, body = sidecar.request("GET", "/health", timeout=timeout)
    return status, body


def assert_serving(test, sidecar, timeout=10):
    """The process is alive and a fresh GET /health is answered "ok"."""
    test.assertIsNone(sidecar.proc.poll(), "the program ended (status %s)" % sidecar.proc.poll())
    test.assertEqual(health(sidecar, timeout), (200, b"ok"))


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    # After the command name: state is field 3, utime 14 and stime 15 (1-based).
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_field(pid, name):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise KeyError(name)


def rss_kib(pid):
    return status_field(pid, "VmRSS")


def thread_count(pid):
    return status_field(pid, "Threads")


def open_fds(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def percentile(samples, p):
    ordered = sorted(samples)
    if not ordered:
        return float("nan")
    k = min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[k]


def figure(text):
    """Figures a reader of the run wants to see, on stderr beside unittest's own lines."""
    sys.stderr.write("  figure: %s\n" % text)
    sys.stderr.flush()


def read_until_closed(sock, limit=8 << 20, timeout=10.0):
    """Everything the peer sends until it closes (or the time is up, or `limit` bytes)."""
    deadline = time.monotonic() + timeout
    data = b""
    while len(data) < limit:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("peer neither answered nor closed: %r" % data[:200])
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        data += chunk
    return data


def connect(port, timeout=10):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)
