"""Soak: a minute of wrk at 256 connections on GET /health and, at the same time, on a cheap
gated request with a wrong token, for all three programs at once (six wrk runs in one
window). No socket errors, no status but the expected one, and resident memory and thread
count the same after the minute as before it."""

import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import GATED, PROGRAMS, Sidecar, TOKEN, figure, rss_kib, thread_count

CONNECTIONS = 256
SECONDS = 60
WARM_UP_ROUNDS = 5
WARM_UP_SECONDS = 2
TOLERANCE = 0.10
# A loaded two-core machine can hold a request back well beyond wrk's default 2 s.
REQUEST_TIMEOUT = "10s"

SCRIPT = """
wrk.method = %(method)s
wrk.path = %(path)s
wrk.headers["Host"] = "127.0.0.1"
%(extra)s
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) expected, unexpected = 0, 0 end
function response(status, headers, body)
  if status == %(status)d then expected = expected + 1 else unexpected = unexpected + 1 end
end
function done(summary, latency, requests)
  local ok, bad = 0, 0
  for _, t in ipairs(threads) do ok = ok + t:get("expected"); bad = bad + t:get("unexpected") end
  local e = summary.errors
  io.write(string.format('SOAK {"requests":%%d,"expected":%%d,"unexpected":%%d,"connect":%%d,' ..
    '"read":%%d,"write":%%d,"timeout":%%d,"p99_ms":%%.2f}\\n', summary.requests, ok, bad,
    e.connect, e.read, e.write, e.timeout, latency:percentile(99) / 1000))
end
"""


def lua_string(text):
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def script(method, path, body, headers, status):
    extra = "".join('wrk.headers[%s] = %s\n' % (lua_string(k), lua_string(v))
                    for k, v in headers.items())
    if body is not None:
        extra += "wrk.body = %s\n" % lua_string(body.decode())
    return SCRIPT % {"method": lua_string(method), "path": lua_string(path), "extra": extra,
                     "status": status}


class Soak(unittest.TestCase):
    def setUp(self):
        if shutil.which("wrk") is None:
            self.fail("wrk is missing: scripts/install-deps test installs it")
        self.dir = tempfile.mkdtemp(prefix="lfsoak")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.sidecars = {}
        for name in PROGRAMS:
            self.sidecars[name] = Sidecar(name, token=TOKEN)
            self.addCleanup(self.sidecars[name].stop)
        self.scripts = []  # (program, route label, script path)
        for name in PROGRAMS:
            method, path, body, status, _ = GATED[name]
            headers = {"x-lf-token": "wrong"}
            if body is not None:
                headers["Content-Type"] = "application/json"
            for label, text in (("GET /health", script("GET", "/health", None, {}, 200)),
                                ("%s %s" % (method, path),
                                 script(method, path, body, headers, status))):
                file = os.path.join(self.dir, "%d.lua" % len(self.scripts))
                with open(file, "w") as f:
                    f.write(text)
                self.scripts.append((name, label, file))

    def run_wrk(self, seconds):
        """All six runs at once; their summaries by (program, route)."""
        runs = []
        for name, label, file in self.scripts:
            url = "http://127.0.0.1:%d/" % self.sidecars[name].port
            args = ["wrk", "-t1", "-c%d" % CONNECTIONS, "-d%ds" % seconds, "--timeout",
                    REQUEST_TIMEOUT, "-s", file, url]
            runs.append((name, label, subprocess.Popen(args, stdout=subprocess.PIPE,
                                                       stderr=subprocess.STDOUT)))
        results = {}
        for name, label, proc in runs:
            out, _ = proc.communicate(timeout=seconds + 60)
            line = [ln for ln in out.decode().splitlines() if ln.startswith("SOAK ")]
            self.assertTrue(line, out.decode())
            results[(name, label)] = json.loads(line[0][5:])
        return results

    def readings(self):
        return {name: (rss_kib(s.proc.pid), thread_count(s.proc.pid))
                for name, s in self.sidecars.items()}

    def test_a_minute_at_256_connections(self):
        idle = self.readings()
        # The first bursts size the runtime's pools and the reactor's descriptor records. After
        # that the allocator's free pages still wander by up to a megabyte from one burst to
        # the next, with no trend, so "before" is the highest level seen over a few rounds of
        # the same load. A leak of even a few bytes a request shows far above it after the
        # minute's hundreds of thousands of requests.
        rounds = []
        for _ in range(WARM_UP_ROUNDS):
            self.run_wrk(WARM_UP_SECONDS)
            time.sleep(1)
            rounds.append(self.readings())
        before = {name: (max(r[name][0] for r in rounds), rounds[-1][name][1])
                  for name in PROGRAMS}
        figure("resident KiB after each warm-up round: %s" % ", ".join(
            "%s %s" % (name, [r[name][0] for r in rounds]) for name in PROGRAMS))
        results = self.run_wrk(SECONDS)
        time.sleep(1)
        after = self.readings()

        for (name, label), r in sorted(results.items()):
            figure("%s %s: %d requests in %d s, p99 %.1f ms, errors connect %d read %d write %d "
                   "timeout %d, unexpected statuses %d" % (
                       name, label, r["requests"], SECONDS, r["p99_ms"], r["connect"], r["read"],
                       r["write"], r["timeout"], r["unexpected"]))
            with self.subTest(program=name, route=label):
                self.assertGreater(r["requests"], 0)
                self.assertEqual([r[k] for k in ("connect", "read", "write", "timeout",
                                                 "unexpected")], [0] * 5)
                self.assertEqual(r["expected"], r["requests"])
        for name in PROGRAMS:
            figure("%s: resident %d KiB idle, %d KiB before the minute, %d KiB after; threads "
                   "%d, %d, %d" % (name, idle[name][0], before[name][0], after[name][0],
                                   idle[name][1], before[name][1], after[name][1]))
            with self.subTest(program=name):
                self.assertIsNone(self.sidecars[name].proc.poll())
                rss_before, rss_after = before[name][0], after[name][0]
                self.assertLessEqual(rss_after - rss_before, TOLERANCE * rss_before,
                                     "resident KiB: %d before, %d after" % (rss_before, rss_after))
                threads_before, threads_after = before[name][1], after[name][1]
                self.assertLessEqual(abs(threads_after - threads_before),
                                     TOLERANCE * threads_before,
                                     "threads: %d before, %d after" % (threads_before,
                                                                        threads_after))


if __name__ == "__main__":
    unittest.main()
