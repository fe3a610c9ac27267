"""LF_LOG=1: one escaped line per event on standard error, never a secret, never a stall."""

import json
import os
import re
import socket
import tempfile
import unittest

from feed_server import FeedServer
from sidecar import Sidecar, read_response, send_request, wait_for

for var in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
    os.environ.pop(var, None)

TOKEN = "tok-SECRET-7f3a9c"
QUERY_SECRET = "apikey-SECRET-51d0"
PASSWORD = "pw-SECRET-c2e8"
WRONG_TOKEN = "wrong-SECRET-0b4e"
LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (request|feed|filter|describe|soap|ipc|log) ")

RSS = ('<?xml version="1.0"?><rss version="2.0"><channel><title>t</title>'
       '<item><title>One</title><guid>g1</guid>'
       '<enclosure url="magnet:?xt=urn:btih:1" type="application/x-bittorrent"/></item>'
       '</channel></rss>')


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Logged:
    """A program with LF_LOG set and its standard error in a file."""

    def __init__(self, name, log="1", env=None):
        self.file = tempfile.TemporaryFile()
        full_env = dict(env or {})
        if log is not None:
            full_env["LF_LOG"] = log
        self.sidecar = Sidecar(name, token=TOKEN, env=full_env, stderr=self.file)

    def finish(self, wait_for_text=None):
        """Ends the program; returns its standard error and what followed the port line."""
        if wait_for_text:
            wait_for(lambda: wait_for_text.encode() in self.read(), timeout=5)
        self.sidecar.proc.kill()
        self.sidecar.proc.wait()
        rest = self.sidecar.proc.stdout.read()
        self.sidecar.stop()
        text = self.read()
        self.file.close()
        return text, rest

    def read(self):
        self.file.seek(0)
        return self.file.read()


class Diagnostics(unittest.TestCase):
    def assert_clean(self, err):
        for secret in (TOKEN, QUERY_SECRET, PASSWORD, WRONG_TOKEN):
            self.assertNotIn(secret.encode(), err)
        for line in err.decode("utf-8").splitlines(keepends=True):
            self.assertLessEqual(len(line.encode()), 1024)
            self.assertRegex(line, LINE)

    def test_a_full_run_logs_every_kind_and_no_secret(self):
        with FeedServer() as server:
            good = server.add("/good.xml?%s=1" % QUERY_SECRET, RSS)
            broken = server.add("/broken.xml", "<html><body><p>Not found</body></html>", status=404)
            feeds = [
                {"url": good.replace("//", "//user:%s@" % PASSWORD),
                 "filter": "(unclosed\nFORGED line"},
                {"url": broken + "?passkey=" + QUERY_SECRET},
                {"url": "http://127.0.0.1:%d/gone?%s" % (closed_port(), QUERY_SECRET)},
            ]
            feed = Logged("lf_ext_sidecar")
            status, _, body = feed.sidecar.json("/poll", json.dumps({"feeds": feeds}))
            self.assertEqual((status, json.loads(body)["items"][0]["guid"]), (200, "g1"))
            self.assertEqual(feed.sidecar.json("/poll", "{}", token=WRONG_TOKEN)[0], 401)
            feed.sidecar.request("GET", "/health?token=" + QUERY_SECRET)
            err, rest = feed.finish(wait_for_text="GET /health")
        self.assertEqual(rest, b"")  # standard output holds the port line alone
        self.assert_clean(err)
        text = err.decode()
        base = "http://127.0.0.1:%d" % server.port
        self.assertRegex(text, r" request POST /poll 200 \d+\.\dms\n")
        self.assertRegex(text, r" request POST /poll 401 ")
        self.assertRegex(text, r" request GET /health 200 ")
        self.assertIn(' filter "(unclosed\\x0aFORGED line" not compiled: missing ): ', text)
        self.assertNotIn("\nFORGED", text)
        # The 404 is the event; its page, which does not parse, is not a second one.
        self.assertIn(" feed %s/broken.xml answered HTTP 404\n" % base, text)
        self.assertNotIn("/broken.xml not read", text)
        self.assertRegex(text, r" feed http://127.0.0.1:\d+/gone not fetched: .*[Cc]onnect")
        self.assertNotIn("/good.xml not", text)
        self.assertNotIn("/good.xml answered", text)

        cast = Logged("lf_cast_sidecar")
        ctl = "http://admin:%s@127.0.0.1:%d/ctl?key=%s" % (PASSWORD, closed_port(), QUERY_SECRET)
        self.assertEqual(cast.sidecar.json("/stop", json.dumps({"controlUrl": ctl}))[0], 502)
        err, _ = cast.finish(wait_for_text="request POST /stop")
        self.assert_clean(err)
        self.assertRegex(err.decode(), r" soap http://127.0.0.1:\d+/ctl failed: Stop request failed: ")

        with tempfile.TemporaryDirectory() as empty:
            dirs = {k: empty for k in ("XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP")}
            presence = Logged("lf_discord_sidecar", env=dirs)
            status, _, body = presence.sidecar.json("/set", '{"clientId":"123"}')
            err, _ = presence.finish(wait_for_text="request POST /set")
        self.assert_clean(err)
        if status == 502:  # unless a real client listens in /tmp, the last place searched
            self.assertIn(" ipc ", err.decode())

    def test_each_feed_gets_one_line_in_its_reports_words(self):
        # The line each report status gets, from the report's own members.
        words = {
            "ok": None,
            "not_modified": None,
            "http_error": "answered HTTP {httpStatus}",
            "not_a_feed": "is not a feed: {error}",
            "unreadable": "not read: {error}",
            "failed": "not fetched: {error}",
            "resting": "not fetched: {error}",
            "refused": "not fetched: {error}",
        }
        page = "<!DOCTYPE html><html><body><p>Please log in<br><input></body></html>"
        with FeedServer() as server, FeedServer() as busy:
            feeds = [
                server.add("/good", RSS, etag='"e"'),
                server.add("/login", page, headers={"Content-Type": "text/html"}),
                server.add("/forbidden", page, status=403, headers={"Content-Type": "text/html"}),
                server.add("/unavailable", page, status=503),
                server.add("/broken", "<rss><channel><item></channel></rss>"),
                busy.add("/limited", page, status=429, headers={"Retry-After": "120"}),
                "http://127.0.0.1:%d/gone" % closed_port(),
                "ftp://127.0.0.1/refused",
            ]
            run = Logged("lf_ext_sidecar")
            reports = []
            for _ in range(2):  # the second: not_modified and resting
                status, _, body = run.sidecar.json(
                    "/poll", json.dumps({"feeds": [{"url": u} for u in feeds], "report": True}))
                self.assertEqual(status, 200)
                reports += json.loads(body)["feeds"]
            wait_for(lambda: run.read().count(b" request POST /poll ") == 2, timeout=5)
            err, _ = run.finish()
        self.assert_clean(err)
        lines = err.decode().splitlines()
        self.assertEqual(sorted({r["status"] for r in reports}), sorted(words))
        for url in feeds:
            with self.subTest(url):
                said = [l.split(" feed %s " % url, 1)[1] for l in lines if " feed %s " % url in l]
                want = [words[r["status"]].format(**r) for r in reports
                        if r["url"] == url and words[r["status"]]]
                self.assertEqual(said, want)
        # The host's rest is an event of the host's, not of one feed.
        self.assertIn(" feed host 127.0.0.1:%d asked for 120 s of rest\n" % busy.port, err.decode())

    def test_nothing_is_written_unless_lf_log_is_1(self):
        for value in (None, "0", "", "true", "1 "):
            with self.subTest(LF_LOG=value):
                run = Logged("lf_ext_sidecar", log=value)
                bad = {"feeds": [{"url": "http://127.0.0.1:%d/x" % closed_port(), "filter": "("}]}
                self.assertEqual(run.sidecar.json("/poll", json.dumps(bad))[0], 200)
                err, rest = run.finish()
                self.assertEqual((err, rest), (b"", b""))

    def test_requests_complete_while_nobody_reads_standard_error(self):
        # The default Sidecar gives the program a pipe that is never read: a few thousand
        # request lines fill it many times over.
        with Sidecar("lf_ext_sidecar", token=TOKEN, env={"LF_LOG": "1"}) as sidecar:
            with sidecar.connect(timeout=10) as s:
                for _ in range(4000):
                    send_request(s, "GET", "/health")
                    self.assertEqual(read_response(s)[0], 200)
            failing = {"feeds": [{"url": "http://127.0.0.1:%d/x" % closed_port(), "filter": "("}
                                 for _ in range(50)]}
            status, _, body = sidecar.json("/poll", json.dumps(failing), timeout=10)
            self.assertEqual((status, json.loads(body)["checked"]), (200, 50))


if __name__ == "__main__":
    unittest.main()
