"""lf_cast_sidecar's kept device list, inside network namespaces of the test's own: what a
launch does before the first /discover (nothing), {"cached": true} answers, the devices'
own announcements (alive, byebye, max-age, a move), what an announcement may not make the
program do, and a flood of them."""

import errno
import json
import socket
import threading
import time
import unittest

from fake_renderer import Announcer, FakeRenderer, answer, description, notify, service
from sidecar import wait_for
from test_cast import CTL_ADDR, DEV_ADDR, TOKEN, NamespaceCase

JSON = {"x-lf-token": TOKEN, "content-type": "application/json"}
OTHER_ADDR = "198.51.100.3"  # more addresses of the devices' side, on the same link
BUSY_ADDR = "198.51.100.4"


def port_1900_taken(ns):
    """Whether some socket in `ns` is bound to the SSDP port: a bind without SO_REUSEADDR
    fails then."""
    def probe():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("0.0.0.0", 1900))
            except OSError as e:
                if e.errno == errno.EADDRINUSE:
                    return True
                raise
            return False
    return ns.run(probe)


def renderer_page(name, udn=None, control=b"/ctl", av=True):
    udn_xml = b"<UDN>%s</UDN>" % udn.encode() if udn else b""
    kind = b"AVTransport" if av else b"ContentDirectory"
    return (200, description(service(control, b"urn:schemas-upnp-org:service:%s:1" % kind),
                             b"<friendlyName>%s</friendlyName>" % name.encode() + udn_xml))


class ListCase(NamespaceCase):
    def setUp(self):
        self.net.ssdp.script = lambda text: []
        self.net.http.pages.clear()
        self.net.http.clear()

    def discover(self, body, timeout=60):
        status, _, reply = self.sidecar.request("POST", "/discover", body=json.dumps(body).encode(),
                                                headers=JSON, timeout=timeout)
        self.assertEqual(status, 200, reply)
        return json.loads(reply)["devices"]

    def cached(self, details=False):
        return self.discover({"cached": True, "details": details})

    def names(self):
        return [d["name"] for d in self.cached()]

    def fetched(self, path):
        return [r for r in self.net.http.taken() if r.path == path]


class FirstDiscover(ListCase):
    """A launch sends nothing and listens to nothing; the first /discover starts the list."""

    def test_nothing_before_the_first_discover_then_answers_from_the_list(self):
        http, ssdp = self.net.http, self.net.ssdp
        base = "http://%s:%d" % (DEV_ADDR, http.port)
        http.pages["/late.xml"] = renderer_page("Late", "uuid:late")
        # The only device answers in the last second of the search's window.
        ssdp.script = lambda text: [(3.0, answer(base + "/late.xml"))] if "ssdp:all" in text else []

        # Start-up, /health and refused /discover requests: no search, no listening socket.
        time.sleep(0.5)
        status, _, _ = self.sidecar.request("GET", "/health")
        self.assertEqual(status, 200)
        for body, headers in (({"cached": True}, {"content-type": "application/json"}),
                              ({"cached": 1}, JSON), ({"location": "file:///d.xml"}, JSON)):
            status, _, _ = self.sidecar.request("POST", "/discover",
                                                body=json.dumps(body).encode(), headers=headers)
            self.assertIn(status, (401, 422))
        time.sleep(0.5)  # a search would have sent its first datagrams at once
        self.assertEqual(ssdp.taken(), [])
        self.assertFalse(port_1900_taken(self.net.ctl))

        # The first cached answer waits for its search, so the late device is in it.
        self.assertEqual(self.names(), ["Late"])
        self.assertEqual(len(ssdp.taken()), 6)
        self.assertTrue(port_1900_taken(self.net.ctl))
        # At once again, from the list: no search, no description fetched.
        http.clear()
        details = self.cached(details=True)
        self.assertEqual([(d["name"], d["udn"], d["localAddress"]) for d in details],
                         [("Late", "uuid:late", CTL_ADDR)])
        self.assertLessEqual(abs(details[0]["lastSeen"] - time.time()), 30)
        time.sleep(0.5)
        self.assertEqual(len(ssdp.taken()), 6)
        self.assertEqual(http.taken(), [])

        # Without "cached", a search as always, with the bytes of always.
        plain_began = time.monotonic()
        status, _, body = self.sidecar.request("POST", "/discover", headers={"x-lf-token": TOKEN},
                                               timeout=60)
        self.assertEqual((status, body), (200, (
            '{"devices":[{"controlUrl":"%s/ctl","name":"Late"}]}' % base).encode()))
        self.assertEqual(len(ssdp.taken()), 12)

        # Over 30 s after the last search began, a cached answer comes from the list at once
        # and starts a search behind it, which hears the device again without fetching its
        # description.
        time.sleep(max(0.0, 31 - (time.monotonic() - plain_began)))
        http.clear()
        before = self.cached(details=True)[0]["lastSeen"]
        self.assertTrue(wait_for(lambda: len(ssdp.taken()) == 18, 10), len(ssdp.taken()))
        self.assertTrue(wait_for(lambda: self.cached(details=True)[0]["lastSeen"] > before, 10))
        self.assertEqual(http.taken(), [])
        # A search that finds nothing leaves the device listed until its max-age runs out.
        ssdp.script = lambda text: []
        time.sleep(max(0.0, 31 - (time.monotonic() - plain_began) + 31))
        self.assertEqual(self.names(), ["Late"])
        self.assertTrue(wait_for(lambda: len(ssdp.taken()) == 24, 10), len(ssdp.taken()))
        time.sleep(5)  # past that search's window
        self.assertEqual(self.names(), ["Late"])


class Announcements(ListCase):
    """Fake renderers that only announce themselves, and what the list makes of it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            for address in (OTHER_ADDR, BUSY_ADDR):
                cls.net.dev.ip("addr", "add", "%s/25" % address, "dev", cls.net.dev_if)
            cls.other = cls.net.dev.run(lambda: FakeRenderer(OTHER_ADDR))
            cls.busy = cls.net.dev.run(lambda: FakeRenderer(BUSY_ADDR))
            cls.announcer = cls.net.dev.run(lambda: Announcer(DEV_ADDR))
            cls.other_announcer = cls.net.dev.run(lambda: Announcer(OTHER_ADDR))
            cls.busy_announcer = cls.net.dev.run(lambda: Announcer(BUSY_ADDR))
        except Exception:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for part in ("announcer", "other_announcer", "busy_announcer", "other", "busy"):
            if hasattr(cls, part):
                getattr(cls, part).close()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.other.pages.clear()
        self.other.clear()
        self.cached()  # the list has started, and its first search is over

    def url(self, path, fake=None):
        fake = fake or self.net.http
        return "http://%s:%d%s" % (fake.host, fake.port, path)

    def listed(self, name, present=True, seconds=10):
        return wait_for(lambda: (name in self.names()) == present, seconds)

    def test_alive_byebye_max_age_and_a_move(self):
        http, send = self.net.http, self.announcer.send
        http.pages["/a.xml"] = renderer_page("Announced", "uuid:a", b"/ctl-a")
        # (a) Never answers a search; listed after its alive, with its details.
        send(notify("uuid:a", self.url("/a.xml")))
        self.assertTrue(self.listed("Announced"))
        device = [d for d in self.cached(details=True) if d["name"] == "Announced"][0]
        self.assertEqual((device["controlUrl"], device["udn"], device["localAddress"]),
                         (self.url("/ctl-a"), "uuid:a", CTL_ADDR))
        # Heard again where it was, with either NT: refreshed, not described again.
        send(notify("uuid:a", self.url("/a.xml")),
             notify("uuid:a", self.url("/a.xml"),
                    nt="urn:schemas-upnp-org:service:AVTransport:1"))
        time.sleep(0.5)
        self.assertEqual(len(self.fetched("/a.xml")), 1)
        later = [d for d in self.cached(details=True) if d["name"] == "Announced"][0]
        self.assertGreaterEqual(later["lastSeen"], device["lastSeen"])

        # (d) A new location is described again; so is a new BOOTID at the same one.
        http.pages["/moved.xml"] = renderer_page("Moved", "uuid:a", b"/ctl-moved")
        send(notify("uuid:a", self.url("/moved.xml"), boot_id="1"))
        self.assertTrue(self.listed("Moved"))
        self.assertNotIn("Announced", self.names())
        self.assertEqual(len(self.fetched("/moved.xml")), 1)
        send(notify("uuid:a", self.url("/moved.xml"), boot_id="2"))
        self.assertTrue(wait_for(lambda: len(self.fetched("/moved.xml")) == 2))

        # (b) A byebye from another address is not the device's; its own takes it off.
        self.other_announcer.send(notify("uuid:a", nts="ssdp:byebye"))
        time.sleep(0.5)
        self.assertIn("Moved", self.names())
        send(notify("uuid:a", nts="ssdp:byebye", nt="upnp:rootdevice"))
        self.assertTrue(self.listed("Moved", present=False, seconds=3))

        # (c) Gone when its max-age has run out.
        http.pages["/brief.xml"] = renderer_page("Brief", "uuid:brief")
        send(notify("uuid:brief", self.url("/brief.xml"), max_age=2))
        self.assertTrue(self.listed("Brief"))
        self.assertTrue(self.listed("Brief", present=False, seconds=6))

        # What the log says of each.
        log = self.log_text()
        for line in ('device uuid:a added: "Announced" at %s' % self.url("/a.xml"),
                     "device uuid:a moved to %s" % self.url("/moved.xml"),
                     "device uuid:a said byebye", "device uuid:brief expired",
                     "announcement from %s ignored: a byebye for a device elsewhere" %
                     OTHER_ADDR):
            self.assertIn(line, log)

    def test_what_an_announcement_may_not_do(self):
        send = self.announcer.send
        self.other.pages["/d.xml"] = renderer_page("Elsewhere", "uuid:e")
        self.net.http.pages["/other-kind.xml"] = renderer_page("Server", "uuid:s")
        # (e) A location on another address than the sender's is never fetched; nor are
        # other kinds of device, datagrams over 8 KiB, or locations that are not http.
        send(notify("uuid:e", self.url("/d.xml", self.other)),
             notify("uuid:s", self.url("/other-kind.xml"),
                    nt="urn:schemas-upnp-org:device:MediaServer:1"),
             notify("uuid:big", self.url("/other-kind.xml"), extra=b"X-Pad: %s\r\n" % (
                 b"p" * 8200)),
             notify("uuid:f", "ftp://%s/d.xml" % DEV_ADDR))
        self.assertTrue(wait_for(lambda: "ignored: over 8 KiB" in self.log_text()))
        time.sleep(0.5)
        self.assertEqual(self.other.taken(), [])
        self.assertEqual(self.net.http.taken(), [])
        log = self.log_text()
        self.assertIn("announcement from %s ignored: its LOCATION %s is not an http URL on the "
                      "sender's address" % (DEV_ADDR, self.url("/d.xml", self.other)), log)
        self.assertIn("announcement from %s ignored: its LOCATION ftp://%s/d.xml" %
                      (DEV_ADDR, DEV_ADDR), log)
        # From its own address, the same announcement is followed.
        self.other_announcer.send(notify("uuid:e", self.url("/d.xml", self.other)))
        self.assertTrue(self.listed("Elsewhere"))

        # At most 16 descriptions a minute for one sender (one no other test uses).
        for k in range(20):
            self.busy.pages["/r%d.xml" % k] = renderer_page("R%d" % k, "uuid:r%d" % k)
            self.busy_announcer.send(notify("uuid:r%d" % k, self.url("/r%d.xml" % k, self.busy)))
        self.assertTrue(wait_for(lambda: "%s ignored: over 16 descriptions a minute" % BUSY_ADDR
                                 in self.log_text()))
        time.sleep(0.5)
        fetched = [r.path for r in self.busy.taken()]
        self.assertEqual(len(fetched), 16, fetched)

    def test_one_device_by_its_location(self):
        http = self.net.http
        http.pages["/one.xml"] = renderer_page("One", "uuid:one", b"/ctl-one")
        http.pages["/server.xml"] = renderer_page("Server", "uuid:srv", av=False)
        http.pages["/silent.xml"] = (200, b"", 30)  # answers after the 5 s limit
        searches = len(self.net.ssdp.taken())
        self.assertEqual(self.discover({"location": self.url("/one.xml")}),
                         [{"controlUrl": self.url("/ctl-one"), "name": "One"}])
        device = self.discover({"location": self.url("/one.xml"), "details": True})[0]
        self.assertEqual((device["udn"], device["localAddress"]), ("uuid:one", CTL_ADDR))
        self.assertEqual(self.discover({"location": self.url("/server.xml")}), [])
        self.assertEqual(self.discover({"location": self.url("/silent.xml")}), [])
        # Described without a search, and kept in the list.
        self.assertEqual(len(self.net.ssdp.taken()), searches)
        self.assertIn("One", self.names())
        self.assertNotIn("Server", self.names())
        for location in ("ftp://%s/d.xml" % DEV_ADDR, "/one.xml", "http://", 5):
            with self.subTest(location=location):
                status, _, body = self.sidecar.request(
                    "POST", "/discover", body=json.dumps({"location": location}).encode(),
                    headers=JSON)
                self.assertEqual(status, 422)
                self.assertIn(b": location: invalid ", body)


FLOOD_SENDERS = 24  # addresses of the devices' side that take part in the flood
FLOOD_ALIVES = 5000


class Flood(ListCase):
    """5,000 alives with distinct UDNs from 24 addresses, each pointing to a description
    that is there: the list stays at 256, memory bounded, and /health answers throughout."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.senders = ["198.51.100.%d" % (10 + k) for k in range(FLOOD_SENDERS)]
            for address in cls.senders:
                cls.net.dev.ip("addr", "add", "%s/25" % address, "dev", cls.net.dev_if)
            cls.any = cls.net.dev.run(lambda: FakeRenderer("0.0.0.0"))
            cls.any.pages["/flood.xml"] = renderer_page("Flood")
            cls.announcers = [cls.net.dev.run(lambda a=a: Announcer(a)) for a in cls.senders]
        except Exception:
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for a in getattr(cls, "announcers", []):
            a.close()
        if hasattr(cls, "any"):
            cls.any.close()
        super().tearDownClass()

    def rss_kib(self):
        with open("/proc/%d/status" % self.sidecar.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def test_a_flood_of_alives(self):
        self.assertEqual(self.cached(), [])
        before = self.rss_kib()
        health = {"ok": 0, "failed": []}
        stop = threading.Event()

        def ask_health():
            while not stop.is_set():
                try:
                    status, _, _ = self.sidecar.request("GET", "/health", timeout=10)
                    health["ok"] += status == 200
                except OSError as e:
                    health["failed"].append(repr(e))
                time.sleep(0.05)

        watcher = threading.Thread(target=ask_health)
        watcher.start()
        try:
            for n in range(FLOOD_ALIVES):
                k = n % FLOOD_SENDERS
                self.announcers[k].send(notify("uuid:flood-%d" % n, "http://%s:%d/flood.xml" % (
                    self.senders[k], self.any.port)))
                if n % 50 == 49:
                    time.sleep(0.01)  # what a busy network carries, not a socket buffer's worth
            # Every sender's first sixteen are described; the least recently heard leave.
            self.assertTrue(wait_for(lambda: len(self.cached()) == 256, 30), len(self.cached()))
            time.sleep(1)
            self.assertEqual(len(self.cached()), 256)
        finally:
            stop.set()
            watcher.join()
        self.assertEqual(health["failed"], [])
        self.assertGreater(health["ok"], 10)
        self.assertLessEqual(len(self.any.taken()), 16 * FLOOD_SENDERS)
        self.assertLess(self.rss_kib() - before, 16 * 1024)
        self.assertIn("left the list: 256 are listed, it was heard least recently",
                      self.log_text())


if __name__ == "__main__":
    unittest.main()
