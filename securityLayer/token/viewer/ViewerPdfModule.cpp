// The module libtessera_viewer_pdf.so (ViewerPdfModule.h). It links poppler
// and cairo only, none of the program's libraries: what it has to say goes
// back to the program as text.
#include "securityLayer/token/viewer/ViewerPdfModule.h"

#include <cairo.h>
#include <poppler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

namespace secureviewer {

namespace {

cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length)
{
    auto* out = static_cast<std::vector<unsigned char>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

std::optional<RenderedPage> RenderPage(PopplerPage* page, const PdfLimits& limits)
{
    double widthPt = 0, heightPt = 0;
    poppler_page_get_size(page, &widthPt, &heightPt);
    if (!std::isfinite(widthPt) || !std::isfinite(heightPt) || widthPt < 1 || heightPt < 1)
        return std::nullopt;
    const double scale = std::min({limits.maxScale, limits.maxPageWidth / widthPt, limits.maxPageHeight / heightPt});
    RenderedPage out;
    out.width = std::max(1, static_cast<int>(std::lround(widthPt * scale)));
    out.height = std::max(1, static_cast<int>(std::lround(heightPt * scale)));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, out.width, out.height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_scale(cr, scale, scale);
    poppler_page_render(page, cr);
    const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const bool written = drawn && cairo_surface_write_to_png_stream(surface, AppendPng, &out.png) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    if (!written)
        return std::nullopt;
    return out;
}

bool Render(const std::vector<unsigned char>& pdf, const PdfLimits& limits, RenderedPdf& out, std::string& logName,
            std::string& logText)
{
    if (pdf.empty())
        return false;
    const auto started = std::chrono::steady_clock::now();
    GBytes* bytes = g_bytes_new(pdf.data(), pdf.size());
    GError* error = nullptr;
    PopplerDocument* document = poppler_document_new_from_bytes(bytes, nullptr, &error);
    g_bytes_unref(bytes);
    if (document == nullptr) {
        logName = "SecureViewer: the PDF cannot be opened";
        logText = error ? error->message : "";
        if (error)
            g_error_free(error);
        return false;
    }
    out.pageCount = poppler_document_get_n_pages(document);
    bool ok = out.pageCount > 0;
    for (int i = 0; ok && i < out.pageCount && i < limits.maxPages; ++i) {
        if (std::chrono::steady_clock::now() - started > limits.budget) {
            logName = "SecureViewer: PDF rendering stopped at its time budget";
            break;
        }
        PopplerPage* page = poppler_document_get_page(document, i);
        std::optional<RenderedPage> rendered = page ? RenderPage(page, limits) : std::nullopt;
        if (page)
            g_object_unref(page);
        if (!rendered)
            ok = false;
        else
            out.pages.push_back(std::move(*rendered));
    }
    g_object_unref(document);
    return ok && !out.pages.empty();
}

}  // namespace

}  // namespace secureviewer

extern "C" __attribute__((visibility("default"))) bool tessera_viewer_pdf_render_v1(
    const std::vector<unsigned char>* pdf, const secureviewer::PdfLimits* limits, secureviewer::RenderedPdf* out,
    std::string* logName, std::string* logText)
{
    if (!pdf || !limits || !out || !logName || !logText)
        return false;
    return secureviewer::Render(*pdf, *limits, *out, *logName, *logText);
}
