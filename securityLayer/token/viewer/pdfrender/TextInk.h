// What the text drawn on a page (DrawnText.h) shows of itself. A glyph is
// seen when it leaves ink of its own: inside its box, the page's picture
// drawn with its text differs from the same picture drawn without it. White
// text on white, text under an opaque box drawn after it, text outside the
// clipping path and text off the picture leave none. Only the glyphs seen
// are judged for legibility: their drawn size (the em's height, and its
// width, which a horizontal scaling squeezes) and whether they stand apart
// (glyphs drawn over each other, by character spacing or by a second run
// at the same place, are no longer read as the letters they are).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "securityLayer/token/viewer/pdfrender/DrawnText.h"

namespace pdfrender {

// The least width of an em as drawn, as a share of its height, that reads
// as the same size: text squeezed further counts as smaller text, in that
// proportion.
inline constexpr double kLegibleWidthShare = 0.75;
// Below this share of its height an em is no longer legible at any size.
inline constexpr double kLeastWidthShare = 0.25;

struct PageText {
    // The smallest legible size of the glyphs seen, in pixels: the em's
    // height, or less where the em is squeezed below kLegibleWidthShare.
    // Nothing when no glyph is seen.
    std::optional<double> smallest;
    // Glyphs seen that are squeezed below kLeastWidthShare or drawn over
    // another glyph.
    bool squeezed = false;
    // Glyphs drawn that leave no ink of their own.
    size_t unseen = 0;
};

// Judges glyphs, noted while the page was drawn into withText, against the
// same page drawn without its text into withoutText (two RGB pictures of
// the same size). Glyphs drawn on another surface (a pattern's tile, a
// mask) have no place on the picture: each counts as seen.
PageText JudgeText(const std::vector<DrawnGlyph>& glyphs, cairo_surface_t* withText, cairo_surface_t* withoutText);

// A character of the page's text, with its box in pixels of the picture.
struct TextBox {
    double left = 0, top = 0, right = 0, bottom = 0;
};

// How many of the characters (not white space) the page's text holds stand
// where no glyph was drawn on its picture, width x height pixels: text in
// the invisible mode, as a scanned page's text layer.
size_t UndrawnCharacters(const std::vector<TextBox>& characters, const std::vector<DrawnGlyph>& glyphs, int width,
                         int height);

}  // namespace pdfrender
