"""The presence bridge against a chat client that misbehaves on its IPC socket: each gives
the documented outcome, and the bridge keeps serving and recovers once the client behaves."""

import errno
import os
import shutil
import struct
import tempfile
import time
import unittest

from harness import Sidecar, TOKEN, assert_serving, rss_kib  # first: makes tests/e2e importable
import fake_discord as fd

SHORT_READ = "failed to fill whole buffer"
TIMED_OUT = os.strerror(errno.EAGAIN)  # what a read past SO_RCVTIMEO reports on Linux
FOUR_GIB = struct.pack("<II", fd.OP_FRAME, 0xFFFFFFFF)


def late(seconds, answer):
    """An answer given only after `seconds`, past the bridge's five-second read limit."""
    def policy(*args):
        time.sleep(seconds)
        return answer(*args)
    return policy


# (case, steps the client answers with, what a handshake answered so fails with) -- the same
# misbehaviour at the two places it can happen: in answer to the handshake, and in answer to
# the activity command.
HOSTILE = [
    ("announces a 4 GiB frame", [FOUR_GIB + b"{" * 4096, "hangup"],
     "frame of 4294967295 bytes is over the 1 MiB limit"),
    # "HTTP/1.1" read as a header: its length is the bytes "/1.1".
    ("sends garbage", [b"HTTP/1.1 400 Bad Request\r\n\r\n", "hangup"],
     "frame of %d bytes is over the 1 MiB limit" % struct.unpack("<I", b"/1.1")[0]),
    ("closes mid-frame", [FOUR_GIB[:5], "hangup"], SHORT_READ),
]


class HostileChatClient(unittest.TestCase):
    def setUp(self):
        root = tempfile.mkdtemp(prefix="lfchat")
        self.addCleanup(shutil.rmtree, root, True)
        env = {}
        for name in ("XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"):
            env[name] = os.path.join(root, name.lower())
            os.mkdir(env[name])
        self.fake = fd.FakeDiscord(os.path.join(env["XDG_RUNTIME_DIR"], "discord-ipc-0"))
        self.fake.start()
        self.addCleanup(self.fake.stop)
        self.sidecar = Sidecar("lf_discord_sidecar", token=TOKEN, env=env)
        self.addCleanup(self.sidecar.stop)

    def set(self, client_id="42"):
        status, _, body = self.sidecar.json("/set", '{"clientId":"%s","details":"d"}' % client_id,
                                            timeout=30)
        return status, body.decode()

    def behave(self):
        self.fake.on_handshake = lambda cid: fd.ready()
        self.fake.on_command = fd.ack

    def assert_recovers(self):
        self.behave()
        self.assertEqual(self.set(), (200, '{"ok":true}'))
        assert_serving(self, self.sidecar)

    def test_hostile_handshake_answers(self):
        cases = [(case, lambda cid, steps=steps: steps, text) for case, steps, text in HOSTILE]
        cases.append(("answers after 6 s", late(6, lambda client_id: fd.ready()), TIMED_OUT))
        for i, (case, policy, text) in enumerate(cases):
            with self.subTest(case=case):
                self.fake.on_handshake = policy
                # A new application id, so that a kept connection cannot skip the handshake.
                self.assertEqual(self.set("7%d" % i), (502, text))
                self.assert_recovers()
        # The announced length never became an allocation.
        self.assertLess(rss_kib(self.sidecar.proc.pid), 64 * 1024)

    def test_hostile_command_answers(self):
        """A command that is written but not properly answered counts as accepted."""
        cases = [(case, lambda command, steps=steps: steps) for case, steps, _ in HOSTILE]
        cases.append(("answers after 6 s", late(6, fd.ack)))
        for case, policy in cases:
            with self.subTest(case=case):
                self.behave()
                self.fake.on_command = policy
                self.assertEqual(self.set(), (200, '{"ok":true}'))
                self.assert_recovers()
        self.assertLess(rss_kib(self.sidecar.proc.pid), 64 * 1024)

    def test_late_answer_is_not_taken_for_the_next_commands(self):
        """An answer that comes after the read limit belongs to the command before: it must
        not decide the outcome of the next one."""
        commands = []

        def policy(command):
            commands.append(command)
            if len(commands) == 1:
                # A refusal, as the client sends one: it names the nonce of its command.
                refusal = {"cmd": "SET_ACTIVITY", "evt": "ERROR", "nonce": command["nonce"],
                           "data": {"code": 4000, "message": "refused late"}}
                return late(6, lambda c: [fd.frame(fd.OP_FRAME, refusal)])(command)
            return fd.ack(command)

        self.behave()
        self.fake.on_command = policy
        self.assertEqual(self.set(), (200, '{"ok":true}'))  # after the five-second read limit
        time.sleep(1.5)  # the late refusal is now waiting on the socket
        self.assertEqual(self.set(), (200, '{"ok":true}'))

    def test_client_restarts_between_two_sets(self):
        self.behave()
        self.assertEqual(self.set(), (200, '{"ok":true}'))
        self.fake.restart()
        self.assertEqual(self.set(), (200, '{"ok":true}'))
        handshakes = [c.handshakes() for c in self.fake.connections]
        self.assertEqual(handshakes, [[{"client_id": "42", "v": 1}]] * 2)
        # On the new connection, the set's command, after the kept activity if the bridge
        # was quicker to show it again by itself.
        self.assertEqual([len(c.commands()) for c in self.fake.connections][0], 1)
        self.assertIn(len(self.fake.connections[1].commands()), (1, 2))
        assert_serving(self, self.sidecar)


if __name__ == "__main__":
    unittest.main()
