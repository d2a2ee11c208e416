// The style sheets a laid-out part may carry: its style elements in head and
// its style attributes, read as the view's engine reads CSS (tokens,
// escapes, comments, case, blocks) and written again in a canonical form,
// which is all of them the view ever gets. The reader knows what CSS 2
// writes and the drawn-page check can judge: rules of every CSS 2 selector
// and the structural ones of CSS 3, :link and :visited (the view follows no
// link), ::before and ::after (which add nothing without content), in
// @media blocks that hold for the view too, and declarations that can only
// move, size or colour text (fonts of the view's text fonts, lengths in
// every CSS 2 unit and rem, colours with rgba() and hsla() too, spacing,
// margins, padding, borders and their radii, widths and heights, box
// sizing, block, inline and inline-block display, white space, alignment,
// tables, lists, overflow), !important in a sheet. Media queries (types
// and the features of width, colour and resolution) are decided once, for
// the view the page is checked in: the blocks that hold are written as
// plain rules, the others, sheets of other media, @charset, @page and page
// breaks are read and left out, so that a later change of the view's size
// changes no rule. What could hide, overlap, reorder or add text unseen by
// that check (negative values, shadows, generated content, positioning and
// stacking, opacity, transforms, other displays, floats, text transforms,
// writing direction, images, fonts of the page's own, imports, other
// pseudo-elements, dynamic pseudo-classes), and anything the reader does
// not understand, refuses the sheet: the part is then shown as its source
// text with a line naming what was found. Small print is not refused: the
// view draws it at its reading size (ViewerWebSettings.h).
#pragma once

#include <string>

namespace secureviewer {

struct CssRead {
    // The sheet (or declaration list) in canonical form: printable ASCII,
    // no '<' or '&', every rule and declaration in its order.
    std::string canonical;
    // What was found beyond the allowed styles, as the part's line names
    // it ("die Stilangabe „display“"); empty when none.
    std::string refused;
};

// The view a page's media queries are decided for: a screen of this width
// in CSS pixels, one device pixel each, eight bits a colour, light.
struct MediaView {
    int width = 786;  // the view of the viewer's default window (800 pixels)
};

// The view of a viewer window windowWidth pixels wide (at least 640): the
// window less the sides of its frame and the view's border.
MediaView MediaViewOfWindow(int windowWidth);

// The text of a style element: in an XHTML page the text of its text nodes
// and CDATA sections (its comments are none of it).
CssRead ReadStyleSheet(const std::string& sheet, const MediaView& view = MediaView());

// The value of a style attribute: a list of declarations, without
// !important (an attribute's would win over the viewer's own bounds).
CssRead ReadStyleAttribute(const std::string& declarations);

// How a list of media queries reads (a style element's media attribute):
// one holds for the view (SCREEN: the sheet applies), none does (such as
// print: the sheet is read and not applied), or it cannot be read.
enum class StyleMedia { SCREEN, OTHER, UNREAD };
StyleMedia ReadStyleMedia(const std::string& media, const MediaView& view = MediaView());

// Letter spacing beyond 0.3 times the font size and word spacing beyond
// once the font size are refused; a test may switch that bound off (on by
// default) to see the drawn page's check judge such spacing by itself.
void SetSpacingBoundsForTesting(bool on);

}  // namespace secureviewer
