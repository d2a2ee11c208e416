/*
 * Sizes PDF page pictures against the viewer window, renders a PDF in a separate program within a
 * per-request budget of time and picture bytes, and builds the HTML page that shows the result.
 * RenderPdf narrows the given limits to what the request's PdfRequestBudget has left, renders, and
 * then charges the pictures' bytes to that budget, which its mutex lets several renders of one
 * request share. PdfPage turns the result into one picture per page. Each picture is preceded by
 * notices when the page is wider than the view or carries text that is not seen or not drawn.
 */
#include "securityLayer/token/viewer/PdfPages.h"

#include <algorithm>

#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/token/viewer/ViewerPdfModule.h"

namespace secureviewer {

namespace {

// The pixels of a viewer window's width beside a PDF page's picture.
constexpr int AroundPicture()
{
    // The parts add up to 6 + 24 + 2 + 21 + 8 = 61 pixels.
    constexpr int viewBorder = 2 * 3;
    constexpr int pageMargins = 2 * 12;
    constexpr int pictureBorder = 2 * 1;
    // The view's vertical scrollbar where it is not laid over the page.
    constexpr int scrollbar = 21;
    // The sides of a window manager's frame, which the stored size counts.
    constexpr int frameSides = 2 * 4;
    return viewBorder + pageMargins + pictureBorder + scrollbar + frameSides;
}

}  // namespace

int PdfPictureWidth(int windowWidth)
{
    // The window is first held to 640..100000 pixels. A 1024-pixel window gives a 963-pixel
    // picture, and a 500-pixel window counts as 640, giving 579.
    return std::clamp(windowWidth, 640, 100000) - AroundPicture();
}

int PdfWindowWidth(int pictureWidth)
{
    // This inverts PdfPictureWidth within that range: a 963-pixel picture needs a 1024-pixel
    // window, and any picture narrower than 579 still gets 640.
    return std::clamp(pictureWidth + AroundPicture(), 640, 100000);
}

PdfRequestBudget::PdfRequestBudget(std::chrono::milliseconds deadline, size_t maxPictureBytes)
    : deadline(deadline), maxPictureBytes(maxPictureBytes), bytesLeft(maxPictureBytes)
{
}

std::chrono::milliseconds PdfRequestBudget::TimeLeft()
{
    std::lock_guard<std::mutex> guard(lock);
    const auto now = std::chrono::steady_clock::now();
    // The deadline starts at the first call, not at construction, and stays fixed until Reset.
    if (!end)
        end = now + deadline;
    // Once the deadline has passed, 0 is returned rather than a negative duration, and RenderPdf
    // reads 0 as the time being used up.
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(*end - now));
}

size_t PdfRequestBudget::PictureBytesLeft()
{
    std::lock_guard<std::mutex> guard(lock);
    return bytesLeft;
}

bool PdfRequestBudget::TakePictureBytes(size_t bytes)
{
    std::lock_guard<std::mutex> guard(lock);
    // All or nothing: asking for more than is left takes nothing.
    if (bytes > bytesLeft)
        return false;
    bytesLeft -= bytes;
    return true;
}

void PdfRequestBudget::Reset()
{
    std::lock_guard<std::mutex> guard(lock);
    // The next TimeLeft starts a new deadline.
    end.reset();
    bytesLeft = maxPictureBytes;
}

std::optional<RenderedPdf> RenderPdf(const std::vector<unsigned char>& pdf, const PdfLimits& given, int* smallTextPage,
                                     int* squeezedTextPage)
{
    // Both are zeroed first, so a refusal by the budget leaves no stale page numbers.
    if (smallTextPage)
        *smallTextPage = 0;
    if (squeezedTextPage)
        *squeezedTextPage = 0;
    const std::string logName = "SecureViewer: the PDF is shown as its notice";
    PdfLimits limits = given;
    PdfRequestBudget* budget = given.request;
    if (budget) {
        const std::chrono::milliseconds time = budget->TimeLeft();
        const size_t bytes = budget->PictureBytesLeft();
        if (time.count() == 0 || bytes == 0) {
            LogMessageText(logName, time.count() == 0 ? "the request's time for rendering PDFs has passed"
                                                      : "the request's pictures of PDF pages are used up");
            return std::nullopt;
        }
        // A render may take no longer than the request has left. A 30 s limit with 5 s left
        // becomes 5 s.
        limits.deadline = std::min(limits.deadline, time);
        // Room for the records around the pictures.
        limits.maxReplyBytes = std::min(limits.maxReplyBytes, bytes + 64 * 1024);
    }
    PdfRenderOutcome outcome = RenderPdfInProgram(pdf, limits);
    for (const std::string& note : outcome.confinementNotes)
        LogMessageText("SecureViewer: the PDF render program runs less confined", note);
    if (!outcome.logName.empty())
        LogMessageText(outcome.logName, outcome.logText);
    if (smallTextPage)
        *smallTextPage = outcome.smallTextPage;
    if (squeezedTextPage)
        *squeezedTextPage = outcome.squeezedTextPage;
    // Bytes are charged only after a successful render, with the whole sum taken in one locked
    // call. Another render of the same request may have taken bytes since PictureBytesLeft, so the
    // pictures can still be refused here.
    if (outcome.pdf && budget) {
        size_t pictureBytes = 0;
        for (const RenderedPage& page : outcome.pdf->pages)
            pictureBytes += page.png.size();
        if (!budget->TakePictureBytes(pictureBytes)) {
            LogMessageText(logName, "its pictures of " + std::to_string(pictureBytes) +
                                        " bytes would pass those left to the request");
            return std::nullopt;
        }
    }
    return std::move(outcome.pdf);
}

ShownPage PdfPage(RenderedPdf&& pdf, int widestView)
{
    int widest = 0;
    // The title counts pdf.pageCount, not the pictures in pdf.pages.
    const std::string title = pdf.pageCount == 1
                                  ? TranslateText("PDF-Dokument, 1 Seite")
                                  : Format(TranslateText("PDF-Dokument, %s Seiten"), std::to_string(pdf.pageCount));
    std::string body;
    for (size_t i = 0; i < pdf.pages.size(); ++i) {
        RenderedPage& page = pdf.pages[i];
        const std::string alt = Format(TranslateText("Seite %s"), std::to_string(i + 1));
        widest = std::max(widest, page.width);
        // With widestView at 0 or below, no page is reported as too wide.
        if (widestView > 0 && page.width > widestView)
            body += "<p>" +
                    XmlEscape(Format(TranslateText("Seite %s ist breiter als die Anzeige. Ihren rechten Teil sehen Sie, "
                                                   "wenn Sie die Ansicht zur Seite verschieben."),
                                     std::to_string(i + 1))) +
                    "</p>\n";
        if (page.textNotSeen)
            body += "<p>" +
                    XmlEscape(Format(TranslateText("Seite %s enthält Text, der nicht sichtbar ist (etwa weiß, verdeckt "
                                                   "oder abgeschnitten). Er wird mit dem Dokument signiert, ohne hier "
                                                   "zu erscheinen."),
                                     std::to_string(i + 1))) +
                    "</p>\n";
        if (page.textNotDrawn)
            body += "<p>" +
                    XmlEscape(Format(TranslateText("Seite %s enthält eine Textebene, die nicht gezeichnet wird (etwa "
                                                   "den erkannten Text einer eingescannten Seite). Sie wird mit dem "
                                                   "Dokument signiert, ohne hier zu erscheinen."),
                                     std::to_string(i + 1))) +
                    "</p>\n";
        // Decoded when painted, so that no page shows blank for a while.
        body += "<div class=\"page\"><img decoding=\"sync\" src=\"" + DataUrl("image/png", page.png) + "\" width=\"" +
                std::to_string(page.width) + "\" height=\"" + std::to_string(page.height) + "\" alt=\"" +
                XmlEscape(alt) + "\"></div>\n";
        // Swapping with an empty vector releases each picture's memory once it is in the body, so
        // the bytes are not held twice while the page is built. This is why pdf is taken as an
        // rvalue.
        std::vector<unsigned char>().swap(page.png);
    }
    ShownPage shown = HtmlPage(title, body);
    // widestPicture is the widest page's width in pixels, whether or not it passes widestView.
    shown.widestPicture = widest;
    return shown;
}

}  // namespace secureviewer
