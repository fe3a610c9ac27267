#!/usr/bin/env python3
"""100 concurrent POST /poll on lf_ext_sidecar against a feed server that answers slowly.

While the polls wait on the feed server, GET /health is timed (p50, p99, max) and the
program's thread count is sampled; the same health figures with no polls running are the
baseline of the same run. The polls must all succeed, and the thread count must not grow
with the number of polls (one transfer thread serves every fetch).

usage: bench/feed_polls.py [BENCH_DIR] [BIN_DIR] [POLLS] [DELAY_SECONDS]
"""

import json
import os
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "bench-token"
FEED = (b'<rss><channel><item><title>Slow</title><guid>g</guid>'
        b'<link>magnet:?xt=urn:btih:slow</link></item></channel></rss>')


class SlowHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    delay = 5.0

    def log_message(self, *args):
        pass

    def do_GET(self):
        time.sleep(self.delay)
        self.send_response(200)
        self.send_header("Content-Type", "application/rss+xml")
        self.send_header("Content-Length", str(len(FEED)))
        self.end_headers()
        self.wfile.write(FEED)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 512


def http(port, method, path, body=None, headers=None, timeout=120):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        head = ["%s %s HTTP/1.1" % (method, path), "Host: 127.0.0.1", "Connection: close"]
        for k, v in (headers or {}).items():
            head.append("%s: %s" % (k, v))
        if body is not None:
            head.append("Content-Length: %d" % len(body))
        s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + (body or b""))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return int(head.split()[1]), rest


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def health_latencies(port, count):
    out = []
    for _ in range(count):
        t0 = time.perf_counter()
        status, body = http(port, "GET", "/health")
        out.append(time.perf_counter() - t0)
        assert status == 200 and body == b"ok", (status, body)
    out.sort()
    return out


def summary(lat):
    pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] * 1000  # noqa: E731
    return "p50 %.2f ms  p99 %.2f ms  max %.2f ms  (n=%d)" % (pick(0.5), pick(0.99),
                                                             lat[-1] * 1000, len(lat))


def main():
    bin_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "build-bench", "bin")
    polls = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    SlowHandler.delay = float(sys.argv[4]) if len(sys.argv) > 4 else 5.0
    program = os.path.join(bin_dir, "lf_ext_sidecar")
    if not os.path.exists(program):
        raise SystemExit("no %s: build it first" % program)

    server = Server(("127.0.0.1", 0), SlowHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    feed_url = "http://127.0.0.1:%d/feed" % server.server_address[1]

    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["LF_EXT_TOKEN"] = TOKEN
    proc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        port = int(proc.stdout.readline().split(b"=")[1])
        baseline = health_latencies(port, 300)
        idle_threads = threads_of(proc.pid)

        body = json.dumps({"feeds": [{"url": feed_url}]}).encode()
        headers = {"content-type": "application/json", "x-lf-token": TOKEN}
        results = []
        lock = threading.Lock()

        def one_poll():
            status, reply = http(port, "POST", "/poll", body, headers)
            with lock:
                results.append((status, reply))

        t0 = time.monotonic()
        workers = [threading.Thread(target=one_poll) for _ in range(polls)]
        for w in workers:
            w.start()
        time.sleep(0.5)
        busy_threads = threads_of(proc.pid)
        loaded = health_latencies(port, 300)
        busy_threads = max(busy_threads, threads_of(proc.pid))
        for w in workers:
            w.join()
        elapsed = time.monotonic() - t0
        ok = sum(1 for s, r in results
                 if s == 200 and json.loads(r)["items"] and json.loads(r)["checked"] == 1)

        print("feed server delay %.1f s, %d concurrent polls: %d answered with the item in %.1f s"
              % (SlowHandler.delay, polls, ok, elapsed))
        print("GET /health, no polls running:   " + summary(baseline))
        print("GET /health, %3d polls waiting:  " % polls + summary(loaded))
        print("threads: idle %d, with %d polls waiting %d, after %d"
              % (idle_threads, polls, busy_threads, threads_of(proc.pid)))
        if ok != polls:
            raise SystemExit("some polls failed")
    finally:
        proc.kill()
        proc.wait()
        server.shutdown()


if __name__ == "__main__":
    main()
