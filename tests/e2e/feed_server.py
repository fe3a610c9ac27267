"""A feed server of the tests' own on 127.0.0.1: canned replies per path, and a record of
every request it saw (path and headers)."""

import gzip
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Reply:
    def __init__(self, body=b"", status=200, headers=None, gzipped=False, delay=0.0,
                 drip=None, etag=None, last_modified=None):
        if isinstance(body, str):
            body = body.encode()
        self.headers = dict(headers or {})
        self.headers.setdefault("Content-Type", "application/rss+xml")
        if gzipped:
            body = gzip.compress(body) if gzipped is True else gzipped(body)
            self.headers["Content-Encoding"] = "gzip"
        self.body = body
        self.status = status
        self.delay = delay    # seconds before the head
        self.drip = drip      # (bytes per write, seconds between writes) for a slow body
        # Validators: sent with the reply, and a request that names them gets 304.
        self.etag = etag
        self.last_modified = last_modified
        if etag:
            self.headers["ETag"] = etag
        if last_modified:
            self.headers["Last-Modified"] = last_modified

    def not_modified(self, request_headers):
        if self.etag and request_headers.get("if-none-match") == self.etag:
            return True
        return bool(self.last_modified and not self.etag and
                    request_headers.get("if-modified-since") == self.last_modified)


class FeedServer:
    def __init__(self):
        self.replies = {}
        self.seen = []  # (path, {lower-case header name: value})
        self.lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                with server.lock:
                    server.seen.append((self.path, {k.lower(): v for k, v in self.headers.items()}))
                reply = server.replies.get(self.path)
                if reply is None:
                    reply = Reply(b"", status=404)
                if reply.delay:
                    time.sleep(reply.delay)
                if reply.not_modified({k.lower(): v for k, v in self.headers.items()}):
                    self.send_response(304)
                    for k in ("ETag", "Last-Modified"):
                        if k in reply.headers:
                            self.send_header(k, reply.headers[k])
                    self.end_headers()
                    return
                try:
                    self.send_response(reply.status)
                    for k, v in reply.headers.items():
                        self.send_header(k, v)
                    self.send_header("Content-Length", str(len(reply.body)))
                    self.end_headers()
                    if reply.drip:
                        size, pause = reply.drip
                        for i in range(0, len(reply.body), size):
                            self.wfile.write(reply.body[i:i + size])
                            self.wfile.flush()
                            time.sleep(pause)
                    else:
                        self.wfile.write(reply.body)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()

    def add(self, path, *args, **kwargs):
        self.replies[path] = Reply(*args, **kwargs)
        return self.url(path)

    def redirect_chain(self, name, hops, target, statuses=None):
        """`hops` redirects in a row, /name/0 -> /name/1 -> ... -> target (a path or a URL),
        each a 302 unless `statuses` lists theirs."""
        for i in range(hops):
            nxt = "/%s/%d" % (name, i + 1) if i + 1 < hops else target
            status = statuses[i] if statuses else 302
            self.replies["/%s/%d" % (name, i)] = Reply(b"", status=status,
                                                        headers={"Location": nxt})
        return self.url("/%s/0" % name)

    def headers_of(self, path):
        """The headers of every request for `path`, in order."""
        with self.lock:
            return [h for p, h in self.seen if p == path]

    def url(self, path, host="127.0.0.1"):
        return "http://%s:%d%s" % (host, self.port, path)

    def hits(self, path=None):
        with self.lock:
            return [p for p, _ in self.seen if path is None or p == path]
