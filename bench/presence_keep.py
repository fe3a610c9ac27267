#!/usr/bin/env python3
"""What keeping the activity costs and gives, in lf_discord_sidecar.

1. Time from the client's socket appearing to the kept activity's frame arriving: the bridge
   holds an activity (its /set found no client), and a fake client (C++) starts listening at a
   random moment; it measures from listen() to the SET_ACTIVITY frame. Median of 20. Beside it,
   in the same run, the floor: a /set sent the moment the socket appears, on a program with
   nothing kept (the handshake and command alone, over HTTP).
2. Wake-ups (voluntary context switches of all threads, from /proc) over 10 s: with an
   activity kept and no client, with nothing kept after a /clear, and with no /set at all.
3. A queued /set's reply time (the connection's budget spent) beside a GET /health round
   trip, medians of 50, each on a kept-alive HTTP connection.

usage: bench/presence_keep.py [BUILD_DIR]     (BUILD_DIR holds bin/lf_discord_sidecar)
"""

import http.client
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from presence_set import build_fake_client  # noqa: E402
from sidecar import context_switches  # noqa: E402

TOKEN = "bench-token"


class Program:
    def __init__(self, path, folder):
        env = dict(os.environ, LF_EXT_TOKEN=TOKEN)
        for name in ("XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"):
            env[name] = folder
        self.proc = subprocess.Popen([path], env=env, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split("=")[1])
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def call(self, method, path, body=None):
        headers = {"x-lf-token": TOKEN}
        if body is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(body)
        started = time.perf_counter()
        self.conn.request(method, path, body, headers)
        reply = self.conn.getresponse()
        data = reply.read()
        return reply.status, data, time.perf_counter() - started

    def end(self):
        self.conn.close()
        self.proc.kill()
        self.proc.wait()


def appear(fake, sock):
    """Starts the fake in appear mode; returns it once it listens."""
    proc = subprocess.Popen([fake, "appear", sock], stdout=subprocess.PIPE, text=True)
    if proc.stdout.readline().strip() != "listening":
        raise SystemExit("the fake client did not start")
    return proc


def finished(proc):
    out = proc.stdout.read()
    proc.wait()
    return int(out) / 1e3  # ms


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-bench")
    program = os.path.join(build, "bin", "lf_discord_sidecar")
    if len(sys.argv) > 2:  # bench/run-all passes the bench and program folders
        program = os.path.join(sys.argv[2], "lf_discord_sidecar")
    if not os.path.exists(program):
        raise SystemExit("build lf_discord_sidecar first: %s is missing" % program)
    root = tempfile.mkdtemp(prefix="lfbench")
    programs = []
    try:
        fake = build_fake_client(root)
        kept_dir, floor_dir = os.path.join(root, "kept"), os.path.join(root, "floor")
        os.mkdir(kept_dir)
        os.mkdir(floor_dir)
        keeper = Program(program, kept_dir)
        programs.append(keeper)
        body = {"clientId": "1", "details": "Bench", "state": "kept"}
        status, _, _ = keeper.call("POST", "/set", body)
        if status != 502:
            raise SystemExit("a client answered where none should be (status %d)" % status)

        shown, floor = [], []
        for _ in range(20):
            time.sleep(random.uniform(0.0, 1.0))  # any phase of the bridge's once-a-second look
            shown.append(finished(appear(fake, os.path.join(kept_dir, "discord-ipc-0"))))
            # The floor: a program with nothing kept, told at once.
            direct = Program(program, floor_dir)
            proc = appear(fake, os.path.join(floor_dir, "discord-ipc-0"))
            direct.call("POST", "/set", body)
            floor.append(finished(proc))
            direct.end()
        print("presence: the kept activity after the client's socket appears (20 runs)")
        print("  socket listening -> kept activity's frame: median %7.1f ms  (min %.1f, max %.1f)"
              % (statistics.median(shown), min(shown), max(shown)))
        print("  floor, /set sent as the socket appears : median %7.1f ms  (min %.1f, max %.1f)"
              % (statistics.median(floor), min(floor), max(floor)))

        # Wake-ups: the keeper's program has its activity kept and no client now.
        idle = Program(program, floor_dir)
        programs.append(idle)
        time.sleep(1)
        before = context_switches(keeper.proc.pid, voluntary_only=True), context_switches(idle.proc.pid, voluntary_only=True)
        time.sleep(10)
        kept_woke = context_switches(keeper.proc.pid, voluntary_only=True) - before[0]
        never_woke = context_switches(idle.proc.pid, voluntary_only=True) - before[1]
        keeper.call("POST", "/clear")
        time.sleep(1)
        before = context_switches(keeper.proc.pid, voluntary_only=True)
        time.sleep(10)
        cleared_woke = context_switches(keeper.proc.pid, voluntary_only=True) - before
        print("  wake-ups in 10 s: activity kept, no client %d; after /clear %d; never a /set %d"
              % (kept_woke, cleared_woke, never_woke))

        # Queued /set beside /health: the budget of one connection spent first.
        serve_dir = os.path.join(root, "serve")
        os.mkdir(serve_dir)
        server = subprocess.Popen([fake, "serve", os.path.join(serve_dir, "discord-ipc-0")],
                                  stdout=subprocess.PIPE, text=True)
        try:
            if server.stdout.readline().strip() != "ready":
                raise SystemExit("the fake client did not start")
            paced = Program(program, serve_dir)
            programs.append(paced)
            sent = [paced.call("POST", "/set", body)[2] for _ in range(5)]
            queued, health = [], []
            for i in range(50):
                status, data, took = paced.call("POST", "/set", dict(body, state="queued %d" % i))
                if data != b'{"ok":true,"queued":true}':
                    raise SystemExit("a /set was not queued: %d %r" % (status, data))
                queued.append(took * 1e3)
                health.append(paced.call("GET", "/health")[2] * 1e3)
            print("  /set sent at once (5, handshake in the first): median %.2f ms"
                  % (1e3 * statistics.median(sent)))
            print("  queued /set reply: median %.2f ms  (max %.2f);  GET /health: median %.2f ms"
                  "  (max %.2f)" % (statistics.median(queued), max(queued),
                                    statistics.median(health), max(health)))
        finally:
            server.kill()
            server.wait()
    finally:
        for p in programs:
            p.end()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
