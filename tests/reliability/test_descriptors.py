"""Out of file descriptors: each program runs with 64 of them and is offered 200 connections.
It must stay up, stay near idle while it cannot accept, and serve again once they close."""

import time
import unittest

from harness import (PROGRAMS, Sidecar, TOKEN, assert_serving, connect, cpu_seconds, figure,
                     open_fds, read_response, send_request, wait_for)

DESCRIPTOR_LIMIT = 64
CONNECTIONS = 200
WINDOW = 2.0  # seconds of CPU time measured while the program cannot accept
# A loaded machine lends some noise; a program that spins on accept uses a whole core.
MAX_CPU_SHARE = 0.25


class OutOfDescriptors(unittest.TestCase):
    def test_each_program(self):
        for name in PROGRAMS:
            with self.subTest(program=name):
                self.check(name)

    def check(self, name):
        prefix = ["prlimit", "--nofile=%d:%d" % (DESCRIPTOR_LIMIT, DESCRIPTOR_LIMIT), "--"]
        with Sidecar(name, token=TOKEN, cmd_prefix=prefix) as sidecar:
            pid = sidecar.proc.pid
            sockets = []
            try:
                # The kernel completes these handshakes from the listen backlog, whether or
                # not the program can take them.
                for _ in range(CONNECTIONS):
                    sockets.append(connect(sidecar.port))
                self.assertTrue(wait_for(lambda: open_fds(pid) >= DESCRIPTOR_LIMIT - 2, 10),
                                "the program took %d descriptors" % open_fds(pid))
                before, start = cpu_seconds(pid), time.monotonic()
                time.sleep(WINDOW)
                share = (cpu_seconds(pid) - before) / (time.monotonic() - start)
                figure("%s at its descriptor limit: %.1f%% of a core" % (name, 100 * share))
                self.assertLess(share, MAX_CPU_SHARE)
                self.assertIsNone(sidecar.proc.poll(), "the program ended")
                # A request that waits in the backlog meanwhile is served once room is made.
                waiting = connect(sidecar.port, timeout=20)
                self.addCleanup(waiting.close)
                send_request(waiting, "GET", "/health")
            finally:
                for s in sockets:
                    s.close()
            self.assertEqual(read_response(waiting)[0::2], (200, b"ok"))
            # The connections it held saw their peers close; fresh ones are served too.
            assert_serving(self, sidecar, timeout=20)


if __name__ == "__main__":
    unittest.main()
