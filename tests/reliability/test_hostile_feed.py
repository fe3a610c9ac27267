"""The feed watcher against feed servers that misbehave: each hostile feed yields nothing, the
feed after it in the same poll is still read, and the program keeps serving."""

import json
import os
import shutil
import tempfile
import time
import unittest

from harness import Sidecar, TOKEN, assert_serving, figure  # first: it makes tests/e2e importable
import peers
from feed_server import FeedServer

BODY_CAP = 64 << 20
GOOD = ('<?xml version="1.0"?><rss version="2.0"><channel><item><title>Good</title>'
        '<guid>g</guid><enclosure url="magnet:?xt=good"/></item></channel></rss>')
LOCAL = ('<?xml version="1.0"?><rss version="2.0"><channel><item><title>Local file</title>'
         '<guid>f</guid><enclosure url="magnet:?xt=local"/></item></channel></rss>')


class HostileFeeds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="lffeed")
        cls.server = FeedServer().__enter__()
        cls.endless = peers.RawServer(peers.endless_body)
        cls.sidecar = Sidecar("lf_ext_sidecar", token=TOKEN)

    @classmethod
    def tearDownClass(cls):
        cls.sidecar.stop()
        cls.endless.close()
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.dir, True)

    def poll_beside_good(self, url):
        """Polls the hostile feed and then a good one; returns (titles, seconds taken)."""
        good = self.server.add("/good", GOOD)
        start = time.monotonic()
        status, _, body = self.sidecar.json("/poll", json.dumps({"feeds": [{"url": url},
                                                                          {"url": good}]}),
                                            timeout=60)
        taken = time.monotonic() - start
        self.assertEqual(status, 200, body)
        reply = json.loads(body)
        self.assertEqual(reply["checked"], 2)
        return [i["title"] for i in reply["items"]], taken

    def test_endless_body_stops_at_the_cap(self):
        titles, taken = self.poll_beside_good(self.endless.url("/feed"))
        figure("endless feed body: poll answered in %.1f s after %.0f MiB were sent" %
               (taken, self.endless.sent / (1 << 20)))
        self.assertEqual(titles, ["Good"])
        # Well inside the 20-second limit: the cap ended it, and not much more than the cap
        # was sent (what the kernel buffers between the two sockets aside).
        self.assertLess(taken, 15)
        self.assertLess(self.endless.sent, BODY_CAP + (32 << 20))
        assert_serving(self, self.sidecar)

    def test_redirect_loop_gives_up_after_ten(self):
        self.server.add("/loop", b"", status=302, headers={"Location": "/loop"})
        titles, _ = self.poll_beside_good(self.server.url("/loop"))
        self.assertEqual(titles, ["Good"])
        self.assertEqual(len(self.server.hits("/loop")), 11)
        assert_serving(self, self.sidecar)

    def test_redirect_to_a_local_file_is_not_followed(self):
        path = os.path.join(self.dir, "feed.xml")
        with open(path, "w") as f:
            f.write(LOCAL)
        for status in (301, 302, 307, 308):
            with self.subTest(status=status):
                self.server.add("/to-file", b"", status=status,
                                headers={"Location": "file://" + path})
                titles, _ = self.poll_beside_good(self.server.url("/to-file"))
                self.assertEqual(titles, ["Good"])
        assert_serving(self, self.sidecar)


if __name__ == "__main__":
    unittest.main()
