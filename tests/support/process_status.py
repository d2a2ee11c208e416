"""What /proc shows of a process the test started: its memory and sockets."""

import glob
import os


def memory(pid, field="VmRSS"):
    """A memory field of /proc/<pid>/status (VmRSS: resident now, VmHWM: the
    peak), in bytes."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no %s for %d" % (field, pid))


def peak_memory(pid):
    return memory(pid, "VmHWM")


def reset_peak_memory(pid):
    """Starts the peak of process pid afresh from what it holds now."""
    with open("/proc/%d/clear_refs" % pid, "w") as clear:
        clear.write("5")


def socket_inodes(pid):
    """The inodes of the sockets process pid holds open."""
    inodes = set()
    for fd in glob.glob("/proc/%d/fd/*" % pid):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def socket_count(pid):
    return len(socket_inodes(pid))


def tcp_connections():
    """The IPv4 TCP connections of this machine, from /proc/net/tcp: for
    each, its local port, its peer's port, the bytes in its send and receive
    queues, and its socket's inode."""
    with open("/proc/net/tcp", encoding="ascii") as table:
        for line in table.read().splitlines()[1:]:
            fields = line.split()
            if len(fields) < 10:
                continue
            sending, receiving = fields[4].split(":")
            yield (int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16),
                   int(sending, 16) + int(receiving, 16), fields[9])


def peer_ports(pid, port):
    """The peers' ports of the IPv4 TCP connections process pid holds on its
    local port."""
    inodes = socket_inodes(pid)
    return {peer for local, peer, _, inode in tcp_connections() if inode in inodes and local == port}


def unread_bytes(port, peer):
    """The bytes of the IPv4 TCP connection between the local ports port and
    peer (both ends on this machine) that were sent but not yet read: the
    send and receive queues of both ends. None when the connection is gone."""
    total = None
    for local, remote, queued, _ in tcp_connections():
        if (local, remote) in ((port, peer), (peer, port)):
            total = (total or 0) + queued
    return total
