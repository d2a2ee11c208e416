// What the secure viewer's web view shows of a part. Every character of a
// part's text appears on the screen, legible and in its logical order, or
// the part is shown as its source text with a line that says why. For
// every part the viewer's store serves a page of its own: plain text as
// itself on a text page (PlainTextPage), the pages of a PDF rendered
// locally into images, a notice with the MIME type, the size and the
// SHA-256 of exactly the bytes that are signed, an XML part as its markup,
// an HTML or XHTML part laid out with the viewer's own stylesheet (after
// the part's own styles as the style reader writes them again) when its
// markup is on the allowlist, or the part's source text. A large text or
// XML part is served as a plain-text page in many small blocks (see
// LargeTextPage). The signed
// images of an HTML page are put into the page as data: addresses, the only
// images the view's content policy lets it load. What is signed never
// changes: the shown page is built beside the signed bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "securityLayer/token/viewer/CssReader.h"
#include "securityLayer/token/viewer/PdfPages.h"
#include "securityLayer/token/viewer/SignedImages.h"
#include "securityLayer/token/viewer/ViewerPages.h"

namespace secureviewer {

// The bytes of a part left out of its signature (an excluded byte range):
// from and to count from 0 and are both left out.
struct ExcludedRange {
    size_t from = 0;
    size_t to = 0;
};

// The page shown in place of a part of contentType (a ContentType code) with
// the bytes shown (every content type now has one). The
// facts of the signed bytes are taken from signedBytes where they differ
// from the bytes shown (an excluded byte range), else from shownBytes.
// excluded, when given, is the range whose bytes the shown bytes mark.
//
// The view never applies a stylesheet that a part names, applies a part's
// own styles only as the strict style reader writes them again (CssReader.h),
// and never shows a part serialised anew. An XML part (text/xml, application/xml) is
// always shown as its markup, every byte as it is (see SourceTextPage): its
// elements, attributes, comments and processing instructions are seen, and
// nothing of it is laid out. An HTML or XHTML part is laid out only when
// all its markup can neither hide, clip, reorder nor add text: elements and
// attributes of an allowlist (headings, paragraphs, lists, tables,
// emphasis, line breaks, preformatted text, links, images, their
// alternative text drawn in a caption of the viewer's own below each, meta
// elements of the charset, the part's own content type or a viewport),
// character references of visible characters, no
// comment, processing instruction or declaration beyond a doctype, no text
// in a table outside its cells, no table of more than ten columns, in
// XHTML no content in an element the view draws none of (br, hr, img,
// meta), no nesting more than 128 elements deep and no encoding declared
// beyond a small set the view reads, and style elements in head and style
// attributes of the rules and bounded properties the style reader knows,
// their media queries decided for view;
// it is laid out with those styles as the reader wrote them, then the
// viewer's fixed stylesheet (as wide as the view, text at reading size),
// its title shown, and its signed images put into its own
// bytes, where only their addresses change. Shown as their source text with
// a line that says why are: an HTML or XHTML part with anything else (the
// line names the first thing found) or of LARGE_MARKUP_SIZE or more, an XML or XHTML part that is not
// well-formed, names a stylesheet of its own, declares entities or has any
// document type definition of its own, an HTML, XHTML or XML part with an
// excluded range, and a text or markup part that holds a character that
// would not show as itself or a right-to-left letter (ShownCharacters.h),
// judged in markup on the text as the view decodes it; a plain-text part
// whose right-to-left letters all stand in runs drawn in their own
// direction (RightToLeftRuns) is shown as itself.
std::optional<ShownPage> MakeShownPage(int contentType, const std::vector<unsigned char>& shownBytes,
                                       const std::vector<SignedImage>& images,
                                       const std::vector<unsigned char>* signedBytes = nullptr,
                                       const PdfLimits& limits = {}, const ExcludedRange* excluded = nullptr,
                                       const MediaView& view = MediaView());

// Text and XML parts from this size on are shown by LargeTextPage.
constexpr size_t LARGE_TEXT_SIZE = 256 * 1024;
// HTML and XHTML parts from this size on are shown as their source text:
// laid out, the densest allowed markup (a paragraph or a list item every
// few bytes) costs the view's web process about a kilobyte per byte, so
// that such a page stays within a few hundred megabytes; a letter or an
// invoice is a few to some tens of kilobytes.
constexpr size_t LARGE_MARKUP_SIZE = 256 * 1024;
// The most bytes of a part in one block of that page.
constexpr size_t TEXT_BLOCK_SIZE = 8 * 1024;

// A part as a plain-text page: the note, the facts of the signed bytes,
// then every byte of the part, escaped, in <pre> blocks of at most
// TEXT_BLOCK_SIZE bytes, cut after a line break where the block has one,
// never inside a UTF-8 character or a CR LF pair. The view paints such a
// page block by block as it arrives and lays out a block out of sight only
// when it comes near the screen; one text of megabytes it lays out whole,
// line by line, before its load ends (an XML document of them it may never
// finish). Each block starts with a line break, which the HTML parser drops,
// so that a part's own line break at the start of a block stays.
// A character that would not show as itself is shown as one visible
// symbol, the same wherever the viewer shows text (ShownCharacters.h): a
// control byte other than tab, line feed and carriage return as its symbol
// of the Control Pictures block (U+2400 to U+241F, U+2421 for DEL), a C1
// control character and each byte that starts no valid UTF-8 character as
// U+FFFD, any other (a format character, private use, an unassigned code
// point or noncharacter, an overlay or enclosing mark, a combining mark
// past the third on one base, a character no font draws) as its number
// between white square brackets, such as U+27E6 "U+202E" U+27E7; the page
// then says so.
// Lines wrap at the view's width, runs of spaces, tabs and no-break spaces
// and overlong words too, every character kept. Every character stands in
// the order it has in the part (the blocks override the writing
// direction), right-to-left letters too, but for the runs of them that
// RightToLeftRuns finds in a text whose right-to-left letters all stand in
// such runs: each is drawn
// isolated in its own direction, so that a name reads as written and its
// letters join; a page with such letters says which of the two it does.
ShownPage SourceTextPage(const std::string& mimeType, const std::vector<unsigned char>& shownBytes,
                         const std::vector<unsigned char>& signedBytes, const std::string& note);

// A plain-text part as itself: a text page that holds just its blocks, as
// SourceTextPage makes them (no note, no facts). Its text (ShownPage::text),
// which the page the view draws must show, is the part's own, as decoded:
// the page is held to the signed text, not to what the builder made of it.
ShownPage PlainTextPage(const std::vector<unsigned char>& shownBytes);

// For tests: a change PlainTextPage makes to the text it puts into the page
// (never to the text the page is held to), as a faulty builder would; none
// (the default) leaves it as it is.
void SetPlainTextChangeForTesting(std::function<std::string(const std::string&)> change);

// A large text or XML part as a plain-text page (SourceTextPage).
ShownPage LargeTextPage(const std::string& mimeType, const std::vector<unsigned char>& shownBytes,
                        const std::vector<unsigned char>& signedBytes);

// The notice for a part the view cannot show; why, when given, is a line
// before it that says why.
ShownPage NoticePage(const std::string& mimeType, const std::vector<unsigned char>& signedBytes,
                     const std::string& why = std::string());

// The content policy every page of the viewer is served with: a sandbox
// that runs no script of the page (only the view's own check, in a world of
// its own, runs), loads nothing beyond data: images, and applies no style
// but the viewer's own stylesheets, named by their SHA-256, and the page's
// pageStyles (ShownPage::styleSources): the hashes of the canonical style
// sheets and attributes of a laid-out part. Any other style element or
// attribute is refused by it as well.
std::string ContentSecurityPolicy(const std::string& pageStyles = std::string());

}  // namespace secureviewer
