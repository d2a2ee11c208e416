// The second look at a part before it may be signed: the page the web view
// drew. The view's own script, run by the host in a script world of its own
// (the page's scripts stay off), reads the engine's layout of every text of
// the page, its boxes and computed style, and the engine's rendered text.
// The page passes only when all of these hold:
//   - every character is drawn: the rendered text (innerText) is the text
//     expected, white space aside, and every text that is not blank has
//     boxes, none of them invisible or clipped by a box around it (the body
//     too, when the root scrolls in its place);
//   - every character can be reached: its box lies inside the view's width,
//     and inside the first screen when the root or the body keeps the view
//     from scrolling;
//   - a text that wraps has a column a few characters wide at least, and
//     a word broken over lines one that holds more than a few of its
//     characters;
//   - no line drawn under, over or through a text (its own or a box's
//     around it) has the colour of the text's background;
//   - text is at reading size (12 to 48 px) and dark on light (a contrast
//     ratio of at least 4.5, of the ink as the font draws it: thin strokes
//     draw lighter);
//   - no two texts' ink overlaps;
//   - the boxes follow the text's order: each box stands below the one
//     before it or to its right, text runs left to right, and no
//     right-to-left letter stands outside text forced into logical order;
//   - nothing the page paints after a text lies over the ink of any of its
//     characters, and what it paints under them stands apart from their ink
//     as their background does: which boxes meet is measured, which of two
//     is painted over the other the engine's hit testing says;
//   - every picture that shows an image is drawn whole: decoded, visible,
//     clipped by no box around it, at its natural size or as wide as its
//     place lets the viewer's sheet draw it (the view's width less the
//     margins, borders and padding around it, a table's shared among its
//     columns: a width the page gives a box does not count), in its own
//     proportions, and with nothing painted over it, as the hit testing
//     says.
// Then, on a page no taller and no wider than INK_PAGE_LIMIT, every
// character is judged in the pixels the engine composites for the page, as
// a person scrolling it sees them: the page is drawn as it is, and again
// with the ink of its text made transparent by a sheet of the viewer's own
// (which changes no layout); inside each character's ink box the two must
// differ in every row where the character draws ink, and its most drawn
// pixel must stand out from the same pixel without the text. Whatever
// hides a character (a box, a marker, a line drawn through it, a clip, a
// picture, the colour around it) fails it as "hidden" or "contrast". A
// taller page is judged by the rules above alone, and its verdict says so.
// The expected text is the text the viewer's markup check read of the part
// (or the part's own text); for a page of the viewer's own, none is given and
// the page's own text nodes are expected.
#pragma once

#include <functional>
#include <optional>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GCancellable GCancellable;
typedef struct _cairo_surface cairo_surface_t;

namespace secureviewer {

// What the check found: passed, or the first rule that failed (a word of
// DRAWN_PAGE_RULES) and a few characters of the text that failed it.
struct DrawnPageVerdict {
    bool passed = false;
    std::string rule;
    std::string text;
    unsigned texts = 0;  // text nodes looked at
    unsigned boxes = 0;  // their boxes
    bool pixels = false;  // its characters' ink was judged in the page's pixels
};

// The tallest and widest page, in pixels, whose characters' ink the check
// judges in the page's pixels: two pictures of a page this size take about
// a second and 75 MiB each.
inline constexpr int INK_PAGE_LIMIT = 24000;

// The rules' words: "hidden", "missing", "width", "narrow", "size",
// "contrast", "overlap", "order", "covered" (for texts), "image" (for a
// picture, its natural size in the text); "error" when the check could
// not be run.
inline constexpr const char* DRAWN_PAGE_RULES[] = {"hidden", "missing", "width", "narrow", "size",
                                                   "contrast", "overlap", "order", "covered",
                                                   "image"};

// The check's script, DrawnPageCheck.js as it is: the body of an async
// function of the argument `expected` (a string, or undefined), answering a
// JSON verdict.
extern const char* const DRAWN_PAGE_CHECK_SCRIPT;

// Reads the script's answer; a verdict of "error" when it is not one.
DrawnPageVerdict ReadDrawnPageVerdict(const std::string& json);

// Judges the characters' ink (inks as the check's script hands it over) in
// two pictures of a whole page: drawn as it is, and drawn without the ink
// of its text. A failed verdict names the first character not seen.
DrawnPageVerdict JudgeInk(const std::string& inks, cairo_surface_t* drawn, cairo_surface_t* inkless);

// The sheet of the viewer's own that draws a page without its text's ink.
extern const char* const INKLESS_SHEET;

// For tests: switches off the rules that judge the lines a box draws
// through its text, the reach of a view that does not scroll and what the
// page paints over or under a text, or the judging of pixels, so that each
// guard is seen failing a page on its own.
void SetLayoutRulesForTesting(bool decorations, bool reach, bool covering);
void SetPixelRuleForTesting(bool on);

// Runs the check on what view shows now and calls done with the verdict on
// the GUI thread; done is not called when cancellable is cancelled first.
// The page without its text's ink is drawn in view itself, for as long as
// its picture takes.
void CheckDrawnPage(WebKitWebView* view, const std::optional<std::string>& expected, GCancellable* cancellable,
                    std::function<void(const DrawnPageVerdict&)> done);

// Draws the page the check judges without its text's ink somewhere else (a
// view of the same size that holds INKLESS_SHEET), so that the view a
// person looks at never shows it: calls taken once with a picture of the
// whole page, which taken owns, or with null and why not.
using InklessPicture =
    std::function<void(std::function<void(cairo_surface_t* picture, const std::string& why)> taken)>;

// The check as above, the page without its text's ink drawn by inkless.
void CheckDrawnPage(WebKitWebView* view, const std::optional<std::string>& expected, GCancellable* cancellable,
                    std::function<void(const DrawnPageVerdict&)> done, InklessPicture inkless);

}  // namespace secureviewer
