#include "securityLayer/token/viewer/pdfrender/TextInk.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <unordered_map>

namespace pdfrender {

namespace {

// A pixel differs between the two pictures when one of its channels
// differs by more than this: text nearly the colour of what is behind it
// leaves no ink that reads.
constexpr int kInkDifference = 40;
// The least share of a glyph's box that must differ for it to be seen, and
// at least one pixel.
constexpr double kInkShare = 0.02;
// Glyph boxes overlapping by more than this share of the smaller one's
// width and height stand over each other.
constexpr double kOverlapShare = 0.5;
// The same glyph drawn again closer than this share of its em (a bold drawn
// twice), or a run of the same rule-like glyph (a leader of underscores, no
// higher than this share of its em) over itself, reads as itself.
constexpr double kSamePlaceShare = 0.2;
// Pixels of a cell of the grid the glyphs are found in.
constexpr double kCell = 24;

struct Picture {
    const unsigned char* data = nullptr;
    int width = 0, height = 0, stride = 0;
};

Picture PictureOf(cairo_surface_t* surface)
{
    cairo_surface_flush(surface);
    return {cairo_image_surface_get_data(surface), cairo_image_surface_get_width(surface),
            cairo_image_surface_get_height(surface), cairo_image_surface_get_stride(surface)};
}

// Whether the glyph's box shows ink of its own: enough pixels differ.
bool Seen(const DrawnGlyph& glyph, const Picture& with, const Picture& without)
{
    const double left = std::floor(glyph.left), top = std::floor(glyph.top);
    const double right = std::ceil(glyph.right), bottom = std::ceil(glyph.bottom);
    const double area = std::max(1.0, (right - left) * (bottom - top));
    const int x0 = static_cast<int>(std::clamp(left, 0.0, double(with.width)));
    const int x1 = static_cast<int>(std::clamp(right, 0.0, double(with.width)));
    const int y0 = static_cast<int>(std::clamp(top, 0.0, double(with.height)));
    const int y1 = static_cast<int>(std::clamp(bottom, 0.0, double(with.height)));
    const double needed = std::max(1.0, std::ceil(area * kInkShare));
    double differing = 0;
    for (int y = y0; y < y1; ++y) {
        const auto* a = reinterpret_cast<const uint32_t*>(with.data + static_cast<size_t>(y) * with.stride);
        const auto* b = reinterpret_cast<const uint32_t*>(without.data + static_cast<size_t>(y) * without.stride);
        for (int x = x0; x < x1; ++x) {
            if (a[x] == b[x])
                continue;
            for (int shift = 0; shift <= 16; shift += 8) {
                if (std::abs(int((a[x] >> shift) & 0xFF) - int((b[x] >> shift) & 0xFF)) > kInkDifference) {
                    if (++differing >= needed)
                        return true;
                    break;
                }
            }
        }
    }
    return false;
}

double Width(const DrawnGlyph& g)
{
    return g.right - g.left;
}
double Height(const DrawnGlyph& g)
{
    return g.bottom - g.top;
}

// Whether a and b stand over each other so that neither reads as itself.
bool OverEachOther(const DrawnGlyph& a, const DrawnGlyph& b)
{
    const double across = std::min(a.right, b.right) - std::max(a.left, b.left);
    const double down = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
    if (!(across > kOverlapShare * std::min(Width(a), Width(b)) && down > kOverlapShare * std::min(Height(a), Height(b))))
        return false;
    if (a.index != b.index || a.font != b.font)
        return true;
    const double em = std::max(a.em, b.em);
    if (a.run == b.run)
        return Height(a) > kSamePlaceShare * em;
    return std::hypot(a.left - b.left, a.top - b.top) > kSamePlaceShare * em;
}

// The cells of the grid a box covers, within a picture width x height
// pixels (and a cell around it).
template <typename F>
void ForCells(double left, double top, double right, double bottom, int width, int height, F each)
{
    const auto cell = [](double at, int most) {
        return std::clamp(static_cast<long>(std::floor(at / kCell)), -1L, static_cast<long>(most / kCell) + 1);
    };
    const long x0 = cell(left, width), x1 = cell(right, width), y0 = cell(top, height), y1 = cell(bottom, height);
    for (long y = y0; y <= y1; ++y)
        for (long x = x0; x <= x1; ++x)
            each((static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(y));
}

}  // namespace

PageText JudgeText(const std::vector<DrawnGlyph>& glyphs, cairo_surface_t* withText, cairo_surface_t* withoutText)
{
    PageText out;
    const Picture with = PictureOf(withText), without = PictureOf(withoutText);
    const bool comparable = with.data && without.data && with.width == without.width &&
                            with.height == without.height && with.stride == without.stride;
    std::unordered_map<uint64_t, std::vector<size_t>> grid;
    // The glyph each glyph seen was last compared with, so that it is
    // compared once however many cells the two share.
    std::vector<size_t> comparedWith(glyphs.size(), SIZE_MAX);
    for (size_t i = 0; i < glyphs.size(); ++i) {
        const DrawnGlyph& glyph = glyphs[i];
        if (glyph.onPage && !(comparable && Seen(glyph, with, without))) {
            ++out.unseen;
            continue;
        }
        const double size = std::min<double>(glyph.em, glyph.emWidth / kLegibleWidthShare);
        if (!out.smallest || size < *out.smallest)
            out.smallest = size;
        if (glyph.emWidth < kLeastWidthShare * glyph.em)
            out.squeezed = true;
        if (!glyph.onPage || out.squeezed)
            continue;
        // Compared with the glyphs seen before it, then noted.
        ForCells(glyph.left, glyph.top, glyph.right, glyph.bottom, with.width, with.height, [&](uint64_t cell) {
            std::vector<size_t>& here = grid[cell];
            for (size_t other : here) {
                if (comparedWith[other] == i)
                    continue;
                comparedWith[other] = i;
                if (OverEachOther(glyphs[other], glyph))
                    out.squeezed = true;
            }
            here.push_back(i);
        });
    }
    return out;
}

size_t UndrawnCharacters(const std::vector<TextBox>& characters, const std::vector<DrawnGlyph>& glyphs, int width,
                         int height)
{
    // The middles of the glyphs drawn, by cell.
    std::unordered_map<uint64_t, std::vector<size_t>> grid;
    for (size_t i = 0; i < glyphs.size(); ++i) {
        if (!glyphs[i].onPage)
            continue;
        const double x = (glyphs[i].left + glyphs[i].right) / 2, y = (glyphs[i].top + glyphs[i].bottom) / 2;
        ForCells(x, y, x, y, width, height, [&](uint64_t cell) { grid[cell].push_back(i); });
    }
    size_t undrawn = 0;
    for (const TextBox& box : characters) {
        bool drawn = false;
        // A little room around the box: the text's boxes and the glyphs'
        // ink are measured apart.
        const double slack = 0.25 * std::max(1.0, box.bottom - box.top);
        const double left = box.left - slack, right = box.right + slack, top = box.top - slack,
                     bottom = box.bottom + slack;
        ForCells(left, top, right, bottom, width, height, [&](uint64_t cell) {
            if (drawn)
                return;
            const auto found = grid.find(cell);
            if (found == grid.end())
                return;
            for (size_t i : found->second) {
                const DrawnGlyph& g = glyphs[i];
                const double x = (g.left + g.right) / 2, y = (g.top + g.bottom) / 2;
                if (x >= left && x <= right && y >= top && y <= bottom) {
                    drawn = true;
                    return;
                }
            }
        });
        undrawn += drawn ? 0 : 1;
    }
    return undrawn;
}

}  // namespace pdfrender
