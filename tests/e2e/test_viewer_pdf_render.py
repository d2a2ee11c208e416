"""End-to-end: the real tessera renders the PDF parts of its secure viewer in
the render program, never in its own process. With the virtual card, CMS
signature requests over PDFs run through the viewer:
- an ordinary PDF is shown as its page pictures, and tessera's memory map
  holds no poppler, neither while a page renders nor after it is shown;
- while a hostile PDF renders (forms nested to draw a billion times, a JPEG
  2000 image that declares 40000 x 40000 pixels), a NullOperation posted
  beside it is answered, tessera's resident memory stays where it was, and
  the part is shown as the notice with its MIME type, size and SHA-256;
- a PDF whose line is carried by an image wider than the renderer can draw
  is shown as the notice, never as the page without the line;
- a PDF of 51 pages is shown with all 51, and one whose page is too large to
  be drawn at a legible scale (the largest box a page may have, with
  20-point text) as the notice;
- SIGTERM while a page renders ends tessera (the render program with it)
  with 0, without waiting for the rendering.
The render program's limits are lowered through TESSERA_TEST_PDF_LIMITS so
that a hostile PDF ends in seconds (its processor time scaled like every
limit of the tests). No test asserts a time. LOCK test (fixed
ports)."""

import base64
import hashlib
import os
import signal
import sys
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "token"))
import hostile_pdfs  # noqa: E402
from deadlines import scaled, wait_until  # noqa: E402
from test_card_requests import CardSession, error_of, start_own_tessera  # noqa: E402
from test_hostile_budget import NULL_OPERATION  # noqa: E402
from test_viewer_display import CHAIN, NOTICE_TITLE, SIGN_BUTTON, VIEW, cms_request  # noqa: E402

RENDER_PROGRAM = "tessera-pdf-render"
ORDINARY = hostile_pdfs.ordinary()
HOSTILE = [("nested forms", hostile_pdfs.nested_forms()), ("JPEG 2000 of 40000 x 40000", hostile_pdfs.jpx_image())]
# A line carried by an image wider than the renderer can draw: the notice,
# never the page without it.
WIDE_IMAGE = hostile_pdfs.wide_image()
# Every page, or the notice: never the first pages alone, never a page
# drawn too small to be read.
FIFTY_ONE_PAGES = hostile_pdfs.fifty_one_pages()
LARGE_BOX = hostile_pdfs.large_box()
# Allowed growth of tessera's resident memory while a hostile PDF renders:
# in-process the renderer took gigabytes.
RSS_SLACK_KB = 64 * 1024


def viewer_step(note, find):
    return {"class": "SecureViewer", "wait_loaded": VIEW, "render": [VIEW], "find": find,
            "answer": SIGN_BUTTON, "note": note}


STEPS = ([viewer_step("ordinary", ["PDF-Dokument, 1 Seite"])] +
         [viewer_step(name, [NOTICE_TITLE, "application/pdf", hashlib.sha256(pdf).hexdigest()])
          for name, pdf in HOSTILE + [("wide image", WIDE_IMAGE)]] +
         [dict(viewer_step("51 pages", ["PDF-Dokument, 51 Seiten"]), source=[VIEW]),
          viewer_step("large box", [NOTICE_TITLE, "application/pdf", hashlib.sha256(LARGE_BOX).hexdigest()])] +
         # The viewer of the last render is refused once tessera is told to end.
         [{"class": "SecureViewer", "optional": True, "repeat": True, "answer": "cancel", "note": "ending"}])


def render_children(pid):
    """Pids of the render programs tessera runs now."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
            parent = int(stat[stat.rindex(")") + 2:].split()[1])
            if parent == pid and os.path.basename(os.readlink("/proc/%s/exe" % entry)) == RENDER_PROGRAM:
                found.append(int(entry))
        except (OSError, ValueError):
            continue
    return found


def resident_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def mapped_files(pid):
    with open("/proc/%d/maps" % pid) as f:
        return f.read()


class ViewerPdfRender(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = CardSession(dialogs=STEPS)
        # Processor time is a limit of the test like its waits: on a busy
        # machine the same pages take more of it (the 51 pages take about
        # 1.5 s on a quiet one, twice that beside other work).
        cls.session.tessera.env["TESSERA_TEST_PDF_LIMITS"] = "cpu=%d,deadline_ms=%d" % (
            max(5, round(scaled(5))), int(scaled(60) * 1000))
        cls.session.tessera.place_config("Commandchain.xml", CHAIN)
        start_own_tessera(cls.session.tessera)
        cls.pid = cls.session.tessera.process.pid

    @classmethod
    def tearDownClass(cls):
        cls.session.close()

    def post_in_background(self, form, answers, key):
        def send():
            try:
                answers[key] = self.session.tessera.post("/http-security-layer-request", form,
                                                         timeout=scaled(180))
            except Exception as error:  # reported by the test
                answers[key] = error
        thread = threading.Thread(target=send)
        thread.start()
        return thread

    def shown(self, note, title):
        """What the viewer of note showed, whose title must be title; the
        viewer's and the render program's log lines say why when it is not."""
        records = [d for d in self.session.tessera.dialogs() if d.get("note") == note]
        self.assertEqual(len(records), 1, self.session.tessera.dialogs())
        view = records[0]["rendered"][str(VIEW)]
        if view["title"] != title:
            lines = [line for line in self.session.tessera.log_lines() if "SecureViewer" in line or "render" in line]
            self.fail("%r shown, not %r: %r\n%s" % (view["title"], title, view, "\n".join(lines[-40:])))
        return view

    def test_1_pdf_parts_render_outside_the_program(self):
        with self.subTest("ordinary PDF"):
            status, _, body = self.session.tessera.post(
                "/http-security-layer-request", {"XMLRequest": cms_request("application/pdf", ORDINARY)},
                timeout=120)
            self.assertEqual(status, 200)
            code, text = error_of(body)
            self.assertIsNone(code, text)
            self.shown("ordinary", "PDF-Dokument, 1 Seite")
            self.assertNotIn("poppler", mapped_files(self.pid))

        for name, pdf in HOSTILE:
            with self.subTest(name):
                before = resident_kb(self.pid)
                answers = {}
                hostile = self.post_in_background({"XMLRequest": cms_request("application/pdf", pdf)},
                                                  answers, "hostile")
                children = wait_until(lambda: render_children(self.pid) or "hostile" in answers, 60)
                self.assertIsInstance(children, list, answers)
                self.assertNotIn("poppler", mapped_files(self.pid))
                null = self.post_in_background({"XMLRequest": NULL_OPERATION}, answers, "null")
                highest = before
                while hostile.is_alive() or null.is_alive():
                    highest = max(highest, resident_kb(self.pid))
                    hostile.join(0.05)
                    null.join(0.05)
                for key in ("hostile", "null"):
                    self.assertIsInstance(answers[key], tuple, answers[key])
                    self.assertEqual(answers[key][0], 200)
                self.assertIn("NullOperationResponse", answers["null"][2].decode("utf-8"))
                code, text = error_of(answers["hostile"][2])
                self.assertIsNone(code, text)
                self.assertLess(highest - before, RSS_SLACK_KB, (before, highest))
                view = self.shown(name, NOTICE_TITLE)
                self.assertEqual(view["found"][hashlib.sha256(pdf).hexdigest()], 1, view)
                self.assertEqual(render_children(self.pid), [])

        with self.subTest("wide image"):
            status, _, body = self.session.tessera.post(
                "/http-security-layer-request", {"XMLRequest": cms_request("application/pdf", WIDE_IMAGE)},
                timeout=120)
            self.assertEqual(status, 200)
            view = self.shown("wide image", NOTICE_TITLE)
            self.assertEqual(view["found"][hashlib.sha256(WIDE_IMAGE).hexdigest()], 1, view)
            self.assertTrue(any("cannot be drawn" in line for line in self.session.tessera.log_lines()),
                            "\n".join(self.session.tessera.log_lines()[-40:]))

        with self.subTest("51 pages"):
            status, _, body = self.session.tessera.post(
                "/http-security-layer-request", {"XMLRequest": cms_request("application/pdf", FIFTY_ONE_PAGES)},
                timeout=120)
            self.assertEqual(status, 200)
            self.shown("51 pages", "PDF-Dokument, 51 Seiten")
            records = [d for d in self.session.tessera.dialogs() if d.get("note") == "51 pages"]
            self.assertEqual(records[0]["source"][str(VIEW)].count("data:image/png"), 51)

        with self.subTest("large box"):
            status, _, body = self.session.tessera.post(
                "/http-security-layer-request", {"XMLRequest": cms_request("application/pdf", LARGE_BOX)},
                timeout=120)
            self.assertEqual(status, 200)
            view = self.shown("large box", NOTICE_TITLE)
            self.assertEqual(view["found"][hashlib.sha256(LARGE_BOX).hexdigest()], 1, view)
            self.assertTrue(any("keeps its text legible" in line for line in self.session.tessera.log_lines()),
                            "\n".join(self.session.tessera.log_lines()[-40:]))
        self.assertNotIn("poppler", mapped_files(self.pid))
        self.assertIsNone(self.session.tessera.process.poll())

    def test_2_sigterm_while_a_page_renders_ends_the_program(self):
        answers = {}
        request = self.post_in_background({"XMLRequest": cms_request("application/pdf", HOSTILE[0][1])},
                                          answers, "hostile")
        children = wait_until(lambda: render_children(self.pid) or "hostile" in answers, 60)
        self.assertIsInstance(children, list, answers)
        self.session.tessera.process.send_signal(signal.SIGTERM)
        # Well before the render program's own deadline: it was killed, and
        # the program ended as it does on SIGTERM, with 0.
        code = self.session.tessera.wait_exit(30)
        self.assertEqual(code, 0, self.session.tessera.output()[-3000:])
        request.join()
        for child in children:
            self.assertFalse(os.path.exists("/proc/%d/exe" % child) and
                             os.path.basename(os.readlink("/proc/%d/exe" % child)) == RENDER_PROGRAM)
        self.assertTrue(any("the program is ending" in line for line in self.session.tessera.log_lines()),
                        "\n".join(self.session.tessera.log_lines()[-40:]))


if __name__ == "__main__":
    unittest.main()
