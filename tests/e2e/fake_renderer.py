"""A renderer of the tests' own: an SSDP responder, an HTTP server for device descriptions and
media, and an AVTransport SOAP endpoint that records what it receives and answers with chosen
statuses and delays."""

import http.server
import socket
import struct
import threading
import time
import xml.etree.ElementTree as ElementTree

SSDP_GROUP = "239.255.255.250"
IP_MULTICAST_ALL = 49  # Linux; not in Python's socket module


class Recorded:
    def __init__(self, method, path, headers, body, at):
        self.method, self.path, self.headers, self.body, self.at = method, path, headers, body, at
        self.answered = None  # when its answer started to go out (after any delay)
        # Why a SOAP request is not well-formed XML (its body, or the metadata document it
        # carries), as a strict renderer reads it; None when it is.
        self.ill_formed = ill_formed(body) if method == "POST" else None

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Head and body go out in separate writes; without this, Nagle's algorithm and the
        # peer's delayed ACK add 40 ms to every answer.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        fake = self.server.fake
        rec = Recorded(self.command, self.path, list(self.headers.items()), body, time.monotonic())
        with fake.lock:
            fake.requests.append(rec)
        status, reply, delay, content_type = fake.answer(rec)
        if delay:
            time.sleep(delay)
        # Marked before a byte goes out, so a request the client makes after this answer is
        # never seen as overlapping it.
        rec.answered = time.monotonic()
        if status == 204 or status == 304:
            reply = b""  # these statuses carry no body
        try:
            self.send_response(status)
            if content_type:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(reply)
        except OSError:
            pass  # the client gave up (its time limit): nothing to tell it

    do_GET = do_POST = do_HEAD = _serve


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class FakeRenderer:
    """HTTP side. `pages[path] = (status, body_bytes[, delay_seconds[, content_type]])` for GET
    and HEAD (content type text/xml unless given; None sends none), with HEAD answered
    `head_refused[path]` where that is set; `actions[(path, action)] = (status,
    delay_seconds[, body_bytes])` for SOAP POSTs (default 200 at once, body <ok/>), or a
    function of the request giving that tuple. Every request is recorded. Create it inside a
    namespace with Namespace.run(lambda: FakeRenderer(host))."""

    def __init__(self, host="127.0.0.1", port=0):
        self.lock = threading.Lock()
        self.requests = []
        self.pages = {}
        self.actions = {}
        self.head_refused = {}
        self.server = _Server((host, port), _Handler)
        self.server.fake = self
        self.host, self.port = self.server.server_address[:2]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://%s:%d%s" % (self.host, self.port, path)

    def answer(self, rec):
        if rec.method == "POST" and rec.ill_formed:
            # Strict renderers refuse the whole request, whatever the action.
            return 400, rec.ill_formed.encode(), 0, "text/plain"
        if rec.method == "POST":
            action = (rec.header("SOAPAction") or "").strip('"').rpartition("#")[2]
            answer_ = self.actions.get((rec.path.split("?")[0], action), (200, 0))
            status, delay, *body = answer_(rec) if callable(answer_) else answer_
            return status, body[0] if body else b"<ok/>", delay, "text/xml"
        path = rec.path.split("?")[0]
        if rec.method == "HEAD" and path in self.head_refused:
            return self.head_refused[path], b"", 0, "text/plain"
        status, body, *rest = self.pages.get(path, (404, b"not here"))
        delay = rest[0] if rest else 0
        content_type = rest[1] if len(rest) > 1 else "text/xml"
        return status, body, delay, content_type

    def taken(self):
        with self.lock:
            return list(self.requests)

    def most_at_once(self):
        """The most requests that were waiting for their answers at the same time."""
        with self.lock:
            events = sorted([(r.at, 1) for r in self.requests] +
                            [(r.answered, -1) for r in self.requests if r.answered is not None])
        most = now = 0
        for _, step in events:
            now += step
            most = max(most, now)
        return most

    def clear(self):
        with self.lock:
            self.requests.clear()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def ill_formed(body):
    """Why `body`, or the DIDL-Lite document in its CurrentURIMetaData, is not well-formed XML
    (Python's Expat refuses what XML 1.0 does not allow); None when both are."""
    try:
        root = ElementTree.fromstring(body)
        metadata = root.find(".//CurrentURIMetaData")
        if metadata is not None and metadata.text:
            ElementTree.fromstring(metadata.text.encode())
    except ElementTree.ParseError as e:
        return "ill-formed XML: %s" % e
    return None


def soap_answer(body_xml, prolog=b""):
    return (b'<?xml version="1.0"?>' + prolog +
            b'<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            b's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>' + body_xml +
            b"</s:Body></s:Envelope>")


def fault(code, description=None, prolog=b""):
    """A SOAP fault carrying a UPnP error, as renderers send it with status 500."""
    text = b"" if description is None else (
        b"<errorDescription>" + description.encode() + b"</errorDescription>")
    return soap_answer(
        b"<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        b'<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>' +
        str(code).encode() + b"</errorCode>" + text + b"</UPnPError></detail></s:Fault>", prolog)


def transport_info(state):
    """The answer to GetTransportInfo."""
    return soap_answer(
        b'<u:GetTransportInfoResponse xmlns:u="urn:schemas-upnp-org:service:AVTransport:1">'
        b"<CurrentTransportState>" + state.encode() + b"</CurrentTransportState>"
        b"<CurrentTransportStatus>OK</CurrentTransportStatus><CurrentSpeed>1</CurrentSpeed>"
        b"</u:GetTransportInfoResponse>")


def action_answer(action, values, service="AVTransport"):
    """The answer to any action: `values` is a list of (argument, text)."""
    args = b"".join(b"<%s>%s</%s>" % (k.encode(), v.encode(), k.encode()) for k, v in values)
    return soap_answer(b'<u:%sResponse xmlns:u="urn:schemas-upnp-org:service:%s:1">' %
                       (action.encode(), service.encode()) + args +
                       b"</u:%sResponse>" % action.encode())


def playing_renderer(fake, path, state="PLAYING", info_status=200):
    """A renderer already playing: it switches to the new media at SetAVTransportURI, then
    refuses Play with UPnP error 701 because it is playing, and reports `state` when asked."""
    fake.actions[(path, "Play")] = (500, 0, fault(701, "Transition not available"))
    fake.actions[(path, "GetTransportInfo")] = (info_status, 0, transport_info(state))


class SsdpResponder:
    """Joins the SSDP group on `interface_addr` and answers every M-SEARCH by unicast with the
    datagrams of `script(search_text)` (a list of bytes, each optionally (delay, bytes)).
    Create it inside a namespace with Namespace.run(...)."""

    def __init__(self, interface_addr, script=None, accept=None):
        self.lock = threading.Lock()
        self.searches = []  # (text, sender)
        self.script = script or (lambda text: [])
        self.accept = accept or (lambda sender: True)  # which senders' searches to answer
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Only the groups this socket joined, so two responders on two interfaces of one
        # namespace each hear their own interface alone.
        self.sock.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        self.sock.bind(("", 1900))
        membership = struct.pack("4s4s", socket.inet_aton(SSDP_GROUP),
                                 socket.inet_aton(interface_addr))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self.reply_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        self.reply_sock.bind((interface_addr, 0))
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        self.sock.settimeout(0.2)
        while not self.stopping:
            try:
                data, sender = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            text = data.decode("latin-1")
            if not text.startswith("M-SEARCH") or not self.accept(sender):
                continue
            with self.lock:
                self.searches.append((text, sender))
            items = self.script(text)
            if items:
                threading.Thread(target=self._answer, args=(items, sender), daemon=True).start()

    def _answer(self, items, sender):
        for item in items:
            delay, datagram = item if isinstance(item, tuple) else (0, item)
            if delay:
                time.sleep(delay)
            try:
                self.reply_sock.sendto(datagram, sender)
            except OSError:
                pass

    def taken(self):
        with self.lock:
            return list(self.searches)

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()
        self.reply_sock.close()


def answer(location, header="LOCATION", extra=b""):
    """One search answer whose location line is spelled `header: location`."""
    return (b"HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\n" +
            header.encode() + b": " + location.encode() +
            b"\r\nSERVER: Linux/6 UPnP/1.0 fake/1\r\nST: upnp:rootdevice\r\n" + extra + b"\r\n")


def description(service_xml, name_xml=b"<friendlyName>Fake</friendlyName>", prolog=b""):
    return (b'<?xml version="1.0"?>' + prolog +
            b'<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major>'
            b"</specVersion><device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1"
            b"</deviceType>" + name_xml + b"<serviceList>" + service_xml +
            b"</serviceList></device></root>")


def service(control, service_type=b"urn:schemas-upnp-org:service:AVTransport:1"):
    return (b"<service><serviceType>" + service_type + b"</serviceType><serviceId>x</serviceId>" +
            (b"<controlURL>" + control + b"</controlURL>" if control is not None else b"") +
            b"</service>")


MEDIA_RENDERER = "urn:schemas-upnp-org:device:MediaRenderer:1"


def notify(udn, location=None, nts="ssdp:alive", nt=MEDIA_RENDERER, max_age=1800,
           boot_id=None, extra=b""):
    """A device's NOTIFY announcement of `nt`, as it multicasts it to the SSDP port."""
    lines = ["NOTIFY * HTTP/1.1", "HOST: 239.255.255.250:1900", "NT: %s" % nt, "NTS: %s" % nts,
             "USN: %s::%s" % (udn, nt)]
    if nts != "ssdp:byebye":
        lines += ["CACHE-CONTROL: max-age=%d" % max_age, "SERVER: Linux/6 UPnP/1.0 fake/1"]
    if location is not None:
        lines.append("LOCATION: %s" % location)
    if boot_id is not None:
        lines.append("BOOTID.UPNP.ORG: %s" % boot_id)
    return ("\r\n".join(lines) + "\r\n").encode() + extra + b"\r\n"


class Announcer:
    """Multicasts datagrams to the SSDP port from `address`, as a device announces itself.
    Create it inside a namespace with Namespace.run(...)."""

    def __init__(self, address):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        self.sock.bind((address, 0))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 4)

    def send(self, *datagrams):
        for datagram in datagrams:
            self.sock.sendto(datagram, (SSDP_GROUP, 1900))

    def close(self):
        self.sock.close()
