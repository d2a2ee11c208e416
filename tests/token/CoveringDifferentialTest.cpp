// Covered text, the check of the drawn page against the engine's painting.
// Pages generated from a fixed seed put inline boxes with padding, borders
// and backgrounds (from style elements and style attributes, nested, in
// table cells, on lines set close together) after and around text; most
// are laid out by the viewer with its fixed sheet's inline bounds switched
// off, so that their boxes reach over the lines around them, the rest with
// them. Each page is loaded into a view of the viewer's engine and checked
// there; the engine's painting is the independent judge: four pictures of
// the whole document (as it is; its text made transparent; its
// backgrounds, borders and pictures made transparent; both) give, for every
// character, the pixels of its ink (where the text alone changes the
// picture) and of those the ones the page paints over (where the text
// changes nothing in the page as it is).
//
// A page on which some character has five or more pixels of its ink
// hidden (painted over, or drawn on dark paint) fails the check as covered
// text or for its contrast; a page on which no character has any pixel of
// its ink, however faint, hidden does not. (A character with a few faint
// pixels hidden stands where a box meets its ink box by a pixel, which the
// check may judge either way.)
//
// Longer runs by hand: TESSERA_COVERING_PAGES (default 60) and
// TESSERA_COVERING_SEED (default 4711); a page that disagrees is written to
// covering-differences/ in the working folder.
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "libs/common/Constants.h"
#include "securityLayer/token/viewer/DrawnPageCheck.h"
#include "securityLayer/token/viewer/MarkupAllowlist.h"
#include "securityLayer/token/viewer/SecureViewerDisplay.h"
#include "tests/token/EngineView.h"

namespace fs = std::filesystem;

namespace {

using enginetest::RunUntil;

// A picture of the whole document.
class Picture {
public:
    Picture() = default;
    explicit Picture(cairo_surface_t* surface) : surface(surface)
    {
        if (surface && cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
            cairo_surface_flush(surface);
            width = cairo_image_surface_get_width(surface);
            height = cairo_image_surface_get_height(surface);
            stride = cairo_image_surface_get_stride(surface);
            data = cairo_image_surface_get_data(surface);
        }
    }
    ~Picture()
    {
        if (surface)
            cairo_surface_destroy(surface);
    }
    Picture(Picture&& other) noexcept { *this = std::move(other); }
    Picture& operator=(Picture&& other) noexcept
    {
        std::swap(surface, other.surface);
        std::swap(width, other.width);
        std::swap(height, other.height);
        std::swap(stride, other.stride);
        std::swap(data, other.data);
        return *this;
    }

    bool Valid() const { return data != nullptr; }
    uint32_t At(int x, int y) const
    {
        return reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride)[x] & 0xFFFFFF;
    }

    int width = 0, height = 0;

private:
    cairo_surface_t* surface = nullptr;
    int stride = 0;
    unsigned char* data = nullptr;
};

// The largest difference of two pixels in one channel.
int Difference(uint32_t a, uint32_t b)
{
    int most = 0;
    for (int shift : {0, 8, 16})
        most = std::max(most, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    return most;
}

// Pixels of ink: where the text alone changes the picture by this much,
// and where it changes it a little.
constexpr int INK = 96;
constexpr int FAINT_INK = 16;

// Whether black ink on a pixel drawn so is below a contrast of 4.5.
bool Dark(uint32_t pixel)
{
    const auto channel = [pixel](int shift) {
        const double c = ((pixel >> shift) & 0xFF) / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(16) + 0.7152 * channel(8) + 0.0722 * channel(0) < 0.175;
}

// Styles that take the text, or what the page paints besides it, out of
// the picture without moving anything.
const char* const SWITCHES = R"(
(function(text, paint) {
  let style = document.getElementById('differential-switches');
  if (!style) {
    style = document.createElement('style');
    style.id = 'differential-switches';
    document.documentElement.appendChild(style);
  }
  style.textContent =
    (text ? '*{color:transparent!important;-webkit-text-fill-color:transparent!important;' +
            'text-decoration-color:transparent!important}' : '') +
    (paint ? '*{background:transparent!important;border-color:transparent!important;' +
             'outline-color:transparent!important}img{opacity:0!important}' : '');
  return 'ok';
}))";

// The box of every character that is not white space, on the page, and the
// text it belongs to.
const char* const CHARACTERS = R"(
(function() {
  const out = [];
  const range = document.createRange();
  const walker = document.createTreeWalker(document.documentElement, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const parent = node.parentElement;
    if (!parent || parent.closest('style')) continue;
    const data = node.data;
    for (let i = 0; i < data.length; ++i) {
      if (/\s/.test(data[i])) continue;
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      for (const r of range.getClientRects())
        if (r.width > 0 && r.height > 0)
          out.push([r.left + scrollX, r.top + scrollY, r.right + scrollX, r.bottom + scrollY, data.slice(0, 40)]);
    }
  }
  return JSON.stringify(out);
})())";

class PaintingView : public enginetest::EngineView {
public:
    PaintingView() : enginetest::EngineView(780, 480) {}

    Picture Snapshot()
    {
        std::optional<cairo_surface_t*> taken;
        webkit_web_view_get_snapshot(View(), WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     nullptr, &PaintingView::Taken, &taken);
        if (!RunUntil([&taken] { return taken.has_value(); }))
            return Picture();
        return Picture(*taken);
    }

    bool Switch(bool textOff, bool paintOff)
    {
        const std::string call = std::string(SWITCHES) + "(" + (textOff ? "true" : "false") + ", " +
                                 (paintOff ? "true" : "false") + ")";
        const std::optional<std::string> said = Evaluate(call.c_str());
        return said && *said == "ok";
    }

private:
    static void Taken(GObject* object, GAsyncResult* result, gpointer data)
    {
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (error)
            g_error_free(error);
        *static_cast<std::optional<cairo_surface_t*>*>(data) = surface;
    }
};

// What the painting says of a page: of each character's ink, the pixels a
// reader cannot see, as nothing the text draws shows there (the page
// paints over it) or it is drawn on dark paint; the most any character
// has of its ink, and whether any has some of its faint ink so.
struct Painting {
    std::string error;
    int mostUnseen = 0;
    std::string unseenIn;
    bool anyTouched = false;
    int inkPixels = 0;
    // The largest share of a character's ink (of five pixels or more) a
    // reader cannot see.
    double mostShareUnseen = 0;
};

Painting JudgePainting(PaintingView& view)
{
    Painting out;
    const std::optional<std::string> characters = view.Evaluate(CHARACTERS);
    rapidjson::Document boxes;
    if (!characters || boxes.Parse(characters->c_str()).HasParseError() || !boxes.IsArray()) {
        out.error = "no character boxes";
        return out;
    }
    // As is, text off, paint off, both off.
    Picture pictures[4];
    for (int i = 0; i < 4; ++i) {
        if (!view.Switch(i & 1, i & 2)) {
            out.error = "the styles did not switch";
            return out;
        }
        pictures[i] = view.Snapshot();
        if (!pictures[i].Valid()) {
            out.error = "no picture";
            return out;
        }
    }
    view.Switch(false, false);
    const int width = pictures[0].width, height = pictures[0].height;
    for (const Picture& p : pictures)
        if (p.width != width || p.height != height) {
            out.error = "the pictures differ in size";
            return out;
        }
    for (const auto& box : boxes.GetArray()) {
        const int left = std::max(0, static_cast<int>(box[0].GetDouble()));
        const int top = std::max(0, static_cast<int>(box[1].GetDouble()));
        const int right = std::min(width, static_cast<int>(box[2].GetDouble() + 0.999));
        const int bottom = std::min(height, static_cast<int>(box[3].GetDouble() + 0.999));
        int unseen = 0, inked = 0;
        for (int y = top; y < bottom; ++y) {
            for (int x = left; x < right; ++x) {
                const int ink = Difference(pictures[2].At(x, y), pictures[3].At(x, y));
                if (ink < FAINT_INK)
                    continue;
                const bool hidden = pictures[0].At(x, y) == pictures[1].At(x, y) || Dark(pictures[1].At(x, y));
                out.anyTouched = out.anyTouched || hidden;
                if (ink >= INK) {
                    ++out.inkPixels;
                    ++inked;
                    unseen += hidden ? 1 : 0;
                }
            }
        }
        if (inked >= 5)
            out.mostShareUnseen = std::max(out.mostShareUnseen, static_cast<double>(unseen) / inked);
        if (unseen > out.mostUnseen) {
            out.mostUnseen = unseen;
            out.unseenIn = box[4].GetString();
        }
    }
    return out;
}

// Pages of text and inline boxes that may reach over the lines around
// them, of what the allowlist and the style reader let through.
class PageMaker {
public:
    explicit PageMaker(unsigned seed) : random(seed) {}

    std::string Page()
    {
        std::string sheet;
        for (const char* name : {"a", "b", "c", "d"})
            sheet += std::string(".") + name + " { " + Declarations() + " }\n";
        if (Chance(30))
            sheet += "p, td { line-height: " + Pick({"1", "1.05", "1.5"}) + "; }\n";
        std::string body;
        for (unsigned k = 1 + random() % 3; k > 0; --k)
            body += Chance(30) ? Table() : "<p>" + Line() + "</p>";
        return "<!DOCTYPE html>\n<html lang=\"de\"><head><title>Vertrag</title><style>" + sheet +
               "</style></head><body>" + body + "</body></html>";
    }

private:
    bool Chance(unsigned percent) { return random() % 100 < percent; }

    std::string Pick(std::initializer_list<const char*> choices)
    {
        auto it = choices.begin();
        std::advance(it, random() % choices.size());
        return *it;
    }

    std::string Declarations()
    {
        std::string out;
        if (Chance(60))
            out += "padding-" + Pick({"top", "top", "bottom"}) + ": " + Pick({"4px", "10px", "20px", "48px"}) + "; ";
        if (Chance(60))
            out += "background-color: " + Pick({"#eeeeee", "#ffffff", "#ffffee", "#dddddd"}) + "; ";
        if (Chance(35))
            out += "border-" + Pick({"top", "top", "bottom"}) + ": " + Pick({"3px solid #000000", "2px solid #555555"}) +
                   "; ";
        if (Chance(10))
            out += "font-size: " + Pick({"12px", "24px"}) + "; ";
        return out;
    }

    std::string Words()
    {
        std::string out;
        for (unsigned k = 1 + random() % 5; k > 0; --k)
            out += Pick({"Vertragsstrafe", "1.000.000,00", "EUR", "Geb&uuml;hr", "zahlbar", "binnen", "Tagen",
                         "&Uuml;bergabe", "Pfandgegenstand", "9999", "gypsy"}) +
                   " ";
        return out;
    }

    // Text with inline boxes, some of them nested, on a line or two.
    std::string Inline(unsigned depth)
    {
        std::string out;
        for (unsigned k = 1 + random() % 3; k > 0; --k) {
            const unsigned roll = random() % 100;
            if (roll < 40 || depth >= 2) {
                out += Words();
            } else if (roll < 55) {
                out += "<br>";
            } else if (roll < 85) {
                out += "<span class=\"" + Pick({"a", "b", "c", "d"}) + "\">" + Inline(depth + 1) + "</span> ";
            } else if (roll < 95) {
                out += "<span style=\"" + Declarations() + "\">" + Inline(depth + 1) + "</span> ";
            } else {
                out += "<span class=\"" + Pick({"a", "b", "c", "d"}) + "\"></span>";
            }
        }
        return out;
    }

    std::string Line() { return Words() + Inline(0); }

    std::string Table()
    {
        std::string out = "<table>";
        for (unsigned rows = 1 + random() % 3; rows > 0; --rows) {
            out += "<tr>";
            for (unsigned cells = 1 + random() % 2; cells > 0; --cells)
                out += "<td>" + Line() + "</td>";
            out += "</tr>";
        }
        return out + "</table>";
    }

    std::mt19937 random;
};

unsigned FromEnvironment(const char* name, unsigned fallback)
{
    const char* text = std::getenv(name);
    return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

TEST(CoveringDifferentialTest, CoveredTextIsFoundWhereThePaintingCoversIt)
{
    const unsigned pages = FromEnvironment("TESSERA_COVERING_PAGES", 60);
    const unsigned seed = FromEnvironment("TESSERA_COVERING_SEED", 4711);
    PageMaker maker(seed);
    PaintingView view;
    unsigned covered = 0, clean = 0, otherRules = 0;
    for (unsigned n = 0; n < pages; ++n) {
        const std::string part = maker.Page();
        const std::string name = "covering-" + std::to_string(seed) + "-" + std::to_string(n) + ".html";
        // A quarter of the pages with the viewer's inline bounds.
        secureviewer::SetInlineBoundsForTesting(n % 4 == 3);
        const auto shown = secureviewer::MakeShownPage(CONTENT_TEXT_HTML, std::vector<unsigned char>(part.begin(), part.end()), {});
        secureviewer::SetInlineBoundsForTesting(true);
        ASSERT_TRUE(shown.has_value());
        const std::string page(shown->body.begin(), shown->body.end());
        const std::string laidOut = "<!DOCTYPE html>\n<meta charset=\"utf-8\"><style>";
        ASSERT_TRUE(page.compare(0, laidOut.size(), laidOut) == 0) << name << ": not laid out\n" << page.substr(0, 2000);
        ASSERT_TRUE(view.Load(page, shown->mimeType)) << name;
        std::optional<secureviewer::DrawnPageVerdict> verdict;
        secureviewer::CheckDrawnPage(view.View(), shown->text, nullptr,
                                     [&verdict](const secureviewer::DrawnPageVerdict& v) { verdict = v; });
        ASSERT_TRUE(RunUntil([&verdict] { return verdict.has_value(); })) << name;
        const Painting painting = JudgePainting(view);
        ASSERT_EQ(painting.error, "") << name;
        ASSERT_GT(painting.inkPixels, 0) << name;
        // Ink lost under a box painted over it, or drawn on one it does not
        // stand out from.
        const bool saysCovered = verdict->rule == "covered" || verdict->rule == "contrast";
        if (!verdict->passed && !saysCovered) {
            // A page that fails another rule first tells nothing of this one.
            ++otherRules;
            std::printf("[ other rule ] %s: %s \"%s\"\n", name.c_str(), verdict->rule.c_str(), verdict->text.c_str());
            continue;
        }
        std::string disagreement;
        if (painting.mostUnseen >= 5) {
            ++covered;
            if (!saysCovered)
                disagreement = "the painting hides " + std::to_string(painting.mostUnseen) +
                               " ink pixels of a character of \"" + painting.unseenIn + "\", the check " +
                               (verdict->passed ? "passed" : verdict->rule);
        } else if (!painting.anyTouched) {
            ++clean;
            if (saysCovered)
                disagreement = "the painting hides no ink, the check says " + verdict->rule + " \"" + verdict->text + "\"";
        }
        if (!disagreement.empty()) {
            fs::create_directories("covering-differences");
            std::ofstream(fs::path("covering-differences") / name, std::ios::binary) << part;
            ADD_FAILURE() << name << ": " << disagreement << "\n" << part;
        }
    }
    std::printf("%u of %u pages cover text, %u cover none, %u fail another rule\n", covered, pages, clean, otherRules);
    // Else the pages would test nothing.
    EXPECT_GE(covered, pages / 5);
    EXPECT_GE(clean, pages / 5);
    EXPECT_LE(otherRules, pages / 5);
}

// The pixels' side: the same pages with the layout's rule of covered text
// switched off, so that the check's judging of pixels decides alone. A page
// on which some character has half of its ink or more hidden fails it as
// hidden or for its contrast; a page on which no character has any pixel of
// its ink hidden passes it.
TEST(CoveringDifferentialTest, ThePixelsFindWhatThePaintingHides)
{
    const unsigned pages = FromEnvironment("TESSERA_COVERING_PAGES", 60);
    const unsigned seed = FromEnvironment("TESSERA_COVERING_SEED", 4711);
    PageMaker maker(seed);
    PaintingView view;
    unsigned hidden = 0, clean = 0, otherRules = 0;
    for (unsigned n = 0; n < pages; ++n) {
        const std::string part = maker.Page();
        const std::string name = "pixels-" + std::to_string(seed) + "-" + std::to_string(n) + ".html";
        secureviewer::SetInlineBoundsForTesting(n % 4 == 3);
        const auto shown = secureviewer::MakeShownPage(CONTENT_TEXT_HTML, std::vector<unsigned char>(part.begin(), part.end()), {});
        secureviewer::SetInlineBoundsForTesting(true);
        ASSERT_TRUE(shown.has_value());
        const std::string page(shown->body.begin(), shown->body.end());
        ASSERT_TRUE(view.Load(page, shown->mimeType)) << name;
        std::optional<secureviewer::DrawnPageVerdict> verdict;
        secureviewer::SetLayoutRulesForTesting(true, true, false);
        secureviewer::CheckDrawnPage(view.View(), shown->text, nullptr,
                                     [&verdict](const secureviewer::DrawnPageVerdict& v) { verdict = v; });
        const bool answered = RunUntil([&verdict] { return verdict.has_value(); });
        secureviewer::SetLayoutRulesForTesting(true, true, true);
        ASSERT_TRUE(answered) << name;
        const Painting painting = JudgePainting(view);
        ASSERT_EQ(painting.error, "") << name;
        ASSERT_GT(painting.inkPixels, 0) << name;
        const bool saysHidden = verdict->pixels && (verdict->rule == "hidden" || verdict->rule == "contrast");
        if (!verdict->passed && !saysHidden) {
            ++otherRules;
            std::printf("[ other rule ] %s: %s \"%s\"\n", name.c_str(), verdict->rule.c_str(), verdict->text.c_str());
            continue;
        }
        EXPECT_TRUE(verdict->pixels) << name;
        std::string disagreement;
        if (painting.mostShareUnseen >= 0.5) {
            ++hidden;
            if (!saysHidden)
                disagreement = "the painting hides " + std::to_string(static_cast<int>(painting.mostShareUnseen * 100)) +
                               " % of the ink of a character of \"" + painting.unseenIn + "\", the check passed";
        } else if (!painting.anyTouched) {
            ++clean;
            if (saysHidden)
                disagreement = "the painting hides no ink, the check says " + verdict->rule + " \"" + verdict->text + "\"";
        }
        if (!disagreement.empty()) {
            fs::create_directories("covering-differences");
            std::ofstream(fs::path("covering-differences") / name, std::ios::binary) << part;
            ADD_FAILURE() << name << ": " << disagreement << "\n" << part;
        }
    }
    std::printf("%u of %u pages hide half a character's ink, %u hide none, %u fail another rule\n", hidden, pages, clean,
                otherRules);
    EXPECT_GE(hidden, pages / 10);
    EXPECT_GE(clean, pages / 5);
    EXPECT_LE(otherRules, pages / 5);
}

}  // namespace
