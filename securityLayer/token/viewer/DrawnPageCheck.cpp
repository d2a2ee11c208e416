#include "securityLayer/token/viewer/DrawnPageCheck.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <cairo.h>
#include <rapidjson/document.h>

namespace secureviewer {

DrawnPageVerdict ReadDrawnPageVerdict(const std::string& json)
{
    DrawnPageVerdict verdict;
    verdict.rule = "error";
    // A verdict is a few hundred bytes; anything else is no verdict.
    if (json.size() > 4096) {
        verdict.text = "an answer of " + std::to_string(json.size()) + " bytes";
        return verdict;
    }
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(json.c_str(), json.size());
    if (document.HasParseError() || !document.IsObject()) {
        verdict.text = json.substr(0, 80);
        return verdict;
    }
    const auto member = [&document](const char* name) -> const rapidjson::Value* {
        const auto it = document.FindMember(name);
        return it == document.MemberEnd() ? nullptr : &it->value;
    };
    const rapidjson::Value* ok = member("ok");
    const rapidjson::Value* rule = member("rule");
    const rapidjson::Value* text = member("text");
    if (!ok || !ok->IsBool() || !rule || !rule->IsString() || !text || !text->IsString())
        return verdict;
    if (const rapidjson::Value* n = member("texts"); n && n->IsUint())
        verdict.texts = n->GetUint();
    if (const rapidjson::Value* n = member("boxes"); n && n->IsUint())
        verdict.boxes = n->GetUint();
    if (const rapidjson::Value* n = member("pixels"); n && n->IsBool())
        verdict.pixels = n->GetBool();
    const std::string said(rule->GetString(), rule->GetStringLength());
    if (ok->GetBool()) {
        verdict.passed = said.empty();
        verdict.rule = verdict.passed ? "" : "error";
        return verdict;
    }
    for (const char* known : DRAWN_PAGE_RULES)
        if (said == known)
            verdict.rule = said;
    verdict.text.assign(text->GetString(), text->GetStringLength());
    return verdict;
}

extern const char* const INKLESS_SHEET =
    "*,*::before,*::after,*::marker,*::first-line,*::first-letter{color:transparent!important;"
    "-webkit-text-fill-color:transparent!important;text-decoration-color:transparent!important;"
    "text-shadow:none!important;caret-color:transparent!important;-webkit-text-stroke-color:transparent!important;"
    "-webkit-text-stroke-width:0!important}";

namespace {

// The relative luminance of an 8-bit sRGB channel value.
struct Luminance {
    double channel[256];
    Luminance()
    {
        for (int v = 0; v < 256; ++v) {
            const double c = v / 255.0;
            channel[v] = c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        }
    }
    double operator()(uint32_t pixel) const
    {
        // Opaque pages: the premultiplied channels are the colour's.
        return 0.2126 * channel[(pixel >> 16) & 0xFF] + 0.7152 * channel[(pixel >> 8) & 0xFF] +
               0.0722 * channel[pixel & 0xFF];
    }
};

// A character whose most drawn pixel differs by less than this much in
// luminance from the same pixel without the text draws nothing seen.
constexpr double NO_INK = 0.02;
// Its most drawn pixel stands out from the same pixel without the text by
// a contrast ratio of at least this much: the text's colour rule asks 4.5
// of its colours, and the edges of thin strokes draw lighter. A character
// of thin strokes placed across two pixels draws lighter still: it passes
// as well when its text's most drawn pixel stands out so and its own
// differs from the ground at least this share as much.
constexpr double INK_CONTRAST = 3;
constexpr double FAINT_SHARE = 0.2;
// A row of a character's shape that holds at least this share of its
// fullest row, and this many pixels of ink, must show at least this share
// of it: a line drawn through the character, a box over part of it, a clip
// through it.
constexpr double FULL_ROW = 0.3;
constexpr double ROW_PIXELS = 0.75;
constexpr double ROW_SHOWN = 0.25;

std::string Character(uint32_t code)
{
    gchar text[8] = {};
    if (code == 0 || !g_unichar_validate(code))
        return "?";
    g_unichar_to_utf8(code, text);
    return text;
}

}  // namespace

// The rules a test switched off. Seen outside the library: the web module's
// copy of the check calls the test program's, which the tests set.
struct CheckSwitches {
    bool decorations = true;
    bool reach = true;
    bool covering = true;
    bool pixels = true;
};
__attribute__((visibility("default"))) CheckSwitches& SwitchesForTesting();
CheckSwitches& SwitchesForTesting()
{
    static CheckSwitches switches;
    return switches;
}

void SetLayoutRulesForTesting(bool decorations, bool reach, bool covering)
{
    CheckSwitches& switches = SwitchesForTesting();
    switches.decorations = decorations;
    switches.reach = reach;
    switches.covering = covering;
}

void SetPixelRuleForTesting(bool on)
{
    SwitchesForTesting().pixels = on;
}

DrawnPageVerdict JudgeInk(const std::string& inks, cairo_surface_t* drawn, cairo_surface_t* inkless)
{
    DrawnPageVerdict verdict;
    verdict.rule = "error";
    verdict.pixels = true;
    rapidjson::Document document;
    document.Parse<rapidjson::kParseIterativeFlag>(inks.c_str(), inks.size());
    if (document.HasParseError() || !document.IsArray() || document.Size() != 3 || !document[0].IsArray() ||
        document[0].Size() != 2 || !document[1].IsArray() || !document[2].IsArray() || document[2].Size() % 6) {
        verdict.text = "no ink boxes";
        return verdict;
    }
    const auto isImage = [](cairo_surface_t* s) {
        return s && cairo_surface_status(s) == CAIRO_STATUS_SUCCESS &&
               cairo_surface_get_type(s) == CAIRO_SURFACE_TYPE_IMAGE &&
               (cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32 ||
                cairo_image_surface_get_format(s) == CAIRO_FORMAT_RGB24);
    };
    if (!isImage(drawn) || !isImage(inkless)) {
        verdict.text = "no picture of the page";
        return verdict;
    }
    cairo_surface_flush(drawn);
    cairo_surface_flush(inkless);
    const int width = cairo_image_surface_get_width(drawn), height = cairo_image_surface_get_height(drawn);
    if (cairo_image_surface_get_width(inkless) != width || cairo_image_surface_get_height(inkless) != height) {
        verdict.text = "the two pictures of the page differ in size";
        return verdict;
    }
    double scaleX = 1, scaleY = 1;
    cairo_surface_get_device_scale(drawn, &scaleX, &scaleY);
    const bool exact = scaleX == 1 && scaleY == 1;
    const int strideA = cairo_image_surface_get_stride(drawn), strideB = cairo_image_surface_get_stride(inkless);
    const unsigned char* dataA = cairo_image_surface_get_data(drawn);
    const unsigned char* dataB = cairo_image_surface_get_data(inkless);
    const auto pixel = [](const unsigned char* data, int stride, int x, int y) {
        return reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride)[x];
    };
    // The shapes, each a list of rows in sixteenths of a pixel.
    std::vector<std::vector<double>> shapes;
    for (const rapidjson::Value& shape : document[1].GetArray()) {
        std::vector<double> rows;
        if (shape.IsArray())
            for (const rapidjson::Value& row : shape.GetArray())
                rows.push_back(row.IsNumber() ? row.GetDouble() / 16 : 0);
        shapes.push_back(std::move(rows));
    }
    static const Luminance luminance;
    const rapidjson::Value& list = document[2];
    std::vector<double> shown;
    // Each character's most drawn pixel, and each text's.
    struct Drawn {
        size_t text;
        double most, contrast;
        std::string what;
    };
    std::vector<Drawn> drawnCharacters;
    std::vector<std::pair<double, double>> texts;  // most, contrast
    for (rapidjson::SizeType i = 0; i + 5 < list.Size(); i += 6) {
        bool numbers = true;
        for (rapidjson::SizeType k = 0; k < 6; ++k)
            numbers = numbers && list[i + k].IsInt();
        if (!numbers || list[i + 5].GetInt() < 0 || list[i + 5].GetInt() > static_cast<int>(list.Size())) {
            verdict.text = "an ink box that is not one";
            return verdict;
        }
        const size_t text = static_cast<size_t>(list[i + 5].GetInt());
        const int left = list[i].GetInt(), right = list[i + 1].GetInt(), top = list[i + 2].GetInt();
        const int index = list[i + 3].GetInt();
        const std::string what =
            Character(static_cast<uint32_t>(list[i + 4].GetInt())) + " at " + std::to_string(left) + ", " +
            std::to_string(top);
        if (index < 0 || static_cast<size_t>(index) >= shapes.size()) {
            verdict.text = "an ink box without its shape";
            return verdict;
        }
        const std::vector<double>& rows = shapes[static_cast<size_t>(index)];
        const int bottom = top + static_cast<int>(rows.size()) - 1;
        // The box in the pictures' pixels; a box outside the page is not
        // seen.
        const int x0 = std::max(0, static_cast<int>(std::floor(left * scaleX)));
        const int x1 = std::min(width - 1, static_cast<int>(std::ceil((right + 1) * scaleX)) - 1);
        // A row more each way: the engine may place the baseline a row
        // apart from the layout's.
        const int y0 = std::max(0, static_cast<int>(std::floor((top - 1) * scaleY)));
        const int y1 = std::min(height - 1, static_cast<int>(std::ceil((bottom + 2) * scaleY)) - 1);
        if (x0 > x1 || y0 > y1) {
            verdict.rule = "hidden";
            verdict.text = what;
            return verdict;
        }
        // How much each row differs, and the pixel that differs most.
        shown.assign(static_cast<size_t>(y1 - y0 + 1), 0);
        double most = 0, mostDrawn = 1, mostUnder = 1;
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const double a = luminance(pixel(dataA, strideA, x, y)), b = luminance(pixel(dataB, strideB, x, y));
                const double d = std::abs(a - b);
                shown[static_cast<size_t>(y - y0)] += d;
                if (d > most) {
                    most = d;
                    mostDrawn = a;
                    mostUnder = b;
                }
            }
        }
        if (most < NO_INK) {
            verdict.rule = "hidden";
            verdict.text = what;
            return verdict;
        }
        const double contrast = (std::max(mostDrawn, mostUnder) + 0.05) / (std::min(mostDrawn, mostUnder) + 0.05);
        drawnCharacters.push_back({text, most, contrast, what});
        if (texts.size() <= text)
            texts.resize(text + 1, {0.0, 0.0});
        texts[text] = {std::max(texts[text].first, most), std::max(texts[text].second, contrast)};
        if (!exact || y0 != top - 1 || y1 != bottom + 1)
            continue;
        // Rows in units of a pixel wholly inked, laid over the shape where
        // they match it best.
        for (double& row : shown)
            row /= most;
        const double fullest = *std::max_element(rows.begin(), rows.end());
        int bestShift = 0;
        double bestError = INFINITY;
        for (int shift = -1; shift <= 1; ++shift) {
            double error = 0;
            for (size_t r = 0; r < rows.size(); ++r) {
                const long at = static_cast<long>(r) + 1 + shift;
                error += std::abs(rows[r] - (at >= 0 && at < static_cast<long>(shown.size()) ? shown[at] : 0));
            }
            if (error < bestError)
                bestError = error, bestShift = shift;
        }
        for (size_t r = 0; r < rows.size(); ++r) {
            if (rows[r] < FULL_ROW * fullest || rows[r] < ROW_PIXELS)
                continue;
            const long at = static_cast<long>(r) + 1 + bestShift;
            const double seen = at >= 0 && at < static_cast<long>(shown.size()) ? shown[at] : 0;
            if (seen < ROW_SHOWN * rows[r]) {
                verdict.rule = "hidden";
                verdict.text = what + " (row " + std::to_string(r) + ")";
                return verdict;
            }
        }
    }
    for (const Drawn& c : drawnCharacters) {
        const auto& [textMost, textContrast] = texts[c.text];
        if (c.contrast >= INK_CONTRAST || (textContrast >= INK_CONTRAST && c.most >= FAINT_SHARE * textMost))
            continue;
        verdict.rule = "contrast";
        verdict.text = c.what;
        return verdict;
    }
    verdict.passed = true;
    verdict.rule.clear();
    return verdict;
}

namespace {

constexpr const char* CHECK_WORLD = "tessera-drawn-page-check";
// The most the script hands over of the characters' ink: a page of the
// tallest size holds about 150,000 characters, at about 25 bytes each.
constexpr size_t MOST_INK_BYTES = 32u << 20;

// A check under way: the layout's verdict, then the pixels' pass on the
// same view.
struct PendingCheck {
    WebKitWebView* view = nullptr;
    GCancellable* cancellable = nullptr;
    std::function<void(const DrawnPageVerdict&)> done;
    DrawnPageVerdict verdict;
    std::string inks;
    cairo_surface_t* drawn = nullptr;
    WebKitUserContentManager* content = nullptr;
    WebKitUserStyleSheet* sheet = nullptr;
    InklessPicture inkless;

    PendingCheck(WebKitWebView* view, GCancellable* cancellable, std::function<void(const DrawnPageVerdict&)> done)
        : view(WEBKIT_WEB_VIEW(g_object_ref(view))),
          cancellable(cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr), done(std::move(done))
    {
    }
    ~PendingCheck()
    {
        Unstyle();
        if (drawn)
            cairo_surface_destroy(drawn);
        if (cancellable)
            g_object_unref(cancellable);
        g_object_unref(view);
    }
    PendingCheck(const PendingCheck&) = delete;
    PendingCheck& operator=(const PendingCheck&) = delete;

    // The view is drawn with its text's ink again, and its blocks laid out
    // for the check left to the view.
    void Unstyle()
    {
        if (sheet) {
            webkit_user_content_manager_remove_style_sheet(content, sheet);
            webkit_user_style_sheet_unref(sheet);
            g_object_unref(content);
            sheet = nullptr;
            content = nullptr;
        }
    }
    void Fail(const std::string& why)
    {
        DrawnPageVerdict failed;
        failed.rule = "error";
        failed.text = why;
        failed.texts = verdict.texts;
        failed.boxes = verdict.boxes;
        done(failed);
    }
};

void Release(WebKitWebView* view)
{
    // The blocks laid out for the check only; nothing is waited for.
    webkit_web_view_evaluate_javascript(
        view,
        "{ const laid = globalThis.laidOutForCheck; globalThis.laidOutForCheck = null; globalThis.inkBoxes = null; "
        "if (laid) for (const e of laid) e.style.contentVisibility = ''; }",
        -1, CHECK_WORLD, nullptr, nullptr, nullptr, nullptr);
}

bool Cancelled(GError* error)
{
    return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// The verdict on the two pictures.
void Judge(PendingCheck& pending, cairo_surface_t* inkless)
{
    DrawnPageVerdict judged = JudgeInk(pending.inks, pending.drawn, inkless);
    cairo_surface_destroy(inkless);
    judged.texts = pending.verdict.texts;
    judged.boxes = pending.verdict.boxes;
    pending.done(judged);
}

void OnInkless(GObject* object, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PendingCheck> pending(static_cast<PendingCheck*>(data));
    GError* error = nullptr;
    cairo_surface_t* inkless = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
    pending->Unstyle();
    Release(pending->view);
    if (!inkless) {
        const bool cancelled = Cancelled(error);
        const std::string why = error ? error->message : "no picture";
        if (error)
            g_error_free(error);
        if (!cancelled)
            pending->Fail("the page drawn without its text's ink: " + why);
        return;
    }
    Judge(*pending, inkless);
}

void OnDrawn(GObject* object, GAsyncResult* result, gpointer data)
{
    auto* pending = static_cast<PendingCheck*>(data);
    GError* error = nullptr;
    pending->drawn = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (!pending->drawn) {
        std::unique_ptr<PendingCheck> owned(pending);
        Release(pending->view);
        const bool cancelled = Cancelled(error);
        const std::string why = error ? error->message : "no picture";
        if (error)
            g_error_free(error);
        if (!cancelled)
            pending->Fail("the page as drawn: " + why);
        return;
    }
    if (pending->inkless) {
        // Drawn elsewhere; the check ends with the call, or with its
        // cancellable, or unanswered when that view loads another page.
        Release(pending->view);
        std::shared_ptr<PendingCheck> shared(pending);
        InklessPicture inkless = std::move(pending->inkless);
        inkless([shared](cairo_surface_t* picture, const std::string& why) {
            if (shared->cancellable && g_cancellable_is_cancelled(shared->cancellable)) {
                if (picture)
                    cairo_surface_destroy(picture);
                return;
            }
            if (!picture)
                shared->Fail("the page drawn without its text's ink: " + why);
            else
                Judge(*shared, picture);
        });
        return;
    }
    // The same page without its text's ink: a sheet of the viewer's own
    // level, which no part's rule outranks, that changes colours only.
    pending->content = webkit_web_view_get_user_content_manager(pending->view);
    if (!pending->content) {
        std::unique_ptr<PendingCheck> owned(pending);
        Release(pending->view);
        pending->Fail("the view takes no sheet");
        return;
    }
    g_object_ref(pending->content);
    pending->sheet = webkit_user_style_sheet_new(INKLESS_SHEET, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(pending->content, pending->sheet);
    webkit_web_view_get_snapshot(pending->view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 pending->cancellable, OnInkless, pending);
}

void OnInks(GObject* object, GAsyncResult* result, gpointer data)
{
    auto* pending = static_cast<PendingCheck*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
    std::string inks;
    if (value && jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        inks = text ? text : "";
        g_free(text);
    }
    if (value)
        g_object_unref(value);
    if (inks.empty() || inks.size() > MOST_INK_BYTES) {
        std::unique_ptr<PendingCheck> owned(pending);
        Release(pending->view);
        const bool cancelled = Cancelled(error);
        const std::string why = error ? error->message
                                      : inks.empty() ? std::string("no ink boxes")
                                                     : "ink boxes of " + std::to_string(inks.size()) + " bytes";
        if (error)
            g_error_free(error);
        if (!cancelled)
            pending->Fail(why);
        return;
    }
    if (error)
        g_error_free(error);
    pending->inks = std::move(inks);
    webkit_web_view_get_snapshot(pending->view, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 pending->cancellable, OnDrawn, pending);
}

void OnCheckDone(GObject* object, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PendingCheck> pending(static_cast<PendingCheck*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (!value) {
        const bool cancelled = Cancelled(error);
        DrawnPageVerdict verdict;
        verdict.rule = "error";
        verdict.text = error ? error->message : "no answer";
        if (error)
            g_error_free(error);
        if (!cancelled)
            pending->done(verdict);
        return;
    }
    std::string json;
    if (jsc_value_is_string(value)) {
        gchar* text = jsc_value_to_string(value);
        json = text ? text : "";
        g_free(text);
    }
    g_object_unref(value);
    pending->verdict = ReadDrawnPageVerdict(json);
    if (!pending->verdict.passed || !pending->verdict.pixels) {
        pending->done(pending->verdict);
        return;
    }
    // The characters' ink, handed over by a call of its own.
    PendingCheck* going = pending.release();
    webkit_web_view_evaluate_javascript(going->view, "globalThis.inkBoxes", -1, CHECK_WORLD, nullptr,
                                        going->cancellable, OnInks, going);
}

}  // namespace

void CheckDrawnPage(WebKitWebView* view, const std::optional<std::string>& expected, GCancellable* cancellable,
                    std::function<void(const DrawnPageVerdict&)> done)
{
    CheckDrawnPage(view, expected, cancellable, std::move(done), nullptr);
}

void CheckDrawnPage(WebKitWebView* view, const std::optional<std::string>& expected, GCancellable* cancellable,
                    std::function<void(const DrawnPageVerdict&)> done, InklessPicture inkless)
{
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    if (expected) {
        if (!g_utf8_validate(expected->data(), static_cast<gssize>(expected->size()), nullptr)) {
            DrawnPageVerdict verdict;
            verdict.rule = "error";
            verdict.text = "the expected text is not UTF-8";
            done(verdict);
            g_variant_builder_clear(&arguments);
            return;
        }
        g_variant_builder_add(&arguments, "{sv}", "expected",
                              g_variant_new_take_string(g_strndup(expected->data(), expected->size())));
    }
    const CheckSwitches& switches = SwitchesForTesting();
    g_variant_builder_add(&arguments, "{sv}", "inkHeight", g_variant_new_double(switches.pixels ? INK_PAGE_LIMIT : 0));
    const std::string rulesOff = std::string(switches.decorations ? "" : "decorations,") +
                                 (switches.reach ? "" : "reach,") + (switches.covering ? "" : "covering");
    g_variant_builder_add(&arguments, "{sv}", "rulesOff", g_variant_new_string(rulesOff.c_str()));
    auto* pending = new PendingCheck(view, cancellable, std::move(done));
    pending->inkless = std::move(inkless);
    webkit_web_view_call_async_javascript_function(view, DRAWN_PAGE_CHECK_SCRIPT, -1,
                                                   g_variant_builder_end(&arguments), CHECK_WORLD, nullptr,
                                                   cancellable, OnCheckDone, pending);
}

}  // namespace secureviewer
