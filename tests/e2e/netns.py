"""Network namespaces made by a test for itself, so that multicast never leaves the machine's
own interfaces. Needs root; `available()` says whether this host can make them."""

import ctypes
import ctypes.util
import itertools
import os
import subprocess
import threading

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_counter = itertools.count()
_lock = threading.Lock()


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=30)


def unique_name(tag):
    """A namespace/interface-safe name (at most 15 characters) unique to this run."""
    with _lock:
        n = next(_counter)
    return ("lf%s%d%d" % (tag, os.getpid() % 100000, n))[:15]


def available():
    """None when namespaces can be made here, else the reason they cannot."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    probe = unique_name("p")
    try:
        _ip("netns", "add", probe)
    except (OSError, subprocess.CalledProcessError) as e:
        return "cannot make a network namespace: %s" % (getattr(e, "stderr", b"") or e)
    _ip("netns", "delete", probe, check=False)
    return None


class Namespace:
    """A named network namespace with `lo` up; deleted on exit (with everything in it)."""

    def __init__(self, tag):
        self.name = unique_name(tag)
        _ip("netns", "add", self.name)
        try:
            self.ip("link", "set", "lo", "up")
        except Exception:
            self.delete()
            raise

    def ip(self, *args):
        _ip("-n", self.name, *args)

    def delete(self):
        _ip("netns", "delete", self.name, check=False)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.delete()

    def popen(self, args, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.name, *args], **kw)

    def run(self, fn):
        """Calls fn() on a thread that has entered this namespace: sockets it makes live here
        (and stay here when used from other threads)."""
        box = {}

        def body():
            try:
                with open("/run/netns/" + self.name) as f:
                    if _libc.setns(f.fileno(), CLONE_NEWNET) != 0:
                        raise OSError(ctypes.get_errno(), "setns")
                box["value"] = fn()
            except BaseException as e:  # handed back to the caller
                box["error"] = e

        t = threading.Thread(target=body)
        t.start()
        t.join()
        if "error" in box:
            raise box["error"]
        return box.get("value")


def veth_pair(a, a_addr, b, b_addr, prefix=24, multicast_route=True):
    """Links namespaces a and b by a veth pair, with an address at each end; multicast routes
    through the pair unless told otherwise. Returns the two interface names."""
    a_if, b_if = unique_name("a"), unique_name("b")
    _ip("link", "add", a_if, "netns", a.name, "type", "veth", "peer", "name", b_if, "netns",
        b.name)
    for ns, name, addr in ((a, a_if, a_addr), (b, b_if, b_addr)):
        ns.ip("addr", "add", "%s/%d" % (addr, prefix), "dev", name)
        ns.ip("link", "set", name, "up")
        if multicast_route:
            ns.ip("route", "add", "239.0.0.0/8", "dev", name)
    return a_if, b_if


def quiet_interface(ns, addr, peer_addr, prefix=24):
    """An interface that is up, has an address and never answers (a quiet VPN or bridge): a
    veth pair whose other end sits alone in a namespace of its own. Returns that namespace."""
    quiet = Namespace("q")
    try:
        veth_pair(ns, addr, quiet, peer_addr, prefix, multicast_route=False)
    except Exception:
        quiet.delete()
        raise
    return quiet
