"""End-to-end remote card sessions against the real tessera with the virtual
card: a browser (http.client) starts a session at "/quillonbku/start", the
scripted HTTPS command server (tests/remote/qbif_server.py) drives the card
round by round and the preloaded dialog driver answers the consent question
and the secure viewer. The server's captured bodies are checked against
pkcs11-tool, the generated identity link and openssl. Fixed ports: LOCK."""

import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from deadlines import scaled, wait_until  # noqa: E402
from qbif_command_server import CommandServer  # noqa: E402
from records import json_records  # noqa: E402
from tessera_harness import VENDOR_KEY, Tessera, build_dir  # noqa: E402

CONSENT = {"title": "^Card access$", "answer": "yes", "note": "consent question"}
VIEWER = {"class": "SecureViewerQuillonInterface", "press": [5010], "note": "secure viewer"}
GIVE_UP = {"class": "^CommErrorDialog$", "answer": "6239", "note": "communication error"}
REFUSE_CERTIFICATE = {"text": "status of the server certificate could not be determined", "answer": "no",
                      "note": "certificate question"}
# The shortest receive and send timeouts the settings allow (10 s), so that a
# stalled command server is given up on within the test's time.
SHORT_TIMEOUTS = {VENDOR_KEY: {"ReceiveTimeout": 10000, "SendTimeout": 10000}}


def sha256_b64(text):
    return base64.b64encode(hashlib.sha256(text.encode()).digest()).decode()


def stop_round():
    return {"json": {"statusCode": 0, "commands": [{"id": 99, "type": 3}]}}


NULL_OPERATION = ("<?xml version='1.0' encoding='UTF-8'?><sl:NullOperationRequest "
                  "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#'/>")


class RemoteSessions(unittest.TestCase):
    # A program of its own for each test: every session asks its consent
    # question first, and the dialog driver's steps only go forward, so a
    # question after another test's viewer or error dialog would find no step.
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="remote-e2e-")
        self.tessera = Tessera(user_values=SHORT_TIMEOUTS,
                               dialogs=[dict(CONSENT, repeat=True), dict(VIEWER, repeat=True),
                                        dict(GIVE_UP, repeat=True), dict(REFUSE_CERTIFICATE, repeat=True)])
        self.profile = os.path.join(build_dir(), "data", "virtualcard", "profiles", "starcos-3.4.json")
        self.trace = os.path.join(self.tessera.home, "card-trace.jsonl")
        self.tessera.env["TESSERA_CARD_PROFILE"] = self.profile
        self.tessera.env["TESSERA_CARD_TRACE"] = self.trace
        self.tessera.start(wait=True, timeout=120)

    def tearDown(self):
        self.tessera.stop()
        errors = self.tessera.dialog_errors()
        self.tessera.cleanup()
        if errors:
            raise AssertionError("dialog driver: " + "; ".join(errors))

    def start(self, server, session_id, timeout=60, cmdurl=None):
        query = urllib.parse.urlencode({"sessionid": session_id, "cmdurl": cmdurl or server.url("/cmd?s=1")})
        return self.tessera.get("/quillonbku/start?" + query, timeout=timeout)

    def start_unanswered(self, server, session_id, cmdurl=None):
        """A start whose session never redirects: the browser waits in vain."""
        try:
            self.start(server, session_id, timeout=1, cmdurl=cmdurl)
        except OSError:
            return
        self.fail("the browser got an answer")

    def log_mark(self):
        return len(self.tessera.log_lines())

    def wait_log(self, mark, text, timeout=60, count=1):
        """The log lines written since mark, once count of them hold text."""
        lines = wait_until(lambda: self.logged(mark, text, count), timeout)
        if not lines:
            self.fail("not logged %d times: %s\n%s" % (count, text, "\n".join(self.tessera.log_lines()[mark:])))
        return lines

    def logged(self, mark, text, count=1):
        lines = self.tessera.log_lines()[mark:]
        return lines if sum(text in line for line in lines) >= count else None

    def null_operation(self):
        """A Security Layer request from a page: served once no session holds the queue."""
        status, _, body = self.tessera.post("/http-security-layer-request", {"XMLRequest": NULL_OPERATION},
                                            timeout=60)
        self.assertEqual(status, 200)
        self.assertIn(b"NullOperationResponse", body)

    def assert_logged_in_order(self, lines, texts):
        at = 0
        for text in texts:
            found = next((i for i in range(at, len(lines)) if text in lines[i]), None)
            self.assertIsNotNone(found, "%s not logged (in order) in:\n%s" % (text, "\n".join(lines)))
            at = found + 1

    def communication_errors(self):
        return [d for d in self.tessera.dialogs() if d.get("note") == "communication error"]

    def tool_certificate(self, label):
        out = os.path.join(self.folder, label + ".der")
        env = dict(os.environ, TESSERA_CARD_PROFILE=self.profile)
        subprocess.run(["pkcs11-tool", "--module", os.path.join(build_dir(), "lib", "libcalyxp11.so"),
                        "--read-object", "--type", "cert", "--label", label, "--output-file", out],
                       check=True, env=env, capture_output=True, timeout=60)
        with open(out, "rb") as f:
            return f.read()

    def verifies(self, certificate_b64, hash_b64, signature_b64):
        cert = os.path.join(self.folder, "signer.der")
        with open(cert, "wb") as f:
            f.write(base64.b64decode(certificate_b64))
        pem = cert + ".pem"
        subprocess.run(["openssl", "x509", "-inform", "DER", "-in", cert, "-out", pem], check=True, timeout=30)
        with open(os.path.join(self.folder, "hash"), "wb") as f:
            f.write(base64.b64decode(hash_b64))
        with open(os.path.join(self.folder, "sig"), "wb") as f:
            f.write(base64.b64decode(signature_b64))
        result = subprocess.run(["openssl", "pkeyutl", "-verify", "-certin", "-inkey", pem, "-in",
                                 os.path.join(self.folder, "hash"), "-sigfile", os.path.join(self.folder, "sig"),
                                 "-pkeyopt", "digest:sha256"], capture_output=True, timeout=30)
        return result.returncode == 0

    def card_calls(self):
        return [record["fn"] for record in json_records(self.trace)]

    def wait_finalized(self, timeout=30):
        wait_until(lambda: self.card_calls()[-1:] == ["C_Finalize"], timeout)
        return self.card_calls()

    def test_a_full_session(self):
        hashes = [sha256_b64("first"), sha256_b64("second")]
        server = CommandServer(self.folder, [
            {"json": {"statusCode": 0, "sessionId": "srv-session-4242", "commands": [
                {"id": 1, "type": 8, "keyId": 0}, {"id": 2, "type": 8, "keyId": 1}, {"id": 3, "type": 9},
                {"id": 4, "type": 11}, {"id": 5, "type": 4, "url": "https://127.0.0.1/landing?x=1"}]}},
            {"json": {"statusCode": 0, "commands": [
                {"id": 6, "type": 6, "apdus": [{"cmd": "00A4000C023F00", "expectedSW": "9000"},
                                               {"cmd": "00B08200FA"}]}]}},
            {"json": {"statusCode": 0, "commands": [
                {"id": 7, "type": 7, "keyId": 0, "toBeSignedB64": hashes,
                 "refUrl": ["https://www.quillon.example/doc"], "format": "raw", "hashAlg": "sha256"}]}},
            stop_round(),
        ])
        try:
            status, headers, _ = self.start(server, "browser-session-77")
            self.assertEqual(status, 307)
            self.assertEqual(headers.get("Location"), "https://127.0.0.1/landing?x=1")
            posts = server.wait_posts(4)
            self.assertEqual(len(posts), 4)
            calls = self.wait_finalized()
            self.assertEqual(calls[-1], "C_Finalize")
            self.assertEqual(len(server.posts()), 4)  # Stop: the session ended without a further post
        finally:
            server.close()
        first, second, third, fourth = (json.loads(p["body"]) for p in posts)
        self.assertEqual(first["sessionId"], "browser-session-77")
        self.assertEqual(second["statusCode"], 0)
        self.assertEqual(second["sessionId"], "srv-session-4242")
        results = {r["id"]: r for r in second["responses"]}
        self.assertEqual(base64.b64decode(results[1]["certificate"]), self.tool_certificate("C.CH.SIG"))
        self.assertEqual(base64.b64decode(results[2]["certificate"]), self.tool_certificate("C.CH.EKEY"))
        with open(os.path.join(build_dir(), "data", "virtualcard", "objects", "personenbindung.der"), "rb") as f:
            # the card's whole 5012-byte room: the stored link, then zero bytes
            self.assertEqual(base64.b64decode(results[3]["idLink"]), f.read().ljust(5012, b"\0"))
        self.assertEqual(results[4]["chipId"], "5CAC02BA95526A7D")
        apdus = third["responses"][0]["results"]
        self.assertEqual(apdus[0], {"result": "", "sw": "9000", "rc": 0})
        self.assertEqual(apdus[1], {"result": "5A0A00005CAC02BA95526A7D0000", "sw": "9000", "rc": 0})
        sign = fourth["responses"][0]
        self.assertEqual(fourth["statusCode"], 0)
        self.assertEqual(len(sign["signatureB64"]), 2)
        for h, s in zip(hashes, sign["signatureB64"]):
            self.assertTrue(self.verifies(sign["signingCert"], h, s))
        log = "\n".join(self.tessera.log_lines())
        for secret in ("browser-session-77", "srv-session-4242", "5A0A00005CAC02BA95526A7D",
                       results[3]["idLink"][:40]):
            self.assertNotIn(secret, log)

    def test_malformed_answers_end_the_session(self):
        cases = [({"body": "{not json"}, "QBIF:ParseResponse error parse response to json"),
                 ({"json": {"statusCode": 0, "commands": [{"id": 1, "type": 12}]}},
                  "QBIF:ParseResponse unknown command type 12")]
        for round_, reason in cases:
            server = CommandServer(self.folder, [round_, stop_round()])
            mark = self.log_mark()
            try:
                self.start_unanswered(server, "s1")
                lines = self.wait_log(mark, "QBIF:Worker destroy pkcs11")
                self.assertEqual(len(server.posts()), 1)
            finally:
                server.close()
            self.assert_logged_in_order(lines, [reason, "QBIF:RequestActionFromServer error parse response",
                                                "QBIF:Worker error RequestActionFromServer",
                                                "QBIF:Worker destroy pkcs11"])
            self.assertFalse([line for line in lines if "QBIF:Worker Command:" in line], reason)

    def test_an_over_deep_answer_ends_the_session_and_the_program_serves_on(self):
        deep = "[" * 200000 + "0" + "]" * 200000
        answer = '{"statusCode": 0, "commands": [{"id": 1, "type": 10, "x": %s}]}' % deep
        server = CommandServer(self.folder, [{"body": answer}, stop_round()])
        mark = self.log_mark()
        try:
            self.start_unanswered(server, "s7")
            lines = self.wait_log(mark, "QBIF:Worker destroy pkcs11")
            self.assertEqual(len(server.posts()), 1)
        finally:
            server.close()
        self.assert_logged_in_order(lines, ["QBIF:ParseResponse error parse response to json",
                                            "QBIF:Worker error RequestActionFromServer",
                                            "QBIF:Worker destroy pkcs11"])
        self.assertFalse([line for line in lines if "QBIF:Worker Command:" in line])
        self.null_operation()

    def test_a_session_ends_once_more_than_a_hundred_commands_ran(self):
        # A server that would keep the session going one command per round.
        rounds = [{"json": {"statusCode": 0, "commands": [
            {"id": 1, "type": 4, "url": "https://127.0.0.1/go"}, {"id": 2, "type": 10}]}}]
        rounds += [{"json": {"statusCode": 0, "commands": [{"id": 3 + i, "type": 10}]}} for i in range(150)]
        server = CommandServer(self.folder, rounds + [stop_round()])
        mark = self.log_mark()
        try:
            status, _, _ = self.start(server, "s8")
            self.assertEqual(status, 307)
            lines = self.wait_log(mark, "QBIF:Worker destroy pkcs11", timeout=120)
            self.null_operation()
            # The redirect, then 99 rounds of one: 101 commands in 100 posts.
            self.assertEqual(len(server.posts()), 100)
        finally:
            server.close()
        self.assertEqual(sum("QBIF:Worker Command: Read Null Operation" in line for line in lines), 100)
        self.assert_logged_in_order(lines, ["QBIF:Worker round counter reached -> break",
                                            "QBIF:Worker destroy pkcs11"])

    def test_sign_commands_refused_before_the_card_send_no_certificate(self):
        good = sha256_b64("doc")

        def sign(id_, refs, hashes=(good,), alg="sha256"):
            return {"json": {"statusCode": 0, "commands": [
                {"id": id_, "type": 7, "keyId": 0, "toBeSignedB64": list(hashes), "refUrl": refs,
                 "format": "raw", "hashAlg": alg}]}}
        server = CommandServer(self.folder, [
            {"json": {"statusCode": 0, "commands": [{"id": 1, "type": 4, "url": "https://127.0.0.1/go"}]}},
            sign(2, []), sign(3, ["https://evil.example/aaaaaaaaaaaaaaaa"]),
            sign(4, ["https://www.quillon.example/doc"], hashes=(base64.b64encode(b"short").decode(),)),
            stop_round()])
        viewers = len([d for d in self.tessera.dialogs() if d.get("note") == "secure viewer"])
        try:
            status, _, _ = self.start(server, "s9")
            self.assertEqual(status, 307)
            posts = server.wait_posts(5)
            self.assertEqual(len(posts), 5)
        finally:
            server.close()
        # No page address, or a refused one: the card is not touched. A hash
        # of the wrong length is refused after the certificate was read,
        # which is then reported.
        certificate = base64.b64encode(self.tool_certificate("C.CH.SIG")).decode()
        for post, id_, cert in zip(posts[2:], (2, 3, 4), ("", "", certificate)):
            body = json.loads(post["body"])
            self.assertEqual(body["statusCode"], 5, body)
            self.assertEqual(body["responses"], [{"type": 7, "id": id_, "signatureB64": [], "signingCert": cert}])
        self.assertEqual(len([d for d in self.tessera.dialogs() if d.get("note") == "secure viewer"]), viewers)

    def test_a_server_that_closes_the_connection_brings_the_dialog(self):
        server = CommandServer(self.folder, [
            {"json": {"statusCode": 0, "commands": [{"id": 1, "type": 4, "url": "https://127.0.0.1/go"}]}},
            {"close": True}, stop_round()])
        mark = self.log_mark()
        try:
            status, headers, _ = self.start(server, "s2")
            self.assertEqual(status, 307)
            posts = server.wait_posts(2)
            self.wait_log(mark, "QBIF:Worker destroy pkcs11")
            self.assertEqual(len(server.posts()), 2)  # given up: no retry, no further round
        finally:
            server.close()
        records = [d for d in self.tessera.dialogs() if d.get("note") == "communication error"]
        self.assertTrue(records)
        self.assertEqual(len(posts), 2)

    def test_a_server_that_stalls_past_the_timeout_brings_the_dialog(self):
        server = CommandServer(self.folder, [
            {"json": {"statusCode": 0, "commands": [{"id": 1, "type": 4, "url": "https://127.0.0.1/go"}]}},
            {"stall": 45}, stop_round()])
        shown = len(self.communication_errors())
        mark = self.log_mark()
        try:
            status, headers, _ = self.start(server, "s5")
            self.assertEqual(status, 307)
            self.assertEqual(len(server.wait_posts(2)), 2)
            # The server never answers and holds the connection until the
            # client closes it: the receive timeout gives up on it.
            wait_until(lambda: len(self.communication_errors()) > shown, 40)
            self.assertEqual(len(self.communication_errors()), shown + 1)
            lines = self.wait_log(mark, "QBIF:Worker destroy pkcs11")
            self.assertEqual(len(server.posts()), 2)  # given up: no retry, no further round
        finally:
            server.close()
        self.assert_logged_in_order(lines, ["QBIF:RequestActionFromServer error in call to server",
                                            "QBIF:Worker error RequestActionFromServer",
                                            "QBIF:Worker destroy pkcs11"])

    def test_a_server_whose_certificate_is_refused_gets_no_post(self):
        # localhost is checked (only 127.0.0.1 is exempt); the test CA is not
        # trusted, so the user is asked and says no.
        server = CommandServer(self.folder, [stop_round()])
        asked = [d for d in self.tessera.dialogs() if d.get("note") == "certificate question"]
        mark = self.log_mark()
        try:
            self.start_unanswered(server, "s6", cmdurl=server.url("/cmd").replace("127.0.0.1", "localhost"))
            lines = self.wait_log(mark, "QBIF:Worker error check command url - ssl problem?")
            self.assertEqual(server.posts(), [])
        finally:
            server.close()
        self.assertIn("QBIF::CheckCommandUrl command url invalid or no cert", "\n".join(lines))
        self.assertEqual(len([d for d in self.tessera.dialogs() if d.get("note") == "certificate question"]),
                         len(asked) + 1)

    def test_a_security_layer_request_waits_for_the_session(self):
        nap = {"json": {"statusCode": 0, "commands": [{"id": 2, "type": 10, "sleep": 400}]}}
        server = CommandServer(self.folder, [
            {"json": {"statusCode": 0, "commands": [{"id": 1, "type": 4, "url": "https://127.0.0.1/go"}]}},
            nap, nap, nap, stop_round()])
        try:
            status, _, _ = self.start(server, "s4")
            self.assertEqual(status, 307)
            self.null_operation()
            self.assertEqual(len(server.posts()), 5)  # the session had ended
        finally:
            server.close()

    def test_two_sessions_in_turn_each_get_their_redirect(self):
        def scenario(n):
            return [{"json": {"statusCode": 0, "commands": [
                {"id": 1, "type": 4, "url": "https://127.0.0.1/done%d" % n}, {"id": 2, "type": 10, "sleep": 300},
                {"id": 3, "type": 3}]}}]
        first, second = CommandServer(self.folder, scenario(1)), CommandServer(self.folder, scenario(2))
        mark = self.log_mark()
        try:
            answers = {}

            def browse(name, server):
                answers[name] = self.start(server, name)

            threads = [threading.Thread(target=browse, args=("one", first)),
                       threading.Thread(target=browse, args=("two", second))]
            for t in threads:
                t.start()
            for t in threads:
                t.join(timeout=scaled(60))
            self.assertEqual(answers["one"][0], 307)
            self.assertEqual(answers["one"][1].get("Location"), "https://127.0.0.1/done1")
            self.assertEqual(answers["two"][0], 307)
            self.assertEqual(answers["two"][1].get("Location"), "https://127.0.0.1/done2")
            lines = self.wait_log(mark, "QBIF:Worker destroy pkcs11", count=2)
        finally:
            first.close()
            second.close()
        # One session after the other: each one's lines from its start to its
        # end, never interleaved, whichever browser came first.
        started = [i for i, line in enumerate(lines) if "quillon bku interface request" in line]
        self.assertEqual(len(started), 2, "\n".join(lines))
        order = sorted((1, 2), key=lambda n: next((i for i, line in enumerate(lines)
                                                   if "Redirect to https://127.0.0.1/done%d" % n in line), len(lines)))
        first_block, second_block = lines[started[0]:started[1]], lines[started[1]:]
        for block, n in ((first_block, order[0]), (second_block, order[1])):
            self.assert_logged_in_order(block, ["QBIF:Worker Command: Redirect to https://127.0.0.1/done%d" % n,
                                                "QBIF:Worker Command: Read Null Operation",
                                                "QBIF:Worker Command: Stop",
                                                "QBIF:Worker destroy pkcs11"])


class Shutdown(unittest.TestCase):
    def test_sigterm_during_a_session_finalises_the_card(self):
        folder = tempfile.mkdtemp(prefix="remote-e2e-")
        tessera = Tessera(dialogs=[dict(CONSENT, repeat=True)])
        trace = os.path.join(tessera.home, "card-trace.jsonl")
        tessera.env["TESSERA_CARD_PROFILE"] = os.path.join(build_dir(), "data", "virtualcard", "profiles",
                                                           "starcos-3.4.json")
        tessera.env["TESSERA_CARD_TRACE"] = trace
        nap = {"json": {"statusCode": 0, "commands": [{"id": 2, "type": 10, "sleep": 500}]}}
        server = CommandServer(folder, [
            {"json": {"statusCode": 0, "commands": [
                {"id": 1, "type": 4, "url": "https://127.0.0.1/go"}, {"id": 2, "type": 11}]}}] + [nap] * 200)
        try:
            tessera.start(wait=True, timeout=120)
            query = urllib.parse.urlencode({"sessionid": "s3", "cmdurl": server.url()})
            status, _, _ = tessera.get("/quillonbku/start?" + query, timeout=60)
            self.assertEqual(status, 307)
            server.wait_posts(4)
            code = tessera.stop(timeout=20)
            self.assertEqual(code, 0)
            calls = [record["fn"] for record in json_records(trace)]
            self.assertEqual(calls[-1], "C_Finalize", calls)
        finally:
            server.close()
            errors = tessera.dialog_errors()
            tessera.cleanup()
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()
