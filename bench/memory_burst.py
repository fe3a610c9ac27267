#!/usr/bin/env python3
"""Resident memory through bursts of the largest JSON bodies a program accepts.

For each program: resident memory when idle, then bursts of 1, 8 and 16 concurrent 2 MiB
bodies built to make decoding store as much as it can, each answered with a refusal (wrong
token or a record that does not fit). For each burst: the peak resident memory during it
(the kernel's high-water mark, reset before the burst) and the resident memory one second
after the last reply. The bar: back within 2x of idle after one second. Beside it, the
common path: the program's CPU time per small refused request, over one kept-alive
connection, so that what large bodies cost to give back shows if it slows small ones.

usage: bench/memory_burst.py [BENCH_DIR] [BIN_DIR]
"""

import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN_DIR = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "../build/bin")
LIMIT = 2 * 1024 * 1024
BURSTS = [1, 8, 16, 16, 16]


def fill(prefix, item, suffix):
    """`prefix` + as many `item`s as fit in 2 MiB, comma-separated + `suffix`."""
    count = (LIMIT - len(prefix) - len(suffix) + 1) // (len(item) + 1)
    return prefix + b",".join([item] * count) + suffix


# Per program, its JSON route and the body that makes decoding store the most: many tiny
# values inside a member the record reads, so that every one is stored before the record is
# judged. The feed watcher also gets ids long enough to live on the heap one by one, which
# leaves free pages scattered through the heap rather than in large blocks.
CASES = [
    ("lf_ext_sidecar", "/poll", "empty ids", fill(b'{"seen":[', b'""', b"]}")),
    ("lf_ext_sidecar", "/poll", "26-byte ids",
     fill(b'{"seen":[', b'"0123456789abcdef0123456789"', b"]}")),
    ("lf_cast_sidecar", "/cast", "empty strings", fill(b'{"url":[', b'""', b"]}")),
    ("lf_discord_sidecar", "/set", "empty strings", fill(b'{"clientId":[', b'""', b"]}")),
]


def status_kib(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0])
    return fields


def reset_peak(pid):
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def post(port, path, body, statuses):
    head = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "x-lf-token: wrong\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
            % (path, len(body))).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
        s.sendall(head + body)
        reply = b""
        while b"\r\n" not in reply:
            more = s.recv(4096)
            if not more:
                break
            reply += more
    statuses.append(int(reply.split()[1]) if reply else 0)


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def small_requests_cpu_us(pid, port, path, count=10000):
    body = b'{"seen":["a"]}'
    req = ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
           "x-lf-token: wrong\r\nContent-Length: %d\r\n\r\n" % (path, len(body))).encode() + body
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        start = cpu_seconds(pid)
        for _ in range(count):
            s.sendall(req)
            reply = b""
            while b"\r\n\r\n" not in reply:
                reply += s.recv(4096)
            head, _, rest = reply.partition(b"\r\n\r\n")
            length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
            while len(rest) < length:
                rest += s.recv(4096)
        return (cpu_seconds(pid) - start) * 1e6 / count


def burst(port, path, body, n):
    statuses = []
    threads = [threading.Thread(target=post, args=(port, path, body, statuses))
               for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return statuses


def main():
    print("resident memory (MiB): idle, then per burst of concurrent 2 MiB bodies the peak "
          "and the resident one second after the last reply")
    for name, path, label, body in CASES:
        proc = subprocess.Popen([os.path.join(BIN_DIR, name)], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL,
                                env=dict(os.environ, LF_EXT_TOKEN="bench-token"))
        try:
            port = int(proc.stdout.readline().split(b"=")[1])
            time.sleep(0.5)
            idle = status_kib(proc.pid)["VmRSS"] / 1024
            print("  %s %s, %s: idle %.1f" % (name, path, label, idle))
            small = small_requests_cpu_us(proc.pid, port, path)
            for n in BURSTS:
                reset_peak(proc.pid)
                t0 = time.perf_counter()
                statuses = burst(port, path, body, n)
                ms = (time.perf_counter() - t0) * 1000
                peak = status_kib(proc.pid)["VmHWM"] / 1024
                time.sleep(1.0)
                after = status_kib(proc.pid)["VmRSS"] / 1024
                verdict = "ok" if after <= 2 * idle else "OVER 2x idle"
                print("    %2d at once: peak %6.1f  after 1 s %6.1f = %4.1fx idle %-12s"
                      " burst %5.0f ms  status %s"
                      % (n, peak, after, after / idle, "(%s)" % verdict, ms,
                         ",".join(sorted(set(map(str, statuses))))))
            after_us = small_requests_cpu_us(proc.pid, port, path)
            print("    small request CPU: %.1f us before the bursts, %.1f us after"
                  % (small, after_us))
        finally:
            proc.kill()
            proc.wait()
            proc.stdout.close()

if __name__ == "__main__":
    main()
