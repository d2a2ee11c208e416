// What the page paints over its text and how it draws it, in the real view
// (test display, WebKit view, parts served by the real local server): a box
// the page paints after a text may not lie over it, every cell of a table
// is drawn with a border of the viewer's own, lines set close together pass
// while lines that overprint fail, text is judged for the contrast its
// strokes draw, a text squeezed into a column of a letter or two is not
// signed as laid out, and neither is a picture that is not drawn whole.
//
// Covering rows come as the viewer gets them: an HTML part (as a CMS
// signature carries it), an XHTML part with its W3C doctype (an XML
// signature's data object) and the login-data form. Without the fixed
// sheet's inline bounds each is caught by the check of the drawn page; with
// them nothing is covered: the marked text draws as much of its yellow as
// on a page without the covering box.
#include <gtest/gtest.h>

#include <cairo.h>
#include <glib.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/common/Constants.h"
#include "securityLayer/token/viewer/DrawnPageCheck.h"
#include "securityLayer/token/viewer/MarkupAllowlist.h"
#include "tests/token/CheckedViewer.h"
#include "tests/token/DrawnPageInView.h"
#include "tests/token/EngineView.h"

using drawncheck::Outcome;
using drawncheck::Rules;
using drawncheck::Show;
using viewertest::Part;

namespace {

class PaintedPageTest : public drawncheck::CheckedViewerTest {};

// The pixels of a PNG, each as 0xRRGGBB, row by row.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x] & 0xFFFFFF; }
};

Picture ReadPicture(const std::string& png)
{
    Picture picture;
    cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(surface);
        picture.width = cairo_image_surface_get_width(surface);
        picture.height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        for (int y = 0; y < picture.height; ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
            picture.pixels.insert(picture.pixels.end(), row, row + picture.width);
        }
    }
    cairo_surface_destroy(surface);
    return picture;
}

// How many pixels of a picture show the yellow of a mark element.
int YellowPixels(const Picture& picture)
{
    int yellow = 0;
    for (uint32_t pixel : picture.pixels) {
        const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
        yellow += r > 220 && g > 220 && b < 60 ? 1 : 0;
    }
    return yellow;
}

// The longest run of grey border pixels down one column of the picture in
// the middle third of its width.
int LongestGreyColumn(const Picture& picture)
{
    int longest = 0;
    for (int x = picture.width / 3; x < 2 * picture.width / 3; ++x) {
        int run = 0;
        for (int y = 0; y < picture.height; ++y) {
            const uint32_t pixel = picture.At(x, y);
            const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
            const bool grey = r < 200 && r > 40 && std::abs(r - g) < 8 && std::abs(g - b) < 8;
            run = grey ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    return longest;
}

// A PNG picture of a size, a dark frame on light grey.
std::string Png(int width, int height)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.3);
    cairo_set_line_width(cr, 4);
    cairo_rectangle(cr, 2, 2, width - 4, height - 4);
    cairo_stroke(cr);
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(
        surface,
        [](void* out, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &png);
    cairo_surface_destroy(surface);
    return png;
}

std::string DataUrl(const std::string& png)
{
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
    const std::string url = std::string("data:image/png;base64,") + encoded;
    g_free(encoded);
    return url;
}

const char XHTML_DOCTYPE[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 "
                             "Strict//EN\" \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n";

// A document of each form, its style sheet and body given.
enum class Form { HTML, XHTML, LOGIN };
const char* Name(Form form)
{
    return form == Form::HTML ? "HTML" : form == Form::XHTML ? "XHTML" : "login-data form";
}

Part Page(Form form, const std::string& sheet, const std::string& body)
{
    const std::string style = sheet.empty() ? "" : "<style type=\"text/css\">" + sheet + "</style>";
    switch (form) {
    case Form::HTML:
        return {CONTENT_TEXT_HTML, "<!DOCTYPE html>\n<html lang=\"de\"><head><title>Vertrag</title>" + style +
                                       "</head><body>" + body + "</body></html>"};
    case Form::XHTML:
        return {CONTENT_XHTML, XHTML_DOCTYPE + std::string("<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"de\">"
                                                          "<head><title>Vertrag</title>") +
                                   style + "</head><body>" + body + "</body></html>\n"};
    case Form::LOGIN:
        // The login data a citizen signs at every login, with the style
        // block its format has.
        return {CONTENT_XHTML,
                XHTML_DOCTYPE + std::string("<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"de\"><head>"
                                            "<title>Anmeldedaten</title><style type=\"text/css\">.boldstyle { "
                                            "font-weight: bold; } .italicstyle { font-style: italic; } "
                                            ".annotationstyle { font-size: small; } ") +
                    sheet + "</style></head><body><h1>Anmeldung</h1><h4>Anmeldung mit der Karte</h4><div>Ich melde "
                            "mich an als <span class=\"boldstyle\">Erika Mustermann</span>.</div>" + body +
                    "<div class=\"annotationstyle\">Hinweis: Diese Daten werden signiert.</div></body></html>\n"};
    }
    return {};
}

// A box painted after a text over the marked amount, and the same text
// without it. Each covers what it covers only when inline boxes may draw
// padding and borders outside their line.
struct Covering {
    const char* name;
    std::string sheet;
    std::string body;
    std::string alone;  // the covered text without what covers it
};

const std::string AMOUNT = "1000000";

std::vector<Covering> Coverings()
{
    const std::string penalty = "<p>Vertragsstrafe <mark>" + AMOUNT + "</mark> EUR";
    const std::string fee = "<table><tr><td>Bearbeitungsgeb\xc3\xbc" "hr <mark>" + AMOUNT + "</mark> EUR</td></tr>";
    const std::string digit = "<p>Betrag 10<mark>0</mark>0000 EUR";
    return {
        {"a light box padded up from the next line, from a style element",
         ".c { padding-top: 48px; background-color: #eeeeee; }",
         penalty + "<br/><span class=\"c\">Hinweis zur Zahlung</span></p>", penalty + "</p>"},
        {"stacked inline boxes drawing bars, from style attributes", "",
         penalty + "<br/><span style=\"border-top: 3px solid #000; padding-top: 4px\"><span style=\"border-top: 3px "
                   "solid #000; padding-top: 9px\"><span style=\"border-top: 3px solid #000; padding-top: 14px\">"
                   "Hinweis zur Zahlung der Strafe</span></span></span></p>",
         penalty + "</p>"},
        {"padded light boxes in a later table row's cell", "td span { padding-top: 40px; background-color: #ffffee; }",
         fee + "<tr><td><span>Hinweis zur Zahlung der Geb\xc3\xbc" "hr</span></td></tr></table>", fee + "</table>"},
        {"a light box nested in inline boxes", ".c { padding-top: 30px; background-color: #eeeeee; }",
         penalty + "<br/><span>Hinweis <b>zur <span class=\"c\">Zahlung der Strafe</span></b></span></p>",
         penalty + "</p>"},
        {"a box of the page's own white", ".c { padding-top: 48px; background-color: #ffffff; }",
         penalty + "<br/><span class=\"c\">Hinweis zur Zahlung</span></p>", penalty + "</p>"},
        {"part of one digit of an amount", "p { font-size: 24px; } .c { padding-top: 10px; background-color: #ffffff; }",
         digit + "<br/>Betrag 10<span class=\"c\">0</span>0000 EUR</p>", digit + "</p>"},
    };
}

const Form FORMS[] = {Form::HTML, Form::XHTML, Form::LOGIN};

// Without the fixed sheet's inline bounds the boxes cover the amount as
// the page paints them: the check of the drawn page finds it covered, the
// part is shown as its source text with the line that says so, and that
// page passes.
TEST_F(PaintedPageTest, CoveredTextFailsTheCheck)
{
    secureviewer::SetInlineBoundsForTesting(false);
    for (const Covering& c : Coverings()) {
        for (Form form : FORMS) {
            SCOPED_TRACE(std::string(c.name) + " in the " + Name(form));
            const Outcome shown = Show(Page(form, c.sheet, c.body));
            ASSERT_EQ(shown.verdicts.size(), 2u) << Rules(shown.verdicts);
            EXPECT_EQ(shown.verdicts[0].rule, "covered") << Rules(shown.verdicts);
            EXPECT_TRUE(shown.verdicts[1].passed) << Rules(shown.verdicts);
            EXPECT_TRUE(shown.fallback);
            EXPECT_TRUE(shown.signable);
            EXPECT_NE(shown.source.find("Text, den anderes \xc3\xbc" "berdeckt"), std::string::npos);
            EXPECT_EQ(shown.result, 0);
        }
    }
}

// With them, the same pages are laid out and pass, and nothing lies over
// the amount: its mark draws as many yellow pixels as on the page without
// the covering box.
TEST_F(PaintedPageTest, TheInlineBoundsKeepEveryBoxInItsLine)
{
    const std::string snapshot = std::string(std::getenv("HOME")) + "/painted.png";
    for (const Covering& c : Coverings()) {
        for (Form form : FORMS) {
            SCOPED_TRACE(std::string(c.name) + " in the " + Name(form));
            const Outcome alone = Show(Page(form, c.sheet, c.alone), {}, {}, snapshot);
            ASSERT_EQ(alone.snapshot, snapshot);
            const int unobstructed = YellowPixels(ReadPicture(snapshot));
            const Outcome shown = Show(Page(form, c.sheet, c.body), {AMOUNT}, {}, snapshot);
            ASSERT_EQ(shown.verdicts.size(), 1u) << Rules(shown.verdicts);
            EXPECT_TRUE(shown.verdicts[0].passed) << Rules(shown.verdicts);
            EXPECT_FALSE(shown.fallback);
            ASSERT_EQ(shown.snapshot, snapshot);
            EXPECT_GT(unobstructed, 100);
            // (A box over it would take dozens.)
            EXPECT_GE(YellowPixels(ReadPicture(snapshot)), unobstructed - unobstructed / 100) << "the amount is covered";
        }
    }
}

// A borderless row of two cells: the viewer draws a border between them
// that the part's styles cannot take away, so the second cell's text does
// not read on from the first line of the first.
TEST_F(PaintedPageTest, EveryTableCellIsDrawnWithABorder)
{
    const std::string row = "<table><tr><td>Der Mieter zahlt monatlich 900 EUR Miete und leistet eine Kaution in "
                            "der H\xc3\xb6he von drei Monatsmieten, f\xc3\xa4llig bei Vertragsbeginn.</td><td>NICHT</td>"
                            "</tr></table>";
    const std::string snapshot = std::string(std::getenv("HOME")) + "/columns.png";
    struct Case {
        const char* name;
        std::string sheet;
    } cases[] = {
        {"without styles", ""},
        {"with borders of the part's own", "td { border: 0; } table { border-collapse: separate; border-spacing: 10px; "
                                           "border: 3px solid #ffffff; } tr { border: 3px solid #ffffff; }"},
    };
    for (const Case& c : cases) {
        for (Form form : {Form::HTML, Form::XHTML}) {
            SCOPED_TRACE(std::string(c.name) + " in the " + Name(form));
            const Outcome shown = Show(Page(form, c.sheet, row), {"NICHT"}, {}, snapshot);
            ASSERT_EQ(shown.verdicts.size(), 1u) << Rules(shown.verdicts);
            EXPECT_TRUE(shown.verdicts[0].passed) << Rules(shown.verdicts);
            EXPECT_FALSE(shown.fallback);
            // The line between the cells runs down the three lines of the
            // first cell.
            EXPECT_GE(LongestGreyColumn(ReadPicture(snapshot)), 50);
        }
    }
}

// Rows of text the view lays out that the check judges on what they draw:
// lines set close together pass; thin strokes of grey on grey, and a text
// squeezed into a column a letter wide, go to the source text with the
// line that names them.
TEST_F(PaintedPageTest, TextIsJudgedAsItIsDrawn)
{
    const std::string letter =
        "<p>Sehr geehrte Frau M\xc3\xbcller, f\xc3\xbcr die Leistungen im M\xc3\xa4rz stellen wir Ihnen 1.000,00 EUR "
        "in Rechnung, zahlbar binnen vierzehn Tagen. \xc3\x9c" "ber die Zahlung freuen wir uns; Gr\xc3\xbc\xc3\x9f" "e "
        "aus Wien, Ihre Erika Muster, Gesch\xc3\xa4" "ftsf\xc3\xbchrung, Abteilung Buchhaltung und Finanzen, "
        "Quergasse 7, 1010 Wien.</p>";
    const std::string tenColumns = "<table><tr><td>Betrag 1.000.000,00 EUR zahlbar</td>" +
                                   std::string("<td>a</td><td>b</td><td>c</td><td>d</td><td>e</td><td>f</td>"
                                               "<td>g</td><td>h</td><td>i</td>") +
                                   "</tr></table>";
    const std::string atBounds = "div { margin: 0 48px; padding: 0 48px; border-left: 3px solid #000; border-right: "
                                 "3px solid #000; }";
    struct Case {
        const char* name;
        std::string sheet;
        std::string body;
        const char* rule;  // the rule it fails, or none
        const char* line = "";  // the line of its source text
    } cases[] = {
        {"line height 1", "p { line-height: 1; }", letter, nullptr},
        {"line height 1.05", "p { line-height: 1.05; }", letter, nullptr},
        {"line height 1.1 at 12 px", "p { line-height: 1.1; font-size: 12px; }", letter, nullptr},
        {"line height 1 at 48 px", "p { line-height: 1; font-size: 48px; }", letter, nullptr},
        {"thin black strokes on white at 12 px", "p { font-weight: 100; font-size: 12px; }", letter, nullptr},
        {"grey on grey at the bounds, drawn regular", "p { color: #595959; background-color: #dadada; }", letter,
         nullptr},
        {"grey on grey at the bounds, drawn in thin strokes",
         "p { font-weight: 100; font-size: 12px; color: #595959; background-color: #dadada; }", letter, "contrast",
         "Text, der nicht dunkel auf hellem Grund steht"},
        {"ten columns across the view", "", tenColumns, nullptr},
        {"ten columns inside margins and padding at their bounds", atBounds,
         "<div><div><div>" + tenColumns + "</div></div></div>", "narrow",
         "Text in einer Spalte, die schmaler als wenige Zeichen ist"},
    };
    for (const Case& c : cases) {
        for (Form form : {Form::HTML, Form::XHTML}) {
            SCOPED_TRACE(std::string(c.name) + " in the " + Name(form));
            const Outcome shown = Show(Page(form, c.sheet, c.body), {"1.000"});
            if (!c.rule) {
                ASSERT_EQ(shown.verdicts.size(), 1u) << Rules(shown.verdicts);
                EXPECT_TRUE(shown.verdicts[0].passed) << Rules(shown.verdicts);
                EXPECT_FALSE(shown.fallback);
            } else {
                ASSERT_EQ(shown.verdicts.size(), 2u) << Rules(shown.verdicts);
                EXPECT_EQ(shown.verdicts[0].rule, c.rule) << Rules(shown.verdicts);
                EXPECT_TRUE(shown.verdicts[1].passed) << Rules(shown.verdicts);
                EXPECT_TRUE(shown.fallback);
                EXPECT_NE(shown.source.find(c.line), std::string::npos);
            }
            EXPECT_TRUE(shown.signable);
            EXPECT_GE(shown.Found("1.000"), 1);
        }
    }
}

// A signed picture that a box painted after it covers (without the fixed
// sheet's inline bounds), or that the part's own widths make smaller than
// its place in the viewer's layout, or whose box hides it, goes to the
// source text with the line that says so; with the bounds, and with widths
// that leave it its size, the page is laid out and passes.
TEST_F(PaintedPageTest, APictureNotDrawnWholeFailsTheCheck)
{
    const std::string url = "http://shop.example.org/plan.png";
    const std::string png = Png(240, 120);
    const std::vector<secureviewer::SignedImage> images = {{url, std::vector<unsigned char>(png.begin(), png.end())}};
    const std::string img = "<img src=\"" + url + "\" alt=\"\"/>";
    const std::string text = "<p>Lageplan zum Vertrag, Grundst\xc3\xbc" "ck 17/4</p>";
    const std::string covered = "<p>Lageplan zum Vertrag<br/>" + img + "<br/><span class=\"box\">Hinweis zum Plan"
                                "</span></p>";
    const std::string cover = ".box { padding-top: 48px; background-color: #ffffff; }";
    const std::string inBox = text + "<div class=\"box\">" + img + "</div>";
    const std::string inCell =
        "<table><tr><td class=\"box\">" + img + "</td><td>Lageplan zum Vertrag</td></tr></table>";
    struct Case {
        const char* name;
        std::string sheet;
        std::string body;
        bool passes;
        bool inlineBounds = true;
    } cases[] = {
        {"a box padded up over it from the next line", cover, covered, false, false},
        {"a box padded up from the next line, held in its line", cover, covered, true},
        {"a box wider than the picture", ".box { width: 400px; }", inBox, true},
        {"a box with margins", ".box { margin: 0 40px; padding: 0 20px; }", inBox, true},
        {"a box of no width that hides what overflows", ".box { width: 0; overflow: hidden; }", inBox, false},
        {"a narrow box", ".box { width: 24px; }", inBox, false},
        {"a box of a small most width", ".box { max-width: 60px; }", inBox, false},
        {"a narrow cell", ".box { width: 20px; }", inCell, false},
        {"the picture made smaller", "img { width: 20px; }", text + img, false},
    };
    for (const Case& c : cases) {
        for (Form form : {Form::HTML, Form::XHTML}) {
            SCOPED_TRACE(std::string(c.name) + " in the " + Name(form));
            secureviewer::SetInlineBoundsForTesting(c.inlineBounds);
            Part part = Page(form, c.sheet, c.body);
            part.images = images;
            const Outcome shown = Show(part);
            EXPECT_TRUE(shown.signable);
            if (c.passes) {
                ASSERT_EQ(shown.verdicts.size(), 1u) << Rules(shown.verdicts);
                EXPECT_TRUE(shown.verdicts[0].passed) << Rules(shown.verdicts);
                EXPECT_FALSE(shown.fallback);
            } else {
                ASSERT_EQ(shown.verdicts.size(), 2u) << Rules(shown.verdicts);
                EXPECT_EQ(shown.verdicts[0].rule, "image") << Rules(shown.verdicts);
                EXPECT_TRUE(shown.verdicts[1].passed) << Rules(shown.verdicts);
                EXPECT_TRUE(shown.fallback);
                EXPECT_NE(shown.source.find("ein Bild, das die Anzeige nicht, nur abgeschnitten, verkleinert oder "
                                            "\xc3\xbc" "berdeckt zeichnet"),
                          std::string::npos);
            }
        }
    }
}

// Checks a page laid out as it is in a view of the engine.
secureviewer::DrawnPageVerdict CheckedInView(enginetest::EngineView& view, const std::string& page)
{
    if (!view.Load(page, "text/html")) {
        ADD_FAILURE() << "the page did not load";
        return {};
    }
    const std::optional<secureviewer::DrawnPageVerdict> verdict = enginetest::CheckLoadedPage(view);
    if (!verdict) {
        ADD_FAILURE() << "no verdict";
        return {};
    }
    return *verdict;
}

// Every picture is drawn whole, judged as the view draws it with the
// viewer's fixed sheet and the page's own styles (any the engine reads, as
// a part's styles may come to admit more): at its natural size or as wide
// as the viewer's layout gives its place, visible, unclipped and uncovered.
TEST(DrawnPageCheckOfPages, EveryPictureIsDrawnWhole)
{
    const std::string plan = DataUrl(Png(240, 120)), wide = DataUrl(Png(1200, 60));
    const std::string img = "<img src=\"" + plan + "\" alt=\"\">";
    const std::string text = "<p>Lageplan zum Vertrag, Grundst\xc3\xbc" "ck 17/4</p>";
    struct Case {
        const char* name;
        std::string body;
        bool passes;
    } cases[] = {
        {"at its natural size", text + img, true},
        {"wider than the view, as wide as the view", text + "<img src=\"" + wide + "\" alt=\"\">", true},
        {"wider than its cell of a table of two columns",
         "<table><tr><td>Lageplan</td><td><img src=\"" + wide + "\" alt=\"\"></td></tr></table>", true},
        {"inside margins and padding on three levels",
         "<div style=\"margin:0 40px;padding:0 40px\"><div style=\"margin:0 40px;padding:0 40px\"><div "
         "style=\"margin:0 40px;padding:0 40px\">" + text + "<img src=\"" + wide + "\" alt=\"\"></div></div></div>",
         true},
        {"in a bordered box with a background of its own",
         text + "<div style=\"border:3px solid #000;background:#eeeeee;padding:4px\">" + img + "</div>", true},
        {"on a line of an inline box with a background that goes on below it",
         "<p><span style=\"background:#ffffee\">Lageplan " + img + "<br>Hinweis zum Plan</span></p>", true},
        {"a positioned box beside it",
         text + img + "<div style=\"position:relative;margin-top:-40px;margin-left:300px;width:20px;height:20px;"
                      "border:3px solid #000\"></div>",
         true},
        {"in a box of no width that hides what overflows", text + "<div style=\"width:0;overflow:hidden\">" + img +
                                                               "</div>", false},
        {"in a narrow box", text + "<div style=\"width:24px\">" + img + "</div>", false},
        {"in a box of a small most width", text + "<div style=\"max-width:60px\">" + img + "</div>", false},
        {"in a box too low for it that hides what overflows",
         text + "<div style=\"height:20px;overflow:hidden\">" + img + "</div>", false},
        {"made smaller itself", text + "<img style=\"width:20px\" src=\"" + plan + "\" alt=\"\">", false},
        {"squeezed flat", text + "<img style=\"height:6px\" src=\"" + plan + "\" alt=\"\">", false},
        {"in a cell the page makes narrow",
         "<table><tr><td style=\"width:20px\">" + img + "</td><td>Lageplan zum Vertrag</td></tr></table>", false},
        {"half transparent", text + "<img style=\"opacity:.5\" src=\"" + plan + "\" alt=\"\">", false},
        {"invisible", text + "<img style=\"visibility:hidden\" src=\"" + plan + "\" alt=\"\">", false},
        {"not an image", text + "<img src=\"data:image/png;base64,iVBORw0KGgoAAAAA\" alt=\"\">", false},
        {"covered by a positioned box moved over it",
         text + img + "<div style=\"position:relative;margin-top:-80px;height:40px;background:#fff\"></div>", false},
        {"covered by an inline box padded up from the next line",
         "<p>" + img + "<br><span style=\"padding-top:60px;background:#fff\">Hinweis zum Plan</span></p>", false},
        {"one corner covered by a bordered box",
         text + img + "<div style=\"position:relative;margin-top:-30px;width:20px;height:20px;border:3px solid "
                      "#000\"></div>",
         false},
    };
    enginetest::EngineView view(780, 480);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const secureviewer::DrawnPageVerdict verdict =
            CheckedInView(view, "<!DOCTYPE html>\n<html><head><title>Lageplan</title><style>" +
                                    std::string(secureviewer::PART_STYLE) + "</style></head><body>" + c.body +
                                    "</body></html>");
        EXPECT_EQ(verdict.passed, c.passes) << verdict.rule << " \"" << verdict.text << "\"";
        if (!c.passes) {
            EXPECT_EQ(verdict.rule, "image");
        }
    }
}

// Lines that really overprint still fail, judged on what they draw: pages
// laid out as they are (no allowlist, no fixed sheet), each loaded into a
// view of the engine and checked there.
TEST(DrawnPageCheckOfPages, LinesThatOverprintFail)
{
    const std::string lines = "Sehr geehrte Frau M&uuml;ller, f&uuml;r die Leistungen im M&auml;rz stellen wir Ihnen "
                              "1.000,00 EUR in Rechnung, zahlbar binnen vierzehn Tagen nach Erhalt dieser Rechnung. "
                              "Gr&uuml;&szlig;e aus Wien, Ihre Erika Muster, Abteilung Buchhaltung und Finanzen.";
    struct Case {
        const char* name;
        std::string body;
        bool passes;
    } cases[] = {
        {"line height 1", "<p style=\"line-height:1\">" + lines + "</p>", true},
        {"line height 0.6", "<p style=\"line-height:.6\">" + lines + "</p>", false},
        {"a line drawn over the one before",
         "<p>Betrag 1.000.000,00 EUR</p><p style=\"margin-top:-2.1em\">Betrag 9.999.999,99 EUR</p>", false},
        {"a line drawn half over the one before",
         "<p>Betrag 1.000.000,00 EUR</p><p style=\"margin-top:-1.6em\">Betrag 9.999.999,99 EUR</p>", false},
    };
    enginetest::EngineView view(780, 480);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(view.Load("<!DOCTYPE html>\n<html><head><title>Brief</title></head><body>" + c.body +
                                  "</body></html>",
                              "text/html"));
        const std::optional<secureviewer::DrawnPageVerdict> verdict = enginetest::CheckLoadedPage(view);
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(verdict->passed, c.passes) << verdict->rule << " \"" << verdict->text << "\"";
        if (!c.passes) {
            EXPECT_EQ(verdict->rule, "overlap");
        }
    }
}

}  // namespace
