"""End-to-end: XPath and XSLT work a page asks for runs under the work budget,
and what the XSLT engine reads goes through the hardened parser.
- An XPath transform of 20,000 tokens, an expression evaluated per node of a
  150 KB document, a filter of 1,000 steps, a stylesheet whose template
  calls itself, and a Filter 2.0 and an XPath transform over 20,000 elements
  under 300 namespace declarations end with 4007; a SignatureLocation of
  20,000 tokens with 4102. The process's peak memory grows by less than the
  budget's cap.
- An entity bomb in form data under an XSLT transform ends with 4007 at the
  parser's cap; an external entity in form data is never fetched.
While each request runs, a NullOperation is posted beside it: both are
answered, the NullOperation with its response, and tessera keeps serving.
- A DataURL chain of signature passes shares one budget: the passes are
  signed until their work together spent it, then a pass ends with 4007.
No test asserts a time. LOCK test (fixed ports)."""

import http.server
import os
import sys
import threading
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from process_status import memory, reset_peak_memory  # noqa: E402
from test_card_requests import SL12, CardSession, close_session_and_server, error_of, start_own_tessera_beside  # noqa: E402
from xmlsig_e2e import (ALLOW_XML_SIGNATURE_CHAIN, BASE64_OBJECT, DSIG, SIGN, SigningSession,  # noqa: E402
                        data_object_info, request)

XSLT = "http://www.w3.org/TR/1999/REC-xslt-19991116"
XPATH = "http://www.w3.org/TR/1999/REC-xpath-19991116"
FILTER2 = "http://www.w3.org/2002/06/xmldsig-filter2"
XSL_HEAD = "<xsl:stylesheet version='1.0' xmlns:xsl='http://www.w3.org/1999/XSL/Transform'><xsl:output method='text'/>"
NULL_OPERATION = ("<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest xmlns:sl='" + SL12 + "'/>")
XML_OBJECT = "<sl:DataObject><sl:XMLContent><doc xmlns='urn:t'>Text</doc></sl:XMLContent></sl:DataObject>"
LONG_INVALID = "-" * 20000 + "1"


def transforms(algorithm, content):
    return ("<dsig:Transforms xmlns:dsig='" + DSIG + "'><dsig:Transform Algorithm='" + algorithm + "'>" + content +
            "</dsig:Transform></dsig:Transforms>")


def large_object():
    items = "<e a='1'>text</e>" * (150 * 1024 // 17)
    return "<sl:DataObject><sl:XMLContent><doc>" + items + "</doc></sl:XMLContent></sl:DataObject>"


def namespaced_object():
    """20,000 elements under 300 namespace declarations: 6 million namespace nodes."""
    declarations = "".join(" xmlns:p%d='urn:%d'" % (i, i) for i in range(300))
    return ("<sl:DataObject><sl:XMLContent><doc" + declarations + ">" + "<a/>" * 20000 +
            "</doc></sl:XMLContent></sl:DataObject>")


COPY_TEXT = transforms(XSLT, XSL_HEAD + "<xsl:template match='/'>[<xsl:value-of select='.'/>]</xsl:template>"
                       "</xsl:stylesheet>")
RECURSION = transforms(XSLT, XSL_HEAD + "<xsl:template match='/'><xsl:call-template name='r'/></xsl:template>"
                       "<xsl:template name='r'><xsl:param name='n' select='0'/><xsl:call-template name='r'>"
                       "<xsl:with-param name='n' select='$n + 1'/></xsl:call-template></xsl:template>"
                       "</xsl:stylesheet>")
# A thousand steps over 150 KB take about 20 s of processor time, while the
# request stays small enough for its parse to fit the budget on a busy machine.
FILTER = transforms(FILTER2, "".join("<f:XPath xmlns:f='" + FILTER2 + "' Filter='union'>//e</f:XPath>"
                                     for _ in range(1000)))
BOMB = ("<!DOCTYPE r [<!ENTITY a 'aaaaaaaaaa'>" +
        "".join("<!ENTITY %s '%s'>" % (chr(ord("b") + i), ("&" + chr(ord("a") + i) + ";") * 10) for i in range(6)) +
        "]><r>&g;</r>")


# The work budget's memory cap (libs/workbudget/WorkBudget.h): what the process
# takes on top of what it held before a request stays below it while the
# request runs into its budget, however far the work gets before the
# deadline.
BUDGET_MEMORY = 512 * 1024 * 1024


class CountingServer:
    """A loopback HTTP server that counts the requests it gets."""

    def __init__(self):
        owner = self
        self.hits = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.hits += 1
                body = b"<x>FETCHED</x>"
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.httpd.server_address[1], path)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def lower_work_budget(tessera, milliseconds):
    """Preloads the test library that gives the program's work budgets this
    deadline (tests/e2e/WorkBudgetModule.cpp)."""
    module = os.path.join(tessera.build_dir, "tests", "libtessera_work_budget_preload.so")
    if not os.path.exists(module):
        raise RuntimeError("the work budget's test library is not built: " + module)
    tessera.env["LD_PRELOAD"] = ":".join(filter(None, [tessera.env.get("LD_PRELOAD"), module]))
    tessera.env["TESSERA_TEST_WORK_BUDGET_MS"] = str(milliseconds)


# The deadline the hostile requests run into: far below the program's own
# figure, which is for legitimate work, so that each case ends soon; the
# memory cap is the program's. It is processor time of the worker, which a
# loaded machine does not stretch, so it takes no time scale: the hostile
# work that ends at it takes more than 20 s (the Filter 2.0 over 20,000
# elements under 300 namespaces, the least of them), the legitimate
# signatures beside it a few milliseconds.
HOSTILE_BUDGET_MS = 2000


class HostileBudget(SigningSession, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = CountingServer()
        cls.session = CardSession(dialogs=[dict(SIGN, repeat=True)])
        try:
            lower_work_budget(cls.session.tessera, HOSTILE_BUDGET_MS)
        except Exception:
            cls.server.close()
            raise
        cls.session.tessera.place_config("Commandchain.xml", ALLOW_XML_SIGNATURE_CHAIN)
        start_own_tessera_beside(cls.session.tessera, cls.server)

    @classmethod
    def tearDownClass(cls):
        close_session_and_server(cls.session, cls.server)

    def post_beside_null_operation(self, form):
        """Posts form and, while it runs, a NullOperation; the answer to form."""
        answers = {}

        def send(key, fields):
            try:
                answers[key] = self.session.tessera.post("/http-security-layer-request", fields,
                                                         timeout=180)
            except Exception as error:  # reported below
                answers[key] = error

        self.session.clear_trace()
        hostile = threading.Thread(target=send, args=("hostile", form))
        hostile.start()
        send("null", {"XMLRequest": NULL_OPERATION})
        hostile.join()
        for key in ("hostile", "null"):
            self.assertIsInstance(answers[key], tuple, answers[key])
            self.assertEqual(answers[key][0], 200)
        self.assertIn("NullOperationResponse", answers["null"][2].decode("utf-8"))
        self.assertIsNone(self.session.tessera.process.poll(), self.session.tessera.output()[-3000:])
        return answers["hostile"][2]

    def test_work_past_the_budget_ends_with_its_error(self):
        location = ("<sl:SignatureInfo><sl:SignatureEnvironment><sl:XMLContent><a/></sl:XMLContent>"
                    "</sl:SignatureEnvironment><sl:SignatureLocation Index='0'>" + LONG_INVALID +
                    "</sl:SignatureLocation></sl:SignatureInfo>")
        cases = [
            ("XPath transform of 20,000 tokens",
             data_object_info("enveloping", XML_OBJECT, transforms=transforms(
                 XPATH, "<dsig:XPath>" + LONG_INVALID + "</dsig:XPath>")), 4007),
            ("expression per node of 150 KB",
             data_object_info("enveloping", large_object(), transforms=transforms(
                 XPATH, "<dsig:XPath>count(//node() | //@*) &gt; 0</dsig:XPath>")), 4007),
            ("filter of 1,000 steps", data_object_info("enveloping", large_object(), transforms=FILTER), 4007),
            ("template calling itself", data_object_info("enveloping", XML_OBJECT, transforms=RECURSION), 4007),
            ("SignatureLocation of 20,000 tokens", data_object_info("enveloping", BASE64_OBJECT) + location, 4102),
            ("Filter 2.0 over 20,000 elements under 300 namespaces",
             data_object_info("enveloping", namespaced_object(), transforms=transforms(
                 FILTER2, "<f:XPath xmlns:f='" + FILTER2 + "' Filter='intersect'>//a</f:XPath>")), 4007),
            ("XPath transform over 20,000 elements under 300 namespaces",
             data_object_info("enveloping", namespaced_object(), transforms=transforms(
                 XPATH, "<dsig:XPath>self::a</dsig:XPath>")), 4007),
        ]
        pid = self.session.tessera.process.pid
        for label, body, expected in cases:
            with self.subTest(label):
                reset_peak_memory(pid)
                before = memory(pid, "VmRSS")
                code, text = error_of(self.post_beside_null_operation({"XMLRequest": request(body)}))
                self.assertEqual(code, expected, text[:2000])
                self.assert_module_released()
                self.assertLess(memory(pid, "VmHWM") - before, BUDGET_MEMORY)

    def test_form_data_under_xslt_goes_through_the_hardened_parser(self):
        detached = data_object_info("detached", "<sl:DataObject Reference='formdata:feld'/>", transforms=COPY_TEXT)
        code, text = error_of(self.post_beside_null_operation({"XMLRequest": request(detached), "feld": BOMB}))
        self.assertEqual(code, 4007, text[:2000])
        self.assert_module_released()

        external = ("<!DOCTYPE r [<!ENTITY x SYSTEM '" + self.server.url("/entity.xml") + "'>]><r>&x;</r>")
        body = self.post_beside_null_operation({"XMLRequest": request(detached), "feld": external})
        self.assertNotIn("FETCHED", body.decode("utf-8"))
        self.assertEqual(self.server.hits, 0)
        self.assert_module_released()

        self.assert_signed(self.post(request(data_object_info("enveloping", BASE64_OBJECT))))


# The work budget's deadline of the chain's program, lowered by the test
# library tests/e2e/WorkBudgetModule.cpp: processor time of the worker, no
# time scale. Each pass of the chain takes a small part of it (0.3 s on an
# 8-core machine under load 30, so that about seven passes are signed): a
# machine several times faster or slower still signs the first pass and
# spends the budget before the program's limit of passes.
CHAIN_BUDGET_MS = 2000
MAX_REQUEST_PASSES = 32


def chain_object():
    """An XPath transform that counts 600 elements for each of the 1,200
    nodes of its input: a few hundred milliseconds of processor time."""
    content = "<doc>" + "<e>t</e>" * 600 + "</doc>"
    return data_object_info("enveloping", "<sl:DataObject><sl:XMLContent>" + content +
                            "</sl:XMLContent></sl:DataObject>", mime="application/xml",
                            transforms=transforms(XPATH, "<dsig:XPath>count(//e) &gt; 0</dsig:XPath>"))


class ChainServer:
    """A DataURL server that answers each signature posted to it with the next
    signature request, and anything else (an error) with an acknowledgement."""

    def __init__(self, next_request):
        owner = self
        self.responses = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                form = urllib.parse.parse_qs(self.rfile.read(length).decode("utf-8"), keep_blank_values=True)
                response = form.get("XMLResponse", [""])[0]
                owner.responses.append(response)
                signed = "CreateXMLSignatureResponse" in response
                body = (next_request if signed else "<ok/>").encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "text/xml; charset=UTF-8" if signed else "text/plain")
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return "http://127.0.0.1:%d/chain" % self.httpd.server_address[1]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class BudgetOverADataUrlChain(SigningSession, unittest.TestCase):
    """One work budget for all passes of a request, in the real program with
    its signature library: a DataURL server answers every signature with the
    next signature request, each pass fitting the budget alone. The first
    passes are signed; once their work together has spent the request's
    budget, a pass ends with the budget's answer, well before the chain's last
    pass: 4007 when its transforms spent the rest, 4000 "work budget exceeded"
    when the parse of its request did (which stage is the last depends on
    what the processor did at that moment)."""

    @classmethod
    def setUpClass(cls):
        cls.server = ChainServer(request(chain_object()))
        cls.session = CardSession(dialogs=[dict(SIGN, repeat=True)])
        tessera = cls.session.tessera
        try:
            lower_work_budget(tessera, CHAIN_BUDGET_MS)
        except Exception:
            cls.server.close()
            raise
        tessera.place_config("Commandchain.xml", ALLOW_XML_SIGNATURE_CHAIN)
        start_own_tessera_beside(tessera, cls.server)

    @classmethod
    def tearDownClass(cls):
        close_session_and_server(cls.session, cls.server)

    def test_passes_of_a_chain_share_one_budget(self):
        body = self.post(request(chain_object()), extra_form={"DataURL": self.server.url()})
        posted = self.server.responses
        codes = [error_of(response.encode("utf-8"))[0] for response in posted]
        self.assertIsNone(codes[0], posted[0][:2000])
        self.assert_signed(posted[0])
        if codes[-1] == 4000:
            self.assertIn("(work budget exceeded)", posted[-1], posted[-1][:2000])
        else:
            self.assertEqual(codes[-1], 4007, posted[-1][:2000])
        self.assertTrue(all(code is None for code in codes[:-1]), codes)
        self.assertLess(len(posted), MAX_REQUEST_PASSES, "the budget ended the chain, not its pass limit")
        self.assertIsNotNone(body)
        self.assertIsNone(self.session.tessera.process.poll(), self.session.tessera.output()[-3000:])


if __name__ == "__main__":
    unittest.main()
