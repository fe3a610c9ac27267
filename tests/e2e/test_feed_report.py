"""POST /poll's newer members: "report": true, a feed's "exclude" and "headers", magnets built
from an info-hash, and "seenEpisodes", against feed servers of the tests' own."""

import hashlib
import json
import os
import socket
import tempfile
import time

from feed_server import FeedServer
from sidecar import Sidecar
from test_feed import CORPUS, TOKEN, FeedCase, item, rss, torrent_file

REPORT_KEYS = ["url", "status", "httpStatus", "error", "retryAfter", "movedTo", "items",
               "withMagnet", "new", "deferred", "torrentFailures", "knownEpisode", "filterError",
               "excludeError", "present"]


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
        self.assertEqual((ok["items"], ok["withMagnet"], ok["new"], ok["deferred"],
                          ok["torrentFailures"]), (4, 2, 2, 0, 0))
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
        self.assertEqual([f["new"] for f in reply["feeds"]], [1, 1, 1, 1])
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


def releases(*titles):
    """An RSS document of one item per (title, guid), each with a magnet of its own."""
    return rss(*(item(t, "magnet:?xt=urn:btih:" + hashlib.sha1(g.encode()).hexdigest(), g)
                 for t, g in titles))


class Episodes(ReportCase):
    def episode_poll(self, feeds, seen, seen_episodes, propers=None, report=True):
        body = {"feeds": feeds, "seen": seen, "seenEpisodes": seen_episodes}
        if report:
            body["report"] = True
        if propers is not None:
            body["propers"] = propers
        status, _, raw = self.poll(None, raw=json.dumps(body))
        self.assertEqual(status, 200, raw)
        return json.loads(raw)

    def test_each_episode_once_over_polls_of_two_indexers_and_a_repack_with_propers(self):
        # Two indexers carry the same episodes in 720p, 1080p and 2160p from two groups.
        one = [("The.Expanse.S01E05.720p.WEB.h264-GRPA", "a1"),
               ("The.Expanse.S01E05.1080p.WEB.h264-GRPA", "a2"),
               ("The.Expanse.S01E05.2160p.WEB.h265-GRPB", "a3"),
               ("The.Expanse.S01E06.720p.WEB.h264-GRPB", "a4"),
               ("The.Expanse.S01E06.1080p.WEB.h264-GRPA", "a5"),
               ("Some.Movie.2019.1080p.BluRay.x264-GRPA", "a6")]
        two = [("The Expanse S01E06 2160p WEB h265-GRPB", "b1"),
               ("[GRPA] the expanse - s01e05 (720p)", "b2")]
        feeds = [{"url": self.server.add("/one", releases(*one))},
                 {"url": self.server.add("/two", releases(*two))}]
        seen, known = [], []

        def take(reply):
            for i in reply["items"]:
                seen.append(i["guid"])
                if i["episode"]:
                    known.append(i["episode"]["key"])

        def counts(reply):
            return [(f["new"], f["knownEpisode"]) for f in reply["feeds"]]

        first = self.episode_poll(feeds, seen, known)
        self.assertEqual([i["guid"] for i in first["items"]], ["a1", "a4", "a6"])
        self.assertEqual([i["episode"] and i["episode"]["key"] for i in first["items"]],
                         ["the expanse s01e05", "the expanse s01e06", None])
        self.assertEqual(counts(first), [(3, 3), (0, 2)])
        self.assertEqual([f["present"] for f in first["feeds"]],
                         [[g for _, g in one], [g for _, g in two]])
        # Without a report the items are the same, with their four members only.
        plain = self.episode_poll(feeds, seen, known, report=False)
        self.assertEqual([sorted(i) for i in plain["items"]], [["feed", "guid", "magnet", "title"]] * 3)
        self.assertEqual([i["guid"] for i in plain["items"]], ["a1", "a4", "a6"])
        take(first)

        # A new episode on both, and a REPACK of one already taken.
        one += [("The.Expanse.S01E07.720p.WEB.h264-GRPA", "a7"),
                ("The.Expanse.S01E05.REPACK.1080p.WEB.h264-GRPA", "a8")]
        two += [("The Expanse S01E07 2160p WEB h265-GRPB", "b3"),
                ("The Expanse S01E07 1080p WEB h264-GRPB", "b4")]
        self.server.add("/one", releases(*one))
        self.server.add("/two", releases(*two))
        second = self.episode_poll(feeds, seen, known)
        self.assertEqual([i["guid"] for i in second["items"]], ["a7"])
        # Items in `seen` are passed over before their episode is looked at.
        self.assertEqual(counts(second), [(1, 4), (0, 4)])
        self.assertEqual([f["present"] for f in second["feeds"]],
                         [[g for _, g in one], [g for _, g in two]])
        take(second)

        third = self.episode_poll(feeds, seen, known, propers=True)
        self.assertEqual([(i["guid"], i["episode"]["key"], i["episode"]["proper"])
                          for i in third["items"]], [("a8", "the expanse s01e05", 1)])
        self.assertEqual(counts(third), [(1, 3), (0, 4)])
        # Without propers it stays passed over.
        self.assertEqual(self.episode_poll(feeds, seen, known)["items"], [])

    def test_a_known_episodes_torrent_file_is_not_fetched(self):
        data, magnet = torrent_file("X")
        doc = rss('<item><title>Show.S01E01.720p</title><guid>t1</guid><enclosure url="%s"/></item>'
                  % self.server.add("/x1.torrent", data),
                  '<item><title>Show.S01E02.720p</title><guid>t2</guid><enclosure url="%s"/></item>'
                  % self.server.add("/x2.torrent", data))
        feeds = [{"url": self.server.add("/private", doc), "torrentFiles": True}]
        reply = self.episode_poll(feeds, [], ["show s01e01"])
        self.assertEqual([(i["guid"], i["magnet"]) for i in reply["items"]], [("t2", magnet)])
        self.assertEqual(self.server.hits(), ["/private", "/x2.torrent"])
        self.assertEqual(reply["feeds"][0]["knownEpisode"], 1)

    def test_keys_of_another_form_are_refused_by_name(self):
        for keys, named in [(["the expanse s01e05", "The Expanse S01E05"], b"seenEpisodes[1]"),
                            ("the expanse s01e05", b"seenEpisodes"), ([5], b"seenEpisodes[0]")]:
            with self.subTest(keys):
                status, _, body = self.poll(None, raw=json.dumps(
                    {"feeds": [{"url": self.server.url("/never")}], "seenEpisodes": keys}))
                self.assertEqual(status, 422, body)
                self.assertIn(named, body)
        status, _, body = self.poll(None, raw='{"propers":1}')
        self.assertEqual((status, b"propers" in body), (422, True))
        self.assertEqual(self.server.hits(), [])
