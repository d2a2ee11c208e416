"""End-to-end card requests against the real tessera with the virtual card:
GetStatus in the 1.2 and 1.1 namespaces for a present, empty, removed or
missing card and without any card module, a card removed and inserted again
between requests, and card-channel requests that are answered without a
dialog (the module cannot be loaded, or the script is refused), and a
card-channel script whose consent question the preloaded dialog driver answers
Yes (the card's results come back) or No (refused). Every request that loaded
the module leaves it finalised (the module's trace ends with C_Finalize). The
card profile is a private copy that the tests rewrite between requests; the
module reads it again at every C_Initialize. LOCK test (fixed ports)."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from deadlines import Deadline, wait_until  # noqa: E402
from records import json_records  # noqa: E402
from tessera_harness import MIDDLEWARE_KEY, Tessera, build_dir, foreign_listeners  # noqa: E402

SL12 = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#"
SL11 = "http://www.buergerkarte.at/namespaces/securitylayer/20020831#"
SL10 = "http://www.buergerkarte.at/namespaces/securitylayer/20020225#"
EXT11 = "http://www.quillon.example/namespace/securitylayer/extension/1.1#"
DECL = "<?xml version='1.0' encoding='UTF-8'?>"
PATH = "/http-security-layer-request"


def profile_source(name):
    return os.path.join(build_dir(), "data", "virtualcard", "profiles", name + ".json")


def status_request(namespace):
    return DECL + "<sl:GetStatusRequest xmlns:sl='" + namespace + "'/>"


def status_response(namespace, status):
    return (DECL + "<sl:GetStatusResponse xmlns:sl='" + namespace + "'><sl:TokenStatus>" + status +
            "</sl:TokenStatus></sl:GetStatusResponse>")


def channel_request(script):
    return (DECL + "<slext:CardChannelRequest xmlns:slext='" + EXT11 + "'><slext:Script>" + script +
            "</slext:Script></slext:CardChannelRequest>")


def error_of(body):
    text = body.decode("utf-8")
    if "ErrorResponse" not in text:
        return None, text
    code = int(text[text.find("<sl:ErrorCode>") + 14:text.find("</sl:ErrorCode>")])
    return code, text


def start_own_tessera(tessera):
    """Starts tessera (the harness refuses to when another program holds the
    fixed ports) and makes sure that the ports it listens on are its own: a
    program that found them taken ends instead of serving."""
    try:
        tessera.start(wait=True, timeout=120)
        own = wait_until(lambda: tessera.process.poll() is not None or not foreign_listeners(), 30)
        if not own or tessera.process.poll() is not None:
            raise RuntimeError("tessera exited after start, or another program holds its ports:\n" +
                               tessera.output())
    except Exception:
        tessera.cleanup()
        raise


def start_own_tessera_beside(tessera, server):
    """start_own_tessera for a test class that runs its own server beside the
    program: the server is closed when the start fails."""
    try:
        start_own_tessera(tessera)
    except Exception:
        server.close()
        raise


def close_session_and_server(session, server):
    """Ends the program's session, then the server beside it."""
    try:
        session.close()
    finally:
        server.close()


def shipped_command_chain():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data", "config", "Commandchain.xml")
    with open(path, encoding="utf-8") as f:
        return f.read()


# The shipped rules refuse card requests of a local page; this chain lets a
# card-channel request run after the user's Yes, so that its question opens.
CONFIRM_CARD_CHANNEL_CHAIN = shipped_command_chain().replace(
    "<Commandchain>",
    "<Commandchain>\n  <entry order=\"-1\" class=\"anonym\" identification=\".*\" "
    "request=\"^CardChannelRequest$\" action=\"allow\" interaction=\"confirm\"/>", 1)


class CardSession:
    """A running tessera whose card module uses a private profile copy and
    writes its trace into the test's home."""

    def __init__(self, **kwargs):
        # No dialog unless the test names it: any other fails the test.
        kwargs.setdefault("dialogs", [])
        self.tessera = Tessera(**kwargs)
        self.profile = os.path.join(self.tessera.home, "card-profile.json")
        self.trace = os.path.join(self.tessera.home, "card-trace.jsonl")
        self.use_profile("starcos-3.4")
        self.tessera.env["TESSERA_CARD_PROFILE"] = self.profile
        self.tessera.env["TESSERA_CARD_TRACE"] = self.trace

    def use_profile(self, name, patch=None):
        with open(profile_source(name), encoding="utf-8") as f:
            profile = json.load(f)
        if patch:
            patch(profile)
        tmp = self.profile + ".new"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(profile, f)
        os.chmod(tmp, 0o600)
        os.replace(tmp, self.profile)

    def clear_trace(self):
        open(self.trace, "w").close()

    def trace_functions(self):
        return [record["fn"] for record in json_records(self.trace)]

    def calls_once_finalized(self, timeout=20):
        """The card calls so far, once the last is C_Finalize or the time is
        up. The answer reaches the client before the request's end releases
        the card, so the end gets a moment."""
        deadline = Deadline(timeout)
        calls = self.trace_functions()
        while (not calls or calls[-1] != "C_Finalize") and not deadline.passed():
            time.sleep(0.05)
            calls = self.trace_functions()
        return calls

    def close(self):
        """Stops tessera; raises what the dialog driver reported."""
        errors = self.tessera.dialog_errors()
        self.tessera.cleanup()
        if errors:
            raise AssertionError("dialog driver: " + "; ".join(errors))

    def post(self, xml, https=False):
        self.clear_trace()
        status, _, body = self.tessera.post(PATH, {"XMLRequest": xml}, https=https, timeout=60)
        return status, body


class CardRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = CardSession()
        start_own_tessera(cls.session.tessera)

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def setUp(self):
        self.session.use_profile("starcos-3.4")

    def assert_module_released(self):
        calls = self.session.calls_once_finalized()
        self.assertIn("C_Initialize", calls)
        self.assertEqual(calls[-1], "C_Finalize", calls)
        self.assertEqual(calls.count("C_Initialize"), calls.count("C_Finalize"), calls)
        self.assertEqual(calls.count("C_OpenSession"), calls.count("C_CloseSession"), calls)

    def test_get_status_follows_the_card(self):
        def absent(profile):
            for card in profile["cards"].values():
                card["present"] = False

        cases = [
            ("card present", "starcos-3.4", None, "ready"),
            ("empty card", "blank", None, "removed"),
            ("reader without card", "no-card", None, "removed"),
            ("card removed", "removed-card", None, "removed"),
            ("card pulled from the reader", "starcos-3.4", absent, "removed"),
        ]
        for label, profile, patch, expected in cases:
            for request_ns, response_ns, https in ((SL12, SL12, False), (SL11, SL10, True)):
                with self.subTest(label, namespace=request_ns):
                    self.session.use_profile(profile, patch)
                    status, body = self.session.post(status_request(request_ns), https=https)
                    self.assertEqual(status, 200)
                    self.assertEqual(body.decode("utf-8"), status_response(response_ns, expected))
                    self.assert_module_released()

    def test_card_removed_and_inserted_between_requests(self):
        def pulled(profile):
            for card in profile["cards"].values():
                card["present"] = False

        expected = ["ready", "removed", "ready"]
        patches = [None, pulled, None]
        for step, (patch, status_text) in enumerate(zip(patches, expected)):
            with self.subTest(step=step):
                self.session.use_profile("starcos-3.4", patch)
                status, body = self.session.post(status_request(SL12))
                self.assertEqual(status, 200)
                self.assertEqual(body.decode("utf-8"), status_response(SL12, status_text))
                self.assert_module_released()

    def test_card_channel_script_refused_before_any_question(self):
        # A gap in the sequence is refused by the command's check, which runs
        # before the consent question: the request is answered at once.
        script = ("<slext:CommandAPDU sequence='1' of='3'>00A4000C023F00</slext:CommandAPDU>"
                  "<slext:CommandAPDU sequence='3' of='3'>00A4000C023F00</slext:CommandAPDU>")
        for https in (False, True):
            with self.subTest(https=https):
                status, body = self.session.post(channel_request(script), https=https)
                self.assertEqual(status, 200)
                code, text = error_of(body)
                self.assertEqual(code, 4000, text)
                self.assertIn("Das CardChannel Script ist nicht korrekt", text)
                calls = self.session.trace_functions()
                # The card was preselected without dialogs, and released again.
                self.assertIn("C_OpenSession", calls)
                self.assertNotIn("C_CardTransmit", calls)
                self.assert_module_released()

    def test_card_channel_after_the_card_was_removed(self):
        self.session.use_profile("removed-card")
        script = ("<slext:CommandAPDU sequence='1' of='3'>00A4000C023F00</slext:CommandAPDU>"
                  "<slext:CommandAPDU sequence='3' of='3'>00A4000C023F00</slext:CommandAPDU>")
        status, body = self.session.post(channel_request(script))
        self.assertEqual(status, 200)
        code, text = error_of(body)
        self.assertEqual(code, 4000, text)
        calls = self.session.trace_functions()
        self.assertNotIn("C_OpenSession", calls)
        self.assert_module_released()


# The error the processing loop gives a request the access decision refused.
REFUSED = 1000
CONSENT_TITLE = "CardChannel?"
CONSENT_TEXT = ("Ein Programm oder eine Webseite versucht auf den CardChannel zuzugreifen.\n"
                "Wollen Sie diese Aktion zulassen?")
CHANNEL_SCRIPT = ("<slext:Reset cold='TRUE'/>"
                  "<slext:CommandAPDU sequence='1' of='2' expectedSW='9000'>00A4000C023F00</slext:CommandAPDU>"
                  "<slext:CommandAPDU sequence='2' of='2'>00B08200FA</slext:CommandAPDU>")
CHANNEL_RESPONSE = ("<?xml version='1.0' encoding='UTF-8' ?><slext:CardChannelResponse xmlns:slext='" + EXT11 +
                    "'><slext:Response>"
                    "<slext:ATR rc='0'>3BDD18008131FE45</slext:ATR>"
                    "<slext:ResponseAPDU sequence='1' rc='0' SW='9000'></slext:ResponseAPDU>"
                    "<slext:ResponseAPDU sequence='2' rc='0' SW='9000'>5A0A00005CAC02BA95526A7D0000"
                    "</slext:ResponseAPDU></slext:Response></slext:CardChannelResponse>")


class ConsentQuestion(unittest.TestCase):
    """The access stand-in asks before a card-channel script runs; the real
    program's question is answered by the preloaded dialog driver."""

    def run_script(self, answer):
        session = CardSession(dialogs=[{"title": "^CardChannel\\?$", "class": "MessageDialog",
                                        "text": "versucht auf den CardChannel zuzugreifen",
                                        "answer": answer, "note": "consent question"}])
        self.addCleanup(session.tessera.cleanup)
        session.tessera.place_config("Commandchain.xml", CONFIRM_CARD_CHANNEL_CHAIN)

        def with_atr(profile):
            for card in profile["cards"].values():
                card["resetAtr"] = "3BDD18008131FE45"

        session.use_profile("starcos-3.4", with_atr)
        start_own_tessera(session.tessera)
        status, body = session.post(channel_request(CHANNEL_SCRIPT))
        self.assertEqual(status, 200)
        # The record is complete once the program has ended (unmet steps too).
        self.assertIsNotNone(session.tessera.stop(timeout=20), "no exit within 20 s of SIGTERM")
        self.assertEqual(session.tessera.dialog_errors(), [])
        dialogs = session.tessera.dialogs()
        self.assertEqual(len(dialogs), 1, dialogs)
        self.assertEqual(dialogs[0]["title"], CONSENT_TITLE)
        self.assertEqual(dialogs[0]["texts"], [CONSENT_TEXT])
        self.assertEqual(dialogs[0]["class"], "wxMessageDialog")
        self.assertEqual(dialogs[0]["answer"], answer)
        self.assertEqual(dialogs[0]["note"], "consent question")
        return body, session.trace_functions()

    def test_yes_returns_the_cards_answers(self):
        body, calls = self.run_script("yes")
        self.assertEqual(body.decode("utf-8"), CHANNEL_RESPONSE)
        self.assertEqual(calls.count("C_CardTransmit"), 2, calls)
        self.assertEqual(calls[-1], "C_Finalize", calls)

    def test_no_refuses_the_script(self):
        body, calls = self.run_script("no")
        code, text = error_of(body)
        self.assertEqual(code, REFUSED, text)
        self.assertNotIn("C_CardTransmit", calls)
        self.assertEqual(calls[-1], "C_Finalize", calls)


class WithoutCardModule(unittest.TestCase):
    """The middleware's module path names no file."""

    @classmethod
    def setUpClass(cls):
        cls.tessera = Tessera(machine_values={
            MIDDLEWARE_KEY: {"ModulePath": "/nonexistent/tessera-test/libcalyxp11.so"}}, dialogs=[])
        start_own_tessera(cls.tessera)

    @classmethod
    def tearDownClass(cls):
        errors = cls.tessera.dialog_errors()
        cls.tessera.cleanup()
        if errors:
            raise AssertionError("dialog driver: " + "; ".join(errors))

    def test_get_status_answers_removed(self):
        for request_ns, response_ns in ((SL12, SL12), (SL11, SL10)):
            with self.subTest(namespace=request_ns):
                status, _, body = self.tessera.post(PATH, {"XMLRequest": status_request(request_ns)})
                self.assertEqual(status, 200)
                self.assertEqual(body.decode("utf-8"), status_response(response_ns, "removed"))

    def test_card_request_answers_error_1000(self):
        status, _, body = self.tessera.post(
            PATH, {"XMLRequest": channel_request("<slext:CommandAPDU sequence='1' of='1'>00A4000C023F00"
                                                 "</slext:CommandAPDU>")})
        self.assertEqual(status, 200)
        code, text = error_of(body)
        self.assertEqual(code, 1000, text)
        self.assertIn("calyx Client Fehler oder kann nicht geladen werden.", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
