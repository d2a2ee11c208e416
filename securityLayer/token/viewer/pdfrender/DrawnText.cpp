// The drawing library's glyph calls, defined here so that they take the
// library's place for the page renderer: each notes the glyphs it is given
// (DrawnText.h), then hands the call to the library's own, unless the text
// is left out.
#include "securityLayer/token/viewer/pdfrender/DrawnText.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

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

// The most glyphs noted on one page: a page past it cannot be judged.
constexpr size_t kMostGlyphs = 400000;

// What is noted for the page drawn now. The renderer draws on one thread.
struct Page {
    cairo_surface_t* surface = nullptr;
    int width = 0, height = 0;
    std::vector<pdfrender::DrawnGlyph> glyphs;
    uint32_t runs = 0;
    bool tooMany = false;
    bool textDrawn = true;
    // Inside a glyph call (the library draws a font's own glyph procedures
    // there) or a measure of glyphs: calls made there are part of a glyph.
    int inside = 0;
};

Page& Noted()
{
    static Page page;
    return page;
}

// The length of the vector (x, y) of the font's space through the current
// transformation, in pixels.
double Through(const cairo_matrix_t& ctm, double x, double y)
{
    cairo_matrix_transform_distance(&ctm, &x, &y);
    return std::hypot(x, y);
}

// Notes the glyphs cr is about to draw.
void Note(cairo_t* cr, const cairo_glyph_t* glyphs, int count)
{
    Page& page = Noted();
    if (page.inside > 0 || !glyphs || count <= 0)
        return;
    ++page.inside;
    // The em square on the picture: the font's units through the font
    // matrix and the current transformation.
    cairo_matrix_t font, ctm;
    cairo_get_font_matrix(cr, &font);
    cairo_get_matrix(cr, &ctm);
    const double em = Through(ctm, font.xy, font.yy), emWidth = Through(ctm, font.xx, font.yx);
    // Text of no size draws nothing.
    const bool sized = std::isfinite(em) && em > 0 && std::isfinite(emWidth) && emWidth > 0;
    const bool onPage = cairo_get_target(cr) == page.surface;
    const void* face = cairo_get_scaled_font(cr);
    const uint32_t run = ++page.runs;
    for (int i = 0; sized && i < count; ++i) {
        cairo_text_extents_t ink;
        cairo_glyph_extents(cr, &glyphs[i], 1, &ink);
        if (!(ink.width > 0 && ink.height > 0))
            continue;
        if (page.glyphs.size() >= kMostGlyphs) {
            page.tooMany = true;
            break;
        }
        // The box of the ink's corners on the picture.
        const double x0 = glyphs[i].x + ink.x_bearing, y0 = glyphs[i].y + ink.y_bearing;
        double left = INFINITY, top = INFINITY, right = -INFINITY, bottom = -INFINITY;
        for (const auto& [x, y] : {std::pair{x0, y0}, {x0 + ink.width, y0}, {x0, y0 + ink.height},
                                   {x0 + ink.width, y0 + ink.height}}) {
            double dx = x, dy = y;
            cairo_user_to_device(cr, &dx, &dy);
            left = std::min(left, dx);
            right = std::max(right, dx);
            top = std::min(top, dy);
            bottom = std::max(bottom, dy);
        }
        if (!(std::isfinite(left) && std::isfinite(top) && std::isfinite(right) && std::isfinite(bottom)))
            continue;
        pdfrender::DrawnGlyph glyph;
        glyph.left = static_cast<float>(left);
        glyph.top = static_cast<float>(top);
        glyph.right = static_cast<float>(right);
        glyph.bottom = static_cast<float>(bottom);
        glyph.em = em;
        glyph.emWidth = emWidth;
        glyph.index = static_cast<uint32_t>(glyphs[i].index);
        glyph.font = face;
        glyph.run = run;
        glyph.onPage = onPage;
        page.glyphs.push_back(glyph);
    }
    --page.inside;
}

// Runs the library's own call, inside which nothing is noted, unless the
// text is left out.
template <typename F>
void Drawn(F call)
{
    if (!Noted().textDrawn)
        return;
    ++Noted().inside;
    call();
    --Noted().inside;
}

// Notes the glyphs unless the text is left out.
void NoteDrawn(cairo_t* cr, const cairo_glyph_t* glyphs, int count)
{
    if (Noted().textDrawn)
        Note(cr, glyphs, count);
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
    Page& noted = Noted();
    noted.surface = page;
    noted.width = width;
    noted.height = height;
    noted.glyphs.clear();
    noted.runs = 0;
    noted.tooMany = false;
    noted.inside = 0;
}

void SetTextDrawn(bool drawn)
{
    Noted().textDrawn = drawn;
}

const std::vector<DrawnGlyph>& DrawnGlyphs()
{
    return Noted().glyphs;
}

bool TooManyGlyphs()
{
    return Noted().tooMany;
}

}  // namespace pdfrender

extern "C" {

void cairo_show_glyphs(cairo_t* cr, const cairo_glyph_t* glyphs, int count)
{
    NoteDrawn(cr, glyphs, count);
    Drawn([&] { Own().showGlyphs(cr, glyphs, count); });
}

void cairo_show_text_glyphs(cairo_t* cr, const char* utf8, int length, const cairo_glyph_t* glyphs, int count,
                            const cairo_text_cluster_t* clusters, int clusterCount, cairo_text_cluster_flags_t flags)
{
    NoteDrawn(cr, glyphs, count);
    Drawn([&] { Own().showTextGlyphs(cr, utf8, length, glyphs, count, clusters, clusterCount, flags); });
}

// Outlined text (and text that clips what is drawn after it) is drawn from
// its glyphs' path.
void cairo_glyph_path(cairo_t* cr, const cairo_glyph_t* glyphs, int count)
{
    NoteDrawn(cr, glyphs, count);
    Drawn([&] { Own().glyphPath(cr, glyphs, count); });
}

}  // extern "C"
