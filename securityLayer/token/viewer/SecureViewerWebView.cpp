#include "securityLayer/token/viewer/SecureViewerWebView.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>

#include <wx/webview.h>

#include "securityLayer/token/viewer/ViewerWebSettings.h"

namespace secureviewer {

namespace {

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

using ProcessEnded = std::function<void(WebProcessEnd)>;

void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    const auto* ended = static_cast<const ProcessEnded*>(data);
    if (!ended || !*ended)
        return;
    switch (reason) {
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        (*ended)(WebProcessEnd::PastMemoryBound);
        break;
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        (*ended)(WebProcessEnd::EndedByProgram);
        break;
    default:
        (*ended)(WebProcessEnd::Crashed);
        break;
    }
}

void DeleteProcessEnded(gpointer data, GClosure*)
{
    delete static_cast<ProcessEnded*>(data);
}

// The web context of the views of one memory bound, made on first use and
// kept for the life of the process.
WebKitWebContext* BoundedContext(unsigned memoryLimitMiB)
{
    static std::map<unsigned, WebKitWebContext*> contexts;
    WebKitWebContext*& context = contexts[memoryLimitMiB];
    if (!context) {
        WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(memory, memoryLimitMiB);
        // Each threshold must stay between its neighbours when it is set,
        // so the highest goes first.
        webkit_memory_pressure_settings_set_kill_threshold(memory, 1.0);
        webkit_memory_pressure_settings_set_strict_threshold(memory, 0.75);
        webkit_memory_pressure_settings_set_conservative_threshold(memory, 0.5);
        // A page can take hundreds of megabytes a second while it is laid
        // out: the process looks often.
        webkit_memory_pressure_settings_set_poll_interval(memory, 1.0);
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
        context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", memory, nullptr));
        g_object_unref(data);
        webkit_memory_pressure_settings_free(memory);
    }
    return context;
}

// The toolkit makes its WebKit view on the engine's default context and
// takes none of ours, and a view's context can only be given when the view
// is constructed. So while NewBoundedWebView has the toolkit make a view,
// the construction of WebKit views is given that context.
using Constructor = GObject* (*)(GType, guint, GObjectConstructParam*);
Constructor webViewConstructor = nullptr;
WebKitWebContext* contextOfNextView = nullptr;  // set on the GUI thread only

GObject* ConstructWebView(GType type, guint count, GObjectConstructParam* parameters)
{
    if (contextOfNextView) {
        for (guint i = 0; i < count; ++i) {
            if (g_strcmp0(g_param_spec_get_name(parameters[i].pspec), "web-context") == 0)
                g_value_set_object(parameters[i].value, contextOfNextView);
        }
    }
    return webViewConstructor(type, count, parameters);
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
    ApplyViewerSettings(webkit_web_view_get_settings(native));
    AddViewerUserSheet(native);

    // The view's handler keeps its own copy of log, freed with the view.
    g_signal_connect_data(native, "decide-policy", G_CALLBACK(OnDecidePolicy), new WebViewLog(log), DeleteLog,
                          GConnectFlags(0));
    g_signal_connect(native, "context-menu", G_CALLBACK(OnContextMenu), nullptr);

    // The views of one memory bound share a context: it keeps no document
    // in its caches, and no download it could start survives.
    WebKitWebContext* context = webkit_web_view_get_context(native);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (!g_object_get_data(G_OBJECT(context), "tessera-downloads-refused")) {
        g_signal_connect(context, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
        g_object_set_data(G_OBJECT(context), "tessera-downloads-refused", context);
    }
    return true;
}

wxWebView* NewBoundedWebView(wxWindow* parent, int id, unsigned memoryLimitMiB, std::string& why)
{
    if (memoryLimitMiB == 0) {
        why = "no memory bound for the web view";
        return nullptr;
    }
    WebKitWebContext* context = BoundedContext(memoryLimitMiB);
    if (!webViewConstructor) {
        // The class stays referenced, with its constructor, for the life of
        // the process.
        auto* viewClass = G_OBJECT_CLASS(g_type_class_ref(WEBKIT_TYPE_WEB_VIEW));
        webViewConstructor = viewClass->constructor;
        viewClass->constructor = ConstructWebView;
    }
    contextOfNextView = context;
    wxWebView* view = wxWebView::New(parent, id, "about:blank");
    contextOfNextView = nullptr;
    if (!view) {
        why = "the toolkit made no web view";
        return nullptr;
    }
    auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
    if (!native || !WEBKIT_IS_WEB_VIEW(native) || webkit_web_view_get_context(native) != context) {
        // Its process would have no bound.
        view->Destroy();
        why = "the web view is not on its bounded context";
        return nullptr;
    }
    return view;
}

// The signals of an off-screen view (SecureViewerWebView.h).
struct OffScreenSignals {
    // The end of a load the last one replaced is not the last one's.
    static void LoadChanged(WebKitWebView* native, WebKitLoadEvent event, gpointer data)
    {
        auto* self = static_cast<OffScreenView*>(data);
        const char* uri = webkit_web_view_get_uri(native);
        if (event == WEBKIT_LOAD_FINISHED && uri && self->loading == uri)
            self->End(!self->failed);
    }
    // A failed load is followed by its end.
    static gboolean LoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failing, GError*, gpointer data)
    {
        auto* self = static_cast<OffScreenView*>(data);
        if (failing && self->loading == failing)
            self->failed = true;
        return FALSE;
    }
    static void Terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data)
    {
        auto* self = static_cast<OffScreenView*>(data);
        ++self->processEnds;
        self->End(false);
        if (self->processEnded)
            self->processEnded();
    }
    // The page's own navigations (a link, a refresh) go only where allowUrl
    // lets them; the rest is decided as for the shown view.
    static gboolean DecidePolicy(WebKitWebView* native, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data)
    {
        auto* self = static_cast<OffScreenView*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            WebKitNavigationAction* action =
                webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
            if (!uri || !self->allowUrl || !self->allowUrl(uri)) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
        }
        return OnDecidePolicy(native, decision, type, &self->log);
    }
};

std::unique_ptr<OffScreenView> OffScreenView::Make(WebKitWebView* shown, const WebViewLog& log,
                                                   std::function<bool(const std::string& url)> allowUrl,
                                                   std::string& why)
{
    if (!shown || !WEBKIT_IS_WEB_VIEW(shown)) {
        why = "no shown view to put one beside";
        return nullptr;
    }
    std::unique_ptr<OffScreenView> made(new OffScreenView());
    made->allowUrl = std::move(allowUrl);
    made->log = log;
    // On the shown view's context: the same memory bound, nothing on disk,
    // no downloads.
    made->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_view_get_context(shown), nullptr));
    if (!made->view || webkit_web_view_get_context(made->view) != webkit_web_view_get_context(shown)) {
        why = "the off-screen view is not on the shown view's context";
        if (made->view) {
            g_object_ref_sink(made->view);
            gtk_widget_destroy(GTK_WIDGET(made->view));
            g_object_unref(made->view);
            made->view = nullptr;
        }
        return nullptr;
    }
    ApplyViewerSettings(webkit_web_view_get_settings(made->view));
    AddViewerUserSheet(made->view);
    g_signal_connect(made->view, "decide-policy", G_CALLBACK(OffScreenSignals::DecidePolicy), made.get());
    g_signal_connect(made->view, "context-menu", G_CALLBACK(OnContextMenu), nullptr);
    g_signal_connect(made->view, "load-changed", G_CALLBACK(OffScreenSignals::LoadChanged), made.get());
    g_signal_connect(made->view, "load-failed", G_CALLBACK(OffScreenSignals::LoadFailed), made.get());
    g_signal_connect(made->view, "web-process-terminated", G_CALLBACK(OffScreenSignals::Terminated), made.get());
    made->window = gtk_offscreen_window_new();
    gtk_container_add(GTK_CONTAINER(made->window), GTK_WIDGET(made->view));
    gtk_widget_show_all(made->window);
    return made;
}

OffScreenView::~OffScreenView()
{
    pending = nullptr;
    if (view)
        g_signal_handlers_disconnect_by_data(view, this);
    // The window takes the view with it.
    if (window)
        gtk_widget_destroy(window);
}

void OffScreenView::Load(const std::string& url, int width, int height, std::function<void(bool loaded)> ended)
{
    failed = false;
    loading = url;
    pending = std::move(ended);
    width = std::max(width, 1);
    height = std::max(height, 1);
    gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
    gtk_window_resize(GTK_WINDOW(window), width, height);
    webkit_web_view_load_uri(view, url.c_str());
}

void OffScreenView::End(bool loaded)
{
    if (!pending)
        return;
    // The call may start the next load.
    std::function<void(bool)> ended = std::move(pending);
    pending = nullptr;
    ended(loaded);
}

void WatchWebProcess(wxWebView* view, std::function<void(WebProcessEnd)> ended)
{
    auto* native = view ? static_cast<WebKitWebView*>(view->GetNativeBackend()) : nullptr;
    if (!native || !WEBKIT_IS_WEB_VIEW(native))
        return;
    g_signal_connect_data(native, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated),
                          new ProcessEnded(std::move(ended)), DeleteProcessEnded, GConnectFlags(0));
}

}  // namespace secureviewer
