"""A private system log for a test that runs in namespaces of its own
(tests/support/netns-run): /dev/log is replaced, in the test's mount
namespace only, by a datagram socket the test reads. Programs the test
starts afterwards send their syslog lines there.

    log = PrivateSyslog()        # raises unittest.SkipTest outside netns-run
    ... run the program ...
    log.lines()                  # every datagram received so far
A thread takes the datagrams in as they come: a sender never waits on a
full socket.
"""

import os
import socket
import subprocess
import tempfile
import threading
import unittest


def _mount(*args):
    subprocess.run(["mount"] + list(args), check=True, capture_output=True)


def _private_dev():
    """Mounts a fresh /dev that carries every entry of the old one."""
    saved = tempfile.mkdtemp(prefix="old-dev-")
    _mount("--rbind", "/dev", saved)
    _mount("-t", "tmpfs", "-o", "mode=755", "tmpfs", "/dev")
    for name in os.listdir(saved):
        source, target = os.path.join(saved, name), os.path.join("/dev", name)
        if name == "log":
            continue
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
        elif os.path.isdir(source):
            os.mkdir(target)
            _mount("--rbind", source, target)
        else:
            open(target, "w").close()
            _mount("--bind", source, target)


class PrivateSyslog:
    def __init__(self):
        if os.environ.get("TESSERA_PRIVATE_NETNS") != "1":
            raise unittest.SkipTest("needs a mount namespace of its own (tests/support/netns-run)")
        if not os.path.exists("/dev/.tessera-private"):
            try:
                _private_dev()
            except (OSError, subprocess.CalledProcessError) as error:
                raise unittest.SkipTest("cannot make a private /dev here: %s" % error)
            open("/dev/.tessera-private", "w").close()
        if os.path.exists("/dev/log"):
            os.unlink("/dev/log")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind("/dev/log")
        self.socket.settimeout(0.1)
        self.received = []
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._take, daemon=True)
        self.thread.start()

    def _take(self):
        while not self.stop.is_set():
            try:
                line = self.socket.recv(65536).decode("utf-8", "replace")
            except socket.timeout:
                continue
            except OSError:
                return
            with self.lock:
                self.received.append(line)

    def lines(self):
        with self.lock:
            return list(self.received)

    def clear(self):
        with self.lock:
            self.received.clear()

    def close(self):
        self.stop.set()
        self.thread.join()
        self.socket.close()
