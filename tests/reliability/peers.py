"""Hostile peers of the tests' own that the canned fakes of tests/e2e cannot play: each
connection is handed to a function that misbehaves on a raw socket."""

import socket
import struct
import threading


class RawServer:
    """Listens on `host`; every connection goes to `handler(sock)` on a thread of its own.
    `sent` counts the bytes the handlers report through `count`."""

    def __init__(self, handler, host="127.0.0.1"):
        self.handler = handler
        self.lock = threading.Lock()
        self.sent = 0
        self.connections = 0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(64)
        self.host, self.port = self.listener.getsockname()[:2]
        self.closing = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, path):
        return "http://%s:%d%s" % (self.host, self.port, path)

    def count(self, n):
        with self.lock:
            self.sent += n

    def close(self):
        self.closing.set()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()

    def _accept(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.connections += 1
            threading.Thread(target=self._serve, args=(sock,), daemon=True).start()

    def _serve(self, sock):
        try:
            self.handler(self, sock)
        except OSError:
            pass  # the program hung up on us, as it may
        finally:
            sock.close()


def read_head(sock):
    """Reads up to the end of a request head (and whatever followed it in the same reads)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def reset(sock):
    """Closes with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def endless_body(server, sock):
    """A 200 whose body never ends: a feed that keeps growing for as long as it is read."""
    read_head(sock)
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nConnection: close\r\n\r\n"
    sock.sendall(head + b'<?xml version="1.0"?><rss version="2.0"><channel>')
    chunk = b"<item><title>again</title></item>" * 8192
    while not server.closing.is_set():
        sock.sendall(chunk)
        server.count(len(chunk))


def huge_body(size):
    """A 200 that announces `size` bytes and sends them as fast as they are taken."""
    def handler(server, sock):
        read_head(sock)
        sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                     % size + b'<?xml version="1.0"?><root>')
        chunk = b"<x>padding</x>" * 4096
        left = size
        while left > 0 and not server.closing.is_set():
            piece = chunk[:left]
            sock.sendall(piece)
            server.count(len(piece))
            left -= len(piece)
    return handler


def silent(server, sock):
    """Takes the request and never answers, until the program gives up."""
    read_head(sock)
    while not server.closing.is_set():
        try:
            sock.settimeout(0.5)
            if not sock.recv(65536):
                return
        except socket.timeout:
            continue


def reset_after(prefix):
    """Answers with `prefix` (part of a response) and then resets the connection."""
    def handler(server, sock):
        read_head(sock)
        sock.sendall(prefix)
        reset(sock)
    return handler
