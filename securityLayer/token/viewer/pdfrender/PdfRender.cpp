// tessera-pdf-render: renders the pages of one PDF, read from standard input,
// with poppler through cairo into PNG pictures, written to standard output as
// PdfReply.h describes. The viewer starts it for each PDF part under limits
// the kernel holds it to (address space, processor time) and kills it at a
// deadline, so a hostile document ends this process and nothing else;
// before it reads the document it confines itself (Confinement.h). It
// links poppler and cairo and none of the program's libraries.
#include <cairo.h>
#include <poppler.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Confinement.h"
#include "securityLayer/token/viewer/pdfrender/DrawingFaults.h"
#include "securityLayer/token/viewer/pdfrender/DrawnText.h"
#include "securityLayer/token/viewer/pdfrender/PdfReply.h"
#include "securityLayer/token/viewer/pdfrender/TextInk.h"

namespace {

struct Limits {
    int fitWidth = 0;       // pixels: the width the view has for a page
    int maxPageWidth = 0;   // pixels
    int maxPageHeight = 0;  // pixels
    double minScale = 0;    // pixels per point: below, text is no longer legible
    double maxScale = 0;    // pixels per point
    // The least height in pixels of the em of the smallest text drawn on a
    // page; 0: text sizes do not count.
    double legiblePixels = 0;
};

struct Page {
    std::vector<unsigned char> png;
    int width = 0;
    int height = 0;
    // Its text as drawn (TextInk.h); set when the text was judged.
    std::optional<pdfrender::PageText> text;
    // Characters of its text that stand where nothing is drawn.
    size_t undrawn = 0;
};

bool ParseInt(const char* text, int& out)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 100000)
        return false;
    out = static_cast<int>(value);
    return true;
}

bool ParseLimits(int argc, char** argv, Limits& limits)
{
    if (argc != 6 && argc != 7)
        return false;
    int milliMin = 0, milliMax = 0, milliLegible = 0;
    if (!ParseInt(argv[1], limits.fitWidth) || !ParseInt(argv[2], limits.maxPageWidth) ||
        !ParseInt(argv[3], limits.maxPageHeight) || !ParseInt(argv[4], milliMin) || !ParseInt(argv[5], milliMax) ||
        milliMin > milliMax || (argc == 7 && !ParseInt(argv[6], milliLegible)))
        return false;
    limits.minScale = milliMin / 1000.0;
    limits.maxScale = milliMax / 1000.0;
    limits.legiblePixels = milliLegible / 1000.0;
    return true;
}

bool Write(const std::vector<unsigned char>& bytes)
{
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
}

bool WriteLog(const std::string& text)
{
    return Write(pdfreply::Record(pdfreply::kLogLine, std::vector<unsigned char>(text.begin(), text.end())));
}

std::vector<unsigned char> ReadInput()
{
    std::vector<unsigned char> in;
    unsigned char buffer[64 * 1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
        in.insert(in.end(), buffer, buffer + n);
    return in;
}

cairo_status_t AppendPng(void* closure, const unsigned char* data, unsigned int length)
{
    auto* out = static_cast<std::vector<unsigned char>*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

std::string Number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The largest picture of a page of widthPt x heightPt points, in pixels:
// maxPageWidth x maxPageHeight upright, the same turned for a page wider
// than high, so that a page across may be drawn as large as one upright.
std::pair<int, int> LargestPicture(double widthPt, double heightPt, const Limits& limits)
{
    if (widthPt > heightPt)
        return {limits.maxPageHeight, limits.maxPageWidth};
    return {limits.maxPageWidth, limits.maxPageHeight};
}

// The most scale a page of widthPt x heightPt points may be drawn at: the
// most of the limits, lowered to what the largest picture allows.
double MostScale(double widthPt, double heightPt, const Limits& limits)
{
    const auto [width, height] = LargestPicture(widthPt, heightPt, limits);
    return std::min({limits.maxScale, width / widthPt, height / heightPt});
}

// The size of the page's picture at scale.
void SizeAt(double widthPt, double heightPt, double scale, const Limits& limits, Page& out)
{
    const auto [width, height] = LargestPicture(widthPt, heightPt, limits);
    out.width = std::clamp(static_cast<int>(std::lround(widthPt * scale)), 1, width);
    out.height = std::clamp(static_cast<int>(std::lround(heightPt * scale)), 1, height);
}

// The scale the page is drawn at first, in pixels per point, and its
// picture's size: as wide as the view has room for, but never below the
// least scale that keeps its text legible (a wider page scrolls sideways)
// nor above the most, and lowered to what the largest picture allows;
// nothing, with why, when its size is not usable or the picture would be
// too large even at the least scale.
std::optional<double> PageScale(PopplerPage* page, const Limits& limits, Page& out, std::string& why)
{
    double widthPt = 0, heightPt = 0;
    poppler_page_get_size(page, &widthPt, &heightPt);
    if (!std::isfinite(widthPt) || !std::isfinite(heightPt) || widthPt < 1 || heightPt < 1) {
        why = "its size is not usable";
        return std::nullopt;
    }
    const double fitted = std::clamp(limits.fitWidth / widthPt, limits.minScale, limits.maxScale);
    const double scale = std::min(fitted, MostScale(widthPt, heightPt, limits));
    if (scale < limits.minScale) {
        why = "at the least scale that keeps its text legible, " + Number(limits.minScale) +
              (limits.minScale == 1 ? " pixel" : " pixels") + " per point, its " + Number(std::round(widthPt)) +
              " x " + Number(std::round(heightPt)) + " points take more than " +
              std::to_string(LargestPicture(widthPt, heightPt, limits).first) + " x " +
              std::to_string(LargestPicture(widthPt, heightPt, limits).second) + " pixels";
        return std::nullopt;
    }
    SizeAt(widthPt, heightPt, scale, limits, out);
    return scale;
}

// A picture of out's size, white; null, with why, when it cannot be made.
cairo_surface_t* WhitePicture(const Page& out, std::string& why)
{
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, out.width, out.height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        why = "its picture cannot be made";
        return nullptr;
    }
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_destroy(cr);
    return surface;
}

// Draws the page at scale onto surface, noting its text (DrawnText.h), or
// leaving it out; false, with why, when it cannot be drawn whole.
bool Draw(PopplerPage* page, double scale, cairo_surface_t* surface, const Page& out, bool withText, std::string& why)
{
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    pdfrender::ResetDrawingFaults();
    pdfrender::ResetDrawnText(surface, out.width, out.height);
    pdfrender::SetTextDrawn(withText);
    poppler_page_render(page, cr);
    pdfrender::SetTextDrawn(true);
    const bool drawn = cairo_status(cr) == CAIRO_STATUS_SUCCESS && !pdfrender::DrawingFailed();
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    if (!drawn)
        why = "an image, mask or pattern on it cannot be drawn";
    return drawn;
}

// The characters of the page's text that are no white space, with their
// boxes on a picture drawn at scale.
std::vector<pdfrender::TextBox> TextBoxes(PopplerPage* page, double scale)
{
    std::vector<pdfrender::TextBox> boxes;
    PopplerRectangle* rectangles = nullptr;
    guint count = 0;
    char* text = poppler_page_get_text(page);
    if (text && poppler_page_get_text_layout(page, &rectangles, &count)) {
        const char* at = text;
        for (guint i = 0; i < count && *at; ++i, at = g_utf8_next_char(at)) {
            const gunichar c = g_utf8_get_char(at);
            if (g_unichar_isspace(c) || !g_unichar_isgraph(c))
                continue;
            const PopplerRectangle& r = rectangles[i];
            boxes.push_back({std::min(r.x1, r.x2) * scale, std::min(r.y1, r.y2) * scale,
                             std::max(r.x1, r.x2) * scale, std::max(r.y1, r.y2) * scale});
        }
    }
    g_free(rectangles);
    g_free(text);
    return boxes;
}

// The page drawn at scale into a picture of out's size; nothing, with why,
// when it cannot be drawn whole. With judge set, its text is judged
// (TextInk.h) against the page drawn again without it, and its characters
// are looked for among the glyphs drawn.
std::optional<Page> DrawPage(PopplerPage* page, double scale, Page out, std::string& why, bool judge = false)
{
    cairo_surface_t* surface = WhitePicture(out, why);
    if (!surface)
        return std::nullopt;
    bool drawn = Draw(page, scale, surface, out, true, why);
    if (drawn && judge) {
        if (pdfrender::TooManyGlyphs()) {
            why = "it draws more glyphs than can be judged";
            drawn = false;
        } else if (cairo_surface_t* bare = WhitePicture(out, why)) {
            const std::vector<pdfrender::DrawnGlyph> glyphs = pdfrender::DrawnGlyphs();
            drawn = Draw(page, scale, bare, out, false, why);
            if (drawn) {
                out.text = pdfrender::JudgeText(glyphs, surface, bare);
                out.undrawn = pdfrender::UndrawnCharacters(TextBoxes(page, scale), glyphs, out.width, out.height);
            }
            cairo_surface_destroy(bare);
        } else {
            drawn = false;
        }
    }
    const bool written = drawn && cairo_surface_write_to_png_stream(surface, AppendPng, &out.png) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    if (drawn && !written)
        why = "its picture cannot be written";
    if (!written)
        return std::nullopt;
    return out;
}

// Why a page's text cannot be drawn legibly.
enum class Illegible { No, Small, Squeezed };

// The page as a picture, drawn at the scale PageScale gives it, or larger,
// so that its smallest text seen is legiblePixels high: up to the most
// scale it may be drawn at. Nothing, with why, when it cannot be drawn
// whole, or (illegible set) when its smallest text would be smaller even
// at the most scale, or its text is squeezed or drawn over itself.
std::optional<Page> RenderPage(PopplerPage* page, const Limits& limits, std::string& why, Illegible& illegible)
{
    Page out;
    const std::optional<double> fitted = PageScale(page, limits, out, why);
    if (!fitted)
        return std::nullopt;
    std::optional<Page> drawn = DrawPage(page, *fitted, out, why, limits.legiblePixels > 0);
    if (!drawn || !drawn->text)
        return drawn;
    if (drawn->text->squeezed) {
        illegible = Illegible::Squeezed;
        why = "text on it is squeezed to less than " + Number(pdfrender::kLeastWidthShare * 100) +
              " % of its width or drawn over other text";
        return std::nullopt;
    }
    const std::optional<double> smallest = drawn->text->smallest;
    if (!smallest)
        return drawn;
    // The text's size on the page, in points, and the scale that draws it
    // legibly.
    const double points = *smallest / *fitted;
    const double wanted = limits.legiblePixels / points;
    constexpr double slack = 1e-9;
    if (wanted <= *fitted * (1 + slack))
        return drawn;
    double widthPt = 0, heightPt = 0;
    poppler_page_get_size(page, &widthPt, &heightPt);
    const double most = MostScale(widthPt, heightPt, limits);
    if (wanted > most * (1 + slack)) {
        illegible = Illegible::Small;
        why = "its smallest text, " + Number(points) + " points high, would be drawn " + Number(points * most) +
              " pixels high at the most scale it may have, " + Number(most) + " pixels per point, less than " +
              Number(limits.legiblePixels);
        return std::nullopt;
    }
    SizeAt(widthPt, heightPt, wanted, limits, out);
    std::optional<Page> larger = DrawPage(page, wanted, out, why);
    if (larger) {
        larger->text = drawn->text;
        larger->undrawn = drawn->undrawn;
    }
    return larger;
}

// Whether c ends a PDF token: whitespace or a delimiter.
bool Delimiter(unsigned char c)
{
    return std::isspace(c) || std::string("()<>[]{}/%").find(static_cast<char>(c)) != std::string::npos;
}

// How often the name token name stands in the bytes (a delimiter or the end
// after it, so that "/OCG" does not count "/OCGs"), only where the name
// token before stands right before it (whitespace between) when one is given.
size_t CountNames(const std::vector<unsigned char>& pdf, const std::string& name, const std::string& before = {})
{
    const auto regular = [](unsigned char c) { return c > ' ' && c < 0x7F && !Delimiter(c); };
    size_t count = 0;
    for (auto at = pdf.begin();
         (at = std::search(at, pdf.end(), name.begin(), name.end())) != pdf.end(); at += name.size()) {
        const auto after = at + name.size();
        if (after != pdf.end() && regular(*after))
            continue;
        if (!before.empty()) {
            auto back = at;
            while (back != pdf.begin() && std::isspace(*(back - 1)))
                --back;
            if (back - pdf.begin() < static_cast<long>(before.size()) ||
                !std::equal(before.begin(), before.end(), back - before.size()))
                continue;
        }
        ++count;
    }
    return count;
}

// The most bytes the object streams of one document may inflate to, all
// together, for the scan of its names; more, and they count as unread.
constexpr size_t kMostInflatedBytes = 32u * 1024 * 1024;

// The zlib data at the start of data, inflated onto out; false when it is
// broken, ends before its end, or would take out past most bytes.
bool Inflate(const unsigned char* data, size_t size, std::vector<unsigned char>& out, size_t most)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = static_cast<uInt>(std::min<size_t>(size, UINT32_MAX));
    unsigned char buffer[64 * 1024];
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        status = inflate(&z, Z_NO_FLUSH);
        const size_t got = sizeof buffer - z.avail_out;
        if (out.size() + got > most) {
            status = Z_MEM_ERROR;
            break;
        }
        out.insert(out.end(), buffer, buffer + got);
    }
    inflateEnd(&z);
    return status == Z_STREAM_END;
}

// Whether bytes are one plain dictionary: "<<" and ">>" that pair up, with
// strings whose parentheses pair up (a backslash escapes the next byte) and
// hex strings, and no comment, escaped name, backslash or bracket outside
// them, which could make a dictionary read other than it looks.
bool PlainDictionary(const std::vector<unsigned char>& bytes)
{
    int depth = 0;
    bool opened = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = bytes[i];
        const bool doubled = i + 1 < bytes.size() && bytes[i + 1] == c;
        if (c == '(') {
            int nested = 1;
            while (nested > 0 && ++i < bytes.size()) {
                if (bytes[i] == '\\')
                    ++i;
                else if (bytes[i] == '(' || bytes[i] == ')')
                    nested += bytes[i] == '(' ? 1 : -1;
            }
            if (nested > 0)
                return false;
        } else if ((c == '<' || c == '>') && doubled) {
            ++i;
            depth += c == '<' ? 1 : -1;
            opened = true;
            if (depth < 0)
                return false;
        } else if (c == '<') {
            while (++i < bytes.size() && bytes[i] != '>')
                if (!std::isxdigit(bytes[i]) && !std::isspace(bytes[i]))
                    return false;
            if (i == bytes.size())
                return false;
        } else if (c == ')' || c == '>' || c == '%' || c == '#' || c == '\\') {
            return false;
        }
    }
    return opened && depth == 0;
}

// The objects that the document's object streams keep compressed, inflated
// for the scan of its names. A stream counts as one when the bytes from the
// last "obj" before it to its data name /ObjStm, or /N and /First. Sets
// unread when such a stream cannot be inflated here (a filter other than
// FlateDecode alone, decode parameters, broken data, or more than the bytes
// allowed), or when those bytes are no plain dictionary (PlainDictionary:
// what it says is not certain), so that objects may stay unseen.
std::vector<unsigned char> PackedObjects(const std::vector<unsigned char>& pdf, bool& unread)
{
    unread = false;
    std::vector<unsigned char> packed;
    const auto keyword = [&](size_t at, size_t length) {
        return (at == 0 || Delimiter(pdf[at - 1])) && (at + length == pdf.size() || Delimiter(pdf[at + length]));
    };
    const std::string streamWord = "stream", objWord = "obj";
    size_t inflated = 0;
    size_t dictionaryFrom = 0;
    for (auto at = pdf.begin(); (at = std::search(at, pdf.end(), streamWord.begin(), streamWord.end())) != pdf.end();
         at += streamWord.size()) {
        const size_t where = static_cast<size_t>(at - pdf.begin());
        if (!keyword(where, streamWord.size()))
            continue;
        // The data: after the end of the keyword's line.
        size_t data = where + streamWord.size();
        while (data < pdf.size() && pdf[data] != '\r' && pdf[data] != '\n')
            ++data;
        if (data < pdf.size() && pdf[data] == '\r')
            ++data;
        if (data < pdf.size() && pdf[data] == '\n')
            ++data;
        // The dictionary: from the last "obj" keyword before the data.
        size_t start = where;
        while (start > dictionaryFrom &&
               !(start >= dictionaryFrom + objWord.size() &&
                 std::equal(objWord.begin(), objWord.end(), pdf.begin() + (start - objWord.size())) &&
                 keyword(start - objWord.size(), objWord.size())))
            --start;
        dictionaryFrom = data;
        const std::vector<unsigned char> dictionary(pdf.begin() + start, pdf.begin() + where);
        if (!PlainDictionary(dictionary)) {
            unread = true;
            continue;
        }
        const bool objectStream = CountNames(dictionary, "/ObjStm") > 0 ||
                                  (CountNames(dictionary, "/N") > 0 && CountNames(dictionary, "/First") > 0);
        if (!objectStream || CountNames(dictionary, "/Filter") == 0)
            continue;
        const bool flateAlone = CountNames(dictionary, "/Filter") == 1 &&
                                CountNames(dictionary, "/FlateDecode", "/Filter") == 1 &&
                                CountNames(dictionary, "/DecodeParms") == 0;
        std::vector<unsigned char> objects;
        if (!flateAlone || !Inflate(pdf.data() + data, pdf.size() - data, objects, kMostInflatedBytes - inflated)) {
            unread = true;
            continue;
        }
        inflated += objects.size();
        packed.push_back('\n');
        packed.insert(packed.end(), objects.begin(), objects.end());
    }
    return packed;
}

// Makes every optional content group of the document visible, content that
// is off by default included; false when they cannot all be shown at once
// (radio-button groups show one of theirs at a time), when the document
// names more groups than the renderer lists (a group left out of the
// configuration's order cannot be reached), or when content is shown by a
// condition that turns it off when groups are on. The names are looked for
// in the objects that object streams keep compressed too; a document with
// optional content whose object streams cannot all be read is refused.
bool ShowAllOptionalContent(PopplerDocument* document, const std::vector<unsigned char>& pdf)
{
    bool unread = false;
    const std::vector<unsigned char> packed = PackedObjects(pdf, unread);
    const auto names = [&](const std::string& name, const std::string& before = {}) {
        return CountNames(pdf, name, before) + CountNames(packed, name, before);
    };
    bool allShown = true;
    std::vector<PopplerLayer*> layers;
    std::vector<PopplerLayersIter*> levels;
    if (PopplerLayersIter* top = poppler_layers_iter_new(document))
        levels.push_back(top);
    while (!levels.empty()) {
        PopplerLayersIter* level = levels.back();
        levels.pop_back();
        do {
            if (PopplerLayer* layer = poppler_layers_iter_get_layer(level))
                layers.push_back(layer);
            if (PopplerLayersIter* child = poppler_layers_iter_get_child(level))
                levels.push_back(child);
        } while (poppler_layers_iter_next(level));
        poppler_layers_iter_free(level);
    }
    for (PopplerLayer* layer : layers)
        poppler_layer_show(layer);
    for (PopplerLayer* layer : layers) {
        allShown = allShown && poppler_layer_is_visible(layer);
        g_object_unref(layer);
    }
    if (unread && (!layers.empty() || names("/OCProperties") > 0))
        return false;
    if (names("/OCG", "/Type") > layers.size())
        return false;
    if (names("/OCMD") > 0 && names("/AllOff") + names("/AnyOff") + names("/VE") > 0)
        return false;
    return allShown;
}

// 0 when every page was written, else the program's exit code.
int Render(const std::vector<unsigned char>& pdf, const Limits& limits)
{
    if (pdf.empty()) {
        WriteLog("the PDF is empty");
        return pdfreply::kExitUnreadable;
    }
    GBytes* bytes = g_bytes_new_static(pdf.data(), pdf.size());
    GError* error = nullptr;
    PopplerDocument* document = poppler_document_new_from_bytes(bytes, nullptr, &error);
    g_bytes_unref(bytes);
    if (document == nullptr) {
        WriteLog(std::string("the PDF cannot be opened: ") + (error ? error->message : ""));
        if (error)
            g_error_free(error);
        return pdfreply::kExitUnreadable;
    }
    const int pageCount = poppler_document_get_n_pages(document);
    if (pageCount <= 0) {
        WriteLog("the PDF has no pages");
        g_object_unref(document);
        return pdfreply::kExitUnreadable;
    }
    if (!ShowAllOptionalContent(document, pdf)) {
        WriteLog("the PDF has optional content that cannot all be shown at once");
        g_object_unref(document);
        return pdfreply::kExitPageFailed;
    }
    // Every page fits at a legible scale, or nothing is drawn.
    for (int i = 0; i < pageCount; ++i) {
        PopplerPage* page = poppler_document_get_page(document, i);
        Page size;
        std::string why = "it cannot be read";
        const bool fits = page && PageScale(page, limits, size, why);
        if (page)
            g_object_unref(page);
        if (!fits) {
            WriteLog("page " + std::to_string(i + 1) + " cannot be rendered: " + why);
            g_object_unref(document);
            return pdfreply::kExitPageFailed;
        }
    }
    std::vector<unsigned char> count;
    pdfreply::PutU32(count, static_cast<uint32_t>(pageCount));
    int result = Write(pdfreply::Record(pdfreply::kPageCount, count)) ? 0 : pdfreply::kExitPageFailed;
    for (int i = 0; result == 0 && i < pageCount; ++i) {
        PopplerPage* page = poppler_document_get_page(document, i);
        std::string why = "it cannot be read";
        Illegible illegible = Illegible::No;
        std::optional<Page> rendered = page ? RenderPage(page, limits, why, illegible) : std::nullopt;
        if (page)
            g_object_unref(page);
        std::vector<unsigned char> number;
        pdfreply::PutU32(number, static_cast<uint32_t>(i + 1));
        if (!rendered && illegible != Illegible::No) {
            Write(pdfreply::Record(illegible == Illegible::Small ? pdfreply::kSmallText : pdfreply::kSqueezedText,
                                  number));
            WriteLog("page " + std::to_string(i + 1) + " cannot be drawn legibly: " + why);
            result = pdfreply::kExitTextTooSmall;
            break;
        }
        if (!rendered) {
            WriteLog("page " + std::to_string(i + 1) + " cannot be rendered: " + why);
            result = pdfreply::kExitPageFailed;
            break;
        }
        // What of its text is not seen, before its picture.
        uint32_t unseen = 0;
        if (rendered->text && rendered->text->unseen > 0)
            unseen |= pdfreply::kTextNotSeen;
        if (rendered->undrawn > 0)
            unseen |= pdfreply::kTextNotDrawn;
        if (unseen != 0) {
            pdfreply::PutU32(number, unseen);
            if (!Write(pdfreply::Record(pdfreply::kUnseenText, number))) {
                result = pdfreply::kExitPageFailed;
                break;
            }
        }
        std::vector<unsigned char> body;
        body.reserve(8 + rendered->png.size());
        pdfreply::PutU32(body, static_cast<uint32_t>(rendered->width));
        pdfreply::PutU32(body, static_cast<uint32_t>(rendered->height));
        body.insert(body.end(), rendered->png.begin(), rendered->png.end());
        if (!Write(pdfreply::Record(pdfreply::kPage, body)))
            result = pdfreply::kExitPageFailed;
    }
    g_object_unref(document);
    if (result == 0 && !Write(pdfreply::Record(pdfreply::kEnd)))
        result = pdfreply::kExitPageFailed;
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    Limits limits;
    if (!ParseLimits(argc, argv, limits)) {
        std::fprintf(stderr,
                     "usage: %s <width to fit> <most width> <most height> <least pixels per 1000 points> "
                     "<most pixels per 1000 points> [<least pixels per 1000 of the smallest text>] < document.pdf\n",
                     pdfreply::kProgramName);
        return pdfreply::kExitUsage;
    }
    if (!pdfrender::WatchDrawing() || !pdfrender::WatchText()) {
        WriteLog("the drawing library's functions cannot be found");
        return pdfreply::kExitPageFailed;
    }
    for (const std::string& lacking : platform::Confine())
        if (!Write(pdfreply::Record(pdfreply::kConfinementNote, std::vector<unsigned char>(lacking.begin(), lacking.end()))))
            return pdfreply::kExitPageFailed;
    return Render(ReadInput(), limits);
}
