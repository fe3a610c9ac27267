"""A stand-in for the Discord desktop client's IPC socket, with scriptable answers.

The fake listens on a Unix socket path inside a test's own temporary folder, records every
connection and every frame it reads, and answers each frame as the test's policy says.
"""

import json
import os
import socket
import struct
import threading
import time

OP_HANDSHAKE, OP_FRAME, OP_CLOSE = 0, 1, 2


def frame(opcode, payload):
    if not isinstance(payload, bytes):
        payload = json.dumps(payload, separators=(",", ":")).encode()
    return struct.pack("<II", opcode, len(payload)) + payload


# Answers. Each is a list of steps: bytes to send, "hangup" to close, a number of seconds to
# wait before the next step, or nothing (silence).
USER = {"id": "80351110224678912", "username": "fake-user", "discriminator": "0",
        "global_name": "Fake User", "avatar": None}


def ready(user=USER):
    data = {"v": 1, "config": {"cdn_host": "cdn.example", "environment": "production"}}
    if user is not None:
        data["user"] = user
    return [frame(OP_FRAME, {"cmd": "DISPATCH", "data": data, "evt": "READY"})]


def error(message=None, nonce=None):
    body = {"cmd": "DISPATCH", "evt": "ERROR"}
    if message is not None:
        body["data"] = {"code": 4000, "message": message}
    if nonce is not None:
        body["nonce"] = nonce
    return [frame(OP_FRAME, body)]


def close_frame(code=4000, message="Invalid Client ID"):
    return [frame(OP_CLOSE, {"code": code, "message": message}), "hangup"]


def junk():
    return [frame(OP_FRAME, b"this is not json")]


def ack(command):
    nonce = command.get("nonce") if isinstance(command, dict) else None
    return [frame(OP_FRAME, {"cmd": "SET_ACTIVITY", "data": {}, "evt": None, "nonce": nonce})]


SILENCE = []
HANGUP = ["hangup"]


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.frames = []  # (opcode, raw payload bytes)
        self.closed = threading.Event()
        self.problem = None  # set when the bytes read were not well-formed frames

    def commands(self):
        return [json.loads(p) for op, p in self.frames if op == OP_FRAME]

    def handshakes(self):
        return [json.loads(p) for op, p in self.frames if op == OP_HANDSHAKE]


class FakeDiscord:
    """`on_handshake(client_id)` and `on_command(payload)` return the answer steps."""

    def __init__(self, path, on_handshake=None, on_command=None):
        self.path = path
        self.on_handshake = on_handshake or (lambda client_id: ready())
        self.on_command = on_command or ack
        self.connections = []
        self.lock = threading.Lock()
        self.listener = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(64)
        listener = self.listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def stop(self):
        """Closes the listener and every connection, and removes the socket file."""
        if self.listener is not None:
            try:
                self.listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.listener.close()
            self.listener = None
        with self.lock:
            for conn in self.connections:
                try:
                    conn.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        for conn in list(self.connections):
            conn.closed.wait(5)
        if os.path.exists(self.path):
            os.unlink(self.path)

    def restart(self):
        self.stop()
        self.start()

    def all_frames(self):
        with self.lock:
            return [f for c in self.connections for f in c.frames]

    def _accept(self, listener):
        while True:
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            conn = Connection(sock)
            with self.lock:
                self.connections.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            while True:
                head = self._read_exact(conn.sock, 8)
                if head is None:
                    return
                opcode, length = struct.unpack("<II", head)
                payload = self._read_exact(conn.sock, length)
                if payload is None:
                    conn.problem = "truncated frame"
                    return
                try:
                    value = json.loads(payload.decode("utf-8"))
                except ValueError:
                    conn.problem = "payload is not JSON: %r" % payload[:80]
                    return
                with self.lock:
                    conn.frames.append((opcode, payload))
                if opcode == OP_HANDSHAKE:
                    steps = self.on_handshake(value.get("client_id"))
                else:
                    steps = self.on_command(value)
                for step in steps:
                    if step == "hangup":
                        return
                    if isinstance(step, (int, float)):
                        time.sleep(step)
                        continue
                    conn.sock.sendall(step)
        except OSError:
            pass
        finally:
            conn.sock.close()
            conn.closed.set()

    @staticmethod
    def _read_exact(sock, n):
        buf = b""
        while len(buf) < n:
            chunk = sock.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return buf


def stale_socket(path):
    """A socket file that nobody listens on: connecting to it is refused."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()
