"""End-to-end XML signatures: CreateXMLSignatureRequests posted to the real
tessera, the secure viewer answered by the preloaded dialog driver (Sign, or
closed and the cancel question answered Yes), the card signing with the
virtual card. Each signature is taken out of its response element and checked
by xmlsec1 against the test CA (--url-map for form data, --id-attr for the
environment's Ids). Errors: unknown key box 4000, an unresolvable reference
4003, a SignatureLocation that selects nothing 4102, a cancelled viewer 6001
with an empty response, a card that refuses to sign. After each request the
card module is finalised. LOCK test (fixed ports)."""

import base64
import http.server
import os
import threading
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tessera_harness import VENDOR_KEY  # noqa: E402
from test_card_requests import CardSession, SL11, SL12, error_of, start_own_tessera  # noqa: E402
from xmlsig_e2e import (ALLOW_XML_SIGNATURE_CHAIN, BASE64_OBJECT, DSIG, SIGN, XML_OBJECT,  # noqa: E402
                        SigningProgram, data_object_info, request, signature_of, xmlsec_verify)


class XmlSignatures(SigningProgram, unittest.TestCase):
    def setUp(self):
        self.session.use_profile("starcos-3.4")

    def test_enveloping_content_on_card_profiles(self):
        cases = [
            ("base64, rsa", "starcos-3.4", BASE64_OBJECT, SL12, SL12),
            ("xml, rsa, 1.1", "starcos-3.4", XML_OBJECT, SL11, SL11),
            ("xml, p256", "cardos-5.3", XML_OBJECT, SL12, SL12),
            ("base64, p384", "starcos-3.4plus", BASE64_OBJECT, SL12, SL12),
            ("base64, rsa, acos", "acos-emv-a03", BASE64_OBJECT, SL11, SL11),
            ("base64, rsa, starcos 3.1", "starcos-3.1", BASE64_OBJECT, SL12, SL12),
        ]
        for label, profile, data_object, ns, response_ns in cases:
            with self.subTest(label):
                self.session.use_profile(profile)
                response = self.post(request(data_object_info("enveloping", data_object), ns))
                self.assert_signed(response, response_ns)
                # XAdES 1.3.2 unless configured otherwise.
                self.assertIn("<etsi:QualifyingProperties xmlns:etsi=\"http://uri.etsi.org/01903/v1.3.2#\"",
                              response)

    def test_detached_form_data(self):
        response = self.post(request(data_object_info("detached", "<sl:DataObject Reference='formdata:feld'/>")),
                             {"feld": "Formulardaten"})
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "feld")
            with open(path, "w") as f:
                f.write("Formulardaten")
            self.assert_signed(response, extra=("--url-map:formdata:feld", path))

    def test_detached_http_from_a_loopback_server(self):
        content = "Daten vom Server\n".encode("utf-8")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", str(len(content)))
                self.end_headers()
                self.wfile.write(content)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            url = "http://127.0.0.1:%d/daten.txt" % server.server_address[1]
            response = self.post(request(data_object_info("detached", "<sl:DataObject Reference='" + url + "'/>")))
        finally:
            server.shutdown()
            server.server_close()
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "daten.txt")
            with open(path, "wb") as f:
                f.write(content)
            self.assert_signed(response, extra=("--url-map:" + url, path))

    def test_environment_with_enveloped_signature(self):
        transforms = ("<dsig:Transforms xmlns:dsig='" + DSIG + "'><dsig:Transform Algorithm='" + DSIG +
                      "enveloped-signature'/></dsig:Transforms>")
        # The Id of the signature value also stands in a comment and in text
        # before the location; the value must go into the element only.
        environment = ("<e:Doc xmlns:e='urn:e' Id='doc'><!-- signaturevalue-1-1 -->"
                       "<e:a>Id=\"signaturevalue-1-1\"</e:a></e:Doc>")
        body = (data_object_info("detached", "<sl:DataObject Reference=\"#xpointer(id('doc'))\"/>",
                                 "application/xml", transforms) +
                "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent>" + environment +
                "</sl:XMLContent></sl:SignatureEnvironment><sl:SignatureLocation xmlns:e='urn:e' Index='2'>"
                "/e:Doc</sl:SignatureLocation></sl:SignatureInfo>")
        response = self.post(request(body))
        self.assertIn("<!-- signaturevalue-1-1 -->", response)
        self.assertIn("<e:a>Id=\"signaturevalue-1-1\"</e:a><dsig:Signature", response)
        start = response.find("<e:Doc")
        end = response.find("</e:Doc>") + len("</e:Doc>")
        ok, out = xmlsec_verify(response[start:end], ("--id-attr:Id", "urn:e:Doc"))
        self.assertTrue(ok, out + "\n" + response)

    def test_errors(self):
        cases = [
            ("unknown key box", request(data_object_info("enveloping", BASE64_OBJECT), keybox="Irgendwas"), 4000),
            ("unresolvable reference",
             request(data_object_info("detached", "<sl:DataObject Reference='formdata:fehlt'/>")), 4003),
            ("location selects nothing",
             request(data_object_info("enveloping", BASE64_OBJECT) +
                     "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><a/></sl:XMLContent>"
                     "</sl:SignatureEnvironment><sl:SignatureLocation Index='0'>/b</sl:SignatureLocation>"
                     "</sl:SignatureInfo>"), 4102),
            ("hostile location", request(data_object_info("enveloping", BASE64_OBJECT) +
                                         "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><a/>"
                                         "</sl:XMLContent></sl:SignatureEnvironment><sl:SignatureLocation "
                                         "Index='0'>document('http://127.0.0.1:1/x')//a | /a[</sl:SignatureLocation>"
                                         "</sl:SignatureInfo>"), 4102),
        ]
        for label, xml, expected in cases:
            with self.subTest(label):
                code, text = error_of(self.post(xml).encode("utf-8"))
                self.assertEqual(code, expected, text)

    def test_xhtml_display_format_checked_in_12_only(self):
        good = ("<html xmlns='http://www.w3.org/1999/xhtml'><head><title>t</title></head>"
                "<body><p class='a'>Hallo</p><table><tr><td>1</td></tr></table></body></html>")
        bad = ("<html xmlns='http://www.w3.org/1999/xhtml'><head><title>t</title></head>"
               "<body><p onclick='x()'>Hallo</p><script>x()</script></body></html>")

        def xhtml(text, ns):
            encoded = base64.b64encode(text.encode("utf-8")).decode("ascii")
            return request(data_object_info("enveloping", "<sl:DataObject><sl:Base64Content>" + encoded +
                                            "</sl:Base64Content></sl:DataObject>", mime="application/xhtml+xml"),
                           ns=ns)

        code, text = error_of(self.post(xhtml(bad, SL12)).encode("utf-8"))
        self.assertEqual(code, 5004, text)
        self.assert_signed(self.post(xhtml(good, SL12)))
        self.assert_signed(self.post(xhtml(bad, SL11)), response_ns=SL11)

    def test_truncated_request_then_a_good_one(self):
        whole = request(data_object_info("enveloping", BASE64_OBJECT))
        self.session.clear_trace()
        status, _, body = self.session.tessera.post("/http-security-layer-request",
                                                    {"XMLRequest": whole[:len(whole) // 2]}, timeout=120)
        self.assertEqual(status, 200)
        code, text = error_of(body)
        self.assertIsNotNone(code, text)
        self.assert_signed(self.post(whole))


class XmlSignatureEtsi111(unittest.TestCase):
    """The setting UseEtsi111 asks for XAdES 1.1.1: its SignedProperties are
    signed through the XPath filter, the SignatureValue carries no Id."""

    def test_xades_111_by_setting(self):
        session = CardSession(dialogs=[dict(SIGN, repeat=True)], machine_values={VENDOR_KEY: {"UseEtsi111": 1}})
        session.tessera.place_config("Commandchain.xml", ALLOW_XML_SIGNATURE_CHAIN)
        start_own_tessera(session.tessera)
        try:
            status, _, body = session.tessera.post(
                "/http-security-layer-request",
                {"XMLRequest": request(data_object_info("enveloping", XML_OBJECT))}, timeout=120)
            self.assertEqual(status, 200)
            response = body.decode("utf-8")
            self.assertIn("<etsi:QualifyingProperties xmlns:etsi=\"http://uri.etsi.org/01903/v1.1.1#\"", response)
            self.assertRegex(response, r"<dsig:SignatureValue>[A-Za-z0-9+/=]{40,}</dsig:SignatureValue>")
            ok, out = xmlsec_verify(signature_of(response))
            self.assertTrue(ok, out + "\n" + response)
            self.assertEqual(session.tessera.dialog_errors(), [])
        finally:
            session.tessera.cleanup()


class XmlSignatureCancelled(unittest.TestCase):
    """The viewer closed and the question answered Yes: 6001, nothing signed.
    A card that fails to sign shows its error box; closing then cancels."""

    def run_with(self, profile, dialogs):
        session = CardSession(dialogs=dialogs)
        session.use_profile(profile)
        session.tessera.place_config("Commandchain.xml", ALLOW_XML_SIGNATURE_CHAIN)
        start_own_tessera(session.tessera)
        try:
            status, _, body = session.tessera.post(
                "/http-security-layer-request",
                {"XMLRequest": request(data_object_info("enveloping", BASE64_OBJECT))}, timeout=120)
            self.assertEqual(status, 200)
            code, text = error_of(body)
            self.assertEqual(code, 6001, text)
            self.assertNotIn("SignatureValue", text)
            self.assertEqual(session.tessera.dialog_errors(), [])
            return session.tessera.dialogs()
        finally:
            session.tessera.cleanup()

    def test_cancel(self):
        dialogs = self.run_with("starcos-3.4", [
            {"class": "SecureViewer", "wait_loaded": 5032, "answer": "cancel", "note": "secure viewer"}])
        self.assertEqual(len(dialogs), 1)

    def test_card_sign_failure_then_cancel(self):
        dialogs = self.run_with("sign-error", [
            {"class": "SecureViewer", "wait_loaded": 5032, "press": [5010], "answer": "cancel",
             "note": "secure viewer"},
            {"title": "Fehler", "answer": "ok", "note": "sign error box"}])
        self.assertEqual(len(dialogs), 2)


if __name__ == "__main__":
    unittest.main()
