"""End-to-end cases of request validation and of the StylesheetURL against
the real tessera: requests of every validated kind posted as forms (invalid
ones answer 3002), and answers transformed by a stylesheet from a python3
http.server on loopback when the user's stylesheet.xml lists its URL, checked
against xsltproc. Fixed ports: a LOCK test."""

import http.server
import os
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from test_engine import ENGINE_COMMAND_CHAIN, error_code  # noqa: E402
from tessera_harness import Tessera, build_dir  # noqa: E402

# The valid Infobox rows reach their commands, which run without a question
# on the virtual card (kinds 12 and 13 are always answered 4000).
VALIDATION_COMMAND_CHAIN = ENGINE_COMMAND_CHAIN.replace(
    "<Commandchain>",
    "<Commandchain>\n  <entry order=\"-2\" class=\"anonym\" identification=\".*\" "
    "request=\"^Infobox(Create|Delete|Read|Update)Request$\" action=\"allow\" interaction=\"none\"/>", 1)

SL12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
SL11 = "http://www.buergerkarte.at/namespaces/securitylayer/20020831#"
EXT11 = "http://www.quillon.example/namespace/securitylayer/extension/1.1#"
DECL = "<?xml version='1.0' encoding='UTF-8'?>"
PATH = "/http-security-layer-request"


def request(root, content="", ns=SL12, attributes="", prefix="sl"):
    return (DECL + "<%s:%s xmlns:%s='%s'%s>%s</%s:%s>" %
            (prefix, root, prefix, ns, attributes, content, prefix, root))


KEY = "<sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>"
TRANSFORMS = ("<sl:TransformsInfo><sl:FinalDataMetaInfo><sl:MimeType>text/plain</sl:MimeType>"
              "</sl:FinalDataMetaInfo></sl:TransformsInfo>")
XMLSIG_OK = (KEY + "<sl:DataObjectInfo Structure='enveloping'><sl:DataObject><sl:XMLContent>Text"
             "</sl:XMLContent></sl:DataObject>" + TRANSFORMS + "</sl:DataObjectInfo>")
CMS_OBJECT = ("<sl:DataObject><sl:MetaInfo><sl:MimeType>text/plain</sl:MimeType></sl:MetaInfo>"
              "<sl:Content><sl:Base64Content>SGFsbG8=</sl:Base64Content></sl:Content></sl:DataObject>")

# (name, root, content, root attributes, expected code: None = answered)
CORE_ROWS = [
    # Valid signature requests reach their command, whose secure viewer the
    # driver cancels.
    ("1 valid", "CreateXMLSignatureRequest", XMLSIG_OK, "", 6001),
    ("1 DataObjectInfo first", "CreateXMLSignatureRequest",
     "<sl:DataObjectInfo Structure='enveloping'><sl:DataObject/>" + TRANSFORMS + "</sl:DataObjectInfo>" + KEY, "",
     3002),
    ("1 no DataObject", "CreateXMLSignatureRequest",
     KEY + "<sl:DataObjectInfo Structure='enveloping'>" + TRANSFORMS + "</sl:DataObjectInfo>", "", 3002),
    ("1 Structure x", "CreateXMLSignatureRequest",
     KEY + "<sl:DataObjectInfo Structure='x'><sl:DataObject/>" + TRANSFORMS + "</sl:DataObjectInfo>", "", 3002),
    ("1 Structure missing", "CreateXMLSignatureRequest",
     KEY + "<sl:DataObjectInfo><sl:DataObject/>" + TRANSFORMS + "</sl:DataObjectInfo>", "", 3002),
    ("1 bad Base64Content", "CreateXMLSignatureRequest",
     KEY + "<sl:DataObjectInfo Structure='detached'><sl:DataObject Reference='#a'><sl:Base64Content>SGFsbG8"
     "</sl:Base64Content></sl:DataObject>" + TRANSFORMS + "</sl:DataObjectInfo>", "", 3002),
    ("2 valid", "CreateCMSSignatureRequest", KEY + CMS_OBJECT, " Structure='detached'", 6001),
    ("2 no DataObject", "CreateCMSSignatureRequest", KEY, " Structure='detached'", 3002),
    ("2 unknown child", "CreateCMSSignatureRequest", KEY + CMS_OBJECT + "<sl:Extra/>", "", 3002),
    ("3 any content", "VerifyXMLSignatureRequest", "<any><thing/></any>", " x='1'", 4011),
    ("10 any content", "VerifyHashRequest", "text", "", 4011),
    ("11 empty", "InfoboxAvailableRequest", "", "", None),
    ("11 a child", "InfoboxAvailableRequest", "<sl:InfoboxIdentifier>x</sl:InfoboxIdentifier>", "", 3002),
    ("12 valid", "InfoboxCreateRequest",
     "<sl:InfoboxIdentifier>Foo</sl:InfoboxIdentifier><sl:InfoboxType>BinaryFile</sl:InfoboxType>"
     "<sl:Creator>c</sl:Creator><sl:Purpose>p</sl:Purpose>", "", 4000),
    ("12 no InfoboxIdentifier", "InfoboxCreateRequest",
     "<sl:InfoboxType>BinaryFile</sl:InfoboxType><sl:Creator>c</sl:Creator><sl:Purpose>p</sl:Purpose>", "", 3002),
    ("13 valid", "InfoboxDeleteRequest", "<sl:InfoboxIdentifier>Foo</sl:InfoboxIdentifier>", "", 4000),
    ("13 parameters first", "InfoboxDeleteRequest",
     "<sl:BoxSpecificParameters/><sl:InfoboxIdentifier>Foo</sl:InfoboxIdentifier>", "", 3002),
    ("14 valid", "InfoboxReadRequest",
     "<sl:InfoboxIdentifier>Foo</sl:InfoboxIdentifier><sl:BinaryFileParameters/>", "", 4011),
    ("14 parameters first", "InfoboxReadRequest",
     "<sl:BinaryFileParameters/><sl:InfoboxIdentifier>Foo</sl:InfoboxIdentifier>", "", 3002),
    ("15 valid", "InfoboxUpdateRequest",
     "<sl:InfoboxIdentifier>CardChannel</sl:InfoboxIdentifier><sl:BinaryFileParameters><sl:XMLContent>"
     "<Script xmlns='" + EXT11 + "'><CommandAPDU sequence='1' of='1'>00A4040000</CommandAPDU></Script>"
     "</sl:XMLContent></sl:BinaryFileParameters>", "", None),
    ("15 no InfoboxIdentifier", "InfoboxUpdateRequest",
     "<sl:BinaryFileParameters><sl:Base64Content>AA==</sl:Base64Content></sl:BinaryFileParameters>", "", 3002),
    ("0 unknown root", "FrobnicateRequest", "", "", 3002),
    ("duplicate attribute", "InfoboxAvailableRequest", "", " a='1' a='1'", 3002),
    ("18 not validated", "GetPropertiesRequest", "<sl:Unknown/>", "", None),
]


class RequestValidationEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # No row may ask the user; only the secure viewer of a valid signature
        # request shows, and is cancelled.
        cls.tessera = Tessera(dialogs=[{"class": "SecureViewer", "answer": "cancel", "repeat": True,
                                        "note": "secure viewer of a valid signature request"}])
        cls.tessera.place_config("Commandchain.xml", VALIDATION_COMMAND_CHAIN)
        profile = os.path.join(cls.tessera.home, "card-profile.json")
        with open(os.path.join(build_dir(), "data", "virtualcard", "profiles", "starcos-3.4.json"), "rb") as f:
            data = f.read()
        with open(profile, "wb") as f:
            f.write(data)
        os.chmod(profile, 0o600)
        cls.tessera.env["TESSERA_CARD_PROFILE"] = profile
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

    def code_of(self, xml):
        status, _, body = self.tessera.post(PATH, {"XMLRequest": xml}, timeout=60)
        self.assertEqual(status, 200)
        return error_code(body)

    def test_request_table_in_both_namespaces(self):
        for name, root, content, attributes, code in CORE_ROWS:
            for ns in (SL12, SL11):
                with self.subTest(row=name, namespace=ns):
                    self.assertEqual(self.code_of(request(root, content, ns, attributes)), code)

    def test_extension_rows_fail_validation_before_the_card(self):
        rows = [
            request("CardManagementRequest", "<slext:CardAction Name='x'/>", EXT11, prefix="slext"),
            request("CardChannelRequest", "", EXT11, prefix="slext"),
            request("CardChannelRequest", "<slext:Script><slext:CommandAPDU of='1'>00</slext:CommandAPDU>"
                    "</slext:Script>", EXT11, prefix="slext"),
            request("CardChannelRequest", "<slext:Script><slext:Foo/></slext:Script>", EXT11, prefix="slext"),
            request("CardManagementRequest", "<sl:CardAction Action='ChangePIN'/>", SL12),
            request("VerifyXMLSignatureRequest", "", EXT11, prefix="slext"),
        ]
        for xml in rows:
            with self.subTest(xml=xml):
                self.assertEqual(self.code_of(xml), 3002)

    def test_doctype_and_schema_hints(self):
        hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                hits.append(self.path)
                self.send_response(404)
                self.end_headers()

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        try:
            base = "http://127.0.0.1:%d" % server.server_address[1]
            hint = (" xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' xsi:schemaLocation='" + SL12 + " " +
                    base + "/Core-1.2.xsd'")
            self.assertIsNone(self.code_of(request("InfoboxAvailableRequest", "", SL12, hint)))
            self.assertEqual(self.code_of(request("InfoboxAvailableRequest", "<sl:x/>", SL12, hint)), 3002)
            bomb = (DECL + "<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;'>"
                    "<!ENTITY c SYSTEM '" + base + "/entity'>]>"
                    "<sl:InfoboxAvailableRequest xmlns:sl='" + SL12 + "'>&b;&c;</sl:InfoboxAvailableRequest>")
            self.assertIn(self.code_of(bomb), (3000, 3002))
            self.assertEqual(hits, [])
        finally:
            server.shutdown()
            server.server_close()


TEXT_XSL = ("<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
            "<xsl:output method='text' encoding='UTF-8'/>"
            "<xsl:template match='/'>Answer <xsl:value-of select='local-name(*)'/>: "
            "<xsl:value-of select='normalize-space(/)'/></xsl:template></xsl:stylesheet>")


def hostile_stylesheets(base):
    head = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'>"
    tail = "</xsl:stylesheet>"
    return {
        "/document.xsl": head + "<xsl:output method='text'/><xsl:template match='/'>"
                         "<xsl:value-of select=\"document('file:///etc/hostname')\"/></xsl:template>" + tail,
        "/include.xsl": head + "<xsl:include href='" + base + "/included.xsl'/>" + tail,
        "/relative.xsl": head + "<xsl:import href='../included.xsl'/>" + tail,
        "/doctype.xsl": "<!DOCTYPE x [<!ENTITY e SYSTEM 'file:///etc/hostname'>]>" + head +
                        "<xsl:output method='text'/><xsl:template match='/'>&e;</xsl:template>" + tail,
        "/broken.xsl": head + "<xsl:template match='/'>" + tail,
    }


class StylesheetServer:
    def __init__(self):
        self.files = {}
        self.hits = []
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                outer.hits.append(self.path)
                body = outer.files.get(self.path)
                if body is None:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                data = body.encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def xsltproc(xsl, xml):
    with tempfile.TemporaryDirectory() as folder:
        xsl_file = os.path.join(folder, "s.xsl")
        xml_file = os.path.join(folder, "d.xml")
        with open(xsl_file, "w", encoding="utf-8") as f:
            f.write(xsl)
        with open(xml_file, "wb") as f:
            f.write(xml)
        return subprocess.run(["xsltproc", "--nonet", xsl_file, xml_file], check=True, capture_output=True,
                              timeout=30).stdout


class StylesheetEndToEnd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = StylesheetServer()
        cls.server.files["/text.xsl"] = TEXT_XSL
        cls.server.files.update(hostile_stylesheets(cls.server.base))
        cls.server.files["/included.xsl"] = TEXT_XSL
        # A port nobody listens on.
        probe = http.server.HTTPServer(("127.0.0.1", 0), http.server.BaseHTTPRequestHandler)
        cls.stopped = "http://127.0.0.1:%d/text.xsl" % probe.server_address[1]
        probe.server_close()
        cls.tessera = Tessera(dialogs=[])
        cls.tessera.place_config("Commandchain.xml", ENGINE_COMMAND_CHAIN)
        cls.tessera.place_config("stylesheet.xml",
                                 "<?xml version='1.0'?><stylesheet><entry>" + cls.server.base + "/*</entry>"
                                 "<entry>" + cls.stopped + "</entry></stylesheet>")
        try:
            cls.tessera.start(wait=True, timeout=120)
        except Exception:
            cls.tessera.cleanup()
            cls.server.close()
            raise

    @classmethod
    def tearDownClass(cls):
        errors = cls.tessera.dialog_errors()
        cls.tessera.cleanup()
        cls.server.close()
        if errors:
            raise AssertionError("dialog driver: " + "; ".join(errors))

    def post(self, xml, stylesheet=None):
        form = {"XMLRequest": xml}
        if stylesheet:
            form["StylesheetURL"] = stylesheet
        status, headers, body = self.tessera.post(PATH, form, timeout=60)
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Content-Type"), "text/xml;charset=utf-8")
        return body

    def test_listed_stylesheet_transforms_like_xsltproc(self):
        for xml in (request("NullOperationRequest"), request("InfoboxAvailableRequest", "<sl:x/>")):
            with self.subTest(xml=xml):
                plain = self.post(xml)
                transformed = self.post(xml, self.server.base + "/text.xsl")
                self.assertNotEqual(transformed, plain)
                self.assertEqual(transformed, xsltproc(TEXT_XSL, plain))

    def test_refused_stylesheets_leave_the_answer(self):
        xml = request("NullOperationRequest")
        plain = self.post(xml)
        cases = [("unlisted", "http://127.0.0.2:1/text.xsl"), ("stopped server", self.stopped),
                 ("404", self.server.base + "/missing.xsl")]
        cases += [("hostile " + path, self.server.base + path) for path in hostile_stylesheets(self.server.base)]
        for name, url in cases:
            with self.subTest(case=name):
                del self.server.hits[:]
                self.assertEqual(self.post(xml, url), plain)
                if name == "unlisted":
                    self.assertEqual(self.server.hits, [])
                self.assertNotIn("/included.xsl", self.server.hits)


if __name__ == "__main__":
    unittest.main()
