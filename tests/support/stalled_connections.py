"""Connections that start a request and stall: each sends its first bytes
(one byte of a head, or a part of a TLS handshake) and then nothing, and
one that the server closes is opened again at once, until stop(). One
thread drives them all (epoll), so thousands cost the test little.

    hello = client_hello()
    with Stallers(HTTPS_PORT, [hello[:1], hello[:11], hello], 2000) as stallers:
        wait_until(lambda: stallers.stalled() >= 2000, 60)
        ...
        stallers.reopened   # connections the server closed and the test opened again
"""

import errno
import selectors
import socket
import ssl
import threading


def client_hello():
    """The first bytes a TLS client sends: its ClientHello."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    handshake = context.wrap_bio(incoming, outgoing, server_hostname="127.0.0.1")
    try:
        handshake.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class Stallers:
    """count connections to 127.0.0.1:port; the i-th sends payloads[i %
    len(payloads)] once it is connected and then waits; what the server
    sends is read and dropped."""

    def __init__(self, port, payloads, count):
        self.port = port
        self.payloads = list(payloads)
        self.count = count
        self.reopened = 0
        self.refused = 0
        self._stalled = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._selector = selectors.DefaultSelector()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def stalled(self):
        """Connections that have sent their bytes and are open now."""
        with self._lock:
            return self._stalled

    def stop(self):
        self._stop.set()
        self._thread.join()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _open(self, index):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        result = sock.connect_ex(("127.0.0.1", self.port))
        if result not in (0, errno.EINPROGRESS):
            sock.close()
            self.refused += 1
            return False
        self._selector.register(sock, selectors.EVENT_WRITE, [index, False])
        return True

    def _close(self, sock, state):
        self._selector.unregister(sock)
        sock.close()
        if state[1]:
            with self._lock:
                self._stalled -= 1

    def _run(self):
        waiting = list(range(self.count))
        try:
            while not self._stop.is_set():
                # New connections a few hundred at a time, so that reading
                # what the server closes keeps pace.
                opened = 0
                while waiting and len(self._selector.get_map()) < self.count and opened < 200:
                    opened += 1
                    index = waiting.pop()
                    if not self._open(index):
                        waiting.append(index)
                        break
                for key, _ in self._selector.select(timeout=0.1):
                    sock, state = key.fileobj, key.data
                    if not state[1]:
                        if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                            self._close(sock, state)
                            waiting.append(state[0])
                            continue
                        try:
                            sock.send(self.payloads[state[0] % len(self.payloads)])
                        except OSError:
                            self._close(sock, state)
                            waiting.append(state[0])
                            continue
                        state[1] = True
                        with self._lock:
                            self._stalled += 1
                        self._selector.modify(sock, selectors.EVENT_READ, state)
                        continue
                    try:
                        data = sock.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b""
                    if not data:
                        self._close(sock, state)
                        self.reopened += 1
                        waiting.append(state[0])
        finally:
            for key in list(self._selector.get_map().values()):
                key.fileobj.close()
            self._selector.close()
