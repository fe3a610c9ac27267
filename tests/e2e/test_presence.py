"""lf_discord_sidecar end to end: the real HTTP routes against a fake Discord client."""

import json
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

import fake_discord as fd
import netns
from sidecar import Sidecar, context_switches, wait_for

PROGRAM = "lf_discord_sidecar"
NOT_FOUND = "Discord IPC socket not found (is Discord running?)"


def not_listening(path):
    """The reply to a socket file that nobody listens on: a client that crashed left it."""
    return NOT_FOUND + ": nothing listens on " + path
HANDSHAKE_REJECTED = "Discord rejected the connection \u2014 check the Application ID"
FLATPAK = "app/com.discordapp.Discord"
HERE = os.path.dirname(os.path.abspath(__file__))


def canonical(value):
    """Compact JSON with keys in ascending order, non-ASCII as UTF-8: what the bridge writes."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode()


class PresenceCase(unittest.TestCase):
    """Every test gets its own folders for all four variables the socket search reads."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="lfp")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.dirs = {}
        for name in ("XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"):
            self.dirs[name] = os.path.join(self.root, name.lower())
            os.mkdir(self.dirs[name])
        self.xdg = self.dirs["XDG_RUNTIME_DIR"]

    def fake(self, path=None, **policy):
        fake = fd.FakeDiscord(path or os.path.join(self.xdg, "discord-ipc-0"), **policy)
        fake.start()
        self.addCleanup(fake.stop)
        return fake

    def sidecar(self, env=None, token="t0k"):
        s = Sidecar(PROGRAM, token=token, env=dict(self.dirs, **(env or {})))
        self.addCleanup(s.stop)
        return s

    def set(self, s, body, token=None):
        if not isinstance(body, (str, bytes)):
            body = json.dumps(body)
        return s.json("/set", body, token=token)

    def clear(self, s, token=None, body=None):
        return s.request("POST", "/clear", body=body,
                         headers={"x-lf-token": s.token if token is None else token})

    def assertOk(self, reply):
        status, headers, body = reply
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        self.assertEqual(headers.get("content-type"), "application/json")

    def assertText(self, reply, status, text):
        self.assertEqual((reply[0], reply[2].decode()), (status, text))
        self.assertEqual(reply[1].get("content-type"), "text/plain; charset=utf-8")


class SetTest(PresenceCase):
    def test_first_set_shakes_hands_then_sends_the_exact_command(self):
        fake = self.fake()
        s = self.sidecar()
        before = time.time()
        self.assertOk(self.set(s, {"clientId": "123", "details": "\u00a0 Reading \u00e9t\u00e9\u2003\n",
                                   "state": " \t\u3000", "largeText": "no image", "extra": [1]}))
        [conn] = fake.connections
        self.assertEqual([op for op, _ in conn.frames], [0, 1])
        self.assertEqual(conn.frames[0][1], b'{"client_id":"123","v":1}')
        raw = conn.frames[1][1]
        command = json.loads(raw)
        self.assertEqual(raw, canonical(command))  # compact, keys ascending, UTF-8 as is
        self.assertEqual(command["cmd"], "SET_ACTIVITY")
        self.assertEqual(command["args"]["pid"], s.proc.pid)
        self.assertRegex(command["nonce"], r"^[0-9]+$")
        self.assertLess(abs(int(command["nonce"]) / 1e9 - before), 30)
        activity = command["args"]["activity"]
        # Trimmed of Unicode white space; blank state and an image-less large text left out.
        self.assertEqual(set(activity), {"details", "timestamps"})
        self.assertEqual(activity["details"], "Reading \u00e9t\u00e9")
        self.assertLessEqual(abs(activity["timestamps"]["start"] - before), 5)

        # The kept connection: one frame out and one answer per later set.
        self.assertOk(self.set(s, {"clientId": "123", "largeImage": " cover ", "largeText": "t",
                                   "state": "ch. 2"}))
        self.assertEqual(len(fake.connections), 1)
        self.assertEqual([op for op, _ in conn.frames], [0, 1, 1])
        second = json.loads(conn.frames[2][1])
        self.assertEqual(conn.frames[2][1], canonical(second))
        self.assertEqual(second["args"]["activity"]["assets"],
                         {"large_image": "cover", "large_text": "t"})
        self.assertNotEqual(second["nonce"], command["nonce"])

    def test_positional_body_and_padded_id(self):
        fake = self.fake()
        s = self.sidecar()
        # The id is checked trimmed but sent exactly as given.
        self.assertOk(self.set(s, [" 77 ", None, "st", None, None]))
        self.assertEqual(fake.connections[0].frames[0][1], b'{"client_id":" 77 ","v":1}')
        self.assertEqual(fake.connections[0].commands()[0]["args"]["activity"]["state"], "st")
        self.assertEqual(self.set(s, ["77", None])[0], 422)

    def test_new_application_id_shakes_hands_again_and_a_refused_one_changes_nothing(self):
        accepted = {"111", "222"}
        fake = self.fake(on_handshake=lambda cid: fd.ready() if cid in accepted
                         else fd.close_frame(4000, "Invalid Client ID"))
        s = self.sidecar()
        self.assertOk(self.set(s, {"clientId": "111"}))
        self.assertOk(self.set(s, {"clientId": "222"}))
        first, second = fake.connections
        self.assertTrue(first.closed.wait(5), "the replaced connection is closed")
        self.assertEqual(second.handshakes(), [{"client_id": "222", "v": 1}])

        self.assertText(self.set(s, {"clientId": "999"}), 502, "Invalid Client ID")
        self.assertEqual(len(fake.connections), 3)
        self.assertOk(self.set(s, {"clientId": "222"}))
        self.assertOk(self.clear(s))
        self.assertEqual(len(fake.connections), 3)
        self.assertEqual([op for op, _ in second.frames], [0, 1, 1, 1])
        self.assertIsNone(second.commands()[-1]["args"]["activity"])

    def test_handshake_rejections(self):
        answers = {
            "e1": fd.error("Unknown application"),
            "e2": fd.error(),
            "c1": fd.close_frame(4000, "Invalid Client ID"),
            "c2": fd.close_frame(4000, ""),
            "gone": fd.HANGUP,
        }
        fake = self.fake(on_handshake=lambda cid: answers.get(cid, fd.ready()))
        s = self.sidecar()
        for cid, text in (("e1", "Unknown application"), ("e2", HANDSHAKE_REJECTED),
                          ("c1", "Invalid Client ID"), ("c2", HANDSHAKE_REJECTED),
                          ("gone", "failed to fill whole buffer")):
            with self.subTest(cid):
                self.assertText(self.set(s, {"clientId": cid}), 502, text)
        # Nothing was kept: a clear has nothing to address, and a good id connects afresh.
        self.assertOk(self.clear(s))
        self.assertEqual(fake.all_frames()[-1][0], 0)
        # A handshake answer that is not JSON still counts as accepted.
        answers["junk"] = fd.junk()
        self.assertOk(self.set(s, {"clientId": "junk"}))

    def test_command_answers(self):
        script = []
        fake = self.fake(on_command=lambda cmd: script.pop(0) if script else fd.ack(cmd))
        s = self.sidecar()
        for answer, status, text in (
                (fd.error("child \"activity\" fails"), 502, "child \"activity\" fails"),
                (fd.error(), 502, "Discord rejected the activity"),
                (fd.junk(), 200, None),
                (fd.HANGUP, 200, None),  # closed while waiting for the answer
                (fd.close_frame(4002, "Rate limited"), 502, "Rate limited")):
            with self.subTest(text):
                script.append(answer)
                reply = self.set(s, {"clientId": "5"})
                if status == 200:
                    self.assertOk(reply)
                else:
                    self.assertText(reply, status, text)
                if "hangup" in answer:
                    # Let the client's close land before the next write, so that the write
                    # fails instead of being lost in the socket buffer.
                    self.assertTrue(fake.connections[-1].closed.wait(5))
        # The hang-up and the close frame cost one reconnection each, on the next write.
        self.assertOk(self.set(s, {"clientId": "5"}))
        self.assertEqual(len(fake.connections), 3)

    def test_silent_client_counts_as_accepted_and_blocks_no_worker(self):
        # Silent on activities, quick on clears.
        fake = self.fake(on_command=lambda cmd: fd.SILENCE if cmd["args"]["activity"]
                         else fd.ack(cmd))
        s = self.sidecar()
        result = {}

        def slow_set():
            started = time.monotonic()
            result["reply"] = self.set(s, {"clientId": "1"})
            result["took"] = time.monotonic() - started

        setter = threading.Thread(target=slow_set)
        setter.start()
        self.assertTrue(wait_for(lambda: len(fake.all_frames()) == 2))
        # Clears queue behind the silent exchange, more of them than there are workers; the
        # program must still answer other requests meanwhile.
        clears = [threading.Thread(target=lambda: result.setdefault("clears", []).append(
            self.clear(s))) for _ in range(2 * (os.cpu_count() or 2))]
        for t in clears:
            t.start()
        time.sleep(0.3)
        asked = time.monotonic()
        status, _, body = s.request("GET", "/health")
        self.assertEqual((status, body), (200, b"ok"))
        # The exchange keeps the locks for about 5 s; a worker blocked on them would hold
        # /health back for that long.
        self.assertLess(time.monotonic() - asked, 2.5, "/health waited for the silent exchange")
        setter.join()
        for t in clears:
            t.join()
        self.assertOk(result["reply"])
        self.assertGreater(result["took"], 4.5)
        for reply in result["clears"]:
            self.assertOk(reply)

    def test_a_late_answer_is_not_taken_for_the_next_command(self):
        """The client answers one command after 6 s, then refuses the next."""
        def on_command(cmd):
            calls.append(cmd)
            if len(calls) == 1:
                return [6.0] + fd.ack(cmd)
            if len(calls) == 2:
                return fd.error("refused", nonce=cmd["nonce"])
            return fd.ack(cmd)

        calls = []
        fake = self.fake(on_command=on_command)
        s = self.sidecar()
        started = time.monotonic()
        self.assertOk(self.set(s, {"clientId": "1", "details": "one"}))  # silence: accepted
        # The late answer is in the socket before the next command goes out.
        time.sleep(max(0.0, started + 6.5 - time.monotonic()))
        self.assertText(self.set(s, {"clientId": "1", "details": "two"}), 502, "refused")
        self.assertOk(self.set(s, {"clientId": "1", "details": "three"}))
        self.assertEqual(len(fake.connections), 1)
        self.assertEqual([c["args"]["activity"]["details"] for c in calls],
                         ["one", "two", "three"])

    def test_stale_answers_do_not_stretch_the_read_limit(self):
        """Answers with other nonces, one a second, are skipped within the one 5 s limit."""
        def on_command(cmd):
            stale = fd.frame(fd.OP_FRAME, {"cmd": "SET_ACTIVITY", "evt": None, "nonce": "1"})
            return [step for _ in range(10) for step in (stale, 1.0)]

        self.fake(on_command=on_command)
        s = self.sidecar()
        started = time.monotonic()
        self.assertOk(self.set(s, {"clientId": "1"}))
        took = time.monotonic() - started
        self.assertGreater(took, 4.5)
        self.assertLess(took, 7.5)

    def test_blank_or_missing_client_id_opens_nothing(self):
        fake = self.fake()
        s = self.sidecar()
        for cid in ("", "  ", "\u3000\u00a0\n"):
            with self.subTest(repr(cid)):
                self.assertText(self.set(s, {"clientId": cid, "details": "d"}), 400,
                                "missing Application (Client) ID")
        for body in ({}, {"clientId": None}, {"clientId": 5}, {"clientId": "1", "details": 2}):
            with self.subTest(body):
                self.assertEqual(self.set(s, body)[0], 422)
        self.assertEqual(fake.connections, [])

    def test_wrong_token_touches_no_ipc(self):
        fake = self.fake()
        s = self.sidecar()
        self.assertText(self.set(s, {"clientId": "1"}, token="nope"), 401, "bad token")
        self.assertText(self.clear(s, token="T0K"), 401, "bad token")
        status, _, _ = s.request("POST", "/set", body=b"{}", headers={"x-lf-token": "nope"})
        self.assertEqual(status, 415)
        self.assertEqual(fake.connections, [])

    def test_clear_before_and_after_a_set(self):
        fake = self.fake()
        s = self.sidecar()
        self.assertOk(self.clear(s))
        self.assertEqual(fake.connections, [])
        self.assertOk(self.set(s, {"clientId": "31"}))
        self.assertOk(self.clear(s, body=b"not json at all"))
        [conn] = fake.connections
        self.assertEqual([op for op, _ in conn.frames], [0, 1, 1])
        command = json.loads(conn.frames[2][1])
        self.assertEqual(conn.frames[2][1], canonical(command))
        self.assertEqual(command["args"], {"activity": None, "pid": s.proc.pid})

    def test_concurrent_sets_never_interleave_frames(self):
        # The client takes its time over each answer, so the requests pile up behind the first.
        fake = self.fake(on_command=lambda cmd: [0.3] + fd.ack(cmd))
        s = self.sidecar()
        replies = [None] * 20
        # As long as a text may be (128 characters), of four bytes each, in every text member.
        bodies = ["request %02d " % i + "\U0001F600" * 117 for i in range(20)]

        def one(i):
            replies[i] = self.set(s, {"clientId": "8", "details": bodies[i], "state": bodies[i],
                                      "largeImage": "i", "largeText": bodies[i],
                                      "smallImage": "s", "smallText": bodies[i]})

        threads = [threading.Thread(target=one, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for reply in replies:
            self.assertEqual(reply[0], 200)
            self.assertIn(reply[2], (b'{"ok":true}', QUEUED))
        [conn] = fake.connections
        self.assertIsNone(conn.problem)
        # Every frame whole; those that waited were replaced by newer ones and never sent.
        sent = [c["args"]["activity"]["details"] for c in conn.commands()]
        self.assertLessEqual(len(sent), 5)
        self.assertLessEqual(set(sent), set(bodies))


class OutOfStepTest(PresenceCase):
    """An answer that cannot be read whole leaves the stream out of step: the connection is
    closed, the activity is shown again on a new one without waiting for the next set, and
    later answers are read in step."""

    def check_recovers_after(self, broken_answer):
        calls = []

        def on_command(cmd):
            calls.append(cmd)
            if len(calls) == 1:
                return broken_answer(cmd)
            if cmd["args"]["activity"]["details"] == "two":
                return fd.error("two refused", nonce=cmd["nonce"])
            return fd.ack(cmd)

        fake = self.fake(on_command=on_command)
        s = self.sidecar()
        # Delivered, and nothing readable says otherwise: accepted.
        self.assertOk(self.set(s, {"clientId": "4", "details": "one"}))
        self.assertTrue(fake.connections[0].closed.wait(5), "the connection was kept")
        self.assertTrue(wait_for(lambda: len(fake.connections) == 2 and
                                 fake.connections[1].commands(), 3), "no re-send")
        again = fake.connections[1]
        self.assertEqual(again.handshakes(), [{"client_id": "4", "v": 1}])
        self.assertEqual(again.commands()[0]["args"]["activity"]["details"], "one")

        self.assertText(self.set(s, {"clientId": "4", "details": "two"}), 502, "two refused")
        self.assertOk(self.set(s, {"clientId": "4", "details": "three"}))
        self.assertEqual(len(fake.connections), 2)
        self.assertEqual([c["args"]["activity"]["details"] for c in again.commands()],
                         ["one", "two", "three"])

    def test_answer_over_one_mebibyte(self):
        def huge(cmd):
            return [fd.frame(fd.OP_FRAME, {"cmd": "SET_ACTIVITY", "data": {"pad": "x" * (1 << 20)},
                                           "evt": None, "nonce": cmd["nonce"]})]
        self.check_recovers_after(huge)

    def test_answer_stalls_inside_a_frame(self):
        def stall(cmd):
            [answer] = fd.ack(cmd)
            return [answer[:10], 6.0, answer[10:]]  # past the bridge's five-second read limit
        self.check_recovers_after(stall)


class KeepTest(PresenceCase):
    """The bridge keeps the host's latest activity from its /set until a /clear, and shows it
    again by itself whenever the client (re)starts."""

    def status(self, s):
        return json.loads(s.request("GET", "/status", headers={"x-lf-token": s.token})[2])

    def shown(self, fake, count, timeout=5):
        """The activity of the first command on connection `count`, once it has arrived."""
        self.assertTrue(wait_for(lambda: len(fake.connections) >= count and
                                 fake.connections[count - 1].commands(), timeout),
                        "not shown within %s s" % timeout)
        conn = fake.connections[count - 1]
        self.assertEqual([op for op, _ in conn.frames][:2], [0, 1])
        return conn.commands()[0]["args"]["activity"]

    def test_shown_when_the_client_starts_again_after_restarts_and_not_after_a_clear(self):
        path = os.path.join(self.xdg, "discord-ipc-0")
        fake = fd.FakeDiscord(path)
        self.addCleanup(fake.stop)
        s = self.sidecar()
        asked = time.time()
        body = {"clientId": "51", "type": "watching", "details": "Film", "positionSeconds": 600,
                "durationSeconds": 5400}
        # No client yet: the same 502 as ever, and the activity is kept.
        self.assertText(self.set(s, body), 502, NOT_FOUND)
        self.assertEqual((self.status(s)["kept"], self.status(s)["lastError"]), (True, NOT_FOUND))

        fake.start()
        first = self.shown(fake, 1)
        self.assertEqual(first["details"], "Film")
        # Media time from the request's arrival, not from when it was shown.
        self.assertLessEqual(abs(first["timestamps"]["start"] - (asked - 600)), 2)
        self.assertEqual(first["timestamps"]["end"] - first["timestamps"]["start"], 5400)
        self.assertEqual(self.status(s)["lastError"], None)

        # The client restarts: the same activity again, the same start.
        fake.restart()
        self.assertEqual(self.shown(fake, 2), first)
        self.assertEqual(len(fake.connections[1].handshakes()), 1)
        self.assertTrue(self.status(s)["connected"])

        # A clear while the client is away forgets it: nothing is shown when it returns.
        fake.stop()
        self.assertTrue(wait_for(lambda: not self.status(s)["connected"]))
        self.assertOk(self.clear(s))
        self.assertFalse(self.status(s)["kept"])
        fake.start()
        time.sleep(2.5)
        self.assertEqual(len(fake.connections), 2)

    def test_a_paused_activity_is_shown_again_without_time(self):
        fake = self.fake()
        s = self.sidecar()
        self.assertOk(self.set(s, {"clientId": "52", "details": "Film", "paused": True,
                                   "positionSeconds": 60}))
        fake.restart()
        again = self.shown(fake, 2)
        self.assertEqual(again, {"details": "Film"})

    def test_a_refused_activity_is_reported_and_not_sent_again(self):
        refused = "child \"activity\" fails"
        fake = self.fake(on_command=lambda cmd: fd.error(refused) if cmd["args"]["activity"]
                         else fd.ack(cmd))
        s = self.sidecar()
        self.assertText(self.set(s, {"clientId": "53", "details": "d"}), 502, refused)
        self.assertEqual((self.status(s)["kept"], self.status(s)["lastError"]), (False, refused))
        fake.restart()
        time.sleep(2.5)
        self.assertEqual(len(fake.connections), 1)
        # The next set is the host's new word.
        fake.on_command = fd.ack
        self.assertOk(self.set(s, {"clientId": "53", "details": "e"}))
        self.assertEqual((self.status(s)["kept"], self.status(s)["lastError"]), (True, None))


class IdleTest(PresenceCase):
    def test_looks_for_the_client_once_a_second_and_not_at_all_with_nothing_kept(self):
        """Over 10 s with an activity kept and no client: about one connection attempt a
        second (counted by a client that hangs up at once) and about one wake-up a second
        (no socket at all); with nothing kept, none of either."""
        if any(re.match(r"discord-ipc-\d$", n) for n in os.listdir("/tmp")):
            self.skipTest("a Discord IPC socket exists under /tmp on this machine")
        hanging_up = self.fake(on_handshake=lambda cid: fd.HANGUP)
        looking = self.sidecar()
        alone = Sidecar(PROGRAM, token="t0k", env={name: os.path.join(self.root, "none")
                                                   for name in self.dirs})
        self.addCleanup(alone.stop)
        for s in (looking, alone):
            self.assertEqual(self.set(s, {"clientId": "1"})[0], 502)

        def over_ten_seconds():
            time.sleep(0.5)  # the requests' own work settles
            tried, woke = len(hanging_up.connections), context_switches(alone.proc.pid, voluntary_only=True)
            time.sleep(10)
            return len(hanging_up.connections) - tried, context_switches(alone.proc.pid, voluntary_only=True) - woke

        attempts, woke = over_ten_seconds()
        self.assertGreaterEqual(attempts, 5)
        self.assertLessEqual(attempts, 12)
        self.assertGreaterEqual(woke, 5)
        self.assertLessEqual(woke, 15)

        for s in (looking, alone):
            self.assertOk(self.clear(s))
        self.assertEqual(over_ten_seconds(), (0, 0))


QUEUED = b'{"ok":true,"queued":true}'

# How late a reply may come after what it waits for: the client's answer, or for a queued one
# the request itself. Generous for a loaded machine; holding a request for the pace would cost
# seconds (the benchmark measures the real figures).
PROMPT = 0.5


class PacingTest(PresenceCase):
    def test_ten_sets_in_two_seconds_never_wait_for_the_pace(self):
        """The client takes five activity updates in twenty seconds. Every /set is answered
        right after the client's answer to it, or at once as queued; the newest request is the
        one shown in the end."""
        seen = {}  # details -> when the client answered it

        def on_command(cmd):
            seen[cmd["args"]["activity"]["details"]] = time.monotonic()
            return fd.ack(cmd)

        fake = self.fake(on_command=on_command)
        s = self.sidecar()
        replies = {}

        def one(i):
            asked = time.monotonic()
            reply = self.set(s, {"clientId": "3", "details": "set %d" % i})
            replies[i] = (asked, time.monotonic(), reply)

        threads = []
        for i in range(10):
            threads.append(threading.Thread(target=one, args=(i,)))
            threads[-1].start()
            time.sleep(0.2)
        for t in threads:
            t.join()
        queued = 0
        for i in range(10):
            asked, answered, (status, _, body) = replies[i]
            self.assertEqual(status, 200)
            if body == QUEUED:
                queued += 1
            else:
                self.assertEqual(body, b'{"ok":true}')
            # Sent: after its answer; queued (or replaced while waiting its turn): at once.
            since = seen.get("set %d" % i, asked) if body != QUEUED else asked
            self.assertLess(answered - since, PROMPT, i)
        self.assertGreater(queued, 0)
        # The newest goes out when the window frees, the ones it replaced never.
        self.assertTrue(wait_for(lambda: "set 9" in seen, 30), seen)
        times = sorted(seen.values())
        for k in range(len(times) - 5):
            self.assertGreaterEqual(times[k + 5] - times[k], 20.0, seen)
        self.assertEqual(sorted(seen, key=seen.get)[-1], "set 9")
        self.assertEqual(len(fake.connections), 1)
        self.assertEqual([c["args"]["activity"]["details"] for c in fake.connections[0].commands()],
                         sorted(seen, key=seen.get))


class IdSwitchTest(PresenceCase):
    def test_another_application_id_does_not_wait_for_the_old_budget(self):
        """The new id's connection starts with a full budget: no 20 s wait after five sets."""
        fake = self.fake()
        s = self.sidecar()
        for i in range(5):
            self.assertOk(self.set(s, {"clientId": "3", "details": "set %d" % i}))
        started = time.monotonic()
        self.assertOk(self.set(s, {"clientId": "4", "details": "other"}))
        self.assertLess(time.monotonic() - started, 10.0, "waited for the old id's budget")
        self.assertEqual([c.handshakes()[0]["client_id"] for c in fake.connections], ["3", "4"])
        self.assertEqual(fake.connections[1].commands()[0]["args"]["activity"]["details"], "other")


class SearchTest(PresenceCase):
    def found_by(self, fakes, env=None):
        s = self.sidecar(env)
        self.assertOk(self.set(s, {"clientId": "1"}))
        return [f for f in fakes if f.connections]

    def test_search_order(self):
        tmpdir = self.dirs["TMPDIR"]
        cases = [
            ("trailing slash on the directory", [os.path.join(self.xdg, "discord-ipc-0")],
             {"XDG_RUNTIME_DIR": self.xdg + "//"}),
            ("TMPDIR index 3 after every XDG candidate", [os.path.join(tmpdir, "discord-ipc-3"),
                                                         os.path.join(tmpdir, "discord-ipc-4")],
             None),
            ("Flatpak index 0 before plain index 1", [os.path.join(self.xdg, FLATPAK, "discord-ipc-0"),
                                                      os.path.join(self.xdg, "discord-ipc-1")],
             None),
            ("TEMP only", [os.path.join(self.dirs["TEMP"], "discord-ipc-9")], None),
        ]
        for name, paths, env in cases:
            with self.subTest(name):
                fakes = [fd.FakeDiscord(p) for p in paths]
                for f in fakes:
                    f.start()
                try:
                    self.assertEqual(self.found_by(fakes, env), fakes[:1])
                finally:
                    for f in fakes:
                        f.stop()

    def test_stale_socket_file_does_not_hide_a_live_client(self):
        stale = os.path.join(self.xdg, "discord-ipc-0")
        fd.stale_socket(stale)
        s = self.sidecar()
        # Alone, the stale file is no client either, and the text names it.
        self.assertText(self.set(s, {"clientId": "1"}), 502, not_listening(stale))
        live = self.fake(os.path.join(self.xdg, "discord-ipc-1"))
        self.assertOk(self.set(s, {"clientId": "1"}))
        # (The bridge may have shown the kept activity there first, by itself.)
        self.assertEqual([op for op, _ in live.connections[0].frames][:2], [0, 1])
        self.assertEqual(len(live.connections), 1)

    def test_a_rejected_handshake_ends_the_search(self):
        fd.stale_socket(os.path.join(self.xdg, "discord-ipc-0"))
        refusing = self.fake(os.path.join(self.xdg, "discord-ipc-1"),
                             on_handshake=lambda cid: fd.error("Unknown application"))
        accepting = self.fake(os.path.join(self.dirs["TMPDIR"], "discord-ipc-0"))
        s = self.sidecar()
        self.assertText(self.set(s, {"clientId": "1"}), 502, "Unknown application")
        self.assertEqual(len(refusing.connections), 1)
        self.assertEqual(accepting.connections, [])

    def test_no_socket_anywhere(self):
        if any(re.match(r"discord-ipc-\d$", n) for n in os.listdir("/tmp")) or \
                os.path.isdir(os.path.join("/tmp", FLATPAK)):
            self.skipTest("a Discord IPC socket exists under /tmp on this machine")
        s = self.sidecar()
        self.assertText(self.set(s, {"clientId": "1"}), 502, NOT_FOUND)
        self.assertOk(self.clear(s))


def own_process_name():
    with open("/proc/self/comm", encoding="utf-8") as f:
        return f.read().rstrip("\n")


class MediaTest(PresenceCase):
    """The members that follow a media player: type, media time, small image, buttons."""

    def last_activity(self, fake):
        return fake.connections[-1].commands()[-1]["args"]["activity"]

    def test_each_new_member_reaches_the_activity(self):
        fake = self.fake()
        s = self.sidecar()
        link = {"label": "Open", "url": "https://example.org/t/1"}
        cases = [
            # (request members, {activity member: value}, activity members that must be absent)
            ({"type": "playing"}, {"type": 0}, ()),
            ({"type": "listening"}, {"type": 2}, ()),
            ({"type": "watching"}, {"type": 3}, ()),
            ({"type": "competing"}, {"type": 5}, ()),
            ({"type": None}, {}, ("type",)),
            ({"smallImage": " pause ", "smallText": "Paused"},
             {"assets": {"small_image": "pause", "small_text": "Paused"}}, ()),
            ({"smallText": "no image"}, {}, ("assets",)),
            ({"largeImage": "cover", "smallImage": "play"},
             {"assets": {"large_image": "cover", "small_image": "play"}}, ()),
            ({"buttons": [link]}, {"buttons": [link]}, ()),
            ({"buttons": [link, ["More", "HTTP://Example.org/a%20b"]]},
             {"buttons": [link, {"label": "More", "url": "HTTP://Example.org/a%20b"}]}, ()),
            ({"buttons": []}, {}, ("buttons",)),
            ({"paused": True, "positionSeconds": 10, "durationSeconds": 60}, {}, ("timestamps",)),
            ({"statusDisplayType": "name"}, {"status_display_type": 0}, ()),
            ({"statusDisplayType": "state"}, {"status_display_type": 1}, ()),
            ({"statusDisplayType": "details"}, {"status_display_type": 2}, ()),
            ({"details": "Film", "detailsUrl": "https://example.org/f", "state": "Chapter 1",
              "stateUrl": "http://example.org/p"},
             {"details_url": "https://example.org/f", "state_url": "http://example.org/p"}, ()),
            ({"largeImage": "cover", "largeUrl": "https://example.org/c", "smallImage": "play",
              "smallUrl": "https://example.org/s"},
             {"assets": {"large_image": "cover", "large_url": "https://example.org/c",
                         "small_image": "play", "small_url": "https://example.org/s"}}, ()),
            # A link whose text or image is not sent is not sent either.
            ({"detailsUrl": "https://example.org/f", "state": " ", "stateUrl": "https://e.org/",
              "largeUrl": "https://example.org/c", "smallText": "t",
              "smallUrl": "https://example.org/s"}, {},
             ("details_url", "state_url", "assets")),
        ]
        # One application id for each case: each has a connection and a budget of its own.
        for i, (members, expected, absent) in enumerate(cases):
            with self.subTest(members):
                self.assertOk(self.set(s, dict({"clientId": str(i)}, **members)))
                activity = self.last_activity(fake)
                raw = fake.connections[-1].frames[-1][1]
                self.assertEqual(raw, canonical(json.loads(raw)))
                for key, value in expected.items():
                    self.assertEqual(activity.get(key), value)
                for key in absent:
                    self.assertNotIn(key, activity)
                if "paused" not in members:
                    self.assertIn("start", activity["timestamps"])

    def test_media_time_counts_from_the_request(self):
        fake = self.fake()
        s = self.sidecar()
        cases = [
            ({"positionSeconds": 754.2}, 754.2, None),
            ({"positionSeconds": 754.2, "durationSeconds": 1800}, 754.2, 1800),
            ({"durationSeconds": 95.5}, 0, 95.5),
            ({"positionSeconds": 0, "paused": False}, 0, None),
        ]
        for i, (members, position, duration) in enumerate(cases):
            with self.subTest(members):
                asked = time.time()
                self.assertOk(self.set(s, dict({"clientId": str(i), "type": "watching"},
                                               **members)))
                stamps = self.last_activity(fake)["timestamps"]
                self.assertLessEqual(abs(stamps["start"] - (asked - position)), 2)
                if duration is None:
                    self.assertNotIn("end", stamps)
                else:
                    self.assertLessEqual(abs(stamps["end"] - stamps["start"] - duration), 1)

    def test_texts_the_client_would_refuse_are_mended_and_reported(self):
        fake = self.fake()
        s = self.sidecar()
        title = "Ein sehr langer Titel \u00e9\u00e8 " * 6  # 150 characters, some of two bytes
        reply = self.set(s, {"clientId": "9", "details": title, "state": "x" * 128,
                             "largeImage": "https://img.example/" + "a" * 250,
                             "largeText": "t" * 300, "smallImage": "k" * 256,
                             "smallText": "\U0001F3B5" * 129})
        status, headers, body = reply
        self.assertEqual((status, headers.get("content-type")), (200, "application/json"))
        self.assertEqual(json.loads(body), {"ok": True, "warnings": [
            "details was cut to 128 characters",
            "largeImage was left out: longer than 256 characters",
            "smallText was cut to 128 characters"]})
        activity = self.last_activity(fake)
        self.assertEqual(activity["details"], title.strip()[:127] + "\u2026")
        self.assertEqual(activity["state"], "x" * 128)
        self.assertEqual(activity["assets"], {"small_image": "k" * 256,
                                              "small_text": "\U0001F3B5" * 127 + "\u2026"})
        # A link over 256 characters is left out, as an image key is; its text stays.
        reply = self.set(s, {"clientId": "9", "details": "d",
                             "detailsUrl": "https://example.org/" + "p" * 237})
        self.assertEqual(json.loads(reply[2]), {"ok": True, "warnings": [
            "detailsUrl was left out: longer than 256 characters"]})
        self.assertEqual(self.last_activity(fake)["details"], "d")
        self.assertNotIn("details_url", self.last_activity(fake))
        # Nothing to mend: today's reply.
        self.assertOk(self.set(s, {"clientId": "9", "details": "short"}))

    def test_bad_new_members_are_refused_by_name_and_send_nothing(self):
        fake = self.fake()
        s = self.sidecar()
        ok_button = {"label": "Open", "url": "https://example.org/"}
        cases = [
            ({"type": "streaming"}, "type"),
            ({"type": 3}, "type"),
            ({"positionSeconds": -1}, "positionSeconds"),
            ({"positionSeconds": "10"}, "positionSeconds"),
            ({"durationSeconds": 0}, "durationSeconds"),
            ({"paused": "yes"}, "paused"),
            ({"smallImage": 1}, "smallImage"),
            ({"smallText": {}}, "smallText"),
            ({"buttons": [ok_button] * 3}, "buttons"),
            ({"buttons": "https://example.org/"}, "buttons"),
            ({"buttons": [ok_button, {"label": "L" * 33, "url": "https://example.org/"}]},
             "buttons[1].label"),
            ({"buttons": [{"label": "", "url": "https://example.org/"}]}, "buttons[0].label"),
            ({"buttons": [{"label": "Mail", "url": "mailto:a@example.org"}]}, "buttons[0].url"),
            ({"buttons": [{"label": "Far", "url": "https://example.org/" + "p" * 493}]},
             "buttons[0].url"),
            ({"buttons": [{"url": "https://example.org/"}]}, "buttons[0]"),
            # C1 controls and Unicode white space, as the ASCII ones.
            ({"buttons": [{"label": "C1", "url": "https://example.org/\u0085x"}]}, "buttons[0].url"),
            ({"buttons": [{"label": "CSI", "url": "https://example.org/\u009b"}]}, "buttons[0].url"),
            ({"buttons": [{"label": "NBSP", "url": "https://example.org/a\u00a0b"}]},
             "buttons[0].url"),
            ({"statusDisplayType": "title"}, "statusDisplayType"),
            ({"statusDisplayType": 2}, "statusDisplayType"),
            ({"details": "d", "detailsUrl": "ftp://example.org/"}, "detailsUrl"),
            ({"state": "s", "stateUrl": "https://"}, "stateUrl"),
            ({"largeImage": "i", "largeUrl": "https://example.org/\u2028"}, "largeUrl"),
            ({"smallImage": "i", "smallUrl": ""}, "smallUrl"),
            ({"smallUrl": 5}, "smallUrl"),
        ]
        for members, name in cases:
            with self.subTest(members):
                status, _, body = self.set(s, dict({"clientId": "9"}, **members))
                self.assertEqual(status, 422)
                self.assertTrue(body.decode().startswith(
                    "Failed to deserialize the JSON body into the target type: %s: " % name),
                    body)
        # The positional form keeps its five values.
        self.assertEqual(self.set(s, ["9", None, None, None, None, "watching"])[0], 422)
        self.assertEqual(fake.connections, [])


class StatusTest(PresenceCase):
    def status(self, s, token=None):
        status, headers, body = s.request("GET", "/status",
                                          headers={"x-lf-token": token or s.token})
        return status, headers.get("content-type"), body

    def test_before_a_set_after_it_and_after_the_client_closed(self):
        fake = self.fake()
        s = self.sidecar()
        self.assertEqual(self.status(s), (200, "application/json",
                                          b'{"connected":false,"clientId":null,"socket":null,'
                                          b'"user":null,"peer":null,"kept":false,'
                                          b'"lastError":null}'))
        self.assertEqual(fake.connections, [])  # never connects by itself
        self.assertEqual(self.status(s, token="nope")[0], 401)

        self.assertOk(self.set(s, {"clientId": "77"}))
        status, _, body = self.status(s)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), {
            "connected": True, "clientId": "77", "socket": "discord-ipc-0",
            "user": {"id": fd.USER["id"], "username": fd.USER["username"]},
            "peer": own_process_name(), "kept": True, "lastError": None})

        fake.stop()  # the client ends: its end of the socket closes
        self.assertTrue(wait_for(lambda: not json.loads(self.status(s)[2])["connected"]))
        self.assertEqual(json.loads(self.status(s)[2])["clientId"], "77")
        self.assertEqual(len(fake.connections), 1)
        # Still kept: looking for the client, and saying why it is not shown.
        self.assertTrue(wait_for(lambda: json.loads(self.status(s)[2])["lastError"] == NOT_FOUND))
        self.assertTrue(json.loads(self.status(s)[2])["kept"])

    def test_a_ready_answer_without_a_user_and_a_flatpak_socket(self):
        flatpak = os.path.join(self.xdg, FLATPAK, "discord-ipc-3")
        self.fake(flatpak, on_handshake=lambda cid: fd.ready(user=None))
        s = self.sidecar()
        self.assertOk(self.set(s, {"clientId": "5"}))
        reply = json.loads(self.status(s)[2])
        self.assertEqual((reply["socket"], reply["user"], reply["connected"]),
                         ("discord-ipc-3", None, True))


class ArrpcTest(PresenceCase):
    """arRPC, an open-source server of the client's IPC protocol, as the real peer. It runs in a
    network namespace of the test's own (it also opens WebSocket ports), its socket in the
    test's private folder."""

    def setUp(self):
        super().setUp()
        reason = netns.available()
        if reason:
            self.skipTest(reason)
        if shutil.which("node") is None:
            self.skipTest("Node.js is not installed")
        fetched = subprocess.run([os.path.join(HERE, "../../scripts/arrpc-peer")],
                                 capture_output=True, text=True, timeout=600)
        if fetched.returncode != 0:
            self.skipTest("npm could not fetch arrpc: %s" % fetched.stderr.strip()[-300:])
        self.ns = netns.Namespace("r")
        self.addCleanup(self.ns.delete)
        self.package = fetched.stdout.strip()
        self.log = open(os.path.join(self.root, "arrpc.log"), "wb")
        self.addCleanup(self.log.close)
        self.peer = None
        self.addCleanup(self.end_peer)
        self.start_peer()

    def start_peer(self):
        env = dict(os.environ, XDG_RUNTIME_DIR=self.xdg, ARRPC_NO_PROCESS_SCANNING="1")
        self.peer = self.ns.popen(["node", os.path.join(HERE, "arrpc_peer.mjs"), self.package],
                                  env=env, stdout=subprocess.PIPE, stderr=self.log,
                                  stdin=subprocess.DEVNULL)
        self.events = queue.Queue()
        threading.Thread(target=self.read_events, args=(self.peer, self.events),
                         daemon=True).start()
        self.assertEqual(self.next_event(), {"ready": True})

    def end_peer(self):
        """Kills the peer, as a crash would: its socket file stays behind."""
        if self.peer is None:
            return
        if self.peer.poll() is None:
            self.peer.kill()
        self.peer.wait()
        self.peer.stdout.close()
        self.peer = None

    @staticmethod
    def read_events(peer, events):
        try:
            for line in peer.stdout:
                events.put(json.loads(line))
        except ValueError:  # the pipe closed under the reader
            pass

    def next_event(self, timeout=30):
        try:
            return self.events.get(timeout=timeout)
        except queue.Empty:
            self.fail("arrpc said nothing in %d s" % timeout)

    def test_takes_a_watching_activity_with_media_time_buttons_and_a_small_image(self):
        s = self.sidecar()
        self.assertFalse(json.loads(s.request("GET", "/status", headers={
            "x-lf-token": s.token})[2])["connected"])
        url = "https://example.org/titles/1"
        asked = time.time()
        self.assertOk(self.set(s, {"clientId": "1234567890", "type": "watching",
                                   "details": "Big Buck Bunny", "state": "Episode 1",
                                   "positionSeconds": 60, "durationSeconds": 1500,
                                   "largeImage": "cover", "smallImage": "play",
                                   "smallText": "Playing",
                                   "buttons": [{"label": "Open the title", "url": url}]}))
        shown = self.next_event()["activity"]
        self.assertEqual(shown["pid"], s.proc.pid)
        activity = shown["activity"]
        self.assertEqual(activity["application_id"], "1234567890")
        self.assertEqual(activity["type"], 3)
        self.assertEqual(activity["assets"], {"large_image": "cover", "small_image": "play",
                                              "small_text": "Playing"})
        self.assertEqual(activity["buttons"], ["Open the title"])
        self.assertEqual(activity["metadata"], {"button_urls": [url]})
        stamps = activity["timestamps"]  # arRPC turns seconds into milliseconds
        self.assertLessEqual(abs(stamps["start"] / 1000 - (asked - 60)), 2)
        self.assertEqual(stamps["end"] - stamps["start"], 1500 * 1000)

        status = json.loads(s.request("GET", "/status", headers={"x-lf-token": s.token})[2])
        with open("/proc/%d/comm" % self.peer.pid, encoding="utf-8") as f:
            peer_name = f.read().rstrip("\n")
        self.assertEqual(status, {"connected": True, "clientId": "1234567890",
                                  "socket": "discord-ipc-0",
                                  "user": {"id": "1045800378228281345", "username": "arrpc"},
                                  "peer": peer_name, "kept": True, "lastError": None})

        self.assertOk(self.clear(s))
        self.assertIsNone(self.next_event()["activity"]["activity"])

        # The peer ends: the bridge says so, and a set fails: the socket file it left behind
        # refuses, which to the user is no client at all.
        self.end_peer()
        self.assertTrue(wait_for(lambda: not json.loads(s.request(
            "GET", "/status", headers={"x-lf-token": s.token})[2])["connected"]))
        self.assertText(self.set(s, {"clientId": "1234567890"}), 502,
                        not_listening(os.path.join(self.xdg, "discord-ipc-0")))

    def test_a_restarted_peer_shows_the_kept_activity_again_with_the_newer_fields(self):
        s = self.sidecar()
        links = {"detailsUrl": "https://example.org/titles/1",
                 "stateUrl": "https://example.org/titles/1/episodes/1",
                 "largeUrl": "https://example.org/covers/1", "smallUrl": "https://example.org/"}
        self.assertOk(self.set(s, dict({
            "clientId": "1234567890", "type": "watching", "statusDisplayType": "details",
            "details": "Big Buck Bunny", "state": "Episode 1", "largeImage": "cover",
            "smallImage": "play", "positionSeconds": 60, "durationSeconds": 1500}, **links)))
        first = self.next_event()["activity"]
        activity = first["activity"]
        # arRPC passes the members it does not know on as they came.
        self.assertEqual(activity["status_display_type"], 2)
        self.assertEqual((activity["details_url"], activity["state_url"]),
                         (links["detailsUrl"], links["stateUrl"]))
        self.assertEqual(activity["assets"], {
            "large_image": "cover", "large_url": links["largeUrl"],
            "small_image": "play", "small_url": links["smallUrl"]})

        # Killed and started again: the bridge finds it and shows the same activity, the
        # same start included.
        self.end_peer()
        self.start_peer()
        again = self.next_event()["activity"]
        self.assertEqual(again["pid"], s.proc.pid)
        self.assertEqual(again["activity"], activity)


if __name__ == "__main__":
    unittest.main()
