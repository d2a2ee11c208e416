"""End-to-end access control against the real tessera: the shipped rules
answer status and property requests of any page and refuse card-channel and
card-management requests of a page before the card is used; the log shows the
classification; DataURLs on loopback servers class the requester; hand-edited
rule files and hostile consent files in the user's and the machine-wide
config folders. LOCK test (fixed ports)."""

import http.server
import os
import shutil
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from deadlines import wait_until  # noqa: E402
from tessera_harness import Tessera  # noqa: E402
from test_card_requests import CardSession, channel_request, error_of, start_own_tessera  # noqa: E402

SL12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
EXT11 = "http://www.quillon.example/namespace/securitylayer/extension/1.1#"
DECL = "<?xml version='1.0' encoding='UTF-8'?>"
PATH = "/http-security-layer-request"
LOCAL_URL = "http://127.0.0.1:3495/https-security-layer-request"
DENIED = "Zugriffsschutz verhindert die Ausf\u00fchrung dieser Anfrage."


def request(element, namespace=SL12):
    return DECL + "<sl:" + element + " xmlns:sl='" + namespace + "'/>"


def management_request():
    return (DECL + "<slext:CardManagementRequest xmlns:slext='" + EXT11 + "'><slext:CardAction Action='ChangePIN' "
            "ApplicationIdentifier='SecureSignatureApplication'/></slext:CardManagementRequest>")


def curl_post(xml, headers=(), data_url=None, timeout=60):
    command = ["curl", "-sS", "--max-time", str(timeout), "--data-urlencode", "XMLRequest=" + xml]
    if data_url:
        command += ["--data-urlencode", "DataURL=" + data_url]
    for header in headers:
        command += ["-H", header]
    command.append("http://127.0.0.1:3495" + PATH)
    return subprocess.run(command, check=True, capture_output=True, timeout=timeout + 10).stdout


def messages(tessera):
    """The message texts of the log's lines (after the level name)."""
    out = []
    for line in tessera.log_lines():
        at = line.find(": ", 19)
        out.append(line[at + 2:] if at >= 0 else line)
    return out


def wait_for(predicate, timeout=20):
    return wait_until(predicate, timeout, poll=0.05)


class QuietHandler(http.server.BaseHTTPRequestHandler):
    hits = []

    def do_POST(self):  # noqa: N802
        QuietHandler.hits.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.wfile.write(b"<ok/>")

    def log_message(self, *args):
        pass


class ShippedRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = CardSession()
        start_own_tessera(cls.session.tessera)
        cls.tessera = cls.session.tessera
        cls.server = http.server.HTTPServer(("127.0.0.1", 0), QuietHandler)
        cls.thread = threading.Thread(target=cls.server.serve_forever, daemon=True)
        cls.thread.start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()
        cls.tessera.cleanup()

    def test_simple_requests_of_another_site_are_answered(self):
        headers = ("Origin: http://elsewhere.example", "Referer: http://elsewhere.example/page.html")
        for element, answer in (("NullOperationRequest", "NullOperationResponse"),
                                ("GetPropertiesRequest", "GetPropertiesResponse"),
                                ("GetStatusRequest", "GetStatusResponse")):
            with self.subTest(element=element):
                body = curl_post(request(element), headers)
                code, text = error_of(body)
                self.assertIsNone(code, text)
                self.assertIn(answer, text)

    def test_card_requests_of_a_page_are_refused_before_the_card_is_used(self):
        script = "<slext:CommandAPDU sequence='1' of='1'>00A4000C023F00</slext:CommandAPDU>"
        for name, xml in (("channel", channel_request(script)), ("management", management_request())):
            with self.subTest(request=name):
                status, body = self.session.post(xml)
                self.assertEqual(status, 200)
                code, text = error_of(body)
                self.assertEqual(code, 4501, text)
                self.assertIn(DENIED, text)
                self.assertTrue(wait_for(lambda: (self.session.trace_functions() or [""])[-1] == "C_Finalize"))
                calls = self.session.trace_functions()
                self.assertNotIn("C_CardTransmit", calls)
                self.assertNotIn("C_SetAttributeValue", calls)

    def test_the_log_shows_the_classification(self):
        curl_post(request("NullOperationRequest"))
        lines = messages(self.tessera)
        start = max(i for i, line in enumerate(lines) if line == "Befehlseinstufung::Entry Start")
        expected = ["hasDataUrl false", "AntwortSchutz true", "AusfuehrungSchutz false", "hasHttpReferer false",
                    "UrsprungIsSSL false", "DestinationIsSSL false", "Zugriffsschutz: anonym", "IdentificationsURL:",
                    LOCAL_URL]
        self.assertEqual(lines[start + 1:start + 1 + len(expected)], expected)

    def test_data_urls_class_the_requester(self):
        port = self.server.server_address[1]
        cases = (
            ("http://127.0.0.1:%d/callback" % port, "Zugriffsschutz: pseudoanonym", None),
            # 127.0.0.1 never yields a server certificate: the request fails
            # closed, and its error goes to the DataURL, where nothing listens,
            # so the browser is told that the DataURL server failed.
            ("https://127.0.0.1:%d/callback" % (port + 1), "Zugriffsschutz: certified", 2007),
        )
        for data_url, logged, code in cases:
            with self.subTest(data_url=data_url):
                before = len(self.tessera.log_lines())
                body = curl_post(request("NullOperationRequest"), data_url=data_url)
                found, text = error_of(body)
                self.assertEqual(found, code, text)
                self.assertIn(logged, messages(self.tessera)[before:])


PAGE = """<!DOCTYPE html>
<html><head><title>waiting</title></head><body><pre id="out"></pre><script>
async function send(xml) {
  const reply = await fetch("http://127.0.0.1:3495/http-security-layer-request", {
    method: "POST", headers: {"Content-Type": "application/x-www-form-urlencoded"},
    body: "XMLRequest=" + encodeURIComponent(xml)});
  return await reply.text();
}
(async () => {
  const simple = await send(%s);
  const channel = await send(%s);
  document.getElementById("out").textContent = "NULL " + simple + "\\nCHANNEL " + channel;
  document.title = "done";
})().catch(e => { document.getElementById("out").textContent = "FAILED " + e; });
</script></body></html>
"""


class PageHandler(http.server.BaseHTTPRequestHandler):
    page = b""

    def do_GET(self):  # noqa: N802
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.end_headers()
        self.wfile.write(PageHandler.page)

    def log_message(self, *args):
        pass


class BrowserPage(unittest.TestCase):
    """A page of another origin, opened in headless Chromium, posts with fetch().
    Raw Security Layer answers carry no CORS header, so the browser runs
    without its same-origin checks to let the page's script read them."""

    @unittest.skipUnless(shutil.which("chromium"), "chromium is not installed")
    def test_a_page_in_the_browser_gets_its_answers(self):
        import json
        script = "<slext:CommandAPDU sequence='1' of='1'>00A4000C023F00</slext:CommandAPDU>"
        PageHandler.page = (PAGE % (json.dumps(request("NullOperationRequest")),
                                    json.dumps(channel_request(script)))).encode("utf-8")
        server = http.server.HTTPServer(("127.0.0.1", 0), PageHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        session = CardSession()
        start_own_tessera(session.tessera)
        try:
            profile = os.path.join(session.tessera.home, "chromium")
            url = "http://127.0.0.1:%d/page.html" % server.server_address[1]
            result = subprocess.run(
                ["chromium", "--headless", "--no-sandbox", "--no-zygote", "--disable-gpu", "--no-first-run", "--no-proxy-server",
                 "--disable-web-security",
                 "--user-data-dir=" + profile, "--virtual-time-budget=20000", "--dump-dom", url],
                capture_output=True, timeout=120, env=dict(session.tessera.env, HOME=session.tessera.home))
            dom = result.stdout.decode("utf-8", "replace")
            self.assertIn("<title>done</title>", dom, dom + result.stderr.decode("utf-8", "replace")[-2000:])
            self.assertIn("NullOperationResponse", dom)
            self.assertIn("ErrorCode&gt;4501&lt;", dom)
            self.assertNotIn("C_CardTransmit", session.trace_functions())
        finally:
            server.shutdown()
            server.server_close()
            session.tessera.cleanup()


def denying_identification_chain(action):
    return ("<?xml version='1.0'?><Identificationchain><entry order='0' class='anonym' identification='.*' "
            "action='%s' interaction='none'/></Identificationchain>" % action)


class HandEditedFiles(unittest.TestCase):
    def run_null_operation(self, files):
        tessera = Tessera()
        for name, content, machine in files:
            tessera.place_config(name, content, machine)
        start_own_tessera(tessera)
        try:
            body = curl_post(request("NullOperationRequest"))
            return error_of(body), messages(tessera), tessera
        finally:
            tessera.stop()

    def test_rule_files_the_user_edited(self):
        cases = (
            ("deny all", [("Identificationchain.xml", denying_identification_chain("deny"), False)], 4501),
            ("root only", [("Identificationchain.xml", "<Identificationchain/>", False)], 4502),
            ("garbage command chain", [("Commandchain.xml", "<Commandchain><entry order='0'", False)], None),
        )
        for name, files, code in cases:
            with self.subTest(case=name):
                (found, text), lines, tessera = self.run_null_operation(files)
                try:
                    self.assertEqual(found, code, text)
                    if name == "garbage command chain":
                        self.assertIn("error loading Commandchain", lines)
                        self.assertIn("try loading from program dir", lines)
                        self.assertNotIn("try loading from memory", lines)
                finally:
                    tessera.cleanup()

    def test_hostile_consent_files_neither_stop_start_up_nor_get_rewritten(self):
        apostrophe = ("<?xml version='1.0' encoding='UTF-8'?>\n<DontAskAgain>\n<entry uri='https://a.example/it's' "
                      "request='InfoboxReadRequest' identifier='Certificates' />\n</DontAskAgain>\n").encode()
        entity = (b"<?xml version='1.0'?><!DOCTYPE DontAskAgain [<!ENTITY s SYSTEM 'file:///etc/passwd'>]>"
                  b"<DontAskAgain><entry uri='&s;' request='InfoboxReadRequest' identifier='i'/></DontAskAgain>")
        big = b"<DontAskAgain>" + b"<!-- padding -->" * (10 * 1024 * 1024 // 16) + b"</DontAskAgain"
        for name, user, machine in (("apostrophe and entity", apostrophe, entity),
                                    ("10 MB and apostrophe", big, apostrophe)):
            with self.subTest(case=name):
                tessera = Tessera()
                user_path = tessera.place_config("DontAskAgain.xml", user)
                machine_path = tessera.place_config("DontAskAgain.xml", machine, machine=True)
                start_own_tessera(tessera)
                try:
                    code, text = error_of(curl_post(request("NullOperationRequest")))
                    self.assertIsNone(code, text)
                    self.assertEqual(tessera.stop(), 0)
                    self.assertEqual(
                        messages(tessera).count("Konnte DontAskAgain File nicht lesen --> keine Einstellungen"), 2)
                    for path, content in ((user_path, user), (machine_path, machine)):
                        with open(path, "rb") as f:
                            self.assertEqual(f.read(), content)
                    self.assertFalse(any("root:" in line for line in tessera.log_lines()))
                finally:
                    tessera.cleanup()


if __name__ == "__main__":
    unittest.main()
