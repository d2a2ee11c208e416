"""The real tessera at start-up: duplicate certificate files of the user's
certstore are removed (the later name goes), and the store is loaded."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "e2e"))
from tessera_harness import Tessera  # noqa: E402


def make_ca(folder):
    key = os.path.join(folder, "ca.key")
    cert = os.path.join(folder, "ca.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=E2E Store CA", "-days", "30"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(cert, "rb") as f:
        return f.read()


class CertStoreAtStartup(unittest.TestCase):
    def test_later_duplicate_is_removed(self):
        t = Tessera(log_level=2)
        self.addCleanup(t.cleanup)
        store = os.path.join(t.env["XDG_DATA_HOME"], "Quillon GmbH", "Velmora", "certstore")
        os.makedirs(store, exist_ok=True)
        with tempfile.TemporaryDirectory() as work:
            pem = make_ca(work)
        for name in ("a_first.cer", "b_second.cer"):
            with open(os.path.join(store, name), "wb") as f:
                f.write(pem)
        with open(os.path.join(store, "c_garbage.cer"), "wb") as f:
            f.write(b"\x30\x84\xff\xff\xff\xff garbage")
        t.start()
        self.assertEqual(sorted(os.listdir(store)), ["a_first.cer", "c_garbage.cer"])
        self.assertEqual(t.stop(), 0)


if __name__ == "__main__":
    unittest.main()
