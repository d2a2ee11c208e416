// The drawing library's glyph calls, defined here so that they take the
// library's place for the page renderer: each notes the size of the glyphs
// it is given (DrawnText.h), then hands the call to the library's own.
#include "securityLayer/token/viewer/pdfrender/DrawnText.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "securityLayer/token/viewer/pdfrender/NextDefinition.h"

namespace {

using ShowGlyphs = void (*)(cairo_t*, const cairo_glyph_t*, int);
using ShowTextGlyphs = void (*)(cairo_t*, const char*, int, const cairo_glyph_t*, int, const cairo_text_cluster_t*, int,
                                cairo_text_cluster_flags_t);
using GlyphPath = void (*)(cairo_t*, const cairo_glyph_t*, int);

struct Library {
    ShowGlyphs showGlyphs = nullptr;
    ShowTextGlyphs showTextGlyphs = nullptr;
    GlyphPath glyphPath = nullptr;
};

Library& Own()
{
    static Library library;
    return library;
}

// What is noted for the page drawn now. The renderer draws on one thread.
struct Page {
    cairo_surface_t* surface = nullptr;
    int width = 0, height = 0;
    double smallest = 0;  // 0: no glyph with ink yet
    // Inside a glyph call (the library draws a font's own glyph procedures
    // there) or a measure of glyphs: calls made there are part of a glyph.
    int inside = 0;
};

Page& Noted()
{
    static Page page;
    return page;
}

// Notes the glyphs cr is about to draw.
void Note(cairo_t* cr, const cairo_glyph_t* glyphs, int count)
{
    Page& page = Noted();
    if (page.inside > 0 || !glyphs || count <= 0)
        return;
    ++page.inside;
    // The em square's height on the picture: the font's vertical unit
    // through the font matrix and the current transformation.
    cairo_matrix_t font, ctm;
    cairo_get_font_matrix(cr, &font);
    cairo_get_matrix(cr, &ctm);
    double x = font.xy, y = font.yy;
    cairo_matrix_transform_distance(&ctm, &x, &y);
    const double em = std::hypot(x, y);
    // Text of no size draws nothing.
    const bool sized = std::isfinite(em) && em > 0;
    // Where the page's own picture is drawn on, glyphs off it are not seen;
    // on another surface (a pattern's tile, a mask) each counts.
    const bool onPage = cairo_get_target(cr) == page.surface;
    for (int i = 0; sized && i < count && (page.smallest == 0 || em < page.smallest); ++i) {
        if (onPage) {
            double gx = glyphs[i].x, gy = glyphs[i].y;
            cairo_user_to_device(cr, &gx, &gy);
            if (!(gx > -em && gy > -em && gx < page.width + em && gy < page.height + em))
                continue;
        }
        cairo_text_extents_t ink;
        cairo_glyph_extents(cr, &glyphs[i], 1, &ink);
        if (!(ink.width > 0 && ink.height > 0))
            continue;
        page.smallest = em;
    }
    --page.inside;
}

// Runs the library's own call, inside which nothing is noted.
template <typename F>
void Drawn(F call)
{
    ++Noted().inside;
    call();
    --Noted().inside;
}

}  // namespace

namespace pdfrender {

bool WatchText()
{
    Library& own = Own();
    return FindNextDefinition(own.showGlyphs, "cairo_show_glyphs") &&
           FindNextDefinition(own.showTextGlyphs, "cairo_show_text_glyphs") &&
           FindNextDefinition(own.glyphPath, "cairo_glyph_path");
}

void ResetDrawnText(cairo_surface_t* page, int width, int height)
{
    Noted() = Page{page, width, height};
}

std::optional<double> SmallestDrawnText()
{
    if (Noted().smallest == 0)
        return std::nullopt;
    return Noted().smallest;
}

}  // namespace pdfrender

extern "C" {

void cairo_show_glyphs(cairo_t* cr, const cairo_glyph_t* glyphs, int count)
{
    Note(cr, glyphs, count);
    Drawn([&] { Own().showGlyphs(cr, glyphs, count); });
}

void cairo_show_text_glyphs(cairo_t* cr, const char* utf8, int length, const cairo_glyph_t* glyphs, int count,
                            const cairo_text_cluster_t* clusters, int clusterCount, cairo_text_cluster_flags_t flags)
{
    Note(cr, glyphs, count);
    Drawn([&] { Own().showTextGlyphs(cr, utf8, length, glyphs, count, clusters, clusterCount, flags); });
}

// Outlined text (and text that clips what is drawn after it) is drawn from
// its glyphs' path.
void cairo_glyph_path(cairo_t* cr, const cairo_glyph_t* glyphs, int count)
{
    Note(cr, glyphs, count);
    Drawn([&] { Own().glyphPath(cr, glyphs, count); });
}

}  // extern "C"
