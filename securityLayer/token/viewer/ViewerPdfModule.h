// The module libtessera_viewer_pdf.so renders the pages of a PDF part with
// poppler through cairo into PNG pictures (SecureViewerDisplay.h's
// RenderPdf). It is loaded when the first PDF part is shown; poppler and the
// libraries it brings stay out of the program until then.
#pragma once

#include <string>
#include <vector>

#include "securityLayer/token/viewer/SecureViewerDisplay.h"

namespace secureviewer {

// Renders pdf within limits into out. False when poppler cannot open the
// document or a page cannot be rendered. A line for the program's log (why
// poppler refused the document, or that the time budget stopped the
// rendering) comes back in logName and logText; logName stays empty when
// there is none.
using RenderPdfFunction = bool (*)(const std::vector<unsigned char>* pdf, const PdfLimits* limits, RenderedPdf* out,
                                   std::string* logName, std::string* logText);
inline constexpr const char* kRenderPdfSymbol = "tessera_viewer_pdf_render_v1";
inline constexpr const char* kPdfModuleName = "libtessera_viewer_pdf.so";

}  // namespace secureviewer
