// Text a person could not see or read where they sign, in the real view
// (test display, WebKit view, parts served by the real local server): a
// root or body that would keep the view from scrolling, a body that would
// clip, list markers drawn over text and pictures, lines of a larger box
// drawn through text in the background's colour, letters spaced apart and
// numbers broken in narrow columns. Each part is either shown so that all of
// it is seen (the view scrolls by the person's keys, the text and the
// picture keep every pixel they draw alone) or goes to its source text with
// the line that says why; none is signed as laid out with text unseen.
//
// The rows come as the viewer gets them: an HTML part (as a CMS signature
// carries it), an XHTML part with its W3C doctype (an XML signature's data
// object) and the login-data form. The check of the drawn page is then
// tried on its own, on pages of the engine's view without the viewer's
// sheets, for the cases it judges by itself.
#include <gtest/gtest.h>

#include <cairo.h>
#include <gdk/gdkkeysyms.h>
#include <glib.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libs/common/Constants.h"
#include "securityLayer/token/viewer/CssReader.h"
#include "securityLayer/token/viewer/DrawnPageCheck.h"
#include "securityLayer/token/viewer/MarkupAllowlist.h"
#include "tests/token/CheckedViewer.h"
#include "tests/token/DrawnPageInView.h"
#include "tests/token/EngineView.h"
#include "tests/token/KeyPress.h"

using drawncheck::CheckedViewer;
using drawncheck::Outcome;
using drawncheck::Rules;
using viewertest::Part;

namespace {

class ReachedPageTest : public drawncheck::CheckedViewerTest {
protected:
    void TearDown() override
    {
        CheckedViewerTest::TearDown();
        secureviewer::SetListBoundsForTesting(true);
        secureviewer::SetSpacingBoundsForTesting(true);
        secureviewer::SetLayoutRulesForTesting(true, true, true);
        secureviewer::SetPixelRuleForTesting(true);
    }
};

const char XHTML_DOCTYPE[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 "
                             "Strict//EN\" \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">\n";

enum class Form { HTML, XHTML, LOGIN };
const Form FORMS[] = {Form::HTML, Form::XHTML, Form::LOGIN};
const char* Name(Form form)
{
    return form == Form::HTML ? "HTML" : form == Form::XHTML ? "XHTML" : "login-data form";
}

// A document of a form, its style sheet, the attributes of its body and
// the body's content given.
Part Page(Form form, const std::string& sheet, const std::string& body, const std::string& bodyAttributes = "")
{
    const std::string style = sheet.empty() ? "" : "<style type=\"text/css\">" + sheet + "</style>";
    const std::string open = "<body" + (bodyAttributes.empty() ? std::string() : " " + bodyAttributes) + ">";
    switch (form) {
    case Form::HTML:
        return {CONTENT_TEXT_HTML, "<!DOCTYPE html>\n<html lang=\"de\"><head><title>Vertrag</title>" + style +
                                       "</head>" + open + body + "</body></html>"};
    case Form::XHTML:
        return {CONTENT_XHTML, XHTML_DOCTYPE + std::string("<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"de\">"
                                                          "<head><title>Vertrag</title>") +
                                   style + "</head>" + open + body + "</body></html>\n"};
    case Form::LOGIN:
        return {CONTENT_XHTML,
                XHTML_DOCTYPE + std::string("<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"de\"><head>"
                                            "<title>Anmeldedaten</title><style type=\"text/css\">.boldstyle { "
                                            "font-weight: bold; } .italicstyle { font-style: italic; } "
                                            ".annotationstyle { font-size: small; } ") +
                    sheet + "</style></head>" + open + "<h1>Anmeldung</h1><div>Ich melde mich an als <span "
                    "class=\"boldstyle\">Erika Mustermann</span>.</div>" + body +
                    "<div class=\"annotationstyle\">Hinweis: Diese Daten werden signiert.</div></body></html>\n"};
    }
    return {};
}

// The pixels of a PNG, each as 0xRRGGBB.
std::vector<uint32_t> Pixels(const std::string& png)
{
    std::vector<uint32_t> pixels;
    cairo_surface_t* surface = cairo_image_surface_create_from_png(png.c_str());
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(surface);
        const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        for (int y = 0; y < height; ++y) {
            const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
            pixels.insert(pixels.end(), row, row + width);
        }
    }
    cairo_surface_destroy(surface);
    return pixels;
}

// How many pixels of a picture are dark: the ink of black text, the frame
// of the signed picture.
int DarkPixels(const std::string& png)
{
    int dark = 0;
    for (uint32_t pixel : Pixels(png))
        dark += ((pixel >> 16) & 0xFF) + ((pixel >> 8) & 0xFF) + (pixel & 0xFF) < 200 ? 1 : 0;
    return dark;
}

// A PNG picture of a size, drawn by draw on a transparent ground.
std::string DrawnPng(int width, int height, const std::function<void(cairo_t*)>& draw)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    draw(cr);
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

// A PNG picture of a size, a dark frame on light grey.
std::string Png(int width, int height)
{
    return DrawnPng(width, height, [width, height](cairo_t* cr) {
        cairo_set_source_rgb(cr, 0.9, 0.9, 0.9);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.3);
        cairo_set_line_width(cr, 8);
        cairo_rectangle(cr, 4, 4, width - 8, height - 8);
        cairo_stroke(cr);
        cairo_move_to(cr, 0, 0);
        cairo_line_to(cr, width, height);
        cairo_stroke(cr);
    });
}

// Shows part like drawncheck::Show; once Sign is enabled, look is given the
// viewer before Sign is pressed.
Outcome ShowAnd(const Part& part, const std::function<void(CheckedViewer*)>& look)
{
    Outcome out;
    auto* viewer = new CheckedViewer("", true, {part});
    out.result = viewertest::ShowViewer<CheckedViewer>(*viewer, [&](CheckedViewer* v) {
        viewertest::PumpUntil([v] { return v->signButton->IsEnabled() || !v->IsModal(); });
        if (!v->IsModal())
            return wxID_NONE;
        out.signable = v->signButton->IsEnabled();
        if (!out.signable)
            return wxID_CANCEL;
        out.source = std::string(v->webView->GetPageSource().utf8_str());
        look(v);
        testsupport::Click(v->signButton);
        return wxID_NONE;
    });
    auto* store = SecureViewerDataStore::getHandle();
    const SecureViewerAnswer answer = store->FindAnswer(store->GetSessionToken(), 0);
    out.fallback = answer.fallback;
    out.notice = answer.notice;
    out.verdicts = viewer->verdicts;
    delete viewer;
    return out;
}

// How far the view is scrolled down, read in a script world of the test's
// own; -1 when no answer came.
double ScrolledDown(WebKitWebView* view)
{
    struct Answer {
        std::optional<double> y;
    } answer;
    webkit_web_view_evaluate_javascript(
        view, "window.scrollY", -1, "tessera-reach-test", nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
            static_cast<Answer*>(data)->y = value && jsc_value_is_number(value) ? jsc_value_to_double(value) : -1;
            if (value)
                g_object_unref(value);
        },
        &answer);
    if (!viewertest::PumpUntil([&answer] { return answer.y.has_value(); }))
        return -1;
    return *answer.y;
}

// A page longer than the view, its amount at the end.
std::string LongBody()
{
    std::string body;
    for (int i = 1; i <= 40; ++i)
        body += "<p>\xc2\xa7 " + std::to_string(i) + " Der Auftragnehmer erh\xc3\xa4lt f\xc3\xbcr die Leistung den "
                "vereinbarten Betrag.</p>";
    return body + "<p>Vertragsstrafe 1000000 EUR</p>";
}

// Whatever the part does to its root and its body, the view scrolls the
// whole page by the person's keys: End takes it down to the amount at the
// end. (Today's view stays on its first screen, and the part is signed.)
TEST_F(ReachedPageTest, TheRootAndTheBodyNeverLockTheView)
{
    struct Case {
        const char* name;
        std::string sheet;
        std::string bodyAttributes;
    } cases[] = {
        {"overflow hidden on the root", "html { overflow: hidden; }", ""},
        {"overflow hidden on the body", "body { overflow: hidden; }", ""},
        {"overflow hidden on both, important", "html, body { overflow: hidden !important; }", ""},
        {"overflow hidden on the body for the screen", "@media screen { body { overflow: hidden; } }", ""},
        {"overflow hidden in the body's style attribute", "", "style=\"overflow: hidden\""},
        {"a body of a screen's height that hides what overflows", "body { height: 300px; overflow: hidden; }", ""},
    };
    for (const Case& c : cases) {
        for (Form form : FORMS) {
            SCOPED_TRACE(std::string(c.name) + " in the " + Name(form));
            double top = -1, end = -1;
            const Outcome shown = ShowAnd(Page(form, c.sheet, LongBody(), c.bodyAttributes), [&](CheckedViewer* v) {
                auto* native = static_cast<WebKitWebView*>(v->webView->GetNativeBackend());
                top = ScrolledDown(native);
                gtk_widget_grab_focus(GTK_WIDGET(native));
                viewertest::PressKey(GTK_WIDGET(native), GDK_KEY_End);
                // The view may scroll there smoothly.
                viewertest::PumpUntil([&] { return (end = ScrolledDown(native)) > 600; }, std::chrono::seconds(10));
            });
            ASSERT_EQ(shown.verdicts.size(), 1u) << Rules(shown.verdicts);
            EXPECT_TRUE(shown.verdicts[0].passed) << Rules(shown.verdicts);
            EXPECT_FALSE(shown.fallback);
            EXPECT_TRUE(shown.signable);
            EXPECT_EQ(top, 0);
            EXPECT_GT(end, 600) << "the view does not scroll";
        }
    }
}

// What a page draws of its text and its picture, with the part's sheet and
// without what the sheet would hide them with: each case is either laid
// out drawing as much as it draws alone, or it fails the check and goes to
// its source text.
struct Drawn {
    const char* name;
    std::string sheet;
    std::string body;
    std::string alone;  // the same text and picture without what would hide them
    bool laidOut;       // the page is laid out (else the check fails it)
    const char* rule = "";
};

void ExpectDrawnWhole(const Drawn& c, Form form, const std::vector<secureviewer::SignedImage>& images = {})
{
    const std::string snapshot = std::string(std::getenv("HOME")) + "/reached.png";
    Part alone = Page(form, "", c.alone);
    alone.images = images;
    const Outcome reference = drawncheck::Show(alone, {}, {}, snapshot);
    ASSERT_EQ(reference.snapshot, snapshot);
    const int unhidden = DarkPixels(snapshot);
    EXPECT_GT(unhidden, 200);
    Part part = Page(form, c.sheet, c.body);
    part.images = images;
    const Outcome shown = drawncheck::Show(part, {}, {}, snapshot);
    EXPECT_TRUE(shown.signable);
    if (c.laidOut) {
        ASSERT_EQ(shown.verdicts.size(), 1u) << Rules(shown.verdicts);
        EXPECT_TRUE(shown.verdicts[0].passed) << Rules(shown.verdicts);
        EXPECT_FALSE(shown.fallback);
        ASSERT_EQ(shown.snapshot, snapshot);
        EXPECT_GE(DarkPixels(snapshot), unhidden - unhidden / 100) << "ink of the text or the picture is hidden";
    } else {
        ASSERT_EQ(shown.verdicts.size(), 2u) << Rules(shown.verdicts);
        EXPECT_EQ(shown.verdicts[0].rule, c.rule) << Rules(shown.verdicts);
        EXPECT_TRUE(shown.verdicts[1].passed) << Rules(shown.verdicts);
        EXPECT_TRUE(shown.fallback);
    }
}

const std::string AMOUNT_LINE = "<p class=\"w\">Der Mieter zahlt monatlich 900 EUR Miete, die Vertragsstrafe betr\xc3\xa4"
                                "gt 1000000 EUR</p>";

// A body that would clip its content draws all of it: the line past its
// width is drawn to its end. (Today's view cuts it at the body's edge, and
// the part is signed.)
TEST_F(ReachedPageTest, TheBodyClipsNothing)
{
    const std::string nowrap = "p.w { white-space: nowrap; } ";
    const Drawn cases[] = {
        {"a narrow body that hides what overflows",
         nowrap + "html { overflow: auto; } body { overflow: hidden; width: 280px; }", AMOUNT_LINE, AMOUNT_LINE, true},
        {"a body of a small most width that hides what overflows",
         nowrap + "html { overflow: scroll; } body { overflow: hidden; max-width: 40%; }", AMOUNT_LINE, AMOUNT_LINE,
         true},
    };
    for (const Drawn& c : cases) {
        for (Form form : FORMS) {
            SCOPED_TRACE(std::string(c.name) + " in the " + Name(form));
            // The same line without the sheet's body, nowrap kept.
            const std::string snapshot = std::string(std::getenv("HOME")) + "/reached.png";
            const Outcome reference = drawncheck::Show(Page(form, nowrap, c.alone), {}, {}, snapshot);
            ASSERT_EQ(reference.snapshot, snapshot);
            const int unhidden = DarkPixels(snapshot);
            const Outcome shown = drawncheck::Show(Page(form, c.sheet, c.body), {}, {}, snapshot);
            ASSERT_EQ(shown.verdicts.size(), 1u) << Rules(shown.verdicts);
            EXPECT_TRUE(shown.verdicts[0].passed) << Rules(shown.verdicts);
            EXPECT_FALSE(shown.fallback);
            ASSERT_EQ(shown.snapshot, snapshot);
            EXPECT_GE(DarkPixels(snapshot), unhidden - unhidden / 100) << "the line is cut";
        }
    }
}

// A list item's marker stands inside its item, no larger than a text: a
// large white square marker of an empty item drawn outside it would stand
// over the digits of the cell before, or over a signed picture. (Today's view
// draws it there, and the part is signed.)
TEST_F(ReachedPageTest, ListMarkersStayInTheirItems)
{
    const std::string cell = "<table><tr><td class=\"a\">Betrag 1000000</td>";
    const std::string marker = "td.a { text-align: right; } li.m { list-style: square outside; color: #ffffff; "
                               "margin: 0; padding: 0; font-size: ";
    const Drawn cases[] = {
        {"a 300-px square over the digits of the cell before", marker + "300px; line-height: 1px; }",
         cell + "<td><ul><li class=\"m\"></li></ul></td></tr></table>", cell + "<td></td></tr></table>", true},
    };
    for (const Drawn& c : cases) {
        for (Form form : FORMS) {
            SCOPED_TRACE(std::string(c.name) + " in the " + Name(form));
            ExpectDrawnWhole(c, form);
        }
    }
}

TEST_F(ReachedPageTest, ListMarkersStayOffSignedPictures)
{
    const std::string url = "http://shop.example.org/plan.png";
    const std::string png = Png(200, 200);
    const std::vector<secureviewer::SignedImage> images = {{url, std::vector<unsigned char>(png.begin(), png.end())}};
    const std::string img = "<img src=\"" + url + "\" alt=\"\"/>";
    const Drawn c = {"a 200-px square over a picture in the cell before",
                     "td.a { text-align: right; } li.m { list-style: square outside; color: #ffffff; margin: 0; "
                     "padding: 0; font-size: 200px; line-height: 1px; }",
                     "<table><tr><td class=\"a\">" + img + "</td><td><ul><li class=\"m\"></li></ul></td></tr></table>",
                     "<table><tr><td class=\"a\">" + img + "</td><td></td></tr></table>", true};
    for (Form form : {Form::HTML, Form::XHTML}) {
        SCOPED_TRACE(std::string(c.name) + " in the " + Name(form));
        ExpectDrawnWhole(c, form, images);
    }
}

// Lines a larger box draws through or over its text in the background's
// colour would erase a row of the text's pixels; letters spaced hundreds of
// pixels apart and a column a few characters wide break a number into
// several. Each goes to the source text. (Today each is signed as laid
// out.)
TEST_F(ReachedPageTest, TextStaysLegibleAsOneLine)
{
    const std::string decorated = "<p class=\"o\"><span>Vertragsstrafe 1000000 EUR</span></p>";
    const char* columnLine = "Text in einer Spalte, die schmaler als wenige Zeichen ist";
    struct Case {
        const char* name;
        std::string sheet;
        std::string body;
        const char* rule;
        bool spacingBounds = true;
    } cases[] = {
        {"a white line through it of a larger box",
         ".o { font-size: 48px; color: #ffffff; text-decoration: line-through; } .o span { font-size: 16px; color: "
         "#000000; }",
         decorated, "contrast"},
        {"a white line over it of a larger box, set close",
         "p { line-height: 1; } .o { font-size: 48px; line-height: 16px; color: #ffffff; text-decoration: overline; } "
         ".o span { font-size: 16px; color: #000000; }",
         "<p>Betrag gem\xc3\xa4\xc3\x9f Vertrag, zahlbar</p>" + decorated, "contrast"},
        {"letters 250 px apart, without the spacing bound", ".s { letter-spacing: 250px; }",
         "<p>Vertragsstrafe <span class=\"s\">1000000</span> EUR</p>", "narrow", false},
        {"a column 25 px wide", "td.n { width: 25px; font-size: 12px; }",
         "<table><tr><td class=\"n\">1000000</td><td>Vertragsstrafe in EUR, zahlbar binnen 14 Tagen</td></tr></table>",
         "narrow"},
    };
    for (const Case& c : cases) {
        for (Form form : FORMS) {
            SCOPED_TRACE(std::string(c.name) + " in the " + Name(form));
            secureviewer::SetSpacingBoundsForTesting(c.spacingBounds);
            const Outcome shown = drawncheck::Show(Page(form, c.sheet, c.body));
            ASSERT_EQ(shown.verdicts.size(), 2u) << Rules(shown.verdicts);
            EXPECT_EQ(shown.verdicts[0].rule, c.rule) << Rules(shown.verdicts);
            EXPECT_TRUE(shown.verdicts[1].passed) << Rules(shown.verdicts);
            EXPECT_TRUE(shown.fallback);
            EXPECT_TRUE(shown.signable);
            if (std::string(c.rule) == "narrow") {
                EXPECT_NE(shown.source.find(columnLine), std::string::npos);
            }
        }
    }
}

// With the guards that keep markers in their items and judge lines through
// a text switched off, the pixels alone find each character a marker or a
// line hides, and the part goes to its source text; without the pixels
// either, each would be signed as laid out.
TEST_F(ReachedPageTest, WithTheGuardsOffThePixelsFindTheHiddenText)
{
    const std::string marker = "li.m { list-style: square outside; color: #ffffff; margin: 0; padding: 0; "
                               "line-height: 1px; font-size: ";
    const std::string cell = "<table><tr><td style=\"text-align: right\">Betrag 1000000</td><td><ul><li "
                             "class=\"m\"></li></ul></td></tr></table>";
    struct Case {
        const char* name;
        std::string sheet;
        std::string body;
    } cases[] = {
        {"a 48-px square over the digits of the cell before", marker + "48px; }", cell},
        {"a 300-px square over the digits of the cell before", marker + "300px; }", cell},
        {"a 300-px square over a paragraph", marker + "300px; } p { margin-bottom: 0; } ul.m { margin: 0 0 0 300px; padding: 0; }",
         "<p>Der Mieter zahlt monatlich 900 EUR Miete, die Vertragsstrafe betr\xc3\xa4gt 1000000 EUR, zahlbar binnen "
         "14 Tagen nach \xc3\x9c" "bergabe des Pfandgegenstands an den Vermieter.</p><ul class=\"m\"><li "
         "class=\"m\"></li></ul>"},
        {"a white line through it of a larger box",
         ".o { font-size: 48px; color: #ffffff; text-decoration: line-through; } .o span { font-size: 16px; color: "
         "#000000; }",
         "<p class=\"o\"><span>Vertragsstrafe 1000000 EUR</span></p>"},
        // Judged screen by screen where its text is, however long the page.
        {"a 48-px square over the digits of a cell at the end of a page padded past 24,000 px",
         marker + "48px; } div.pad { height: 25000px; }",
         "<p>Rechnung Nr. 17</p><div class=\"pad\"></div>" + cell},
    };
    for (bool pixels : {true, false}) {
        for (const Case& c : cases) {
            for (Form form : FORMS) {
                SCOPED_TRACE(std::string(c.name) + " in the " + Name(form) + (pixels ? "" : ", without the pixels"));
                secureviewer::SetListBoundsForTesting(false);
                secureviewer::SetLayoutRulesForTesting(false, true, true);
                secureviewer::SetPixelRuleForTesting(pixels);
                const Outcome shown = drawncheck::Show(Page(form, c.sheet, c.body));
                EXPECT_TRUE(shown.signable);
                if (pixels) {
                    ASSERT_EQ(shown.verdicts.size(), 2u) << Rules(shown.verdicts);
                    EXPECT_EQ(shown.verdicts[0].rule, "hidden") << Rules(shown.verdicts);
                    EXPECT_TRUE(shown.verdicts[1].passed) << Rules(shown.verdicts);
                    EXPECT_TRUE(shown.fallback);
                } else {
                    ASSERT_EQ(shown.verdicts.size(), 1u) << Rules(shown.verdicts);
                    EXPECT_TRUE(shown.verdicts[0].passed) << Rules(shown.verdicts);
                    EXPECT_FALSE(shown.fallback);
                }
            }
        }
    }
}

const char PICTURE_URL[] = "http://shop.example.org/plan.png";

Part WithPicture(Part part, const std::string& png)
{
    part.images = {{PICTURE_URL, std::vector<unsigned char>(png.begin(), png.end())}};
    return part;
}

// With the guards off (the list bounds and the rules that judge a picture's
// layout, lines drawn through text and what is painted over it), the pixels
// alone find a signed picture that a marker, a box drawn after it or a clip
// hides, and the part goes to its source text; without the pixels,
// each is signed as laid out. The picture is dark with light bars, so that
// a white cover hides what a person would see, or white with lines thinner
// than the spacing of its samples, or a scan larger than the view. (A part's sheets give no pseudo-element
// content: the marker is the only one that can cover it.)
TEST_F(ReachedPageTest, WithTheGuardsOffThePixelsFindTheHiddenPictures)
{
    const std::string img = std::string("<img src=\"") + PICTURE_URL + "\" alt=\"\"/>";
    const std::string picture = DrawnPng(200, 200, [](cairo_t* cr) {
        cairo_set_source_rgb(cr, 0.1, 0.2, 0.5);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 1, 0.85, 0.2);
        cairo_rectangle(cr, 20, 20, 60, 160);
        cairo_rectangle(cr, 110, 60, 70, 40);
        cairo_fill(cr);
    });
    // White with dark lines one pixel thin, in rows and columns between
    // those a picture of its size is sampled at.
    const std::string lines = DrawnPng(200, 200, [](cairo_t* cr) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        for (int at = 21; at < 200; at += 40) {
            cairo_rectangle(cr, 10, at, 180, 1);
            cairo_rectangle(cr, at, 10, 1, 180);
        }
        cairo_fill(cr);
    });
    // A scan wider than the view, drawn narrower.
    const std::string scan = DrawnPng(1600, 800, [](cairo_t* cr) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_paint(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        for (int y = 40; y < 760; y += 30)
            cairo_rectangle(cr, 60, y, 1480 - (y * 7) % 300, 12);
        cairo_fill(cr);
    });
    struct Case {
        const char* name;
        std::string sheet;
        std::string body;
        const std::string* png = nullptr;  // else the dark picture
    } cases[] = {
        {"a white square marker 200 px wide over half the picture in the cell before",
         "table { margin-top: 150px; } li.m { list-style: square outside; color: #ffffff; margin: 0; "
         "padding: 0; font-size: 640px; line-height: 1px; }",
         "<table><tr><td>" + img +
             "</td><td><ul><li class=\"m\"></li></ul></td></tr></table>"},
        {"the picture clipped to nothing by a box around it", "div.c { overflow: hidden; height: 0; }",
         "<p>Rechnung Nr. 17</p><div class=\"c\">" + img + "</div>"},
        // The picture overflows a box of no height, so the next box starts
        // at its top, and a white inline block there is drawn after it.
        {"a white box over the left half of the picture, laid out where a box of no height ends",
         "div.z { height: 0; } span.c { display: inline-block; width: 100px; height: 200px; background-color: "
         "#ffffff; }",
         "<p>Rechnung Nr. 17</p><div class=\"z\">" + img + "</div><div><span class=\"c\"></span></div>"},
        {"a white box over a picture of lines one pixel thin",
         "div.z { height: 0; } span.c { display: inline-block; width: 200px; height: 200px; background-color: "
         "#ffffff; }",
         "<p>Rechnung Nr. 17</p><div class=\"z\">" + img + "</div><div><span class=\"c\"></span></div>", &lines},
        {"a white box over the upper half of a scan drawn narrower",
         "div.z { height: 0; } span.c { display: inline-block; width: 800px; height: 200px; background-color: "
         "#ffffff; }",
         "<p>Rechnung Nr. 17</p><div class=\"z\">" + img + "</div><div><span class=\"c\"></span></div>", &scan},
    };
    for (bool pixels : {true, false}) {
        for (const Case& c : cases) {
            for (Form form : {Form::HTML, Form::XHTML}) {
                SCOPED_TRACE(std::string(c.name) + " in the " + Name(form) + (pixels ? "" : ", without the pixels"));
                secureviewer::SetListBoundsForTesting(false);
                secureviewer::SetLayoutRulesForTesting(false, true, false, false);
                secureviewer::SetPixelRuleForTesting(pixels);
                const Outcome shown =
                    drawncheck::Show(WithPicture(Page(form, c.sheet, c.body), c.png ? *c.png : picture));
                EXPECT_TRUE(shown.signable);
                if (pixels) {
                    ASSERT_EQ(shown.verdicts.size(), 2u) << Rules(shown.verdicts);
                    EXPECT_EQ(shown.verdicts[0].rule, "image") << Rules(shown.verdicts);
                    EXPECT_TRUE(shown.verdicts[0].pixels);
                    EXPECT_TRUE(shown.verdicts[1].passed) << Rules(shown.verdicts);
                    EXPECT_TRUE(shown.fallback);
                } else {
                    ASSERT_EQ(shown.verdicts.size(), 1u) << Rules(shown.verdicts);
                    EXPECT_TRUE(shown.verdicts[0].passed) << Rules(shown.verdicts);
                    EXPECT_FALSE(shown.fallback);
                }
            }
        }
    }
}

// The pictures of ordinary documents are seen by their pixels and shown as
// they are, every rule on: a logo, a picture with transparent parts (on
// the page and on a coloured cell), one on a white ground with a thin mark,
// one of thin lines drawn narrower, a plain white area, and a picture wider
// than the view drawn narrower.
TEST_F(ReachedPageTest, OrdinaryPicturesAreSeenByTheirPixels)
{
    const std::string img = std::string("<img src=\"") + PICTURE_URL + "\" alt=\"Logo\"/>";
    const std::string invoice = "<p>Rechnung Nr. 17</p><p>" + img + "</p><p>Betrag 1000000 EUR</p>";
    struct Case {
        const char* name;
        std::string png;
        std::string body;
    } cases[] = {
        {"a logo", DrawnPng(160, 60, [](cairo_t* cr) {
             cairo_set_source_rgb(cr, 0.05, 0.2, 0.5);
             cairo_paint(cr);
             cairo_set_source_rgb(cr, 1, 1, 1);
             cairo_rectangle(cr, 10, 10, 30, 40);
             cairo_rectangle(cr, 60, 20, 80, 8);
             cairo_fill(cr);
         }), invoice},
        {"a picture with transparent parts", DrawnPng(120, 120, [](cairo_t* cr) {
             cairo_set_source_rgb(cr, 0.7, 0.1, 0.1);
             cairo_arc(cr, 60, 60, 40, 0, 2 * G_PI);
             cairo_fill(cr);
         }), invoice},
        {"a picture with transparent parts on a coloured cell", DrawnPng(120, 120, [](cairo_t* cr) {
             cairo_set_source_rgba(cr, 0.1, 0.1, 0.4, 0.6);
             cairo_arc(cr, 60, 60, 40, 0, 2 * G_PI);
             cairo_fill(cr);
         }), "<table><tr><td style=\"background-color: #ffe8a0\">" + img + "</td><td>Betrag 1000000 EUR</td></tr>"
             "</table>"},
        {"a white picture with a thin mark", DrawnPng(300, 100, [](cairo_t* cr) {
             cairo_set_source_rgb(cr, 1, 1, 1);
             cairo_paint(cr);
             cairo_set_source_rgb(cr, 0, 0, 0);
             cairo_set_line_width(cr, 1);
             cairo_move_to(cr, 20, 70.5);
             cairo_line_to(cr, 280, 70.5);
             cairo_stroke(cr);
         }), invoice},
        {"lines one pixel thin, drawn narrower", DrawnPng(1200, 300, [](cairo_t* cr) {
             cairo_set_source_rgb(cr, 1, 1, 1);
             cairo_paint(cr);
             cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
             for (int at = 11; at < 1200; at += 24) {
                 cairo_rectangle(cr, at, 5, 1, 290);
                 if (at < 300)
                     cairo_rectangle(cr, 5, at, 1190, 1);
             }
             cairo_fill(cr);
         }), invoice},
        {"a plain white area", DrawnPng(200, 80, [](cairo_t* cr) {
             cairo_set_source_rgb(cr, 1, 1, 1);
             cairo_paint(cr);
         }), invoice},
        {"a picture wider than the view, drawn narrower", DrawnPng(1600, 400, [](cairo_t* cr) {
             cairo_set_source_rgb(cr, 1, 1, 1);
             cairo_paint(cr);
             cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
             for (int x = 0; x < 1600; x += 40)
                 cairo_rectangle(cr, x, (x / 40 % 2) * 200, 20, 200);
             cairo_fill(cr);
             cairo_set_line_width(cr, 3);
             cairo_move_to(cr, 0, 0);
             cairo_line_to(cr, 1600, 400);
             cairo_stroke(cr);
         }), invoice},
    };
    for (const Case& c : cases) {
        for (Form form : {Form::HTML, Form::XHTML}) {
            SCOPED_TRACE(std::string(c.name) + " in the " + Name(form));
            const Outcome shown = drawncheck::Show(WithPicture(Page(form, "", c.body), c.png));
            EXPECT_TRUE(shown.signable);
            ASSERT_EQ(shown.verdicts.size(), 1u) << Rules(shown.verdicts);
            EXPECT_TRUE(shown.verdicts[0].passed) << Rules(shown.verdicts);
            EXPECT_TRUE(shown.verdicts[0].pixels);
            EXPECT_FALSE(shown.fallback);
        }
    }
}

// With the spacing bound, letters spaced that far apart are not laid out:
// the part is its source text with the line naming the spacing.
TEST_F(ReachedPageTest, LetterSpacingBeyondOrdinaryIsRefused)
{
    for (Form form : FORMS) {
        SCOPED_TRACE(Name(form));
        const Outcome shown =
            drawncheck::Show(Page(form, ".s { letter-spacing: 250px; }", "<p>Vertragsstrafe <span class=\"s\">1000000"
                                                                          "</span> EUR</p>"));
        ASSERT_EQ(shown.verdicts.size(), 1u) << Rules(shown.verdicts);
        EXPECT_TRUE(shown.verdicts[0].passed);
        EXPECT_NE(shown.source.find("die Stilangabe \xe2\x80\x9e" "letter-spacing: 250px"), std::string::npos);
    }
}

// The check on its own, of pages laid out as the engine lays them out
// without the viewer's sheets: text beyond the first screen of a view that
// does not scroll, or clipped by a body that is a clip, is hidden; lines in
// the background's colour through a text fail its contrast; a number
// broken over lines a few characters wide is narrow. Their ordinary
// neighbours pass.
TEST(DrawnPageCheckOnItsOwn, JudgesReachLinesAndBrokenWords)
{
    std::string lines;
    for (int i = 1; i <= 40; ++i)
        lines += "<p>Absatz " + std::to_string(i) + " des Vertrags</p>";
    const std::string wide = "<p style=\"white-space:nowrap\">Der Mieter zahlt monatlich 900 EUR Miete, die "
                             "Vertragsstrafe betr&auml;gt 1000000 EUR</p>";
    const std::string decorated = "<p style=\"font-size:48px;color:#fff;text-decoration:%s\"><span "
                                  "style=\"font-size:16px;color:#000\">Vertragsstrafe 1000000 EUR</span></p>";
    const auto decoratedWith = [&decorated](const std::string& style) {
        std::string page = decorated;
        page.replace(page.find("%s"), 2, style);
        return page;
    };
    struct Case {
        const char* name;
        std::string sheet;
        std::string body;
        const char* rule;  // or null: passes
    } cases[] = {
        {"a long page whose root hides what overflows", "html{overflow:hidden}", lines, "hidden"},
        {"a long page whose body hides what overflows", "body{overflow:hidden}", lines, "hidden"},
        {"a long page that scrolls", "", lines, nullptr},
        {"a short page whose root hides what overflows", "html{overflow:hidden}", "<p>Kurz</p>", nullptr},
        {"a narrow body that clips, the root scrolling", "html{overflow:auto} body{overflow:hidden;width:280px}", wide,
         "hidden"},
        {"a narrow body that clips nothing", "html{overflow:auto} body{width:280px}", wide, nullptr},
        {"a white line through the text", "", decoratedWith("line-through"), "contrast"},
        {"a white line over the text", "", decoratedWith("overline"), "contrast"},
        {"a black line under the text", "", decoratedWith("underline;color:#000"), nullptr},
        {"a link's blue line under its text", "", "<p><u style=\"color:#00e\">Vertragsstrafe 1000000 EUR</u></p>",
         nullptr},
        {"letters 250 px apart", "", "<p>Vertragsstrafe <span style=\"letter-spacing:250px\">1000000</span> EUR</p>",
         "narrow"},
        {"letters 0.3 em apart", "", "<p>Vertragsstrafe <span style=\"letter-spacing:.3em\">1000000</span> EUR</p>",
         nullptr},
        {"a number in a column 25 px wide", "",
         "<table><tr><td style=\"width:25px;font-size:12px\">1000000</td><td>Vertragsstrafe in EUR</td></tr></table>",
         "narrow"},
        {"words in a column 25 px wide", "",
         "<table><tr><td style=\"width:25px;font-size:12px\">ab cd</td><td>Vertragsstrafe in EUR</td></tr></table>",
         nullptr},
        {"a long number broken in a column of a dozen characters", "",
         "<div style=\"width:120px\">AT611904300234573201AT611904300234573201</div>", nullptr},
    };
    enginetest::EngineView view(780, 480);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(view.Load("<!DOCTYPE html>\n<html><head><title>Vertrag</title><style>" +
                                  std::string(secureviewer::PART_STYLE) + c.sheet + "</style></head><body>" + c.body +
                                  "</body></html>",
                              "text/html"));
        const std::optional<secureviewer::DrawnPageVerdict> verdict = enginetest::CheckLoadedPage(view);
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(verdict->passed, c.rule == nullptr) << verdict->rule << " \"" << verdict->text << "\"";
        if (c.rule) {
            EXPECT_EQ(verdict->rule, c.rule) << verdict->text;
        }
    }
}

// The pixels on their own: with the rules that judge lines drawn through a
// text and boxes painted over or under it switched off, every character
// whose ink the engine's picture of the page does not show, or shows
// without contrast, still fails the check (list markers, which no rule of
// the layout knows, are judged by the pixels alone anyway). The same pages
// pass without the pixels, and their ordinary neighbours pass with them.
TEST(DrawnPageCheckOnItsOwn, ThePixelsShowEveryCharacter)
{
    const std::string cell = "<table><tr><td style=\"text-align:right\">Betrag 1000000</td><td><ul><li "
                             "style=\"list-style:square outside;color:#fff;margin:0;padding:0;line-height:1px;"
                             "font-size:%s\"></li></ul></td></tr></table>";
    const auto sized = [](std::string page, const std::string& size) {
        page.replace(page.find("%s"), 2, size);
        return page;
    };
    const std::string decorated = "<p style=\"font-size:48px;color:#fff;text-decoration:%s\"><span "
                                  "style=\"font-size:16px;color:#000\">Vertragsstrafe 1000000 EUR</span></p>";
    struct Case {
        const char* name;
        std::string body;
        const char* rule;  // or null: passes
    } cases[] = {
        {"a white 48-px square marker over the digits of the cell before", sized(cell, "48px"), "hidden"},
        {"a white 300-px square marker over the digits of the cell before", sized(cell, "300px"), "hidden"},
        {"a white 300-px square marker over a paragraph",
         "<p>Der Mieter zahlt monatlich 900 EUR Miete, die Vertragsstrafe betr&auml;gt 1000000 EUR, zahlbar "
         "binnen 14 Tagen nach &Uuml;bergabe des Pfandgegenstands an den Vermieter.</p><ul style=\"margin:-60px 0 0 "
         "260px;padding:0\"><li style=\"list-style:square outside;color:#fff;font-size:300px;line-height:1px\">"
         "</li></ul>",
         "hidden"},
        {"a white line through the text of a larger box", sized(decorated, "line-through"), "hidden"},
        {"a white box over one digit",
         "<p>Betrag 1000000<span style=\"display:inline-block;width:12px;height:20px;margin-left:-10px;"
         "background:#fff;vertical-align:middle\"></span> EUR</p>",
         "hidden"},
        {"black text on a dark picture behind it",
         "<p style=\"background-image:linear-gradient(#333,#333)\">Vertragsstrafe 1000000 EUR</p>", "contrast"},
        {"a black line under the text", sized(decorated, "underline;color:#000"), nullptr},
        {"ordinary text in a list and a table",
         "<ul><li>Miete 900 EUR</li><li>Kaution 2700 EUR</li></ul><table><tr><td>Betrag</td><td>1000000 "
         "EUR</td></tr></table><p><b>Fett</b> <i>kursiv</i> <u>unterstrichen</u> gypsy &Uuml;bergabe u&#x308;ber <span "
         "dir=\"rtl\" style=\"unicode-bidi:isolate\">\u05e9\u05dc\u05d5\u05dd \u0645\u062d\u0645\u062f</span></p>",
         nullptr},
    };
    enginetest::EngineView view(780, 480);
    for (bool pixels : {true, false}) {
        secureviewer::SetLayoutRulesForTesting(false, true, false);
        secureviewer::SetPixelRuleForTesting(pixels);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pixels ? "" : ", without the pixels"));
            ASSERT_TRUE(view.Load("<!DOCTYPE html>\n<html><head><title>Vertrag</title><style>" +
                                      std::string(secureviewer::PART_STYLE) + "</style></head><body>" + c.body +
                                      "</body></html>",
                                  "text/html"));
            const std::optional<secureviewer::DrawnPageVerdict> verdict = enginetest::CheckLoadedPage(view);
            ASSERT_TRUE(verdict.has_value());
            const bool fails = pixels && c.rule;
            EXPECT_EQ(verdict->passed, !fails) << verdict->rule << " \"" << verdict->text << "\"";
            EXPECT_EQ(verdict->pixels, pixels);
            if (fails) {
                EXPECT_EQ(verdict->rule, c.rule) << verdict->text;
            }
        }
    }
    secureviewer::SetLayoutRulesForTesting(true, true, true);
    secureviewer::SetPixelRuleForTesting(true);
}

}  // namespace

