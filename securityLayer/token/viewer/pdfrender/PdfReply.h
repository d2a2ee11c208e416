// What the PDF render program (PdfRender.cpp) writes to its standard output
// and the viewer reads back (ViewerPdfModule.h): a sequence of records, each
// a tag byte, a length (4 bytes, most significant first) and that many
// bytes:
//   'N'  the number of pages the document has (4 bytes)
//   'P'  one rendered page: width and height in pixels (4 bytes each), then
//        the page's PNG picture
//   'L'  a line for the viewer's log (why the document cannot be shown)
//   'C'  a line for the viewer's log, however the rendering ends: a layer
//        of the program's confinement that the kernel lacks
//   'H'  before the picture of a page whose text is partly not seen
//        (TextInk.h): the page's number (4 bytes, from 1), then what is
//        not seen (4 bytes): kTextNotSeen, glyphs drawn that leave no ink
//        of their own (white, covered, clipped away, off the page), and
//        kTextNotDrawn, text that is not drawn at all (the invisible mode of
//        a scanned page's text layer)
//   'S'  the number of the page (4 bytes, from 1) whose smallest text would
//        be drawn below the least legible height even at the most scale;
//        the program then ends with kExitTextTooSmall
//   'Q'  the number of the page (4 bytes, from 1) with text squeezed too
//        narrow to be legible, or drawn over other text; the program then
//        ends with kExitTextTooSmall
//   'E'  the end (no bytes): everything was written
// Pages come in order, every page of the document, each drawn at the scale
// that makes it as wide as the width to fit, kept between the least and the
// most pixels per point, into a picture of at most the width and height
// given (which may lower the scale); a document with a page too large for
// that at the least scale writes no page. When the least height of text is
// given, a page whose smallest text drawn (its em, pixels) would be lower
// at that scale is drawn larger, as far as the most scale and the picture
// allow, so that it is that high; only text that is seen (TextInk.h)
// counts. A reply without its end record,
// or from a program that did not exit with 0, counts as a document that
// cannot be shown.
//
// The program is started as
//   tessera-pdf-render <width to fit> <most width> <most height> <least pixels per 1000 points>
//                      <most pixels per 1000 points> [<least pixels per 1000 of the smallest text>]
// with the PDF as its standard input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pdfreply {

inline constexpr char kProgramName[] = "tessera-pdf-render";

// The program's exit codes besides 0 (every page was written).
inline constexpr int kExitUsage = 64;         // wrong arguments
inline constexpr int kExitUnreadable = 65;    // poppler cannot open the document, or it has no pages
inline constexpr int kExitPageFailed = 66;    // a page cannot be rendered, legibly or at all, or written
inline constexpr int kExitTextTooSmall = 67;  // a page's text would not be drawn legibly (record 'S' or 'Q')
inline constexpr int kExitOutOfMemory = 70;   // an allocation past the address-space limit

inline constexpr unsigned char kPageCount = 'N';
inline constexpr unsigned char kPage = 'P';
inline constexpr unsigned char kLogLine = 'L';
inline constexpr unsigned char kConfinementNote = 'C';
inline constexpr unsigned char kSmallText = 'S';
inline constexpr unsigned char kSqueezedText = 'Q';
inline constexpr unsigned char kUnseenText = 'H';

// What record 'H' says is not seen of a page's text.
inline constexpr uint32_t kTextNotSeen = 1;
inline constexpr uint32_t kTextNotDrawn = 2;
inline constexpr unsigned char kEnd = 'E';

// The record head: tag and length.
inline constexpr size_t kHeadSize = 5;

inline void PutU32(std::vector<unsigned char>& out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

inline uint32_t GetU32(const unsigned char* in)
{
    return (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
}

// A whole record: head and bytes.
inline std::vector<unsigned char> Record(unsigned char tag, const std::vector<unsigned char>& bytes = {})
{
    std::vector<unsigned char> out;
    out.reserve(kHeadSize + bytes.size());
    out.push_back(tag);
    PutU32(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

}  // namespace pdfreply
