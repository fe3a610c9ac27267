#!/usr/bin/env python3
"""Wake-ups of an idle program once its HTTP client has served a request.

The feed watcher and the cast program share one transfer thread per process for their outgoing
HTTP. Each program is started, left alone for IDLE seconds (default 10), then asked once to
fetch from a loopback server (the feed watcher a /poll of one feed, the cast program a /status
whose renderer answers 500), then left alone for IDLE seconds again. For both idle spans the
wake-ups (voluntary and involuntary context switches of all its threads, from /proc) are
counted: the span before any request is the floor, and the aim for the span after is the same,
none.

usage: bench/transfer_idle.py [BENCH_DIR] [BIN_DIR] [IDLE_SECONDS]
"""

import json
import os
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from feed_polls import http

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from sidecar import context_switches  # noqa: E402
TOKEN = "bench-token"
FEED = (b"<rss><channel><item><title>Idle</title><guid>g</guid>"
        b"<link>magnet:?xt=urn:btih:idle</link></item></channel></rss>")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        self.send_response(status)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.answer(200, FEED)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.answer(500, b"")


def idle_wakeups(pid, seconds):
    before = context_switches(pid)
    time.sleep(seconds)
    return context_switches(pid) - before


def main():
    bin_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "build-bench", "bin")
    idle = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    requests = {
        "lf_ext_sidecar": ("/poll", {"feeds": [{"url": base + "/feed"}]}),
        "lf_cast_sidecar": ("/status", {"controlUrl": base + "/AVTransport/control"}),
    }
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(LF_EXT_TOKEN=TOKEN, XDG_RUNTIME_DIR=tempfile.gettempdir())
    print("wake-ups of an idle program over %.0f s, before any request and after one" % idle)
    for name, (path, body) in requests.items():
        program = os.path.join(bin_dir, name)
        if not os.path.exists(program):
            raise SystemExit("no %s: build it first" % program)
        proc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
        try:
            port = int(proc.stdout.readline().split(b"=")[1])
            time.sleep(1)  # past start-up
            floor = idle_wakeups(proc.pid, idle)
            status, _ = http(port, "POST", path, json.dumps(body).encode(),
                             {"Content-Type": "application/json", "X-LF-Token": TOKEN})
            time.sleep(1)  # past the request's own work
            after = idle_wakeups(proc.pid, idle)
        finally:
            proc.kill()
            proc.wait()
        print("  %-18s before any request: %3d; after %s (%d): %3d" % (name, floor, path, status,
                                                                        after))
    server.shutdown()


if __name__ == "__main__":
    main()
