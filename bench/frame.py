#!/usr/bin/env python3
"""Whole-program figures of the frame: start-up to a complete port line (median of 20, against
a C program that only binds and prints the line), idle resident and private memory, and GET
/health under wrk against nginx answering `return 200 "ok"` on loopback in the same run.

Goals: start-up within 20 ms of the C program, and idle private memory (Private_Clean +
Private_Dirty) under 4 MiB; each line says whether it meets them. Start-up also shows the CPU
time of each program to its port line, which a busy machine does not inflate as it does the
wall time.

Private memory counts a library's pages as private while no other process maps them. So idle
memory is shown twice: each program started alone, beside a second C floor that links libcurl
(never calling it) to show what loading libcurl's libraries alone costs; then the three programs
side by side, as the host starts them, where the feed and cast programs share those pages."""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BENCH_DIR = sys.argv[1]  # the folder with the built bench programs
BIN_DIR = sys.argv[2]    # the folder with the built sidecars
PROGRAMS = ["lf_ext_sidecar", "lf_cast_sidecar", "lf_discord_sidecar"]
STARTUP_GOAL_MS = 20.0     # above the floor
PRIVATE_GOAL_KIB = 4096


def start(path):
    t0 = time.perf_counter()
    proc = subprocess.Popen([path], stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                            env=dict(os.environ, LF_EXT_TOKEN="bench"))
    line = proc.stdout.readline()
    elapsed = time.perf_counter() - t0
    assert line.startswith(b"LF_SIDECAR_PORT="), line
    return proc, int(line.split(b"=")[1]), elapsed


def stop(proc):
    """Ends the program; gives the CPU time (ms, user + system) it used in its whole life."""
    proc.kill()
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = -9  # reaped here: Popen must not wait for it again
    proc.stdout.close()
    return (usage.ru_utime + usage.ru_stime) * 1000


def startup_ms(path, runs=20):
    """Median wall time to the port line, and median CPU time of a program stopped right
    after it. The CPU time barely depends on what else the machine runs; on a busy machine
    the wall time grows with the load."""
    wall, cpu = [], []
    for _ in range(runs):
        proc, _, elapsed = start(path)
        wall.append(elapsed * 1000)
        cpu.append(stop(proc))
    return statistics.median(wall), statistics.median(cpu)


def links_curl(pid):
    with open("/proc/%d/maps" % pid) as f:
        return "/libcurl" in f.read()


def memory_kib(pid):
    """Resident and private (not shared with other processes) memory."""
    fields = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2 and parts[1].isdigit():
                fields[parts[0].rstrip(":")] = int(parts[1])
    return fields.get("Rss", 0), fields.get("Private_Clean", 0) + fields.get("Private_Dirty", 0)


def wrk(port, conns, seconds=5):
    out = subprocess.run(["wrk", "-t2", "-c%d" % conns, "-d%ds" % seconds,
                          "http://127.0.0.1:%d/health" % port],
                         capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return rps, errors.group(0) if errors else "none"


def nginx():
    tmp = tempfile.mkdtemp(prefix="lf-bench-nginx-")
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; worker_processes 2; pid %(t)s/nginx.pid; error_log %(t)s/error.log;
events { worker_connections 1024; }
http { access_log off; client_body_temp_path %(t)s; proxy_temp_path %(t)s;
       fastcgi_temp_path %(t)s; uwsgi_temp_path %(t)s; scgi_temp_path %(t)s;
  server { listen 127.0.0.1:0; location /health { return 200 "ok"; } } }
""" % {"t": tmp})
    # nginx cannot listen on port 0 and report it: pick a free port first.
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with open(conf) as f:
        text = f.read().replace("127.0.0.1:0", "127.0.0.1:%d" % port)
    with open(conf, "w") as f:
        f.write(text)
    proc = subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-c", conf, "-p", tmp],
                            stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    return proc, port, tmp


def main():
    floor, floor_cpu = startup_ms(os.path.join(BENCH_DIR, "startup_floor"))
    print("start-up to port line, median of 20 (ms):      wall                         cpu")
    print("  %-21s %7.2f %29.2f" % ("floor (C bind+print)", floor, floor_cpu))
    curl_ms, curl_cpu = startup_ms(os.path.join(BENCH_DIR, "startup_floor_curl"))
    print("  %-21s %7.2f (+%6.2f) %20.2f (+%.2f)"
          % ("floor linking libcurl", curl_ms, curl_ms - floor, curl_cpu, curl_cpu - floor_cpu))
    for name in PROGRAMS:
        ms, cpu = startup_ms(os.path.join(BIN_DIR, name))
        verdict = "ok" if ms - floor <= STARTUP_GOAL_MS else "OVER"
        print("  %-21s %7.2f (+%6.2f, goal +%.0f: %-4s) %7.2f (+%.2f)"
              % (name, ms, ms - floor, STARTUP_GOAL_MS, verdict, cpu, cpu - floor_cpu))

    def goal(private):
        return "goal < %d MiB: %-4s" % (PRIVATE_GOAL_KIB // 1024,
                                        "ok" if private < PRIVATE_GOAL_KIB else "OVER")

    print("idle memory, each started alone (MiB):  resident   private")
    floors = {}
    for name, label in (("startup_floor", "floor (C bind+print)"),
                        ("startup_floor_curl", "floor linking libcurl")):
        proc, _, _ = start(os.path.join(BENCH_DIR, name))
        time.sleep(0.2)
        rss, floors[name == "startup_floor_curl"] = memory_kib(proc.pid)
        print("  %-22s %16.2f %9.2f" % (label, rss / 1024, floors[name == "startup_floor_curl"] / 1024))
        stop(proc)
    for name in PROGRAMS:
        proc, _, _ = start(os.path.join(BIN_DIR, name))
        time.sleep(0.2)
        rss, private = memory_kib(proc.pid)
        with_curl = links_curl(proc.pid)
        print("  %-22s %16.2f %9.2f   %s (+%.2f above the %s)"
              % (name, rss / 1024, private / 1024, goal(private),
                 (private - floors[with_curl]) / 1024,
                 "floor linking libcurl" if with_curl else "C floor"))
        stop(proc)

    print("idle memory, the three side by side (MiB):")
    procs = [start(os.path.join(BIN_DIR, name))[0] for name in PROGRAMS]
    try:
        time.sleep(0.2)
        for name, proc in zip(PROGRAMS, procs):
            rss, private = memory_kib(proc.pid)
            print("  %-22s %16.2f %9.2f   %s" % (name, rss / 1024, private / 1024, goal(private)))
    finally:
        for proc in procs:
            stop(proc)

    if not shutil.which("wrk"):
        print("wrk not installed: skipping the load figures")
        return
    ng, ng_port, tmp = nginx()
    side, side_port, _ = start(os.path.join(BIN_DIR, "lf_ext_sidecar"))
    try:
        print("GET /health, wrk -t2, 5 s (requests/s):")
        for conns in (64, 256):
            n_rps, n_err = wrk(ng_port, conns)
            s_rps, s_err = wrk(side_port, conns)
            print("  %3d connections: nginx %9.0f  lf_ext_sidecar %9.0f  ratio %.2f  errors: %s / %s"
                  % (conns, n_rps, s_rps, s_rps / n_rps, n_err, s_err))
    finally:
        stop(side)
        ng.terminate()
        ng.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
