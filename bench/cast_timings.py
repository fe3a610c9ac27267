#!/usr/bin/env python3
"""Whole-program timings of lf_cast_sidecar against the tests' fake renderer.

1. /discover when every device answers at once: the search listens for 4 seconds from its last
   request, so 4.0 s is the floor; the figure is the wall time of the whole request with N
   devices answering immediately (each with a description to fetch). Then the same with one
   device whose description takes 3 seconds to come beside three quick ones: fetched while
   the search still listens, it costs nothing past the floor; fetched after the search, it
   adds its 3 seconds. Runs inside network namespaces of its own (needs root), like the
   end-to-end tests.
2. /cast and /status over loopback against the fake renderer, each set against the floor
   measured in the same run: the same two SOAP requests (SetAVTransportURI then Play;
   GetTransportInfo then GetPositionInfo) sent to the fake directly on one connection. The
   difference is what the sidecar adds to the renderer's own answer time.
3. /discover {"cached":true} with 50 devices listed, with and without details, beside a GET
   /health round trip on the same kept connection in the same run (the floor), and a plain
   /discover (a search, what every answer took before the list was kept); then the program's
   wake-ups in 10 s of idling, before its first /discover and with the list kept.

usage: bench/cast_timings.py [BUILD_DIR_OR_BIN_DIR [BIN_DIR]] [--rounds N] [--cached-only]
"""

import http.client
import json
import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from sidecar import context_switches  # noqa: E402

TOKEN = "bench-token"


def find_program(args):
    for d in args + [os.path.join(HERE, "..", "build-bench"), os.path.join(HERE, "..", "build")]:
        for candidate in (os.path.join(d, "lf_cast_sidecar"),
                          os.path.join(d, "bin", "lf_cast_sidecar")):
            if os.path.exists(candidate):
                return os.path.dirname(os.path.abspath(candidate))
    raise SystemExit("build lf_cast_sidecar first (none found under %s)" % args)


def summary(samples):
    samples = sorted(samples)
    return (statistics.median(samples), samples[int(len(samples) * 0.9)], samples[0])


def bench_route(rounds, label, route, route_body, soap, answers=None):
    """`route` with `route_body` through the sidecar against the fake renderer, beside the
    floor: the same SOAP requests `soap` ([(action, envelope)], one connection) sent to the
    fake directly. `answers` sets the fake's answers ({action: (status, delay, body)})."""
    from fake_renderer import FakeRenderer
    from sidecar import Sidecar

    fake = FakeRenderer()
    try:
        control = fake.url("/ctl")
        for action, answer_ in (answers or {}).items():
            fake.actions[("/ctl", action)] = answer_

        def direct():
            conn = http.client.HTTPConnection("127.0.0.1", fake.port, timeout=10)
            for action, body in soap:
                conn.request("POST", "/ctl", body=body, headers={
                    "Content-Type": 'text/xml; charset="utf-8"',
                    "SOAPAction": '"urn:schemas-upnp-org:service:AVTransport:1#%s"' % action})
                reply = conn.getresponse()
                reply.read()
                assert reply.status == 200
            conn.close()

        with Sidecar("lf_cast_sidecar", token=TOKEN) as sidecar:
            body = json.dumps(dict(route_body, controlUrl=control))

            def through_sidecar():
                status, _, reply = sidecar.json(route, body)
                assert status == 200, (status, reply)

            for fn in (direct, through_sidecar):  # warm up both paths
                for _ in range(20):
                    fn()
            floor, timed = [], []
            for _ in range(rounds):  # interleaved, so load changes hit both alike
                t0 = time.perf_counter()
                direct()
                t1 = time.perf_counter()
                through_sidecar()
                t2 = time.perf_counter()
                floor.append((t1 - t0) * 1e3)
                timed.append((t2 - t1) * 1e3)
        fake.clear()
    finally:
        fake.close()
    f, c = summary(floor), summary(timed)
    print("%s: %d rounds, ms %s median    p90    min" % (label, rounds, " " * (12 - len(label))))
    print("  renderer direct (floor)    %7.3f %7.3f %7.3f" % f)
    print("  POST %-21s %7.3f %7.3f %7.3f" % (route + " via sidecar", c[0], c[1], c[2]))
    print("  added by the sidecar       %7.3f (median of the two medians' difference)" %
          (c[0] - f[0]))


def bench_cast(rounds):
    import test_cast
    from fake_renderer import action_answer, transport_info

    bench_route(rounds, "cast", "/cast", {"url": "http://m/v.mp4", "title": "B"},
                [("SetAVTransportURI", test_cast.envelope("<u:SetAVTransportURI/>")),
                 ("Play", test_cast.envelope(test_cast.PLAY))])
    # What a host polls about once a second while something plays.
    position = action_answer("GetPositionInfo", [("TrackDuration", "1:23:45"),
                                                 ("TrackURI", "http://m/v.mp4"),
                                                 ("RelTime", "0:10:00")])
    bench_route(rounds, "status", "/status", {},
                [("GetTransportInfo", test_cast.envelope(test_cast.GET_TRANSPORT_INFO)),
                 ("GetPositionInfo", test_cast.envelope(test_cast.GET_TRANSPORT_INFO))],
                {"GetTransportInfo": (200, 0, transport_info("PLAYING")),
                 "GetPositionInfo": (200, 0, position)})


def discover_times(devices, runs, slow=()):
    """Wall times of /discover with `devices` devices answering every search at once; the
    descriptions of those in `slow` take that many seconds each ({index: seconds})."""
    import test_cast
    from fake_renderer import answer, description, service

    net = test_cast.Network()
    try:
        base = "http://%s:%d" % (test_cast.DEV_ADDR, net.http.port)
        script = []
        for k in range(devices):
            page = description(service(b"/c%d" % k))
            net.http.pages["/d%d.xml" % k] = (200, page, dict(slow).get(k, 0))
            # Every device answers every search at once, with a few datagrams each.
            script += [answer("%s/d%d.xml" % (base, k), extra=b"X-N: %d\r\n" % i)
                       for i in range(4)]
        net.ssdp.script = lambda text: script
        with test_cast.NamespaceSidecar(net.ctl, token=TOKEN) as sidecar:
            times = []
            for _ in range(runs):
                t0 = time.perf_counter()
                status, _, body = sidecar.request("POST", "/discover",
                                                  headers={"x-lf-token": TOKEN}, timeout=60)
                times.append(time.perf_counter() - t0)
                found = len(json.loads(body)["devices"]) if status == 200 else -1
                if found != devices:
                    raise SystemExit("discover found %d of %d devices" % (found, devices))
    finally:
        net.close()
    return times


def bench_discover(devices, runs):
    import netns

    reason = netns.available()
    if reason:
        print("discover: skipped (%s)" % reason)
        return
    quick = discover_times(devices, runs)
    slow = discover_times(4, runs, slow={0: 3.0})
    print("discover: devices answering every search at once (plus a silent interface), "
          "%d runs" % runs)
    print("  floor (listening window)                  4.000 s")
    print("  %2d quick descriptions                     median %.3f s, max %.3f s" %
          (devices, statistics.median(quick), max(quick)))
    print("  one 3 s description beside three quick    median %.3f s, max %.3f s" %
          (statistics.median(slow), max(slow)))


def idle_context_switches(pid, seconds):
    before = context_switches(pid)
    time.sleep(seconds)
    return context_switches(pid) - before


def bench_cached(rounds, devices=50, idle_seconds=10):
    """/discover {"cached":true} with `devices` renderers listed, with and without details,
    interleaved with GET /health on the same kept connection (the floor), inside network
    namespaces; beside them a plain /discover (the search every answer took before the list),
    and the program's wake-ups while idle, before its first /discover and with the list kept."""
    import netns
    import test_cast
    from fake_renderer import answer, description, service
    from sidecar import read_response, send_request

    reason = netns.available()
    if reason:
        print("discover cached: skipped (%s)" % reason)
        return
    net = test_cast.Network()
    try:
        base = "http://%s:%d" % (test_cast.DEV_ADDR, net.http.port)
        script = []
        for k in range(devices):
            udn = b"<UDN>uuid:bench-%d</UDN>" % k
            net.http.pages["/d%d.xml" % k] = (200, description(
                service(b"/c%d" % k), b"<friendlyName>Renderer %d</friendlyName>" % k + udn))
            script.append(answer("%s/d%d.xml" % (base, k)))
        net.ssdp.script = lambda text: script if "ssdp:all" in text else []
        with test_cast.NamespaceSidecar(net.ctl, token=TOKEN) as sidecar:
            pid = sidecar.proc.pid
            time.sleep(1)  # past start-up
            idle_before = idle_context_switches(pid, idle_seconds)
            conn = net.ctl.run(lambda: socket.create_connection(("127.0.0.1", sidecar.port), 60))
            auth = {"x-lf-token": TOKEN}
            json_auth = {"x-lf-token": TOKEN, "content-type": "application/json"}

            def ask(method, path, body=None, headers=None):
                send_request(conn, method, path, body, headers)
                status, _, reply = read_response(conn)
                assert status == 200, (status, reply)
                return reply

            t0 = time.perf_counter()
            plain = ask("POST", "/discover", b"", auth)
            searched = time.perf_counter() - t0
            if len(json.loads(plain)["devices"]) != devices:
                raise SystemExit("the search found %s of %d devices" % (plain, devices))
            cases = [("GET /health (floor)", "GET", "/health", None, None),
                     ("cached", "POST", "/discover", b'{"cached":true}', json_auth),
                     ("cached with details", "POST", "/discover",
                      b'{"cached":true,"details":true}', json_auth)]
            for _, method, path, body, headers in cases * 20:  # warm up
                reply = ask(method, path, body, headers)
            if len(json.loads(reply)["devices"]) != devices:
                raise SystemExit("the list holds %s, not %d devices" % (reply, devices))
            times = {label: [] for label, *_ in cases}
            for _ in range(rounds):  # interleaved, so load changes hit all alike
                for label, method, path, body, headers in cases:
                    t = time.perf_counter()
                    ask(method, path, body, headers)
                    times[label].append((time.perf_counter() - t) * 1e3)
            conn.close()
            idle_after = idle_context_switches(pid, idle_seconds)
    finally:
        net.close()
    print("discover cached: %d devices listed, %d rounds on one kept connection, "
          "ms       median    p90     min" % (devices, rounds))
    floor = summary(times[cases[0][0]])
    for label, *_ in cases:
        print("  %-36s %7.3f %7.3f %7.3f" % ((label,) + summary(times[label])))
    for label, *_ in cases[1:]:
        print("  %-36s %7.3f (median minus the floor's)" % (
            label + " beyond /health", summary(times[label])[0] - floor[0]))
    print("  plain /discover (a search), once      %7.0f" % (searched * 1e3))
    print("  wake-ups in %d s idle: %d before the first /discover, %d with the list kept" % (
        idle_seconds, idle_before, idle_after))


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    rounds = 300
    if "--rounds" in sys.argv:
        rounds = int(sys.argv[sys.argv.index("--rounds") + 1])
        args = [a for a in args if a != str(rounds)]
    os.environ["LF_BIN_DIR"] = find_program(args)
    if "--cached-only" not in sys.argv:
        bench_cast(rounds)
        bench_discover(devices=12, runs=3)
    bench_cached(rounds)


if __name__ == "__main__":
    main()
