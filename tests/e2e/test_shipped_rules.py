"""What a web page may run under the shipped access rules, end to end against
the real tessera with the installation's Identificationchain.xml and
Commandchain.xml as they are shipped (no rule file of the test's own).

Every request kind is posted as a page posts it: as a form without a DataURL
(with and without the page's Origin and Referer), and with a plain-HTTP
DataURL of the page's server (a loopback server named "localhost", which
acknowledges, so the browser gets what was posted to it). A DataURL server
that answers with a request of its own has that request classed by itself.
Each case checks the requester's class in the log and the outcome: the answer
itself, a question the preloaded dialog driver answers (Yes, or Cancel for the
secure viewer) followed by its answer, or a refusal with 4501. Any entry of
the shipped chains that changes what a page may run changes one of these
outcomes. The virtual card stands in for the card. LOCK test (fixed ports)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_access import management_request, messages  # noqa: E402
from test_card_requests import CardSession, channel_request, error_of, start_own_tessera  # noqa: E402
from test_dataurl import DataUrlServer, ok  # noqa: E402
from test_infobox import BINARY, assoc, domain, ident, read_request  # noqa: E402
from test_schema_stylesheet import CMS_OBJECT, KEY, SL12, XMLSIG_OK, request  # noqa: E402

PATH = "/http-security-layer-request"
DENIED = "Zugriffsschutz verhindert die Ausf\u00fchrung dieser Anfrage."
PAGE_HEADERS = {"Origin": "http://shop.example", "Referer": "http://shop.example/checkout.html"}
APDU = "<slext:CommandAPDU sequence='1' of='1'>00A4000C023F00</slext:CommandAPDU>"
READ_KEYS = assoc("<sl:ReadKeys SearchString='*'/>")
ANY_BINARY = "<sl:BinaryFileParameters><sl:Base64Content>AA==</sl:Base64Content></sl:BinaryFileParameters>"
VIEWER = "SecureViewer"


# Outcomes: the answer itself (a text it holds), a question and what follows
# it (its title or, for the secure viewer, its class; then a text or a code),
# or a refusal.
def answered(text):
    return {"dialog": None, "result": text}


def asked(title, result):
    return {"dialog": title, "result": result}


REFUSED = {"dialog": None, "result": 4501}


def update_request(identifier, parameters):
    return request("InfoboxUpdateRequest", ident(identifier) + parameters)


# (label, request, whether a DataURL classes its requester, outcome). Kinds
# whose answer goes to their DataURL (every kind here but InfoboxCreate,
# InfoboxDelete, InfoboxUpdate and CardChannel) are classed pseudonymous by a
# plain-HTTP DataURL; all other posts of a page are anonymous, identified by
# the local server's own address.
PAGE_REQUESTS = [
    ("NullOperation", request("NullOperationRequest"), True, answered("<sl:NullOperationResponse")),
    ("GetProperties", request("GetPropertiesRequest"), True, answered("<GetPropertiesResponse")),
    ("GetStatus", request("GetStatusRequest"), True, answered("<sl:TokenStatus>ready</sl:TokenStatus>")),
    ("InfoboxAvailable", request("InfoboxAvailableRequest"), True,
     asked(r"^Auslesen der vorhandenen Infoboxen erlauben\?$", "<sl:InfoboxAvailableResponse")),
    ("InfoboxRead Certificates", read_request(ident("Certificates") + READ_KEYS), True,
     asked(r"^Auslesen der Zertifikate zulassen\?$", "<sl:Key>SecureSignatureKeypair</sl:Key>")),
    ("InfoboxRead IdentityLink", read_request(ident("IdentityLink") + BINARY), True, REFUSED),
    ("InfoboxRead IdentityLink with domain",
     read_request(ident("IdentityLink") + BINARY + domain("urn:publicid:gv.at:wbpk+BF")), True, REFUSED),
    ("InfoboxRead Mandates", read_request(ident("Mandates") + READ_KEYS), True, REFUSED),
    ("InfoboxRead CardChannel", read_request(ident("CardChannel") + BINARY), True, REFUSED),
    ("InfoboxRead SV-Personendaten", read_request(ident("SV-Personendaten") + READ_KEYS), True, REFUSED),
    # Mandates cannot be written: the question comes, then 4011.
    ("InfoboxUpdate Mandates", update_request("Mandates", ANY_BINARY), False, asked(r"^Vollmacht schreiben$", 4011)),
    ("InfoboxUpdate CardChannel", update_request(
        "CardChannel", "<sl:BinaryFileParameters><sl:XMLContent><sl:Script><sl:CommandAPDU sequence='1' of='1'>"
        "00A4000C023F00</sl:CommandAPDU></sl:Script></sl:XMLContent></sl:BinaryFileParameters>"), False, REFUSED),
    # No box can be created or deleted: the question comes, then 4000.
    ("InfoboxCreate", request("InfoboxCreateRequest", ident("Box") + "<sl:InfoboxType>BinaryFile</sl:InfoboxType>"
                              "<sl:Creator>c</sl:Creator><sl:Purpose>p</sl:Purpose>"), False,
     asked(r"^Infobox anlegen zulassen\?$", 4000)),
    ("InfoboxDelete", request("InfoboxDeleteRequest", ident("Box")), False,
     asked("^Infobox l\u00f6schen zulassen\\?$", 4000)),
    # The secure viewer is the signature's question; cancelled, it answers 6001.
    ("CreateXMLSignature", request("CreateXMLSignatureRequest", XMLSIG_OK), True, asked(VIEWER, 6001)),
    ("CreateCMSSignature", request("CreateCMSSignatureRequest", KEY + CMS_OBJECT, attributes=" Structure='detached'"),
     True, asked(VIEWER, 6001)),
    ("CardManagement", management_request(), True, REFUSED),
    ("CardChannel", channel_request(APDU), False, REFUSED),
    # Not supported: refused as such before any rule is asked.
    ("VerifyHash", request("VerifyHashRequest", "text"), True, {"dialog": None, "result": 4011, "unclassed": True}),
]

# How a page posts: (label, DataURL, headers).
PAGE_POSTS = [
    ("form", False, {}),
    ("form with Origin and Referer", False, PAGE_HEADERS),
    ("form with DataURL", True, PAGE_HEADERS),
]

# Requests a page's DataURL server sends back in its reply, classed by that
# server's address (which names no 127.0.0.1): a card-channel request is then
# anonymous from elsewhere, an InfoboxUpdate pseudonymous.
SERVER_REQUESTS = [
    ("CardChannel", channel_request(APDU), "anonym", REFUSED),
    ("InfoboxUpdate Mandates", update_request("Mandates", ANY_BINARY), "pseudoanonym", REFUSED),
    ("NullOperation", request("NullOperationRequest"), "pseudoanonym", answered("<sl:NullOperationResponse")),
]


def dialog_step(outcome):
    title = outcome["dialog"]
    if title == VIEWER:
        return {"class": VIEWER, "answer": "cancel", "note": "secure viewer"}
    return {"title": title, "answer": "yes", "note": title}


def script():
    """The driver's steps in the order the cases meet their questions."""
    steps = []
    for _post, _data_url, _headers in PAGE_POSTS:
        for _label, _xml, _by_data_url, outcome in PAGE_REQUESTS:
            if outcome["dialog"]:
                steps.append(dialog_step(outcome))
    return steps


class ShippedRulesForPages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = CardSession(dialogs=script())
        cls.tessera = cls.session.tessera
        start_own_tessera(cls.tessera)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def serve(self, replies):
        server = DataUrlServer(replies)
        self.addCleanup(server.close)
        return server

    def post(self, form, headers):
        """Posts the form; returns the browser's body, the classes the log
        shows for it and the dialogs it met."""
        lines = len(messages(self.tessera))
        shown = len(self.tessera.dialogs())
        status, _, body = self.tessera.post(PATH, form, headers=headers, timeout=120)
        self.assertEqual(status, 200)
        self.session.calls_once_finalized()
        classes = [line[len("Zugriffsschutz: "):] for line in messages(self.tessera)[lines:]
                   if line.startswith("Zugriffsschutz: ")]
        return body, classes, self.tessera.dialogs()[shown:]

    def assert_outcome(self, body, dialogs, outcome):
        expected = outcome["dialog"]
        self.assertEqual(len(dialogs), 1 if expected else 0, dialogs)
        if expected == VIEWER:
            self.assertRegex(dialogs[0]["class"], VIEWER)
        elif expected:
            self.assertRegex(dialogs[0]["title"], expected)
        if expected:
            self.assertFalse(dialogs[0]["unexpected"], dialogs)
        code, text = error_of(body)
        result = outcome["result"]
        if isinstance(result, int):
            self.assertEqual(code, result, text)
            if result == 4501:
                self.assertIn(DENIED, text)
        else:
            self.assertIsNone(code, text)
            self.assertIn(result, text)

    def test_each_request_kind_as_a_page_posts_it(self):
        for post, with_data_url, headers in PAGE_POSTS:
            for label, xml, by_data_url, outcome in PAGE_REQUESTS:
                with self.subTest(post=post, request=label):
                    form = {"XMLRequest": xml}
                    server = None
                    if with_data_url:
                        server = self.serve([ok()])
                        form["DataURL"] = server.url(host="localhost")
                    body, classes, dialogs = self.post(form, headers)
                    if server:
                        self.assertEqual(len(server.posts), 1)
                        self.assertEqual(body.decode("utf-8"), server.response())
                    expected_class = "pseudoanonym" if with_data_url and by_data_url else "anonym"
                    self.assertEqual(classes, [] if outcome.get("unclassed") else [expected_class])
                    self.assert_outcome(body, dialogs, outcome)

    def test_requests_a_page_server_sends_back(self):
        for label, xml, expected_class, outcome in SERVER_REQUESTS:
            with self.subTest(request=label):
                server = self.serve([(200, [("Content-Type", "text/xml")], xml.encode("utf-8")), ok()])
                body, classes, dialogs = self.post(
                    {"XMLRequest": request("NullOperationRequest"), "DataURL": server.url(host="localhost")},
                    PAGE_HEADERS)
                self.assertEqual(len(server.posts), 2)
                self.assertIn("<sl:NullOperationResponse", server.response(0))
                self.assertEqual(body.decode("utf-8"), server.response(1))
                self.assertEqual(classes, ["pseudoanonym", expected_class])
                self.assert_outcome(body, dialogs, outcome)


if __name__ == "__main__":
    unittest.main(verbosity=2)
