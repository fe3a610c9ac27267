#!/usr/bin/env python3
"""Peak resident memory of lf_ext_sidecar through one POST /poll of one large feed.

Each case starts a fresh program, reads its idle resident size, polls once (no seen list, no
filter: every item is returned) and reads the kernel's high-water mark of the process. The
cases: a plain feed of 600,000 short items (53 MiB) and the 10,000-item indexer feed of
bench/feed_bench.cpp (torznab-10000). Beside each: the aim (3x the body + 16 MiB) and the
floor, the same bytes read by Expat alone with empty handlers (pyexpat in this process, the
body held whole, as the program must hold what it fetched).

Then what .torrent files leave behind: two polls, each of one feed ("torrentFiles": true) of
ten items linking to files of just under 8 MiB whose names are spaces, so that each magnet is
some 24 MiB once percent-encoded (the most a file can give). After each poll the resident
size is read (the magnets that polls remember stay; the rest is given back), and the peak at
the end; beside them, the idle size.

usage: bench/feed_memory.py [BENCH_DIR] [BIN_DIR]
"""

import json
import os
import socket
import subprocess
import sys
import threading
import xml.parsers.expat
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "bench-token"
MIB = 1 << 20


def plain_feed(items):
    parts = ['<?xml version="1.0" encoding="UTF-8"?>\n<rss version="2.0"><channel>'
             "<title>Big</title>\n"]
    for i in range(items):
        parts.append("<item><title>Item %d</title><guid>%d</guid>"
                     "<link>magnet:?xt=urn:btih:%d</link></item>\n" % (i, i, i))
    parts.append("</channel></rss>\n")
    return "".join(parts).encode()


def torznab_feed(items):
    """The indexer feed of bench/feed_bench.cpp (make_feed), byte for byte."""
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n'
           '<rss version="1.0" xmlns:atom="http://www.w3.org/2005/Atom" '
           'xmlns:torznab="http://torznab.com/schemas/2015/feed">\n<channel>\n'
           "  <title>Indexer</title>\n  <description>Search results</description>\n"]
    shows = ["Series Title", "\u9032\u6483\u306e\u5de8", "Caf\u00e9 Histoire", "Another Show"]
    for i in range(items):
        n = str(i)
        h = str(1000000007 * (i + 1))
        title = "%s S0%dE%d 720p WEB h264-GRP%s" % (shows[i % 4], i % 9 + 1, i % 20 + 10, n)
        out.append("  <item>\n    <title>" + title + "</title>\n")
        out.append("    <guid>https://indexer.example.org/details/" + n + "</guid>\n")
        out.append("    <link>https://indexer.example.org/dl/" + n +
                   ".torrent?apikey=abc&amp;x=1</link>\n")
        out.append("    <comments>https://indexer.example.org/details/" + n +
                   "#comments</comments>\n")
        out.append("    <pubDate>Mon, 15 Dec 2026 10:00:00 +0000</pubDate>\n")
        out.append("    <size>1468006400</size>\n")
        out.append("    <description><![CDATA[" + title + " <b>release</b>]]></description>\n")
        out.append('    <enclosure url="https://indexer.example.org/dl/' + n +
                   '.torrent" length="1468006400" type="application/x-bittorrent" />\n')
        out.append("    <category>5000</category>\n    <category>5040</category>\n")
        out.append('    <torznab:attr name="category" value="5040" />\n')
        out.append('    <torznab:attr name="seeders" value="%d" />\n' % (i % 300))
        out.append('    <torznab:attr name="peers" value="%d" />\n' % (i % 500))
        out.append('    <torznab:attr name="infohash" value="' + h + '" />\n')
        out.append('    <torznab:attr name="magneturl" value="magnet:?xt=urn:btih:' + h +
                   "&amp;dn=" + n + '&amp;tr=udp%3A%2F%2Ftracker.example.org%3A1337" />\n')
        out.append('    <torznab:attr name="downloadvolumefactor" value="1" />\n')
        out.append('    <torznab:attr name="uploadvolumefactor" value="1" />\n')
        out.append("  </item>\n")
    out.append("</channel>\n</rss>\n")
    return "".join(out).encode()


def status_kib(pid, field):
    with open("/proc/%s/status" % pid) as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])
    return 0


def expat_floor_mib(body):
    """Peak growth of this process while Expat reads the body with empty handlers."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("self", "VmRSS:")
    p = xml.parsers.expat.ParserCreate("UTF-8", "\x01")
    p.StartElementHandler = lambda name, attrs: None
    p.CharacterDataHandler = lambda data: None
    step = 4 * MIB
    for at in range(0, len(body), step):
        p.Parse(body[at:at + step], at + step >= len(body))
    return (status_kib("self", "VmHWM:") - before) / 1024


def serve(body):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "application/rss+xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    return httpd


def torrent_files(count, prefix):
    """`count` .torrent files of just under 8 MiB, each with a name of spaces."""
    files = {}
    for n in range(count):
        name = ("%s%d" % (prefix, n)).encode() + b" " * ((8 << 20) - 300)
        info = (b"d6:lengthi3e4:name%d:%s12:piece lengthi16384e6:pieces20:%se"
                % (len(name), name, b"p" * 20))
        files["/%s%d.torrent" % (prefix, n)] = b"d4:info" + info + b"e"
    return files


def torrent_polls(program):
    """Resident MiB when idle, after each of two polls of ten large files, and the peak."""
    files = {}
    for prefix in ("a", "b"):
        files.update(torrent_files(10, prefix))

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            body = files.get(self.path)
            if body is None:  # a feed: /a or /b
                items = "".join('<item><title>%s</title><enclosure url="%s"/></item>'
                                % (p, base + p) for p in sorted(files) if p[1] == self.path[1])
                body = ("<rss><channel>%s</channel></rss>" % items).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    httpd.daemon_threads = True
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % httpd.server_address[1]
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["LF_EXT_TOKEN"] = TOKEN
    proc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        port = int(proc.stdout.readline().split(b"=")[1])
        sizes = [status_kib(proc.pid, "VmRSS:") / 1024]
        for feed in ("/a", "/b"):
            reply = post_poll(port, {"feeds": [{"url": base + feed, "torrentFiles": True}]})
            items = json.loads(reply.partition(b"\r\n\r\n")[2])["items"]
            if len(items) != 10 or any(len(i["magnet"]) < 20 << 20 for i in items):
                raise SystemExit("wrong reply for %s: %d items" % (feed, len(items)))
            del reply, items
            sizes.append(status_kib(proc.pid, "VmRSS:") / 1024)
        sizes.append(status_kib(proc.pid, "VmHWM:") / 1024)
        return sizes
    finally:
        proc.kill()
        proc.wait()
        httpd.shutdown()
        httpd.server_close()


def post_poll(port, request):
    """The whole answer of a POST /poll with `request` (a dict), head and body."""
    body = json.dumps(request).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
        s.sendall(("POST /poll HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                   "Content-Type: application/json\r\nX-LF-Token: %s\r\n"
                   "Content-Length: %d\r\n\r\n" % (TOKEN, len(body))).encode() + body)
        chunks = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                return b"".join(chunks)
            chunks.append(chunk)


def one_poll(program, url):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env["LF_EXT_TOKEN"] = TOKEN
    proc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    try:
        port = int(proc.stdout.readline().split(b"=")[1])
        idle = status_kib(proc.pid, "VmRSS:") / 1024
        body = json.dumps({"feeds": [{"url": url}]}).encode()
        with socket.create_connection(("127.0.0.1", port), timeout=300) as s:
            s.sendall(("POST /poll HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                       "Content-Type: application/json\r\nX-LF-Token: %s\r\n"
                       "Content-Length: %d\r\n\r\n" % (TOKEN, len(body))).encode() + body)
            received = 0
            while True:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                received += len(chunk)
        peak = status_kib(proc.pid, "VmHWM:") / 1024
        return idle, peak, received / MIB
    finally:
        proc.kill()
        proc.wait()


def main():
    bin_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "build-bench", "bin")
    program = os.path.join(bin_dir, "lf_ext_sidecar")
    if not os.path.exists(program):
        raise SystemExit("no %s: build it first" % program)
    for name, body in (("plain-600000", plain_feed(600000)), ("torznab-10000", torznab_feed(10000))):
        floor = expat_floor_mib(body)
        httpd = serve(body)
        url = "http://127.0.0.1:%d/feed" % httpd.server_address[1]
        idle, peak, reply = one_poll(program, url)
        httpd.shutdown()
        httpd.server_close()
        size = len(body) / MIB
        print("%-14s body %5.1f MiB, reply %5.1f MiB: peak %6.1f MiB (idle %.1f) = %.1fx body; "
              "aim 3x + 16 = %.1f; Expat floor: body + %.1f MiB"
              % (name, size, reply, peak, idle, peak / size, 3 * size + 16, floor))
        del body
    idle, first, second, peak = torrent_polls(program)
    print("ten files of 8 MiB names, twice: resident %.1f MiB after one poll, %.1f MiB after "
          "two (idle %.1f); peak %.1f MiB" % (first, second, idle, peak))


if __name__ == "__main__":
    main()
