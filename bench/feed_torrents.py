#!/usr/bin/env python3
"""What "torrentFiles" costs a poll of lf_ext_sidecar: feeds whose items carry only .torrent
links, against the same feeds with magnet links, in the same run.

20 feeds over four hosts (127.0.0.2 to 127.0.0.5, five feeds each), 10 new items per feed;
each feed answers after FEED_DELAY seconds (default 0.5, as feed_fanout.py), each .torrent file
after 0.05 s (FILE_DELAY in the environment changes it). Timed: the poll of the magnet feeds; the first poll of the .torrent feeds (200
files fetched, two at a time per host, as feeds are); and a second poll of them, when every
magnet is remembered. The floor of the first, with the per-host bound of two, is
(5 x FEED_DELAY + 50 x 0.05) / 2 per host. Every reply is checked: 200 items, the built magnets
equal to the ones tests/e2e/test_feed.py computes with hashlib.

Then one file of many trackers: a poll of one feed whose item links to a file naming TRACKERS
distinct trackers (default 100,000, one per tier, some 1.2 MB), against the floor of a file of
the same size naming one tracker (the rest is a comment nobody reads). Reading a file must take
time in proportion to its size, whatever it holds.

usage: bench/feed_torrents.py [BENCH_DIR] [BIN_DIR] [FEED_DELAY]
"""

import os
import sys
import time

from feed_fanout import HERE, Host, post_poll, running_program

# The .torrent files the end-to-end tests make, with their magnets computed by hashlib.
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from test_feed import torrent_file  # noqa: E402

FILE_DELAY = float(os.environ.get("FILE_DELAY", "0.05"))
FEEDS, HOSTS, ITEMS = 20, 4, 10
TRACKERS = int(os.environ.get("TRACKERS", "100000"))


def many_trackers(bin_dir):
    """Seconds for a poll of a feed linking to a file of TRACKERS trackers, and for the same
    with a file of the same size and one tracker."""
    trackers = ["http://t%d/" % n for n in range(TRACKERS)]
    many, many_magnet = torrent_file("many", tiers=[[t] for t in trackers])
    one, one_magnet = torrent_file("one", announce=trackers[0])
    # A top-level comment of the right length brings the second file to the first's size.
    pad = len(many) - len(one) - len(b"7:comment") - len(b"%d:" % len(many))
    one = one[:-1] + b"7:comment" + b"%d:" % pad + b"c" * pad + b"e"
    files = {"many.torrent": many, "one.torrent": one}

    def answer(name):
        if name.endswith(".torrent"):
            return "application/x-bittorrent", files[name]
        return "application/rss+xml", (
            '<rss><channel><item><title>%s</title><enclosure url="%s"/></item></channel></rss>'
            % (name, host.url(name + ".torrent"))).encode()

    host = Host("127.0.0.2", 0, answer)
    times = {}
    with running_program(bin_dir) as port:
        for name, magnet in (("one", one_magnet), ("many", many_magnet)):
            t0 = time.monotonic()
            reply = post_poll(port, [{"url": host.url(name), "torrentFiles": True}])
            times[name] = time.monotonic() - t0
            if [i["magnet"] for i in reply["items"]] != [magnet]:
                raise SystemExit("wrong magnet for the file of %s" % name)
    print("one file of %d trackers (%.2f MB): /poll took %.3f s; the same size with one "
          "tracker: %.3f s" % (TRACKERS, len(many) / 1e6, times["many"], times["one"]))


def main():
    bin_dir = sys.argv[2] if len(sys.argv) > 2 else os.path.join(HERE, "..", "build-bench", "bin")
    feed_delay = float(sys.argv[3]) if len(sys.argv) > 3 else 0.5
    files = {}  # path name -> (bytes, magnet)

    def answer(name):
        if name.endswith(".torrent"):
            return "application/x-bittorrent", files[name][0]
        feed, kind = name.split("-")
        items = []
        for i in range(ITEMS):
            item = "%s-%d" % (feed, i)
            link = (files[item + ".torrent"][1].replace("&", "&amp;") if kind == "magnet"
                    else "http://%s/%s.torrent" % (host_of[feed], item))
            items.append("<item><title>%s</title><guid>%s</guid><enclosure url=\"%s\"/></item>"
                         % (item, item, link))
        return "application/rss+xml", ("<rss><channel>%s</channel></rss>" % "".join(items)).encode()

    def delay(name):
        return FILE_DELAY if name.endswith(".torrent") else feed_delay

    hosts = [Host("127.0.0.%d" % (n + 2), delay, answer) for n in range(HOSTS)]
    host_of = {}
    for f in range(FEEDS):
        h = hosts[f % HOSTS]
        host_of["f%02d" % f] = "%s:%d" % (h.address, h.httpd.server_address[1])
        for i in range(ITEMS):
            files["f%02d-%d.torrent" % (f, i)] = torrent_file("f%02d-%d" % (f, i))
    want = [files["f%02d-%d.torrent" % (f, i)][1] for f in range(FEEDS) for i in range(ITEMS)]

    def timed(kind):
        feeds = [{"url": hosts[f % HOSTS].url("f%02d-%s" % (f, kind)), "torrentFiles": True}
                 for f in range(FEEDS)]
        t0 = time.monotonic()
        reply = post_poll(port, feeds)
        elapsed = time.monotonic() - t0
        if [i["magnet"] for i in reply["items"]] != want:
            raise SystemExit("wrong reply for the %s feeds: %r" % (kind, reply["items"][:3]))
        return elapsed

    with running_program(bin_dir) as port:
        magnets = timed("magnet")
        served = sum(h.served for h in hosts)
        first = timed("torrent")
        files_fetched = sum(h.served for h in hosts) - served - FEEDS
        second = timed("torrent")
        again = sum(h.served for h in hosts) - served - 2 * FEEDS - files_fetched
    floor = (FEEDS // HOSTS * feed_delay + FEEDS // HOSTS * ITEMS * FILE_DELAY) / 2
    print("%d feeds of %.2f s over %d hosts, %d items each, files of %.2f s:"
          % (FEEDS, feed_delay, HOSTS, ITEMS, FILE_DELAY))
    print("  magnet feeds: /poll took %.2f s" % magnets)
    print("  .torrent feeds, first poll: %.2f s (%.2fx; %d files fetched; floor %.2f s)"
          % (first, first / magnets, files_fetched, floor))
    print("  .torrent feeds, second poll: %.2f s (%.2fx; %d files fetched)"
          % (second, second / magnets, again))
    many_trackers(bin_dir)


if __name__ == "__main__":
    main()
