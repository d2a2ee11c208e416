// The PDF pages of the secure viewer come from the render program, a process
// of their own under the kernel's limits: hostile documents (forms nested to
// draw a billion times, images that declare gigapixels in a few hundred
// bytes, a page of a million fills) end in the notice that names the signed
// bytes, with the limit that stopped them in the log line; an ordinary PDF
// still becomes its page pictures; a reply that is not whole is refused.
// The hostile documents come from tests/token/hostile_pdfs.py.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <cairo.h>

#include "libs/base64/Base64.h"
#include "libs/common/Constants.h"
#include "securityLayer/token/viewer/SecureViewerDisplay.h"
#include "securityLayer/token/viewer/ViewerPdfModule.h"
#include "securityLayer/token/viewer/pdfrender/PdfReply.h"
#include "tests/support/Deadline.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestPaths.h"

namespace {

using secureviewer::PdfLimits;

// Every kind of tests/token/hostile_pdfs.py, made by one run of it (a start
// of the interpreter takes more processor time than most renderings here):
// each as a line with its name and length, then its bytes.
const std::map<std::string, std::vector<unsigned char>>& GeneratedPdfs()
{
    static const std::map<std::string, std::vector<unsigned char>> pdfs = [] {
        std::map<std::string, std::vector<unsigned char>> all;
        const std::string command = "python3 '" + TESSERA_SOURCE_DIR + "/tests/token/hostile_pdfs.py' --all";
        std::vector<unsigned char> out;
        {
            std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
            if (!pipe)
                return all;
            std::array<unsigned char, 65536> buffer{};
            size_t n;
            while ((n = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0)
                out.insert(out.end(), buffer.data(), buffer.data() + n);
        }
        for (auto at = out.begin(); at != out.end();) {
            const auto lineEnd = std::find(at, out.end(), '\n');
            std::istringstream head(std::string(at, lineEnd));
            std::string kind;
            size_t length = 0;
            if (lineEnd == out.end() || !(head >> kind >> length) ||
                static_cast<size_t>(out.end() - lineEnd - 1) < length)
                break;
            all[kind].assign(lineEnd + 1, lineEnd + 1 + static_cast<std::ptrdiff_t>(length));
            at = lineEnd + 1 + static_cast<std::ptrdiff_t>(length);
        }
        return all;
    }();
    return pdfs;
}

std::vector<unsigned char> GeneratedPdf(const std::string& kind)
{
    const auto found = GeneratedPdfs().find(kind);
    return found == GeneratedPdfs().end() ? std::vector<unsigned char>() : found->second;
}

// Limits small enough for the hostile cases to end soon, each at the limit
// it is meant to meet: the processor-time cases with the least time the
// kernel counts, a second (the nested forms never end, the fills take half
// a minute, the ordinary page a twentieth of a second), the memory cases
// with little address space (and the production processor time, so that a
// slow machine does not end them by time first). The deadline, a wait,
// lies well past either.
PdfLimits TestLimits(bool littleTime, bool littleMemory)
{
    PdfLimits limits;
    if (littleTime)
        limits.processorSeconds = 1;
    limits.addressSpaceBytes = (littleMemory ? 128u : 256u) * 1024 * 1024;
    limits.deadline = testsupport::Scaled(std::chrono::milliseconds(90000));
    return limits;
}

std::string Text(const std::vector<unsigned char>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct Pixel {
    int r, g, b;
};

// The colour of a PNG picture's pixel at (x, y).
Pixel PixelOf(const std::vector<unsigned char>& png, int x, int y)
{
    struct Reader {
        const std::vector<unsigned char>* png;
        size_t at = 0;
    } reader{&png};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(
        [](void* closure, unsigned char* data, unsigned int length) {
            auto* r = static_cast<Reader*>(closure);
            if (r->png->size() - r->at < length)
                return CAIRO_STATUS_READ_ERROR;
            std::copy_n(r->png->data() + r->at, length, data);
            r->at += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    Pixel pixel{-1, -1, -1};
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        const unsigned char* row = cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        const uint32_t value = reinterpret_cast<const uint32_t*>(row)[x];
        pixel = {int((value >> 16) & 0xFF), int((value >> 8) & 0xFF), int(value & 0xFF)};
    }
    cairo_surface_destroy(surface);
    return pixel;
}

// A picture's PNG as the renderer would send it: only its header matters to
// the reader.
std::vector<unsigned char> PngHead(uint32_t width, uint32_t height)
{
    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    pdfreply::PutU32(png, width);
    pdfreply::PutU32(png, height);
    png.insert(png.end(), {8, 2, 0, 0, 0, 0, 0, 0, 0});
    return png;
}

std::vector<unsigned char> PageRecord(uint32_t width, uint32_t height, std::vector<unsigned char> png)
{
    std::vector<unsigned char> body;
    pdfreply::PutU32(body, width);
    pdfreply::PutU32(body, height);
    body.insert(body.end(), png.begin(), png.end());
    return pdfreply::Record(pdfreply::kPage, body);
}

std::vector<unsigned char> CountRecord(uint32_t count)
{
    std::vector<unsigned char> body;
    pdfreply::PutU32(body, count);
    return pdfreply::Record(pdfreply::kPageCount, body);
}

std::vector<unsigned char> Join(std::initializer_list<std::vector<unsigned char>> parts)
{
    std::vector<unsigned char> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace

TEST(PdfRender, HostilePdfsEndInTheNoticeAtTheLimitThatStopsThem)
{
    const struct {
        const char* kind;
        const char* limit;  // in the log line
        PdfLimits limits;
    } cases[] = {
        {"nested-forms", "processor time", TestLimits(true, false)},
        {"fill-operators", "processor time", TestLimits(true, false)},
        {"jpx", "address space", TestLimits(false, true)},
        {"jbig2", "address space", TestLimits(false, true)},
        {"flate", "address space", TestLimits(false, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const PdfLimits& limits = c.limits;
        const std::vector<unsigned char> pdf = GeneratedPdf(c.kind);
        ASSERT_GT(pdf.size(), 100u);

        const secureviewer::PdfRenderOutcome outcome = secureviewer::RenderPdfInProgram(pdf, limits);
        EXPECT_FALSE(outcome.pdf.has_value());
        EXPECT_NE(outcome.logText.find(c.limit), std::string::npos) << outcome.logText;

        const auto shown = secureviewer::MakeShownPage(CONTENT_PDF, pdf, {}, nullptr, limits);
        ASSERT_TRUE(shown);
        const std::string page = Text(shown->body);
        EXPECT_NE(page.find("Dieser Inhalt kann nicht angezeigt werden"), std::string::npos);
        EXPECT_NE(page.find(">application/pdf<"), std::string::npos);
        EXPECT_NE(page.find(std::to_string(pdf.size()) + " Bytes"), std::string::npos);
        EXPECT_NE(page.find(secureviewer::Sha256Hex(pdf)), std::string::npos);
        EXPECT_EQ(page.find("data:image/png"), std::string::npos);
    }
}

TEST(PdfRender, AnOrdinaryPdfBecomesItsPagePictures)
{
    const std::vector<unsigned char> pdf = GeneratedPdf("ordinary");
    ASSERT_GT(pdf.size(), 100u);
    // Also within the small limits of the hostile cases.
    for (const PdfLimits& limits : {PdfLimits{}, TestLimits(true, true)}) {
        const secureviewer::PdfRenderOutcome outcome = secureviewer::RenderPdfInProgram(pdf, limits);
        ASSERT_TRUE(outcome.pdf) << outcome.logText;
        EXPECT_EQ(outcome.pdf->pageCount, 1);
        ASSERT_EQ(outcome.pdf->pages.size(), 1u);
        const secureviewer::RenderedPage& page = outcome.pdf->pages[0];
        // 200 x 200 points at two pixels a point; a red square in the middle.
        EXPECT_EQ(page.width, 400);
        EXPECT_EQ(page.height, 400);
        const Pixel middle = PixelOf(page.png, 200, 200), corner = PixelOf(page.png, 10, 10);
        EXPECT_EQ((std::array<int, 3>{middle.r, middle.g, middle.b}), (std::array<int, 3>{255, 0, 0}));
        EXPECT_EQ((std::array<int, 3>{corner.r, corner.g, corner.b}), (std::array<int, 3>{255, 255, 255}));
    }
    const auto shown = secureviewer::MakeShownPage(CONTENT_PDF, pdf, {});
    ASSERT_TRUE(shown);
    EXPECT_NE(Text(shown->body).find("PDF-Dokument, 1 Seite"), std::string::npos);
    EXPECT_NE(Text(shown->body).find("data:image/png;base64,"), std::string::npos);
}

// What the renderer cannot draw fails the page: a picture or mask wider or
// taller than the largest surface would otherwise be left off it without a
// word. Optional content that is off by default is shown; content of which
// only a part can be shown at once, a group the renderer does not list and
// content shown only while groups are off fail, also when their objects are
// kept in a compressed object stream; so does optional content whose object
// stream cannot be read for the scan (a filter other than flate, more bytes
// than allowed, a dictionary whose comment hides where it starts). The same
// kinds of picture at a size that can be drawn, a group off by default, also
// packed (and with strings in a stream's dictionary), and a packed document
// without optional content show on the page.
TEST(PdfRender, WhatCannotBeDrawnWholeFailsThePage)
{
    const struct {
        const char* kind;
        const char* said;  // in the log line; nothing: the page is shown
        int x, y;          // a pixel of the picture that must show
        Pixel ink;
    } cases[] = {
        {"wide-image", "an image, mask or pattern on it cannot be drawn", 0, 0, {}},
        {"tall-image", "an image, mask or pattern on it cannot be drawn", 0, 0, {}},
        {"wide-stencil-mask", "an image, mask or pattern on it cannot be drawn", 0, 0, {}},
        {"wide-soft-mask", "an image, mask or pattern on it cannot be drawn", 0, 0, {}},
        {"radio-layers", "optional content that cannot all be shown at once", 0, 0, {}},
        {"unlisted-layer", "optional content that cannot all be shown at once", 0, 0, {}},
        {"layer-off-condition", "optional content that cannot all be shown at once", 0, 0, {}},
        {"packed-unlisted-layer", "optional content that cannot all be shown at once", 0, 0, {}},
        {"packed-layer-off-condition", "optional content that cannot all be shown at once", 0, 0, {}},
        {"hex-packed-hidden-layer", "optional content that cannot all be shown at once", 0, 0, {}},
        {"commented-packed-unlisted-layer", "optional content that cannot all be shown at once", 0, 0, {}},
        {"padded-packed-hidden-layer", "optional content that cannot all be shown at once", 0, 0, {}},
        {"small-image", nullptr, 200, 170, {0, 0, 0}},
        {"hidden-layer", nullptr, 200, 200, {255, 0, 0}},
        {"packed-hidden-layer", nullptr, 200, 200, {255, 0, 0}},
        {"hex-packed-ordinary", nullptr, 200, 200, {255, 0, 0}},
        {"noted-packed-hidden-layer", nullptr, 200, 200, {255, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::vector<unsigned char> pdf = GeneratedPdf(c.kind);
        ASSERT_GT(pdf.size(), 100u);
        const secureviewer::PdfRenderOutcome outcome = secureviewer::RenderPdfInProgram(pdf, PdfLimits{});
        if (c.said) {
            EXPECT_FALSE(outcome.pdf.has_value());
            EXPECT_NE(outcome.logText.find(c.said), std::string::npos) << outcome.logText;
            continue;
        }
        ASSERT_TRUE(outcome.pdf) << outcome.logText;
        ASSERT_EQ(outcome.pdf->pages.size(), 1u);
        const Pixel pixel = PixelOf(outcome.pdf->pages[0].png, c.x, c.y);
        EXPECT_EQ((std::array<int, 3>{pixel.r, pixel.g, pixel.b}), (std::array<int, 3>{c.ink.r, c.ink.g, c.ink.b}));
    }
}

// Every page is drawn, at a scale that keeps its text legible, or the part
// gets the notice: the 51st page as the first; the ordinary sizes, a turned
// page and one with its own unit as they always were; the largest page that
// fits the picture at one pixel a point; a page a point wider or taller, and
// the largest box a page may have, get the notice with why. Pages that do
// not all fit the request's pictures give the notice too, never the pages
// that did.
TEST(PdfRender, EveryPageIsDrawnLegiblyOrThePartGetsTheNotice)
{
    const char* const tooLarge = "at the least scale that keeps its text legible, 1 pixel per point";
    const struct {
        const char* kind;
        int pages;          // 0: the notice
        int width, height;  // of the last page, pixels
        int x, y;           // a pixel of its black bar
        std::string said;   // in the log line of the notice
    } cases[] = {
        {"fifty-one-pages", 51, 596, 840, 180, 740, ""},
        {"a4", 1, 739, 1046, 112, 984, ""},
        {"letter", 1, 739, 956, 109, 896, ""},
        {"a3-landscape", 1, 1191, 842, 90, 792, ""},
        {"a4-rotated", 1, 842, 595, 50, 90, ""},
        {"a4-user-unit", 1, 739, 1046, 112, 984, ""},
        {"largest-legible", 1, 1240, 1754, 90, 1704, ""},
        {"wider-than-legible", 0, 0, 0, 0, 0, std::string(tooLarge) + ", its 1241 x 1754 points"},
        {"taller-than-legible", 0, 0, 0, 0, 0, std::string(tooLarge) + ", its 1240 x 1755 points"},
        {"large-box", 0, 0, 0, 0, 0,
         "page 1 cannot be rendered: " + std::string(tooLarge) +
             ", its 14400 x 14400 points take more than 1240 x 1754 pixels"},
    };
    size_t fiftyOnePictures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::vector<unsigned char> pdf = GeneratedPdf(c.kind);
        ASSERT_GT(pdf.size(), 100u);
        const secureviewer::PdfRenderOutcome outcome = secureviewer::RenderPdfInProgram(pdf, PdfLimits{});
        if (c.pages == 0) {
            EXPECT_FALSE(outcome.pdf);
            EXPECT_NE(outcome.logText.find(c.said), std::string::npos) << outcome.logText;
            continue;
        }
        ASSERT_TRUE(outcome.pdf) << outcome.logText;
        EXPECT_EQ(outcome.pdf->pageCount, c.pages);
        ASSERT_EQ(outcome.pdf->pages.size(), static_cast<size_t>(c.pages));
        const secureviewer::RenderedPage& last = outcome.pdf->pages.back();
        EXPECT_EQ(last.width, c.width);
        EXPECT_EQ(last.height, c.height);
        const Pixel bar = PixelOf(last.png, c.x, c.y);
        EXPECT_EQ((std::array<int, 3>{bar.r, bar.g, bar.b}), (std::array<int, 3>{0, 0, 0}));
        if (std::string(c.kind) == "fifty-one-pages")
            for (const secureviewer::RenderedPage& rendered : outcome.pdf->pages)
                fiftyOnePictures += rendered.png.size();
    }

    // The viewer's page: every page, or (one byte of pictures short) the
    // notice.
    const std::vector<unsigned char> pdf = GeneratedPdf("fifty-one-pages");
    const auto all = secureviewer::MakeShownPage(CONTENT_PDF, pdf, {});
    ASSERT_TRUE(all);
    EXPECT_NE(Text(all->body).find("<title>PDF-Dokument, 51 Seiten"), std::string::npos);
    EXPECT_EQ(Count(Text(all->body), "data:image/png"), 51u);
    ASSERT_GT(fiftyOnePictures, 0u);
    secureviewer::PdfRequestBudget budget(secureviewer::PdfRequestBudget::DEADLINE, fiftyOnePictures - 1);
    PdfLimits limits;
    limits.request = &budget;
    const auto shortOfOne = secureviewer::MakeShownPage(CONTENT_PDF, pdf, {}, nullptr, limits);
    ASSERT_TRUE(shortOfOne);
    EXPECT_NE(Text(shortOfOne->body).find("<title>Dieser Inhalt kann nicht angezeigt werden"), std::string::npos);
    EXPECT_NE(Text(shortOfOne->body).find(secureviewer::Sha256Hex(pdf)), std::string::npos);
    EXPECT_EQ(Text(shortOfOne->body).find("data:image/png"), std::string::npos);
}

// A page is drawn as wide as the view has room for in the viewer's window:
// A4 in the default window at 1.24 pixels a point (10-point text 12.4 pixels
// high), larger in a larger window; never below one pixel a point, so that
// a page wider than the room (A4 in the smallest window, A3 across) keeps
// the sideways scroll; never above two, so that a small page is not blown
// up; and no larger than the largest picture, turned for a page across,
// which a wide window's A3 across meets first. The sizes in points are the fixtures' media boxes;
// their ink (the black bar near the foot, the red square in the middle)
// stands where the scale puts it.
TEST(PdfRender, PagesAreDrawnAsWideAsTheViewHasRoomFor)
{
    const struct {
        const char* kind;
        int window;         // the viewer window's width, pixels
        int points[2];      // the page's width and height
        int width, height;  // its picture, pixels
        bool scrolls;       // wider than the room the view has
        int ink[2];         // a point of ink, in points from the top left
        Pixel colour;
    } cases[] = {
        {"a4", 800, {595, 842}, 739, 1046, false, {90, 792}, {0, 0, 0}},
        {"a4", 1024, {595, 842}, 963, 1363, false, {90, 792}, {0, 0, 0}},
        {"a4", 640, {595, 842}, 595, 842, true, {90, 792}, {0, 0, 0}},
        {"a3-landscape", 800, {1191, 842}, 1191, 842, true, {90, 792}, {0, 0, 0}},
        {"a3-landscape", 4000, {1191, 842}, 1754, 1240, false, {90, 792}, {0, 0, 0}},
        {"a4", 4000, {595, 842}, 1190, 1684, false, {90, 792}, {0, 0, 0}},
        {"ordinary", 800, {200, 200}, 400, 400, false, {100, 100}, {255, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " in a window " + std::to_string(c.window) + " pixels wide");
        const std::vector<unsigned char> pdf = GeneratedPdf(c.kind);
        ASSERT_GT(pdf.size(), 100u);
        PdfLimits limits;
        limits.fitWidth = secureviewer::PdfPictureWidth(c.window);
        const secureviewer::PdfRenderOutcome outcome = secureviewer::RenderPdfInProgram(pdf, limits);
        ASSERT_TRUE(outcome.pdf) << outcome.logText;
        ASSERT_EQ(outcome.pdf->pages.size(), 1u);
        const secureviewer::RenderedPage& page = outcome.pdf->pages[0];
        EXPECT_EQ(page.width, c.width);
        EXPECT_EQ(page.height, c.height);
        EXPECT_EQ(page.width > limits.fitWidth, c.scrolls);
        const double scale = double(c.width) / c.points[0];
        EXPECT_GE(scale, 1.0);
        EXPECT_LE(scale, 2.0);
        const Pixel ink = PixelOf(page.png, int(std::lround(c.ink[0] * scale)), int(std::lround(c.ink[1] * scale)));
        EXPECT_EQ((std::array<int, 3>{ink.r, ink.g, ink.b}), (std::array<int, 3>{c.colour.r, c.colour.g, c.colour.b}));
    }
}

TEST(PdfRender, WithoutItsProgramAPdfGetsTheNotice)
{
    secureviewer::SetPdfRenderProgramForTesting(TESSERA_BUILD_DIR + "/lib/tessera/no-such-program");
    const std::vector<unsigned char> pdf = GeneratedPdf("ordinary");
    const secureviewer::PdfRenderOutcome outcome = secureviewer::RenderPdfInProgram(pdf, PdfLimits{});
    const auto shown = secureviewer::MakeShownPage(CONTENT_PDF, pdf, {});
    secureviewer::SetPdfRenderProgramForTesting({});
    EXPECT_FALSE(outcome.pdf);
    EXPECT_NE(outcome.logText.find("cannot be started"), std::string::npos) << outcome.logText;
    ASSERT_TRUE(shown);
    EXPECT_NE(Text(shown->body).find(secureviewer::Sha256Hex(pdf)), std::string::npos);
}

// All the PDF parts of a request share one deadline: with a render program
// that never answers, the first part is killed at the request's deadline and
// the parts after it get the notice without a rendering, so that four and
// forty parts end about when one does (each alone would run to its own
// deadline of half a minute). The program marks each start of its own with
// an empty file named after its process (it may write no bytes): it was
// started once at most (none when it was killed before it made the mark).
TEST(PdfRender, AllPartsOfARequestEndWithinItsOneDeadline)
{
    char folder[] = "/tmp/pdf-render-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string program = std::string(folder) + "/never-answers", marks = std::string(folder) + "/starts";
    ASSERT_EQ(mkdir(marks.c_str(), 0700), 0);
    testfiles::WriteFile(program, "#!/bin/sh\n: >'" + marks + "/'$$\nexec sleep 600\n");
    ASSERT_EQ(chmod(program.c_str(), 0700), 0);
    secureviewer::SetPdfRenderProgramForTesting(program);

    secureviewer::PdfRequestBudget budget(testsupport::Scaled(std::chrono::milliseconds(1000)));
    PdfLimits limits;
    limits.request = &budget;
    const std::vector<unsigned char> pdf = GeneratedPdf("ordinary");
    size_t notices = 0;
    for (int part = 0; part < 44; ++part) {
        const auto shown = secureviewer::MakeShownPage(CONTENT_PDF, pdf, {}, nullptr, limits);
        notices += shown && Text(shown->body).find("Dieser Inhalt kann nicht angezeigt werden") != std::string::npos;
    }
    secureviewer::SetPdfRenderProgramForTesting({});
    const size_t started = static_cast<size_t>(std::distance(std::filesystem::directory_iterator(marks), {}));
    std::filesystem::remove_all(folder);
    EXPECT_EQ(notices, 44u);
    EXPECT_LE(started, 1u) << "parts after the request's deadline started the program";
    EXPECT_EQ(budget.TimeLeft().count(), 0);
}

// The pictures of all the PDF parts of a request stay under the request's
// cap: the parts whose pictures would pass it get the notice.
TEST(PdfRender, ThePicturesOfARequestStayUnderItsCap)
{
    const std::vector<unsigned char> pdf = GeneratedPdf("small-image");
    const secureviewer::PdfRenderOutcome alone = secureviewer::RenderPdfInProgram(pdf, PdfLimits{});
    ASSERT_TRUE(alone.pdf) << alone.logText;
    const size_t picture = alone.pdf->pages[0].png.size();

    const size_t cap = 2 * picture + picture / 2;
    secureviewer::PdfRequestBudget budget(secureviewer::PdfRequestBudget::DEADLINE, cap);
    PdfLimits limits;
    limits.request = &budget;
    std::string pages;
    for (int part = 0; part < 5; ++part) {
        const auto shown = secureviewer::MakeShownPage(CONTENT_PDF, pdf, {}, nullptr, limits);
        ASSERT_TRUE(shown);
        pages += Text(shown->body);
    }
    EXPECT_EQ(Count(pages, "data:image/png"), 2u);
    EXPECT_EQ(Count(pages, "<title>Dieser Inhalt kann nicht angezeigt werden"), 3u);
    EXPECT_EQ(budget.PictureBytesLeft(), cap - 2 * picture);

    budget.Reset();
    EXPECT_EQ(budget.PictureBytesLeft(), cap);
}

// The layers of confinement the kernel offers, asked of the kernel itself:
// the program's own notes say the same when our code fails to set a layer.
struct KernelLayers {
    bool landlock = false;     // any version
    bool signalScope = false;  // Landlock's sixth version
    bool filter = false;       // seccomp filters that fail a call with an errno
};

KernelLayers AskTheKernel()
{
    KernelLayers layers;
    const long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    layers.landlock = abi >= 1;
    layers.signalScope = abi >= 6;
    uint32_t action = SECCOMP_RET_ERRNO;
    layers.filter = syscall(__NR_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) == 0;
    return layers;
}

// The render program is started confined: a test build of it, started the
// same way with the same environment, tries what a renderer taken over by
// a document might, and each is refused; reading fonts still works. A row
// whose layer the kernel lacks is skipped; a layer the kernel has that the
// program could not set fails the test.
TEST(PdfRender, TheConfinedRenderProgramIsRefusedWhatItMustNotDo)
{
    char folder[] = "/tmp/pdf-confined-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string key = std::string(folder) + "/server-key.pem", home = std::string(folder) + "/home";
    testfiles::WriteFile(key, std::string("-----BEGIN PRIVATE KEY-----\n"));
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const char* homeBefore = std::getenv("HOME");
    const std::string savedHome = homeBefore ? homeBefore : "";
    setenv("HOME", home.c_str(), 1);

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    // Another process of the user, as the program that starts the renderer
    // is: the one whose memory it must not read and that it must not signal.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        for (;;)
            pause();
    }
    const std::string target = std::to_string(other);

    const KernelLayers kernel = AskTheKernel();
    const auto kernelHas = [&](const std::string& layer) {
        return layer == "Landlock" ? kernel.landlock : layer == "system call filter" ? kernel.filter : true;
    };
    secureviewer::SetPdfRenderProgramForTesting(TESSERA_BUILD_DIR + "/lib/tessera/tessera-pdf-confinement-probe");
    const struct {
        std::string line;
        const char* layer;  // the layer that refuses it; nothing: it is allowed
    } cases[] = {
        {"read " + key, "Landlock"},
        {"read /etc/passwd", "Landlock"},
        {"memory " + target, "Landlock"},
        {"trace " + target, "system call filter"},
        {"connect " + port, "system call filter"},
        {"write " + home + "/written", "Landlock"},
        {"write /tmp/pdf-confined-written", "Landlock"},
        {"fork", "system call filter"},
        {"list /etc/fonts", nullptr},
        {"read /etc/fonts/fonts.conf", nullptr},
        // Last: where it is not refused, it ends the other process.
        {"signal " + target, "system call filter"},
    };
    std::set<std::string> notes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string asked = c.line + "\n";
        const secureviewer::PdfRenderOutcome outcome =
            secureviewer::RenderPdfInProgram(std::vector<unsigned char>(asked.begin(), asked.end()), PdfLimits{});
        const std::string& said = outcome.logText;
        ASSERT_NE(said.find(c.line + ": "), std::string::npos) << said;
        const std::string lacking = " | lacking: ";
        for (size_t at = said.find(lacking); at != std::string::npos; at = said.find(lacking, at + 1)) {
            const size_t from = at + lacking.size();
            notes.insert(said.substr(from, said.find(" | ", from) - from));
        }
        if (!c.layer) {
            EXPECT_NE(said.find(c.line + ": done"), std::string::npos) << said;
            continue;
        }
        if (!kernelHas(c.layer)) {
            std::printf("skipped, the kernel lacks %s: %s\n", c.layer, said.c_str());
            continue;
        }
        EXPECT_NE(said.find(c.line + ": refused"), std::string::npos) << said;
    }
    secureviewer::SetPdfRenderProgramForTesting({});
    // Only a layer the kernel lacks may be missing.
    for (const std::string& note : notes) {
        const bool kernelLacksIt = (note.rfind("Landlock's signal scope", 0) == 0 && !kernel.signalScope) ||
                                   (note.rfind("Landlock ", 0) == 0 && !kernel.landlock) ||
                                   (note.rfind("the system call filter", 0) == 0 && !kernel.filter);
        EXPECT_TRUE(kernelLacksIt) << "a layer the kernel has is not set: " << note;
    }
    EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the other process was ended";
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);

    EXPECT_LT(accept(listener, nullptr, nullptr), 0);
    close(listener);
    EXPECT_NE(access((home + "/written").c_str(), F_OK), 0);
    EXPECT_NE(access("/tmp/pdf-confined-written", F_OK), 0);
    unlink(key.c_str());
    rmdir(home.c_str());
    rmdir(folder);
    if (homeBefore)
        setenv("HOME", savedHome.c_str(), 1);
    else
        unsetenv("HOME");
}

// The reply is read as what it is: bytes from a process that rendered a
// hostile document. Anything but a whole, consistent reply is refused.
TEST(PdfRender, RepliesThatAreNotWholeAndConsistentAreRefused)
{
    const PdfLimits limits;
    const auto end = pdfreply::Record(pdfreply::kEnd);
    const auto page = PageRecord(10, 20, PngHead(10, 20));
    const auto whole = Join({CountRecord(2), page, page, end});
    std::string said;
    const auto read = secureviewer::ReadPdfReply(whole, limits, said);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->pageCount, 2);
    EXPECT_EQ(read->pages.size(), 2u);
    EXPECT_EQ(read->pages[1].width, 10);
    EXPECT_EQ(read->pages[1].height, 20);
    // The same, read as it comes from the program: in pieces of any size.
    for (size_t piece : {size_t(1), size_t(7), whole.size()}) {
        SCOPED_TRACE(piece);
        secureviewer::PdfReplyReader reader(limits, said);
        for (size_t at = 0; at < whole.size(); at += piece)
            reader.Feed(whole.data() + at, std::min(piece, whole.size() - at));
        const auto pieces = reader.Finish();
        ASSERT_TRUE(pieces);
        EXPECT_EQ(pieces->pages.size(), 2u);
        EXPECT_EQ(pieces->pages[0].png, read->pages[0].png);
    }

    // What a page's text shows of itself comes before its picture, for it.
    const auto unseen = [](uint32_t page, uint32_t what) {
        std::vector<unsigned char> body;
        pdfreply::PutU32(body, page);
        pdfreply::PutU32(body, what);
        return pdfreply::Record(pdfreply::kUnseenText, body);
    };
    const auto marked = secureviewer::ReadPdfReply(
        Join({CountRecord(2), page, unseen(2, pdfreply::kTextNotSeen | pdfreply::kTextNotDrawn), page, end}), limits,
        said);
    ASSERT_TRUE(marked);
    EXPECT_FALSE(marked->pages[0].textNotSeen || marked->pages[0].textNotDrawn);
    EXPECT_TRUE(marked->pages[1].textNotSeen && marked->pages[1].textNotDrawn);

    std::vector<unsigned char> fiftyOfFiftyOne = CountRecord(51);
    for (int i = 0; i < 50; ++i)
        fiftyOfFiftyOne.insert(fiftyOfFiftyOne.end(), page.begin(), page.end());
    fiftyOfFiftyOne.insert(fiftyOfFiftyOne.end(), end.begin(), end.end());
    const struct {
        const char* name;
        std::vector<unsigned char> reply;
    } cases[] = {
        {"empty", {}},
        {"cut in a record", std::vector<unsigned char>(whole.begin(), whole.end() - 7)},
        {"no end", Join({CountRecord(3), page, page})},
        {"bytes after the end", Join({whole, pdfreply::Record(pdfreply::kLogLine)})},
        {"fewer pages than the document", Join({CountRecord(3), page, page, end})},
        {"more pages than the document", Join({CountRecord(1), page, page, end})},
        {"50 of 51 pages", fiftyOfFiftyOne},
        {"page before the count", Join({page, CountRecord(1), end})},
        {"no pages at all", Join({CountRecord(0), end})},
        {"wider than the limit", Join({CountRecord(1), PageRecord(1755, 20, PngHead(1755, 20)), end})},
        {"too large upright and across", Join({CountRecord(1), PageRecord(1241, 1241, PngHead(1241, 1241)), end})},
        {"picture of another size", Join({CountRecord(1), PageRecord(10, 20, PngHead(20, 10)), end})},
        {"not a PNG", Join({CountRecord(1), PageRecord(10, 20, std::vector<unsigned char>(40, 'x')), end})},
        {"unknown record", Join({CountRecord(1), page, pdfreply::Record('Z'), end})},
        {"unseen text for another page", Join({CountRecord(2), unseen(2, pdfreply::kTextNotSeen), page, page, end})},
        {"unseen text after the last page", Join({CountRecord(1), page, unseen(2, pdfreply::kTextNotSeen), end})},
        {"unseen text twice", Join({CountRecord(1), unseen(1, 1), unseen(1, 2), page, end})},
        {"unseen text of no known kind", Join({CountRecord(1), unseen(1, 4), page, end})},
        {"squeezed text with the pages", Join({CountRecord(1), page, pdfreply::Record(pdfreply::kSqueezedText,
                                                                                      {0, 0, 0, 1}), end})},
        {"length past the reply", Join({CountRecord(1), {pdfreply::kPage, 0x7F, 0xFF, 0xFF, 0xFF}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(secureviewer::ReadPdfReply(c.reply, limits, said));
    }
}
