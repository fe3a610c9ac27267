"""POST /poll of lf_ext_sidecar against a feed server of the tests' own."""

import email.utils
import gzip
import hashlib
import json
import os
import time
import unittest
import urllib.parse

from feed_server import FeedServer
from sidecar import Sidecar, context_switches, send_request, wait_for

# The sidecar must talk to the local feed server directly.
for var in ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"):
    os.environ.pop(var, None)

TOKEN = "feed-token"
# The sample feeds kept with the tests; LF_FEED_CORPUS points elsewhere.
CORPUS = os.environ.get("LF_FEED_CORPUS",
                        os.path.join(os.path.dirname(os.path.abspath(__file__)), "../data/feeds"))


def rss(*items, ns=""):
    return ('<?xml version="1.0" encoding="UTF-8"?><rss version="2.0"%s><channel>'
            "<title>t</title>%s</channel></rss>" % (ns, "".join(items)))


def with_doctype(doctype, document):
    """The document with a document type declaration after its XML declaration."""
    decl, sep, rest = document.partition("?>")
    return decl + sep + "\n" + doctype + "\n" + rest


def item(title=None, magnet=None, guid=None, extra=""):
    parts = []
    if title is not None:
        parts.append("<title>%s</title>" % title)
    if guid is not None:
        parts.append("<guid>%s</guid>" % guid)
    if magnet is not None:
        parts.append('<enclosure url="%s" type="application/x-bittorrent"/>' % magnet)
    return "<item>%s%s</item>" % ("".join(parts), extra)


def bencode(value):
    """The bencoding of ints, bytes, str, lists and dicts (keys sorted, as files have them)."""
    if isinstance(value, int):
        return b"i%de" % value
    if isinstance(value, str):
        value = value.encode()
    if isinstance(value, bytes):
        return b"%d:%s" % (len(value), value)
    if isinstance(value, list):
        return b"l" + b"".join(bencode(v) for v in value) + b"e"
    return b"d" + b"".join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b"e"


def torrent_file(name, version=1, announce=None, tiers=None):
    """A .torrent file and the magnet link it should give, computed here with hashlib."""
    info = {"name": name, "piece length": 16384}
    if version in (1, "hybrid"):
        info.update({"length": 3, "pieces": hashlib.sha1(b"abc").digest()})
    if version in (2, "hybrid"):
        info.update({"meta version": 2, "file tree": {name: {"": {
            "length": 3, "pieces root": hashlib.sha256(b"abc").digest()}}}})
    top = {"info": info}
    if announce:
        top["announce"] = announce
    if tiers:
        top["announce-list"] = tiers
    info_bytes = bencode(info)
    xts = []
    if version in (1, "hybrid"):
        xts.append("urn:btih:" + hashlib.sha1(info_bytes).hexdigest())
    if version in (2, "hybrid"):
        xts.append("urn:btmh:1220" + hashlib.sha256(info_bytes).hexdigest())
    # Each once, in the order first met (a dict keeps its keys in that order).
    trackers = list(dict.fromkeys(u for u in [announce] + [u for t in tiers or [] for u in t] if u))
    q = lambda v: urllib.parse.quote(v, safe="")
    magnet = ("magnet:?" + "&".join("xt=" + x for x in xts) + "&dn=" + q(name) +
              "".join("&tr=" + q(t) for t in trackers))
    return bencode(top), magnet


ATOM = ('<feed xmlns="http://www.w3.org/2005/Atom"><title>a</title>'
        '<entry><title>Atom One</title><id>urn:x</id>'
        '<link href="http://example.org/page"/><link rel="enclosure" href=" magnet:?xt=a1"/>'
        "</entry></feed>")

INDEXER = ('<rss version="2.0" xmlns:torznab="http://torznab.com/schemas/2015/feed"><channel>'
           "<item><title>Indexed</title><guid>idx-1</guid>"
           '<link>http://indexer/dl/1</link><torznab:attr name="seeders" value="3"/>'
           '<torznab:attr name="magneturl" value="magnet:?xt=idx1"/></item>'
           "<item><title>Other case</title><guid>idx-2</guid>"
           '<torznab:attr name="MagnetUrl" value="magnet:?xt=idx2"/></item>'
           "</channel></rss>")


class FeedCase(unittest.TestCase):
    def setUp(self):
        self.server = FeedServer().__enter__()
        self.sidecar = Sidecar("lf_ext_sidecar", token=TOKEN)

    def tearDown(self):
        self.sidecar.stop()
        self.server.__exit__(None, None, None)

    def poll(self, feeds, seen=None, token=None, raw=None):
        body = raw if raw is not None else json.dumps(
            {"feeds": feeds, **({"seen": seen} if seen is not None else {})})
        return self.sidecar.json("/poll", body, token=token)

    def items(self, feeds, seen=None):
        status, headers, body = self.poll(feeds, seen)
        self.assertEqual(status, 200, body)
        self.assertEqual(headers.get("content-type"), "application/json")
        reply = json.loads(body)
        self.assertEqual(reply["checked"], len(feeds))
        return reply["items"]

    def titles(self, feeds, seen=None):
        return [i["title"] for i in self.items(feeds, seen)]


class Shapes(FeedCase):
    def test_rss_atom_and_indexer_feeds_in_one_poll(self):
        a = self.server.add("/rss", rss(item("First", "magnet:?xt=r1", "g1"),
                                        item("No magnet", None, "g2"),
                                        item(None, "magnet:?xt=r3", "g3")))
        b = self.server.add("/atom", ATOM, headers={"Content-Type": "application/atom+xml"})
        c = self.server.add("/indexer", INDEXER)
        got = self.items([{"url": a}, {"url": b, "filter": None}, {"url": c}])
        self.assertEqual([(i["title"], i["magnet"], i["guid"]) for i in got], [
            ("First", "magnet:?xt=r1", "g1"),
            ("Untitled", "magnet:?xt=r3", "g3"),
            ("Atom One", " magnet:?xt=a1", " magnet:?xt=a1"),
            ("Indexed", "magnet:?xt=idx1", "idx-1"),
        ])
        self.assertEqual({i["feed"] for i in got}, {"127.0.0.1"})

    def test_reply_bytes_are_compact_and_in_member_order(self):
        url = self.server.add("/one", rss(item('Q "x" \u00e9\u65e5', "magnet:?xt=1&amp;dn=a",
                                               "g\\1")))
        status, headers, body = self.poll([{"url": url.replace("127.0.0.1", "LOCALHOST")}])
        self.assertEqual(status, 200)
        self.assertEqual(body, ('{"items":[{"title":"Q \\"x\\" \u00e9\u65e5",'
                                '"magnet":"magnet:?xt=1&dn=a","guid":"g\\\\1",'
                                '"feed":"localhost"}],"checked":1}').encode())

    def test_nested_items_are_returned_after_their_ancestor(self):
        url = self.server.add("/nested", rss(
            "<item><title>outer</title><link>magnet:?xt=o</link>"
            "<entry><title>inner</title><link>magnet:?xt=i</link></entry></item>"))
        # The outer item's walk finds its own link first; the inner entry is an item too.
        got = self.items([{"url": url}])
        self.assertEqual([(i["title"], i["magnet"]) for i in got],
                         [("outer", "magnet:?xt=o"), ("inner", "magnet:?xt=i")])

    def test_refused_documents_yield_nothing_and_the_poll_goes_on(self):
        good = self.server.add("/good", rss(item("Good", "magnet:?xt=g", "g")))
        feeds = {
            "/unknown-entity": rss(item("A&foo;B", "magnet:?n")),
            "/bare-ampersand": rss(item("A & B", "magnet:?a")),
            "/undeclared": rss(item("U", "magnet:?u", extra="<torznab:attr name='x'/>")),
            "/html404": "<html><body><p>Not found<br></body></html>",
            "/xhtml404": '<html xmlns="http://www.w3.org/1999/xhtml"><body><p>gone</p></body></html>',
        }
        urls = []
        for path, body in feeds.items():
            status = 404 if "404" in path else 200
            urls.append({"url": self.server.add(path, body, status=status)})
        self.assertEqual(self.titles(urls + [{"url": good}]), ["Good"])
        # With the prefix declared, the prefixed attr counts under its local name.
        ok = self.server.add("/declared", rss(
            item("Declared", extra="<t:attr name='magneturl' value='magnet:?t'/>"),
            ns=' xmlns:t="urn:t"'))
        self.assertEqual(self.titles([{"url": ok}]), ["Declared"])

    def test_status_is_not_looked_at(self):
        url = self.server.add("/gone", rss(item("From a 404", "magnet:?xt=404")), status=404)
        err = self.server.add("/err", rss(item("From a 500", "magnet:?xt=500")), status=500)
        self.assertEqual(self.titles([{"url": url}, {"url": err}]), ["From a 404", "From a 500"])

    def test_bodies_are_decoded_as_the_document_says_not_as_http_does(self):
        doc = ('<?xml version="1.0" encoding="%s"?><rss><item><title>%s</title>'
               "<link>magnet:?xt=%s</link></item></rss>")
        feeds = [
            ("/latin1", (doc % ("ISO-8859-1", "Caf\xe9 cr\xe8me", "l")).encode("latin-1")),
            ("/cp1251", (doc % ("windows-1251", "\u041f\u0440\u0438\u0432\u0435\u0442", "c")).encode("cp1251")),
            ("/sjis", (doc % ("Shift_JIS", "\u65e5\u672c", "s")).encode("shift_jis")),
            ("/utf16", (doc % ("UTF-16", "Gr\xfc\xdfe", "u")).encode("utf-16")),  # with its mark
            ("/mislabel", (doc % ("UTF-16", "\u0436", "m")).encode("utf-8")),
            # Without a declaration the body is UTF-8, whatever the reply's charset says.
            ("/undeclared", "<rss><item><title>Caf\xe9</title><link>magnet:?xt=x</link></item></rss>"
             .encode("latin-1")),
        ]
        urls = [{"url": self.server.add(path, body,
                                         headers={"Content-Type": "application/rss+xml; charset=utf-8"})}
                for path, body in feeds]
        self.assertEqual(self.titles(urls), ["Caf\xe9 cr\xe8me", "\u041f\u0440\u0438\u0432\u0435\u0442",
                                             "\u65e5\u672c", "Gr\xfc\xdfe", "\u0436", "Caf\ufffd"])

    def test_latin1_labels_are_read_as_windows_1252(self):
        doc = ('<?xml version="1.0" encoding="%s"?><rss><item><title>%s</title>'
               "<link>magnet:?xt=%s</link></item></rss>")
        title = "\u201cQuoted\u201d \u2013 5 \u20ac"
        urls = [{"url": self.server.add("/" + label,
                                        (doc % (label, title, label)).encode("cp1252"))}
                for label in ("iso-8859-1", "ISO_8859-1", "latin1", "us-ascii")]
        self.assertEqual(self.titles(urls), [title] * 4)

    def test_doctypes_and_html_entities_are_read_but_nothing_outside_is_fetched(self):
        dtd = self.server.add("/dtd/rss-0.91.dtd", '<!ENTITY eacute "E">')
        ent = self.server.add("/entity/title", "From outside")
        pe = self.server.add("/entity/decls", '<!ENTITY x "y">')
        feeds = {
            "/rss091": with_doctype('<!DOCTYPE rss PUBLIC "-//Netscape Communications//DTD RSS '
                                    '0.91//EN" "%s">' % dtd, rss(item("Caf&eacute;", "magnet:?xt=p"))),
            "/system": with_doctype('<!DOCTYPE rss SYSTEM "%s">' % dtd,
                                    rss(item("&nbsp;S&amp;S", "magnet:?xt=s"))),
            "/internal": with_doctype("<!DOCTYPE rss [<!ENTITY show 'Fish &#38;#38; Chips'>]>",
                                      rss(item("&show; &hellip;", "magnet:?xt=i"))),
            "/external-entity": with_doctype('<!DOCTYPE rss [<!ENTITY ext SYSTEM "%s">]>' % ent,
                                             rss(item("&ext;", "magnet:?xt=e"))),
            "/external-pe": with_doctype(
                '<!DOCTYPE rss [<!ENTITY %% decls SYSTEM "%s"> %%decls;]>' % pe,
                rss(item("PE", "magnet:?xt=pe"))),
            "/no-doctype": rss(item("Caf&eacute;&nbsp;Noir", "magnet:?xt=n")),
        }
        urls = [{"url": self.server.add(path, body)} for path, body in feeds.items()]
        self.assertEqual(self.titles(urls),
                         ["Caf\xe9", "S&S", "Fish & Chips \u2026", "Caf\xe9\xa0Noir"])
        self.assertEqual([h for h in self.server.hits() if h.startswith(("/dtd", "/entity"))], [])

    def test_exponential_entities_fail_and_the_sidecar_stays_up(self):
        laughs = "<!DOCTYPE rss [<!ENTITY l0 'lol'>"
        for i in range(1, 11):
            laughs += "<!ENTITY l%d '%s'>" % (i, ("&l%d;" % (i - 1)) * 10)
        bomb = self.server.add("/laughs", with_doctype(laughs + "]>", rss(item("&l10;", "magnet:?xt=b"))))
        good = self.server.add("/good", rss(item("Good", "magnet:?xt=g")))
        self.assertEqual(self.titles([{"url": bomb}, {"url": good}]), ["Good"])
        self.assertIsNone(self.sidecar.proc.poll())


class Transport(FeedCase):
    def test_gzip_replies_are_decoded(self):
        url = self.server.add("/gz", rss(item("Zipped", "magnet:?xt=z")), gzipped=True)
        self.assertEqual(self.titles([{"url": url}]), ["Zipped"])

    def test_gzip_stream_without_its_trailer_is_a_failed_fetch(self):
        cut = lambda b: gzip.compress(b)[:-8]  # noqa: E731
        url = self.server.add("/cut", rss(item("Cut", "magnet:?xt=c")), gzipped=cut)
        self.assertEqual(self.titles([{"url": url}]), [])

    def test_redirects_are_followed_up_to_ten(self):
        self.server.add("/final", rss(item("Moved", "magnet:?xt=m")))
        self.server.add("/final-too", rss(item("Moved", "magnet:?xt=m2")))
        two = self.server.redirect_chain("two", 2, "/final")
        ten = self.server.redirect_chain("ten", 10, "/final-too")
        eleven = self.server.redirect_chain("eleven", 11, "/final")
        got = self.items([{"url": two.replace("127.0.0.1", "localhost")}, {"url": ten},
                          {"url": eleven}])
        self.assertEqual([(i["title"], i["feed"]) for i in got],
                         [("Moved", "localhost"), ("Moved", "127.0.0.1")])
        self.assertEqual(len(self.server.hits("/final") + self.server.hits("/final-too")), 2)
        self.assertEqual(self.server.hits("/eleven/10"), ["/eleven/10"])

    def test_unreachable_feed_in_the_middle(self):
        a = self.server.add("/a", rss(item("A", "magnet:?xt=a")))
        c = self.server.add("/c", rss(item("C", "magnet:?xt=c")))
        self.assertEqual(self.titles([{"url": a}, {"url": "http://127.0.0.1:1/feed"},
                                      {"url": c}]), ["A", "C"])

    def test_urls_that_are_not_http_are_counted_but_not_fetched(self):
        got = self.items([{"url": "not a url"}, {"url": "ftp://127.0.0.1/x"},
                          {"url": "mailto:a@b"}, {"url": ""}])
        self.assertEqual(got, [])
        self.assertEqual(self.server.hits(), [])

    def test_request_headers(self):
        url = self.server.add("/h", rss())
        self.items([{"url": url}])
        (_, headers), = self.server.seen
        self.assertEqual(headers.get("user-agent"), "Lumenfold-Sidecar/1.0")
        self.assertEqual(headers.get("accept"), "*/*")
        self.assertIn("gzip", headers.get("accept-encoding", ""))
        self.assertNotIn("cookie", headers)

    def test_decoded_body_over_64_mib_is_a_failed_fetch(self):
        feed = rss(item("Big", "magnet:?xt=big"))
        padded = feed.replace("</rss>", "<!--%s--></rss>")
        small = self.server.add("/small", padded % (" " * (1 << 20)), gzipped=True)
        bomb = self.server.add("/bomb", padded % (" " * (65 << 20)), gzipped=True)
        self.assertEqual(self.titles([{"url": small}, {"url": bomb}]), ["Big"])
        self.assertEqual(self.sidecar.request("GET", "/health")[0], 200)


class Manners(FeedCase):
    """Polls that ask little of feed hosts: conditional requests, rest when asked for, and no
    fetching for a client that has left."""

    def test_a_reply_of_304_reads_the_remembered_body(self):
        doc = rss(item("Kept", "magnet:?xt=k", "k1"), item("Also", "magnet:?xt=a", "a1"))
        date = "Mon, 15 Dec 2026 10:00:00 GMT"
        for name, validators, sent in [
                ("etag", {"etag": '"v1"'}, ("if-none-match", '"v1"')),
                ("date", {"last_modified": date}, ("if-modified-since", date)),
                ("both", {"etag": 'W/"v2"', "last_modified": date}, ("if-none-match", 'W/"v2"'))]:
            with self.subTest(name):
                url = self.server.add("/" + name, doc, **validators)
                first = self.poll([{"url": url}])
                second = self.poll([{"url": url}])
                self.assertEqual(first[0], 200)
                self.assertEqual(second, first)
                self.assertIn(b"Kept", first[2])
                asked = self.server.headers_of("/" + name)
                self.assertEqual(len(asked), 2)
                self.assertNotIn(sent[0], asked[0])
                self.assertEqual(asked[1].get(sent[0]), sent[1])

    def test_a_host_is_not_asked_while_its_retry_after_lasts(self):
        later = email.utils.formatdate(time.time() + 120, usegmt=True)
        for status, wait in [(429, "120"), (503, later)]:
            with self.subTest(status=status), FeedServer() as busy, FeedServer() as other:
                limited = busy.add("/limited", rss(item("L", "magnet:?l")), status=status,
                                   headers={"Retry-After": wait})
                sibling = busy.add("/sibling", rss(item("S", "magnet:?s")))
                fine = other.add("/fine", rss(item("F", "magnet:?f")))
                self.assertEqual(self.titles([{"url": limited}]), ["L"])
                # Until then, no feed of that host (host and port) is asked for; the others are.
                self.assertEqual(self.titles([{"url": limited}, {"url": sibling}, {"url": fine}]),
                                 ["F"])
                self.assertEqual(busy.hits(), ["/limited"])
                self.assertEqual(other.hits(), ["/fine"])

    def test_a_poll_whose_client_left_starts_no_more_fetches(self):
        urls = [{"url": self.server.add("/slow%d" % i, rss(item("S", "magnet:?s")), delay=1.5)}
                for i in range(6)]
        body = json.dumps({"feeds": urls}).encode()
        with self.sidecar.connect() as s:
            send_request(s, "POST", "/poll", body, {"content-type": "application/json",
                                                     "x-lf-token": TOKEN})
            # Two at a time go to one host.
            self.assertTrue(wait_for(lambda: len(self.server.hits()) == 2))
        # Those two answer after 1.5 s; a poll still running would then ask for two more.
        time.sleep(3.0)
        self.assertEqual(len(self.server.hits()), 2)
        self.assertEqual(self.sidecar.request("GET", "/health")[0], 200)


class HangUp(FeedCase):
    def test_a_client_hanging_up_cuts_the_fetches_in_flight(self):
        # Feeds that never answer: only the poll's own cancelling could end them before the
        # 20 s limit of a fetch.
        urls = [{"url": self.server.add("/held%d" % i, hold=30)} for i in range(2)]
        body = json.dumps({"feeds": urls}).encode()
        with self.sidecar.connect() as s:
            send_request(s, "POST", "/poll", body, {"content-type": "application/json",
                                                     "x-lf-token": TOKEN})
            self.assertTrue(wait_for(lambda: len(self.server.hits()) == 2, timeout=30))
            hung_up = time.monotonic()
            self.assertEqual(self.server.closed, [])  # held for as long as the client waits
        self.assertTrue(wait_for(lambda: len(self.server.closed) == 2, timeout=15))
        self.assertEqual(sorted(p for p, _ in self.server.closed), ["/held0", "/held1"])
        # Both were closed after the hang-up and within half their 20 s limit, so by the
        # hang-up alone, however busy the machine is. (They end within milliseconds; a bound
        # of one second failed now and then under the load of parallel builds.)
        closed = [t - hung_up for _, t in self.server.closed]
        self.assertTrue(all(0 <= t < 10 for t in closed), closed)
        self.assertEqual(self.sidecar.request("GET", "/health")[0], 200)


class Idle(FeedCase):
    def test_after_a_poll_nothing_wakes_the_program_until_it_is_asked_again(self):
        url = self.server.add("/f", rss(item("F", "magnet:?f", "f")))
        self.assertEqual(self.titles([{"url": url}]), ["F"])
        time.sleep(0.5)  # the poll's own last steps
        before = context_switches(self.sidecar.proc.pid)
        time.sleep(3)
        self.assertEqual(context_switches(self.sidecar.proc.pid) - before, 0)
        # And the next poll is served at once: its transfer wakes the sleeping thread.
        self.assertEqual(self.titles([{"url": url}]), ["F"])


class Selection(FeedCase):
    def test_seen_filter_and_duplicates(self):
        body = rss(item("Show S01E01", "magnet:?xt=1", "k1"), item("Show S01E02", "magnet:?xt=2",
                                                                    "k2"),
                   item("Other", "magnet:?xt=3", "k3"), item("Show S01E02 again", "magnet:?xt=4",
                                                             "k2"))
        a = self.server.add("/a", body)
        b = self.server.url("/a", host="localhost")
        # A key comes once in a reply, from the first feed entry (and item) that returns it.
        got = self.items([{"url": b, "filter": "show"}, {"url": a}], seen=["k1"])
        self.assertEqual([(i["guid"], i["title"], i["feed"]) for i in got],
                         [("k2", "Show S01E02", "localhost"), ("k3", "Other", "127.0.0.1")])
        # A filter that does not compile, or is blank, is no filter.
        for bad in ["(", "   ", ""]:
            self.assertEqual(len(self.items([{"url": a, "filter": bad}])), 3, bad)

    def test_unicode_filter(self):
        a = self.server.add("/jp", rss(item("\u9032\u6483\u306e\u5de8\u4eba \uff13", "magnet:?1",
                                            "j1"),
                                       item("Caf\u00c9 \u0663", "magnet:?2", "j2")))
        self.assertEqual(self.titles([{"url": a, "filter": r"^\w+\s\d$"}]),
                         ["\u9032\u6483\u306e\u5de8\u4eba \uff13", "Caf\u00c9 \u0663"])
        self.assertEqual(self.titles([{"url": a, "filter": "caf\u00e9"}]), ["Caf\u00c9 \u0663"])


class Refusals(FeedCase):
    def test_empty_object_gives_an_empty_reply(self):
        status, _, body = self.poll(None, raw="{}")
        self.assertEqual((status, body), (200, b'{"items":[],"checked":0}'))

    def test_nothing_is_fetched_when_body_or_token_is_refused(self):
        url = self.server.add("/f", rss(item("F", "magnet:?f")))
        status, _, body = self.poll([{"url": url}], token="wrong")
        self.assertEqual((status, body), (401, b""))
        status, _, body = self.poll([{"url": url}], token="")
        self.assertEqual((status, body), (401, b""))
        bad_bodies = [
            ('{"feeds":[{"url":"%s"},{"filter":"x"}]}' % url, 422),
            ('{"feeds":null}', 422),
            ('{"feeds":[{"url":"%s"}]' % url, 400),
        ]
        for raw, want in bad_bodies:
            for token in (TOKEN, "wrong"):
                status, _, body = self.poll(None, raw=raw, token=token)
                self.assertEqual(status, want, raw)
        status, _, _ = self.sidecar.request("POST", "/poll", body=b"{}",
                                            headers={"x-lf-token": TOKEN,
                                                     "content-type": "text/plain"})
        self.assertEqual(status, 415)
        self.assertEqual(self.sidecar.request("GET", "/poll")[0], 405)
        self.assertEqual(self.server.hits(), [])


class TorrentFiles(FeedCase):
    """Feeds whose items link to .torrent files and carry no magnet, with "torrentFiles": true."""

    def serve_torrent(self, path, *args, **kwargs):
        data, magnet = torrent_file(*args, **kwargs)
        return self.server.add(path, data, headers={"Content-Type": "application/x-bittorrent"}), magnet

    def test_magnets_are_built_from_each_kind_of_file_and_each_file_is_fetched_once(self):
        v1, v1_magnet = self.serve_torrent(
            "/files/one.torrent", "One & Only \u00e9.mkv", announce="http://t.example/ann?pk=1",
            tiers=[["http://t.example/ann?pk=1", "udp://u.example:80"], ["udp://u.example:80"]])
        hybrid, hybrid_magnet = self.serve_torrent("/dl.php?id=2", "Hybrid", version="hybrid")
        v2, v2_magnet = self.serve_torrent("/files/v2.TORRENT", "Two", version=2)
        login = self.server.add("/files/login.torrent", "<html>log in</html>",
                                headers={"Content-Type": "text/html"})
        missing = self.server.url("/files/gone.torrent")
        huge = self.server.add("/files/huge.torrent", b"d4:info" + b"x" * (8 << 20))
        doc = rss(
            '<item><title>One</title><guid>g1</guid><enclosure url="%s" length="1"/></item>' % v1,
            '<item><title>Hybrid</title><enclosure url="%s" type="application/x-bittorrent"/>'
            '</item>' % hybrid.replace("&", "&amp;"),
            "<item><title>Two</title><link>%s</link></item>" % v2,
            '<item><title>Login</title><enclosure url="%s"/></item>' % login,
            '<item><title>Gone</title><enclosure url="%s"/></item>' % missing,
            '<item><title>Huge</title><enclosure url="%s"/></item>' % huge,
            item("Magnet", "magnet:?xt=urn:btih:m", "gm"),
            '<item><title>Page</title><link>http://127.0.0.1:1/page</link></item>')
        feed = self.server.add("/feed", doc)
        # Without the flag, today's reply: the items without a magnet are passed over.
        self.assertEqual(self.titles([{"url": feed}]), ["Magnet"])
        self.assertEqual(self.server.hits(), ["/feed"])

        want = [("One", v1_magnet, "g1"), ("Hybrid", hybrid_magnet, hybrid_magnet),
                ("Two", v2_magnet, v2), ("Magnet", "magnet:?xt=urn:btih:m", "gm")]
        for poll in range(2):
            with self.subTest(poll=poll):
                got = self.items([{"url": feed, "torrentFiles": True}])
                self.assertEqual([(i["title"], i["magnet"], i["guid"]) for i in got], want)
        files = [p for p in self.server.hits() if p != "/feed"]
        # The first poll fetched each file once, the second none: built magnets are
        # remembered, and so are the files that failed (for an hour).
        self.assertEqual(sorted(files), sorted(
            ["/files/one.torrent", "/dl.php?id=2", "/files/v2.TORRENT", "/files/login.torrent",
             "/files/gone.torrent", "/files/huge.torrent"]))
        # Seen items are not fetched for: no file asked for, nothing returned.
        before = len(self.server.hits())
        seen = ["g1", hybrid_magnet, v2, "gm"]
        self.assertEqual(self.items([{"url": feed, "torrentFiles": True}], seen=seen), [])
        self.assertEqual(len(self.server.hits()) - before, 1)  # the feed alone

    def test_at_most_ten_files_per_feed_and_poll_the_rest_at_the_next(self):
        entries, magnets = [], {}
        for i in range(13):
            url, magnets["T%d" % i] = self.serve_torrent("/t%d.torrent" % i, "T%d" % i)
            entries.append('<item><title>T%d</title><guid>t%d</guid><enclosure url="%s"/></item>'
                           % (i, i, url))
        feed = {"url": self.server.add("/feed", rss(*entries)), "torrentFiles": True}
        first = self.items([feed])
        self.assertEqual([i["title"] for i in first], ["T%d" % i for i in range(10)])
        self.assertTrue(all(i["magnet"] == magnets[i["title"]] for i in first))
        second = self.items([feed], seen=["t%d" % i for i in range(10)])
        self.assertEqual([i["title"] for i in second], ["T10", "T11", "T12"])
        fetched = [p for p in self.server.hits() if p.endswith(".torrent")]
        self.assertEqual(sorted(fetched), sorted("/t%d.torrent" % i for i in range(13)))
        # A file that two feeds of one poll link to is fetched once, for both.
        shared, magnet = self.serve_torrent("/shared.torrent", "Shared")
        # (Two guids: one key is returned once in a reply.)
        two = [{"url": self.server.add(p, rss('<item><title>S</title><guid>%s</guid>'
                                              '<enclosure url="%s"/></item>' % (p, shared))),
                "torrentFiles": True} for p in ("/a", "/b")]
        self.assertEqual([i["magnet"] for i in self.items(two)], [magnet, magnet])
        self.assertEqual(self.server.hits("/shared.torrent"), ["/shared.torrent"])

    def test_a_file_host_that_asks_for_rest_holds_its_items_back(self):
        with FeedServer() as files:
            ok, ok_magnet = torrent_file("Fine")
            files.add("/ok.torrent", ok)
            limited = files.add("/limited.torrent", "busy", status=429,
                                headers={"Retry-After": "120"})
            doc = rss('<item><title>Limited</title><enclosure url="%s"/></item>' % limited,
                      '<item><title>Fine</title><enclosure url="%s"/></item>'
                      % files.url("/ok.torrent"))
            feed = self.server.add("/feed", doc)
            body = json.dumps({"feeds": [{"url": feed, "torrentFiles": True}], "report": True})
            # The next poll leaves the resting host alone; the remembered magnet needs no fetch.
            # Both times the held-back item is deferred, not a failure.
            for _ in range(2):
                status, _, raw = self.poll(None, raw=body)
                self.assertEqual(status, 200, raw)
                reply = json.loads(raw)
                self.assertEqual([i["title"] for i in reply["items"]], ["Fine"])
                self.assertEqual((reply["feeds"][0]["deferred"],
                                  reply["feeds"][0]["torrentFailures"]), (1, 0))
                self.assertEqual(sorted(files.hits()), ["/limited.torrent", "/ok.torrent"])

    def test_torrent_files_must_be_a_boolean(self):
        url = self.server.add("/f", rss(item("F", "magnet:?f")))
        for value in ('"yes"', "1", "null"):
            raw = '{"feeds":[{"url":"%s","torrentFiles":%s}]}' % (url, value)
            status, _, body = self.poll(None, raw=raw)
            self.assertEqual(status, 422, raw)
            self.assertIn(b"torrentFiles", body)
        self.assertEqual(self.server.hits(), [])


class Corpus(FeedCase):
    def test_every_corpus_feed_is_polled_without_harm(self):
        names = sorted(n for n in os.listdir(CORPUS) if n.endswith(".xml"))
        total = 0
        keys = []
        for name in names:
            with open(os.path.join(CORPUS, name), "rb") as f:
                url = self.server.add("/c/" + name, f.read())
            got = self.items([{"url": url}])
            total += len(got)
            keys += [i["guid"] for i in got]
            self.assertIsNone(self.sidecar.proc.poll(), name)
        # All at once, too: the same items, but a key that an earlier feed returned only once.
        everything = self.items([{"url": self.server.url("/c/" + n)} for n in names])
        self.assertEqual([i["guid"] for i in everything], list(dict.fromkeys(keys)))
        self.assertGreater(total, 0)


if __name__ == "__main__":
    unittest.main()
