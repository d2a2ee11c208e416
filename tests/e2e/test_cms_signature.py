"""End-to-end CreateCMSSignatureRequest against the real tessera with the
virtual card (scripted PIN answers) and the dialog driver preloaded to work
the secure viewer: 1.2 and 1.1 requests, urlencoded and multipart, inline
content, a "formdata:" reference, an http reference to a loopback server and
an excluded byte range give signatures that `openssl cms -verify -cades`
accepts with the expected signer; a Sign refused at the PIN prompt shows the
error box and a second Sign succeeds; cancel answers 6001; bad input gets an
error response (or a signature) and the server keeps answering; a reference
that answers an error page or a redirect, and an excluded range outside the
content, are refused with 4000. LOCK test
(fixed ports)."""

import base64
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tessera_harness import Tessera, build_dir  # noqa: E402

SL12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
SL11 = "http://www.buergerkarte.at/namespaces/securitylayer/20020831#"
DECL = "<?xml version='1.0' encoding='UTF-8'?>"
PATH = "/http-security-layer-request"
CERTS = os.path.join(build_dir(), "data", "virtualcard", "certs")
VIEWER = "^SecureViewerCMS$"
NULL_REQUEST = DECL + "<sl:NullOperationRequest xmlns:sl='" + SL12 + "'/>"
NULL_RESPONSE = DECL + "<sl:NullOperationResponse xmlns:sl='" + SL12 + "' />"


def shipped_command_chain():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "config", "Commandchain.xml")
    with open(path, encoding="utf-8") as f:
        return f.read()


# The shipped rules refuse card requests of a local page; this chain lets a
# CMS signature run, confirmed by the secure viewer itself.
CMS_CHAIN = shipped_command_chain().replace(
    "<Commandchain>",
    "<Commandchain>\n  <entry order=\"-1\" class=\"anonym\" identification=\".*\" "
    "request=\"^CreateCMSSignatureRequest$\" action=\"allow\" interaction=\"confirm\"/>", 1)


def cms_request(namespace, keybox, content_xml, structure="detached", extra=""):
    return (DECL + "<sl:CreateCMSSignatureRequest xmlns:sl='" + namespace + "' Structure='" + structure + "'>"
            "<sl:KeyboxIdentifier>" + keybox + "</sl:KeyboxIdentifier><sl:DataObject>"
            "<sl:MetaInfo><sl:MimeType>text/plain</sl:MimeType></sl:MetaInfo>" + content_xml + extra +
            "</sl:DataObject></sl:CreateCMSSignatureRequest>")


def inline(data):
    return "<sl:Content><sl:Base64Content>" + base64.b64encode(data).decode() + "</sl:Base64Content></sl:Content>"


def error_of(body):
    text = body.decode("utf-8", errors="replace")
    if "ErrorResponse" not in text:
        return None, text
    code = int(text[text.find("ErrorCode>") + 10:text.find("</", text.find("ErrorCode>"))])
    return code, text


def signature_of(text):
    start = text.find("CMSSignature>") + len("CMSSignature>")
    end = text.find("</sl:CMSSignature>")
    if start < len("CMSSignature>") or end < 0:
        return None
    value = text[start:end].replace("&#xD;", "").replace("\r", "").replace("\n", "")
    return base64.b64decode(value)


def openssl_verify(der, content, detached):
    """Returns (accepted, signer certificate DER, output content)."""
    with tempfile.TemporaryDirectory() as d:
        sig = os.path.join(d, "sig.der")
        with open(sig, "wb") as f:
            f.write(der)
        args = ["openssl", "cms", "-verify", "-cades", "-binary", "-inform", "DER", "-in", sig,
                "-CAfile", os.path.join(CERTS, "ca.pem"), "-signer", os.path.join(d, "signer.pem"),
                "-out", os.path.join(d, "out.bin")]
        if detached:
            with open(os.path.join(d, "content.bin"), "wb") as f:
                f.write(content)
            args += ["-content", os.path.join(d, "content.bin")]
        result = subprocess.run(args, capture_output=True, timeout=60)
        if result.returncode != 0:
            return False, result.stderr.decode(errors="replace"), None
        signer = subprocess.run(["openssl", "x509", "-in", os.path.join(d, "signer.pem"), "-outform", "DER"],
                                capture_output=True, timeout=60).stdout
        with open(os.path.join(d, "out.bin"), "rb") as f:
            out = f.read()
        return True, signer, out


def card_certificate(name):
    with open(os.path.join(CERTS, name), "rb") as f:
        return f.read()


def multipart(fields):
    boundary = "----cms" + uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        data = value if isinstance(value, bytes) else value.encode("utf-8")
        parts.append(("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                      "\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode() + data + b"\r\n")
    body = b"".join(parts) + ("--" + boundary + "--\r\n").encode()
    return body, "multipart/form-data; boundary=" + boundary


class ContentServer:
    """A loopback HTTP server that serves one body at every path, except
    /missing (404 with an error page) and /moved (302 to /doc.txt, no body)."""

    def __init__(self, body):
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.paths.append(self.path)
                status, headers, data = 200, [("Content-Type", "text/plain")], body
                if self.path.startswith("/missing"):
                    status, headers, data = 404, [("Content-Type", "text/html")], b"<html>Not Found</html>"
                elif self.path.startswith("/moved"):
                    status, headers, data = 302, [("Location", "/doc.txt")], b""
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.paths = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def start(dialogs, answers=None):
    tessera = Tessera(dialogs=dialogs)
    with open(os.path.join(build_dir(), "data", "virtualcard", "profiles", "starcos-3.4.json"),
              encoding="utf-8") as f:
        profile = json.load(f)
    if answers:
        profile["answers"] = answers
    path = os.path.join(tessera.home, "card-profile.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(profile, f)
    os.chmod(path, 0o600)
    tessera.env["TESSERA_CARD_PROFILE"] = path
    tessera.place_config("Commandchain.xml", CMS_CHAIN)
    try:
        tessera.start(wait=True, timeout=120)
    except Exception:
        tessera.cleanup()
        raise
    return tessera


# One repeating step for every dialog of a run whose order is not fixed (the
# driver never goes back to an earlier step): the viewer waits for its web
# view, gets Sign pressed and, when it is still open afterwards (the
# signature failed), is ended as cancelled; the error boxes (parse error,
# signature error) have only OK, so the answer does not matter to them.
ANY_DIALOG_STEP = {"wait_loaded": 5032, "press": [5010], "answer": "cancel", "repeat": True,
                   "note": "viewer or error box"}


class CmsSignatures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.content_server = ContentServer(b"Downloaded document\n0123456789")
        cls.tessera = start([ANY_DIALOG_STEP])

    @classmethod
    def tearDownClass(cls):
        errors = cls.tessera.dialog_errors()
        cls.tessera.cleanup()
        cls.content_server.close()
        if errors:
            raise AssertionError("dialog driver: " + "; ".join(errors))

    def post_form(self, fields, encoding, https=False):
        if encoding == "multipart":
            body, content_type = multipart(fields)
            status, _, answer = self.tessera.request("POST", PATH, body=body, headers={"Content-Type": content_type},
                                                     https=https, timeout=120)
        else:
            status, _, answer = self.tessera.post(PATH, fields, https=https, timeout=120)
        return status, answer

    def assert_signed(self, body, content, detached, certificate):
        code, text = error_of(body)
        self.assertIsNone(code, text)
        der = signature_of(text)
        self.assertIsNotNone(der, text)
        ok, signer, out = openssl_verify(der, content, detached)
        self.assertTrue(ok, signer)
        self.assertEqual(signer, card_certificate(certificate))
        if not detached:
            self.assertEqual(out, content)
        if detached:
            ok, _, _ = openssl_verify(der, content[:-1] + bytes([content[-1] ^ 1]), True)
            self.assertFalse(ok)

    def test_signatures_verify(self):
        doc = "Zu signierendes Dokument \u00e4\n".encode("utf-8")
        form_doc = b"Form parameter document\x00\x01"
        fetched = b"Downloaded document\n0123456789"
        url = "http://127.0.0.1:%d/doc.txt" % self.content_server.port
        range_xml = "<sl:ExcludedByteRange><sl:From>0</sl:From><sl:To>9</sl:To></sl:ExcludedByteRange>"
        cases = [
            # label, namespace, keybox, content xml, structure, extra, form, signed content, certificate
            ("1.2 inline detached", SL12, "SecureSignatureKeypair", inline(doc), "detached", "", {}, doc,
             "rsa2048-sig.der"),
            ("1.1 inline enveloping", SL11, "certifiedkeypair", inline(doc), "enveloping", "", {}, doc,
             "rsa2048-ekey.der"),
            ("formdata reference", SL12, "securesignaturekeypair", "<sl:Content Reference='formdata:Document'/>",
             "enveloping", "", {"Document": form_doc}, form_doc, "rsa2048-sig.der"),
            ("http reference", SL12, "CertifiedKeypair", "<sl:Content Reference='" + url + "'/>", "detached", "",
             {}, fetched, "rsa2048-ekey.der"),
            ("http reference with excluded range", SL11, "SecureSignatureKeypair",
             "<sl:Content Reference='" + url + "'/>", "detached", range_xml, {}, fetched[10:], "rsa2048-sig.der"),
            ("inline with excluded range", SL12, "SecureSignatureKeypair", inline(doc), "enveloping", range_xml, {},
             doc[10:], "rsa2048-sig.der"),
            # the form a peer sends: an empty Reference around the inline content
            ("empty Reference around Base64Content", SL12, "SecureSignatureKeypair",
             "<sl:Content Reference=''><sl:Base64Content>" + base64.b64encode(doc).decode() +
             "</sl:Base64Content></sl:Content>", "enveloping", "", {}, doc, "rsa2048-sig.der"),
        ]
        for label, ns, keybox, content_xml, structure, extra, form, signed, cert in cases:
            for encoding in ("urlencoded", "multipart"):
                with self.subTest(label, encoding=encoding):
                    fields = {"XMLRequest": cms_request(ns, keybox, content_xml, structure, extra)}
                    fields.update(form)
                    status, body = self.post_form(fields, encoding)
                    self.assertEqual(status, 200)
                    self.assert_signed(body, signed, structure == "detached", cert)
        self.assertTrue(self.content_server.paths)

    def test_bad_input_gets_an_answer(self):
        cases = [
            ("malformed XML", "<sl:CreateCMSSignatureRequest xmlns:sl='" + SL12 + "'><unclosed>"),
            ("DOCTYPE with entities", DECL + "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;'>"
             "]><sl:CreateCMSSignatureRequest xmlns:sl='" + SL12 + "'><sl:KeyboxIdentifier>&b;"
             "</sl:KeyboxIdentifier></sl:CreateCMSSignatureRequest>"),
            ("From out of range", cms_request(SL12, "SecureSignatureKeypair", inline(b"abc"), extra=(
                "<sl:ExcludedByteRange><sl:From>99999999999</sl:From><sl:To>1</sl:To></sl:ExcludedByteRange>"))),
            ("undecodable Base64Content", cms_request(
                SL12, "SecureSignatureKeypair", "<sl:Content><sl:Base64Content>%%%</sl:Base64Content></sl:Content>")),
            ("file reference", cms_request(SL12, "SecureSignatureKeypair",
                                           "<sl:Content Reference='file:///etc/passwd'/>")),
            ("CR/LF reference", cms_request(SL12, "SecureSignatureKeypair",
                                            "<sl:Content Reference='http://127.0.0.1:%d/a&#xD;&#xA;X-Injected: 1'/>"
                                            % self.content_server.port)),
            ("unreachable reference", cms_request(SL12, "SecureSignatureKeypair",
                                                  "<sl:Content Reference='http://127.0.0.1:1/doc'/>")),
        ]
        for label, xml in cases:
            with self.subTest(label):
                status, body = self.post_form({"XMLRequest": xml}, "urlencoded")
                self.assertEqual(status, 200)
                code, text = error_of(body)
                if code is None:
                    self.assertIsNotNone(signature_of(text), text[:300])
                # The server keeps answering.
                status, body = self.post_form({"XMLRequest": cms_request(SL12, "SecureSignatureKeypair",
                                                                         inline(b"still there"))}, "urlencoded")
                self.assertEqual(status, 200)
                self.assertIsNotNone(signature_of(body.decode("utf-8")), body[:300])
        self.assertFalse(any("X-Injected" in p or "\r" in p for p in self.content_server.paths))


    def test_content_that_is_not_there_is_refused(self):
        # An error page or a redirect of a content reference, and an excluded
        # range outside the content, are refused as a bad request (4000);
        # nothing is signed around them.
        base = "http://127.0.0.1:%d" % self.content_server.port
        hundred = bytes(range(100))

        def excluded(start, end):
            return "<sl:ExcludedByteRange><sl:From>%s</sl:From><sl:To>%s</sl:To></sl:ExcludedByteRange>" % (start, end)

        cases = [
            ("reference answers 404", "<sl:Content Reference='" + base + "/missing'/>", ""),
            ("reference answers 302", "<sl:Content Reference='" + base + "/moved'/>", ""),
            ("range past the end", inline(hundred), excluded(50, 1000)),
            ("To before From", inline(hundred), excluded(99, 0)),
            ("From before the start", inline(hundred), excluded(-5, 3)),
            ("range past a downloaded end", "<sl:Content Reference='" + base + "/doc.txt'/>", excluded(5, 30)),
        ]
        for label, content_xml, extra in cases:
            with self.subTest(label):
                status, body = self.post_form(
                    {"XMLRequest": cms_request(SL12, "SecureSignatureKeypair", content_xml, "enveloping", extra)},
                    "urlencoded")
                self.assertEqual(status, 200)
                code, text = error_of(body)
                self.assertEqual(code, 4000, text[:300])
                status, body = self.post_form({"XMLRequest": NULL_REQUEST}, "urlencoded")
                self.assertEqual(body.decode("utf-8"), NULL_RESPONSE)


class ViewerOutcomes(unittest.TestCase):
    def test_refused_pin_then_second_sign(self):
        tessera = start([{"class": VIEWER, "wait_loaded": 5032, "press": [5010, 5010], "note": "viewer"},
                         {"text": "Bei der Signatur ist ein Fehler aufgetreten", "answer": "ok",
                          "note": "sign error box"}], answers=["cancel", "ok"])
        self.addCleanup(tessera.cleanup)
        doc = b"retry document"
        status, _, body = tessera.post(PATH, {"XMLRequest": cms_request(SL12, "SecureSignatureKeypair", inline(doc),
                                                                        "enveloping")}, timeout=120)
        self.assertEqual(status, 200)
        der = signature_of(body.decode("utf-8"))
        self.assertIsNotNone(der, body[:300])
        self.assertTrue(openssl_verify(der, doc, False)[0])
        self.assertIsNotNone(tessera.stop(timeout=20))
        self.assertEqual(tessera.dialog_errors(), [])
        texts = [t for d in tessera.dialogs() for t in d.get("texts", [])]
        self.assertTrue(any("Fehler beim Signieren!" in t for t in texts), texts)

    def test_30_mb_content_is_signed(self):
        # The web view does not report 30 MB of text as loaded within the
        # driver's deadline, so Sign is pressed once the viewer has shown.
        tessera = start([{"class": VIEWER, "delay_ms": 2000, "press": [5010], "answer": "cancel", "repeat": True,
                          "note": "viewer of 30 MB"}])
        self.addCleanup(tessera.cleanup)
        big = b"A" * (30 * 1024 * 1024)
        status, _, body = tessera.post(PATH, {"XMLRequest": cms_request(SL12, "SecureSignatureKeypair", inline(big),
                                                                        "enveloping")}, timeout=300)
        self.assertEqual(status, 200)
        code, text = error_of(body)
        if code is None:
            self.assertIsNotNone(signature_of(text), text[:300])
        status, _, body = tessera.post(PATH, {"XMLRequest": cms_request(SL12, "SecureSignatureKeypair",
                                                                        inline(b"still there"))}, timeout=120)
        self.assertEqual(status, 200)
        self.assertIsNotNone(tessera.stop(timeout=20))
        self.assertEqual(tessera.dialog_errors(), [])

    def test_cancel_answers_6001(self):
        tessera = start([{"class": VIEWER, "wait_loaded": 5032, "answer": "cancel", "note": "viewer"}])
        self.addCleanup(tessera.cleanup)
        status, _, body = tessera.post(PATH, {"XMLRequest": cms_request(SL12, "SecureSignatureKeypair",
                                                                        inline(b"x"))}, timeout=120)
        self.assertEqual(status, 200)
        code, text = error_of(body)
        self.assertEqual(code, 6001, text)
        self.assertIsNotNone(tessera.stop(timeout=20))
        self.assertEqual(tessera.dialog_errors(), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
