// The size of the text the renderer draws on a page. The page renderer
// hands every run of text it draws to the drawing library's glyph calls;
// the render program's own definitions of them (DrawnText.cpp) take the
// library's place for it, as those of DrawingFaults.h do, and note the
// height of the em square of each glyph with ink that lands on the page,
// in pixels of the page's picture. Text the renderer does not draw (the
// invisible text mode, which scanned pages with a text layer use) never
// reaches these calls; nor does a glyph without ink (a space) count, nor one
// drawn off the page. Filled, outlined and clipping text (what is painted
// after it shows in the shape of its letters) all count. The glyphs a
// font's own drawing procedures draw inside a glyph count as that glyph.
#pragma once

#include <optional>

typedef struct _cairo_surface cairo_surface_t;

namespace pdfrender {

// Looks up the drawing library's own glyph calls; false when one is
// missing. Called once before any drawing.
bool WatchText();

// Starts noting the text drawn onto page, a picture width x height pixels.
void ResetDrawnText(cairo_surface_t* page, int width, int height);

// The smallest em height, in pixels, of the glyphs with ink drawn since
// ResetDrawnText; nothing when none was drawn.
std::optional<double> SmallestDrawnText();

}  // namespace pdfrender
