"""Shared pieces of the end-to-end XML signature tests: request builders, the
signature taken out of a response, the xmlsec1 oracle, the command chain that
lets CreateXMLSignatureRequests run, and the viewer step of the dialog driver
that presses Sign."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tessera_harness import build_dir  # noqa: E402
from test_card_requests import SL12, CardSession, error_of, shipped_command_chain, start_own_tessera  # noqa: E402

DSIG = "http://www.w3.org/2000/09/xmldsig#"
CA_PEM = os.path.join(build_dir(), "data", "virtualcard", "certs", "ca.pem")

ALLOW_XML_SIGNATURE_CHAIN = shipped_command_chain().replace(
    "<Commandchain>",
    "<Commandchain>\n  <entry order=\"-1\" class=\"anonym\" identification=\".*\" "
    "request=\"^CreateXMLSignatureRequest$\" action=\"allow\" interaction=\"none\"/>", 1)

SIGN = {"class": "SecureViewer", "wait_loaded": 5032, "read": [5032], "answer": 5010, "note": "secure viewer"}


def request(body, ns=SL12, keybox="SecureSignatureKeypair"):
    return ("<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest xmlns:sl='" + ns + "'>"
            "<sl:KeyboxIdentifier>" + keybox + "</sl:KeyboxIdentifier>" + body +
            "</sl:CreateXMLSignatureRequest>")


def data_object_info(structure, data_object, mime="text/plain", transforms="", supplements=""):
    return ("<sl:DataObjectInfo Structure='" + structure + "'>" + data_object + "<sl:TransformsInfo>" + transforms +
            "<sl:FinalDataMetaInfo><sl:MimeType>" + mime + "</sl:MimeType></sl:FinalDataMetaInfo>"
            "</sl:TransformsInfo>" + supplements + "</sl:DataObjectInfo>")


BASE64_OBJECT = "<sl:DataObject><sl:Base64Content>SGFsbG8gV2VsdCEK</sl:Base64Content></sl:DataObject>"
XML_OBJECT = "<sl:DataObject><sl:XMLContent><doc xmlns='urn:t'>Grüße</doc></sl:XMLContent></sl:DataObject>"


def signature_of(response):
    """The dsig:Signature element (with what it holds) taken out of the response."""
    start = response.find("<dsig:Signature ")
    end = response.rfind("</dsig:Signature>")
    return response[start:end + len("</dsig:Signature>")] if start >= 0 and end >= 0 else ""


def xmlsec_verify(document, extra=()):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "signed.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(document)
        result = subprocess.run(["xmlsec1", "--verify", "--trusted-pem", CA_PEM, "--enabled-reference-uris",
                                 "empty,same-doc,local,remote", *extra, path],
                                capture_output=True, text=True, timeout=60)
        return result.returncode == 0, result.stderr


class SigningSession:
    """Methods for a unittest.TestCase whose class holds `session` (a
    CardSession with a running tessera): post a request, wait for the card
    module's release, check a signed response with xmlsec1."""

    def post(self, xml, extra_form=None, headers=None):
        self.session.clear_trace()
        form = {"XMLRequest": xml}
        form.update(extra_form or {})
        status, _, body = self.session.tessera.post("/http-security-layer-request", form, headers=headers,
                                                    timeout=120)
        self.assertEqual(status, 200)
        self.assert_module_released()
        return body.decode("utf-8")

    def assert_module_released(self):
        calls = self.session.calls_once_finalized()
        self.assertEqual(calls[-1:], ["C_Finalize"], calls)
        self.assertEqual(calls.count("C_OpenSession"), calls.count("C_CloseSession"), calls)

    def assert_signed(self, response, response_ns=SL12, extra=()):
        code, text = error_of(response.encode("utf-8"))
        self.assertIsNone(code, text)
        self.assertIn("<sl:CreateXMLSignatureResponse xmlns:sl=\"" + response_ns + "\">", response)
        self.assertRegex(response, r"<dsig:SignatureValue Id=\"signaturevalue-1-1\">[A-Za-z0-9+/=]{40,}"
                                   r"</dsig:SignatureValue>")
        ok, out = xmlsec_verify(signature_of(response), extra)
        self.assertTrue(ok, out + "\n" + response)

    def assert_error(self, response, expected):
        code, text = error_of(response.encode("utf-8"))
        self.assertEqual(code, expected, text)


class SigningProgram(SigningSession):
    """SigningSession for a test class that starts a tessera of its own in
    which XML signature requests run and the viewer's Sign is pressed."""

    @classmethod
    def setUpClass(cls):
        cls.session = CardSession(dialogs=[dict(SIGN, repeat=True)])
        cls.session.tessera.place_config("Commandchain.xml", ALLOW_XML_SIGNATURE_CHAIN)
        start_own_tessera(cls.session.tessera)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()
