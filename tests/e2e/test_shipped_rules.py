"""What a web page may run under the shipped access rules, end to end against
the real tessera with the installation's Identificationchain.xml and
Commandchain.xml as they are shipped (no rule file of the test's own).

Every request kind is posted as a page posts it: as a form without a DataURL
(with and without the page's Origin and Referer), and with a plain-HTTP
DataURL of the page's server (a loopback server named "localhost", which
acknowledges, so the browser gets what was posted to it). A DataURL server
that answers with a request of its own has that request classed by itself.
HTTPS DataURLs make the requester certified: servers whose certificates a
test root issued (trusted through the user's certstore, with an `openssl
ocsp` responder) on localhost, with the administration's certificate property
on localhost (a government agency), and in the maker's and the
social-insurance domains, which a tunnelling proxy on loopback (the system
proxy of the program's environment) leads to loopback servers.

Each case checks the requester's class in the log and the outcome: the answer
itself, a question the preloaded dialog driver answers (Yes, or Cancel for the
secure viewer) followed by its answer, or a refusal with 4501. An entry of the
shipped chains that changes what a requester may run changes one of these
outcomes. The virtual card stands in for the card. LOCK test (fixed ports)."""

import collections
import os
import select
import socket
import socketserver
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_dataurl_https as https_case  # noqa: E402
from deadlines import scaled  # noqa: E402
from test_access import messages  # noqa: E402
from test_card_requests import CardSession, channel_request, error_of, start_own_tessera  # noqa: E402
from test_dataurl import DataUrlServer, ok  # noqa: E402
from test_infobox import BINARY, assoc, domain, ident, read_request  # noqa: E402
from test_schema_stylesheet import CMS_OBJECT, EXT11, KEY, XMLSIG_OK, request  # noqa: E402

PATH = "/http-security-layer-request"
DENIED = "Zugriffsschutz verhindert die Ausf\u00fchrung dieser Anfrage."
PAGE_HEADERS = {"Origin": "http://shop.example", "Referer": "http://shop.example/checkout.html"}
APDU = "<slext:CommandAPDU sequence='1' of='1'>00A4000C023F00</slext:CommandAPDU>"
READ_KEYS = assoc("<sl:ReadKeys SearchString='*'/>")
SV_READ = read_request(ident("SV-Personendaten") + assoc("<sl:ReadValue Key='Grunddaten'/>"))
ANY_BINARY = "<sl:BinaryFileParameters><sl:Base64Content>AA==</sl:Base64Content></sl:BinaryFileParameters>"
VIEWER = "SecureViewer"
# Card management that only reads a PIN's state: allowed, it runs without a dialog.
MANAGEMENT = request("CardManagementRequest", "<slext:CardAction Action='ReadPINStatus' "
                     "ApplicationIdentifier='SecureSignatureApplication'/>", EXT11, prefix="slext")


# Outcomes: the answer itself (a text it holds), a question and what follows
# it (its title or, for the secure viewer, its class; then a text or a code),
# or a refusal; and whether a notification (a rule's "info") went with it.
def answered(text, notified=False):
    return {"dialog": None, "result": text, "notified": notified}


def asked(title, result):
    return {"dialog": title, "result": result, "notified": False}


REFUSED = {"dialog": None, "result": 4501, "notified": True}

# Notifications switched off (a setting of the machine) leave a line in the
# log each, which counts them.
NO_NOTIFICATIONS = {"SOFTWARE\\Quillon GmbH\\Velmora": {"ShowNotification": 0}}
NOTIFICATION_LINE = "Show Notification disabled"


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
    ("InfoboxRead SV-Personendaten", SV_READ, True, REFUSED),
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
    ("CardManagement", MANAGEMENT, True, REFUSED),
    ("CardChannel", channel_request(APDU), False, REFUSED),
    # Not supported: refused as such before any rule is asked.
    ("VerifyHash", request("VerifyHashRequest", "text"), True,
     {"dialog": None, "result": 4011, "notified": False, "unclassed": True}),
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


# What one post met: the browser's body, the classes the log shows, the
# dialogs and the number of notifications.
Seen = collections.namedtuple("Seen", "body classes dialogs notices")


class RuleCases:
    """Posting and checking, for a test case whose class holds `session` (a
    CardSession with a running tessera)."""

    def post(self, form, headers):
        tessera = self.session.tessera
        lines = len(messages(tessera))
        shown = len(tessera.dialogs())
        self.session.clear_trace()
        status, _, body = tessera.post(PATH, form, headers=headers, timeout=120)
        self.assertEqual(status, 200)
        # A request that opened the card did so before its answer came; its
        # end releases the card after the answer. One that did not has
        # nothing to wait for.
        if self.session.trace_functions():
            self.assertEqual(self.session.calls_once_finalized()[-1:], ["C_Finalize"])
        logged = messages(tessera)[lines:]
        classes = [line[len("Zugriffsschutz: "):] for line in logged if line.startswith("Zugriffsschutz: ")]
        return Seen(body, classes, tessera.dialogs()[shown:], logged.count(NOTIFICATION_LINE))

    def post_with_data_url(self, xml, replies, contexts=None, host="localhost", headers=PAGE_HEADERS):
        """Posts xml with the DataURL of a server that answers with replies
        (its last one acknowledges, so the browser gets what was posted last)."""
        server = DataUrlServer(replies, contexts=contexts)
        self.addCleanup(server.close)
        seen = self.post({"XMLRequest": xml, "DataURL": server.url(host=host)}, headers)
        self.assertEqual(len(server.posts), len(replies))
        self.assertEqual(seen.body.decode("utf-8"), server.response(len(replies) - 1))
        return seen

    def assert_seen(self, seen, classes, outcome):
        self.assertEqual(seen.classes, classes)
        self.assertEqual(seen.notices, 1 if outcome["notified"] else 0)
        dialogs = seen.dialogs
        expected = outcome["dialog"]
        self.assertEqual(len(dialogs), 1 if expected else 0, dialogs)
        if expected == VIEWER:
            self.assertRegex(dialogs[0]["class"], VIEWER)
        elif expected:
            self.assertRegex(dialogs[0]["title"], expected)
        if expected:
            self.assertFalse(dialogs[0]["unexpected"], dialogs)
        code, text = error_of(seen.body)
        result = outcome["result"]
        if isinstance(result, int):
            self.assertEqual(code, result, text)
            if result == 4501:
                self.assertIn(DENIED, text)
        else:
            self.assertIsNone(code, text)
            self.assertIn(result, text)


class ShippedRulesForPages(RuleCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = CardSession(dialogs=script(), machine_values=NO_NOTIFICATIONS)
        start_own_tessera(cls.session.tessera)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def test_each_request_kind_as_a_page_posts_it(self):
        for post, with_data_url, headers in PAGE_POSTS:
            for label, xml, by_data_url, outcome in PAGE_REQUESTS:
                with self.subTest(post=post, request=label):
                    if with_data_url:
                        seen = self.post_with_data_url(xml, [ok()], headers=headers)
                    else:
                        seen = self.post({"XMLRequest": xml}, headers)
                    expected_class = "pseudoanonym" if with_data_url and by_data_url else "anonym"
                    self.assert_seen(seen, [] if outcome.get("unclassed") else [expected_class], outcome)

    def test_requests_a_page_server_sends_back(self):
        for label, xml, expected_class, outcome in SERVER_REQUESTS:
            with self.subTest(request=label):
                seen = self.post_with_data_url(
                    request("NullOperationRequest"), [(200, [("Content-Type", "text/xml")], xml.encode("utf-8")), ok()])
                self.assert_seen(seen, ["pseudoanonym", expected_class], outcome)


class TunnellingProxy:
    """An HTTP proxy on loopback that tunnels CONNECT requests for the given
    host names to the same port on 127.0.0.1: the test's own name resolution
    for servers in named domains. Any other host is refused (502)."""

    def __init__(self, hosts):
        allowed = set(hosts)

        class Handler(socketserver.StreamRequestHandler):
            def handle(self):
                line = self.rfile.readline(8192).decode("latin-1")
                while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
                    pass
                parts = line.split()
                host, _, port = parts[1].rpartition(":") if len(parts) == 3 and parts[0] == "CONNECT" else ("", "", "")
                if host not in allowed or not port.isdigit():
                    self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                    return
                with socket.create_connection(("127.0.0.1", int(port)), timeout=scaled(30)) as upstream:
                    self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                    self.wfile.flush()
                    ends = [self.connection, upstream]
                    while True:
                        readable, _, _ = select.select(ends, [], [], scaled(60))
                        if not readable:
                            return
                        for end in readable:
                            data = end.recv(65536)
                            if not data:
                                return
                            (upstream if end is self.connection else self.connection).sendall(data)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


MAKER_HOST = "bku.quillon.example"
SOCIAL_HOST = "www.sozialversicherung.at"
GOV_OID = "1.2.40.0.10.1.1.1"

# The servers of the certified cases: (certificate, host name in the DataURL).
SERVERS = {
    "certified": ("good", "localhost"),
    "maker": ("maker", MAKER_HOST),
    "social insurance": ("social", SOCIAL_HOST),
    "government": ("gov", "localhost"),
}


# (server, label, request, outcome). An HTTPS DataURL whose server passes its
# checks makes the requester certified (a government agency with the
# administration's certificate property); a card-channel request counts as
# certified only when an HTTPS server sends it back.
SERVER_CASES = [
    ("certified", "NullOperation", request("NullOperationRequest"), answered("<sl:NullOperationResponse")),
    ("certified", "InfoboxRead IdentityLink", read_request(ident("IdentityLink") + BINARY), REFUSED),
    ("certified", "InfoboxRead IdentityLink with domain",
     read_request(ident("IdentityLink") + BINARY + domain("urn:publicid:gv.at:wbpk+BF")),
     asked(r"^Auslesen der Personenbindung zulassen\?$", "InfoboxReadResponse")),
    ("certified", "InfoboxRead Mandates", read_request(ident("Mandates") + READ_KEYS), REFUSED),
    ("certified", "InfoboxRead Mandates with domain",
     read_request(ident("Mandates") + READ_KEYS + domain("urn:publicid:gv.at:wbpk+BF")),
     asked(r"^Auslesen der Infobox zulassen\?$", 4011)),
    ("certified", "InfoboxRead CardChannel", read_request(ident("CardChannel") + BINARY), REFUSED),
    ("certified", "InfoboxRead SV-Personendaten", SV_READ, REFUSED),
    ("certified", "CardManagement", MANAGEMENT, REFUSED),
    ("maker", "InfoboxRead CardChannel", read_request(ident("CardChannel") + BINARY),
     answered("InfoboxReadResponse", notified=True)),
    ("maker", "InfoboxRead SV-Personendaten", SV_READ, REFUSED),
    ("maker", "CardManagement", MANAGEMENT, answered("CardManagementResponse", notified=True)),
    ("social insurance", "InfoboxRead CardChannel", read_request(ident("CardChannel") + BINARY),
     answered("InfoboxReadResponse", notified=True)),
    ("social insurance", "InfoboxRead SV-Personendaten", SV_READ,
     asked(r"^Auslesen der SV-Personendaten zulassen\?$", "InfoboxReadResponse")),
    ("social insurance", "CardManagement", MANAGEMENT, answered("CardManagementResponse", notified=True)),
    ("government", "InfoboxRead IdentityLink", read_request(ident("IdentityLink") + BINARY),
     answered("InfoboxReadResponse", notified=True)),
    ("government", "CardManagement", MANAGEMENT, answered("CardManagementResponse", notified=True)),
]

# Card-channel requests sent back by each server.
SENT_BACK_CHANNEL = [
    ("certified", REFUSED),
    ("maker", answered("CardChannelResponse", notified=True)),
    ("social insurance", answered("CardChannelResponse", notified=True)),
]


class ShippedRulesForCertifiedServers(RuleCases, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.proxy = TunnellingProxy([MAKER_HOST, SOCIAL_HOST])
        try:
            cls.pki = https_case.Pki(cls.work.name, https_case.free_port())
            cls.pki.issue("maker", 0x2001, MAKER_HOST)
            cls.pki.issue("social", 0x2002, SOCIAL_HOST)
            cls.pki.issue("gov", 0x2003, extensions=GOV_OID + " = ASN1:NULL\n")
            cls.pki.start_responder()
            steps = [dialog_step(outcome) for _s, _l, _x, outcome in SERVER_CASES if outcome["dialog"]]
            # The system's proxy (the environment's) reaches the named servers.
            proxy = "http://127.0.0.1:%d" % cls.proxy.port
            cls.session = CardSession(dialogs=steps, machine_values=NO_NOTIFICATIONS,
                                      extra_env={"https_proxy": proxy, "HTTPS_PROXY": proxy})
            cls.pki.trust_in(cls.session.tessera)
            start_own_tessera(cls.session.tessera)
        except Exception:
            cls.stop_helpers()
            raise

    @classmethod
    def stop_helpers(cls):
        cls.proxy.close()
        if hasattr(cls, "pki"):
            cls.pki.stop_responder()
        cls.work.cleanup()

    @classmethod
    def tearDownClass(cls):
        try:
            cls.session.close()
        finally:
            cls.stop_helpers()

    def post_to(self, name, xml, replies):
        certificate, host = SERVERS[name]
        return self.post_with_data_url(xml, replies, [self.pki.context(certificate)], host)

    def test_each_server_class(self):
        for name, label, xml, outcome in SERVER_CASES:
            with self.subTest(server=name, request=label):
                seen = self.post_to(name, xml, [ok()])
                self.assert_seen(seen, ["certifiedGovAgency" if name == "government" else "certified"], outcome)

    def test_card_channel_requests_sent_back(self):
        for name, outcome in SENT_BACK_CHANNEL:
            with self.subTest(server=name):
                seen = self.post_to(name, request("NullOperationRequest"), [
                    (200, [("Content-Type", "text/xml")], channel_request(APDU).encode("utf-8")), ok()])
                self.assert_seen(seen, ["certified", "certified"], outcome)


if __name__ == "__main__":
    unittest.main(verbosity=2)
