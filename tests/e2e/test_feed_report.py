"""POST /poll's newer members: "report": true, a feed's "exclude" and "headers", and magnets
built from an info-hash, against feed servers of the tests' own."""

import email.utils
import json
import os
import socket
import tempfile
import time

from feed_server import FeedServer
from sidecar import Sidecar
from test_feed import CORPUS, TOKEN, FeedCase, item, rss, torrent_file

REPORT_KEYS = ["url", "status", "httpStatus", "error", "retryAfter", "nextPollAfter", "movedTo",
               "movedOffOrigin", "items", "withMagnet", "new", "repeated", "deferred",
               "torrentFailures", "filterError", "excludeError", "present"]


def sample(name):
    with open(os.path.join(CORPUS, name), "rb") as f:
        return f.read()


def closed_port():
    """A loopback port with nobody listening."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ReportCase(FeedCase):
    def report(self, feeds, seen=None):
        """The reply of a report poll, checked for its shape."""
        body = {"feeds": feeds, "report": True}
        if seen is not None:
            body["seen"] = seen
        status, _, raw = self.poll(None, raw=json.dumps(body))
        self.assertEqual(status, 200, raw)
        reply = json.loads(raw)
        self.assertEqual(list(reply), ["items", "checked", "feeds"])
        self.assertEqual([f["url"] for f in reply["feeds"]], [f["url"] for f in feeds])
        for f in reply["feeds"]:
            self.assertEqual(list(f), REPORT_KEYS)
        return reply


class Statuses(ReportCase):
    def test_each_way_a_feed_can_go(self):
        s = self.server
        good = s.add("/good", rss(item("One", "magnet:?xt=1", "k1"), item("No magnet", None, "k2"),
                                  item("Dup", "magnet:?xt=3", "k1"), "<item><title>x</title></item>"))
        html = "<!DOCTYPE html><html><body>Checking your browser</body></html>"
        cases = [
            # path or url, expected (status, httpStatus, movedTo given, error given)
            (good, ("ok", 200, None, False)),
            (s.add("/403", html, status=403, headers={"Content-Type": "text/html"}),
             ("http_error", 403, None, False)),
            (s.add("/500", rss(item("Err", "magnet:?xt=e", "e1")), status=500),
             ("http_error", 500, None, False)),
            (s.redirect_chain("perm", 2, "/good", [301, 308]), ("ok", 200, s.url("/good"), False)),
            (s.redirect_chain("mixed", 2, "/good", [301, 302]), ("ok", 200, None, False)),
            (s.add("/login", html.upper()), ("not_a_feed", 200, None, True)),
            (s.add("/typed", rss(item("T", "magnet:?xt=t")), headers={"Content-Type": "text/html"}),
             ("not_a_feed", 200, None, True)),
            (s.add("/json", '{"items": []}'), ("not_a_feed", 200, None, True)),
            (s.add("/empty", ""), ("not_a_feed", 200, None, True)),
            (s.add("/caps", sample("newznab-caps-not-a-feed.xml")), ("not_a_feed", 200, None, True)),
            (s.add("/broken", "<rss><channel><item></channel></rss>"),
             ("unreadable", 200, None, True)),
            ("http://127.0.0.1:%d/feed" % closed_port(), ("failed", None, None, True)),
            ("ftp://127.0.0.1/feed", ("refused", None, None, True)),
            ("not a url", ("refused", None, None, True)),
        ]
        reply = self.report([{"url": u} for u, _ in cases])
        for (url, (status, http_status, moved_to, has_error)), got in zip(cases, reply["feeds"]):
            with self.subTest(url):
                self.assertEqual((got["status"], got["httpStatus"], got["movedTo"],
                                  got["error"] is not None, got["retryAfter"]),
                                 (status, http_status, moved_to, has_error, None))
        ok = reply["feeds"][0]
        # "Dup" has the key of "One", returned before it.
        self.assertEqual((ok["items"], ok["withMagnet"], ok["new"], ok["repeated"], ok["deferred"],
                          ok["torrentFailures"]), (4, 2, 1, 1, 0, 0))
        self.assertEqual(ok["present"], ["k1", "k2"])
        # A 500's body is still read, as it always was; a refused URL has nothing present.
        self.assertEqual(reply["feeds"][2]["new"], 1)
        self.assertEqual(reply["feeds"][-1]["present"], [])
        # The items are the ones a poll without a report returns, with three more members.
        plain = self.items([{"url": u} for u, _ in cases])
        self.assertEqual([{k: i[k] for k in ("title", "magnet", "guid", "feed")}
                          for i in reply["items"]], plain)

    def test_a_429_says_how_long_and_the_next_polls_rest(self):
        with FeedServer() as busy:
            url = busy.add("/limited", "", status=429, headers={"Retry-After": "120"})
            first = self.report([{"url": url}])["feeds"][0]
            self.assertEqual((first["status"], first["httpStatus"], first["retryAfter"]),
                             ("http_error", 429, 120))
            second = self.report([{"url": url}])["feeds"][0]
            self.assertEqual((second["status"], second["httpStatus"]), ("resting", None))
            self.assertTrue(110 <= second["retryAfter"] <= 120, second)
            self.assertEqual(busy.hits(), ["/limited"])

    def test_a_304_reads_the_remembered_document(self):
        url = self.server.add("/kept", rss(item("Kept", "magnet:?xt=k", "k")), etag='"v1"')
        first = self.report([{"url": url}])
        second = self.report([{"url": url}], seen=["k"])
        self.assertEqual(first["feeds"][0]["status"], "ok")
        self.assertEqual((second["feeds"][0]["status"], second["feeds"][0]["httpStatus"],
                          second["feeds"][0]["items"], second["feeds"][0]["new"],
                          second["feeds"][0]["present"]), ("not_modified", 304, 1, 0, ["k"]))

    def test_patterns_that_do_not_compile_are_named(self):
        url = self.server.add("/f", rss(item("A 1080p", "magnet:?xt=a", "a")))
        feed = self.report([{"url": url, "filter": "(", "exclude": "[z-a]"}])["feeds"][0]
        self.assertIn("missing )", feed["filterError"])
        self.assertIn("range", feed["excludeError"])
        self.assertEqual(feed["new"], 1)


class InfoHash(ReportCase):
    def test_items_naming_their_hash_get_a_magnet_and_report_members(self):
        url = self.server.add("/torznab", sample("torznab-infohash-attr-hex-and-base32.xml"))
        reply = self.report([{"url": url}])
        self.assertEqual([(i["infoHash"], i["published"], i["size"]) for i in reply["items"]], [
            ("3d1b6c3f0f6e4a7b9c1d2e3f405162738495a6b7", 1630483200, 1073741824),
            # base32 HUNWYPYP... is this hash; "Thu, 2 Sep 21 08:30 EST" is 13:30 UTC.
            ("3d1b6c3f0f6e4a7b9c1d2e3f405163738495a6b7", 1630589400, None)])
        self.assertEqual(reply["items"][1]["magnet"],
                         "magnet:?xt=urn:btih:3d1b6c3f0f6e4a7b9c1d2e3f405163738495a6b7"
                         "&dn=Release%20Two%20%5Bbase32%5D")
        feed = reply["feeds"][0]
        self.assertEqual((feed["items"], feed["withMagnet"], feed["new"]), (3, 2, 2))


class Exclude(ReportCase):
    def test_exclude_passes_over_after_the_filter(self):
        url = self.server.add("/x", rss(item("Show 1080p", "magnet:?xt=1", "1"),
                                        item("Show 1080p CAM", "magnet:?xt=2", "2"),
                                        item("Show 480p", "magnet:?xt=3", "3"),
                                        item(None, "magnet:?xt=4", "4")))
        for members, titles in [
                ({"exclude": "cam|480p"}, ["Show 1080p", "Untitled"]),
                ({"filter": "show", "exclude": r"\bcam\b"}, ["Show 1080p", "Show 480p"]),
                ({"exclude": "untitled"}, ["Show 1080p", "Show 1080p CAM", "Show 480p"]),
                ({"exclude": "   "}, ["Show 1080p", "Show 1080p CAM", "Show 480p", "Untitled"]),
                ({"exclude": None}, ["Show 1080p", "Show 1080p CAM", "Show 480p", "Untitled"])]:
            with self.subTest(members):
                self.assertEqual(self.titles([dict(url=url, **members)]), titles)


SECRETS = {"Cookie": "uid=1; pass=cookie-secret", "Authorization": "Bearer auth-secret",
           "X-Api-Key": "key-secret"}


class Headers(ReportCase):
    def test_headers_go_only_to_the_feed_urls_origin(self):
        doc = rss(item("H", "magnet:?xt=h", "h"))
        with FeedServer() as other:
            other.add("/there", doc)
            s = self.server
            s.add("/here", doc)
            feeds = [
                s.redirect_chain("same", 1, "/here"),
                s.redirect_chain("port", 1, other.url("/there")),
                s.redirect_chain("host", 1, s.url("/here", host="localhost")),
                # Once off the origin, never again: not even back on it.
                s.redirect_chain("back", 2, s.url("/here"))]
            s.replies["/back/1"].headers["Location"] = s.url("/back-home", host="localhost")
            s.add("/back-home", b"", status=301, headers={"Location": s.url("/here")})
            reply = self.report([{"url": u, "headers": SECRETS} for u in feeds])
        # Each feed gave its item (returned once, the others counted as repeated).
        self.assertEqual([f["new"] + f["repeated"] for f in reply["feeds"]], [1, 1, 1, 1])
        sent = {k.lower(): v for k, v in SECRETS.items()}

        def carried(headers):
            return {k: headers.get(k) for k in sent if k in headers}

        # Every first request carries all three; the same origin keeps them.
        for name in ("same", "port", "host", "back"):
            self.assertEqual(carried(s.headers_of("/%s/0" % name)[0]), sent)
        here = s.headers_of("/here")
        self.assertEqual([carried(h) for h in here], [sent, {}, {}])
        self.assertEqual([carried(h) for h in other.headers_of("/there")], [{}])
        self.assertEqual(carried(s.headers_of("/back-home")[0]), {})

    def test_two_header_sets_never_share_a_remembered_body(self):
        url = self.server.add("/private", rss(item("P", "magnet:?xt=p", "p")), etag='"e"')
        alice = {"Cookie": "uid=alice"}
        bob = {"Cookie": "uid=bob"}
        for headers in (alice, bob, alice, bob, None):
            self.poll([{"url": url, **({"headers": headers} if headers else {})}])
        asked = [(h.get("cookie"), h.get("if-none-match"))
                 for h in self.server.headers_of("/private")]
        self.assertEqual(asked, [("uid=alice", None), ("uid=bob", None), ("uid=alice", '"e"'),
                                 ("uid=bob", '"e"'), (None, None)])

    def test_refused_headers_are_named_and_their_values_never_shown(self):
        url = self.server.url("/never")
        many = {"X-H%d" % i: "v" for i in range(17)}
        for headers, named in [
                ({"Bad Name": "v"}, "Bad Name"), ({"": "v"}, "``"),
                ({"X-Ok": "a\r\nX-Evil: value-secret"}, "X-Ok"), ({"X-Nul": "a\u0000b"}, "X-Nul"),
                ({"host": "value-secret"}, "host"), ({"Proxy-Authorization": "x"}, "Proxy-"),
                ({"If-None-Match": '"x"'}, "If-None-Match"), ({"Keep-Alive": "1"}, "Keep-Alive"),
                ({"X-Num": 5}, "X-Num"), (many, "at most 16"), ("Cookie: x", "headers")]:
            with self.subTest(named):
                status, _, body = self.poll([{"url": url, "headers": headers}])
                self.assertEqual(status, 422, body)
                self.assertIn(named.encode(), body)
                self.assertIn(b"feeds[0].headers", body)
                self.assertNotIn(b"value-secret", body)
        raw = '{"feeds":[{"url":"%s","headers":{"X-A":"1","x-a":"2"}}]}' % url
        status, _, body = self.poll(None, raw=raw)
        self.assertEqual((status, b"x-a" in body), (422, True))
        # Not a map at all, or not JSON where a value was being read: the member is named, the
        # value is not repeated.
        for headers, want in [('"value-secret"', 422), ('["value-secret"]', 422),
                              ('{"Cookie":"value-secret\n"}', 400),
                              ('{"Cookie":"value-secret', 400), ('"value-secret\\u00', 400)]:
            with self.subTest(headers):
                raw = '{"feeds":[{"url":"%s","headers":%s}]}' % (url, headers)
                status, _, body = self.poll(None, raw=raw)
                self.assertEqual(status, want, body)
                self.assertIn(b"headers", body)
                self.assertNotIn(b"value-secret", body)
        self.assertEqual(self.server.hits(), [])

    def test_header_values_are_never_logged(self):
        with tempfile.TemporaryFile() as log:
            sidecar = Sidecar("lf_ext_sidecar", token=TOKEN, env={"LF_LOG": "1"}, stderr=log)
            try:
                url = self.server.redirect_chain("away", 1, self.server.url("/gone", "localhost"))
                self.server.add("/gone", "nope", status=500)
                status, _, _ = sidecar.json("/poll", json.dumps(
                    {"feeds": [{"url": url, "headers": SECRETS}]}))
                self.assertEqual(status, 200)
                time.sleep(0.3)  # the log's writer thread
            finally:
                sidecar.stop()
            log.seek(0)
            text = log.read()
        self.assertIn(b"headers were left out", text)
        for value in SECRETS.values():
            self.assertNotIn(value.split("=")[-1].split(" ")[-1].encode(), text)


class TorrentReport(ReportCase):
    def test_files_fill_the_report_and_get_the_feeds_headers_on_its_origin_only(self):
        cookie = {"Cookie": "uid=1; pass=secret"}
        with FeedServer() as other:
            a, a_magnet = torrent_file("A")
            self.server.add("/a.torrent", a)
            b, b_magnet = torrent_file("B", version=2)
            other.add("/b.torrent", b)
            self.server.add("/c.torrent", "<html>log in</html>", headers={"Content-Type": "text/html"})
            doc = rss(
                '<item><title>A</title><guid>g1</guid><enclosure url="%s"/></item>'
                % self.server.url("/a.torrent"),
                '<item><title>B</title><enclosure url="%s"/></item>' % other.url("/b.torrent"),
                '<item><title>C</title><guid>g3</guid><enclosure url="%s"/></item>'
                % self.server.url("/c.torrent"),
                item("D", "magnet:?xt=urn:btih:" + "d" * 40, "g4"))
            many = []
            for i in range(12):
                data, _ = torrent_file("M%d" % i)
                many.append('<item><title>M%d</title><guid>m%d</guid><enclosure url="%s"/></item>'
                            % (i, i, self.server.add("/m%d.torrent" % i, data)))
            feeds = [{"url": self.server.add("/feed", doc), "headers": cookie, "torrentFiles": True},
                     {"url": self.server.add("/many", rss(*many)), "torrentFiles": True}]
            reply = self.report(feeds)
            self.assertEqual(other.headers_of("/b.torrent")[0].get("cookie"), None)
        self.assertEqual(self.server.headers_of("/a.torrent")[0].get("cookie"), cookie["Cookie"])
        got = [(i["title"], i["magnet"], i["guid"], i["infoHash"]) for i in reply["items"]]
        self.assertEqual(got[:3], [("A", a_magnet, "g1", a_magnet[20:60]), ("B", b_magnet, b_magnet, None),
                                   ("D", "magnet:?xt=urn:btih:" + "d" * 40, "g4", "d" * 40)])
        self.assertEqual([i[0] for i in got[3:]], ["M%d" % i for i in range(10)])
        first, second = reply["feeds"]
        counts = ["items", "withMagnet", "new", "deferred", "torrentFailures"]
        self.assertEqual([first[k] for k in counts], [4, 3, 3, 0, 1])
        self.assertEqual(first["present"], ["g1", b_magnet, "g3", "g4"])
        self.assertEqual([second[k] for k in counts], [12, 10, 10, 2, 0])
        self.assertEqual(second["present"], ["m%d" % i for i in range(12)])

    def test_a_file_fetched_with_the_feeds_headers_follows_its_redirects(self):
        cookie = {"Cookie": "uid=1; pass=secret"}
        with FeedServer() as other:
            here, here_magnet = torrent_file("Here")
            there, there_magnet = torrent_file("There")
            self.server.add("/files/here.torrent", here)
            other.add("/there.torrent", there)
            links = [("Near", self.server.redirect_chain("near", 1, "/files/here.torrent")),
                     ("Far", self.server.redirect_chain("far", 1, other.url("/there.torrent")))]
            doc = rss(*('<item><title>%s</title><enclosure url="%s" '
                        'type="application/x-bittorrent"/></item>' % link for link in links))
            feed = {"url": self.server.add("/feed", doc), "headers": cookie,
                    "torrentFiles": True}
            reply = self.report([feed])
            # As a feed's redirects: the headers only while on the feed's origin.
            self.assertEqual(other.headers_of("/there.torrent")[0].get("cookie"), None)
        self.assertEqual(self.server.headers_of("/files/here.torrent")[0].get("cookie"),
                         cookie["Cookie"])
        self.assertEqual([(i["title"], i["magnet"]) for i in reply["items"]],
                         [("Near", here_magnet), ("Far", there_magnet)])
        self.assertEqual(reply["feeds"][0]["torrentFailures"], 0)

    def test_a_file_of_eight_mib_is_read_and_one_byte_more_is_not(self):
        data, magnet = torrent_file("Exact")

        def padded(size):
            """The file, with a comment that nobody reads bringing it to `size` bytes."""
            pad = size - len(data) - len(b"7:comment") - len(b"%d:" % size)
            file = data[:-1] + b"7:comment" + b"%d:" % pad + b"c" * pad + b"e"
            self.assertEqual(len(file), size)
            return file

        self.server.add("/exact.torrent", padded(8 << 20))
        self.server.add("/over.torrent", padded((8 << 20) + 1))
        doc = rss(*('<item><title>%s</title><enclosure url="%s"/></item>'
                    % (name, self.server.url("/%s.torrent" % name)) for name in ("exact", "over")))
        reply = self.report([{"url": self.server.add("/feed", doc), "torrentFiles": True}])
        self.assertEqual([(i["title"], i["magnet"]) for i in reply["items"]], [("exact", magnet)])
        self.assertEqual(reply["feeds"][0]["torrentFailures"], 1)

    def test_a_file_that_failed_is_not_fetched_again_for_an_hour(self):
        s = self.server
        failing = {
            "/login.torrent": s.add("/login.torrent", "<html>log in</html>",
                                    headers={"Content-Type": "text/html"}),
            "/gone.torrent": s.url("/gone.torrent"),
            "/busy.torrent": s.add("/busy.torrent", "busy", status=503),  # no Retry-After
            "/huge.torrent": s.add("/huge.torrent", b"d4:info" + b"x" * (8 << 20)),
        }
        doc = rss(*('<item><title>%s</title><enclosure url="%s"/></item>' % (path, url)
                    for path, url in failing.items()))
        feed = {"url": s.add("/feed", doc), "torrentFiles": True}
        # Remembered by URL and header set: another set of headers is another fetch.
        for entry, fetched in [(feed, 1), (feed, 1), (dict(feed, headers={"Cookie": "u=2"}), 2),
                               (dict(feed, headers={"Cookie": "u=2"}), 2), (feed, 2)]:
            reply = self.report([entry])
            self.assertEqual(reply["items"], [])
            self.assertEqual(reply["feeds"][0]["torrentFailures"], len(failing))
            self.assertEqual(sorted(p for p in s.hits() if p != "/feed"),
                             sorted(fetched * list(failing)))

def magnet(n):
    return "magnet:?xt=urn:btih:%040x" % n


class Repeated(ReportCase):
    def test_a_key_comes_once_and_items_name_their_entry(self):
        s = self.server
        shows = s.add("/shows", rss(item("Show S01E01 1080p", magnet(1), "k1"),
                                    item("Show S01E01 720p", magnet(2), "k2"),
                                    item("Other", magnet(3), "k3")))
        # A second indexer with one of those guids; its other key twice, and two keys with one
        # info-hash (both returned: the host's seen list holds keys, not hashes).
        mirror = s.add("/mirror", rss(item("Show S01E01 1080p (mirror)", magnet(4), "k1"),
                                      item("New", magnet(5), "k5"), item("New again", magnet(6), "k5"),
                                      item("Same hash", magnet(5), "k7")))
        feeds = [{"url": shows, "filter": "1080p"}, {"url": shows, "filter": "show"},
                 {"url": mirror}]
        reply = self.report(feeds)
        self.assertEqual([(i["guid"], i["title"], i["feedIndex"]) for i in reply["items"]],
                         [("k1", "Show S01E01 1080p", 0), ("k2", "Show S01E01 720p", 1),
                          ("k5", "New", 2), ("k7", "Same hash", 2)])
        self.assertEqual([(f["new"], f["repeated"]) for f in reply["feeds"]],
                         [(1, 0), (1, 1), (2, 2)])
        # Without a report, the same items.
        self.assertEqual([i["guid"] for i in self.items(feeds)], ["k1", "k2", "k5", "k7"])
        # Seen keys are not repeats: they were never going to be returned.
        again = self.report(feeds, seen=["k1"])
        self.assertEqual([i["guid"] for i in again["items"]], ["k2", "k5", "k7"])
        self.assertEqual([f["repeated"] for f in again["feeds"]], [0, 0, 1])


def sized_item(title, guid, size=None, age_days=None, now=None):
    parts = ["<title>%s</title><guid>%s</guid>" % (title, guid),
             '<enclosure url="%s"%s/>' % (magnet(ord(guid[0])),
                                          ' length="%d"' % size if size is not None else "")]
    if age_days is not None:
        parts.append("<pubDate>%s</pubDate>" % email.utils.formatdate(now - age_days * 86400,
                                                                       usegmt=True))
    return "<item>%s</item>" % "".join(parts)


class Bounds(ReportCase):
    def test_size_and_age_pass_over_after_the_filter_and_exclude(self):
        now = time.time()
        mb = 1000 * 1000
        url = self.server.add("/sized", rss(
            sized_item("Show 700MB new", "a", 700 * mb, 1, now),
            sized_item("Show 2GB new", "b", 2000 * mb, 1, now),
            sized_item("Show 700MB old", "c", 700 * mb, 30, now),
            sized_item("Show unknown", "d"),
            sized_item("Show 300MB undated", "e", 300 * mb),
            sized_item("Other 700MB new", "f", 700 * mb, 1, now),
            sized_item("Show CAM 700MB new", "g", 700 * mb, 1, now)))
        base = {"filter": "show", "exclude": "cam"}
        for members, titles in [
                ({}, ["Show 700MB new", "Show 2GB new", "Show 700MB old", "Show unknown",
                      "Show 300MB undated"]),
                ({"minSize": 600 * mb, "maxSize": 900 * mb},
                 ["Show 700MB new", "Show 700MB old", "Show unknown"]),
                ({"maxSize": 700 * mb}, ["Show 700MB new", "Show 700MB old", "Show unknown",
                                         "Show 300MB undated"]),
                ({"maxAgeSeconds": 7 * 86400}, ["Show 700MB new", "Show 2GB new", "Show unknown",
                                                "Show 300MB undated"]),
                ({"minSize": 500 * mb, "maxAgeSeconds": 7 * 86400},
                 ["Show 700MB new", "Show 2GB new", "Show unknown"])]:
            with self.subTest(members):
                reply = self.report([dict(url=url, **base, **members)])
                self.assertEqual([i["title"] for i in reply["items"]], titles)
                self.assertEqual(reply["feeds"][0]["present"], list("abcdefg"))

    def test_files_of_items_out_of_bounds_are_not_fetched(self):
        small, small_magnet = torrent_file("Small")
        large, _ = torrent_file("Large")
        doc = rss('<item><title>Small</title><guid>s</guid><enclosure url="%s" length="10"/>'
                  "</item>" % self.server.add("/small.torrent", small),
                  '<item><title>Large</title><guid>l</guid><enclosure url="%s" length="9000"/>'
                  "</item>" % self.server.add("/large.torrent", large))
        feed = {"url": self.server.add("/files", doc), "torrentFiles": True, "maxSize": 1000}
        self.assertEqual([(i["title"], i["magnet"]) for i in self.report([feed])["items"]],
                         [("Small", small_magnet)])
        self.assertEqual(self.server.hits(), ["/files", "/small.torrent"])

    def test_bounds_that_are_not_whole_numbers_are_refused_by_name(self):
        url = self.server.url("/never")
        for members, named in [({"minSize": -1}, b"feeds[0].minSize"),
                               ({"maxSize": "900MB"}, b"feeds[0].maxSize"),
                               ({"maxAgeSeconds": 86400.5}, b"feeds[0].maxAgeSeconds"),
                               ({"minSize": 2, "maxSize": 1}, b"minSize is larger than maxSize")]:
            with self.subTest(members):
                status, _, body = self.poll([dict(url=url, **members)])
                self.assertEqual(status, 422, body)
                self.assertIn(named, body)
        self.assertEqual(self.server.hits(), [])


SY = ' xmlns:sy="http://purl.org/rss/1.0/modules/syndication/"'


class NextPoll(ReportCase):
    def test_each_source_and_the_largest_of_them(self):
        s = self.server
        doc = rss(item("N", magnet(9), "n"))
        in_five = email.utils.formatdate(time.time() + 300, usegmt=True)
        cases = [
            (s.add("/plain", doc), None),
            (s.add("/ttl", rss("<ttl>30</ttl>", item("N", magnet(9), "n"))), 1800),
            (s.add("/sy", rss("<sy:updatePeriod>hourly</sy:updatePeriod>"
                              "<sy:updateFrequency>4</sy:updateFrequency>", ns=SY)), 900),
            (s.add("/max-age", doc, headers={"Cache-Control": "public, max-age=600"}), 600),
            (s.add("/expires", doc, headers={"Expires": in_five}), (290, 300)),
            (s.add("/all", rss("<ttl>30</ttl><sy:updatePeriod>daily</sy:updatePeriod>"
                               "<sy:updateFrequency>2</sy:updateFrequency>", ns=SY),
                   headers={"Cache-Control": "max-age=600"}), 43200),
            (s.add("/weeks", rss("<ttl>100000</ttl>"),
                   headers={"Cache-Control": "max-age=9999999"}), 86400),
            (s.add("/error", "<html>down</html>", status=500,
                   headers={"Cache-Control": "max-age=60"}), 60),
        ]
        reply = self.report([{"url": u} for u, _ in cases])
        for (url, want), got in zip(cases, reply["feeds"]):
            with self.subTest(url):
                if isinstance(want, tuple):
                    self.assertTrue(want[0] <= got["nextPollAfter"] <= want[1], got)
                else:
                    self.assertEqual(got["nextPollAfter"], want)

    def test_the_rest_asked_and_a_remembered_document(self):
        with FeedServer() as busy:
            url = busy.add("/limited", rss("<ttl>1</ttl>"), status=429,
                           headers={"Retry-After": "120"})
            first, second = (self.report([{"url": url}])["feeds"][0] for _ in range(2))
        self.assertEqual((first["status"], first["nextPollAfter"]), ("http_error", 120))
        self.assertEqual(second["status"], "resting")
        self.assertEqual(second["nextPollAfter"], second["retryAfter"])
        kept = self.server.add("/kept", rss("<ttl>20</ttl>"), etag='"v"')
        first, second = (self.report([{"url": kept}])["feeds"][0] for _ in range(2))
        self.assertEqual([(f["status"], f["nextPollAfter"]) for f in (first, second)],
                         [("ok", 1200), ("not_modified", 1200)])


class MovedOffOrigin(ReportCase):
    def test_only_a_feed_with_headers_that_moved_to_another_origin_says_so(self):
        s = self.server
        doc = rss(item("M", magnet(8), "m"))
        with FeedServer() as other:
            there = other.add("/there", doc)
            here = s.add("/here", doc)
            cookie = {"Cookie": "uid=1"}
            cases = [
                # feed entry, (movedTo, movedOffOrigin)
                ({"url": s.redirect_chain("same", 1, "/here", [301]), "headers": cookie},
                 (here, False)),
                ({"url": s.redirect_chain("away", 1, there, [308]), "headers": cookie},
                 (there, True)),
                ({"url": s.redirect_chain("host", 1, s.url("/here", host="localhost"), [301]),
                  "headers": cookie}, (s.url("/here", host="localhost"), True)),
                ({"url": s.redirect_chain("plain", 1, there, [301])}, (there, False)),
                ({"url": s.redirect_chain("brief", 1, there, [302]), "headers": cookie},
                 (None, False)),
            ]
            reply = self.report([entry for entry, _ in cases])
        self.assertEqual([(f["movedTo"], f["movedOffOrigin"]) for f in reply["feeds"]],
                         [want for _, want in cases])
