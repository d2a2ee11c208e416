// The PDF parts of the viewer: the limits and the budget of their
// renderings, and the page that shows the rendered pages.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "securityLayer/token/viewer/ViewerPages.h"

namespace secureviewer {

// What all the PDF renderings of one request may take together: one
// deadline, counted from the first rendering on, and the most bytes of page
// pictures, which the signed images put into the request's pages take as
// well (SignedImages.h). A part rendered once the deadline has passed, or whose pictures
// would pass the bytes left, is shown as the notice; each rendering is
// killed at the deadline. Safe to use from any thread.
class PdfRequestBudget {
public:
    static constexpr std::chrono::milliseconds DEADLINE{60000};
    static constexpr size_t MAX_PICTURE_BYTES = 64u * 1024 * 1024;

    explicit PdfRequestBudget(std::chrono::milliseconds deadline = DEADLINE, size_t maxPictureBytes = MAX_PICTURE_BYTES);

    // Time left for renderings; the deadline starts at the first call.
    std::chrono::milliseconds TimeLeft();
    size_t PictureBytesLeft();
    // Takes bytes of pictures; false, taking nothing, when fewer are left.
    bool TakePictureBytes(size_t bytes);
    // A new request: the deadline is not started and every byte is left.
    void Reset();

private:
    std::mutex lock;
    const std::chrono::milliseconds deadline;
    const size_t maxPictureBytes;
    std::optional<std::chrono::steady_clock::time_point> end;
    size_t bytesLeft;
};

// The width in pixels that a PDF page's picture may take in a viewer window
// windowWidth pixels wide (the size the settings keep; the viewer makes it at
// least 640) without the view scrolling sideways: the window less the
// view's border (3 pixels each side, SecureViewer::DoLayout), the margins of
// the viewer's own page (12 pixels each side, ViewerPages.h), the picture's
// border (1 pixel each side), room for the vertical scrollbar of a page
// taller than the view (21 pixels where it is not laid over the page) and
// for the sides of a window manager's frame (4 pixels each). The viewer's
// default window of 800 pixels leaves 739: A4 at 1.24 pixels a point,
// 10-point text 12.4 pixels high.
int PdfPictureWidth(int windowWidth);

// The width of the viewer window whose view has room for a picture
// pictureWidth pixels wide (the inverse of PdfPictureWidth, at least 640).
int PdfWindowWidth(int pictureWidth);

// Bounds of the PDF rendering. poppler runs in a program of its own
// (ViewerPdfModule.h), started for each PDF part: it renders every page of
// the document into a picture of a bounded size, and the kernel holds it to
// an address space and processor time; past the deadline, or past the most
// bytes of pictures, it is killed. A part whose rendering breaks a limit is
// shown as the notice, never some of its pages.
//
// A page is drawn at the scale that makes it as wide as fitWidth, the width
// the view has for it (PdfPictureWidth), between minScale, 1 pixel a point
// (72 dpi: 10-point text 10 pixels high), below which its text is no longer
// legible, and maxScale: the view shows it whole in its width, and only a
// page wider than fitWidth points keeps the view's sideways scroll. Its
// picture is never larger than maxPageWidth x maxPageHeight pixels, which
// may lower the scale further; a page too large for that at minScale gets
// the notice. A page whose smallest text drawn (the em of its glyphs with
// ink; text in the invisible mode, as scanned pages carry their text layer,
// is not drawn and does not count) would be lower than legiblePixels at
// that scale is drawn at the larger scale that makes it so high, as far as
// maxScale and the largest picture allow. Only the text seen counts (glyphs
// that leave ink of their own, pdfrender/TextInk.h: white text, text clipped
// away or covered does not), and a glyph squeezed narrower than three
// quarters of its height counts as smaller in that proportion; text squeezed
// below a quarter or drawn over other text gets the notice, with a line
// saying that it is too narrow or drawn over itself. 4-point text would need 2.25
// pixels a point, so a page with it gets the notice, with a line saying
// that its text is too small to be shown legibly; 6-point text draws A4
// 893 pixels wide. The viewer then opens its window wide enough for the
// widest picture (PdfWindowWidth) as far as the screen allows; a page wider
// than widestView, the room the widest window the screen holds leaves, has
// a line above its picture that says it is wider than the view. With 1240 x 1754 pixels (A4 at 150 dpi), turned
// for a page wider than high (so that A4 across with 6-point text is drawn
// 1263 pixels wide), the largest page drawn is 1240 x 1754 points (437 x
// 619 mm) either way: A3 and A2 at 1.04 or less; larger pages get the
// notice. The largest picture's
// surface takes 8.7 MB (4 bytes a pixel): that page, text on it, renders
// within 64 MiB of the address space.
struct PdfLimits {
    int fitWidth = PdfPictureWidth(800);  // pixels: the default window's
    int maxPageWidth = 1240;   // pixels (A4 at 150 dpi)
    int maxPageHeight = 1754;  // pixels
    double minScale = 1.0;     // pixels per point: the least that keeps text legible
    double maxScale = 2.0;     // pixels per point
    double legiblePixels = 9;  // the least em height of the smallest text drawn; 0: not looked at
    int widestView = 0;        // pixels: the room of the widest window; 0: unknown
    size_t addressSpaceBytes = 512u * 1024 * 1024;
    int processorSeconds = 20;
    std::chrono::milliseconds deadline{30000};  // wall clock
    size_t maxReplyBytes = 128u * 1024 * 1024;  // all pictures together
    // The budget of the request the part belongs to; none: the part alone.
    PdfRequestBudget* request = nullptr;
};

// One rendered PDF page: a PNG picture and its size in pixels, and what of
// its text is not seen on it: glyphs drawn that leave no ink of their own
// (white, covered, clipped away, off the page), and text not drawn at all
// (the invisible mode, as a scanned page carries its text layer).
struct RenderedPage {
    std::vector<unsigned char> png;
    int width = 0;
    int height = 0;
    bool textNotSeen = false;
    bool textNotDrawn = false;
};

struct RenderedPdf {
    int pageCount = 0;                // pages the document has
    std::vector<RenderedPage> pages;  // every one of them
};

// Renders every page of a PDF in the render program; nothing when poppler
// cannot open the document, a page cannot be rendered (legibly within the
// limits, or at all), the program cannot be started, its rendering breaks a
// limit or the request's budget is used up (each logged). smallTextPage,
// when given, gets the page whose text would be drawn too small (from 1),
// or 0; squeezedTextPage the page whose text is squeezed too narrow or
// drawn over other text.
std::optional<RenderedPdf> RenderPdf(const std::vector<unsigned char>& pdf, const PdfLimits& limits = {},
                                     int* smallTextPage = nullptr, int* squeezedTextPage = nullptr);

// The page showing a rendered PDF: its pages as pictures, each given up once
// it is in the page, so that no picture is held twice for longer than that;
// above each picture wider than widestView (when given) a line saying that
// the page is wider than the view, and above a page whose text is partly
// not seen or not drawn a line saying so. Its widestPicture is that of the
// widest.
ShownPage PdfPage(RenderedPdf&& pdf, int widestView = 0);

}  // namespace secureviewer
