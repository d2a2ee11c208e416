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


def socket_count(pid):
    """The sockets process pid holds open."""
    count = 0
    for fd in glob.glob("/proc/%d/fd/*" % pid):
        try:
            if os.readlink(fd).startswith("socket:["):
                count += 1
        except OSError:
            pass
    return count
