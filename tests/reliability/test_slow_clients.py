"""Slow clients: 300 connections per program dribble a request head at one byte a second,
while GET /health from fresh connections must keep being answered. The three programs are
tried at once, so the window is spent once."""

import threading
import time
import unittest

from harness import (PROGRAMS, Sidecar, TOKEN, connect, figure, health, percentile)

SLOW_CONNECTIONS = 300
WINDOW = 10.0        # seconds of dribbling while /health is probed
PROBE_PAUSE = 0.02
PROBE_TIMEOUT = 5.0
MAX_P99 = 1.0        # seconds; generous, as the machine is shared


class SlowClients(unittest.TestCase):
    def test_health_answers_beside_slow_clients(self):
        sidecars = []
        slow = []
        stop = threading.Event()
        try:
            for name in PROGRAMS:
                sidecars.append(Sidecar(name, token=TOKEN))
            for sidecar in sidecars:
                slow += [connect(sidecar.port) for _ in range(SLOW_CONNECTIONS)]
            head = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"s" * 64
            dribbler = threading.Thread(target=dribble, args=(slow, head, stop), daemon=True)
            dribbler.start()
            samples = {name: [] for name in PROGRAMS}
            deadline = time.monotonic() + WINDOW
            while time.monotonic() < deadline:
                for name, sidecar in zip(PROGRAMS, sidecars):
                    start = time.monotonic()
                    self.assertEqual(health(sidecar, PROBE_TIMEOUT), (200, b"ok"))
                    samples[name].append(time.monotonic() - start)
                time.sleep(PROBE_PAUSE)
            stop.set()
            dribbler.join()
            for sidecar in sidecars:
                self.assertIsNone(sidecar.proc.poll())
            for name, taken in samples.items():
                p99 = percentile(taken, 99)
                figure("%s /health beside %d slow clients: p50 %.1f ms, p99 %.1f ms, max %.1f ms "
                       "(%d probes)" % (name, SLOW_CONNECTIONS, 1000 * percentile(taken, 50),
                                        1000 * p99, 1000 * max(taken), len(taken)))
                self.assertLess(p99, MAX_P99, name)
        finally:
            stop.set()
            for s in slow:
                s.close()
            for sidecar in sidecars:
                sidecar.stop()


def dribble(sockets, head, stop):
    """One byte of `head` per connection per second, until told to stop."""
    for i in range(len(head)):
        for s in sockets:
            try:
                s.send(head[i:i + 1])
            except OSError:
                pass  # a program may give up on a slow client; that is its right
        if stop.wait(1.0):
            return


if __name__ == "__main__":
    unittest.main()
