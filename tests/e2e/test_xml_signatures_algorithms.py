"""End-to-end XML signatures by algorithm, and hostile input.

The real tessera signs CreateXMLSignatureRequests on the virtual card, the
secure viewer answered Sign by the preloaded dialog driver.

- Transform chains: each chain vector of the XML signature library
  (tests/xmlsig/vectors/chains.txt) becomes a request. The vector document,
  without its signature template, is the SignatureEnvironment; the signature
  goes where the template stood, and its one detached reference carries the
  template's URI and dsig:Transforms. xmlsec1 verifies the signed document
  against the test CA, and the reference's DigestValue must equal the SHA-256
  (openssl dgst) of the bytes xmlsec1 digests when it signs the template.
- Card profiles: RSA and EC keys on cards that sign with SHA-256 and with
  RIPEMD-160. SignedInfo as lxml canonicalises it is checked with
  `openssl dgst -verify` (EC values r||s turned into DER), the reference
  digests are recomputed with lxml and openssl, the certificate is checked
  against the test CA; xmlsec1 verifies as well where it knows the method.
- Large content: 30 MB of Base64 content and 45 MB of text as Base64 content
  (a post of 60 MB) are signed with the program's own waits.
- Bad input: detached references to hosts that cannot be
  reached, hostile SignatureLocation expressions. Each gets a clean answer,
  and tessera signs a good request afterwards; expressions nested too deeply
  for the XPath engine are refused.
LOCK test (fixed ports)."""

import base64
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import unittest
from xml.sax.saxutils import escape, quoteattr

try:
    from lxml import etree
except ImportError:  # the interpreter CMake found may lack python3-lxml; the system one has it
    if os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
from deadlines import scaled  # noqa: E402
from test_card_requests import CardSession, error_of, start_own_tessera  # noqa: E402
from xmlsig_e2e import (ALLOW_XML_SIGNATURE_CHAIN, BASE64_OBJECT, CA_PEM, DSIG, SIGN,  # noqa: E402
                                 data_object_info, request, signature_of, xmlsec_verify)

VECTORS = os.path.join(HERE, "..", "xmlsig", "vectors")
NS = {"dsig": DSIG}
MORE = "http://www.w3.org/2001/04/xmldsig-more#"
SHA256_URI = "http://www.w3.org/2001/04/xmlenc#sha256"


def run(argv, data=None):
    result = subprocess.run(argv, input=data, capture_output=True, timeout=60)
    return result.returncode, result.stdout, result.stderr


def openssl_digest(data, name="sha256"):
    code, out, err = run(["openssl", "dgst", "-" + name, "-binary"], data)
    assert code == 0, err
    return base64.b64encode(out).decode("ascii")


def chain_vectors():
    """(file, xmlsec1 options, note) of each line of chains.txt."""
    vectors = []
    with open(os.path.join(VECTORS, "chains.txt"), encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            fields = [x.strip() for x in line.split("|")]
            vectors.append((fields[0], fields[1].split(), fields[2] if len(fields) > 2 else ""))
    return vectors


def uses_here(file):
    with open(os.path.join(VECTORS, file), encoding="utf-8") as f:
        return "here()" in f.read()


def located_request(location, declarations=""):
    """An enveloping request whose signature goes into a small environment
    at the given SignatureLocation."""
    body = (data_object_info("enveloping", BASE64_OBJECT) +
            "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><a xmlns:n='urn:n'><n:b c='d'>text</n:b></a>"
            "</sl:XMLContent></sl:SignatureEnvironment><sl:SignatureLocation Index='0' " + declarations + ">" +
            escape(location) + "</sl:SignatureLocation></sl:SignatureInfo>")
    return request(body)


def closed_port():
    """A loopback port that nothing listens on."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def parse_xml(data):
    parser = etree.XMLParser(remove_blank_text=False, resolve_entities=False, no_network=True)
    return etree.fromstring(data, parser)


def response_document(response):
    """The document that the response element wraps, taken out as text."""
    start = response.index(">", response.index("<sl:CreateXMLSignatureResponse")) + 1
    return response[start:response.rindex("</sl:CreateXMLSignatureResponse>")]


def xmlsec_pre_digest(template, options, key, pub):
    """xmlsec1 signs the template and returns the bytes its reference digests."""
    with tempfile.TemporaryDirectory() as tmp:
        source, signed = os.path.join(tmp, "template.xml"), os.path.join(tmp, "signed.xml")
        with open(source, "wb") as f:
            f.write(template)
        code, _, err = run(["xmlsec1", "--sign", "--privkey-pem", key, "--output", signed, *options, source])
        assert code == 0, err
        code, out, err = run(["xmlsec1", "--verify", "--pubkey-pem", pub, "--store-references", "--print-debug",
                              *options, signed])
        assert code == 0, err
        start = b"== PreDigest data - start buffer:\n"
        if start not in out:
            # xmlsec1 prints no buffer for no bytes: its digest must then be
            # that of nothing.
            with open(signed, "rb") as f:
                assert (b">" + base64.b64encode(hashlib.sha256(b"").digest()) + b"</") in f.read(), out
            return b""
        b = out.index(start) + len(start)
        return out[b:out.index(b"\n== PreDigest data - end buffer", b)]


def vector_request(path):
    """The request made of one chain vector, and the template xmlsec1 signs:
    the vector's root element (the environment's root element becomes the
    signature document, what stands before it is not carried)."""
    with open(path, "rb") as f:
        root = parse_xml(f.read())
    template = etree.tostring(root)
    signature = root.find(".//dsig:Signature", NS)
    reference = signature.find("dsig:SignedInfo/dsig:Reference", NS)
    transforms = reference.find("dsig:Transforms", NS)
    parent = signature.getparent()
    # Child nodes (text included) before the template: the signature goes there.
    index = (1 if parent.text else 0) + sum(1 + (1 if c.tail else 0) for c in parent[:parent.index(signature)])
    if signature.tail:
        previous = signature.getprevious()
        if previous is not None:
            previous.tail = (previous.tail or "") + signature.tail
        else:
            parent.text = (parent.text or "") + signature.tail
    location = root.getroottree().getpath(parent)
    parent.remove(signature)
    environment = base64.b64encode(etree.tostring(root)).decode("ascii")
    transforms_text = "" if transforms is None else etree.tostring(transforms).decode("utf-8")
    body = (data_object_info("detached", "<sl:DataObject Reference=" + quoteattr(reference.get("URI")) + "/>",
                             "application/xml", transforms_text) +
            "<sl:SignatureInfo><sl:SignatureEnvironment><sl:Base64Content>" + environment +
            "</sl:Base64Content></sl:SignatureEnvironment><sl:SignatureLocation Index='%d'>%s"
            "</sl:SignatureLocation></sl:SignatureInfo>" % (index, escape(location)))
    return request(body), template


def certificate_of(signature):
    text = signature.findtext("dsig:KeyInfo/dsig:X509Data/dsig:X509Certificate", namespaces=NS)
    return base64.b64decode(text)


def reference_digest(document, reference):
    """A reference's digest recomputed with lxml: a same-document Id, its
    element canonicalised (or its text decoded by a Base64 transform)."""
    uri = reference.get("URI")
    assert uri.startswith("#"), uri
    target = document.xpath("//*[@Id=$id]", id=uri[1:])[0]
    algorithms = [t.get("Algorithm") for t in reference.findall("dsig:Transforms/dsig:Transform", NS)]
    if DSIG + "base64" in algorithms:
        data = base64.b64decode("".join(target.itertext()))
    else:
        data = etree.tostring(target, method="c14n", exclusive=False, with_comments=False)
    return openssl_digest(data)


class XmlSignatureAlgorithms(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.key = os.path.join(cls.tmp.name, "key.pem")
        cls.pub = os.path.join(cls.tmp.name, "pub.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-out", cls.key], check=True, capture_output=True, timeout=60)
        subprocess.run(["openssl", "pkey", "-in", cls.key, "-pubout", "-out", cls.pub], check=True,
                       capture_output=True, timeout=60)
        cls.session = CardSession(dialogs=[dict(SIGN, repeat=True)])
        cls.session.tessera.place_config("Commandchain.xml", ALLOW_XML_SIGNATURE_CHAIN)
        start_own_tessera(cls.session.tessera)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.session.close()
        finally:
            cls.tmp.cleanup()

    def setUp(self):
        self.session.use_profile("starcos-3.4")

    def post(self, xml, timeout=120):
        status, _, body = self.session.tessera.post("/http-security-layer-request", {"XMLRequest": xml},
                                                    timeout=timeout)
        self.assertEqual(status, 200)
        return body.decode("utf-8")

    def assert_still_signs(self):
        self.assertIsNone(self.session.tessera.process.poll(), self.session.tessera.output()[-3000:])
        response = self.post(request(data_object_info("enveloping", BASE64_OBJECT)))
        code, text = error_of(response.encode("utf-8"))
        self.assertIsNone(code, text)
        ok, out = xmlsec_verify(signature_of(response))
        self.assertTrue(ok, out + "\n" + response)

    def check_chain_vectors(self, vectors):
        for file, options, note in vectors:
            with self.subTest(file, note=note):
                xml, template = vector_request(os.path.join(VECTORS, file))
                response = self.post(xml)
                code, text = error_of(response.encode("utf-8"))
                self.assertIsNone(code, text)
                document = response_document(response)
                ok, out = xmlsec_verify(document, options)
                self.assertTrue(ok, out + "\n" + document)
                root = parse_xml(document.encode("utf-8"))
                digest = root.xpath("//dsig:Reference[@Id='reference-1-1']/dsig:DigestValue/text()",
                                    namespaces=NS)
                expected = openssl_digest(xmlsec_pre_digest(template, options, self.key, self.pub))
                self.assertEqual(digest, [expected], document)

    def test_transform_chains_of_the_vectors(self):
        self.check_chain_vectors([v for v in chain_vectors() if not uses_here(v[0])])

    # A reference with URI "" digests a copy of the signature document;
    # here() must name the XPath element in that copy.
    def test_transform_chains_with_here(self):
        vectors = [v for v in chain_vectors() if uses_here(v[0])]
        self.assertTrue(vectors)
        self.check_chain_vectors(vectors)

    def test_card_profiles_and_their_hashes(self):
        cases = [
            # label, profile, signature method, openssl digest, xmlsec1 knows it
            ("rsa 2048, sha-256", "starcos-3.4", MORE + "rsa-sha256", "sha256", True),
            ("ec p-256, sha-256", "cardos-5.3", MORE + "ecdsa-sha256", "sha256", True),
            ("ec p-384, sha-256", "starcos-3.4plus", MORE + "ecdsa-sha256", "sha256", True),
            ("rsa 2048, ripemd-160", "starcos-3.1", MORE + "rsa-ripemd160", "ripemd160", True),
            ("rsa 2048, ripemd-160, acos", "acos-emv-a03", MORE + "rsa-ripemd160", "ripemd160", True),
            ("ec p-256, ripemd-160", "starcos-3.1-ec", "http://www.w3.org/2007/05/xmldsig-more#ecdsa-ripemd160",
             "ripemd160", False),
        ]
        for label, profile, method, hash_name, by_xmlsec in cases:
            with self.subTest(label):
                self.session.use_profile(profile)
                response = self.post(request(data_object_info("enveloping", BASE64_OBJECT)))
                code, text = error_of(response.encode("utf-8"))
                self.assertIsNone(code, text)
                text = signature_of(response)
                signature = parse_xml(text.encode("utf-8"))
                self.assertEqual(signature.find("dsig:SignedInfo/dsig:SignatureMethod", NS).get("Algorithm"), method)
                references = signature.findall("dsig:SignedInfo/dsig:Reference", NS)
                self.assertEqual(len(references), 2, text)  # the data and the signed properties
                for reference in references:
                    self.assertEqual(reference.find("dsig:DigestMethod", NS).get("Algorithm"), SHA256_URI)
                    self.assertEqual(reference.findtext("dsig:DigestValue", namespaces=NS),
                                     reference_digest(signature, reference), reference.get("URI"))
                self.assert_value_verifies(signature, hash_name)
                if by_xmlsec:
                    ok, out = xmlsec_verify(text)
                    self.assertTrue(ok, out + "\n" + text)

    def assert_value_verifies(self, signature, hash_name):
        """openssl checks the SignatureValue over SignedInfo as lxml
        canonicalises it, with the card certificate's key, and the certificate
        against the test CA."""
        signed_info = etree.tostring(signature.find("dsig:SignedInfo", NS), method="c14n", exclusive=False,
                                     with_comments=False)
        value = base64.b64decode(signature.findtext("dsig:SignatureValue", namespaces=NS))
        with tempfile.TemporaryDirectory() as tmp:
            cert = os.path.join(tmp, "cert.pem")
            encoded = base64.encodebytes(certificate_of(signature)).decode("ascii")
            with open(cert, "w") as f:
                f.write("-----BEGIN CERTIFICATE-----\n" + encoded + "-----END CERTIFICATE-----\n")
            code, out, err = run(["openssl", "verify", "-CAfile", CA_PEM, cert])
            self.assertEqual(code, 0, (out + err).decode("utf-8", "replace"))
            code, pub, err = run(["openssl", "x509", "-in", cert, "-pubkey", "-noout"])
            self.assertEqual(code, 0, err)
            pub_path = os.path.join(tmp, "pub.pem")
            with open(pub_path, "wb") as f:
                f.write(pub)
            if "#ecdsa-" in signature.find("dsig:SignedInfo/dsig:SignatureMethod", NS).get("Algorithm"):
                # r||s, each half of the value
                half = len(value) // 2
                value = encode_dss_signature(int.from_bytes(value[:half], "big"), int.from_bytes(value[half:], "big"))
            sig_path, data_path = os.path.join(tmp, "value.bin"), os.path.join(tmp, "signedinfo.xml")
            with open(sig_path, "wb") as f:
                f.write(value)
            with open(data_path, "wb") as f:
                f.write(signed_info)
            code, out, err = run(["openssl", "dgst", "-" + hash_name, "-verify", pub_path, "-signature", sig_path,
                                  data_path])
            self.assertEqual(code, 0, (out + err).decode("utf-8", "replace"))
            # The same check fails for a SignedInfo changed by one byte.
            with open(data_path, "wb") as f:
                f.write(signed_info.replace(b"reference-1-1", b"reference-1-2"))
            code, _, _ = run(["openssl", "dgst", "-" + hash_name, "-verify", pub_path, "-signature", sig_path,
                              data_path])
            self.assertNotEqual(code, 0)

    def test_unreachable_hosts(self):
        closed = closed_port()
        cases = [
            ("detached, unroutable address", "detached", "<sl:DataObject Reference='http://10.255.255.1/daten.txt'/>",
             4003),
            ("detached, closed loopback port", "detached",
             "<sl:DataObject Reference='http://127.0.0.1:%d/daten.txt'/>" % closed, 4003),
            ("detached, closed loopback port over https", "detached",
             "<sl:DataObject Reference='https://127.0.0.1:%d/daten.txt'/>" % closed, 4003),
            ("enveloping by reference, closed loopback port", "enveloping",
             "<sl:DataObject Reference='http://127.0.0.1:%d/daten.txt'/>" % closed, 4000),
            ("enveloping location content, closed loopback port", "enveloping",
             "<sl:DataObject><sl:LocRefContent>http://127.0.0.1:%d/daten.txt</sl:LocRefContent></sl:DataObject>"
             % closed, 4000),
        ]
        for label, structure, data_object, expected in cases:
            with self.subTest(label):
                code, text = error_of(self.post(request(data_object_info(structure, data_object)),
                                                timeout=90).encode("utf-8"))
                self.assertEqual(code, expected, text)
                self.assert_still_signs()

    def test_hostile_signature_locations(self):
        cases = [
            # label, location, its namespace declarations, expected code (None: signed into the environment)
            ("number", "count(//*)", "", 4102),
            ("string", "string(/a)", "", 4102),
            ("boolean", "true()", "", 4102),
            ("document() of a local file", "document('file:///etc/hostname')/*", "", 4102),
            ("document() over http", "document('http://127.0.0.1:%d/x')/*" % closed_port(), "", 4102),
            ("unknown function", "tessera(/a)", "", 4102),
            # The engine's extension functions belong to stylesheets.
            ("extension function", "xalan:nodeset(/a)", "xmlns:xalan='http://xml.apache.org/xalan'", 4102),
            ("here()", "/a[not(here())]", "", 4102),
            ("id() of nothing", "id('x')", "", 4102),
            ("prefix not declared", "/a/u:b", "", 4102),
            ("prefix bound elsewhere", "/a/m:b", "xmlns:m='urn:other'", 4102),
            ("prefix declared", "/a/m:b", "xmlns:m='urn:n'", None),
            ("attribute", "/a/*/@c", "", 4102),
            ("text", "/a/*/text()", "", 4102),
            # The document node keeps its first child, as every node-set keeps
            # the first node its walk meets.
            ("document node", "/a/..", "", None),
            # Signed: work that ends far inside the budget's deadline (some
            # milliseconds against its seconds) on a loaded machine too.
            ("huge union", " | ".join(["/a/*"] * 5000), "", None),
            ("huge predicate chain", "/a" + "[1]" * 5000, "", None),
            ("long literal", "/a[@c='" + "x" * 1000000 + "']", "", 4102),
            ("long unary chain", "-" * 50000 + "1", "", 4102),
            ("nested parentheses", "(" * 10000 + "/a" + ")" * 10000, "", 4102),
            ("parentheses nested as deep as allowed", "(" * 255 + "/a" + ")" * 255, "", None),
        ]
        for label, location, declarations, expected in cases:
            with self.subTest(label):
                response = self.post(located_request(location, declarations), timeout=180)
                code, text = error_of(response.encode("utf-8"))
                self.assertEqual(code, expected, text[:2000])
                if expected is None:
                    document = response_document(response)
                    self.assertIn("<dsig:Signature ", document)
                    ok, out = xmlsec_verify(document)
                    self.assertTrue(ok, out + "\n" + document)
                self.assert_still_signs()


    def test_xpath_transforms_over_prefixes_declared_again(self):
        """The prefix of the transform's own XPath element is declared again
        by the content after it in the signature: enveloping content, or the
        contents of two references under 300 namespaces. Each request is
        signed and verifies."""
        content = ("<sl:DataObject><sl:XMLContent><d:doc xmlns:d='urn:d'><d:p>Grüße</d:p></d:doc>"
                   "</sl:XMLContent></sl:DataObject>")
        declarations = "".join(" xmlns:p%d='urn:%d'" % (i, i) for i in range(300))
        heavy = ("<sl:DataObject><sl:XMLContent><doc" + declarations + ">" + "<p1:a>t</p1:a>" * 20 +
                 "</doc></sl:XMLContent></sl:DataObject>")
        exclusive = "<dsig:Transform Algorithm='http://www.w3.org/2001/10/xml-exc-c14n#'>%s</dsig:Transform>"
        prefix_list = ("<ec:InclusiveNamespaces xmlns:ec='http://www.w3.org/2001/10/xml-exc-c14n#' "
                       "PrefixList='d #default'/>")

        def xpath(expression, declaration, after=""):
            return ("<dsig:Transforms xmlns:dsig='" + DSIG + "'><dsig:Transform "
                    "Algorithm='http://www.w3.org/TR/1999/REC-xpath-19991116'><dsig:XPath " + declaration + ">" +
                    expression + "</dsig:XPath></dsig:Transform>" + after + "</dsig:Transforms>")

        cases = [
            ("document element", [("enveloping", content, xpath("ancestor-or-self::d:doc", "xmlns:d='urn:d'"))]),
            ("inner element", [("enveloping", content, xpath("ancestor-or-self::d:p", "xmlns:d='urn:d'"))]),
            ("then exclusive", [("enveloping", content,
                                 xpath("ancestor-or-self::d:doc", "xmlns:d='urn:d'", exclusive % ""))]),
            ("then exclusive with a prefix list", [("enveloping", content, xpath(
                "ancestor-or-self::d:p", "xmlns:d='urn:d'", exclusive % prefix_list))]),
            ("two references under 300 namespaces",
             [("enveloping", heavy, xpath("ancestor-or-self::p1:a", "xmlns:p1='urn:1'"))] * 2),
        ]
        for label, infos in cases:
            with self.subTest(label):
                body = "".join(data_object_info(structure, data_object, transforms=transforms)
                               for structure, data_object, transforms in infos)
                response = self.post(request(body))
                code, text = error_of(response.encode("utf-8"))
                self.assertIsNone(code, text)
                ok, out = xmlsec_verify(signature_of(response))
                self.assertTrue(ok, out + "\n" + response)
        self.assert_still_signs()


class DeeplyNestedExpressions(unittest.TestCase):
    """XPath expressions nested some ten thousand levels deep (parentheses,
    function calls, predicates), as a SignatureLocation or in an XPath
    transform, would overflow the stack of the XPath engine; they are refused
    with an error response and tessera serves on. Each case runs its own
    tessera, so that a crash cannot hide behind a restarted one."""

    def test_deeply_nested_expressions_get_a_clean_answer(self):
        deep_transform = ("<dsig:Transforms xmlns:dsig='" + DSIG + "'><dsig:Transform Algorithm="
                          "'http://www.w3.org/TR/1999/REC-xpath-19991116'><dsig:XPath>" +
                          "not(" * 20000 + "self::a" + ")" * 20000 + "</dsig:XPath></dsig:Transform></dsig:Transforms>")
        cases = [
            ("location, parentheses", located_request("(" * 50000 + "/a" + ")" * 50000), 4102),
            ("location, unbalanced parentheses", located_request("(" * 50000 + "/a"), 4102),
            ("location, function calls", located_request("not(" * 20000 + "/a" + ")" * 20000), 4102),
            ("location, predicates", located_request("/a" + "[./*" * 20000 + "]" * 20000), 4102),
            ("xpath transform, function calls",
             request(data_object_info("detached", "<sl:DataObject Reference=''/>", "application/xml", deep_transform) +
                     "<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><a><b/></a></sl:XMLContent>"
                     "</sl:SignatureEnvironment><sl:SignatureLocation Index='0'>/a</sl:SignatureLocation>"
                     "</sl:SignatureInfo>"), 4007),
        ]
        for label, xml, expected in cases:  # expected: the error code of a refusal
            with self.subTest(label):
                session = CardSession(dialogs=[dict(SIGN, repeat=True, optional=True)])
                session.tessera.place_config("Commandchain.xml", ALLOW_XML_SIGNATURE_CHAIN)
                start_own_tessera(session.tessera)
                try:
                    status, _, body = session.tessera.post("/http-security-layer-request", {"XMLRequest": xml},
                                                           timeout=180)
                    self.assertEqual(status, 200)
                    code, text = error_of(body)
                    self.assertEqual(code, expected, text[:2000])
                    self.assertIsNone(session.tessera.process.poll())
                finally:
                    session.tessera.cleanup()


class XmlSignatureOfLargeContent(unittest.TestCase):
    """Base64 content as large as a request may be is signed with the
    program's own waits (the signature verifies), and the next request is
    signed too: 30 MB of Base64 text, and 45 MB of text as Base64 content (a
    post of 60 MB, near the cap of 64 MB). The web view does not report that
    much text as loaded in time, so Sign is pressed after a delay."""

    def sign_large(self, base64_content):
        session = CardSession(dialogs=[{"class": "SecureViewer", "delay_ms": 2000, "answer": 5010, "repeat": True,
                                         "note": "secure viewer of a large content"}])
        session.tessera.place_config("Commandchain.xml", ALLOW_XML_SIGNATURE_CHAIN)
        start_own_tessera(session.tessera)
        self.addCleanup(session.tessera.cleanup)
        xml = request(data_object_info("enveloping", "<sl:DataObject><sl:Base64Content>" + base64_content +
                                       "</sl:Base64Content></sl:DataObject>"))
        del base64_content
        # The client waits as long as the server's own answer wait (300 s)
        # and a little more: a 503 after that wait fails the test.
        status, _, body = session.tessera.post("/http-security-layer-request", {"XMLRequest": xml},
                                               timeout=scaled(360))
        self.assertEqual(status, 200)
        code, text = error_of(body)
        self.assertIsNone(code, text[:2000])
        ok, out = xmlsec_verify(signature_of(text))
        self.assertTrue(ok, out)
        del xml, body, text
        status, _, body = session.tessera.post(
            "/http-security-layer-request", {"XMLRequest": request(data_object_info("enveloping", BASE64_OBJECT))},
            timeout=120)
        self.assertEqual(status, 200)
        code, text = error_of(body)
        self.assertIsNone(code, text)
        ok, out = xmlsec_verify(signature_of(text))
        self.assertTrue(ok, out)
        self.assertEqual(session.tessera.dialog_errors(), [])

    def test_30_mb_of_base64(self):
        self.sign_large("QUFB" * (30 * 1024 * 1024 // 4))

    def test_45_mb_of_text_as_base64(self):
        self.sign_large(base64.b64encode(b"Lorem ipsum dolor sit amet, " * (45 * 1024 * 1024 // 28)).decode())


if __name__ == "__main__":
    unittest.main()
