"""End-to-end Infobox requests against the real tessera with the virtual card:
InfoboxRead of the identity link (compressed and full, with and without a
domain identifier, RSA and EC cards and one without C.CH.EKEY), of the
certificates, the social-insurance data and the properties box, in the 1.2 and
1.1 namespaces; an InfoboxUpdate card-channel script; InfoboxCreate and
InfoboxDelete answered 4000 after Yes and 1000 after No; bad input with its
error code while the server keeps answering; the shipped rules refusing an
anonymous identity-link read. Every request leaves the card module finalised.
Documents are checked with xmllint, certificates with pkcs11-tool.
LOCK test (fixed ports)."""

import base64
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_card_requests import CardSession, error_of, shipped_command_chain, start_own_tessera  # noqa: E402
from records import json_records  # noqa: E402
from tessera_harness import build_dir  # noqa: E402
from test_dataurl import DataUrlServer  # noqa: E402

SL12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
SL11 = "http://www.buergerkarte.at/namespaces/securitylayer/20020831#"
SL10 = "http://www.buergerkarte.at/namespaces/securitylayer/20020225#"
DECL = "<?xml version='1.0' encoding='UTF-8'?>"
BINARY = "<sl:BinaryFileParameters ContentIsXMLEntity='true'/>"
DATA = os.path.join(build_dir(), "data", "virtualcard")
MODULE = os.path.join(build_dir(), "lib", "libcalyxp11.so")

# The test's own rules: every Infobox request of a local page runs without a
# question; InfoboxCreate and InfoboxDelete ask (their entries come first).
ALLOW_INFOBOX_CHAIN = shipped_command_chain().replace(
    "<Commandchain>",
    "<Commandchain>\n"
    "  <entry order=\"-3\" class=\"anonym\" identification=\".*\" request=\"^Infobox(Create|Delete)Request$\" "
    "action=\"allow\" interaction=\"confirm\"/>\n"
    "  <entry order=\"-2\" class=\"anonym\" identification=\".*\" request=\"^Infobox(Read|Update)Request$\" "
    "action=\"allow\" interaction=\"none\"/>", 1)


def read_request(body, namespace=SL12, prefix="sl"):
    body = body.replace("sl:", prefix + ":")
    return (DECL + "<" + prefix + ":InfoboxReadRequest xmlns:" + prefix + "='" + namespace + "'>" + body +
            "</" + prefix + ":InfoboxReadRequest>")


def ident(name):
    return "<sl:InfoboxIdentifier>" + name + "</sl:InfoboxIdentifier>"


def assoc(selector):
    return "<sl:AssocArrayParameters>" + selector + "</sl:AssocArrayParameters>"


def domain(text):
    return ("<sl:BoxSpecificParameters><sl:IdentityLinkDomainIdentifier>" + text +
            "</sl:IdentityLinkDomainIdentifier></sl:BoxSpecificParameters>")


def xmllint(args, text):
    with tempfile.NamedTemporaryFile("wb", suffix=".xml", delete=False) as f:
        f.write(text if isinstance(text, bytes) else text.encode("utf-8"))
        path = f.name
    try:
        result = subprocess.run(["xmllint"] + args + [path], capture_output=True, timeout=30)
        return result.returncode, result.stdout.decode("utf-8")
    finally:
        os.unlink(path)


def xpath(text, expression):
    return xmllint(["--xpath", expression], text)[1].strip()


def splice(label, der_file):
    """A profile patch that replaces a card object's or attribute's bytes."""
    with open(os.path.join(DATA, "objects", "variants", der_file + ".der"), "rb") as f:
        value = base64.b64encode(f.read()).decode("ascii")

    def patch(profile):
        for card in profile["cards"].values():
            if label.startswith("SV-"):
                card["attributes"][label] = value
            for o in card["objects"]:
                if o["label"] == label:
                    o["der"] = value
    return patch


class InfoboxReads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = CardSession()
        cls.session.tessera.place_config("Commandchain.xml", ALLOW_INFOBOX_CHAIN)
        start_own_tessera(cls.session.tessera)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def setUp(self):
        self.session.use_profile("starcos-3.4")

    def post(self, xml):
        status, body = self.session.post(xml)
        self.assertEqual(status, 200)
        self.assert_module_released()
        return body.decode("utf-8")

    def assert_module_released(self):
        calls = self.session.calls_once_finalized()
        self.assertEqual(calls[-1:], ["C_Finalize"], calls)
        self.assertEqual(calls.count("C_OpenSession"), calls.count("C_CloseSession"), calls)

    def assert_code(self, xml, code):
        text = self.post(xml)
        got, _ = error_of(text.encode("utf-8"))
        self.assertEqual(got, code, text)

    def test_compressed_identity_link_on_each_card(self):
        cases = [("starcos-3.4", 2, "RSAKeyValue"), ("acos-emv-a05", 2, "ECDSAKeyValue"),
                 ("no-ekey-certificate", 1, "RSAKeyValue")]
        for profile, keys, kind in cases:
            for namespace, answer_ns, prefix in ((SL12, SL12, "sl"), (SL11, SL10, "sl11")):
                with self.subTest(profile=profile, namespace=namespace):
                    self.session.use_profile(profile)
                    text = self.post(read_request(ident("CompressedIdentityLink") + BINARY, namespace, prefix))
                    self.assertEqual(xmllint(["--noout"], text)[0], 0, text)
                    self.assertEqual(xpath(text, "namespace-uri(/*)"), answer_ns)
                    self.assertEqual(xpath(text, "count(//*[local-name()='CitizenPublicKey'])"), str(keys))
                    self.assertEqual(xpath(text, "count(//*[local-name()='" + kind + "'])"), str(keys))
                    self.assertEqual(xpath(text, "string(//*[local-name()='Identification']/*[local-name()='Value'])"),
                                     "VGVzdFN0YW1temFobDAwMQ==")

    def test_full_identity_link_equals_xsltproc(self):
        stylesheet = os.path.join(build_dir(), "xslt", "idl-test-1.xslt")
        for namespace, prefix, extra in ((SL12, "sl", ""), (SL11, "sl11", domain("urn:publicid:gv.at:wbpk+BF"))):
            with self.subTest(namespace=namespace, domain=bool(extra)):
                compressed = self.post(read_request(ident("CompressedIdentityLink") + BINARY + extra, namespace,
                                                    prefix))
                full = self.post(read_request(ident("IdentityLink") + BINARY + extra, namespace, prefix))
                self.assertEqual(xmllint(["--noout"], full)[0], 0, full)
                link = xpath(compressed, "//*[local-name()='CompressedIdentityLink']")
                assertion = xpath(full, "//*[local-name()='Assertion']")
                with tempfile.NamedTemporaryFile("w", suffix=".xml", delete=False, encoding="utf-8") as f:
                    f.write(link)
                oracle = subprocess.run(["xsltproc", stylesheet, f.name], capture_output=True, check=True,
                                        timeout=60).stdout
                os.unlink(f.name)
                if extra:
                    oracle = oracle.replace(b"urn:publicid:gv.at:baseid", b"urn:publicid:gv.at:wbpk+BF")
                self.assertEqual(xmllint(["--c14n"], assertion)[1], xmllint(["--c14n"], oracle)[1])
                self.assertEqual(xpath(full, "count(//*[local-name()='Attribute'][@AttributeName='CitizenPublicKey'])"),
                                 "2")
                self.assertEqual("urn:publicid:gv.at:baseid" in full, not extra)

    def test_identity_link_stylesheet_not_shipped(self):
        # A plain-http IssuerTemplate is never fetched; an https one cannot be
        # reached from the test's private network.
        for variant in ("idl-unshipped-http", "idl-unshipped-https"):
            with self.subTest(variant=variant):
                self.session.use_profile("starcos-3.4", splice("PERSONENBINDUNG", variant))
                self.assert_code(read_request(ident("IdentityLink") + BINARY), 4000)
                text = self.post(read_request(ident("CompressedIdentityLink") + BINARY))
                self.assertIn("idl-unshipped.xslt", text)

    def test_domain_identifier_gives_the_wbpk(self):
        text = self.post(read_request(ident("CompressedIdentityLink") + BINARY + domain("urn:publicid:gv.at:wbpk+BF")))
        digest = subprocess.run(["openssl", "dgst", "-sha1", "-binary"],
                                input=b"VGVzdFN0YW1temFobDAwMQ==+urn:publicid:gv.at:wbpk+BF",
                                capture_output=True, check=True).stdout
        self.assertEqual(xpath(text, "string(//*[local-name()='Identification']/*[local-name()='Value'])"),
                         base64.b64encode(digest).decode("ascii"))
        self.assertEqual(xpath(text, "string(//*[local-name()='Identification']/*[local-name()='Type'])"),
                         "urn:publicid:gv.at:wbpk+BF")

    def test_markup_in_the_name_is_escaped(self):
        self.session.use_profile("starcos-3.4", splice("PERSONENBINDUNG", "idl-markup-in-name"))
        text = self.post(read_request(ident("CompressedIdentityLink") + BINARY))
        self.assertEqual(xmllint(["--noout"], text)[0], 0, text)
        self.assertEqual(xpath(text, "string(//*[local-name()='GivenName'])"), "Anna & <Maria>")
        self.session.use_profile("starcos-3.4", splice("PERSONENBINDUNG", "idl-long-person-data"))
        text = self.post(read_request(ident("CompressedIdentityLink") + BINARY))
        self.assertEqual(xpath(text, "string(//*[local-name()='FamilyName'])"), "Prüfmann")

    def test_certificates(self):
        keys = self.post(read_request(ident("Certificates") + assoc("<sl:ReadKeys SearchString='*'/>")))
        self.assertEqual(keys, "<sl:InfoboxReadResponse xmlns:sl='" + SL12 + "'><sl:AssocArrayData>"
                         "<sl:Key>SecureSignatureKeypair</sl:Key><sl:Key>CertifiedKeypair</sl:Key>"
                         "</sl:AssocArrayData></sl:InfoboxReadResponse>")
        pairs = self.post(read_request(ident("Certificates") + assoc("<sl:ReadPairs SearchString=''/>")))
        value = self.post(read_request(ident("Certificates") + assoc("<sl:ReadValue Key='CertifiedKeypair'/>")))
        env = dict(os.environ, TESSERA_CARD_PROFILE=self.session.profile)
        for label, key, text in (("C.CH.SIG", "SecureSignatureKeypair", pairs),
                                 ("C.CH.EKEY", "CertifiedKeypair", pairs),
                                 ("C.CH.EKEY", "CertifiedKeypair", value)):
            der = subprocess.run(["pkcs11-tool", "--module", MODULE, "--read-object", "--type", "cert",
                                  "--label", label], capture_output=True, env=env, timeout=60).stdout
            got = xpath(text, "string(//*[local-name()='Pair'][@Key='" + key + "'])")
            self.assertEqual(base64.b64decode(got), der, label)

    def test_social_insurance_data(self):
        pairs = self.post(read_request(ident("SV-Personendaten") + assoc("<sl:ReadPairs SearchString=''/>")))
        grund = base64.b64decode(xpath(pairs, "string(//*[local-name()='Pair'][@Key='Grunddaten'])"))
        ehic = base64.b64decode(xpath(pairs, "string(//*[local-name()='Pair'][@Key='EHIC'])"))
        for doc in (grund, ehic):
            self.assertEqual(xmllint(["--noout"], doc)[0], 0, doc)
        self.assertIn("<UTF8String>Jörg</UTF8String>", grund.decode("utf-8"))
        self.assertIn("<Latin1String>Jörg</Latin1String>", grund.decode("utf-8"))
        self.assertIn("<GeneralizedTime>1970-04-01T00:00:00Z</GeneralizedTime>", grund.decode("utf-8"))
        self.assertIn("<Latin1String>Österreichische Testkasse</Latin1String>", ehic.decode("utf-8"))
        value = self.post(read_request(ident("SV-Personendaten") + assoc("<sl:ReadValue Key='ehic'/>")))
        self.assertIn("<sl:Pair Key='EHIC'>", value)
        for variant, expected in (("grund-gd3-200", "<Integer>200</Integer>"),
                                  ("grund-no-gd3", "<Integer>-1</Integer>"),
                                  ("grund-unknown-tag", "<UTF8String>Prüfmann</UTF8String>"),
                                  ("grund-value-over-256", "<UTF8String>Prüfmann</UTF8String>"),
                                  ("grund-short-time", "<GeneralizedTime>1970</GeneralizedTime>")):
            with self.subTest(variant=variant):
                self.session.use_profile("starcos-3.4", splice("SV-Personendaten/Grunddaten", variant))
                text = self.post(read_request(ident("SV-Personendaten") + assoc("<sl:ReadValue Key='Grunddaten'/>")))
                doc = base64.b64decode(xpath(text, "string(//*[local-name()='Pair'])")).decode("utf-8")
                self.assertIn(expected, doc)
                self.assertEqual(xmllint(["--noout"], doc)[0], 0, doc)

    def test_properties_box(self):
        text = self.post(read_request(ident("QuillonProperties") + assoc("<sl:ReadKeys SearchString='*'/>")))
        self.assertEqual(text, "<?xml version='1.0' encoding='UTF-8' ?><sl:InfoboxReadResponse xmlns:sl='" + SL12 +
                         "'><sl:AssocArrayData></sl:AssocArrayData></sl:InfoboxReadResponse>")

    def test_update_script_runs_in_document_order(self):
        request = (DECL + "<sl:InfoboxUpdateRequest xmlns:sl='" + SL12 + "'>" + ident("CardChannel") +
                   "<sl:BinaryFileParameters><sl:XMLContent><sl:Script>"
                   "<sl:CommandAPDU sequence='2' of='2'>00B0000000</sl:CommandAPDU>"
                   "<sl:CommandAPDU sequence='1' of='2'>00A4000C023F00</sl:CommandAPDU>"
                   "</sl:Script></sl:XMLContent></sl:BinaryFileParameters></sl:InfoboxUpdateRequest>")
        text = self.post(request)
        self.assertEqual(text, "<?xml version='1.0' encoding='UTF-8' ?><sl:InfoboxUpdateResponse xmlns:sl='" +
                         SL12 + "' />")
        apdus = [record.get("command") for record in json_records(self.session.trace)
                 if record["fn"] == "C_CardTransmit"]
        self.assertEqual(apdus, ["00B0000000", "00A4000C023F00"])

    def test_update_results_read_back_in_the_same_request(self):
        # The DataURL's reply to the update carries the read of the card
        # channel box, which answers the script's results.
        update = (DECL + "<sl:InfoboxUpdateRequest xmlns:sl='" + SL12 + "'>" + ident("CardChannel") +
                  "<sl:BinaryFileParameters><sl:XMLContent><sl:Script>"
                  "<sl:CommandAPDU sequence='1' of='1' expectedSW='9000'>00A4000C023F00</sl:CommandAPDU>"
                  "</sl:Script></sl:XMLContent></sl:BinaryFileParameters></sl:InfoboxUpdateRequest>")
        read_back = read_request(ident("CardChannel") + BINARY)
        server = DataUrlServer([(200, [("Content-Type", "text/xml")], read_back.encode()),
                                (200, [("Content-Type", "text/plain")], b"done")])
        self.addCleanup(server.close)
        self.session.clear_trace()
        status, _, body = self.session.tessera.post("/http-security-layer-request",
                                                    {"XMLRequest": update, "DataURL": server.url()}, timeout=60)
        self.assertEqual(status, 200)
        self.assertEqual(len(server.posts), 2, server.posts)
        self.assertIn("InfoboxUpdateResponse", server.response(0))
        result = server.response(1)
        self.assertIn("<ResponseAPDU sequence='1' rc='0' SW='9000'>", result)
        self.assertEqual(xmllint(["--noout"], result)[0], 0, result)
        self.assert_module_released()

    def test_bad_input_gets_its_code(self):
        script_gap = (DECL + "<sl:InfoboxUpdateRequest xmlns:sl='" + SL12 + "'>" + ident("CardChannel") +
                      "<sl:BinaryFileParameters><sl:XMLContent><sl:Script>"
                      "<sl:CommandAPDU sequence='1' of='3'>00A4000C023F00</sl:CommandAPDU>"
                      "<sl:CommandAPDU sequence='3' of='3'>00A4000C023F00</sl:CommandAPDU>"
                      "</sl:Script></sl:XMLContent></sl:BinaryFileParameters></sl:InfoboxUpdateRequest>")
        cases = [
            ("unknown identifier, assoc", read_request(ident("Mybox") + assoc("<sl:ReadKeys SearchString='*'/>")), 4002, None),
            ("unknown identifier, binary", read_request(ident("Mybox") + BINARY), 4011, None),
            ("wrong parameters", read_request(ident("IdentityLink") + assoc("<sl:ReadKeys SearchString='*'/>")), 4011, None),
            ("mandates", read_request(ident("Mandates") + assoc("<sl:ReadKeys SearchString='*'/>")), 4011, None),
            ("unknown certificate key", read_request(ident("Certificates") + assoc("<sl:ReadValue Key='x'/>")),
             4002, None),
            ("bad script sequence", script_gap, 4000, None),
            ("malformed identity link", read_request(ident("CompressedIdentityLink") + BINARY), 1000,
             splice("PERSONENBINDUNG", "idl-wrong-first-byte")),
            ("malformed social-insurance object",
             read_request(ident("SV-Personendaten") + assoc("<sl:ReadValue Key='Grunddaten'/>")), 4000,
             splice("SV-Personendaten/Grunddaten", "grund-bad-outer-header")),
            ("card without EHIC", read_request(ident("SV-Personendaten") + assoc("<sl:ReadValue Key='EHIC'/>")),
             4000, "no-ehic"),
            ("malformed certificate",
             read_request(ident("Certificates") + assoc("<sl:ReadValue Key='SecureSignatureKeypair'/>")), 4000,
             "bad-certificate"),
        ]
        for label, xml, code, profile in cases:
            with self.subTest(label):
                if isinstance(profile, str):
                    self.session.use_profile(profile)
                else:
                    self.session.use_profile("starcos-3.4", profile)
                self.assert_code(xml, code)
        # The server keeps answering.
        self.session.use_profile("starcos-3.4")
        self.assertIn("<sl:Key>CertifiedKeypair</sl:Key>",
                      self.post(read_request(ident("Certificates") + assoc("<sl:ReadKeys SearchString='*'/>"))))


class InfoboxDialogs(unittest.TestCase):
    """Requests whose dialogs the preloaded driver answers."""

    def session(self, dialogs, client_version=None, chain=ALLOW_INFOBOX_CHAIN):
        values = {}
        if client_version:
            values = {"SOFTWARE\\Quillon GmbH\\calyx Client": {"Version": client_version}}
        session = CardSession(dialogs=dialogs, machine_values=values)
        self.addCleanup(session.tessera.cleanup)
        if chain:
            session.tessera.place_config("Commandchain.xml", chain)
        start_own_tessera(session.tessera)
        return session

    def finish(self, session):
        self.assertIsNotNone(session.tessera.stop(timeout=20), "no exit within 20 s of SIGTERM")
        self.assertEqual(session.tessera.dialog_errors(), [])
        return session.tessera.dialogs()

    def test_create_and_delete_answer_4000_after_yes_and_1000_after_no(self):
        steps = []
        for caption in ("Infobox anlegen zulassen\\?", "Infobox löschen zulassen\\?"):
            steps.append({"title": caption, "answer": "yes", "note": caption + " yes"})
            steps.append({"title": caption, "answer": "no", "note": caption + " no"})
        session = self.session(steps)
        for root in ("InfoboxCreateRequest", "InfoboxDeleteRequest"):
            body = ident("Box")
            if root == "InfoboxCreateRequest":
                body += "<sl:InfoboxType>BinaryFile</sl:InfoboxType><sl:Creator>Test</sl:Creator><sl:Purpose>Test</sl:Purpose>"
            xml = DECL + "<sl:" + root + " xmlns:sl='" + SL12 + "'>" + body + "</sl:" + root + ">"
            for expected in (4000, 1000):
                status, body = session.post(xml)
                self.assertEqual(status, 200)
                self.assertEqual(error_of(body)[0], expected, body)
        self.assertEqual(len(self.finish(session)), 4)

    def test_unparsable_read_is_refused_by_the_schema_stage_before_the_command(self):
        # The command's own parse error (4000 after the parse-error box) is
        # behind the schema stage: a text its parser cannot read never passes
        # validation, so the request ends with 3002 and no box at all (the
        # command's path is covered by the infobox command tests).
        session = self.session([])
        # Well-formed for the sniffer, but the parser meets an undefined prefix.
        status, body = session.post(DECL + "<sl:InfoboxReadRequest xmlns:sl='" + SL12 + "'>"
                                    "<x:InfoboxIdentifier>Certificates</x:InfoboxIdentifier></sl:InfoboxReadRequest>")
        self.assertEqual(status, 200)
        self.assertEqual(error_of(body)[0], 3002, body)
        # The session goes on: the next read is answered.
        status, body = session.post(read_request(ident("Certificates") + assoc("<sl:ReadKeys SearchString='*'/>")))
        self.assertIn(b"<sl:Key>CertifiedKeypair</sl:Key>", body)
        self.assertEqual(self.finish(session), [])

    def test_old_middleware_refuses_the_card_channel_before_any_question(self):
        session = self.session([], client_version="1.2.5.3")
        status, body = session.post(read_request(ident("CardChannel") + BINARY))
        self.assertEqual(error_of(body)[0], 4011, body)
        self.assertEqual(self.finish(session), [])

    def test_shipped_rules_refuse_an_anonymous_identity_link_read(self):
        session = self.session([], chain=None)
        status, body = session.post(read_request(ident("IdentityLink") + BINARY))
        self.assertEqual(status, 200)
        self.assertEqual(error_of(body)[0], 4501, body)
        self.assertNotIn("C_FindObjectsInit", session.trace_functions())
        self.finish(session)


if __name__ == "__main__":
    unittest.main(verbosity=2)
