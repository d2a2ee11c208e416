"""HTTPS DataURLs against the real tessera. A test PKI made here with the
openssl command (a root in the user's certstore, server certificates for
localhost with an OCSP address) and an `openssl ocsp` responder on loopback
give the server checks real answers:

- a localhost DataURL with a good certificate: the requester is classified
  certified through its server (also the request its reply carries), the
  response is posted, and the server is probed once per request;
- a revoked certificate: refused with its dialog, nothing posted, 2010;
- a server that shows the probe one key and the post another: the post is
  refused before a byte is sent (the server records no request), 2007;
- HTTPS on 127.0.0.1: posted without a probe or question.

Dialogs are answered by the preloaded dialog driver; fixed ports: LOCK."""

import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deadlines import wait_until  # noqa: E402
from tessera_harness import Tessera  # noqa: E402
from test_dataurl import NULL_REQUEST, NULL_RESPONSE, PATH, DataUrlServer, error_code, ok  # noqa: E402

GOOD_SERIAL = 0x1001
REVOKED_SERIAL = 0x1002
OTHER_SERIAL = 0x1003


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                   timeout=60)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether a socket listens on port, from the kernel's tables: a probe
    connection would hold up the responder, which serves one at a time."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and fields[1].endswith(":%04X" % port):
                    return True
    return False


class Pki:
    """Root "E2E Server Root" and three localhost server certificates issued
    by it (good, revoked, other), each with the responder's address; more
    server certificates with issue(). start_responder() runs an `openssl
    ocsp` responder for them on the port given."""

    def __init__(self, folder, ocsp_port):
        self.folder = folder
        self.ocsp_port = ocsp_port
        self.responder = None
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "root.key", "-out", "root.pem", "-subj", "/CN=E2E Server Root", "-days", "30",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                cwd=folder)
        with open(self.path("index.txt"), "w"):
            pass
        with open(self.path("index.txt.attr"), "w") as f:
            f.write("unique_subject = no\n")
        for name, serial in (("good", GOOD_SERIAL), ("revoked", REVOKED_SERIAL), ("other", OTHER_SERIAL)):
            self.issue(name, serial, revoked=name == "revoked")

    def issue(self, name, serial, host="localhost", extensions="", revoked=False):
        """A server certificate for host (name.pem, name.key), with extra
        extension lines, entered into the responder's index."""
        with open(self.path(name + ".ext"), "w") as f:
            f.write("basicConstraints = CA:FALSE\nkeyUsage = digitalSignature\nsubjectAltName = DNS:%s\n"
                    "authorityInfoAccess = OCSP;URI:http://127.0.0.1:%d/\n%s" % (host, self.ocsp_port, extensions))
        subject = "/CN=%s/O=%s" % (host, name)
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", name + ".key", "-out", name + ".csr", "-subj", subject, cwd=self.folder)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "root.pem", "-CAkey", "root.key",
                "-set_serial", str(serial), "-days", "10", "-extfile", name + ".ext", "-out", name + ".pem",
                cwd=self.folder)
        expiry = time.strftime("%y%m%d%H%M%SZ", time.gmtime(time.time() + 10 * 86400))
        state, when = ("R", time.strftime("%y%m%d%H%M%SZ", time.gmtime(time.time() - 3600))) if revoked else ("V", "")
        with open(self.path("index.txt"), "a") as f:
            f.write("\t".join([state, expiry, when, "%X" % serial, "unknown", subject]) + "\n")

    def path(self, name):
        return os.path.join(self.folder, name)

    def context(self, name):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.path(name + ".pem"), self.path(name + ".key"))
        return context

    def start_responder(self):
        """Starts the responder (for the certificates issued so far) and waits until it listens."""
        self.responder = subprocess.Popen(
            ["openssl", "ocsp", "-index", self.path("index.txt"), "-port", str(self.ocsp_port),
             "-rsigner", self.path("root.pem"), "-rkey", self.path("root.key"), "-CA", self.path("root.pem"),
             "-nmin", "10", "-ignore_err"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: listening(self.ocsp_port), 20, poll=0.1):
            self.stop_responder()
            raise RuntimeError("the OCSP responder does not listen")

    def stop_responder(self):
        if self.responder is None:
            return
        self.responder.terminate()
        try:
            self.responder.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.responder.kill()
            self.responder.wait(timeout=10)
        self.responder = None

    def trust_in(self, tessera):
        """Puts the root into the user's certstore of tessera (before its start)."""
        store = os.path.join(tessera.env["XDG_DATA_HOME"], "Quillon GmbH", "Velmora", "certstore")
        os.makedirs(store, exist_ok=True)
        with open(self.path("root.pem"), "rb") as src, open(os.path.join(store, "e2e_root.cer"), "wb") as dst:
            dst.write(src.read())


class HttpsDataUrl(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        try:
            cls.pki = Pki(cls.work.name, free_port())
            cls.pki.start_responder()
        except Exception:
            cls.work.cleanup()
            raise
        cls.tessera = None

    @classmethod
    def tearDownClass(cls):
        cls.pki.stop_responder()
        cls.work.cleanup()

    def start(self, dialogs):
        """A tessera whose certstore trusts the test root, with these dialog steps."""
        t = Tessera(dialogs=dialogs)
        self.addCleanup(t.cleanup)
        self.pki.trust_in(t)
        t.start(wait=True, timeout=120)
        return t

    def serve(self, replies, *names):
        server = DataUrlServer(replies, contexts=[self.pki.context(name) for name in names])
        self.addCleanup(server.close)
        return server

    def send(self, t, form):
        status, _, body = t.post(PATH, form, timeout=90)
        self.assertEqual(status, 200)
        return body.decode("utf-8")

    def test_localhost_with_a_good_certificate_is_posted(self):
        t = self.start(dialogs=[])
        # the first reply carries a new request (classified by its server),
        # the second acknowledges
        server = self.serve([(200, [("Content-Type", "text/xml")], NULL_REQUEST.encode()), ok()], "good")
        body = self.send(t, {"XMLRequest": NULL_REQUEST, "DataURL": server.url(host="localhost")})
        self.assertEqual(body, NULL_RESPONSE)
        self.assertEqual(len(server.posts), 2)
        for post in server.posts:
            self.assertEqual(post["form"]["XMLResponse"][0], NULL_RESPONSE)
            self.assertEqual(post["form"]["ResponseType"][0], "HTTPS-Security-Layer-RESPONSE")
        self.assertEqual(server.connections, 3)  # one probe for the whole request, two posts
        self.assertEqual(t.dialog_errors(), [])
        log = "\n".join(t.log_lines())
        self.assertIn("Zugriffsschutz: certified", log)
        self.assertNotIn("Zugriffsschutz: anonym", log)

    def test_revoked_certificate_gets_2010_after_its_dialog(self):
        t = self.start(dialogs=[{"title": "^Error transmitting data$", "answer": "ok", "repeat": True,
                                 "note": "revoked certificate refused"}])
        server = self.serve([ok()], "revoked")
        body = self.send(t, {"XMLRequest": NULL_REQUEST, "DataURL": server.url(host="localhost")})
        self.assertEqual(error_code(body), 2010)
        self.assertEqual(server.posts, [])
        self.assertEqual(server.connections, 1)  # the probe
        # refused by the requester's classification and again before the post
        shown = t.dialogs()
        self.assertEqual(len(shown), 2)
        for dialog in shown:
            self.assertIn("invalid server certificate", "\n".join(dialog["texts"]))
        self.assertEqual(t.dialog_errors(), [])

    def test_another_key_at_the_post_receives_nothing(self):
        t = self.start(dialogs=[{"title": "^Kommunikationsfehler$", "answer": "6239",
                                 "note": "communication error: Abbrechen"}])
        # the probe meets the good certificate, every later connection another key
        server = self.serve([ok()], "good", "other")
        body = self.send(t, {"XMLRequest": NULL_REQUEST, "DataURL": server.url(host="localhost")})
        self.assertEqual(error_code(body), 2007)
        self.assertEqual(server.posts, [])
        self.assertEqual(server.connections, 2)  # the probe, the refused post
        self.assertEqual(t.dialog_errors(), [])

    def test_https_on_127_0_0_1_is_posted_unchecked(self):
        t = self.start(dialogs=[])
        server = self.serve([ok()], "other")
        body = self.send(t, {"XMLRequest": NULL_REQUEST, "DataURL": server.url()})
        self.assertEqual(server.connections, 1)  # no probe
        self.assertEqual(len(server.posts), 1)
        self.assertEqual(server.posts[0]["form"]["ResponseType"][0], "HTTPS-Security-Layer-RESPONSE")
        # acknowledged: the browser gets what was posted. Without a server
        # certificate the requester counts as not verified (1000).
        self.assertEqual(body, server.response())
        self.assertEqual(error_code(body), 1000)
        self.assertEqual(t.dialog_errors(), [])


if __name__ == "__main__":
    unittest.main()
