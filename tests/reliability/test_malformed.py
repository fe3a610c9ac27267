"""Requests that bend or break HTTP/1.1 framing: each gets a sane status or a closed
connection, never a crash, and the next fresh request is served. Every case ends our sending
side after its bytes, and the program must let each connection go."""

import socket
import unittest

from harness import (PROGRAMS, Sidecar, TOKEN, assert_serving, connect, open_fds,
                     read_until_closed, wait_for)

SANE = {200, 400, 404, 405, 411, 413, 414, 415, 431, 501, 505}
HEALTH = b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
JSON_ROUTES = {"lf_ext_sidecar": b"/poll", "lf_cast_sidecar": b"/stop",
               "lf_discord_sidecar": b"/set"}

# (name, raw bytes, statuses allowed besides a plain close)
CASES = [
    ("content-length and transfer-encoding",
     b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"0\r\n\r\n", SANE),
    ("two different content-lengths",
     b"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     {400}),
    ("bare LF line ends", b"GET /health HTTP/1.1\nHost: x\nX-A: b\n\n", SANE),
    ("NUL in a header value", b"GET /health HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n", SANE),
    ("obs-fold", b"GET /health HTTP/1.1\r\nHost: x\r\nX-A: a\r\n  folded\r\n\r\n", SANE),
    ("70 KiB request line", b"GET /" + b"a" * (70 * 1024) + b" HTTP/1.1\r\nHost: x\r\n\r\n",
     SANE - {200}),
    # Short enough to fit the head limit, so the parser keeps every one of them.
    ("10,000 headers", b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"X: y\r\n" * 10000 + b"\r\n",
     SANE),
    ("unread body cut short by the client's end",
     b"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc", SANE),
    ("JSON body cut short by the client's end",
     b"POST /JSON HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
     b"Content-Length: 100\r\n\r\n{\"a\"", SANE - {200}),
    ("CONNECT", b"CONNECT 127.0.0.1:9 HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n", SANE - {200}),
    ("absolute-form target", b"GET http://127.0.0.1/health HTTP/1.1\r\nHost: x\r\n\r\n", SANE),
]


def responses(data):
    """The statuses of the complete responses in `data`, in order (bodies are sized)."""
    statuses = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            break
        lines = head.split(b"\r\n")
        statuses.append(int(lines[0].split()[1]))
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        if statuses[-1] in (100,):
            statuses.pop()
        data = rest[length:]
    return statuses


def exchange(port, raw):
    """Sends `raw` in one write, ends our side, and reads until the program closes."""
    with connect(port) as s:
        try:
            s.sendall(raw)
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # it stopped reading (and may have answered and closed): fine
        return read_until_closed(s, timeout=15)


class Malformed(unittest.TestCase):
    def test_each_program(self):
        for name in PROGRAMS:
            with Sidecar(name, token=TOKEN) as sidecar:
                assert_serving(self, sidecar)
                descriptors = open_fds(sidecar.proc.pid)
                for case, raw, allowed in CASES:
                    with self.subTest(program=name, case=case):
                        raw = raw.replace(b" /JSON ", b" %s " % JSON_ROUTES[name])
                        got = responses(exchange(sidecar.port, raw))
                        # At most one answer to one request, and a sane one.
                        self.assertLessEqual(len(got), 1, got)
                        for status in got:
                            self.assertIn(status, allowed)
                        assert_serving(self, sidecar)
                # Every one of those connections was let go.
                with self.subTest(program=name):
                    self.assertTrue(wait_for(lambda: open_fds(sidecar.proc.pid) <= descriptors, 5),
                                    "%d descriptors open, %d before" % (
                                        open_fds(sidecar.proc.pid), descriptors))

    def test_pipelined_requests_in_one_write(self):
        for name in PROGRAMS:
            with self.subTest(program=name), Sidecar(name, token=TOKEN) as sidecar:
                self.assertEqual(responses(exchange(sidecar.port, HEALTH * 100)), [200] * 100)
                assert_serving(self, sidecar)


if __name__ == "__main__":
    unittest.main()
