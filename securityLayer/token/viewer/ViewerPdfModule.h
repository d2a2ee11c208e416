// The viewer's side of the PDF render program (pdfrender/PdfRender.cpp,
// lib/tessera/tessera-pdf-render beside the program's folder): nothing of
// poppler is loaded into the program itself. For each PDF part the program
// is started anew with the document as its standard input under the limits
// of PdfLimits (platform/LimitedChild.h: address space and processor time set
// by the kernel before it runs, a wall-clock deadline after which it is
// killed), and its pictures come back over a pipe (pdfrender/PdfReply.h).
// While it renders, the toolkit keeps handling its events, and a program
// that is shutting down (its dialogs refused) kills the render at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "securityLayer/token/viewer/PdfPages.h"

namespace secureviewer {

// What became of one rendering.
struct PdfRenderOutcome {
    std::optional<RenderedPdf> pdf;  // the pages; nothing: the notice is shown
    std::string logName;             // a line for the program's log, empty when none
    std::string logText;
    // The page whose smallest text would be drawn below the legible height
    // even at the most scale (from 1); 0 when no page was found so.
    int smallTextPage = 0;
    // The page with text squeezed too narrow to be legible, or drawn over
    // other text (from 1); 0 when no page was found so.
    int squeezedTextPage = 0;
    // Lines for the log however it ended: the render program's
    // confinement layers that the kernel lacks.
    std::vector<std::string> confinementNotes;
};

// Renders pdf in the render program within limits. The limits may only be
// lowered, never raised, by the test setting TESSERA_TEST_PDF_LIMITS
// ("cpu=<seconds>,deadline_ms=<milliseconds>,as_mib=<MiB>", any of them).
// GUI thread (or a program without a toolkit).
PdfRenderOutcome RenderPdfInProgram(const std::vector<unsigned char>& pdf, const PdfLimits& limits);

// Reads the render program's reply as it comes, piece by piece, keeping
// no more of it than the record not yet whole: what ReadPdfReply reads
// whole.
class PdfReplyReader {
public:
    PdfReplyReader(const PdfLimits& limits, std::string& logText, std::vector<std::string>* notes = nullptr);
    void Feed(const unsigned char* data, size_t size);
    // The pages, when the reply read was whole and consistent.
    std::optional<RenderedPdf> Finish();
    // The page the reply named as one whose text would be drawn too small
    // (from 1), 0 when it named none.
    int SmallTextPage() const { return smallTextPage; }
    // The same for text squeezed or drawn over other text.
    int SqueezedTextPage() const { return squeezedTextPage; }

private:
    bool Take(unsigned char tag, const unsigned char* body, size_t length);

    const PdfLimits& limits;
    std::string& logText;
    std::vector<std::string>* notes;
    std::vector<unsigned char> pending;
    RenderedPdf out;
    int smallTextPage = 0;
    int squeezedTextPage = 0;
    // What record 'H' said of the next page's text.
    uint32_t unseenText = 0;
    bool counted = false, ended = false, bad = false;
};

// Reads the render program's reply (pdfreply::Record sequence): nothing
// unless it is complete, ends with its end record and gives every page the
// document has, each a PNG picture of its stated size within the limits. A log line in the reply
// goes to logText, its confinement notes to notes when given.
std::optional<RenderedPdf> ReadPdfReply(const std::vector<unsigned char>& reply, const PdfLimits& limits,
                                        std::string& logText, std::vector<std::string>* notes = nullptr);

// The render program's path: beside the viewer's modules, or the one a test
// set (empty: the own place again).
std::string PdfRenderProgramPath();
void SetPdfRenderProgramForTesting(const std::string& path);

}  // namespace secureviewer
