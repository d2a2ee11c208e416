"""End-to-end: the secure viewer shows everything it signs. The real tessera
with the virtual card gets a CMS signature request over a two-page PDF, one
over an application/octet-stream document, and an XML signature request
over an XHTML page with one signed PNG, a CMS signature request over an
HTML page whose style would hide a line, and an XML signature request over
XML content with its amount in an attribute; then documents as sites'
templates write them (a town's login form in ISO-8859-1 with its coat of
arms inside the part and an insurance policy with a footer before its rows
and named entities, both by XML signatures; a bank's HTML5 transfer
confirmation by a CMS signature), each laid out. The preloaded dialog driver records
what the view rendered before it presses Sign (the document's title, texts
found in the rendered page, a picture of the whole document, written to
Testing/viewer-display in the build folder), and the test reads that
picture: both PDF pages as pictures of their own aspect, the notice with the
MIME type, the size and the SHA-256 of exactly the signed bytes, the PNG at
its own width and height. The signatures still verify with `openssl cms
-verify -cades` and xmlsec1. LOCK test (fixed ports)."""

import base64
import hashlib
import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tessera_harness import build_dir  # noqa: E402
from test_card_requests import SL12, CardSession, close_session_and_server, error_of, start_own_tessera_beside  # noqa: E402
from test_cms_signature import card_certificate, openssl_verify  # noqa: E402
from test_cms_signature import signature_of as cms_signature_of  # noqa: E402
from test_xml_signatures_content import LoopbackServer  # noqa: E402
from xmlsig_e2e import (ALLOW_XML_SIGNATURE_CHAIN, data_object_info, request, signature_of,  # noqa: E402
                        xmlsec_verify)

XHTML = "http://www.w3.org/1999/xhtml"
VIEW = 5032
SIGN_BUTTON = 5010
NOTICE_TITLE = "Dieser Inhalt kann nicht angezeigt werden"
PICTURES = os.path.join(build_dir(), "Testing", "viewer-display")

# CMS and XML signatures both run, confirmed by the viewer itself.
CHAIN = ALLOW_XML_SIGNATURE_CHAIN.replace(
    "<Commandchain>",
    "<Commandchain>\n  <entry order=\"-2\" class=\"anonym\" identification=\".*\" "
    "request=\"^CreateCMSSignatureRequest$\" action=\"allow\" interaction=\"none\"/>", 1)

PDF_RED = (255, 0, 0)
PDF_BLUE = (0, 0, 255)
PNG_GREEN = (0, 170, 0)
PDF_PAGES = [(300, 400, PDF_RED), (400, 250, PDF_BLUE)]  # width, height in points, colour


def two_page_pdf():
    """A PDF written by hand: each page filled with one colour."""
    objects = ["<< /Type /Catalog /Pages 2 0 R >>",
               "<< /Type /Pages /Kids [%s] /Count %d >>" % (
                   " ".join("%d 0 R" % (3 + 2 * i) for i in range(len(PDF_PAGES))), len(PDF_PAGES))]
    for i, (width, height, colour) in enumerate(PDF_PAGES):
        content = "%g %g %g rg 0 0 %d %d re f" % (tuple(c / 255 for c in colour) + (width, height))
        objects.append("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents %d 0 R >>"
                       % (width, height, 4 + 2 * i))
        objects.append("<< /Length %d >>\nstream\n%s\nendstream" % (len(content), content))
    out = b"%PDF-1.4\n"
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += ("%d 0 obj\n%s\nendobj\n" % (number, body)).encode()
    xref = len(out)
    out += ("xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)).encode()
    out += b"".join(("%010d 00000 n \n" % o).encode() for o in offsets)
    out += ("trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)).encode()
    return out


def png(width, height, colour):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes(colour) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def read_png(path):
    """(width, height, rows of (r, g, b) tuples) of an 8-bit RGB or RGBA PNG."""
    with open(path, "rb") as f:
        data = f.read()
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, kind, _, _, interlace = header
    assert depth == 8 and kind in (2, 6) and interlace == 0, header
    step = 3 if kind == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * step
    rows, previous = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        filter_type, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            left = line[i - step] if i >= step else 0
            up = previous[i]
            corner = previous[i - step] if i >= step else 0
            if filter_type == 1:
                line[i] = (line[i] + left) & 0xFF
            elif filter_type == 2:
                line[i] = (line[i] + up) & 0xFF
            elif filter_type == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif filter_type == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[x * step:x * step + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def box_of(picture, colour, tolerance=8):
    """(width, height) of the bounding box of the pixels of colour, or None."""
    _, _, rows = picture
    xs, ys = [], []
    for y, row in enumerate(rows):
        hits = [x for x, pixel in enumerate(row) if all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))]
        if hits:
            xs += [hits[0], hits[-1]]
            ys.append(y)
    if not xs:
        return None
    return max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


def cms_request(mime, content):
    return ("<?xml version='1.0' encoding='UTF-8'?><sl:CreateCMSSignatureRequest xmlns:sl='" + SL12 +
            "' Structure='detached'><sl:KeyboxIdentifier>SecureSignatureKeypair</sl:KeyboxIdentifier>"
            "<sl:DataObject><sl:MetaInfo><sl:MimeType>" + mime + "</sl:MimeType></sl:MetaInfo><sl:Content>"
            "<sl:Base64Content>" + base64.b64encode(content).decode() + "</sl:Base64Content></sl:Content>"
            "</sl:DataObject></sl:CreateCMSSignatureRequest>")


PDF = two_page_pdf()
BINARY = b"\x00\x01\x02Vertrag.bin\xff\xfe" * 7
SIGNED_PNG = png(37, 23, PNG_GREEN)


def xhtml_page(image_url):
    return ("<html xmlns='" + XHTML + "'><head><title>Bildvertrag</title></head><body><p>Vertrag mit Bild</p>"
            "<p><img src='" + image_url + "' alt=''/></p></body></html>").encode("utf-8")


def document(name):
    with open(os.path.join(DOCUMENTS, name), "rb") as f:
        return f.read()


def viewer_step(name, find):
    return {"class": "SecureViewer", "wait_loaded": VIEW, "render": [VIEW], "find": find,
            "snapshot": os.path.join(PICTURES, name + ".png"), "answer": SIGN_BUTTON, "note": name}


# Documents as sites' templates write them, sent through the program: what
# their page must not show (a character the encoding defines drawn as
# U+FFFD, an image of their own not drawn, the source text's lines of a
# refused or failed page).
DOCUMENTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "token", "documents")
ABSENT = ["\ufffd", "[Bild", "Dieser Teil enth\u00e4lt", "So, wie die Anzeige diesen Teil gezeichnet hat"]

STEPS = [
    viewer_step("pdf", ["PDF-Dokument, 2 Seiten"]),
    viewer_step("octet-stream", [NOTICE_TITLE, "application/octet-stream", "%d Bytes" % len(BINARY),
                                 hashlib.sha256(BINARY).hexdigest()]),
    viewer_step("xhtml", ["Vertrag mit Bild", "Bildvertrag"]),
    viewer_step("html-hidden", ["GEHEIM-1000000", "die Stilangabe \u201edisplay: none\u201c"]),
    viewer_step("xml-markup", ["1000000 EUR", "mit seinem ganzen Markup angezeigt"]),
    viewer_step("town-login-form", ["B\u00fcrgerservice der Marktgemeinde Sch\u00f6nwald",
                                    "J\u00fcrgen M\u00fcller-L\u00fcdenscheid"] + ABSENT),
    viewer_step("insurance-policy", ["01.04.2026 \u2013 31.03.2027", "31,40 \u20ac", "Glasbruch"] + ABSENT),
    viewer_step("bank-transfer", ["RLNWATWWXXX", "\u00dcberweisung"] + ABSENT),
]
# Signed text that a style would hide, and an amount in an XML attribute.
HIDDEN_HTML = b"<p>Vertrag</p><p style='display:none'>GEHEIM-1000000</p>"
XML_CONTENT = "<Vertrag xmlns='urn:v' Betrag='1000000 EUR'>Kauf</Vertrag>"


class ViewerDisplay(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(PICTURES, exist_ok=True)
        for step in STEPS:
            if os.path.exists(step["snapshot"]):
                os.remove(step["snapshot"])
        cls.server = LoopbackServer()
        cls.image_url = cls.server.serve("/bild.png", "image/png", SIGNED_PNG)
        cls.session = CardSession(dialogs=STEPS)
        cls.session.tessera.place_config("Commandchain.xml", CHAIN)
        start_own_tessera_beside(cls.session.tessera, cls.server)

    @classmethod
    def tearDownClass(cls):
        close_session_and_server(cls.session, cls.server)

    def shown(self, name):
        records = [d for d in self.session.tessera.dialogs() if d.get("note") == name]
        self.assertEqual(len(records), 1, self.session.tessera.dialogs())
        view = records[0]["rendered"][str(VIEW)]
        self.assertEqual(view["error"], "")
        self.assertEqual(view["snapshot"], os.path.join(PICTURES, name + ".png"))
        return view, read_png(view["snapshot"])

    def sign_cms(self, mime, content):
        status, _, body = self.session.tessera.post("/http-security-layer-request",
                                                    {"XMLRequest": cms_request(mime, content)}, timeout=120)
        self.assertEqual(status, 200)
        code, text = error_of(body)
        self.assertIsNone(code, text)
        ok, signer, _ = openssl_verify(cms_signature_of(text), content, True)
        self.assertTrue(ok, signer)
        self.assertEqual(signer, card_certificate("rsa2048-sig.der"))

    # The driver's steps come in this order; one test keeps it.
    def test_each_part_is_shown_before_it_is_signed(self):
        with self.subTest("two-page PDF"):
            self.sign_cms("application/pdf", PDF)
            view, picture = self.shown("pdf")
            self.assertEqual(view["title"], "PDF-Dokument, 2 Seiten", view)
            self.assertGreaterEqual(view["found"]["PDF-Dokument, 2 Seiten"], 1)
            for width, height, colour in PDF_PAGES:
                box = box_of(picture, colour)
                self.assertIsNotNone(box, "page of colour %s not shown" % (colour,))
                self.assertGreater(box[0], 100)
                self.assertAlmostEqual(box[0] / box[1], width / height, delta=0.02 * width / height)

        with self.subTest("octet-stream"):
            self.sign_cms("application/octet-stream", BINARY)
            view, _ = self.shown("octet-stream")
            self.assertEqual(view["title"], NOTICE_TITLE, view)
            for text in STEPS[1]["find"]:
                self.assertGreaterEqual(view["found"][text], 1, text)
            self.assertEqual(view["found"][hashlib.sha256(BINARY).hexdigest()], 1)

        with self.subTest("XHTML with a signed PNG"):
            page = xhtml_page(self.image_url)
            xml = request(data_object_info("enveloping", "<sl:DataObject><sl:Base64Content>" +
                                           base64.b64encode(page).decode() + "</sl:Base64Content></sl:DataObject>",
                                           "application/xhtml+xml"))
            status, _, body = self.session.tessera.post("/http-security-layer-request", {"XMLRequest": xml},
                                                        timeout=120)
            self.assertEqual(status, 200)
            response = body.decode("utf-8")
            code, text = error_of(body)
            self.assertIsNone(code, text)
            image_file = os.path.join(PICTURES, "bild.png")
            with open(image_file, "wb") as f:
                f.write(SIGNED_PNG)
            ok, out = xmlsec_verify(signature_of(response), ["--url-map:" + self.image_url, image_file])
            self.assertTrue(ok, out + "\n" + response)
            self.assertIn("SignedImage", signature_of(response))
            view, picture = self.shown("xhtml")
            self.assertEqual(view["title"], "Bildvertrag", view)
            self.assertEqual(view["found"]["Vertrag mit Bild"], 1)
            self.assertEqual(view["found"]["Bildvertrag"], 1, "the title shows on the page")
            self.assertEqual(box_of(picture, PNG_GREEN), (37, 23))

        with self.subTest("HTML whose style would hide a line"):
            self.sign_cms("text/html", HIDDEN_HTML)
            view, _ = self.shown("html-hidden")
            for text in STEPS[3]["find"]:
                self.assertGreaterEqual(view["found"][text], 1, text)

        with self.subTest("XML with an amount in an attribute"):
            xml = request(data_object_info("enveloping", "<sl:DataObject><sl:XMLContent>" + XML_CONTENT +
                                           "</sl:XMLContent></sl:DataObject>", "text/xml"))
            status, _, body = self.session.tessera.post("/http-security-layer-request", {"XMLRequest": xml},
                                                        timeout=120)
            self.assertEqual(status, 200)
            code, text = error_of(body)
            self.assertIsNone(code, text)
            view, _ = self.shown("xml-markup")
            for text in STEPS[4]["find"]:
                self.assertGreaterEqual(view["found"][text], 1, text)

        # Each laid out (no line of the source text says why it is not),
        # its own characters in the encoding it declares, its logo drawn
        # from its own bytes; the signature refers to the part alone.
        for name, mime in (("town-login-form", "application/xhtml+xml"),
                           ("insurance-policy", "application/xhtml+xml")):
            with self.subTest(name + " by an XML signature"):
                page = document(name + ".xhtml")
                xml = request(data_object_info("enveloping", "<sl:DataObject><sl:Base64Content>" +
                                               base64.b64encode(page).decode() +
                                               "</sl:Base64Content></sl:DataObject>", mime))
                status, _, body = self.session.tessera.post("/http-security-layer-request", {"XMLRequest": xml},
                                                            timeout=120)
                self.assertEqual(status, 200)
                response = body.decode("utf-8")
                code, text = error_of(body)
                self.assertIsNone(code, text)
                ok, out = xmlsec_verify(signature_of(response), [])
                self.assertTrue(ok, out + "\n" + response)
                self.assertNotIn("SignedImage", signature_of(response))
                self.assert_laid_out(name)

        with self.subTest("bank-transfer by a CMS signature"):
            self.sign_cms("text/html", document("bank-transfer.html"))
            self.assert_laid_out("bank-transfer")

    def assert_laid_out(self, name):
        view, _ = self.shown(name)
        step = next(s for s in STEPS if s["note"] == name)
        for text in step["find"]:
            if text in ABSENT:
                self.assertEqual(view["found"][text], 0, text)
            else:
                self.assertGreaterEqual(view["found"][text], 1, text)


if __name__ == "__main__":
    unittest.main()
