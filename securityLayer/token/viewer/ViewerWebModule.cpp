// The module libtessera_viewer_web.so: the secure viewer's web view through
// the toolkit's web view and its WebKit backend (ViewerWebModule.h). It
// links the toolkit and the engine only, none of the program's libraries:
// it reports to the program through the hooks it is given.
#include "securityLayer/token/viewer/ViewerWebModule.h"

#include <webkit2/webkit2.h>

#include <deque>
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

// Lays out the blocks a view lays out only near the screen whole, as the
// check lays them out in the view it checks, and calls done with why not
// (empty when they are).
void LayOutWhole(WebKitWebView* view, GCancellable* cancellable, std::function<void(const std::string& why)> done)
{
    using Done = std::function<void(const std::string&)>;
    webkit_web_view_evaluate_javascript(
        view,
        "for (const e of document.querySelectorAll('*')) if (getComputedStyle(e).contentVisibility === "
        "'auto') e.style.contentVisibility = 'visible';",
        -1, "tessera-drawn-page-check", nullptr, cancellable,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
            if (value)
                g_object_unref(value);
            if (!error) {
                (*done)("");
                return;
            }
            const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            const std::string why = error->message;
            g_error_free(error);
            if (!cancelled)
                (*done)(why.empty() ? std::string("no layout") : why);
        },
        new Done(std::move(done)));
}

class ModuleWebView final : public WebView {
public:
    ModuleWebView(wxWebView* view, WebViewHooks hooks)
        : view(view), hooks(std::move(hooks)), checks(g_cancellable_new())
    {
        WarmViews();
    }
    ~ModuleWebView() override
    {
        // The checks still running answer no one.
        g_cancellable_cancel(checks);
        g_object_unref(checks);
        waiting.clear();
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
        // The page's pictures are taken off the screen, in the two views
        // laid out as the shown one: the person never sees the shown page
        // scroll or lose its text. They load the page while the shown view
        // runs the check.
        struct Pictures {
            // The views are this check's, they load its page, the check
            // answered, the views are ready; the size they are laid out at.
            bool held = false, loading = false, finished = false, ready = false, resized = false, early = false;
            int width = 0, height = 0;
            PictureViews views;
            std::function<void(const PictureViews&)> waiting;
            std::function<void()> load;
            // Hands the views to the check that waits for them.
            void Deliver()
            {
                if (!ready || !waiting)
                    return;
                std::function<void(const PictureViews&)> call = std::move(waiting);
                waiting = nullptr;
                call(views);
            }
        };
        auto pictures = std::make_shared<Pictures>();
        pictures->width = gtk_widget_get_allocated_width(GTK_WIDGET(native));
        pictures->height = gtk_widget_get_allocated_height(GTK_WIDGET(native));
        // The views go to the next check once this one answered and their
        // loads ended: a load is never cut short by the next.
        const auto release = [this, pictures] {
            if (pictures->held && !pictures->loading && pictures->finished) {
                pictures->held = false;
                pictures->load = nullptr;
                ViewsDone();
            }
        };
        // Loads the page into both views at the size the shown view has; a
        // view resized meanwhile has it loaded again.
        std::weak_ptr<Pictures> weak = pictures;
        pictures->load = [this, weak, url, release] {
            std::shared_ptr<Pictures> pictures = weak.lock();
            if (!pictures)
                return;
            pictures->loading = true;
            pictures->ready = false;
            const int width = pictures->width, height = pictures->height;
            LoadBoth(url, width, height, true,
                     [pictures, width, height, release](const PictureViews& views) {
                         pictures->loading = false;
                         if (!pictures->finished && (width != pictures->width || height != pictures->height) &&
                             pictures->load) {
                             pictures->load();
                             return;
                         }
                         pictures->ready = true;
                         pictures->views = views;
                         pictures->Deliver();
                         release();
                     });
        };
        std::string why;
        if (!MakeViews(why)) {
            pictures->ready = true;
            pictures->views = PictureViews{nullptr, nullptr, why};
            pictures->load = nullptr;
        } else {
            // Before any check of a part off the screen that waits. A page
            // of no more screens than the pixels are judged on loads there
            // while the check runs; a longer one only when the check asks
            // for its pictures (it rarely does), so that the largest pages
            // are not laid out three times at once.
            WithViews(true, [pictures, release] {
                pictures->held = true;
                if (pictures->finished)
                    release();
                else if ((pictures->early || pictures->waiting) && pictures->load)
                    pictures->load();
            });
            const std::string probe = "document.documentElement ? document.documentElement.scrollHeight <= " +
                                      std::to_string(MOST_INK_TILES) + " * Math.max(1, innerHeight) : true";
            using Probed = std::function<void(bool small)>;
            webkit_web_view_evaluate_javascript(
                native, probe.c_str(), -1, "tessera-drawn-page-check", nullptr, checks,
                [](GObject* object, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Probed> probed(static_cast<Probed*>(data));
                    GError* error = nullptr;
                    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
                    const bool small = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
                    if (value)
                        g_object_unref(value);
                    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                    if (error)
                        g_error_free(error);
                    if (!cancelled)
                        (*probed)(small);
                },
                new Probed([pictures](bool small) {
                    pictures->early = small;
                    if (small && pictures->held && !pictures->loading && !pictures->ready && !pictures->finished &&
                        pictures->load)
                        pictures->load();
                }));
        }
        secureviewer::CheckDrawnPage(
            native, expected, checks,
            [pictures, release, done = std::move(done)](const DrawnPageVerdict& verdict) {
                pictures->finished = true;
                release();
                done(verdict);
            },
            [native, pictures](std::function<void(const PictureViews&)> ready) {
                pictures->waiting = std::move(ready);
                // A view resized since the check began: the pictures must
                // show the page as the check measured it, laid out again.
                const int width = gtk_widget_get_allocated_width(GTK_WIDGET(native));
                const int height = gtk_widget_get_allocated_height(GTK_WIDGET(native));
                if (!pictures->resized && (width != pictures->width || height != pictures->height)) {
                    pictures->resized = true;
                    pictures->width = width;
                    pictures->height = height;
                    // A load under way loads again when it ends; a job that
                    // waits for the views loads at the new size.
                    if (pictures->loading)
                        return;
                    if (pictures->held && pictures->load) {
                        pictures->load();
                        return;
                    }
                }
                // A long page's views load now.
                if (pictures->held && !pictures->loading && !pictures->ready && pictures->load) {
                    pictures->load();
                    return;
                }
                pictures->Deliver();
            });
    }

    void CheckOffScreen(const std::string& url, const std::optional<std::string>& expected,
                        std::function<void(const DrawnPageVerdict&)> done) override
    {
        std::string why;
        if (!MakeViews(why)) {
            done(NotChecked(why));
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
        auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
        const int width = gtk_widget_get_allocated_width(GTK_WIDGET(native));
        const int height = gtk_widget_get_allocated_height(GTK_WIDGET(native));
        WithViews(false, [this, url, expected, answer, width, height] {
            // The page is checked in the one view and drawn without its
            // text's ink in the other, both loading it at once. The views
            // go to the next check once this one answered and both loads
            // ended.
            struct Job {
                bool inklessLoading = true, finished = false;
                std::optional<PictureViews> views;
                std::function<void(const PictureViews&)> waiting;
            };
            auto job = std::make_shared<Job>();
            const auto release = [this, job] {
                if (!job->inklessLoading && job->finished)
                    ViewsDone();
            };
            LoadInto(*inkless, url, width, height, true, [this, job, release](const std::string& why) {
                job->inklessLoading = false;
                job->views = why.empty() ? PictureViews{offScreen->Native(), inkless->Native(), ""}
                                         : PictureViews{nullptr, nullptr, why};
                if (std::function<void(const PictureViews&)> call = std::move(job->waiting)) {
                    job->waiting = nullptr;
                    call(*job->views);
                }
                release();
            });
            LoadInto(*offScreen, url, width, height, false, [this, expected, answer, job, release](const std::string& why) {
                if (!why.empty()) {
                    job->finished = true;
                    release();
                    answer(NotChecked(why));
                    return;
                }
                secureviewer::CheckDrawnPage(
                    offScreen->Native(), expected, checks,
                    [answer, job, release](const DrawnPageVerdict& verdict) {
                        job->finished = true;
                        release();
                        answer(verdict);
                    },
                    [job](std::function<void(const PictureViews&)> ready) {
                        if (job->views)
                            ready(*job->views);
                        else
                            job->waiting = std::move(ready);
                    });
            });
        });
    }

private:
    // The two views off the screen, made at the first call: the one a part
    // off the screen is checked in, which also draws the pages as they are,
    // and the one that draws them without their text's ink.
    bool MakeViews(std::string& why)
    {
        if (offScreen && inkless)
            return true;
        auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
        if (!native) {
            why = "the view has no WebKit backend";
            return false;
        }
        std::unique_ptr<OffScreenView> inklessView = OffScreenView::Make(native, hooks.logMessage, hooks.allowUrl, why);
        if (!inklessView)
            return false;
        std::unique_ptr<OffScreenView> drawn = OffScreenView::Make(native, hooks.logMessage, hooks.allowUrl, why);
        if (!drawn)
            return false;
        WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(inklessView->Native());
        if (!content) {
            why = "the off-screen view takes no sheet";
            return false;
        }
        WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
            INKLESS_SHEET, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content, sheet);
        webkit_user_style_sheet_unref(sheet);
        drawn->WatchProcess([this] {
            // The check under way ends with its process, whatever the
            // engine answers it later.
            if (std::function<void(const DrawnPageVerdict&)> ended = std::move(offScreenDone)) {
                offScreenDone = nullptr;
                ended(ProcessEnded());
            }
        });
        offScreen = std::move(drawn);
        inkless = std::move(inklessView);
        return true;
    }

    // The views off the screen start their web processes while the viewer
    // opens and loads its first part, by an empty page of their own: the
    // first check would wait for them. Like any job's, these loads end
    // before the views serve the next (the end of a load another replaced
    // could be taken for the new one's). Views that cannot be made, or an
    // empty page the viewer would not load, are left to the first check.
    void WarmViews()
    {
        std::string why;
        if (!hooks.allowUrl || !hooks.allowUrl("about:blank") || !MakeViews(why))
            return;
        auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
        const int width = gtk_widget_get_allocated_width(GTK_WIDGET(native));
        const int height = gtk_widget_get_allocated_height(GTK_WIDGET(native));
        WithViews(false, [this, width, height] {
            LoadBoth("about:blank", width, height, false, [this](const PictureViews&) { ViewsDone(); });
        });
    }

    // The views off the screen serve one page at a time: a job that finds
    // them in use waits, a check of the shown page before the others.
    void WithViews(bool first, std::function<void()> job)
    {
        if (!viewsBusy) {
            viewsBusy = true;
            job();
            return;
        }
        if (first)
            waiting.push_front(std::move(job));
        else
            waiting.push_back(std::move(job));
    }
    void ViewsDone()
    {
        if (waiting.empty()) {
            viewsBusy = false;
            return;
        }
        std::function<void()> job = std::move(waiting.front());
        waiting.pop_front();
        job();
    }

    // Loads url into a view off the screen laid out width x height, its
    // blocks laid out whole when whole is set; calls done with why not
    // (empty when it did).
    void LoadInto(OffScreenView& into, const std::string& url, int width, int height, bool whole,
                  std::function<void(const std::string& why)> done)
    {
        into.Load(url, width, height, [this, &into, url, whole, done = std::move(done)](bool loaded) {
            const char* shown = webkit_web_view_get_uri(into.Native());
            if (!loaded || !shown || url != shown) {
                done(loaded ? "the off-screen view does not show " + url : "the page did not load off the screen");
                return;
            }
            if (!whole) {
                done("");
                return;
            }
            LayOutWhole(into.Native(), checks, done);
        });
    }

    // Loads url into both views off the screen at once, laid out whole.
    void LoadBoth(const std::string& url, int width, int height, bool whole,
                  std::function<void(const PictureViews&)> done)
    {
        struct Both {
            int waiting = 2;
            std::string why;
            std::function<void(const PictureViews&)> done;
        };
        auto both = std::make_shared<Both>();
        both->done = std::move(done);
        const auto loaded = [this, both](const std::string& why) {
            if (!why.empty() && both->why.empty())
                both->why = why;
            if (--both->waiting)
                return;
            both->done(both->why.empty() ? PictureViews{offScreen->Native(), inkless->Native(), ""}
                                         : PictureViews{nullptr, nullptr, both->why});
        };
        LoadInto(*offScreen, url, width, height, whole, loaded);
        LoadInto(*inkless, url, width, height, whole, loaded);
    }

    wxWebView* view;
    const WebViewHooks hooks;
    GCancellable* checks;
    std::unique_ptr<OffScreenView> offScreen;
    std::unique_ptr<OffScreenView> inkless;
    bool viewsBusy = false;
    std::deque<std::function<void()>> waiting;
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
    view->Bind(wxEVT_WEBVIEW_LOADED, [view, loaded = given.loaded](wxWebViewEvent& event) {
        event.Skip();
        // The end of a load that a later one replaced comes under the later
        // one's address (the view names the address it was last asked for):
        // it is no end of the page shown, whose own end follows.
        auto* native = static_cast<WebKitWebView*>(view->GetNativeBackend());
        if (native && webkit_web_view_is_loading(native))
            return;
        if (loaded)
            loaded(event.GetURL().utf8_string());
    });
    if (given.processEnded)
        secureviewer::WatchWebProcess(view, given.processEnded);
    return new secureviewer::ModuleWebView(view, given);
}
