#!/usr/bin/env python3
"""Makes the test PKI of the certificate tests with the openssl command.

usage: testpki.py OUTDIR OCSP_URL CRL_URL CRL_URL2

Everything is generated afresh (keys included); nothing is checked in.
Files in OUTDIR (PEM unless noted):
  root        self-signed "Test Root", 2020-01-01 .. 2045-01-01
  inter       "Test Intermediate" by root, 2020-01-01 .. 2044-01-01
  responder   delegated OCSP responder of inter (in the store)
  rogue       delegated OCSP responder of inter (only inside answers)
  good        leaf of inter, now-1d .. now+365d, AIA OCSP_URL, CDP CRL_URL
  revoked     as good, revoked in inter's database
  expired     as good, now-400d .. now-30d
  unknown     as good, signed outside inter's database (OCSP: unknown)
  nodp        leaf of inter without AIA and CDP
  crlonly     leaf of inter with CDP CRL_URL only
  twodp       leaf of inter, revoked, CDPs CRL_URL and CRL_URL2, no AIA
  forged      serial and issuer name of good, signed by another key
  other       self-signed "Other Root"; other.crl its current CRL
  dated       self-signed "Dated CA", 2020-01-01 .. 2030-01-01
  at_end      leaf of dated issued 2030-01-01 00:00:00 (dated's notAfter)
  after_end   leaf of dated issued 2030-01-01 00:00:01
  oldinter    "Old Intermediate" by root, 2021-01-01 .. 2022-01-01
  oldleaf     leaf of oldinter issued 2021-06-01, valid to 2040
  cyc_x, cyc_y  two CAs issuing each other; cyc_leaf by cyc_x
  orphan      leaf of "Absent CA" (not in the store)
  inter.crl(.der/.b64/.pem)   current CRL of inter (lists revoked, twodp)
  inter_expired.crl.der, inter_future.crl.der
  other.crl.der
  *.key       the private keys
"""

import os
import subprocess
import sys

OPENSSL = "openssl"


def run(*args, cwd=None):
    subprocess.run([OPENSSL, *args], check=True, cwd=cwd,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


CONF = """
[ ca ]
default_ca = CA_default
[ CA_default ]
dir = {dir}
database = $dir/index.txt
new_certs_dir = $dir/new
serial = $dir/serial
crlnumber = $dir/crlnumber
default_md = sha256
policy = policy_any
unique_subject = no
email_in_dn = no
default_crl_days = 7
[ policy_any ]
commonName = supplied
organizationName = optional
[ req ]
distinguished_name = dn
[ dn ]
"""

EXT = """
[ v3_ca ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ v3_leaf ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
authorityInfoAccess = OCSP;URI:{ocsp}
crlDistributionPoints = URI:{crl}
[ v3_nodp ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
[ v3_crlonly ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
crlDistributionPoints = URI:{crl}
[ v3_twodp ]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
crlDistributionPoints = URI:{crl},URI:{crl2}
[ v3_ocsp ]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = OCSPSigning
"""


class Pki:
    def __init__(self, out, ocsp, crl, crl2):
        self.out = out
        self.ext = os.path.join(out, "ext.cnf")
        with open(self.ext, "w") as f:
            f.write(EXT.format(ocsp=ocsp, crl=crl, crl2=crl2))

    def path(self, name):
        return os.path.join(self.out, name)

    def key(self, name):
        run("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", self.path(name + ".key"))

    def ca_dir(self, name):
        d = self.path("ca_" + name)
        os.makedirs(os.path.join(d, "new"), exist_ok=True)
        open(os.path.join(d, "index.txt"), "w").close()
        with open(os.path.join(d, "serial"), "w") as f:
            f.write("1000\n")
        with open(os.path.join(d, "crlnumber"), "w") as f:
            f.write("01\n")
        conf = os.path.join(d, "ca.cnf")
        with open(conf, "w") as f:
            f.write(CONF.format(dir=d))
        return conf

    def csr(self, name, cn):
        self.key(name)
        run("req", "-new", "-key", self.path(name + ".key"), "-subj", "/CN=" + cn,
            "-out", self.path(name + ".csr"))

    def sign(self, issuer, name, cn, ext, start, end, selfsign=False):
        """Signs name's request with issuer's database; start/end as YYYYMMDDHHMMSSZ."""
        if not os.path.exists(self.path(name + ".key")):
            self.csr(name, cn)
        conf = self.path("ca_" + issuer + "/ca.cnf")
        args = ["ca", "-batch", "-config", conf, "-in", self.path(name + ".csr"),
                "-out", self.path(name), "-notext", "-extfile", self.ext, "-extensions", ext,
                "-startdate", start, "-enddate", end]
        if selfsign:
            args += ["-selfsign", "-keyfile", self.path(name + ".key")]
        else:
            args += ["-cert", self.path(issuer), "-keyfile", self.path(issuer + ".key")]
        run(*args)

    def root(self, name, cn, start, end):
        self.ca_dir(name)
        self.csr(name, cn)
        self.sign(name, name, cn, "v3_ca", start, end, selfsign=True)

    def crl(self, issuer, out, last=None, nxt=None):
        """Signs a CRL of issuer as out.pem and out.der.

        The library's own download drops one or two line feeds at the end of
        a text answer (Base64 or PEM, the line end of the text); a DER answer
        arrives with every byte. The DER file is still kept from ending in
        0x0a, so that no test depends on which answers are trimmed: ECDSA
        signatures differ at each signing, so sign again until the last byte
        is another."""
        conf = self.path("ca_" + issuer + "/ca.cnf")
        args = ["ca", "-gencrl", "-config", conf, "-cert", self.path(issuer),
                "-keyfile", self.path(issuer + ".key"), "-out", self.path(out + ".pem")]
        if last:
            args += ["-crl_lastupdate", last, "-crl_nextupdate", nxt]
        for _ in range(32):
            run(*args)
            run("crl", "-in", self.path(out + ".pem"), "-outform", "DER", "-out", self.path(out + ".der"))
            with open(self.path(out + ".der"), "rb") as f:
                if not f.read().endswith(b"\n"):
                    return
        raise RuntimeError("every signature of " + out + " ended in a line feed")


def stamp(offset_days):
    import datetime
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=offset_days)
    return t.strftime("%Y%m%d%H%M%SZ")


def main():
    out, ocsp, crl, crl2 = sys.argv[1:5]
    os.makedirs(out, exist_ok=True)
    p = Pki(out, ocsp, crl, crl2)

    p.root("root", "Test Root", "20200101000000Z", "20450101000000Z")
    p.ca_dir("inter")
    p.sign("root", "inter", "Test Intermediate", "v3_ca", "20200101000000Z", "20440101000000Z")
    now_minus, year = stamp(-1), stamp(365)
    p.sign("inter", "responder", "Test OCSP Responder", "v3_ocsp", now_minus, year)
    p.sign("inter", "rogue", "Rogue OCSP Responder", "v3_ocsp", now_minus, year)
    for name in ("good", "revoked"):
        p.sign("inter", name, "Leaf " + name, "v3_leaf", now_minus, year)
    p.sign("inter", "expired", "Leaf expired", "v3_leaf", stamp(-400), stamp(-30))
    p.sign("inter", "nodp", "Leaf nodp", "v3_nodp", now_minus, year)
    p.sign("inter", "crlonly", "Leaf crlonly", "v3_crlonly", now_minus, year)
    p.sign("inter", "twodp", "Leaf twodp", "v3_twodp", now_minus, year)
    for name in ("revoked", "twodp"):
        run("ca", "-config", p.path("ca_inter/ca.cnf"), "-cert", p.path("inter"),
            "-keyfile", p.path("inter.key"), "-revoke", p.path(name))
    # outside inter's database: the responder answers "unknown"
    p.csr("unknown", "Leaf unknown")
    run("x509", "-req", "-in", p.path("unknown.csr"), "-CA", p.path("inter"),
        "-CAkey", p.path("inter.key"), "-set_serial", "0x7777", "-days", "365",
        "-extfile", p.ext, "-extensions", "v3_leaf", "-out", p.path("unknown"))
    # same issuer name and serial as good, another key
    p.key("fakeinter")
    run("req", "-new", "-x509", "-key", p.path("fakeinter.key"), "-subj", "/CN=Test Intermediate",
        "-days", "365", "-out", p.path("fakeinter"))
    serial = subprocess.run([OPENSSL, "x509", "-in", p.path("good"), "-noout", "-serial"],
                            check=True, capture_output=True, text=True).stdout.strip().split("=")[1]
    p.csr("forged", "Leaf good")
    run("x509", "-req", "-in", p.path("forged.csr"), "-CA", p.path("fakeinter"),
        "-CAkey", p.path("fakeinter.key"), "-set_serial", "0x" + serial, "-days", "365",
        "-extfile", p.ext, "-extensions", "v3_leaf", "-out", p.path("forged"))

    p.crl("inter", "inter.crl")
    with open(p.path("inter.crl.der"), "rb") as f:
        import base64
        with open(p.path("inter.crl.b64"), "w") as g:
            g.write(base64.b64encode(f.read()).decode() + "\n")
    p.crl("inter", "inter_expired.crl", stamp(-60), stamp(-30))
    p.crl("inter", "inter_future.crl", stamp(30), stamp(60))

    p.root("other", "Other Root", "20200101000000Z", "20450101000000Z")
    p.crl("other", "other.crl")

    p.root("dated", "Dated CA", "20200101000000Z", "20300101000000Z")
    p.sign("dated", "at_end", "Leaf at end", "v3_nodp", "20300101000000Z", "20350101000000Z")
    p.sign("dated", "after_end", "Leaf after end", "v3_nodp", "20300101000001Z", "20350101000000Z")

    p.ca_dir("oldinter")
    p.sign("root", "oldinter", "Old Intermediate", "v3_ca", "20210101000000Z", "20220101000000Z")
    p.sign("oldinter", "oldleaf", "Leaf of old", "v3_nodp", "20210601000000Z", "20400101000000Z")

    # two CAs issuing each other: y0 (self-signed, key of y) signs x, x signs y
    p.root("cyc_y0", "Cycle Y", "20200101000000Z", "20450101000000Z")
    p.ca_dir("cyc_x")
    p.sign("cyc_y0", "cyc_x", "Cycle X", "v3_ca", "20200101000000Z", "20450101000000Z")
    os.link(p.path("cyc_y0.key"), p.path("cyc_y.key"))
    os.link(p.path("cyc_y0.csr"), p.path("cyc_y.csr"))
    p.sign("cyc_x", "cyc_y", "Cycle Y", "v3_ca", "20200101000000Z", "20450101000000Z")
    p.sign("cyc_x", "cyc_leaf", "Leaf of cycle", "v3_nodp", "20200101000000Z", "20450101000000Z")

    p.root("absent", "Absent CA", "20200101000000Z", "20450101000000Z")
    p.sign("absent", "orphan", "Leaf orphan", "v3_nodp", "20200101000000Z", "20450101000000Z")


if __name__ == "__main__":
    try:
        main()
    except subprocess.CalledProcessError as e:
        sys.stderr.write(" ".join(e.cmd) + "\n" + (e.stderr or b"").decode(errors="replace"))
        sys.exit(1)
