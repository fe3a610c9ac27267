"""No program outlives its host: each ends, with status 0, soon after its parent is killed."""

import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import fake_discord as fd
from sidecar import Sidecar, binary, wait_for

PROGRAMS = ["lf_ext_sidecar", "lf_cast_sidecar", "lf_discord_sidecar"]
PR_SET_CHILD_SUBREAPER = 36
PIDFD_OPEN = 434  # the system call's number, on x86-64 and arm64 alike

# A stand-in for the host: starts the program, passing on its own standard output (so the
# port line reaches the test), and lives until it is killed.
HOST = "import subprocess, sys, time; subprocess.Popen(sys.argv[1:]); time.sleep(600)"


def become_subreaper():
    """Orphans of our children are handed to us rather than to PID 1, so that the test can
    collect a program's exit status after its parent is gone."""
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


def children(pid):
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return [int(p) for p in f.read().split()]


def wait_exit(pid, timeout):
    """The exit status of our (adopted) child `pid`, or None if it still runs after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            return None
        time.sleep(0.01)


class ParentDeath(unittest.TestCase):
    def setUp(self):
        if not become_subreaper():
            self.skipTest("cannot become a child subreaper")

    def under_host(self, name, env=None):
        """The program started by a host process; returns (sidecar as seen through the host,
        the program's pid)."""
        s = Sidecar(name, env=env, cmd_prefix=[sys.executable, "-c", HOST])
        self.addCleanup(s.stop)
        [pid] = children(s.proc.pid)
        self.addCleanup(self.end, pid)
        return s, pid

    @staticmethod
    def end(pid):
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass

    def test_each_program_ends_with_its_killed_parent(self):
        root = tempfile.mkdtemp(prefix="lfparent")
        self.addCleanup(shutil.rmtree, root, True)
        chat = fd.FakeDiscord(os.path.join(root, "discord-ipc-0"))
        chat.start()
        self.addCleanup(chat.stop)
        env = {"XDG_RUNTIME_DIR": root}
        for name in PROGRAMS:
            with self.subTest(name):
                s, pid = self.under_host(name, env)
                self.assertEqual(s.request("GET", "/health")[2], b"ok")
                if name == "lf_discord_sidecar":
                    self.assertEqual(s.json("/set", json.dumps({"clientId": "1"}))[0], 200)
                s.proc.kill()  # SIGKILL: the host gets no say
                killed = time.monotonic()
                s.proc.wait()  # by now the program is ours to collect
                self.assertEqual(wait_exit(pid, 1.5), 0, "still running 1.5 s after its parent")
                self.assertLess(time.monotonic() - killed, 1.5)
        # The presence bridge's IPC connection ended with it, which clears the activity.
        [conn] = chat.connections
        self.assertTrue(conn.closed.wait(1))

    def test_the_presence_bridge_looking_for_its_client_ends_with_its_parent(self):
        """With an activity kept and no client to show it, the bridge looks for one once a
        second, on a thread of its own; that must not hold the program past its parent."""
        root = tempfile.mkdtemp(prefix="lfparent")
        self.addCleanup(shutil.rmtree, root, True)
        env = {name: root for name in ("XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP")}
        s, pid = self.under_host("lf_discord_sidecar", env)
        s.json("/set", json.dumps({"clientId": "1"}))  # 502 unless /tmp holds a client
        status = json.loads(s.request("GET", "/status", headers={"x-lf-token": s.token})[2])
        self.assertTrue(status["kept"])
        s.proc.kill()
        killed = time.monotonic()
        s.proc.wait()
        self.assertEqual(wait_exit(pid, 1.5), 0, "still running 1.5 s after its parent")
        self.assertLess(time.monotonic() - killed, 1.5)

    @unittest.skipUnless(shutil.which("strace"), "needs strace to refuse the watch")
    def test_where_the_watch_is_refused_it_checks_every_half_second(self):
        """strace, as the parent, makes pidfd_open fail as an old kernel or a seccomp filter
        would; the program falls back to checking its parent and still ends in time."""
        log = tempfile.NamedTemporaryFile(prefix="lfparent", suffix=".log")
        self.addCleanup(log.close)
        strace = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=pidfd_open",
                  "-e", "inject=pidfd_open:error=ENOSYS"]
        try:
            s = Sidecar("lf_ext_sidecar", env={"LF_LOG": "1"}, cmd_prefix=strace,
                        stderr=log.file)
        except RuntimeError as e:  # no ptrace here
            self.skipTest(str(e))
        self.addCleanup(s.stop)
        [pid] = children(s.proc.pid)
        self.addCleanup(self.end, pid)
        self.assertEqual(s.request("GET", "/health")[2], b"ok")
        s.proc.kill()
        killed = time.monotonic()
        s.proc.wait()
        self.assertEqual(wait_exit(pid, 1.5), 0, "still running 1.5 s after its parent")
        self.assertLess(time.monotonic() - killed, 1.5)
        with open(log.name) as f:
            self.assertIn("cannot watch the parent process (Function not implemented); "
                          "checking it every 500 ms", f.read())

    @unittest.skipUnless(shutil.which("strace"), "needs strace to hold the program at its watch")
    def test_a_parent_gone_before_the_watch_is_set_ends_the_program_at_once(self):
        """A double fork whose middle process ends between the program's first look at its
        parent and the watch on it: strace, as that middle process, holds the program at the
        system call that sets the watch and is killed there. The program must see that its
        parent has already gone and end before it announces a port; it must not take the
        parent for one it cannot watch and go on serving."""
        log = tempfile.NamedTemporaryFile(prefix="lfparent", suffix=".log")
        self.addCleanup(log.close)
        strace = ["strace", "-qq", "-o", "/dev/null", "-e", "trace=pidfd_open",
                  "-e", "inject=pidfd_open:delay_enter=30000000"]
        env = dict(os.environ, LF_EXT_TOKEN="t", LF_LOG="1")
        middle = subprocess.Popen(strace + [binary("lf_ext_sidecar")], env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=log.file)
        self.addCleanup(middle.stdout.close)
        self.addCleanup(self.end, middle.pid)
        pid = None

        def held_at_the_watch():
            nonlocal pid
            try:
                pid = children(middle.pid)[0]
                with open("/proc/%d/syscall" % pid) as f:
                    return f.read().split()[0] == str(PIDFD_OPEN)
            except (OSError, IndexError):  # not started yet, or strace has given up
                return False

        if not wait_for(held_at_the_watch, timeout=10):
            if middle.poll() is not None:  # no ptrace here
                self.skipTest("strace could not start the program")
            self.fail("the program never reached pidfd_open")
        self.addCleanup(self.end, pid)
        middle.kill()
        middle.wait()  # reaped: its pid names no process now
        self.assertEqual(wait_exit(pid, 5), 0, "still running with its parent gone")
        self.assertEqual(middle.stdout.read(), b"", "it announced a port")
        with open(log.name) as f:
            self.assertNotIn("cannot watch the parent process", f.read())

    def test_a_program_whose_parent_lives_keeps_serving(self):
        s, pid = self.under_host("lf_ext_sidecar")
        time.sleep(1.2)  # longer than any check interval
        self.assertEqual(s.request("GET", "/health")[2], b"ok")
        self.assertEqual(children(s.proc.pid), [pid])


if __name__ == "__main__":
    unittest.main()
