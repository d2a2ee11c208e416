// The style sheets a laid-out part may carry: its style elements in head and
// its style attributes, read as the view's engine reads CSS (tokens,
// escapes, comments, case, blocks) and written again in a canonical form,
// which is all of them the view ever gets. The reader knows what CSS 2
// writes and the drawn-page check can judge: rules of every CSS 2 selector
// and the structural ones of CSS 3, in @media blocks of the screen too, and
// declarations that can only move, size or colour text (fonts of the
// view's text fonts, lengths in every CSS 2 unit, opaque colours, spacing,
// margins, padding, borders, widths, white space, alignment, tables,
// lists, overflow), !important in a sheet. Sheets and @media blocks of
// other media, @charset and @page are read and left out. What could hide,
// overlap, reorder or add text unseen by that check (negative values,
// shadows, generated content, positioning and stacking, transforms,
// display, floats, writing direction, images, fonts of the page's own,
// imports, pseudo-elements, dynamic pseudo-classes), and anything the
// reader does not understand, refuses the sheet: the part is then shown as
// its source text with a line naming what was found. Small print is not
// refused: the view draws it at its reading size (ViewerWebSettings.h).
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

// The text of a style element: in an XHTML page the text of its text nodes
// and CDATA sections (its comments are none of it).
CssRead ReadStyleSheet(const std::string& sheet);

// The value of a style attribute: a list of declarations, without
// !important (an attribute's would win over the viewer's own bounds).
CssRead ReadStyleAttribute(const std::string& declarations);

// How a list of media types reads (a style element's media attribute): it
// names the screen (screen or all: the sheet applies), only other media
// types of CSS 2 (print: the sheet is read and not applied), or anything
// else.
enum class StyleMedia { SCREEN, OTHER, UNREAD };
StyleMedia ReadStyleMedia(const std::string& media);

}  // namespace secureviewer
