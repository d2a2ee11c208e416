"""Connections that ask for the favicon again and again, one thread driving
all of them (epoll), until stop():

- pipelining: each sends `requests` GET /favicon.ico requests in one write
  and never reads an answer;
- asking: each sends one GET /favicon.ico every `every` seconds on its
  connection, as a kept-alive client would, and reads what comes.

A connection the server closes is opened again at once (asking: at its next
turn). `closed` counts the connections the server closed, `answers` the
favicon answers the asking clients read.

    with FaviconClients(HTTP_PORT, 450, pipelined=2000) as clients:
        wait_until(lambda: clients.closed > 450, 60)
"""

import errno
import select
import socket
import threading
import time

GET = b"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
ANSWER = b"HTTP/1.1 200 OK\r\n"


class FaviconClients:
    def __init__(self, port, count, pipelined=0, every=0.0):
        self.port, self.count, self.every = port, count, every
        self.payload = GET * pipelined if pipelined else GET
        self.closed = 0
        self.answers = 0
        self.opened = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def stop(self):
        self._stop.set()
        self._thread.join()

    def _run(self):
        poll = select.epoll()
        # descriptor -> [socket, bytes of the payload sent, when it asks next]
        slots = {}
        due = []  # connections to open, with the time they are due
        pipelining = self.payload != GET
        watch = select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR
        if not pipelining:
            watch |= select.EPOLLIN

        def open_one(at):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.setblocking(False)
            if sock.connect_ex(("127.0.0.1", self.port)) not in (0, errno.EINPROGRESS):
                sock.close()
                due.append(time.monotonic() + 0.1)
                return
            slots[sock.fileno()] = [sock, 0, at]
            poll.register(sock, watch | select.EPOLLOUT)
            self.opened += 1

        def close_one(fd):
            sock = slots.pop(fd)[0]
            poll.unregister(sock)
            sock.close()
            self.closed += 1
            due.append(time.monotonic() + (self.every if not pipelining else 0))

        try:
            now = time.monotonic()
            due.extend([now] * self.count)
            while not self._stop.is_set():
                now = time.monotonic()
                # New connections a few hundred at a time.
                ready = [at for at in due if at <= now][:200]
                for at in ready:
                    due.remove(at)
                    open_one(now)
                if not pipelining:
                    for fd, slot in slots.items():
                        if slot[1] >= len(self.payload) and slot[2] <= now:
                            slot[1] = 0
                            poll.modify(slot[0], watch | select.EPOLLOUT)
                for fd, events in poll.poll(0.05):
                    if fd not in slots:
                        continue
                    slot = slots[fd]
                    sock = slot[0]
                    if events & select.EPOLLIN:
                        try:
                            data = sock.recv(65536)
                        except BlockingIOError:
                            data = None
                        except OSError:
                            data = b""
                        if data:
                            self.answers += data.count(ANSWER)
                        elif data is not None:
                            close_one(fd)
                            continue
                    if events & (select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR) and (
                            pipelining or not events & select.EPOLLIN):
                        close_one(fd)
                        continue
                    if events & select.EPOLLOUT and slot[1] < len(self.payload):
                        try:
                            slot[1] += sock.send(self.payload[slot[1]:])
                        except BlockingIOError:
                            pass
                        except OSError:
                            close_one(fd)
                            continue
                        if slot[1] >= len(self.payload):
                            slot[2] = now + self.every
                            poll.modify(sock, watch)
        finally:
            for slot in slots.values():
                slot[0].close()
            poll.close()
