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
// Then every character is judged in the pixels the engine composites for
// the page, as a person scrolling it sees them: the page is drawn as it is,
// and again with the ink of its text made transparent by a sheet of the
// viewer's own (which changes no layout); inside each character's ink box
// the two must differ in every row where the character draws ink, and its
// most drawn pixel must stand out from the same pixel without the text.
// Whatever hides a character (a box, a marker, a line drawn through it, a
// clip, a picture, the colour around it) fails it as "hidden" or
// "contrast". Every picture is judged the same way: the page is drawn once
// more without the images' own pixels (a sheet of the viewer's own that
// makes them transparent), and inside each picture's box the page as drawn
// must show the image's own colours over what lies under it, wherever the
// image stands apart from what lies under it, in all but a small share of
// those places; else the picture fails as "image", whatever hides it (a
// box, a marker, a clip). An image that stands apart from nothing under it
// (of one colour with the page, or transparent) has nothing to hide and
// passes. The pictures are taken screen by screen, each of the view's
// size, and only where characters and pictures are, so that memory stays
// that of two screens however long the page. A page whose text spans more
// than MOST_INK_TILES screens is judged by the rules above alone, and its
// verdict says so; so are pictures that span more than twice as many.
// The expected text is the text the viewer's markup check read of the part
// (or the part's own text); for a page of the viewer's own, none is given and
// the page's own text nodes are expected.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <cstdint>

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

// The most screens (pictures of the view's size) that hold characters, of
// a page whose characters' ink the check judges in its pixels: a pair of
// pictures takes a few tens of milliseconds.
inline constexpr int MOST_INK_TILES = 64;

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

// The characters' ink as the check's script hands it over, judged in
// pictures of parts of the page, each drawn as it is and drawn without the
// ink of its text.
class InkJudge {
public:
    // Reads the script's ink boxes; false, with Verdict() saying why, when
    // they are not.
    bool Read(const std::string& inks);
    // A part of a picture's box on the page: columns left to right - 1,
    // rows top to bottom - 1.
    struct Piece {
        size_t picture = 0;
        int left = 0, top = 0, right = 0, bottom = 0;
    };
    // A part of the page of a picture's size, its top left corner at x, y
    // of the page, and the characters (indices) or the parts of pictures
    // judged in it.
    struct Tile {
        int x = 0, y = 0;
        std::vector<size_t> characters;
        std::vector<Piece> pieces;
    };
    // Tiles of width x height that hold every character, each character in
    // one tile that holds its whole box where one can, then tiles that hold
    // the pictures, each cut into pieces no larger than a tile: none where
    // there are neither.
    std::vector<Tile> Tiles(int width, int height) const;
    // Judges the characters of tile in its two pictures, whose top left
    // corner lies at x, y of the page (where the view was scrolled to);
    // false once a character failed. A tile of pictures' pieces is judged
    // in the page as drawn and the page drawn without its text's ink and
    // without its images.
    bool Judge(const Tile& tile, int x, int y, cairo_surface_t* drawn, cairo_surface_t* inkless);
    // The verdict once every tile was judged (or one failed).
    DrawnPageVerdict Verdict();
    // The size of the view the script measured the page in (0 when not
    // given).
    int ViewWidth() const { return viewWidth; }
    int ViewHeight() const { return viewHeight; }

private:
    struct Glyph {
        int left, right, top, shape;
        uint32_t code;
        size_t text;
    };
    struct Drawn {
        size_t text;
        double most, contrast;
        std::string what;
    };
    struct Picture {
        int left, top, width, height, step, naturalWidth, naturalHeight;
        std::vector<uint32_t> samples;  // 0xRRGGBBAA, not premultiplied
        // Each sample's place in its cell of step x step pixels, across
        // and down (none: each at its cell's top left).
        std::vector<std::pair<uint8_t, uint8_t>> places;
        size_t inked = 0, shown = 0;  // samples that draw, and are seen
    };
    bool JudgePiece(const Piece& piece, int originX, int originY, double scaleX, double scaleY,
                    cairo_surface_t* drawn, cairo_surface_t* imageless);
    bool Fail(const std::string& rule, const std::string& text);
    std::string What(const Glyph& c) const;
    int width = 0, height = 0, viewWidth = 0, viewHeight = 0;
    std::vector<std::vector<double>> shapes;
    std::vector<Glyph> characters;
    std::vector<Drawn> drawn;
    std::vector<Picture> pictures;
    std::vector<std::pair<double, double>> texts;  // each text's most drawn pixel and contrast
    bool failed = false;
    DrawnPageVerdict failure;
};

// Judges the characters' ink (inks as the check's script hands it over) in
// two pictures of a whole page: drawn as it is, and drawn without the ink
// of its text. A failed verdict names the first character not seen.
DrawnPageVerdict JudgeInk(const std::string& inks, cairo_surface_t* drawn, cairo_surface_t* inkless);

// The sheet of the viewer's own that draws a page without its text's ink,
// and the one that draws it without its images (together with the first).
extern const char* const INKLESS_SHEET;
extern const char* const IMAGELESS_SHEET;

// For tests: switches off the rules that judge the lines a box draws
// through its text, the reach of a view that does not scroll, what the
// page paints over or under a text and the layout of its pictures, or the
// judging of pixels, so that each guard is seen failing a page on its own.
void SetLayoutRulesForTesting(bool decorations, bool reach, bool covering, bool pictures = true);
void SetPixelRuleForTesting(bool on);

// Runs the check on what view shows now and calls done with the verdict on
// the GUI thread; done is not called when cancellable is cancelled first.
// The pictures of the page are taken in view itself, which the check
// scrolls, first as drawn, then without its text's ink, for as long as its
// pictures take; then it is scrolled back.
void CheckDrawnPage(WebKitWebView* view, const std::optional<std::string>& expected, GCancellable* cancellable,
                    std::function<void(const DrawnPageVerdict&)> done);

// Two views of the page the check judges, laid out as the checked view is
// and loaded, in which the check takes its pictures, scrolling them: drawn
// shows the page as it is (it may be the checked view, when no person sees
// it), inkless holds INKLESS_SHEET. Both are null when there are none, and
// why says why.
struct PictureViews {
    WebKitWebView* drawn = nullptr;
    WebKitWebView* inkless = nullptr;
    std::string why;
};
// Called once the layout's rules passed: calls ready once with the views.
using PictureViewsFor = std::function<void(std::function<void(const PictureViews& views)> ready)>;

// The check as above, its pictures taken in the views pictures gives, so
// that the view a person looks at neither scrolls nor loses its text.
void CheckDrawnPage(WebKitWebView* view, const std::optional<std::string>& expected, GCancellable* cancellable,
                    std::function<void(const DrawnPageVerdict&)> done, PictureViewsFor pictures);

}  // namespace secureviewer
