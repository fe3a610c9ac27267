"""The cast controller against renderers that misbehave. /cast and /stop go to control URLs
on loopback; /discover runs its search only inside network namespaces of the test's own,
where fake devices answer with descriptions that are huge or cut off."""

import json
import threading
import time
import unittest

from harness import Sidecar, TOKEN, assert_serving, figure, health  # first: makes tests/e2e importable
from sidecar import NamespaceSidecar
import netns
import peers
from fake_renderer import FakeRenderer, SsdpResponder, answer, description, service

DESCRIPTION_CAP = 1 << 20


def soap_call(sidecar, route, control):
    body = {"controlUrl": control}
    if route == "/cast":
        body["url"] = "http://127.0.0.1:9/v.mp4"
    start = time.monotonic()
    status, _, reply = sidecar.json(route, json.dumps(body), timeout=60)
    return status, reply.decode(), time.monotonic() - start


class HostileControlEndpoints(unittest.TestCase):
    ACTIONS = {"/cast": "SetAVTransportURI", "/stop": "Stop"}

    @classmethod
    def setUpClass(cls):
        cls.sidecar = Sidecar("lf_cast_sidecar", token=TOKEN)

    @classmethod
    def tearDownClass(cls):
        cls.sidecar.stop()

    def serve(self, handler):
        server = peers.RawServer(handler)
        self.addCleanup(server.close)
        return server

    def assert_request_failed(self, route, status, text):
        self.assertEqual(status, 502, text)
        prefix = self.ACTIONS[route] + " request failed: "
        self.assertTrue(text.startswith(prefix) and len(text) > len(prefix), text)

    def test_renderer_that_hangs(self):
        """Each route gives up at its own time limit, and /health answers meanwhile."""
        server = self.serve(peers.silent)
        results = {}

        def call(route):
            results[route] = soap_call(self.sidecar, route, server.url("/ctl"))

        threads = [threading.Thread(target=call, args=(r,)) for r in self.ACTIONS]
        for t in threads:
            t.start()
        time.sleep(1)
        start = time.monotonic()
        self.assertEqual(health(self.sidecar), (200, b"ok"))
        self.assertLess(time.monotonic() - start, 2)
        for t in threads:
            t.join()
        for route, (status, text, taken) in results.items():
            figure("%s to a silent renderer: 502 after %.1f s" % (route, taken))
            with self.subTest(route=route):
                self.assert_request_failed(route, status, text)
                # 6 s for a stop, 8 s for each cast action; a loaded machine adds a little.
                self.assertLess(taken, 14)
        assert_serving(self, self.sidecar)

    def test_renderer_that_resets_mid_answer(self):
        prefixes = [b"HTTP/1.1 20", b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Le"]
        for prefix in prefixes:
            server = self.serve(peers.reset_after(prefix))
            for route in self.ACTIONS:
                with self.subTest(prefix=prefix, route=route):
                    status, text, _ = soap_call(self.sidecar, route, server.url("/ctl"))
                    self.assert_request_failed(route, status, text)
        assert_serving(self, self.sidecar)

    def test_reset_after_the_status_is_judged_by_the_status(self):
        """Only the status of a SOAP reply counts: a 2xx body is never read, and a failed
        reply's body only for its fault, so a reset after a complete head changes nothing."""
        head = b"HTTP/1.1 %s\r\nContent-Type: text/xml\r\nContent-Length: 400\r\n\r\n<s:Env"
        ok = self.serve(peers.reset_after(head % b"200 OK"))
        failed = self.serve(peers.reset_after(head % b"500 Internal Server Error"))
        self.assertEqual(soap_call(self.sidecar, "/stop", ok.url("/ctl"))[:2],
                         (200, '{"ok":true}'))
        self.assertEqual(soap_call(self.sidecar, "/stop", failed.url("/ctl"))[:2],
                         (502, "Stop \u2192 500 Internal Server Error"))


CTL_ADDR, DEV_ADDR = "198.51.100.1", "198.51.100.2"


class HostileDescriptions(unittest.TestCase):
    """/discover with three devices: one whose description is 100 MiB, one that resets
    half-way through its description, and a sound one that must still be listed."""

    def setUp(self):
        reason = netns.available()
        if reason:
            self.skipTest("the SSDP search runs only inside namespaces of the test's own: " +
                          reason)
        self.ctl = netns.Namespace("c")
        self.addCleanup(self.ctl.delete)
        self.dev = netns.Namespace("v")
        self.addCleanup(self.dev.delete)
        netns.veth_pair(self.ctl, CTL_ADDR, self.dev, DEV_ADDR)

        self.huge = self.dev.run(lambda: peers.RawServer(peers.huge_body(100 << 20), DEV_ADDR))
        self.addCleanup(self.huge.close)
        cut = (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 4000\r\n\r\n" +
               description(service(b"/cut"))[:200])
        self.cut = self.dev.run(lambda: peers.RawServer(peers.reset_after(cut), DEV_ADDR))
        self.addCleanup(self.cut.close)
        self.good = self.dev.run(lambda: FakeRenderer(DEV_ADDR))
        self.addCleanup(self.good.close)
        self.good.pages["/desc.xml"] = (200, description(service(b"/ctl")))
        locations = [self.huge.url("/desc.xml"), self.cut.url("/desc.xml"),
                     self.good.url("/desc.xml")]
        self.ssdp = self.dev.run(lambda: SsdpResponder(
            DEV_ADDR, lambda text: [answer(loc) for loc in locations]))
        self.addCleanup(self.ssdp.close)
        self.sidecar = NamespaceSidecar(self.ctl, token=TOKEN)
        self.addCleanup(self.sidecar.stop)

    def test_huge_and_cut_descriptions_are_dropped(self):
        start = time.monotonic()
        status, _, body = self.sidecar.request("POST", "/discover",
                                               headers={"x-lf-token": TOKEN}, timeout=60)
        figure("/discover beside a 100 MiB description: %.1f s, %.1f MiB of it sent" %
               (time.monotonic() - start, self.huge.sent / (1 << 20)))
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"devices": [
            {"controlUrl": self.good.url("/ctl"), "name": "Fake"}]})
        # The cap ended the huge one long before its 100 MiB (kernel buffers aside).
        self.assertGreater(self.huge.connections, 0)
        self.assertLess(self.huge.sent, DESCRIPTION_CAP + (16 << 20))
        self.assertEqual(self.cut.connections, 1)
        assert_serving(self, self.sidecar)


if __name__ == "__main__":
    unittest.main()
