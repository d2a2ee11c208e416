"""The real tessera with its own local CA: the first start makes the CA and
the server certificate (RSA 4096-bit keys, SHA-256 with RSA, the key usages
of its tables; openssl as the oracle), the HTTPS server on 3496 is trusted
through the CA that start-up makes and installs into the home's NSS
databases (curl and NSS's tstclnt as the clients), a CA with 10 days left is
replaced in every database, a home seeded by the harness keeps its set, and
an unusable certificates folder leaves HTTPS closed while HTTP works."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from deadlines import scaled, wait_until  # noqa: E402
from tessera_harness import (CLOSED_PROXY, HTTP_PORT, HTTPS_PORT, VENDOR_KEY, Tessera, port_open,  # noqa: E402
                             run_certificates)

NICKNAME = "Quillon BKU (sha256)"


def run(argv, **kwargs):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          timeout=scaled(60), **kwargs)


def fresh(**kwargs):
    """A tessera whose home has no certificates yet (it makes its own)."""
    env = {"https_proxy": CLOSED_PROXY, "HTTPS_PROXY": CLOSED_PROXY}
    env.update(kwargs.pop("extra_env", {}))
    return Tessera(prepare=False, extra_env=env, **kwargs)


def make_profile(t):
    """A Firefox profile of the home, listed in profiles.ini, with an empty database."""
    firefox = os.path.join(t.home, ".mozilla", "firefox")
    profile = os.path.join(firefox, "e2e.default")
    os.makedirs(profile)
    assert run(["certutil", "-N", "-d", "sql:" + profile, "--empty-password"]).returncode == 0
    with open(os.path.join(firefox, "profiles.ini"), "w") as f:
        f.write("[Profile0]\nName=e2e\nIsRelative=1\nPath=e2e.default\nDefault=1\n\n[General]\nVersion=2\n")
    return profile


def listed(database):
    out = run(["certutil", "-L", "-d", "sql:" + database, "-n", NICKNAME, "-a"])
    return out.stdout.decode().replace("\r\n", "\n") if out.returncode == 0 else ""


class LocalCa(unittest.TestCase):
    def assert_trusted(self, t, databases):
        ca = t.ca_file()
        url = "https://127.0.0.1:%d/favicon.ico" % HTTPS_PORT
        max_time = "%d" % scaled(20)
        ok = run(["curl", "-sS", "--max-time", max_time, "-o", "/dev/null", "--cacert", ca, url])
        self.assertEqual(ok.returncode, 0, ok.stdout)
        refused = run(["curl", "-sS", "--max-time", max_time, "-o", "/dev/null", url],
                      env=dict(os.environ, SSL_CERT_FILE="/dev/null", CURL_CA_BUNDLE=""))
        self.assertNotEqual(refused.returncode, 0, "trusted without the local CA")
        for database in databases:
            out = run(["tstclnt", "-h", "127.0.0.1", "-p", str(HTTPS_PORT), "-d", "sql:" + database, "-Q"])
            self.assertEqual(out.returncode, 0, "%s: %s" % (database, out.stdout))
        # The harness's own client verifies against cacert.pem too.
        status, _, _ = t.get("/favicon.ico", https=True)
        self.assertEqual(status, 200)

    def test_own_ca_is_made_installed_and_trusted(self):
        t = fresh()
        self.addCleanup(t.cleanup)
        profile = make_profile(t)
        t.start(timeout=90)
        certs = t.certs_dir()
        self.assertEqual(os.stat(certs).st_mode & 0o777, 0o700)
        for name in ("cacert.crt", "cacert.pem", "public.crt", "public.pem", "private.pem", "keyandcert.pem"):
            self.assertEqual(os.stat(os.path.join(certs, name)).st_mode & 0o777, 0o600, name)
        nssdb = os.path.join(t.home, ".pki", "nssdb")
        with open(t.ca_file()) as f:
            ca = f.read()
        self.assertEqual(listed(nssdb), ca)
        self.assertEqual(listed(profile), ca)
        self.assert_trusted(t, [nssdb, profile])
        self.assertTrue(any("Zertifikate erfolgreich erzeugt" in line for line in t.log_lines()))
        self.assertEqual(t.stop(), 0)
        self.assert_profile(certs)

    def assert_profile(self, certs):
        """The certificates of a first start, read by openssl."""
        expected = {
            "cacert.pem": ["X509v3 Basic Constraints: critical\n *CA:TRUE\n",
                           "X509v3 Key Usage: critical\n *Digital Signature, Key Encipherment, Certificate Sign, "
                           "CRL Sign\n"],
            "public.pem": ["X509v3 Basic Constraints: \n *CA:FALSE\n",
                           "X509v3 Key Usage: critical\n *Digital Signature, Key Encipherment\n",
                           "X509v3 Extended Key Usage: \n *TLS Web Server Authentication, "
                           "TLS Web Client Authentication\n",
                           "X509v3 Subject Alternative Name: \n *IP Address:127.0.0.1, DNS:localhost, DNS:127.0.0.1\n"],
        }
        for name, extensions in expected.items():
            out = run(["openssl", "x509", "-noout", "-text", "-in", os.path.join(certs, name)])
            self.assertEqual(out.returncode, 0, out.stdout)
            text = out.stdout.decode()
            self.assertEqual(text.count("Signature Algorithm: sha256WithRSAEncryption"), 2, name + "\n" + text)
            for line in ["Public Key Algorithm: rsaEncryption", "Public-Key: (4096 bit)",
                         "Exponent: 65537 (0x10001)"]:
                self.assertIn(line, text, name)
            for pattern in extensions:
                self.assertRegex(text, pattern, name)
        key = run(["openssl", "rsa", "-check", "-noout", "-in", os.path.join(certs, "private.pem")])
        self.assertEqual(key.returncode, 0, key.stdout)
        out = run(["openssl", "verify", "-CAfile", os.path.join(certs, "cacert.pem"), os.path.join(certs, "public.pem")])
        self.assertEqual(out.returncode, 0, out.stdout)

    def test_seeded_home_keeps_its_set(self):
        # Every other end-to-end test starts in a home the harness seeded:
        # tessera must find that set valid and make no keys of its own.
        t = Tessera()
        self.addCleanup(t.cleanup)
        t.start()
        lines = t.log_lines()
        self.assertTrue(any("CA Zertifikate noch gültig" in line for line in lines), "\n".join(lines))
        self.assertFalse(any("Zertifikate erfolgreich erzeugt" in line for line in lines))
        for name in ("cacert.pem", "public.pem", "private.pem", "keyandcert.pem"):
            with open(os.path.join(run_certificates(), name), "rb") as f, \
                    open(os.path.join(t.certs_dir(), name), "rb") as g:
                self.assertEqual(f.read(), g.read(), name)
        status, _, _ = t.get("/favicon.ico", https=True)
        self.assertEqual(status, 200)
        self.assertEqual(t.stop(), 0)

    def test_ca_with_ten_days_left_is_replaced_everywhere(self):
        # The records say the old CA is installed.
        t = fresh(user_values={VENDOR_KEY: {"Certstore_Microsoft": "yes", "Certstore_Firefox": "yes"}})
        self.addCleanup(t.cleanup)
        profile = make_profile(t)
        nssdb = os.path.join(t.home, ".pki", "nssdb")
        os.makedirs(nssdb, mode=0o700)
        self.assertEqual(run(["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"]).returncode, 0)
        # An installed set whose server certificate has 10 days left.
        certs = t.certs_dir()
        os.makedirs(certs, mode=0o700)
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\n")
        for argv in (
                ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "7320", "-keyout", "ca.key",
                 "-out", "cacert.pem", "-subj", "/C=AT/CN=" + NICKNAME + "/serialNumber=old"],
                ["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", "private.pem", "-out", "s.csr",
                 "-subj", "/C=AT/CN=127.0.0.1/OU=BKU Zertifikat V7"],
                ["openssl", "x509", "-req", "-in", "s.csr", "-CA", "cacert.pem", "-CAkey", "ca.key", "-days", "10",
                 "-set_serial", "5", "-extfile", "ext", "-out", "public.pem"],
                ["openssl", "x509", "-in", "cacert.pem", "-outform", "DER", "-out", "cacert.crt"],
                ["openssl", "x509", "-in", "public.pem", "-outform", "DER", "-out", "public.crt"]):
            self.assertEqual(run(argv, cwd=work).returncode, 0, argv)
        with open(os.path.join(work, "keyandcert.pem"), "w") as out:
            for name in ("public.pem", "private.pem"):
                with open(os.path.join(work, name)) as f:
                    out.write(f.read())
        for name in ("cacert.crt", "cacert.pem", "public.crt", "public.pem", "private.pem", "keyandcert.pem"):
            shutil.copy(os.path.join(work, name), os.path.join(certs, name))
        old = os.path.join(work, "cacert.pem")
        for database in (nssdb, profile):
            self.assertEqual(run(["certutil", "-A", "-d", "sql:" + database, "-i", old, "-t", "TCu,Ccu",
                                  "-n", NICKNAME]).returncode, 0)
        t.start(timeout=90)
        with open(t.ca_file()) as f:
            new = f.read()
        with open(old) as f:
            self.assertNotEqual(new, f.read())
        for database in (nssdb, profile):
            self.assertEqual(listed(database), new, database + ": the new CA alone under the nickname")
        self.assert_trusted(t, [nssdb, profile])
        self.assertEqual(t.stop(), 0)

    def test_certs_path_that_is_a_file_leaves_https_closed(self):
        wrappers = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, wrappers, True)
        record = os.path.join(wrappers, "calls")
        with open(os.path.join(wrappers, "certutil"), "w") as f:
            f.write("#!/bin/sh\necho \"$*\" >> '%s'\nexec /usr/bin/certutil \"$@\"\n" % record)
        os.chmod(os.path.join(wrappers, "certutil"), 0o755)
        t = fresh(extra_env={"PATH": wrappers + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        self.addCleanup(t.cleanup)
        certs = t.certs_dir()
        os.makedirs(os.path.dirname(certs), mode=0o700, exist_ok=True)
        with open(certs, "w") as f:
            f.write("not a folder")
        t.start(wait=False)
        self.assertTrue(t.wait_listening(60, ports=(HTTP_PORT,)), t.output())
        status, _, _ = t.get("/favicon.ico")
        self.assertEqual(status, 200)
        # The HTTPS server's start has been tried and given up before its port is looked at.
        self.assertTrue(wait_until(lambda: any("error starting secrutiy layer HTTPS" in line
                                               for line in t.log_lines()), 60), t.output())
        self.assertFalse(port_open(HTTPS_PORT), "HTTPS without a certificate")
        self.assertFalse(os.path.exists(record), "certutil was called")
        self.assertTrue(any("Fehler beim Erzeugen der CA- und SSL-Zertifikate" in line for line in t.log_lines()))
        self.assertEqual(t.stop(), 0)


if __name__ == "__main__":
    unittest.main()
