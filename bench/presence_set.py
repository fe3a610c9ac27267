#!/usr/bin/env python3
"""POST /set throughput of lf_discord_sidecar over its kept IPC connection.

Against a fake Discord client (C++, answers every frame at once), measures /set requests per
second with 16 concurrent clients (wrk, keep-alive), and in the same run the floor: direct
SET_ACTIVITY frame round trips on the client's socket, no HTTP; and, to show what the HTTP
frame itself costs, GET /health with one client. The bridge sends at most 5 commands in 20 s
on a connection and answers a /set that must wait for the budget at once, queued, so nearly
every /set measured is such a queued one: the figure is the cost of that path.

Then, on a fresh program, how long a /set for another Application ID takes once five sets
have spent the first id's budget: it opens a new connection, which has a full budget, so it
should cost what the very first /set (handshake and command) costs, not the rest of a
20-second window.

usage: bench/presence_set.py [BUILD_DIR] [SECONDS]     (BUILD_DIR holds bin/lf_discord_sidecar)
"""

import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BODY = '{"clientId":"1","details":"Bench","state":"running"}'
TOKEN = "bench-token"


def build_fake_client(root):
    """Compiles the fake chat client (presence_fake_discord.cpp) into `root`; its path."""
    fake = os.path.join(root, "presence_fake_discord")
    subprocess.run(["g++", "-O2", "-std=c++20", "-pthread",
                    os.path.join(HERE, "presence_fake_discord.cpp"), "-o", fake], check=True)
    return fake


def wrk(port, connections, seconds, script, path="/set"):
    threads = min(connections, 2)
    args = ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % seconds]
    if script:
        args += ["-s", script]
    out = subprocess.run(args + ["http://127.0.0.1:%d%s" % (port, path)],
                         check=True, capture_output=True, text=True).stdout
    if "Non-2xx" in out:
        raise SystemExit("some /set requests failed:\n" + out)
    return float(re.search(r"Requests/sec:\s+([0-9.]+)", out).group(1))


def timed_set(port, client_id):
    """Seconds one /set takes, on a connection of its own."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    body = json.dumps({"clientId": client_id, "details": "Bench"})
    started = time.perf_counter()
    conn.request("POST", "/set", body, {"Content-Type": "application/json", "x-lf-token": TOKEN})
    reply = conn.getresponse()
    reply.read()
    took = time.perf_counter() - started
    conn.close()
    if reply.status != 200:
        raise SystemExit("a /set failed with %d" % reply.status)
    return took


def id_switch(program, env):
    """(first /set on a fresh connection, /set for a second id after five for the first)."""
    sidecar = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, text=True)
    try:
        port = int(sidecar.stdout.readline().split("=")[1])
        first = timed_set(port, "1")
        for _ in range(4):
            timed_set(port, "1")
        return first, timed_set(port, "2")
    finally:
        sidecar.kill()
        sidecar.wait()


def main():
    # Called as `presence_set.py BUILD_DIR [SECONDS]` or, by bench/run-all, with the bench and
    # program folders of a build.
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build-bench")
    seconds = 5
    if len(sys.argv) > 2 and sys.argv[2].isdigit():
        seconds = int(sys.argv[2])
    program = os.path.join(build, "bin", "lf_discord_sidecar")
    if len(sys.argv) > 2 and not sys.argv[2].isdigit():
        build = os.path.dirname(os.path.abspath(sys.argv[2]))
        program = os.path.join(sys.argv[2], "lf_discord_sidecar")
    if not os.path.exists(program):
        raise SystemExit("build lf_discord_sidecar first: %s is missing" % program)
    if shutil.which("wrk") is None:
        raise SystemExit("wrk is needed (Debian package wrk)")

    root = tempfile.mkdtemp(prefix="lfbench")
    procs = []
    try:
        fake = build_fake_client(root)
        sock = os.path.join(root, "discord-ipc-0")
        server = subprocess.Popen([fake, "serve", sock], stdout=subprocess.PIPE, text=True)
        procs.append(server)
        if server.stdout.readline().strip() != "ready":
            raise SystemExit("the fake client did not start")

        def floor():
            out = subprocess.run([fake, "floor", sock, str(seconds)], check=True,
                                 capture_output=True, text=True).stdout
            return float(out)

        env = dict(os.environ, LF_EXT_TOKEN=TOKEN, XDG_RUNTIME_DIR=root, TMPDIR=root, TMP=root,
                   TEMP=root)
        sidecar = subprocess.Popen([program], env=env, stdout=subprocess.PIPE, text=True)
        procs.append(sidecar)
        port = int(sidecar.stdout.readline().split("=")[1])

        script = os.path.join(root, "set.lua")
        with open(script, "w") as f:
            f.write('wrk.method = "POST"\nwrk.body = %r\n' % BODY)
            f.write('wrk.headers["Content-Type"] = "application/json"\n')
            f.write('wrk.headers["x-lf-token"] = "%s"\n' % TOKEN)
        wrk(port, 16, 1, script)  # opens the kept connection and warms up

        floor_before = floor()
        health_before = wrk(port, 1, seconds, None, "/health")
        sixteen = wrk(port, 16, seconds, script)
        health_after = wrk(port, 1, seconds, None, "/health")
        floor_after = floor()
        # Figures taken before and after are averaged, as the machine's load drifts meanwhile.
        health = (health_before + health_after) / 2
        base = (floor_before + floor_after) / 2

        print("presence /set over the kept IPC connection (%d s per figure)" % seconds)
        print("  floor, direct frame round trip : %9.0f /s  (%.1f us)  [before %.0f, after %.0f]"
              % (base, 1e6 / base, floor_before, floor_after))
        for name, rps in (("16 clients", sixteen),):
            print("  /set, %-24s: %9.0f /s  (%.1f us)  ratio to floor %.2f, added %.1f us per /set"
                  % (name, rps, 1e6 / rps, rps / base, 1e6 / rps - 1e6 / base))
        # The frame's own share of the added cost: an HTTP request that does no work at all.
        print("  GET /health, 1 client (HTTP only): %9.0f /s  (%.1f us)  [before %.0f, after %.0f]"
              % (health, 1e6 / health, health_before, health_after))
        first, switched = id_switch(program, env)
        print("  /set for a second id after 5 for the first: %.1f ms  (first /set on a fresh"
              " connection: %.1f ms)" % (1e3 * switched, 1e3 * first))
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
