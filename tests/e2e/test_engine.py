"""End-to-end cases of the Security Layer engine against the real tessera:
form posts and GET queries answered through the processing loop, error
documents, the RedirectURL and multipart forms. Uses the shared harness; the
fixed ports make this a LOCK test."""

import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_card_requests import shipped_command_chain  # noqa: E402
from tessera_harness import Tessera  # noqa: E402

SL12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
SL11 = "http://www.buergerkarte.at/namespaces/securitylayer/20020831#"
SL10 = "http://www.buergerkarte.at/namespaces/securitylayer/20020225#"
DECL = "<?xml version='1.0' encoding='UTF-8'?>"
PATH = "/http-security-layer-request"
NULL_RESPONSE = DECL + "<sl:NullOperationResponse xmlns:sl='" + SL12 + "' />"


def request(element, namespace=SL12):
    return DECL + "<sl:" + element + " xmlns:sl='" + namespace + "'/>"


def error_code(body):
    text = body.decode("utf-8")
    start = text.find("<sl:ErrorCode>")
    if start < 0 or "ErrorResponse" not in text:
        return None
    return int(text[start + 14:text.find("</sl:ErrorCode>")])


# The shipped command chain with one rule in front: InfoboxAvailable requests
# of the local page run without a question (the shipped rules ask first).
ENGINE_COMMAND_CHAIN = shipped_command_chain().replace(
    "<Commandchain>",
    "<Commandchain>\n  <entry order=\"-1\" class=\"anonym\" identification=\".*\" "
    "request=\"^InfoboxAvailableRequest$\" action=\"allow\" interaction=\"none\"/>", 1)


class EngineEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tessera = Tessera(dialogs=[])  # any dialog fails the test
        cls.tessera.place_config("Commandchain.xml", ENGINE_COMMAND_CHAIN)
        try:
            cls.tessera.start(wait=True, timeout=120)
        except Exception:
            cls.tessera.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        errors = cls.tessera.dialog_errors()
        cls.tessera.cleanup()
        if errors:
            raise AssertionError("dialog driver: " + "; ".join(errors))

    def post(self, form, **kwargs):
        return self.tessera.post(PATH, form, **kwargs)

    def test_null_operation_post_and_get(self):
        status, headers, body = self.post({"XMLRequest": request("NullOperationRequest")})
        self.assertEqual(status, 200)
        self.assertEqual(body.decode("utf-8"), NULL_RESPONSE)
        self.assertEqual(headers.get("Content-Type"), "text/xml;charset=utf-8")
        self.assertEqual(headers.get("Server"), "citizen-card-environment/1.2 calyxSecurityLayer/1.6.0")
        query = urllib.parse.urlencode({"XMLRequest": request("NullOperationRequest")})
        status, _, body = self.tessera.get(PATH + "?" + query)
        self.assertEqual(status, 200)
        self.assertEqual(body.decode("utf-8"), NULL_RESPONSE)
        status, _, body = self.tessera.post("/https-security-layer-request",
                                            {"XMLRequest": request("NullOperationRequest")}, https=True)
        self.assertEqual(status, 200)
        self.assertEqual(body.decode("utf-8"), NULL_RESPONSE)

    def multipart(self, form, https=False):
        boundary = "----simple7"
        parts = "".join("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
                        value + "\r\n" for name, value in form.items())
        body = (parts + "--" + boundary + "--\r\n").encode("utf-8")
        return self.tessera.request("POST", PATH.replace("http-", "https-") if https else PATH, body=body,
                                    headers={"Content-Type": "multipart/form-data; boundary=" + boundary},
                                    https=https)

    def test_simple_requests_in_both_versions_and_every_transport(self):
        # (request element, version namespace, answer element, answer namespace or None)
        rows = [
            ("NullOperationRequest", SL12, "NullOperationResponse", SL12),
            ("NullOperationRequest", SL11, "NullOperationResponse", SL11),
            ("GetPropertiesRequest", SL12, "GetPropertiesResponse", None),
            ("GetPropertiesRequest", SL11, "GetPropertiesResponse", None),
            ("InfoboxAvailableRequest", SL12, "InfoboxAvailableResponse", SL12),
            ("InfoboxAvailableRequest", SL11, "InfoboxAvailableResponse", SL10),
        ]
        transports = {
            "http urlencoded": lambda form: self.post(form),
            "https urlencoded": lambda form: self.tessera.post("/https-security-layer-request", form, https=True),
            "http multipart": lambda form: self.multipart(form),
            "https multipart": lambda form: self.multipart(form, https=True),
            "http get": lambda form: self.tessera.get(PATH + "?" + urllib.parse.urlencode(form)),
        }
        for element, namespace, answer, answer_namespace in rows:
            for name, send in transports.items():
                with self.subTest(element=element, namespace=namespace, transport=name):
                    status, _, body = send({"XMLRequest": request(element, namespace)})
                    self.assertEqual(status, 200)
                    text = body.decode("utf-8")
                    self.assertIsNone(error_code(body), text)
                    if answer_namespace is None:
                        self.assertIn("<" + answer + ">", text)
                    else:
                        self.assertRegex(text, "<(\\w+:)?" + answer + "[ >/]")
                        self.assertIn("'" + answer_namespace + "'", text.replace('"', "'"))

    def test_error_documents(self):
        cases = [
            ({"DataURL": "x"}, 3000),
            ({"XMLRequest": request("VerifyXMLSignatureRequest")}, 4011),
            ({"XMLRequest": "not xml at all"}, 3000),
            ({"XMLRequest": request("NullOperationRequest", "urn:unknown")}, 3002),
            ({"XMLRequest": request("NullOperationRequest"), "RedirectURL": "javascript:alert(1)"}, 2003),
            ({"XMLRequest": request("NullOperationRequest"), "RedirectURL": "http://a/\r\nSet-Cookie: x=1"}, 2003),
        ]
        for form, code in cases:
            with self.subTest(form=form):
                status, _, body = self.post(form)
                self.assertEqual(status, 200)
                self.assertEqual(error_code(body), code, body)

    def test_unknown_encoding(self):
        status, _, body = self.tessera.request("POST", PATH, body=b"{}", headers={"Content-Type": "application/json"})
        self.assertEqual(status, 200)
        self.assertEqual(error_code(body), 2005)

    def test_redirect_answers_browser_first(self):
        status, headers, body = self.post({"XMLRequest": request("NullOperationRequest"),
                                           "RedirectURL": "https://app.example/done?x=1"})
        self.assertEqual(status, 302)
        self.assertEqual(headers.get("Location"), "https://app.example/done?x=1")
        self.assertEqual(headers.get("Access-Control-Allow-Origin"), "*")
        self.assertEqual(headers.get("CalyxClient"), "1.3.2.11")
        self.assertEqual(headers.get("Server"), "citizen-card-environment/1.2 calyxSecurityLayer/1.6.0")
        self.assertEqual(body, b"")

    def test_properties_of_version_11_have_no_namespace(self):
        status, _, body = self.post({"XMLRequest": request("GetPropertiesRequest", SL11)})
        self.assertEqual(status, 200)
        text = body.decode("utf-8")
        self.assertTrue(text.startswith(DECL + "<GetPropertiesResponse><ViewerMediaType>text/plain"), text)
        self.assertIn("<ProtocolVersion>1.2</ProtocolVersion></GetPropertiesResponse>", text)

    def test_multipart_with_quoted_boundary(self):
        boundary = "----engine42"
        body = ("--" + boundary + "\r\nContent-Disposition: form-data; name=\"XMLRequest\"\r\n"
                "Content-Type: text/xml; charset=UTF-8\r\n\r\n" + request("NullOperationRequest") +
                "\r\n--" + boundary + "--\r\n").encode("utf-8")
        status, _, answer = self.tessera.request(
            "POST", PATH, body=body,
            headers={"Content-Type": "multipart/form-data; boundary=\"" + boundary + "\""})
        self.assertEqual(status, 200)
        self.assertEqual(answer.decode("utf-8"), NULL_RESPONSE)


if __name__ == "__main__":
    unittest.main()
