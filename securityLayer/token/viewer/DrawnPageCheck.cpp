#include "securityLayer/token/viewer/DrawnPageCheck.h"

#include <webkit2/webkit2.h>

#include <memory>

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

namespace {

constexpr const char* CHECK_WORLD = "tessera-drawn-page-check";

struct PendingCheck {
    std::function<void(const DrawnPageVerdict&)> done;
};

void OnCheckDone(GObject* object, GAsyncResult* result, gpointer data)
{
    std::unique_ptr<PendingCheck> pending(static_cast<PendingCheck*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (!value) {
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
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
    pending->done(ReadDrawnPageVerdict(json));
}

}  // namespace

void CheckDrawnPage(WebKitWebView* view, const std::optional<std::string>& expected, GCancellable* cancellable,
                    std::function<void(const DrawnPageVerdict&)> done)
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
    webkit_web_view_call_async_javascript_function(view, DRAWN_PAGE_CHECK_SCRIPT, -1,
                                                   g_variant_builder_end(&arguments), CHECK_WORLD, nullptr,
                                                   cancellable, OnCheckDone, new PendingCheck{std::move(done)});
}

}  // namespace secureviewer
