#!/usr/bin/env python3
"""What watching the parent process costs while idle.

Runs each program twice side by side for the same minute: once started by this script, so it
watches its parent (a pidfd in the runtime's epoll on Linux), and once started with no parent
of its own (adopted by PID 1 before it starts), so it does not watch. Beside them runs the
alternative we did not take: a small C loop checking getppid() every half second. For each
it reports the wake-ups (context switches of all its threads) per second and the CPU time
used over the minute, from /proc.

usage: bench/parent_watch_idle.py [BUILD_DIR] [SECONDS]   (BUILD_DIR holds bin/; default 60 s)
"""

import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from sidecar import context_switches  # noqa: E402
PROGRAMS = ["lf_ext_sidecar", "lf_cast_sidecar", "lf_discord_sidecar"]
POLLER = r"""
#include <unistd.h>
#include <stdio.h>
int main(void) {
  pid_t parent = getppid();
  puts("LF_SIDECAR_PORT=0");
  fflush(stdout);
  for (;;) {
    usleep(500000);
    if (getppid() != parent) return 0;
  }
}
"""
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime + stime


def start_watched(path, env):
    proc = subprocess.Popen([path], env=env, stdout=subprocess.PIPE)
    proc.stdout.readline()
    return proc.pid, proc


def start_orphaned(path, env):
    """Started only once its parent has gone, so that its parent is PID 1 from the start."""
    read_end, write_end = os.pipe()
    middle = os.fork()
    if middle == 0:
        if os.fork() == 0:
            os.close(read_end)
            while os.getppid() != 1:
                time.sleep(0.01)
            os.write(write_end, b"%d\n" % os.getpid())
            os.dup2(write_end, 1)
            os.execve(path, [path], env)
        os._exit(0)
    os.close(write_end)
    os.waitpid(middle, 0)
    with os.fdopen(read_end, "rb") as out:
        pid = int(out.readline())
        out.readline()  # the port line: started
    return pid, None


def watches(pid):
    """Whether the process holds a pidfd (the parent watch on Linux)."""
    for fd in glob.glob("/proc/%d/fd/*" % pid):
        try:
            if os.readlink(fd) == "anon_inode:[pidfd]":
                return True
        except OSError:
            pass
    return False


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "..", "build")
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 and sys.argv[2].isdigit() else 60
    bindir = os.path.join(build, "bin")
    if len(sys.argv) > 2 and not sys.argv[2].isdigit():  # bench/run-all: BENCH_DIR BIN_DIR
        bindir = sys.argv[2]
    root = tempfile.mkdtemp(prefix="lfidle")
    env = dict(os.environ, LF_EXT_TOKEN="idle", XDG_RUNTIME_DIR=root)
    procs, running = [], []
    try:
        poller = os.path.join(root, "getppid_poller")
        subprocess.run(["cc", "-O2", "-x", "c", "-", "-o", poller], input=POLLER.encode(),
                       check=True)
        for name in PROGRAMS:
            path = os.path.abspath(os.path.join(bindir, name))
            pid, proc = start_watched(path, env)
            procs.append(proc)
            running.append(("%s, watching" % name, pid))
            pid, _ = start_orphaned(path, env)
            running.append(("%s, parent PID 1" % name, pid))
        pid, proc = start_watched(poller, env)
        procs.append(proc)
        running.append(("getppid() every 500 ms (C)", pid))

        time.sleep(1)  # past start-up
        before = {pid: (context_switches(pid), cpu_seconds(pid)) for _, pid in running}
        time.sleep(seconds)
        print("idle cost of the parent watch over %d s (same run, side by side)" % seconds)
        for name, pid in running:
            s0, c0 = before[pid]
            print("  %-36s: %6.2f wake-ups/s  %6.3f s CPU  pidfd %s" %
                  (name, (context_switches(pid) - s0) / seconds, cpu_seconds(pid) - c0,
                   "held" if watches(pid) else "none"))
    finally:
        for _, pid in running:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        for p in procs:
            p.wait()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
