// A web view of the viewer's engine, off screen, for tests that compare
// what the viewer's readers read with what the engine builds: the viewer's
// settings, except that this side runs the scripts that read the page back
// (a page's own script stays off, as the viewer has it).
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "securityLayer/token/viewer/ViewerWebSettings.h"
#include "tests/support/EventLoop.h"

namespace enginetest {

// Lets the engine work until condition holds or the scaled deadline passed.
inline bool RunUntil(const std::function<bool()>& condition)
{
    return testsupport::RunEventsUntil(condition, std::chrono::seconds(20));
}

class EngineView {
public:
    // width and height, when given, are the size the view asks for.
    explicit EngineView(int width = -1, int height = -1)
    {
        view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        if (width > 0 || height > 0)
            gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        secureviewer::ApplyViewerSettings(settings);
        webkit_settings_set_enable_javascript(settings, TRUE);
        g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
        g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), this);
        window = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
    }
    ~EngineView() { gtk_widget_destroy(window); }
    EngineView(const EngineView&) = delete;
    EngineView& operator=(const EngineView&) = delete;

    WebKitWebView* View() const { return view; }

    // Loads bytes of a type as a page of 127.0.0.1; false when it did not
    // load (failed, or the deadline passed).
    bool Load(const std::string& bytes, const std::string& mimeType)
    {
        loaded = failed = false;
        GBytes* data = g_bytes_new(bytes.data(), bytes.size());
        webkit_web_view_load_bytes(view, data, mimeType.c_str(), "UTF-8", "http://127.0.0.1/");
        g_bytes_unref(data);
        return RunUntil([this] { return loaded || failed; }) && !failed;
    }

    // What the script evaluates to, as a string ("error: ..." when it
    // threw), or nothing when it did not end.
    std::optional<std::string> Evaluate(const char* script)
    {
        result.reset();
        webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, OnScriptDone, this);
        if (!RunUntil([this] { return result.has_value(); }))
            return std::nullopt;
        return result;
    }

private:
    static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self)
    {
        if (event == WEBKIT_LOAD_FINISHED)
            static_cast<EngineView*>(self)->loaded = true;
    }
    static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer self)
    {
        static_cast<EngineView*>(self)->failed = true;
        return FALSE;
    }
    static void OnScriptDone(GObject* object, GAsyncResult* asyncResult, gpointer self)
    {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), asyncResult, &error);
        auto* me = static_cast<EngineView*>(self);
        if (value == nullptr) {
            me->result = std::string("error: ") + (error ? error->message : "?");
            if (error)
                g_error_free(error);
            return;
        }
        gchar* text = jsc_value_to_string(value);
        me->result = text ? text : "";
        g_free(text);
        g_object_unref(value);
    }

    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    bool loaded = false;
    bool failed = false;
    std::optional<std::string> result;
};

}  // namespace enginetest
