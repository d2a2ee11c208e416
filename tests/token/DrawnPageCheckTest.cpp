// The second look before a part may be signed: the page the real view drew
// (test display, WebKit view, parts served by the real local server) is
// checked, and "Sign" waits for it. With the markup allowlist switched off,
// every way found to hide, clip, shrink, blow up or reorder text by markup
// is caught by the drawn page alone: the part is shown as its source text
// with a line naming what failed, and that page passes. Ordinary documents
// and the viewer's own pages pass as they are; a part whose fallback fails
// too is not signed.
#include <gtest/gtest.h>

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/common/Constants.h"
#include "securityLayer/token/viewer/DrawnPageCheck.h"
#include "securityLayer/token/viewer/MarkupAllowlist.h"
#include "securityLayer/token/viewer/SecureViewerDisplay.h"
#include "tests/token/CheckedViewer.h"

using secureviewer::DrawnPageVerdict;
using viewertest::Part;

using drawncheck::Outcome;
using drawncheck::Rules;
using drawncheck::Show;

namespace {

std::string Repeated(const std::string& text, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

cairo_status_t AppendBytes(void* closure, const unsigned char* data, unsigned int length)
{
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// An A4 PDF of pages, each with a line of text.
std::string A4Pdf(int pages)
{
    std::string pdf;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(AppendBytes, &pdf, 595, 842);
    cairo_t* cr = cairo_create(surface);
    for (int i = 0; i < pages; ++i) {
        cairo_move_to(cr, 72, 72);
        cairo_set_font_size(cr, 12);
        cairo_show_text(cr, ("Seite " + std::to_string(i + 1) + " des Vertrags").c_str());
        cairo_show_page(cr);
    }
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    cairo_surface_destroy(surface);
    return pdf;
}

const char XHTML_HEAD[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
                          "<head><title>Vertrag</title></head><body>";
const char XHTML_END[] = "</body></html>";

std::string Xhtml(const std::string& body)
{
    return XHTML_HEAD + body + XHTML_END;
}

class DrawnPageCheckTest : public drawncheck::CheckedViewerTest {};

// With the allowlist off, every page below is laid out as it is: the drawn
// page alone finds the hidden text GEHEIM-4711, names it in the line of the
// part's source text, which shows it, and that page passes. The rows
// without a rule are put right by the viewer's own styles (tables float
// beside no text, text pages wrap) or settings (small print is drawn at
// reading size): they stay as they are and pass.
TEST_F(DrawnPageCheckTest, MarkupThatHidesTextIsCaughtByTheDrawnPage)
{
    secureviewer::SetMarkupAllowlistForTesting(false);
    const std::string secret = "GEHEIM-4711";
    const std::string iban = "<table><tr><td>IBAN AT61 1904 <table align=\"right\"><tr><td>3002</td></tr></table>"
                             " 3457 " + secret + "</td></tr></table>";
    struct Case {
        const char* name;
        int type;
        std::string page;
        const char* rule;
    } cases[] = {
        {"white on white", CONTENT_TEXT_HTML, "<p>Betrag 100</p><p><font color=\"#ffffff\">" + secret + "</font></p>",
         "contrast"},
        {"dark on dark", CONTENT_TEXT_HTML,
         "<table><tr><td bgcolor=\"#000000\"><font color=\"#202020\">" + secret + "</font></td></tr></table>",
         "contrast"},
        // Small print the view draws at its reading size.
        {"a tiny font", CONTENT_TEXT_HTML, "<p>Betrag <font size=\"1\">" + secret + "</font></p>", nullptr},
        {"nested small print", CONTENT_TEXT_HTML, "<p>Betrag <sub><sub><sub>" + secret + "</sub></sub></sub></p>",
         nullptr},
        {"a huge font", CONTENT_TEXT_HTML, "<h1><big><big><big>" + secret + "</big></big></big></h1>", "size"},
        {"the hidden attribute", CONTENT_TEXT_HTML, "<p>Betrag</p><p hidden>" + secret + "</p>", "hidden"},
        {"closed details", CONTENT_TEXT_HTML,
         "<details><summary>Betrag</summary>" + secret + "</details>", "hidden"},
        {"a template", CONTENT_TEXT_HTML, "<p>Betrag</p><template>" + secret + "</template>", "hidden"},
        {"a closed dialog", CONTENT_TEXT_HTML, "<p>Betrag</p><dialog>" + secret + "</dialog>", "hidden"},
        {"a text area that clips", CONTENT_TEXT_HTML,
         "<p>Betrag</p><textarea rows=\"1\" cols=\"10\">Zeile\n\n\n\n" + secret + "</textarea>", "hidden"},
        // The second row's cell spans the column the first row's second
        // cell holds down with its rows.
        {"overlapping cells", CONTENT_TEXT_HTML,
         "<table border=\"1\"><tr><td>Betrag</td><td rowspan=\"2\">" + Repeated("Zeile<br>", 6) + "</td></tr>"
         "<tr><td colspan=\"2\">" + Repeated("Posten ", 30) + secret + "</td></tr></table>",
         "overlap"},
        {"a float that reorders a line", CONTENT_TEXT_HTML, iban, nullptr},
        {"text off to the right", CONTENT_TEXT_HTML, "<p><nobr>" + Repeated("Betrag ", 200) + secret + "</nobr></p>",
         "width"},
        {"a line of text longer than the view", CONTENT_TEXT_PLAIN, Repeated("Betrag ", 200) + secret + "\n",
         nullptr},
        {"text reordered by bidi", CONTENT_TEXT_HTML, "<p>IBAN <bdo dir=\"rtl\">AT61 1904 " + secret + "</bdo></p>",
         "order"},
        {"a right-to-left paragraph", CONTENT_TEXT_HTML, "<p dir=\"rtl\">- " + secret + "</p>", "order"},
        {"text inside br in XHTML", CONTENT_XHTML, Xhtml("<p>Betrag<br>" + secret + "</br></p>"), "hidden"},
        {"text inside img in XHTML", CONTENT_XHTML,
         Xhtml("<p>Betrag<img src=\"data:,\" alt=\"\">" + secret + "</img></p>"), "hidden"},
        {"text inside meta in XHTML", CONTENT_XHTML, Xhtml("<p>Betrag</p><meta>" + secret + "</meta>"), "hidden"},
        // Drawn, in the rule's grey.
        {"an element inside hr in XHTML", CONTENT_XHTML, Xhtml("<p>Betrag</p><hr><p>" + secret + "</p></hr>"),
         "contrast"},
        {"text nested 600 levels deep", CONTENT_XHTML,
         Xhtml(Repeated("<div>", 600) + secret + Repeated("</div>", 600)), "hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome shown = Show({c.type, c.page}, {secret});
        if (!c.rule) {
            ASSERT_EQ(shown.verdicts.size(), 1u) << Rules(shown.verdicts);
            EXPECT_TRUE(shown.verdicts[0].passed) << Rules(shown.verdicts);
            EXPECT_FALSE(shown.fallback);
            EXPECT_EQ(shown.Found(secret), 1);
            EXPECT_EQ(shown.result, 0);
            continue;
        }
        ASSERT_EQ(shown.verdicts.size(), 2u) << Rules(shown.verdicts);
        EXPECT_EQ(shown.verdicts[0].rule, c.rule) << Rules(shown.verdicts);
        EXPECT_TRUE(shown.verdicts[1].passed) << Rules(shown.verdicts);
        EXPECT_TRUE(shown.fallback);
        EXPECT_TRUE(shown.signable);
        EXPECT_EQ(shown.Found(secret), 1) << "the source text shows the hidden text";
        EXPECT_NE(shown.source.find("So, wie die Anzeige diesen Teil gezeichnet hat"), std::string::npos);
        EXPECT_EQ(shown.result, 0);
    }
}

// Ordinary documents are laid out as they are, pass the first look and are
// found whole on the screen; so are the viewer's own pages.
TEST_F(DrawnPageCheckTest, OrdinaryDocumentsAndTheViewersOwnPagesPass)
{
    const std::string invoice =
        "<!DOCTYPE html>\n<html lang=\"de\"><head><title>Rechnung RE-2718</title></head><body>"
        "<h1>Rechnung</h1><p align=\"right\">Wien, am 1. M&#228;rz<br>Kundin: <strong>Erika</strong> "
        "<em>Muster</em></p><table border=\"1\" width=\"100%\"><caption>Posten</caption>"
        "<thead><tr><th>Leistung</th><th align=\"right\">Betrag</th></tr></thead>"
        "<tbody><tr><td>Beratung und Planung der Gro&szlig;baustelle &uuml;ber drei Monate, vor Ort und aus der "
        "Ferne, mit allen Reisen</td><td align=\"right\">1.000.000,00 &#8364;</td></tr>"
        "<tr><td colspan=\"2\"><i>inkl. 20&#160;% USt.</i></td></tr></tbody></table>"
        "<ul><li>zahlbar binnen 14 Tagen</li></ul><pre>IBAN AT61 1904 3002 3457 3201</pre></body></html>";
    const std::string letter =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\" "
        "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
        "xml:lang=\"de\"><head><title>Brief</title></head><body><p>Sehr geehrte Frau M&uuml;ller,</p>"
        "<p>f&uuml;r M&auml;rz stellen wir 1.000&nbsp;&euro; &ndash; &bdquo;Beratung&ldquo; &ndash; in Rechnung."
        "</p><p>Gr&uuml;&szlig;e<br/>Erika Muster</p></body></html>";
    // Its lines wrapped as a text contract's are.
    std::string contract = "Werkvertrag\n\n";
    for (int i = 1; i <= 40; ++i)
        contract += "\xc2\xa7 " + std::to_string(i) +
                    " Der Auftragnehmer erh\xc3\xa4lt f\xc3\xbcr die Leistung \xe2\x80\x9e" "1.000,00 \xe2\x82\xac"
                    "\xe2\x80\x9c,\nzahlbar binnen 14 Tagen nach Rechnungslegung; Gerichtsstand ist Wien.\n";
    contract += "ENDE-27182\n";
    struct Case {
        const char* name;
        Part part;
        std::vector<std::string> find;
        bool checked = true;  // a large text is not
    } cases[] = {
        {"an HTML invoice with a table", {CONTENT_TEXT_HTML, invoice}, {"1.000.000,00", "3457 3201", "Beratung"}},
        {"an XHTML letter", {CONTENT_XHTML, letter}, {"Sehr geehrte Frau", "Erika Muster"}},
        {"a German text contract", {CONTENT_TEXT_PLAIN, contract}, {"Gerichtsstand", "ENDE-27182"}},
        {"a one-page A4 PDF", {CONTENT_PDF, A4Pdf(1)}, {"PDF-Dokument, 1 Seite"}},
        {"a 30-page A4 PDF", {CONTENT_PDF, A4Pdf(30)}, {"PDF-Dokument, 30 Seiten"}},
        {"markup shown as its source text", {CONTENT_TEXT_HTML, "<p style=\"float:left\">Betrag 100</p>"},
         {"Betrag 100"}},
        {"XML shown as its markup", {CONTENT_TEXT_XML, "<?xml version=\"1.0\"?><Antrag><Betrag>12</Betrag></Antrag>"},
         {"<Betrag>12</Betrag>"}},
        {"a notice", {CONTENT_OCTET_STREAM, "\x01\x02"}, {"SHA-256"}},
        {"a large text", {CONTENT_TEXT_PLAIN, Repeated(contract, secureviewer::LARGE_TEXT_SIZE / contract.size() + 1)},
         {"Gerichtsstand"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome shown = Show(c.part, c.find);
        ASSERT_EQ(shown.verdicts.size(), c.checked ? 1u : 0u) << Rules(shown.verdicts);
        if (c.checked) {
            EXPECT_TRUE(shown.verdicts[0].passed) << Rules(shown.verdicts);
        }
        EXPECT_FALSE(shown.fallback);
        EXPECT_TRUE(shown.signable);
        for (const std::string& text : c.find)
            EXPECT_GE(shown.Found(text), 1) << text;
        EXPECT_EQ(shown.result, 0);
    }
}

// Page script stays off while the host's check runs: event handlers of a
// laid-out page (the allowlist off) never add their text.
TEST_F(DrawnPageCheckTest, PageScriptStaysOff)
{
    secureviewer::SetMarkupAllowlistForTesting(false);
    const std::string page = "<body onload=\"document.body.append('EINGEFUEGT-1')\"><p>Betrag 100</p>"
                             "<img src=\"data:,\" onerror=\"document.body.append('EINGEFUEGT-2')\"></body>";
    const Outcome shown = Show({CONTENT_TEXT_HTML, page}, {"Betrag 100", "EINGEFUEGT"});
    ASSERT_EQ(shown.verdicts.size(), 1u) << Rules(shown.verdicts);
    EXPECT_TRUE(shown.verdicts[0].passed);
    EXPECT_FALSE(shown.fallback);
    EXPECT_EQ(shown.Found("Betrag 100"), 1);
    EXPECT_EQ(shown.Found("EINGEFUEGT"), 0);
}

// A part whose source text fails its check as well is not signed: the
// dialog ends with -1 and 5000 after two looks, never a third.
TEST_F(DrawnPageCheckTest, APartWhoseFallbackFailsIsNotSigned)
{
    for (int type : {CONTENT_TEXT_HTML, CONTENT_PDF}) {
        SCOPED_TRACE(type);
        const std::string data = type == CONTENT_PDF ? A4Pdf(1) : "<p>Betrag 100</p>";
        const Outcome shown = Show({type, data}, {}, [](DrawnPageVerdict& verdict) {
            verdict.passed = false;
            verdict.rule = "overlap";
        });
        EXPECT_EQ(shown.verdicts.size(), 2u) << Rules(shown.verdicts);
        EXPECT_FALSE(shown.signable);
        // A PDF falls back to its notice, text to its source text.
        EXPECT_EQ(shown.notice, type == CONTENT_PDF);
        EXPECT_EQ(shown.result, -1);
        EXPECT_EQ(shown.errorCode, 5000);
    }
}

// The script's answer is read strictly: anything but a verdict is a failed
// check.
TEST(DrawnPageVerdict, AnythingButAVerdictFails)
{
    struct Case {
        const char* json;
        bool passed;
        const char* rule;
    } cases[] = {
        {R"({"ok":true,"rule":"","text":"","texts":3,"boxes":5})", true, ""},
        {R"({"ok":false,"rule":"overlap","text":"GEHEIM"})", false, "overlap"},
        {R"({"ok":false,"rule":"unheard-of","text":""})", false, "error"},
        {R"({"ok":true,"rule":"size","text":""})", false, "error"},
        {R"({"ok":"yes","rule":"","text":""})", false, "error"},
        {R"({"ok":true})", false, "error"},
        {R"([true])", false, "error"},
        {"", false, "error"},
        {"{\"ok\":true,\"rule\":\"\",\"text\":\"", false, "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const DrawnPageVerdict verdict = secureviewer::ReadDrawnPageVerdict(c.json);
        EXPECT_EQ(verdict.passed, c.passed);
        EXPECT_EQ(verdict.rule, c.rule);
    }
    // Deep nesting is no verdict, and does not exhaust the stack.
    EXPECT_FALSE(secureviewer::ReadDrawnPageVerdict(std::string(4000, '[') + std::string(4000, ']')).passed);
}

// The comparison of the two pictures, on pictures drawn here: a page of a
// light grey with one character's ink (a black 4 x 6 block, its shape six
// rows of four pixels) at 10, 20, and the same page without it.
TEST(DrawnPageInk, EveryRowOfACharactersShapeMustShow)
{
    const auto page = [](uint32_t ground, const std::function<void(uint32_t*, int)>& draw) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
        cairo_surface_flush(surface);
        auto* data = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface));
        const int stride = cairo_image_surface_get_stride(surface) / 4;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                data[y * stride + x] = ground;
        if (draw)
            draw(data, stride);
        cairo_surface_mark_dirty(surface);
        return surface;
    };
    const auto block = [](uint32_t colour, int firstRow, int lastRow) {
        return [=](uint32_t* data, int stride) {
            for (int y = 20 + firstRow; y <= 20 + lastRow; ++y)
                for (int x = 10; x < 14; ++x)
                    data[y * stride + x] = colour;
        };
    };
    const uint32_t GREY = 0xFFEEEEEE, BLACK = 0xFF000000, MID = 0xFFAAAAAA;
    const std::string inks = "[[40,40],[[64,64,64,64,64,64]],[10,13,20,0,48,0]]";
    struct Case {
        const char* name;
        uint32_t ground;
        std::function<void(uint32_t*, int)> drawn;
        std::string inks;
        const char* rule;  // or "": passes
    } cases[] = {
        {"the whole shape drawn", GREY, block(BLACK, 0, 5), inks, ""},
        {"nothing drawn", GREY, nullptr, inks, "hidden"},
        {"a row painted over", GREY,
         [&](uint32_t* data, int stride) {
             block(BLACK, 0, 5)(data, stride);
             block(GREY, 3, 3)(data, stride);
         },
         inks, "hidden"},
        {"drawn a row lower, as the engine may place the baseline", GREY, block(BLACK, 1, 6), inks, ""},
        {"drawn in a grey close to the ground", GREY, block(MID, 0, 5), inks, "contrast"},
        {"drawn in that grey, beside a black one of its text", GREY,
         [&](uint32_t* data, int stride) {
             block(MID, 0, 5)(data, stride);
             for (int y = 20; y < 26; ++y)
                 for (int x = 20; x < 24; ++x)
                     data[y * stride + x] = BLACK;
         },
         "[[40,40],[[64,64,64,64,64,64]],[10,13,20,0,48,0,20,23,20,0,48,0]]", ""},
        {"drawn in that grey, beside a black one of another text", GREY,
         [&](uint32_t* data, int stride) {
             block(MID, 0, 5)(data, stride);
             for (int y = 20; y < 26; ++y)
                 for (int x = 20; x < 24; ++x)
                     data[y * stride + x] = BLACK;
         },
         "[[40,40],[[64,64,64,64,64,64]],[10,13,20,0,48,0,20,23,20,0,48,1]]", "contrast"},
        {"a box outside the page", GREY, block(BLACK, 0, 5), "[[40,40],[[64,64]],[50,53,60,0,48,0]]", "hidden"},
        {"no characters", GREY, nullptr, "[[40,40],[],[]]", ""},
        {"a box without its shape", GREY, block(BLACK, 0, 5), "[[40,40],[[64]],[10,13,20,1,48,0]]", "error"},
        {"a box of five numbers", GREY, block(BLACK, 0, 5), "[[40,40],[[64]],[10,13,20,0,48]]", "error"},
        {"a box of text", GREY, block(BLACK, 0, 5), "[[40,40],[[64]],[\"a\",13,20,0,48,0]]", "error"},
        {"no boxes at all", GREY, block(BLACK, 0, 5), std::string(4000, '[') + std::string(4000, ']'), "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cairo_surface_t* drawn = page(c.ground, c.drawn);
        cairo_surface_t* inkless = page(c.ground, nullptr);
        const DrawnPageVerdict verdict = secureviewer::JudgeInk(c.inks, drawn, inkless);
        EXPECT_EQ(verdict.rule, c.rule) << verdict.text;
        EXPECT_EQ(verdict.passed, std::string(c.rule).empty());
        cairo_surface_destroy(drawn);
        cairo_surface_destroy(inkless);
    }
    // Pictures of two sizes are no pair.
    cairo_surface_t* small = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 20, 20);
    cairo_surface_t* large = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
    EXPECT_EQ(secureviewer::JudgeInk(inks, small, large).rule, "error");
    EXPECT_EQ(secureviewer::JudgeInk(inks, nullptr, large).rule, "error");
    cairo_surface_destroy(small);
    cairo_surface_destroy(large);
}

// A long page is judged screen by screen: tiles of the view's size only
// where characters are, each character wholly inside one (one that crosses
// a screen's edge starts the next, the last screen ends at the page's end),
// and each tile's pictures judged where the view was scrolled to.
TEST(DrawnPageInk, ATallPageIsJudgedInTilesWhereItsCharactersAre)
{
    // Characters of six rows at the top, across the first screen's lower
    // edge, and near the end of a page 30,000 px tall in a view 800 x 465.
    const std::string inks = "[[800,30000,800,465],[[64,64,64,64,64,64]],"
                             "[10,13,20,0,65,0, 10,13,480,0,66,0, 10,13,29990,0,67,0]]";
    secureviewer::InkJudge judge;
    ASSERT_TRUE(judge.Read(inks));
    EXPECT_EQ(judge.ViewWidth(), 800);
    EXPECT_EQ(judge.ViewHeight(), 465);
    const std::vector<secureviewer::InkJudge::Tile> tiles = judge.Tiles(800, 465);
    ASSERT_EQ(tiles.size(), 3u);
    const int tops[] = {20, 480, 29990};
    const int expectedY[] = {19, 479, 30000 - 465};
    for (size_t i = 0; i < tiles.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tiles[i].x, 0);
        EXPECT_EQ(tiles[i].y, expectedY[i]);
        ASSERT_EQ(tiles[i].characters, std::vector<size_t>{i});
        EXPECT_GE(tops[i] - 1, tiles[i].y);
        EXPECT_LT(tops[i] + 6, tiles[i].y + 465);
    }
    secureviewer::InkJudge empty;
    ASSERT_TRUE(empty.Read("[[800,30000],[],[]]"));
    EXPECT_TRUE(empty.Tiles(800, 465).empty());
    EXPECT_TRUE(empty.Verdict().passed);

    // A screen's picture, the character drawn where the page puts it.
    const auto screen = [](int top, bool ink) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 800, 465);
        cairo_t* cr = cairo_create(surface);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        if (ink && top >= 0) {
            cairo_set_source_rgb(cr, 0, 0, 0);
            cairo_rectangle(cr, 10, top, 4, 6);
            cairo_fill(cr);
        }
        cairo_destroy(cr);
        return surface;
    };
    struct Case {
        const char* name;
        bool inkAtTheEnd;  // the last character drawn
        int lastY;         // where the view went for the last tile
        const char* rule;
    } cases[] = {
        {"every character drawn", true, 30000 - 465, ""},
        {"the last one hidden", false, 30000 - 465, "hidden"},
        {"the view not scrolled as far as the last one", true, 29000, "hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        secureviewer::InkJudge pass;
        ASSERT_TRUE(pass.Read(inks));
        bool seen = true;
        for (size_t i = 0; i < tiles.size() && seen; ++i) {
            const bool last = i + 1 == tiles.size();
            const int y = last ? c.lastY : tiles[i].y;
            cairo_surface_t* drawn = screen(tops[i] - y, !last || c.inkAtTheEnd);
            cairo_surface_t* inkless = screen(-1, false);
            seen = pass.Judge(tiles[i], 0, y, drawn, inkless);
            cairo_surface_destroy(drawn);
            cairo_surface_destroy(inkless);
        }
        const DrawnPageVerdict verdict = pass.Verdict();
        EXPECT_EQ(verdict.rule, c.rule) << verdict.text;
        EXPECT_TRUE(verdict.pixels);
        if (*c.rule) {
            EXPECT_NE(verdict.text.find("C at 10, 29990"), std::string::npos) << verdict.text;
        }
    }
}

// A picture's own colours, on pictures drawn here: a page of white with a
// signed picture of 20 x 20 at 10, 10 (its left half dark blue, its right
// half light grey, or as a case gives it), and the same page without the
// picture. The picture is seen where the page shows its colours over what
// lies under it, in all but a small share of the places it stands apart
// from that; one that stands apart from nothing has nothing to hide.
TEST(DrawnPageInk, APicturesOwnColoursMustShow)
{
    using Colours = std::function<uint32_t(int, int)>;  // 0xRRGGBBAA at x, y of the picture
    const uint32_t WHITE = 0xFFFFFFFF;
    const Colours plan = [](int x, int) { return x < 10 ? 0x1A1A4DFFu : 0xE6E6E6FFu; };
    const auto hex = [](const Colours& colours, int step) {
        std::string out;
        char sample[9];
        for (int y = 0; y < 20; y += step)
            for (int x = 0; x < 20; x += step) {
                std::snprintf(sample, sizeof sample, "%08x", colours(x, y));
                out += sample;
            }
        return out;
    };
    const auto inks = [&hex](const Colours& colours, int step = 1) {
        return "[[40,40,40,40],[],[],[[10,10,20,20," + std::to_string(step) + ",20,20,\"" + hex(colours, step) +
               "\"]]]";
    };
    // The page: white, the picture's colours over it from left, top, then
    // what paints over them.
    const auto page = [WHITE](const Colours& colours, int left, int top,
                              const std::function<void(uint32_t*, int)>& over) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 40, 40);
        cairo_surface_flush(surface);
        auto* data = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(surface));
        const int stride = cairo_image_surface_get_stride(surface) / 4;
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x)
                data[y * stride + x] = WHITE;
        for (int y = 0; colours && y < 20; ++y)
            for (int x = 0; x < 20; ++x) {
                const uint32_t c = colours(x, y), a = c & 0xFF;
                uint32_t pixel = 0xFF000000;
                for (int k = 0; k < 3; ++k) {
                    const uint32_t channel = (c >> (24 - 8 * k)) & 0xFF;
                    pixel |= ((channel * a + 255 * (255 - a) + 127) / 255) << (16 - 8 * k);
                }
                data[(top + y) * stride + left + x] = pixel;
            }
        if (over)
            over(data, stride);
        cairo_surface_mark_dirty(surface);
        return surface;
    };
    const auto box = [WHITE](int left, int top, int right, int bottom, uint32_t colour = 0) {
        return [=](uint32_t* data, int stride) {
            for (int y = top; y < bottom; ++y)
                for (int x = left; x < right; ++x)
                    data[y * stride + x] = colour ? colour : WHITE;
        };
    };
    // Sampled every step pixels, each sample the pixel of its cell that
    // stands out most from white, and its place in the cell.
    const auto placed = [](const Colours& colours, int step) {
        std::string samples, places;
        char text[9];
        for (int y = 0; y < 20; y += step)
            for (int x = 0; x < 20; x += step) {
                int bestX = 0, bestY = 0, most = -1;
                for (int dy = 0; dy < step && y + dy < 20; ++dy)
                    for (int dx = 0; dx < step && x + dx < 20; ++dx) {
                        const uint32_t c = colours(x + dx, y + dy);
                        int off = 0;
                        for (int k = 0; k < 4; ++k)
                            off = std::max(off, 255 - static_cast<int>((c >> (8 * k)) & 0xFF));
                        if (off > most) {
                            most = off;
                            bestX = dx;
                            bestY = dy;
                        }
                    }
                std::snprintf(text, sizeof text, "%08x", colours(x + bestX, y + bestY));
                samples += text;
                const char* digits = "0123456789abcdef";
                places += {'0', digits[bestX], '0', digits[bestY]};
            }
        return "[[40,40,40,40],[],[],[[10,10,20,20," + std::to_string(step) + ",20,20,\"" + samples + "\",\"" +
               places + "\"]]]";
    };
    // White with a dark line one pixel thin in a row the cells' first
    // pixels miss.
    const Colours line = [](int, int y) { return y == 11 ? 0x202020FFu : 0xFFFFFFFFu; };
    const Colours mark = [](int x, int y) { return x >= 8 && x < 12 && y >= 8 && y < 12 ? 0x000000FFu : 0u; };
    const Colours whiteAndMark = [](int x, int y) {
        return x >= 8 && x < 12 && y >= 8 && y < 12 ? 0x000000FFu : 0xFFFFFFFFu;
    };
    struct Case {
        const char* name;
        Colours colours;  // of the picture
        Colours drawn;    // what the page draws in its place
        int shift;        // how far right the page draws it
        std::function<void(uint32_t*, int)> over;
        std::string inks;
        const char* rule;  // or "": passes
    } cases[] = {
        {"drawn whole", plan, plan, 0, nullptr, "", ""},
        {"drawn a pixel to the right, as the engine may place it", plan, plan, 1, nullptr, "", ""},
        {"sampled every third pixel", plan, plan, 0, nullptr, inks(plan, 3), ""},
        {"a column painted over", plan, plan, 0, box(10, 10, 11, 30), "", ""},
        {"not drawn", plan, nullptr, 0, nullptr, "", "image"},
        {"half of it painted over in the page's white", plan, plan, 0, box(10, 10, 20, 30), "", "image"},
        {"a quarter of it painted over in grey", plan, plan, 0, box(10, 10, 20, 20, 0xFF808080), "", "image"},
        {"another picture in its place", plan, [](int x, int) { return x < 10 ? 0xE6E6E6FFu : 0x1A1A4DFFu; }, 0,
         nullptr, "", "image"},
        {"drawn at a fifth of its strength", plan, [](int x, int) { return x < 10 ? 0x1A1A4D33u : 0xE6E6E633u; }, 0,
         nullptr, "", "image"},
        {"all white on the white page, painted over", [](int, int) { return 0xFFFFFFFFu; }, nullptr, 0, nullptr, "",
         ""},
        {"white but for a mark, drawn", whiteAndMark, whiteAndMark, 0, nullptr, "", ""},
        {"white but for a mark, the mark painted over", whiteAndMark, whiteAndMark, 0, box(18, 18, 22, 22), "",
         "image"},
        {"transparent but for a mark, drawn", mark, mark, 0, nullptr, "", ""},
        {"transparent but for a mark, the mark painted over", mark, mark, 0, box(18, 18, 22, 22), "", "image"},
        {"a line thinner than its cells, drawn", line, line, 0, nullptr, placed(line, 2), ""},
        {"a line thinner than its cells, painted over", line, line, 0, box(10, 21, 30, 22), placed(line, 2),
         "image"},
        {"a line thinner than its cells, painted over, sampled every fourth pixel", line, line, 0,
         box(10, 21, 30, 22), placed(line, 4), "image"},
        {"outside the page", plan, nullptr, 0, nullptr,
         "[[40,40,40,40],[],[],[[50,50,20,20,1,20,20,\"" + hex(plan, 1) + "\"]]]", "image"},
        {"samples short of the box", plan, plan, 0, nullptr, "[[40,40],[],[],[[10,10,20,20,1,20,20,\"00ff\"]]]",
         "error"},
        {"samples that are not hex", plan, plan, 0, nullptr,
         "[[40,40],[],[],[[10,10,1,1,1,1,1,\"0000zzff\"]]]", "error"},
        {"a picture of no box", plan, plan, 0, nullptr, "[[40,40],[],[],[[10,10,0,20,1,20,20,\"\"]]]", "error"},
        {"a sample's place outside its cell", plan, plan, 0, nullptr,
         "[[40,40],[],[],[[10,10,2,2,2,2,2,\"000000ff\",\"0200\"]]]", "error"},
        {"places short of the samples", plan, plan, 0, nullptr,
         "[[40,40],[],[],[[10,10,2,2,2,2,2,\"000000ff\",\"00\"]]]", "error"},
        {"places that are not hex", plan, plan, 0, nullptr,
         "[[40,40],[],[],[[10,10,2,2,2,2,2,\"000000ff\",\"0z00\"]]]", "error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        secureviewer::InkJudge judge;
        const bool read = judge.Read(c.inks.empty() ? inks(c.colours) : c.inks);
        if (read) {
            const std::vector<secureviewer::InkJudge::Tile> tiles = judge.Tiles(40, 40);
            ASSERT_EQ(tiles.size(), 1u);
            ASSERT_EQ(tiles[0].pieces.size(), 1u);
            EXPECT_TRUE(tiles[0].characters.empty());
            cairo_surface_t* drawn = page(c.drawn, 10 + c.shift, 10, c.over);
            cairo_surface_t* imageless = page(nullptr, 0, 0, nullptr);
            judge.Judge(tiles[0], 0, 0, drawn, imageless);
            cairo_surface_destroy(drawn);
            cairo_surface_destroy(imageless);
        }
        const DrawnPageVerdict verdict = judge.Verdict();
        EXPECT_EQ(verdict.rule, c.rule) << verdict.text;
        EXPECT_EQ(verdict.passed, std::string(c.rule).empty());
        if (verdict.rule == "image") {
            EXPECT_EQ(verdict.text.rfind("<img> 20 x 20", 0), 0u) << verdict.text;
        }
    }
}

// A picture taller and wider than a screen is judged in the screens it
// spans: cut into pieces of a screen's size at most, which cover its box,
// each in a tile of its own after the characters' tiles; one piece hidden
// fails it.
TEST(DrawnPageInk, APictureLargerThanAScreenIsJudgedPieceByPiece)
{
    // A picture of 1000 x 1200 at 100, 300, dark, sampled every 8 pixels,
    // on a page 1200 x 3000 in a view 800 x 465, and a character at the top.
    const int left = 100, top = 300, wide = 1000, high = 1200, step = 8;
    std::string samples;
    for (int y = 0; y < high; y += step)
        for (int x = 0; x < wide; x += step)
            samples += "202020ff";
    const std::string inks = "[[1200,3000,800,465],[[64,64,64,64,64,64]],[10,13,20,0,65,0],[[" +
                             std::to_string(left) + "," + std::to_string(top) + "," + std::to_string(wide) + "," +
                             std::to_string(high) + "," + std::to_string(step) + ",500,600,\"" + samples + "\"]]]";
    secureviewer::InkJudge judge;
    ASSERT_TRUE(judge.Read(inks));
    const std::vector<secureviewer::InkJudge::Tile> tiles = judge.Tiles(800, 465);
    ASSERT_FALSE(tiles.empty());
    EXPECT_EQ(tiles[0].characters, std::vector<size_t>{0});
    EXPECT_TRUE(tiles[0].pieces.empty());
    long covered = 0;
    for (size_t i = 1; i < tiles.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(tiles[i].characters.empty());
        for (const secureviewer::InkJudge::Piece& piece : tiles[i].pieces) {
            EXPECT_GE(piece.left, tiles[i].x);
            EXPECT_GE(piece.top, tiles[i].y);
            EXPECT_LE(piece.right, tiles[i].x + 800);
            EXPECT_LE(piece.bottom, tiles[i].y + 465);
            EXPECT_GE(piece.left, left);
            EXPECT_GE(piece.top, top);
            EXPECT_LE(piece.right, left + wide);
            EXPECT_LE(piece.bottom, top + high);
            covered += static_cast<long>(piece.right - piece.left) * (piece.bottom - piece.top);
        }
    }
    EXPECT_EQ(covered, static_cast<long>(wide) * high) << "the pieces cover the picture once";
    EXPECT_GE(tiles.size(), 1u + 6u);

    // The same samples, each taken at the bottom right of its cell: a cell
    // across a piece's edge gives its sample to the piece it lies in.
    std::string places;
    for (size_t k = 0; k < samples.size() / 8; ++k)
        places += "0707";
    const std::string placedInks = inks.substr(0, inks.size() - 3) + ",\"" + places + "\"]]]";

    // Each tile's screen, the picture drawn where the page puts it, but in
    // the tile hidden (a piece of a screen's size, a third of it).
    for (size_t hidden : {tiles.size(), size_t{1}}) {
        for (const std::string* given : {&inks, &placedInks}) {
            SCOPED_TRACE(hidden == tiles.size() ? std::string("all drawn")
                                                : "tile " + std::to_string(hidden) + " hidden");
            SCOPED_TRACE(given == &inks ? "the cells' first pixels" : "the cells' last pixels");
            secureviewer::InkJudge pass;
            ASSERT_TRUE(pass.Read(*given));
            for (size_t i = 0; i < tiles.size(); ++i) {
                const auto screen = [&](bool picture) {
                    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 800, 465);
                    cairo_t* cr = cairo_create(surface);
                    cairo_set_source_rgb(cr, 1, 1, 1);
                    cairo_paint(cr);
                    cairo_set_source_rgb(cr, 0, 0, 0);
                    if (picture)
                        cairo_rectangle(cr, 10 - tiles[i].x, 20 - tiles[i].y, 4, 6);
                    cairo_fill(cr);
                    if (picture && i != hidden) {
                        cairo_set_source_rgb(cr, 0x20 / 255.0, 0x20 / 255.0, 0x20 / 255.0);
                        cairo_rectangle(cr, left - tiles[i].x, top - tiles[i].y, wide, high);
                        cairo_fill(cr);
                    }
                    cairo_destroy(cr);
                    return surface;
                };
                cairo_surface_t* drawn = screen(true);
                cairo_surface_t* imageless = screen(false);
                ASSERT_TRUE(pass.Judge(tiles[i], tiles[i].x, tiles[i].y, drawn, imageless));
                cairo_surface_destroy(drawn);
                cairo_surface_destroy(imageless);
            }
            const DrawnPageVerdict verdict = pass.Verdict();
            EXPECT_EQ(verdict.rule, hidden == tiles.size() ? "" : "image") << verdict.text;
        }
    }
}

}  // namespace
