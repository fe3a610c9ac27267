#!/usr/bin/env python3
"""How one POST /poll of lf_ext_sidecar spreads its fetches over the feeds' hosts.

1. 20 feeds that each answer after 0.5 s, five on each of four hosts (127.0.0.2 to
   127.0.0.5): the wall time of the poll. Fetched one after another it is 20 x 0.5 s; the
   floor, with the per-host bound, is (feeds per host / per-host bound) x 0.5 s.
2. 12 feeds that each answer after 1 s, all on one host: the most requests that host sees at
   once, and the wall time.

Every reply is checked: all items, in the order of the feeds.

usage: bench/feed_fanout.py [BENCH_DIR] [BIN_DIR]
"""

import contextlib
import json
import os
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from feed_polls import http

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "bench-token"


def magnet_feed(name):
    """The feed at /name: one item with a magnet link."""
    return ("application/rss+xml",
            ('<rss><channel><item><title>%s</title><guid>%s</guid>'
             '<link>magnet:?xt=urn:btih:%s</link></item></channel></rss>'
             % (name, name, name)).encode())


class Host:
    """A slow server on one loopback address, counting the requests it serves at once. Each
    request for /name waits `delay` seconds (or delay(name)) and gets answer(name): a content
    type and a body."""

    def __init__(self, address, delay, answer=magnet_feed):
        self.active = 0
        self.most = 0
        self.served = 0
        self.lock = threading.Lock()
        host = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Head and body go out in two writes: without this, a kept-alive connection waits
            # for the client's delayed ACK (40 ms) before each body, as real servers do not.
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def do_GET(self):
                name = self.path.strip("/")
                with host.lock:
                    host.active += 1
                    host.most = max(host.most, host.active)
                    host.served += 1
                time.sleep(delay(name) if callable(delay) else delay)
                with host.lock:
                    host.active -= 1
                content_type, body = answer(name)
                self.send_response(200)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = ThreadingHTTPServer((address, 0), Handler)
        self.httpd.daemon_threads = True
        self.address = address
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def url(self, name):
        return "http://%s:%d/%s" % (self.address, self.httpd.server_address[1], name)


@contextlib.contextmanager
def running_program(bin_dir):
    """lf_ext_sidecar from BIN_DIR, started with the bench token; yields its port."""
    program = os.path.join(bin_dir, "lf_ext_sidecar")
    if not os.path.exists(program):
        raise SystemExit("no %s: build it first" % program)
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["LF_EXT_TOKEN"] = TOKEN
    proc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        yield int(proc.stdout.readline().split(b"=")[1])
    finally:
        proc.kill()
        proc.wait()


def post_poll(port, feeds):
    """POST /poll with `feeds`: URLs, or feed entries."""
    entries = [{"url": f} if isinstance(f, str) else f for f in feeds]
    body = json.dumps({"feeds": entries}).encode()
    status, reply = http(port, "POST", "/poll", body,
                         {"Content-Type": "application/json", "X-LF-Token": TOKEN}, timeout=300)
    assert status == 200, reply
    return json.loads(reply)


def timed_poll(port, feeds):
    t0 = time.monotonic()
    reply = post_poll(port, feeds)
    elapsed = time.monotonic() - t0
    names = [u.rsplit("/", 1)[1] for u in feeds]
    got = [i["title"] for i in reply["items"]]
    if got != names or reply["checked"] != len(feeds):
        raise SystemExit("wrong reply: %r" % reply)
    return elapsed


def main():
    bin_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "build-bench", "bin")
    with running_program(bin_dir) as port:
        hosts = [Host("127.0.0.%d" % n, 0.5) for n in range(2, 6)]
        feeds = [hosts[i % 4].url("f%02d" % i) for i in range(20)]
        elapsed = timed_poll(port, feeds)
        print("20 feeds of 0.5 s over 4 hosts: /poll took %.2f s (one after another: 10.0 s); "
              "most at once per host: %s" % (elapsed, [h.most for h in hosts]))

        one = Host("127.0.0.2", 1.0)
        feeds = [one.url("g%02d" % i) for i in range(12)]
        elapsed = timed_poll(port, feeds)
        print("12 feeds of 1 s on one host: /poll took %.2f s; most requests at once: %d"
              % (elapsed, one.most))


if __name__ == "__main__":
    main()
