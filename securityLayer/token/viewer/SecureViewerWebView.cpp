#include "securityLayer/token/viewer/SecureViewerWebView.h"

#include <webkit2/webkit2.h>

#include <wx/webview.h>


namespace secureviewer {

namespace {

void SetIfPresent(WebKitSettings* settings, const char* property, gboolean value)
{
    // Properties the engine has retired (plug-ins, Java) are still set where
    // they exist, without the deprecated setters.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(settings), property))
        g_object_set(G_OBJECT(settings), property, value, nullptr);
}

// Runs before the toolkit's own handler, which turns navigation decisions
// into wxEVT_WEBVIEW_NAVIGATING (for frames too) and leaves the rest to the
// engine's default: answers that cannot be shown would be downloaded.
gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
{
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
            const auto* log = static_cast<const WebViewLog*>(data);
            if (log && *log)
                (*log)("SecureViewer: content the view cannot show is not downloaded", "");
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    default:
        return FALSE;
    }
}

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer)
{
    webkit_download_cancel(download);
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
{
    return TRUE;
}

void DeleteLog(gpointer data, GClosure*)
{
    delete static_cast<WebViewLog*>(data);
}

}  // namespace

bool LockDownWebView(wxWebView* view, const WebViewLog& log, std::string& why)
{
    if (!view) {
        why = "no web view";
        return false;
    }
    auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
    if (!native || !WEBKIT_IS_WEB_VIEW(native)) {
        why = "the web view has no WebKit backend";
        return false;
    }
    WebKitSettings* settings = webkit_web_view_get_settings(native);
    webkit_settings_set_enable_javascript(settings, FALSE);
    webkit_settings_set_enable_javascript_markup(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    webkit_settings_set_enable_html5_local_storage(settings, FALSE);
    webkit_settings_set_enable_html5_database(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    SetIfPresent(settings, "enable-plugins", FALSE);
    SetIfPresent(settings, "enable-java", FALSE);
    SetIfPresent(settings, "enable-offline-web-application-cache", FALSE);
    SetIfPresent(settings, "enable-dns-prefetching", FALSE);

    // The view's handler keeps its own copy of log, freed with the view.
    g_signal_connect_data(native, "decide-policy", G_CALLBACK(OnDecidePolicy), new WebViewLog(log), DeleteLog,
                          GConnectFlags(0));
    g_signal_connect(native, "context-menu", G_CALLBACK(OnContextMenu), nullptr);

    // The views share the default context: it keeps no document in its
    // caches, and no download it could start survives.
    WebKitWebContext* context = webkit_web_view_get_context(native);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    static bool downloadsRefused = false;
    if (!downloadsRefused) {
        g_signal_connect(context, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
        downloadsRefused = true;
    }
    return true;
}

}  // namespace secureviewer
