// The module libtessera_viewer_web.so: the secure viewer's web view through
// the toolkit's web view and its WebKit backend (ViewerWebModule.h). It
// links the toolkit and the engine only, none of the program's libraries:
// it reports to the program through the hooks it is given.
#include "securityLayer/token/viewer/ViewerWebModule.h"

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include <wx/webview.h>

#include "securityLayer/token/viewer/DrawnPageCheck.h"
#include "securityLayer/token/viewer/SecureViewerWebView.h"

namespace secureviewer {

namespace {

// A failed verdict for a check that could not be run.
DrawnPageVerdict NotChecked(const std::string& why)
{
    DrawnPageVerdict verdict;
    verdict.rule = "error";
    verdict.text = why;
    return verdict;
}

// The verdict of a check whose web process ended under it.
DrawnPageVerdict ProcessEnded()
{
    DrawnPageVerdict verdict = NotChecked("the web process ended during the check");
    verdict.rule = kProcessEndedRule;
    return verdict;
}

class ModuleWebView final : public WebView {
public:
    ModuleWebView(wxWebView* view, WebViewHooks hooks)
        : view(view), hooks(std::move(hooks)), checks(g_cancellable_new())
    {
    }
    ~ModuleWebView() override
    {
        // The checks still running answer no one.
        g_cancellable_cancel(checks);
        g_object_unref(checks);
        offScreen.reset();
        inkless.reset();
    }
    ModuleWebView(const ModuleWebView&) = delete;
    ModuleWebView& operator=(const ModuleWebView&) = delete;

    wxWebView* View() override { return view; }
    wxWindow* Window() override { return view; }
    void Load(const std::string& url) override { view->LoadURL(url.empty() ? std::string("about:blank") : url); }
    void Stop() override { view->Stop(); }

    void CheckDrawnPage(const std::string& url, const std::optional<std::string>& expected,
                        std::function<void(const DrawnPageVerdict&)> done) override
    {
        auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
        const char* shown = native ? webkit_web_view_get_uri(native) : nullptr;
        if (!native || !shown || url != shown || webkit_web_view_is_loading(native)) {
            done(NotChecked("the view does not show " + url));
            return;
        }
        // The page without its text's ink is drawn off the screen: the
        // person never sees the shown page lose its text.
        const int width = gtk_widget_get_allocated_width(GTK_WIDGET(native));
        const int height = gtk_widget_get_allocated_height(GTK_WIDGET(native));
        secureviewer::CheckDrawnPage(
            native, expected, checks, std::move(done),
            [this, url, width, height](std::function<void(cairo_surface_t*, const std::string&)> taken) {
                DrawInkless(url, width, height, std::move(taken));
            });
    }

    void CheckOffScreen(const std::string& url, const std::optional<std::string>& expected,
                        std::function<void(const DrawnPageVerdict&)> done) override
    {
        auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
        if (!offScreen && native) {
            std::string why;
            offScreen = OffScreenView::Make(native, hooks.logMessage, hooks.allowUrl, why);
            if (!offScreen) {
                done(NotChecked(why));
                return;
            }
            offScreen->WatchProcess([this] {
                // The check under way ends with its process, whatever the
                // engine answers it later.
                if (std::function<void(const DrawnPageVerdict&)> ended = std::move(offScreenDone)) {
                    offScreenDone = nullptr;
                    ended(ProcessEnded());
                }
            });
        }
        if (!offScreen) {
            done(NotChecked("the view has no WebKit backend"));
            return;
        }
        // One check at a time: the one before answers no one.
        offScreenDone = std::move(done);
        const unsigned check = ++offScreenChecks;
        const unsigned ends = offScreen->ProcessEnds();
        // Answers the check unless its process ended or another began.
        const auto answer = [this, check, ends](const DrawnPageVerdict& verdict) {
            if (check != offScreenChecks || !offScreenDone)
                return;
            std::function<void(const DrawnPageVerdict&)> answered = std::move(offScreenDone);
            offScreenDone = nullptr;
            answered(offScreen->ProcessEnds() != ends ? ProcessEnded() : verdict);
        };
        // Laid out as the shown view is.
        const int width = gtk_widget_get_allocated_width(GTK_WIDGET(native));
        const int height = gtk_widget_get_allocated_height(GTK_WIDGET(native));
        offScreen->Load(url, width, height, [this, url, expected, answer](bool loaded) {
            WebKitWebView* off = offScreen->Native();
            const char* shown = webkit_web_view_get_uri(off);
            if (!loaded || !shown || url != shown) {
                answer(NotChecked(loaded ? "the off-screen view does not show " + url
                                         : "the page did not load off the screen"));
                return;
            }
            secureviewer::CheckDrawnPage(off, expected, checks, answer);
        });
    }

private:
    // A picture of the whole page at url without its text's ink, laid out
    // as the shown view lays it out, in an off-screen view of its own.
    void DrawInkless(const std::string& url, int width, int height,
                     std::function<void(cairo_surface_t*, const std::string&)> taken)
    {
        auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
        if (!inkless && native) {
            std::string why;
            inkless = OffScreenView::Make(native, hooks.logMessage, hooks.allowUrl, why);
            if (!inkless) {
                taken(nullptr, why);
                return;
            }
            WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(inkless->Native());
            WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
                INKLESS_SHEET, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
            webkit_user_content_manager_add_style_sheet(content, sheet);
            webkit_user_style_sheet_unref(sheet);
        }
        if (!inkless) {
            taken(nullptr, "the view has no WebKit backend");
            return;
        }
        inkless->Load(url, width, height, [this, url, taken = std::move(taken)](bool loaded) mutable {
            WebKitWebView* off = inkless->Native();
            const char* shown = webkit_web_view_get_uri(off);
            if (!loaded || !shown || url != shown) {
                taken(nullptr, "the page did not load off the screen");
                return;
            }
            // Blocks the view lays out only near the screen are laid out
            // whole, as the check lays them out in the shown view.
            using Taken = std::function<void(cairo_surface_t*, const std::string&)>;
            webkit_web_view_evaluate_javascript(
                off,
                "for (const e of document.querySelectorAll('*')) if (getComputedStyle(e).contentVisibility === "
                "'auto') e.style.contentVisibility = 'visible';",
                -1, "tessera-drawn-page-check", nullptr, checks,
                [](GObject* object, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Taken> taken(static_cast<Taken*>(data));
                    GError* error = nullptr;
                    JSCValue* value =
                        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
                    if (value)
                        g_object_unref(value);
                    if (error) {
                        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                        const std::string why = error->message;
                        g_error_free(error);
                        if (!cancelled)
                            (*taken)(nullptr, why);
                        return;
                    }
                    webkit_web_view_get_snapshot(
                        WEBKIT_WEB_VIEW(object), WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                        nullptr,
                        [](GObject* object, GAsyncResult* result, gpointer data) {
                            std::unique_ptr<Taken> taken(static_cast<Taken*>(data));
                            GError* error = nullptr;
                            cairo_surface_t* picture =
                                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
                            const std::string why = error ? error->message : "";
                            if (error)
                                g_error_free(error);
                            (*taken)(picture, why);
                        },
                        taken.release());
                },
                new Taken(std::move(taken)));
        });
    }

    wxWebView* view;
    const WebViewHooks hooks;
    GCancellable* checks;
    std::unique_ptr<OffScreenView> offScreen;
    std::unique_ptr<OffScreenView> inkless;
    // The answer of the off-screen check under way, and the number of
    // checks begun.
    std::function<void(const DrawnPageVerdict&)> offScreenDone;
    unsigned offScreenChecks = 0;
};

}  // namespace

}  // namespace secureviewer

extern "C" __attribute__((visibility("default"))) secureviewer::WebView*
tessera_viewer_web_create_v4(wxWindow* parent, int id, const secureviewer::WebViewHooks* hooks, unsigned memoryLimitMiB,
                             std::string* error)
{
    using secureviewer::WebViewHooks;
    const WebViewHooks given = hooks ? *hooks : WebViewHooks{};
    auto fail = [error](const std::string& why) -> secureviewer::WebView* {
        if (error)
            *error = why;
        return nullptr;
    };
    if (!parent)
        return fail("no parent window for the web view");
    std::string why;
    wxWebView* view = secureviewer::NewBoundedWebView(parent, id, memoryLimitMiB, why);
    if (!view)
        return fail(why);
    view->EnableHistory(false);
    view->EnableContextMenu(false);
    if (!secureviewer::LockDownWebView(view, given.logMessage, why)) {
        // A view that could run page script is never shown.
        view->Destroy();
        return fail(why);
    }
    view->Bind(wxEVT_WEBVIEW_NAVIGATING, [allow = given.allowUrl, log = given.logMessage](wxWebViewEvent& event) {
        const std::string url = event.GetURL().utf8_string();
        if (!allow || !allow(url)) {
            if (log)
                log("SecureViewer refused to load", url);
            event.Veto();
        }
    });
    // Links never open another window.
    view->Bind(wxEVT_WEBVIEW_NEWWINDOW, [](wxWebViewEvent& event) { event.Veto(); });
    view->Bind(wxEVT_WEBVIEW_ERROR, [failed = given.failed](wxWebViewEvent& event) {
        event.Skip();
        if (failed)
            failed(event.GetURL().utf8_string());
    });
    view->Bind(wxEVT_WEBVIEW_LOADED, [loaded = given.loaded](wxWebViewEvent& event) {
        event.Skip();
        if (loaded)
            loaded(event.GetURL().utf8_string());
    });
    if (given.processEnded)
        secureviewer::WatchWebProcess(view, given.processEnded);
    return new secureviewer::ModuleWebView(view, given);
}
