// A PDF page is drawn at the scale that brings its smallest text drawn to
// 9 pixels or more (up to 2 pixels a point), or the part gets the notice
// that says its text is too small to be shown legibly; text in the
// invisible mode (a scanned page's text layer), glyphs without ink and text
// off the page do not count. The viewer opens wide enough for its widest
// page, as far as the screen allows; a page wider still has a line above
// it. Each fixture is one or two small pages written here, with the
// standard font Helvetica.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/display.h>
#include <wx/webview.h>

#include "libs/common/Constants.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"
#include "securityLayer/token/viewer/SecureViewerDisplay.h"
#include "securityLayer/token/viewer/ViewerPdfModule.h"
#include "tests/support/Deadline.h"
#include "tests/support/DialogDriver.h"
#include "tests/token/TestViewer.h"
#include "tests/token/ViewerSuite.h"

using viewertest::TestViewer;

namespace {

// One page of a fixture: its size in points and its content stream, whose
// font /F is Helvetica.
struct PdfPageOf {
    int width = 595, height = 842;
    std::string content;
};

// A PDF of pages with its cross-reference table.
std::string Pdf(const std::vector<PdfPageOf>& pages)
{
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string kids;
    for (size_t i = 0; i < pages.size(); ++i) {
        const size_t page = 4 + 2 * i;
        kids += std::to_string(page) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(pages[i].width) + " " +
                          std::to_string(pages[i].height) + "] /Contents " + std::to_string(page + 1) +
                          " 0 R /Resources << /Font << /F 3 0 R >> >> >>");
        objects.push_back("<< /Length " + std::to_string(pages[i].content.size()) + " >>\nstream\n" +
                          pages[i].content + "\nendstream");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
    std::string out = "%PDF-1.7\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t offset : offsets) {
        char line[21];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    return out + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
}

// A line of text of size points at (72, y); mode is its text mode (3:
// invisible); before, when given, is put before it (a transformation).
std::string Line(double size, const std::string& text, int y = 700, int mode = 0, const std::string& before = {})
{
    char head[96];
    std::snprintf(head, sizeof head, "BT /F %g Tf %d Tr 72 %d Td (", size, mode, y);
    return before + head + text + ") Tj ET\n";
}

// A line of text of size points at (72, y) with the text state operators
// style (character spacing, horizontal scaling, colour, mode) before it;
// before, when given, is put before the text object (a clip, a
// transformation), after, after it (a box painted over it).
std::string Styled(double size, const std::string& text, int y, const std::string& style,
                   const std::string& before = {}, const std::string& after = {})
{
    char head[64];
    std::snprintf(head, sizeof head, "BT /F %g Tf 72 %d Td ", size, y);
    return "q " + before + head + style + " (" + text + ") Tj ET Q\n" + after;
}

const char AMOUNT[] = "Vertragsstrafe 1000000 EUR";
const std::string ORDINARY = Line(20, "Vertrag");

// The fixtures: one A4 page of content, unless named otherwise.
std::string A4(const std::string& content)
{
    return Pdf({{595, 842, content}});
}

const char TOO_SMALL[] = "Schrift, die zu klein ist, um sie lesbar anzuzeigen";
const char WIDER[] = "ist breiter als die Anzeige";
const char SQUEEZED[] = "Schrift, die zu schmal oder \xc3\xbc" "bereinander gezeichnet ist, um sie lesbar anzuzeigen";
const char NOT_SEEN[] = "enth\xc3\xa4lt Text, der nicht sichtbar ist";
const char NOT_DRAWN[] = "enth\xc3\xa4lt eine Textebene, die nicht gezeichnet wird";

// A scanned page: a grey picture over the whole of an A4 page, drawn from
// an inline image of 2 x 2 pixels.
const std::string SCAN = "q 595 0 0 842 0 0 cm BI /W 2 /H 2 /CS /G /BPC 8 ID \xc0\xb0\xa0\x90 EI Q\n";

}  // namespace

// The scale each page is drawn at follows its smallest text drawn: at the
// width the view has room for (A4 739 pixels wide) while that keeps the text
// 9 pixels high, larger where it does not, up to 2 pixels a point; text that
// would stay smaller gets the notice, naming its page. Only text seen
// counts: not the invisible mode, not a space, not a line set off the page,
// not a 1-point glyph that is white or clipped away; the transformation a
// text is drawn through does, and so does its drawn width: text squeezed by
// a horizontal scaling counts as smaller, and text squeezed to a smear or
// drawn over other text (by its character spacing, or by runs of its own
// at one place) gets the notice that says so. A bold drawn twice a little
// apart, wide spacing and a mild scaling stay as they are.
TEST(PdfLegibleText, EachPageIsDrawnAtTheScaleItsSmallestTextNeeds)
{
    const struct {
        const char* name;
        std::string pdf;
        int width;  // of the last page's picture, pixels; 0: the notice
        int smallTextPage = 0;
        int squeezedTextPage = 0;
    } cases[] = {
        {"20-point text", A4(ORDINARY), 739},
        {"8-point text", A4(ORDINARY + Line(8, AMOUNT, 100)), 739},
        {"6-point text", A4(ORDINARY + Line(6, AMOUNT, 100)), 893},
        {"5-point text", A4(ORDINARY + Line(5, AMOUNT, 100)), 1071},
        {"4.5-point text, at two pixels a point", A4(ORDINARY + Line(4.5, AMOUNT, 100)), 1190},
        {"4-point text", A4(ORDINARY + Line(4, AMOUNT, 100)), 0, 1},
        {"4-point text on the second page", Pdf({{595, 842, ORDINARY}, {595, 842, ORDINARY + Line(4, AMOUNT, 100)}}), 0,
         2},
        {"2-point text drawn three times as large", A4(ORDINARY + Line(2, AMOUNT, 100, 0, "3 0 0 3 0 0 cm ")), 893},
        {"12-point text drawn a third as large", A4(ORDINARY + Line(12, AMOUNT, 100, 0, "0.333 0 0 0.333 0 0 cm ")), 0,
         1},
        {"a text layer of 4 points in the invisible mode", A4(ORDINARY + Line(4, AMOUNT, 100, 3)), 739},
        {"a 1-point space", A4(ORDINARY + Line(1, " ", 100)), 739},
        {"4-point text set below the page", A4(ORDINARY + Line(4, AMOUNT, -200)), 739},
        {"A4 across with 20-point text", Pdf({{842, 595, ORDINARY}}), 842},
        // The largest picture turns with the page: across, 6-point text
        // needs 1.5 pixels a point, 1263 pixels wide.
        {"A4 across with 6-point text", Pdf({{842, 595, ORDINARY + Line(6, AMOUNT, 100)}}), 1263},
        {"a 1-point white line", A4(ORDINARY + Styled(1, AMOUNT, 100, "1 g")), 739},
        {"a 1-point line clipped away", A4(ORDINARY + Styled(1, AMOUNT, 100, "", "0 0 0 0 re W n ")), 739},
        {"an 11-point footnote squeezed to 10 %", A4(ORDINARY + Styled(11, AMOUNT, 100, "10 Tz")), 0, 0, 1},
        {"a 12-point amount squeezed to 4 %", A4(ORDINARY + Styled(12, "1000000", 100, "4 Tz")), 0, 0, 1},
        {"an amount drawn over itself by its character spacing",
         A4(ORDINARY + Styled(12, "1000000", 100, "-6.5 Tc")), 0, 0, 1},
        {"digits drawn over each other in runs of their own",
         A4(ORDINARY + Styled(12, "1", 100, "") + Styled(12, "7", 100, "")), 0, 0, 1},
        {"squeezed text on the second page", Pdf({{595, 842, ORDINARY}, {595, 842, Styled(11, AMOUNT, 100, "10 Tz")}}),
         0, 0, 2},
        // 10 points at half its width reads as 6.67 points: 1.35 pixels a point.
        {"10-point text squeezed to 50 %", A4(ORDINARY + Styled(10, AMOUNT, 100, "50 Tz")), 803},
        {"10-point text squeezed to 80 %", A4(ORDINARY + Styled(10, AMOUNT, 100, "80 Tz")), 739},
        {"a line drawn twice a little apart, as a bold",
         A4(ORDINARY + Styled(12, AMOUNT, 100, "") + Styled(12, AMOUNT, 100, "", "1 0 0 1 0.4 0 cm ")), 739},
        {"wide character spacing", A4(ORDINARY + Styled(12, "1000000", 100, "8 Tc")), 739},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> pdf(c.pdf.begin(), c.pdf.end());
        const secureviewer::PdfRenderOutcome outcome = secureviewer::RenderPdfInProgram(pdf, secureviewer::PdfLimits{});
        EXPECT_EQ(outcome.smallTextPage, c.smallTextPage) << outcome.logText;
        EXPECT_EQ(outcome.squeezedTextPage, c.squeezedTextPage) << outcome.logText;
        if (c.width == 0) {
            const int page = c.smallTextPage + c.squeezedTextPage;
            EXPECT_FALSE(outcome.pdf);
            EXPECT_NE(outcome.logText.find("page " + std::to_string(page) + " cannot be drawn legibly"),
                      std::string::npos)
                << outcome.logText;
            // The viewer's page: the notice, with the line that says why.
            const auto shown = secureviewer::MakeShownPage(CONTENT_PDF, pdf, {});
            ASSERT_TRUE(shown);
            const std::string body(shown->body.begin(), shown->body.end());
            EXPECT_NE(body.find("Seite " + std::to_string(page) + " dieses PDF-Dokuments enth\xc3\xa4lt " +
                                (c.smallTextPage ? TOO_SMALL : SQUEEZED)),
                      std::string::npos);
            EXPECT_NE(body.find(secureviewer::Sha256Hex(pdf)), std::string::npos);
            continue;
        }
        ASSERT_TRUE(outcome.pdf) << outcome.logText;
        EXPECT_EQ(outcome.pdf->pages.back().width, c.width);
    }
}

// Text that is not seen keeps the page's picture, with a line above it that
// says so: white text, text above the page, inside an empty clipping path
// or under an opaque box; a text layer in the invisible mode (a scanned
// page's) has a line of its own. Text that is seen has none: white text on
// a black box, a line of which a box covers the lower tenth.
TEST(PdfLegibleText, TextNotSeenKeepsItsPageWithALineAboveIt)
{
    const struct {
        const char* name;
        std::string pdf;
        bool notSeen, notDrawn;
    } cases[] = {
        {"ordinary text", A4(ORDINARY + Line(12, AMOUNT, 100)), false, false},
        {"white text", A4(ORDINARY + Styled(12, AMOUNT, 100, "1 g")), true, false},
        {"text above the page", A4(ORDINARY + Styled(12, AMOUNT, 900, "")), true, false},
        {"text inside an empty clipping path", A4(ORDINARY + Styled(12, AMOUNT, 100, "", "0 0 0 0 re W n ")), true,
         false},
        {"text under an opaque box", A4(ORDINARY + Styled(12, AMOUNT, 100, "", "", "1 g 60 90 400 30 re f\n")), true,
         false},
        {"one word of a line under a box", A4(ORDINARY + Styled(12, AMOUNT, 100, "", "", "1 g 60 90 86 30 re f\n")),
         true, false},
        {"text in the invisible mode", A4(ORDINARY + Styled(12, AMOUNT, 100, "3 Tr")), false, true},
        {"a scanned page with its text layer", A4(SCAN + Styled(12, AMOUNT, 100, "3 Tr")), false, true},
        {"white text on a black box", A4(ORDINARY + Styled(12, AMOUNT, 100, "1 g", "0 g 60 90 400 30 re f ")), false,
         false},
        {"a box over the lower tenth of a line", A4(ORDINARY + Styled(12, AMOUNT, 100, "", "", "1 g 60 90 400 11 re f\n")),
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char> pdf(c.pdf.begin(), c.pdf.end());
        const secureviewer::PdfRenderOutcome outcome = secureviewer::RenderPdfInProgram(pdf, secureviewer::PdfLimits{});
        ASSERT_TRUE(outcome.pdf) << outcome.logText;
        ASSERT_EQ(outcome.pdf->pages.size(), 1u);
        EXPECT_EQ(outcome.pdf->pages[0].width, 739);
        EXPECT_EQ(outcome.pdf->pages[0].textNotSeen, c.notSeen);
        EXPECT_EQ(outcome.pdf->pages[0].textNotDrawn, c.notDrawn);
        // The viewer's page: the picture, and the lines above it.
        const auto shown = secureviewer::MakeShownPage(CONTENT_PDF, pdf, {});
        ASSERT_TRUE(shown);
        const std::string body(shown->body.begin(), shown->body.end());
        EXPECT_NE(body.find("data:image/png"), std::string::npos);
        EXPECT_EQ(body.find(std::string("Seite 1 ") + NOT_SEEN) != std::string::npos, c.notSeen);
        EXPECT_EQ(body.find(std::string("Seite 1 ") + NOT_DRAWN) != std::string::npos, c.notDrawn);
        if (c.notSeen || c.notDrawn) {
            EXPECT_LT(body.find("Seite 1 "), body.find("data:image/png")) << "the line stands above the page";
        }
    }
}

namespace {

class ViewerPdfLegibleTest : public viewertest::ViewerSuite {};

// What a viewer of one PDF part showed once Sign was enabled.
struct Shown {
    std::string title;          // of the view's page
    int widestPicture = 0;      // of its pages, pixels; 0: none
    int documentWidth = 0;      // the page the view lays out, pixels
    int viewWidth = 0;          // the view's, pixels
    int windowWidth = 0;        // the dialog's, pixels
    std::map<std::string, int> found;
    int result = 0;
};

Shown ShowPdf(const std::string& pdf, std::vector<std::string> find)
{
    Shown out;
    // The window each viewer opens with: the default, whatever the viewer
    // before stored.
    SettingsStore::getHandle()->SecureViewerWindowX = 800;
    auto* viewer = new TestViewer("", true, {{CONTENT_PDF, pdf}});
    out.result = viewertest::ShowViewer<TestViewer>(*viewer, [&](TestViewer* v) {
        EXPECT_TRUE(viewertest::PumpUntil([v] { return v->signButton->IsEnabled(); }));
        auto* store = SecureViewerDataStore::getHandle();
        const SecureViewerAnswer answer = store->FindAnswer(store->GetSessionToken(), 0);
        out.widestPicture = answer.shown ? answer.shown->widestPicture : 0;
        const testsupport::RenderedView rendered = testsupport::Render(v->webView, find);
        out.found = rendered.found;
        out.documentWidth = rendered.width;
        out.title = std::string(v->webView->GetCurrentTitle().utf8_str());
        out.viewWidth = v->webView->GetClientSize().GetWidth();
        out.windowWidth = v->GetSize().GetWidth();
        testsupport::Click(v->signButton);
        return wxID_NONE;
    });
    delete viewer;
    SettingsStore::getHandle()->SecureViewerWindowX = 800;
    return out;
}

}  // namespace

// In the real viewer: 4-point text gets the notice that says so; 5-point
// text is drawn 9 pixels high, and the window opens wide enough for the
// larger page; an invisible text layer changes nothing; A4 across, at one
// pixel a point wider than the default window's view, has the window open
// wide enough for it; a page wider than the screen's widest window has the
// window as wide as the screen and the line above it.
TEST_F(ViewerPdfLegibleTest, ThePdfIsShownLegiblyInAWindowWideEnough)
{
    const int screen = wxDisplay(0u).GetClientArea().GetWidth();
    const int widestRoom = secureviewer::PdfPictureWidth(screen);
    ASSERT_LT(widestRoom, 1240) << "the screen holds a window for the widest page there is";
    const std::string title = "PDF-Dokument, 1 Seite";
    const struct {
        const char* name;
        std::string pdf;
        std::vector<std::string> find;
        int picture;  // its width, pixels; 0: the notice
        bool wider;   // wider than the widest window's view: the line
    } cases[] = {
        {"4-point text", A4(ORDINARY + Line(4, AMOUNT, 100)), {TOO_SMALL}, 0, false},
        {"5-point text", A4(ORDINARY + Line(5, AMOUNT, 100)), {title}, 1071, false},
        {"a 4-point text layer in the invisible mode", A4(ORDINARY + Line(4, AMOUNT, 100, 3)), {title}, 739, false},
        {"A4 across", Pdf({{842, 595, ORDINARY}}), {title}, 842, false},
        {"a page wider than the screen holds", Pdf({{1240, 600, ORDINARY}}), {title, WIDER}, 1240, true},
        {"an 11-point footnote squeezed to 10 %", A4(ORDINARY + Styled(11, AMOUNT, 100, "10 Tz")), {SQUEEZED}, 0,
         false},
        {"a white amount", A4(ORDINARY + Styled(12, AMOUNT, 100, "1 g")), {title, NOT_SEEN}, 739, false},
        {"a scanned page with its text layer", A4(SCAN + Styled(12, AMOUNT, 100, "3 Tr")), {title, NOT_DRAWN}, 739,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Shown shown = ShowPdf(c.pdf, c.find);
        EXPECT_EQ(shown.result, 0);
        for (const std::string& text : c.find)
            EXPECT_EQ(shown.found.at(text), 1) << text;
        if (c.picture == 0) {
            EXPECT_EQ(shown.title, "Dieser Inhalt kann nicht angezeigt werden");
            EXPECT_EQ(shown.widestPicture, 0);
            continue;
        }
        EXPECT_EQ(shown.widestPicture, c.picture);
        EXPECT_EQ(shown.found.count(WIDER) ? shown.found.at(WIDER) : 0, c.wider ? 1 : 0);
        if (c.wider) {
            EXPECT_GE(shown.windowWidth, screen - 8) << "as wide as the screen";
            EXPECT_LE(shown.windowWidth, screen);
            continue;
        }
        // The window's view has room for the page beside its margins.
        EXPECT_GE(secureviewer::PdfPictureWidth(shown.windowWidth), c.picture);
        EXPECT_LE(shown.documentWidth, shown.viewWidth) << "the view scrolls sideways";
    }
}
