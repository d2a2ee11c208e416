// The text the renderer draws on a page. The page renderer hands every run
// of text it draws to the drawing library's glyph calls; the render
// program's own definitions of them (DrawnText.cpp) take the library's place
// for it, as those of DrawingFaults.h do, and note every glyph with ink:
// where its ink lands on the page's picture, how high and how wide its em
// square is drawn, which run it belongs to. Text the renderer does not draw
// (the invisible text mode, which scanned pages with a text layer use) never
// reaches these calls; nor does a glyph without ink (a space) count. Filled,
// outlined and clipping text (what is painted after it shows in the shape of
// its letters) all count. The glyphs a font's own drawing procedures draw
// inside a glyph count as that glyph.
//
// The same calls can leave the text out (SetTextDrawn(false)): the page is
// then drawn as it would be without it, so that the pictures with and
// without it show which glyphs leave ink of their own (TextInk.h).
#pragma once

#include <cstdint>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace pdfrender {

// One glyph with ink, as drawn.
struct DrawnGlyph {
    // Its ink's box, in pixels of the page's picture (for a glyph drawn on
    // another surface, a pattern's tile or a mask, in that surface's).
    float left = 0, top = 0, right = 0, bottom = 0;
    // The height and the width of its em square as drawn, in pixels: a
    // horizontal scaling squeezes the width alone.
    double em = 0, emWidth = 0;
    // Which glyph of which font, and the run (one glyph call) it came in.
    uint32_t index = 0;
    const void* font = nullptr;
    uint32_t run = 0;
    // Drawn on the page's picture itself.
    bool onPage = false;
};

// Looks up the drawing library's own glyph calls; false when one is
// missing. Called once before any drawing.
bool WatchText();

// Starts noting the text drawn onto page, a picture width x height pixels.
void ResetDrawnText(cairo_surface_t* page, int width, int height);

// Whether the glyph calls draw their glyphs (true until told otherwise).
// Glyphs left out are not noted either.
void SetTextDrawn(bool drawn);

// The glyphs with ink drawn since ResetDrawnText, in the order drawn.
const std::vector<DrawnGlyph>& DrawnGlyphs();

// More glyphs on a page than can be noted: the page cannot be judged.
bool TooManyGlyphs();

}  // namespace pdfrender
