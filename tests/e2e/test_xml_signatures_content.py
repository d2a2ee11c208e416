"""End-to-end XML signatures over the kinds of content a request can bring,
posted to the real tessera, the secure viewer's Sign pressed by the preloaded
dialog driver, the virtual card signing:
- XAdES 1.1.1 for a DataURL that the Etsi132Blacklist of BkuConfig.xml lists,
  1.3.2 for any other, the qualifying properties checked against openssl's
  view of the card certificate (digest, issuer, serial in decimal), the
  signing time against the test's clock, one DataObjectFormat per reference;
- supplements that stand in for a detached reference (XML and Base64), for
  the signature environment and for a document that a stylesheet loads: the
  addresses they name are never fetched;
- LocRefContent and Reference-only enveloping objects, detached objects that
  carry their content, the environment's Index (0, n, beyond n, -1);
- XHTML naming a known W3C doctype signed, one with a doctype of its own or
  an unknown one 5004, nothing it names fetched;
- XHTML with PNG, JPEG and GIF images from a loopback server, each image a
  signed reference; an animated GIF or a JPEG with an APP1 segment 5006, bytes
  of another format 4000;
- an XSLT transform whose document() load becomes a signature manifest,
  checked with lxml and openssl since xmlsec1 refuses such loads;
- errors 4100 and 4101 of the environment, requests that do not parse (3000)
  or do not fit the schema (3002), tessera serving on after each.
xmlsec1 verifies every signature it can (--url-map for detached URIs and
images, --id-attr for the environment). LOCK test (fixed ports)."""

import base64
import datetime
import hashlib
import http.server
import json
import os
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.parse
import xml.etree.ElementTree as ET
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_card_requests import CardSession, close_session_and_server, error_of, profile_source, start_own_tessera_beside  # noqa: E402
from test_card_requests import SL12  # noqa: E402
from xmlsig_e2e import (ALLOW_XML_SIGNATURE_CHAIN, BASE64_OBJECT, DSIG, SIGN, SigningSession,  # noqa: E402
                        data_object_info, request, signature_of, xmlsec_verify)

ETSI111 = "http://uri.etsi.org/01903/v1.1.1#"
ETSI132 = "http://uri.etsi.org/01903/v1.3.2#"
SHA1 = "http://www.w3.org/2000/09/xmldsig#sha1"
SHA256 = "http://www.w3.org/2001/04/xmlenc#sha256"
C14N = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
XSLT = "http://www.w3.org/TR/1999/REC-xslt-19991116"
XHTML = "http://www.w3.org/1999/xhtml"
NS = {"dsig": DSIG}
ORACLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lxml_signature_oracle.py")


def b64(data):
    return base64.b64encode(data).decode("ascii")


def openssl(*args, data=None):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, check=True, timeout=60).stdout


def card_certificate(profile="starcos-3.4", label="C.CH.SIG"):
    with open(profile_source(profile), encoding="utf-8") as f:
        card = json.load(f)["cards"]["card"]
    return base64.b64decode(next(o["der"] for o in card["objects"] if o.get("label") == label))


def transforms(*items):
    return "<dsig:Transforms xmlns:dsig='" + DSIG + "'>" + "".join(items) + "</dsig:Transforms>"


def transform(algorithm, content=""):
    return "<dsig:Transform Algorithm='" + algorithm + "'>" + content + "</dsig:Transform>"


def supplement(reference, content, mime=None):
    meta = "<sl:MetaInfo><sl:MimeType>" + mime + "</sl:MimeType></sl:MetaInfo>" if mime else ""
    return "<sl:Supplement>" + meta + "<sl:Content Reference='" + reference + "'>" + content + \
        "</sl:Content></sl:Supplement>"


def environment(content, xpath, index, extra=""):
    return ("<sl:SignatureInfo><sl:SignatureEnvironment>" + content + "</sl:SignatureEnvironment>"
            "<sl:SignatureLocation xmlns:e='urn:e' Index='" + str(index) + "'>" + xpath +
            "</sl:SignatureLocation>" + extra + "</sl:SignatureInfo>")


# -- images: small files of each format written byte by byte ----------------

def png(width=2, height=2):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


GIF_FRAME = b"\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00"
NETSCAPE_LOOP = b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"


def gif(frames=1, looping=False):
    head = b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
    comment = b"\x21\xfe\x05Test!\x00"
    return head + (NETSCAPE_LOOP if looping else b"") + comment + GIF_FRAME * frames + b"\x3b"


def jpeg(exif=False):
    """A baseline 1x1 grey JPEG: one DC and one AC Huffman code, the scan
    holding a zero DC difference and end of block."""
    def segment(marker, data):
        return b"\xff" + bytes([marker]) + struct.pack(">H", len(data) + 2) + data
    app0 = segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    app1 = segment(0xE1, b"Exif\x00\x00MM\x00\x2a\x00\x00\x00\x08\x00\x00") if exif else b""
    dqt = segment(0xDB, b"\x00" + b"\x01" * 64)
    sof = segment(0xC0, b"\x08\x00\x01\x00\x01\x01\x01\x11\x00")
    dht_dc = segment(0xC4, b"\x00\x01" + b"\x00" * 15 + b"\x00")
    dht_ac = segment(0xC4, b"\x10\x01" + b"\x00" * 15 + b"\x00")
    sos = segment(0xDA, b"\x01\x01\x00\x00\x3f\x00")
    return b"\xff\xd8" + app0 + app1 + dqt + sof + dht_dc + dht_ac + sos + b"\x3f\xff\xd9"


class LoopbackServer:
    """Serves GETs from `files` (path -> (content type, bytes)), records every
    GET path, and takes POSTs (the DataURL) answering a small text page."""

    def __init__(self):
        self.files = {}
        self.gets = []
        self.posts = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                outer.gets.append(self.path)
                kind, body = outer.files.get(self.path, ("text/plain", None))
                self.send_response(200 if body is not None else 404)
                body = body if body is not None else b"not here"
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                outer.posts.append(urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8"),
                                                         keep_blank_values=True))
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", "5")
                self.end_headers()
                self.wfile.write(b"<ok/>")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server.server_address[1], path)

    def serve(self, path, kind, body):
        self.files[path] = (kind, body)
        return self.url(path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class UrlMap:
    """Files for xmlsec1's --url-map, removed with the object's folder."""

    def __init__(self, test):
        self.folder = tempfile.mkdtemp(prefix="xmlsig-url-map-")
        test.addCleanup(lambda: subprocess.run(["rm", "-rf", self.folder], check=False))
        self.args = []
        self.paths = {}

    def add(self, url, data):
        path = os.path.join(self.folder, "f%d" % len(self.paths))
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        self.args += ["--url-map:" + url, path]
        self.paths[url] = path
        return self


def references_of(signature):
    root = ET.fromstring(signature)
    return root.findall("dsig:SignedInfo/dsig:Reference", NS)


class XmlSignatureContent(SigningSession, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = LoopbackServer()
        cls.listed = cls.server.url("/etsi111")
        cls.session = CardSession(dialogs=[dict(SIGN, repeat=True)])
        cls.session.tessera.place_config("Commandchain.xml", ALLOW_XML_SIGNATURE_CHAIN)
        cls.session.tessera.place_config(
            "BkuConfig.xml", "<?xml version='1.0' encoding='UTF-8'?><ServerRules Version='1'><Sha1Blacklist/>"
            "<Etsi132Blacklist><url>" + cls.listed + "</url></Etsi132Blacklist><cerstore/></ServerRules>")
        start_own_tessera_beside(cls.session.tessera, cls.server)

    @classmethod
    def tearDownClass(cls):
        close_session_and_server(cls.session, cls.server)

    def setUp(self):
        self.session.use_profile("starcos-3.4")

    # -- XAdES --------------------------------------------------------------
    def assert_xades(self, response, version, mimes):
        """The qualifying properties of the signature in response: version 1
        (1.1.1) or 2 (1.3.2), the card certificate as openssl reads it, and
        one DataObjectFormat per data reference with the MIME types given."""
        der = card_certificate()
        signature = ET.fromstring(signature_of(response))
        etsi = {1: ETSI111, 2: ETSI132}[version]
        ns = {"dsig": DSIG, "etsi": etsi}
        qualifying = signature.find("dsig:Object/etsi:QualifyingProperties", ns)
        self.assertIsNotNone(qualifying, response)
        self.assertEqual(qualifying.get("Target"), "#" + signature.get("Id"))
        signed = qualifying.find("etsi:SignedProperties", ns)
        properties = signed.find("etsi:SignedSignatureProperties", ns)

        when = datetime.datetime.strptime(properties.find("etsi:SigningTime", ns).text, "%Y-%m-%dT%H:%M:%SZ")
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.assertLess(abs((now - when).total_seconds()), 300, when)

        cert = properties.find("etsi:SigningCertificate/etsi:Cert", ns)
        digest_ns = "etsi" if version == 1 else "dsig"
        method = cert.find("etsi:CertDigest/%s:DigestMethod" % digest_ns, ns)
        value = cert.find("etsi:CertDigest/%s:DigestValue" % digest_ns, ns)
        algorithm = "-sha1" if version == 1 else "-sha256"
        self.assertEqual(method.get("Algorithm"), SHA1 if version == 1 else SHA256)
        self.assertEqual(value.text, b64(openssl("dgst", algorithm, "-binary", data=der)))

        serial_hex = openssl("x509", "-inform", "DER", "-noout", "-serial", data=der).decode().strip()
        issuer = openssl("x509", "-inform", "DER", "-noout", "-issuer", "-nameopt", "RFC2253",
                         data=der).decode().strip()
        self.assertEqual(cert.find("etsi:IssuerSerial/dsig:X509SerialNumber", ns).text,
                         str(int(serial_hex.split("=", 1)[1], 16)))
        self.assertEqual(cert.find("etsi:IssuerSerial/dsig:X509IssuerName", ns).text, issuer.split("=", 1)[1])

        formats = signed.findall("etsi:SignedDataObjectProperties/etsi:DataObjectFormat", ns)
        data_references = [r for r in signature.findall("dsig:SignedInfo/dsig:Reference", ns)
                           if r.get("Id", "").startswith("reference-") and not r.get("Type")]
        self.assertEqual([(f.get("ObjectReference"), f.find("etsi:MimeType", ns).text) for f in formats],
                         [("#" + r.get("Id"), m) for r, m in zip(data_references, mimes)])
        self.assertEqual(len(data_references), len(mimes))

        xades_reference = signature.find("dsig:SignedInfo/dsig:Reference[@Id='etsi-data-reference-1-1']", ns)
        value_element = signature.find("dsig:SignatureValue", ns)
        if version == 1:
            self.assertIsNone(signed.get("Id"))
            self.assertIsNone(value_element.get("Id"))
            self.assertEqual(xades_reference.get("URI"), "")
            self.assertEqual(xades_reference.get("Type"), "http://uri.etsi.org/01903/v1.1.1#SignedProperties")
        else:
            self.assertEqual(signed.get("Id"), "etsi-signedproperties-1-1")
            self.assertEqual(value_element.get("Id"), "signaturevalue-1-1")
            self.assertEqual(xades_reference.get("URI"), "#etsi-signedproperties-1-1")

    def test_xades_version_follows_the_etsi132_blacklist(self):
        cases = [
            ("listed", self.listed + "/formular", 1),
            ("listed, other letter case", self.listed.upper() + "/X", 1),
            ("not listed", self.server.url("/anderswo"), 2),
            ("prefix of the entry only", self.listed[:-1], 2),
        ]
        for label, data_url, version in cases:
            with self.subTest(label):
                posts = len(self.server.posts)
                self.post(request(data_object_info("enveloping", BASE64_OBJECT)), {"DataURL": data_url})
                self.assertEqual(len(self.server.posts), posts + 1)
                response = self.server.posts[-1]["XMLResponse"][0]
                code, text = error_of(response.encode("utf-8"))
                self.assertIsNone(code, text)
                ok, out = xmlsec_verify(signature_of(response))
                self.assertTrue(ok, out + "\n" + response)
                self.assert_xades(response, version, ["text/plain"])

    # -- supplements ----------------------------------------------------------
    def test_supplements_stand_in_for_what_they_name(self):
        xml_url = self.server.serve("/geliefert.xml", "application/xml", b"<falsch/>")
        bin_url = self.server.serve("/geliefert.bin", "application/octet-stream", b"falsch")
        env_url = self.server.serve("/umgebung.xml", "application/xml", b"<falsch/>")
        xml_text = "<vertrag xmlns='urn:v'><betrag waehrung='EUR'>12</betrag></vertrag>"
        binary = bytes(range(256))
        body = (data_object_info("detached", "<sl:DataObject Reference='" + xml_url + "'/>", "application/xml",
                                 transforms(transform(C14N)),
                                 supplement(xml_url, "<sl:XMLContent>" + xml_text + "</sl:XMLContent>",
                                            "application/xml")) +
                data_object_info("detached", "<sl:DataObject Reference='" + bin_url + "'/>",
                                 "application/octet-stream", "",
                                 supplement(bin_url, "<sl:Base64Content>" + b64(binary) + "</sl:Base64Content>")) +
                environment("<sl:LocRefContent>" + env_url + "</sl:LocRefContent>", "/e:Umgebung", 1,
                            supplement(env_url, "<sl:XMLContent><e:Umgebung xmlns:e='urn:e'><e:a/>"
                                                "</e:Umgebung></sl:XMLContent>")))
        self.server.gets.clear()
        response = self.post(request(body))
        self.assertEqual(self.server.gets, [])
        code, text = error_of(response.encode("utf-8"))
        self.assertIsNone(code, text)
        self.assertRegex(response, r"<e:Umgebung xmlns:e=\"urn:e\"><e:a/><dsig:Signature ")
        urls = UrlMap(self).add(xml_url, xml_text).add(bin_url, binary)
        # Verified in its environment, whose namespaces the signed forms hold.
        start = response.find("<e:Umgebung")
        end = response.find("</e:Umgebung>") + len("</e:Umgebung>")
        ok, out = xmlsec_verify(response[start:end], urls.args)
        self.assertTrue(ok, out + "\n" + response)
        self.assert_xades(response, 2, ["application/xml", "application/octet-stream"])

    # -- enveloping and detached content -------------------------------------
    def test_enveloping_content_by_location(self):
        text_url = self.server.serve("/ort.txt", "text/plain", "Text vom Ort\n".encode("utf-8"))
        xml_url = self.server.serve("/ort.xml", "application/xml", b"<ort xmlns='urn:o'><a>1</a></ort>")
        cases = [
            ("LocRefContent, text", "<sl:DataObject><sl:LocRefContent>" + text_url +
             "</sl:LocRefContent></sl:DataObject>", "/ort.txt", b64("Text vom Ort\n".encode("utf-8"))),
            ("LocRefContent, xml", "<sl:DataObject><sl:LocRefContent>" + xml_url +
             "</sl:LocRefContent></sl:DataObject>", "/ort.xml", "<ort xmlns=\"urn:o\"><a>1</a></ort>"),
            ("Reference only, text", "<sl:DataObject Reference='" + text_url + "'/>", "/ort.txt",
             b64("Text vom Ort\n".encode("utf-8"))),
            ("Reference only, xml", "<sl:DataObject Reference='" + xml_url + "'/>", "/ort.xml",
             "<ort xmlns=\"urn:o\"><a>1</a></ort>"),
        ]
        for label, data_object, path, enveloped in cases:
            with self.subTest(label):
                self.server.gets.clear()
                response = self.post(request(data_object_info("enveloping", data_object)))
                self.assertEqual(self.server.gets, [path])
                self.assert_signed(response)
                self.assertIn("<dsig:Object Id=\"signed-data-1-1\">" + enveloped + "</dsig:Object>", response)

    def test_detached_object_with_its_own_content(self):
        url = self.server.serve("/nie.xml", "application/xml", b"<nie/>")
        xml_text = "<inhalt xmlns='urn:i'>mitgebracht</inhalt>"
        cases = [
            ("Base64Content", "<sl:Base64Content>" + b64(b"mitgebracht\x00\x01") + "</sl:Base64Content>", "",
             b"mitgebracht\x00\x01"),
            ("XMLContent, canonical", "<sl:XMLContent>" + xml_text + "</sl:XMLContent>",
             transforms(transform(C14N)), xml_text.encode("utf-8")),
        ]
        for label, content, chain, mapped in cases:
            with self.subTest(label):
                self.server.gets.clear()
                response = self.post(request(data_object_info(
                    "detached", "<sl:DataObject Reference='" + url + "'>" + content + "</sl:DataObject>",
                    "text/plain", chain)))
                self.assertEqual(self.server.gets, [])
                self.assert_signed(response, extra=UrlMap(self).add(url, mapped).args)
                self.assertEqual(references_of(signature_of(response))[0].get("URI"), url)

    def test_environment_index(self):
        doc = "<e:Doc xmlns:e='urn:e' Id='doc'><e:a>1</e:a><e:b>2</e:b></e:Doc>"
        enveloped = data_object_info("detached", "<sl:DataObject Reference=\"#xpointer(id('doc'))\"/>",
                                     "application/xml",
                                     transforms(transform(DSIG + "enveloped-signature")))
        cases = [("0", 0, 0), ("n", 2, 2), ("beyond n", 7, 2)]
        for label, index, position in cases:
            with self.subTest(label):
                response = self.post(request(enveloped + environment(
                    "<sl:XMLContent>" + doc + "</sl:XMLContent>", "/e:Doc", index)))
                start = response.find("<e:Doc")
                end = response.find("</e:Doc>") + len("</e:Doc>")
                self.assertGreaterEqual(start, 0, response)
                children = [c.tag for c in ET.fromstring(response[start:end])]
                expected = ["{urn:e}a", "{urn:e}b"]
                expected.insert(position, "{%s}Signature" % DSIG)
                self.assertEqual(children, expected)
                ok, out = xmlsec_verify(response[start:end], ("--id-attr:Id", "urn:e:Doc"))
                self.assertTrue(ok, out + "\n" + response)
        with self.subTest("-1: the signature stands alone"):
            response = self.post(request(data_object_info("enveloping", BASE64_OBJECT) + environment(
                "<sl:XMLContent>" + doc + "</sl:XMLContent>", "/e:Doc", -1)))
            self.assertNotIn("e:Doc", response)
            self.assert_signed(response)
        with self.subTest("-1: the environment's Id is not there to sign"):
            response = self.post(request(enveloped + environment(
                "<sl:XMLContent>" + doc + "</sl:XMLContent>", "/e:Doc", -1)))
            self.assert_error(response, 4003)

    def test_environment_holding_an_earlier_signature(self):
        """The environment already holds a signature with the Ids the request
        alone leaves free: the new signature takes the next ones, the card's
        value lands in the new SignatureValue, and tessera serves on."""
        doc = ("<e:Doc xmlns:e='urn:e'><e:a>1</e:a><dsig:Signature xmlns:dsig='" + DSIG + "' Id='signature-1-1'>"
               "<dsig:SignedInfo/><dsig:SignatureValue Id='signaturevalue-1-1'>AAAA</dsig:SignatureValue>"
               "</dsig:Signature></e:Doc>")
        whole = data_object_info("detached", "<sl:DataObject Reference=''/>", "application/xml",
                                 transforms(transform(DSIG + "enveloped-signature")))
        cases = [
            ("Base64Content", "<sl:Base64Content>" + b64(doc.encode("utf-8")) + "</sl:Base64Content>"),
            ("XMLContent", "<sl:XMLContent>" + doc + "</sl:XMLContent>"),
        ]
        for label, content in cases:
            with self.subTest(label):
                response = self.post(request(whole + environment(content, "/e:Doc", 2)))
                code, text = error_of(response.encode("utf-8"))
                self.assertIsNone(code, text)
                self.assertIn("<dsig:Signature xmlns:dsig=\"" + DSIG + "\" Id=\"signature-1-2\">", response)
                self.assertRegex(response, r"<dsig:SignatureValue Id=\"signaturevalue-1-2\">[A-Za-z0-9+/=]{40,}"
                                           r"</dsig:SignatureValue>")
                self.assertIn("Id=\"signaturevalue-1-1\">AAAA</dsig:SignatureValue>", response)
                start = response.find("<e:Doc")
                end = response.find("</e:Doc>") + len("</e:Doc>")
                ok, out = xmlsec_verify(response[start:end], ("--id-attr:Id", DSIG + ":Signature",
                                                              "--node-id", "signature-1-2"))
                self.assertTrue(ok, out + "\n" + response)
        self.session.clear_trace()
        status, _, body = self.session.tessera.post(
            "/http-security-layer-request",
            {"XMLRequest": "<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest xmlns:sl='" + SL12 + "'/>"},
            timeout=120)
        self.assertEqual(status, 200)
        self.assertIn(b"NullOperationResponse", body)

    # -- XHTML with images ---------------------------------------------------
    def xhtml_request(self, image_urls):
        images = "".join("<img src='%s' alt='Bild %d'/>" % (u, i) for i, u in enumerate(image_urls))
        page = ("<html xmlns='" + XHTML + "'><head><title>Bilder</title></head><body><p>Vertrag mit Bildern</p>"
                "<p>" + images + "</p></body></html>")
        return request(data_object_info("enveloping", "<sl:DataObject><sl:Base64Content>" +
                                        b64(page.encode("utf-8")) + "</sl:Base64Content></sl:DataObject>",
                                        "application/xhtml+xml"))

    def test_xhtml_with_images(self):
        images = {"/bild.png": ("image/png", png()), "/bild.jpg": ("image/jpeg", jpeg()),
                  "/bild.gif": ("image/gif", gif())}
        urls = UrlMap(self)
        for path, (kind, data) in images.items():
            urls.add(self.server.serve(path, kind, data), data)
        response = self.post(self.xhtml_request(list(urls.paths)))
        self.assert_signed(response, extra=urls.args)
        signed_images = {r.get("URI"): r for r in references_of(signature_of(response)) if r.get("Type")
                         and "SignedImage" in r.get("Type")}
        self.assertEqual(sorted(signed_images), sorted(urls.paths))
        for url, reference in signed_images.items():
            self.assertTrue(reference.get("Type").endswith("InstanceDocRef=0"), reference.get("Type"))
            with open(urls.paths[url], "rb") as f:
                self.assertEqual(reference.find("dsig:DigestValue", NS).text,
                                 b64(hashlib.sha256(f.read()).digest()))
        self.assert_xades(response, 2, ["application/xhtml+xml"])

    def test_xhtml_doctypes(self):
        """A letter that names a known W3C doctype is signed; a doctype of its
        own, or one naming an unknown document type, is refused with 5004,
        and nothing either names is ever fetched."""
        strict = ('<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Strict//EN" '
                  '"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd"')
        letter = ("<html xmlns='" + XHTML + "' xml:lang='de'><head><title>Brief</title></head><body>"
                  "<p>Sehr geehrte Frau M\u00fcller,</p><p>wir best\u00e4tigen den Auftrag.</p></body></html>")
        dtd = self.server.serve("/eigen.dtd", "application/xml-dtd", b"<!ENTITY name 'Fremd'>")
        cases = [
            ("XHTML 1.0 Strict", strict + ">\n" + letter, None),
            ("XHTML 1.1", '<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.1//EN" '
                          '"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd">' + letter, None),
            ("an unknown system identifier", "<!DOCTYPE html SYSTEM '" + dtd + "'>" + letter, 5004),
            ("a known one with an internal subset",
             strict + " [<!ENTITY % eigen SYSTEM '" + dtd + "'> %eigen;]>" + letter, 5004),
            ("an unknown public identifier", '<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML Basic 1.1//EN" '
                                             '"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd">' + letter, 5004),
        ]
        for label, page, code in cases:
            with self.subTest(label):
                self.server.gets.clear()
                response = self.post(request(data_object_info(
                    "enveloping", "<sl:DataObject><sl:Base64Content>" + b64(page.encode("utf-8")) +
                    "</sl:Base64Content></sl:DataObject>", "application/xhtml+xml")))
                if code is None:
                    self.assert_signed(response)
                    self.assert_xades(response, 2, ["application/xhtml+xml"])
                else:
                    self.assert_error(response, code)
                self.assertEqual(self.server.gets, [])

    def test_images_that_may_not_be_signed(self):
        cases = [
            ("animated GIF", "/animiert.gif", "image/gif", gif(frames=2, looping=True), 5006),
            ("GIF with a loop extension", "/schleife.gif", "image/gif", gif(looping=True), 5006),
            ("JPEG with an APP1 segment", "/exif.jpg", "image/jpeg", jpeg(exif=True), 5006),
            # Bytes that are no image of the named format cannot be signed
            # either: 4000, and no signature without them.
            ("GIF bytes named .png", "/falsch.png", "image/png", gif(), 4000),
            ("PNG bytes named .jpg", "/falsch.jpg", "image/jpeg", png(), 4000),
            ("no known extension", "/bild.tiff", "image/tiff", png(), 4000),
        ]
        good = self.server.serve("/gut.png", "image/png", png())
        for label, path, kind, data, code in cases:
            with self.subTest(label):
                url = self.server.serve(path, kind, data)
                self.assert_error(self.post(self.xhtml_request([good, url])), code)

    def test_every_image_that_cannot_be_handed_out_is_logged(self):
        # An address longer than the command's text room (2048 bytes) cannot
        # be handed out with its image: each such image fails on its own.
        folder = "/" + "a" * 2100
        long_urls = [self.server.serve("%s/lang%d.png" % (folder, i), "image/png", png()) for i in range(2)]
        tessera = self.session.tessera
        before = len(tessera.log_lines())
        self.assert_error(self.post(self.xhtml_request(long_urls)), 1000)
        failures = [line for line in tessera.log_lines()[before:] if line.endswith(": XmlDSigGetImageObject returns false")]
        self.assertEqual(len(failures), 2, failures)

    # -- XSLT loading a document: the signature manifest -------------------
    def oracle(self, signature, source="", urls=None):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "signature.xml")
            with open(path, "w", encoding="utf-8") as f:
                f.write(signature)
            options = os.path.join(tmp, "options.json")
            with open(options, "w", encoding="utf-8") as f:
                json.dump({"source": source, "urls": urls or {}}, f)
            result = subprocess.run(["/usr/bin/python3", ORACLE, path, options], capture_output=True, text=True,
                                    timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            return {k: (base64.b64decode(v) if isinstance(v, str) else {i: base64.b64decode(c) for i, c in v.items()})
                    for k, v in json.loads(result.stdout).items()}

    def assert_signature_value(self, signature, signed_info):
        """openssl verifies the SignatureValue over SignedInfo's canonical form
        with the card certificate's key."""
        root = ET.fromstring(signature)
        method = root.find("dsig:SignedInfo/dsig:SignatureMethod", NS).get("Algorithm")
        digest = {"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256": "-sha256",
                  "http://www.w3.org/2000/09/xmldsig#rsa-sha1": "-sha1"}[method]
        with tempfile.TemporaryDirectory() as tmp:
            files = {"pub.pem": openssl("x509", "-inform", "DER", "-noout", "-pubkey", data=card_certificate()),
                     "value.bin": base64.b64decode(root.find("dsig:SignatureValue", NS).text),
                     "signedinfo.xml": signed_info}
            for name, data in files.items():
                with open(os.path.join(tmp, name), "wb") as f:
                    f.write(data)
            result = subprocess.run(["openssl", "dgst", digest, "-verify", os.path.join(tmp, "pub.pem"),
                                     "-signature", os.path.join(tmp, "value.bin"),
                                     os.path.join(tmp, "signedinfo.xml")], capture_output=True, text=True,
                                    timeout=60)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def run_manifest_case(self, lookup_url, lookup, supplements=""):
        source = "<antrag><betrag>42</betrag></antrag>"
        stylesheet = ("<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
                      "<xsl:output method='text'/><xsl:template match='/'>Betrag <xsl:value-of "
                      "select='/antrag/betrag'/> zum Kurs <xsl:value-of select=\"document('" + lookup_url +
                      "')/kurs\"/></xsl:template></xsl:stylesheet>")
        response = self.post(request(data_object_info(
            "detached", "<sl:DataObject Reference='formdata:antrag'/>", "text/plain",
            transforms(transform(XSLT, stylesheet)), supplements)), {"antrag": source})
        code, text = error_of(response.encode("utf-8"))
        self.assertIsNone(code, text)
        signature = signature_of(response)
        root = ET.fromstring(signature)

        manifest = root.find("dsig:Object/dsig:Manifest", NS)
        self.assertIsNotNone(manifest, response)
        self.assertEqual(manifest.get("Id"), "manifest-1-1")
        entries = manifest.findall("dsig:Reference", NS)
        self.assertEqual([e.get("URI") for e in entries], [lookup_url])
        self.assertEqual(entries[0].find("dsig:DigestValue", NS).text, b64(hashlib.sha256(lookup).digest()))

        with tempfile.TemporaryDirectory() as tmp:
            files = {"source.xml": source.encode("utf-8"), "lookup.xml": lookup}
            for name, data in files.items():
                with open(os.path.join(tmp, name), "wb") as f:
                    f.write(data)
            seen = self.oracle(signature, os.path.join(tmp, "source.xml"),
                               {lookup_url: os.path.join(tmp, "lookup.xml")})
        self.assertEqual(seen["xslt"], b"Betrag 42 zum Kurs 1.08")
        self.assert_signature_value(signature, seen["signed_info"])
        references = root.findall("dsig:SignedInfo/dsig:Reference", NS)
        self.assertEqual([r.get("Id") for r in references],
                         ["reference-1-1", "etsi-data-reference-1-1", "manifest-reference-1-1"])
        self.assertTrue(references[2].get("Type").endswith("#SignatureManifest"), references[2].get("Type"))
        expected = [seen["xslt"], seen["ids"]["etsi-signedproperties-1-1"], seen["ids"]["manifest-1-1"]]
        for reference, data in zip(references, expected):
            self.assertEqual(reference.find("dsig:DigestMethod", NS).get("Algorithm"), SHA256)
            self.assertEqual(reference.find("dsig:DigestValue", NS).text, b64(hashlib.sha256(data).digest()),
                             reference.get("Id"))

    def test_stylesheet_loading_a_document_makes_a_manifest(self):
        lookup = b"<kurs>1.08</kurs>"
        url = self.server.serve("/kurs.xml", "application/xml", lookup)
        self.server.gets.clear()
        self.run_manifest_case(url, lookup)
        self.assertEqual(self.server.gets, ["/kurs.xml"])

    def test_stylesheet_document_from_a_supplement(self):
        lookup = b"<kurs>1.08</kurs>"
        url = self.server.serve("/kurs-geliefert.xml", "application/xml", b"<kurs>9.99</kurs>")
        self.server.gets.clear()
        self.run_manifest_case(url, lookup, supplement(url, "<sl:Base64Content>" + b64(lookup) +
                                                       "</sl:Base64Content>", "application/xml"))
        self.assertEqual(self.server.gets, [])

    # -- errors ----------------------------------------------------------------
    def test_errors_and_serving_on(self):
        closed = "http://127.0.0.1:9/umgebung.xml"
        good = request(data_object_info("enveloping", BASE64_OBJECT))
        cases = [
            ("environment that cannot be loaded", request(data_object_info("enveloping", BASE64_OBJECT) + environment(
                "<sl:LocRefContent>" + closed + "</sl:LocRefContent>", "/a", 0)), 4100),
            ("environment that is no XML", request(data_object_info("enveloping", BASE64_OBJECT) + environment(
                "<sl:Base64Content>" + b64(b"kein <xml") + "</sl:Base64Content>", "/a", 0)), 4101),
            # Given by its Reference alone, the environment is loaded from there:
            # never a signature that stands outside the document the request named.
            ("environment by reference that cannot be loaded", request(
                data_object_info("enveloping", BASE64_OBJECT) + environment("", "/a", 0).replace(
                    "<sl:SignatureEnvironment>", "<sl:SignatureEnvironment Reference='" + closed + "'>")), 4100),
            ("environment by reference answering 404", request(
                data_object_info("enveloping", BASE64_OBJECT) + environment("", "/a", 0).replace(
                    "<sl:SignatureEnvironment>",
                    "<sl:SignatureEnvironment Reference='" + self.server.url("/keine-umgebung.xml") + "'>")), 4100),
            ("cut off", good[:len(good) // 2], 3000),
            ("no root element", "<?xml version='1.0'?><!-- leer -->", 3000),
            # The first reading takes only the root; the schema stage refuses it.
            ("end tag of another name", good.replace("</sl:KeyboxIdentifier>", "</sl:Keybox>"), 3002),
            ("not the schema's", good.replace(" Structure='enveloping'", ""), 3002),
            ("unknown Structure", good.replace("enveloping", "umhuellend"), 3002),
        ]
        for label, xml, expected in cases:
            with self.subTest(label):
                self.session.clear_trace()
                status, _, body = self.session.tessera.post("/http-security-layer-request", {"XMLRequest": xml},
                                                            timeout=120)
                self.assertEqual(status, 200)
                code, text = error_of(body)
                self.assertEqual(code, expected, text)
                self.assertNotIn("SignatureValue", text)
                self.assertIsNone(self.session.tessera.process.poll())
                if expected >= 4000:
                    self.assert_module_released()
        self.assert_signed(self.post(good))


if __name__ == "__main__":
    unittest.main()
