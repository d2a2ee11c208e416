/*
 * Drives the modal dialogs of a program under test according to a script of DialogStep entries.
 * Enter records a dialog's class, title and texts and picks the next matching step with Choose. A
 * message box is answered at once; any other dialog gets a DialogWorker, a 20 ms timer that runs
 * inside the modal loop. The worker moves through showing, a delay, web view loading and rendering
 * to acting: it checks boxes, reads controls, presses buttons and ends the dialog. Rendering is
 * done by RenderJob, which counts find texts and takes a WebKit snapshot. Exit drops the worker
 * and files the finished DialogRecord into records and the sink; DialogScript installs steps for
 * one scope and then restores the previous ones.
 */
#include "tests/support/DialogDriver.h"

#include <cairo.h>
#include <cxxabi.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/webview.h>
#include <wx/weakref.h>

#include "tests/support/Deadline.h"
#include "tests/support/EventLoop.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

std::string Utf8(const wxString& text)
{
    // utf8_str gives the text in UTF-8 whatever encoding the build's wxString uses.
    return std::string(text.utf8_str());
}

void CollectTexts(wxWindow* window, std::vector<std::string>& texts)
{
    // The walk is depth-first over all descendants. Only wxStaticText labels are collected, so
    // buttons, text fields and check boxes add no text.
    for (wxWindow* child : window->GetChildren()) {
        if (auto* label = dynamic_cast<wxStaticText*>(child))
            texts.push_back(Utf8(label->GetLabel()));
        CollectTexts(child, texts);
    }
}

std::string Joined(const std::vector<std::string>& texts)
{
    // The texts are joined with newlines, so that one step's text pattern can match across several
    // labels.
    std::string all;
    for (const std::string& text : texts) {
        if (!all.empty())
            all += '\n';
        all += text;
    }
    return all;
}

bool Matches(const std::string& pattern, const std::string& text)
{
    // An empty pattern matches anything, so a step without a title, class or text places no
    // constraint there. regex_search matches anywhere in the text, and a pattern that is no valid
    // regular expression matches only the identical text.
    if (pattern.empty())
        return true;
    try {
        return std::regex_search(text, std::regex(pattern));
    } catch (const std::regex_error&) {
        return pattern == text;
    }
}

std::string Describe(const DialogStep& step, size_t index)
{
    // This gives, for example, "step 3" or, when the step has a note, "step 3 (note text)".
    std::string text = "step " + std::to_string(index);
    if (!step.note.empty())
        text += " (" + step.note + ")";
    return text;
}

std::string Describe(const DialogRecord& record)
{
    return "'" + record.title + "' [" + record.cls + "]: " + Joined(record.texts);
}

std::string ReadControl(wxWindow* window)
{
    // A web view gives its current URL, a check box gives "1" or "0", a text control gives its
    // value, and any other window gives its label.
    if (auto* view = dynamic_cast<wxWebView*>(window))
        return Utf8(view->GetCurrentURL());
    if (auto* box = dynamic_cast<wxCheckBox*>(window))
        return box->GetValue() ? "1" : "0";
    if (auto* text = dynamic_cast<wxTextCtrl*>(window))
        return Utf8(text->GetValue());
    return Utf8(window->GetLabel());
}

}  // namespace

std::string ClassName(const std::type_info& type)
{
    int status = 0;
    // The dynamic type name is demangled, and the buffer __cxa_demangle returns is released with
    // free. If demangling fails, the raw mangled name is returned.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void Click(wxWindow* button)
{
    // A user can click a button only once it is enabled.
    if (!button->IsEnabled()) {
        // A weak reference is used because the button may be destroyed while events run; in that
        // case the click is dropped. If the wait ends with the button still disabled, the click is
        // sent anyway.
        wxWeakRef<wxWindow> watched(button);
        RunEventsUntil([&watched] { return !watched || watched->IsEnabled(); },
                       DialogDriver::Get().deadlines.load);
        if (!watched)
            return;
    }
    // The click is simulated by sending wxEVT_BUTTON straight to the button's own handler, so the
    // handlers bound to it, or that it propagates to, run synchronously.
    wxCommandEvent event(wxEVT_BUTTON, button->GetId());
    event.SetEventObject(button);
    button->GetEventHandler()->ProcessEvent(event);
}

// Takes what one web view shows: its title, the occurrences of each find
// text (one count after the other), then a picture of the whole document.
// The engine answers asynchronously; the job outlives the worker that asked
// until its last answer has come (a cancelled snapshot answers too).
class RenderJob {
public:
    RenderJob(wxWebView* view, std::vector<std::string> texts, std::string snapshotPath)
        : pending(std::move(texts)), path(std::move(snapshotPath))
    {
        // The URL is taken at once; the title, counts and snapshot arrive later through the
        // engine's callbacks.
        result.url = Utf8(view->GetCurrentURL());
        auto* backend = static_cast<WebKitWebView*>(view->GetNativeBackend());
        // Without a WebKit backend the job is finished at once with an error, and Start then does
        // nothing.
        if (!backend || !WEBKIT_IS_WEB_VIEW(backend)) {
            result.error = "no WebKit backend";
            done = true;
            return;
        }
        // The job holds a reference on the native view so that the callbacks can still use it if
        // the wxWebView goes first; the destructor drops that reference.
        native = WEBKIT_WEB_VIEW(g_object_ref(backend));
        finder = webkit_web_view_get_find_controller(native);
        // Both signals end one count: counted-matches with a number and failed-to-find-text with
        // zero. Each handler then moves on to the next text.
        counted = g_signal_connect(finder, "counted-matches", G_CALLBACK(OnCounted), this);
        notFound = g_signal_connect(finder, "failed-to-find-text", G_CALLBACK(OnNotFound), this);
    }

    ~RenderJob()
    {
        if (finder) {
            g_signal_handler_disconnect(finder, counted);
            g_signal_handler_disconnect(finder, notFound);
        }
        // cancel is created for every job, so it is released in every case.
        g_object_unref(cancel);
        if (native)
            g_object_unref(native);
    }

    RenderJob(const RenderJob&) = delete;
    RenderJob& operator=(const RenderJob&) = delete;

    static void Start(const std::shared_ptr<RenderJob>& job)
    {
        if (job->done)
            return;
        // While the counts run the job holds itself, so it survives even when Render or the worker
        // drops its pointer. Snapshot later hands this reference to the snapshot callback.
        job->self = job;
        job->CountNext();
    }
    void Cancel() { g_cancellable_cancel(cancel); }
    bool Done() const { return done; }
    const RenderedView& Result() const { return result; }

private:
    void CountNext()
    {
        if (pending.empty()) {
            Snapshot();
            return;
        }
        // Texts are counted one at a time and in order, because current names the text the next
        // answer belongs to. A duplicate text overwrites its earlier count in found.
        current = pending.front();
        pending.erase(pending.begin());
        // G_MAXUINT as the match limit makes the count effectively unbounded.
        webkit_find_controller_count_matches(finder, current.c_str(), WEBKIT_FIND_OPTIONS_NONE, G_MAXUINT);
    }
    static void OnCounted(WebKitFindController*, guint count, gpointer data)
    {
        auto* job = static_cast<RenderJob*>(data);
        job->result.found[job->current] = static_cast<int>(count);
        job->CountNext();
    }
    static void OnNotFound(WebKitFindController*, gpointer data)
    {
        auto* job = static_cast<RenderJob*>(data);
        job->result.found[job->current] = 0;
        job->CountNext();
    }

    void Snapshot()
    {
        // The answer keeps the job alive until it has come.
        auto* keep = new std::shared_ptr<RenderJob>(self);
        self.reset();
        webkit_web_view_get_snapshot(native, WEBKIT_SNAPSHOT_REGION_FULL_DOCUMENT, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     cancel, OnSnapshot, keep);
    }
    static void OnSnapshot(GObject* source, GAsyncResult* answer, gpointer data)
    {
        // Taking ownership here releases that reference when the callback returns, which may
        // destroy the job.
        std::unique_ptr<std::shared_ptr<RenderJob>> keep(static_cast<std::shared_ptr<RenderJob>*>(data));
        RenderJob& job = **keep;
        // The title reaches this side on its own way, not always before the
        // load's end; by the time the document has been painted it has.
        const gchar* title = webkit_web_view_get_title(job.native);
        job.result.title = title ? title : "";
        GError* error = nullptr;
        // A cancelled or failed snapshot comes back without a surface and is recorded as "no
        // snapshot: " followed by the engine's message.
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), answer, &error);
        if (!surface) {
            job.result.error = std::string("no snapshot: ") + (error ? error->message : "");
            if (error)
                g_error_free(error);
        } else {
            job.result.width = cairo_image_surface_get_width(surface);
            job.result.height = cairo_image_surface_get_height(surface);
            // An empty path still records the size but writes no file, so snapshot stays empty.
            if (!job.path.empty()) {
                if (cairo_surface_write_to_png(surface, job.path.c_str()) == CAIRO_STATUS_SUCCESS)
                    job.result.snapshot = job.path;
                else
                    job.result.error = "snapshot not written to " + job.path;
            }
            cairo_surface_destroy(surface);
        }
        // done is set last, after the title, size and file are all in result, because Done is what
        // the pollers check.
        job.done = true;
    }

    WebKitWebView* native = nullptr;
    WebKitFindController* finder = nullptr;
    gulong counted = 0;
    gulong notFound = 0;
    GCancellable* cancel = g_cancellable_new();
    std::vector<std::string> pending;
    std::string current;
    std::string path;
    RenderedView result;
    bool done = false;
    std::shared_ptr<RenderJob> self;  // held while a count is under way
};

RenderedView Render(wxWebView* view, std::vector<std::string> find, const std::string& snapshot,
                    std::chrono::milliseconds limit)
{
    // Render performs the same job as a worker's rendering, but synchronously, by running events
    // until the job is done or the limit passes. On timeout the job is cancelled and its partial
    // result is returned with an error; the job lives on through its own reference until the
    // engine answers.
    auto job = std::make_shared<RenderJob>(view, std::move(find), snapshot);
    RenderJob::Start(job);
    const bool done = RunEventsUntil([&job] { return job->Done(); }, limit);
    if (!done) {
        job->Cancel();
        RenderedView late = job->Result();
        late.error = "web view rendering was not taken";
        return late;
    }
    return job->Result();
}

// The snapshot file of view id when views are rendered.
std::string SnapshotPath(const std::string& path, int id, size_t views)
{
    // With one view or none, the path is used unchanged. With several, each view's file gets the
    // view id: "shot.png" with id 7 gives "shot-7.png", and "shot" with id 7 also gives
    // "shot-7.png".
    if (path.empty() || views < 2)
        return path;
    const std::string suffix = ".png";
    const bool png = path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    const std::string stem = png ? path.substr(0, path.size() - suffix.size()) : path;
    return stem + "-" + std::to_string(id) + suffix;
}

// Works one shown dialog from a timer that runs inside its modal loop.
class DialogWorker : public wxTimer {
public:
    DialogWorker(DialogDriver& driver, wxDialog* dialog, DialogStep step)
        : driver(driver), dialog(dialog), step(std::move(step)), since(Clock::now())
    {
        // The load events are watched from before the modal loop runs, so
        // that none is missed.
        if (this->step.waitLoaded != 0) {
            // watchesView remembers that a view was found. A weak reference that later reads null
            // therefore means the view was destroyed, not that it never existed.
            view = dynamic_cast<wxWebView*>(dialog->FindWindow(this->step.waitLoaded));
            watchesView = view;
            if (view) {
                view->Bind(wxEVT_WEBVIEW_NAVIGATED, &DialogWorker::OnCommitted, this);
                view->Bind(wxEVT_WEBVIEW_LOADED, &DialogWorker::OnLoaded, this);
                view->Bind(wxEVT_WEBVIEW_ERROR, &DialogWorker::OnFailed, this);
            }
        }
        // The timer ticks every 20 ms, and each tick advances the state machine in Notify by at
        // most one state.
        Start(20);
    }

    ~DialogWorker() override
    {
        // Cancelling makes pending snapshots answer soon. The jobs keep themselves alive past this
        // worker through their own references.
        for (auto& job : jobs)
            job.second->Cancel();
        if (view) {
            view->Unbind(wxEVT_WEBVIEW_NAVIGATED, &DialogWorker::OnCommitted, this);
            view->Unbind(wxEVT_WEBVIEW_LOADED, &DialogWorker::OnLoaded, this);
            view->Unbind(wxEVT_WEBVIEW_ERROR, &DialogWorker::OnFailed, this);
        }
    }

    void Notify() override
    {
        // A program that is ending (SIGTERM) may destroy a dialog without
        // ending its modal loop first: nothing is left to work.
        if (!dialog || (step.waitLoaded != 0 && watchesView && !view)) {
            Stop();
            return;
        }
        const auto now = Clock::now();
        // since is reset on every state change, so each deadline below counts from the moment its
        // state was entered.
        switch (state) {
        case State::Showing:
            if (dialog->IsModal() && dialog->IsShown())
                Next(State::Delay);
            else if (Passed(now, driver.deadlines.show))
                GiveUp("did not become modal");
            return;
        case State::Delay:
            // A delayMs of 0 passes at the first tick in Delay.
            if (now - since >= std::chrono::milliseconds(step.delayMs))
                Next(State::Loading);
            return;
        case State::Loading:
            if (step.waitLoaded != 0) {
                if (!view) {
                    GiveUp("has no web view with id " + std::to_string(step.waitLoaded));
                    return;
                }
                // What a view shows is taken only after a load has ended.
                if (!Loaded(now, !step.render.empty())) {
                    if (Passed(now, driver.deadlines.load))
                        GiveUp("web view did not load");
                    return;
                }
            }
            Next(State::Rendering);
            StartRendering();
            return;
        case State::Rendering: {
            bool all = true;
            for (const auto& job : jobs)
                all = all && job.second->Done();
            // Every render job must be done. The load deadline, counted from entering Rendering,
            // also bounds this wait.
            if (!all) {
                if (Passed(now, driver.deadlines.load))
                    GiveUp("web view rendering was not taken");
                return;
            }
            // A user presses only a button that is enabled: the steps wait
            // for that as long as for a load (and press it after all then).
            if (!PressEnabled() && !Passed(now, driver.deadlines.load))
                return;
            // Enter created this record. The render results are copied into it before Act collects
            // the texts and acts.
            DialogRecord& record = driver.open[dialog];
            for (const auto& [id, job] : jobs)
                record.rendered[id] = job->Result();
            // The state becomes Ended before Act, so the ticks that follow only check that the
            // modal loop has ended.
            Next(State::Ended);
            Act();
            return;
        }
        case State::Ended:
            // The timer stops once the modal loop has ended; Exit then destroys this worker.
            if (!dialog->IsModal())
                Stop();
            else if (Passed(now, driver.deadlines.end))
                GiveUp("stayed open after it was answered");
            return;
        }
    }

private:
    enum class State { Showing, Delay, Loading, Rendering, Ended };

    // The driver waits for the program's own work (showing the dialog,
    // loading and checking the view, enabling a button), which a loaded
    // machine stretches: its deadlines scale like every wait of a test.
    bool Passed(Clock::time_point now, std::chrono::milliseconds limit) const { return now - since > Scaled(limit); }

    bool PressEnabled() const
    {
        // A press id with no window counts as enabled here; Act gives up on that id later.
        for (int id : step.press)
            if (wxWindow* button = dialog->FindWindow(id); button && !button->IsEnabled())
                return false;
        return true;
    }

    void StartRendering()
    {
        for (int id : step.render) {
            auto* page = dynamic_cast<wxWebView*>(dialog->FindWindow(id));
            // A render id with no web view is recorded at once with an error and starts no job.
            if (!page) {
                RenderedView missing;
                missing.error = "<no web view>";
                driver.open[dialog].rendered[id] = missing;
                continue;
            }
            auto job = std::make_shared<RenderJob>(page, step.find, SnapshotPath(step.snapshot, id, step.render.size()));
            jobs.emplace_back(id, job);
            RenderJob::Start(job);
        }
    }

    // The toolkit names the view's current address in both events, so a
    // load is complete when its commit for that address came first.
    void OnCommitted(wxWebViewEvent& event)
    {
        event.Skip();
        // A new commit resets loadedAfterCommit, so a load event for an earlier address does not
        // count for the new one.
        committedUrl = Utf8(event.GetURL());
        loadedAfterCommit = false;
    }
    void OnLoaded(wxWebViewEvent& event)
    {
        event.Skip();
        // A load event counts only after some commit has been seen.
        loadedAfterCommit = !committedUrl.empty();
    }
    void OnFailed(wxWebViewEvent& event)
    {
        event.Skip();
        failedUrl = Utf8(event.GetURL());
    }

    // The view has finished loading what it shows: a commit of its current
    // address followed by a load event, a failed load of that address, or
    // (about:blank, or a page loaded before the driver watched) an address
    // that has not changed for five seconds while the view was idle.
    bool Loaded(Clock::time_point now, bool loadEnded = false)
    {
        const std::string url = Utf8(view->GetCurrentURL());
        // An empty address or a busy view restarts the idle count.
        if (url.empty() || view->IsBusy()) {
            idleUrl.clear();
            return false;
        }
        // A view first loads about:blank and then what it is to show: the
        // empty page counts only once nothing else followed it.
        if (loadedAfterCommit && url == committedUrl && url != "about:blank")
            return true;
        if (url == failedUrl)
            return true;
        if (loadEnded)
            return false;
        // Example: if the address stays unchanged and the view idle from time t on, the first tick
        // after t + 5 s returns true. Any change of address restarts the count.
        if (url != idleUrl) {
            idleUrl = url;
            idleSince = now;
        }
        return now - idleSince >= std::chrono::seconds(5);
    }

    void Next(State next)
    {
        state = next;
        since = Clock::now();
    }

    void GiveUp(const std::string& why)
    {
        Stop();
        // The failure goes to the handler first. EndModal with cancel then lets the program's
        // modal loop return.
        driver.Fail("dialog '" + Utf8(dialog->GetTitle()) + "' " + why);
        if (dialog->IsModal())
            dialog->EndModal(wxID_CANCEL);
    }

    void Act()
    {
        DialogRecord& record = driver.open[dialog];
        // Texts are collected afresh after loading and rendering, and they replace the texts Enter
        // collected.
        record.texts.clear();
        CollectTexts(dialog, record.texts);
        for (int id : step.check) {
            auto* box = dynamic_cast<wxCheckBox*>(dialog->FindWindow(id));
            if (!box) {
                GiveUp("has no check box with id " + std::to_string(id));
                return;
            }
            // SetValue alone sends no event, so a checked wxEVT_CHECKBOX is sent by hand for the
            // program's handlers.
            box->SetValue(true);
            wxCommandEvent event(wxEVT_CHECKBOX, id);
            event.SetEventObject(box);
            event.SetInt(1);
            box->GetEventHandler()->ProcessEvent(event);
        }
        int result = wxID_NONE;
        // work may do anything with the dialog. It returns the id to end the dialog with, or
        // wxID_NONE to leave the choice to answer.
        if (step.work)
            result = step.work(dialog);
        // Controls and sources are read after the boxes are checked and work has run, but before
        // close and presses, so they show the values the step has set.
        for (int id : step.read) {
            wxWindow* control = dialog->FindWindow(id);
            record.read[id] = control ? ReadControl(control) : std::string("<no control>");
        }
        for (int id : step.source) {
            auto* page = dynamic_cast<wxWebView*>(dialog->FindWindow(id));
            record.source[id] = page ? Utf8(page->GetPageSource()) : std::string("<no web view>");
        }
        if (step.close && dialog->IsModal())
            dialog->Close();
        // Presses go in order and stop once the dialog has left its modal loop, for example when
        // the first button ends it.
        for (int id : step.press) {
            if (!dialog->IsModal())
                break;
            wxWindow* button = dialog->FindWindow(id);
            if (!button) {
                GiveUp("has no button with id " + std::to_string(id));
                return;
            }
            Click(button);
        }
        // A dialog that close or a press has already ended needs no answer.
        if (!dialog->IsModal())
            return;
        if (result == wxID_NONE)
            result = DialogDriver::AnswerId(step.answer);
        // Without an answer from work or answer, the worker gives up only if nothing else could
        // end the dialog. Otherwise the dialog stays open, and Ended waits for the end deadline.
        if (result == wxID_NONE) {
            if (!step.work && step.press.empty() && !step.close)
                GiveUp("has no answer in " + Describe(step, record.step));
            return;
        }
        // If the answer id names a button, it is clicked so the program's handler runs; if the
        // dialog is still modal afterwards, EndModal ends it with that id. Example: "ok" gives
        // wxID_OK and clicks the OK button if there is one.
        if (wxWindow* button = dialog->FindWindow(result); button && dynamic_cast<wxButton*>(button))
            Click(button);
        if (dialog->IsModal())
            dialog->EndModal(result);
    }

    DialogDriver& driver;
    // Both are destroyed with the dialog, which may go without Exit.
    wxWeakRef<wxDialog> dialog;
    DialogStep step;
    State state = State::Showing;
    // since is when the current state began; Passed measures from it.
    Clock::time_point since;
    wxWeakRef<wxWebView> view;
    bool watchesView = false;
    std::string committedUrl;
    bool loadedAfterCommit = false;
    std::string failedUrl;
    std::string idleUrl;
    Clock::time_point idleSince;
    // Each entry pairs a view id with its job, in the order of step.render.
    std::vector<std::pair<int, std::shared_ptr<RenderJob>>> jobs;
};

DialogDriver& DialogDriver::Get()
{
    // The driver is allocated on first use and never deleted here, so it stays usable during
    // static destruction.
    static DialogDriver* driver = new DialogDriver;
    return *driver;
}

void DialogDriver::SetFailureHandler(std::function<void(const std::string&)> handler)
{
    failure = std::move(handler);
}

void DialogDriver::SetRecordSink(std::function<void(const DialogRecord&)> recordSink)
{
    sink = std::move(recordSink);
}

DialogDriver::~DialogDriver() = default;

void DialogDriver::SetSteps(std::vector<DialogStep> newSteps, size_t newPosition)
{
    steps = std::move(newSteps);
    position = newPosition;
}

void DialogDriver::Fail(const std::string& message)
{
    if (failure)
        failure(message);
}

void DialogDriver::CheckAllUsed()
{
    // Each step from position on that is neither optional nor repeat reports a failure. A repeat
    // step left at position does not.
    for (size_t i = position; i < steps.size(); ++i)
        if (!steps[i].optional && !steps[i].repeat)
            Fail("expected dialog did not appear: " + Describe(steps[i], i));
}

int DialogDriver::AnswerId(const std::string& answer)
{
    if (answer == "yes")
        return wxID_YES;
    if (answer == "no")
        return wxID_NO;
    if (answer == "ok")
        return wxID_OK;
    if (answer == "cancel")
        return wxID_CANCEL;
    // Plain integer text, possibly negative, is used as a window id: "5100" gives 5100. Anything
    // else, including an empty text, gives wxID_NONE.
    if (!answer.empty() && answer.find_first_not_of("-0123456789") == std::string::npos)
        return std::atoi(answer.c_str());
    return wxID_NONE;
}

int DialogDriver::Choose(const DialogRecord& seen)
{
    // The search starts at position and may skip only optional and repeat steps; the first
    // required step that does not match ends it. A repeat match keeps position on that step so it
    // can match again, while any other match moves past it. Example: with steps [optional A, B], a
    // dialog matching B gives index 1 and position 2.
    for (size_t i = position; i < steps.size(); ++i) {
        const DialogStep& step = steps[i];
        if (Matches(step.title, seen.title) && Matches(step.cls, seen.cls) && Matches(step.text, Joined(seen.texts))) {
            position = step.repeat ? i : i + 1;
            return static_cast<int>(i);
        }
        if (!step.optional && !step.repeat)
            break;
    }
    return -1;
}

int DialogDriver::Enter(wxDialog* dialog)
{
    DialogRecord record;
    // typeid on the dereferenced pointer gives the dynamic class, so a subclass of wxDialog
    // appears under its own name.
    record.cls = ClassName(typeid(*dialog));
    auto* box = dynamic_cast<wxMessageDialogBase*>(dialog);
    // A message box gives its caption, its message, its extended message when there is one, and
    // its style. Any other dialog gives its title and its static texts.
    if (box) {
        record.title = Utf8(box->GetCaption());
        record.texts.push_back(Utf8(box->GetMessage()));
        if (!box->GetExtendedMessage().empty())
            record.texts.push_back(Utf8(box->GetExtendedMessage()));
        record.style = box->GetMessageDialogStyle();
    } else {
        record.title = Utf8(dialog->GetTitle());
        CollectTexts(dialog, record.texts);
    }

    const int index = Choose(record);
    record.step = index;
    // An unexpected dialog is recorded and filed at once with cancel as its result, and no worker
    // is started.
    if (index < 0) {
        record.unexpected = true;
        record.result = wxID_CANCEL;
        Fail("unexpected modal dialog " + Describe(record));
        Finish(nullptr, record);
        return wxID_CANCEL;
    }
    // The step is copied, because SetSteps may replace steps while this dialog is still open.
    const DialogStep step = steps[index];
    record.note = step.note;
    // A hold step keeps the record open without a worker; the dialog is left alone, and Exit files
    // the record when it ends.
    if (step.hold) {
        open[dialog] = record;
        return wxID_NONE;
    }
    if (box) {
        // A message box is answered without a worker. wxID_NONE counts as a failure and becomes
        // cancel.
        int result = step.work ? step.work(dialog) : AnswerId(step.answer);
        if (result == wxID_NONE) {
            Fail("no answer for message box " + Describe(record) + " in " + Describe(step, index));
            result = wxID_CANCEL;
        }
        record.result = result;
        Finish(nullptr, record);
        return result;
    }
    open[dialog] = record;
    // The worker lives until the dialog ends (Exit).
    workers[dialog] = std::make_unique<DialogWorker>(*this, dialog, step);
    return wxID_NONE;
}

void DialogDriver::Exit(wxDialog* dialog)
{
    // The worker is destroyed first, which cancels its render jobs and unbinds its view, before
    // the record is filed.
    workers.erase(dialog);
    const auto found = open.find(dialog);
    // Dialogs that Enter already filed, the unexpected ones and the message boxes, have no open
    // record, so nothing is filed twice.
    if (found == open.end())
        return;
    DialogRecord record = found->second;
    open.erase(found);
    // The result is the return code the dialog ended with, whoever ended it.
    record.result = dialog->GetReturnCode();
    Finish(dialog, record);
}

void DialogDriver::Finish(wxDialog*, DialogRecord record)
{
    // records grows for the whole process; DialogScript::Records returns only the part from its
    // firstRecord on.
    records.push_back(record);
    if (sink)
        sink(record);
}

std::vector<DialogStep> DialogDriver::ParseScript(const std::string& json)
{
    rapidjson::Document document;
    document.Parse(json.c_str(), json.size());
    if (document.HasParseError())
        throw std::runtime_error("dialog script is no JSON");
    // The script may be either a bare array or an object holding a steps array.
    const rapidjson::Value* list = &document;
    if (document.IsObject() && document.HasMember("steps"))
        list = &document["steps"];
    if (!list->IsArray())
        throw std::runtime_error("dialog script holds no list of steps");

    // A value may be text or an integer, so "answer": 5100 and "answer": "5100" give the same
    // step. A missing key gives empty text.
    const auto text = [](const rapidjson::Value& step, const char* name) -> std::string {
        if (!step.HasMember(name))
            return {};
        const rapidjson::Value& value = step[name];
        if (value.IsString())
            return value.GetString();
        if (value.IsInt())
            return std::to_string(value.GetInt());
        throw std::runtime_error(std::string("dialog script: ") + name + " is neither text nor number");
    };
    // A value may be a single id or an array of ids; any other type throws.
    const auto ids = [](const rapidjson::Value& step, const char* name) {
        std::vector<int> out;
        if (!step.HasMember(name))
            return out;
        const rapidjson::Value& value = step[name];
        if (value.IsInt())
            out.push_back(value.GetInt());
        else if (value.IsArray())
            for (const auto& id : value.GetArray()) {
                if (!id.IsInt())
                    throw std::runtime_error(std::string("dialog script: ") + name + " holds a non-number");
                out.push_back(id.GetInt());
            }
        else
            throw std::runtime_error(std::string("dialog script: ") + name + " is no list of ids");
        return out;
    };
    // A missing key gives 0, and a non-integer throws.
    const auto number = [](const rapidjson::Value& step, const char* name) {
        if (!step.HasMember(name))
            return 0;
        if (!step[name].IsInt())
            throw std::runtime_error(std::string("dialog script: ") + name + " is no number");
        return step[name].GetInt();
    };
    // Only a JSON true sets a flag. False, a missing key or a non-boolean value leaves it false
    // without an error.
    const auto flag = [](const rapidjson::Value& step, const char* name) {
        return step.HasMember(name) && step[name].IsBool() && step[name].GetBool();
    };

    std::vector<DialogStep> steps;
    for (const auto& item : list->GetArray()) {
        if (!item.IsObject())
            throw std::runtime_error("dialog script: a step is no object");
        DialogStep step;
        step.title = text(item, "title");
        step.cls = text(item, "class");
        step.text = text(item, "text");
        step.answer = text(item, "answer");
        step.press = ids(item, "press");
        step.check = ids(item, "check");
        step.read = ids(item, "read");
        step.source = ids(item, "source");
        step.render = ids(item, "render");
        if (item.HasMember("find")) {
            const rapidjson::Value& texts = item["find"];
            if (!texts.IsArray())
                throw std::runtime_error("dialog script: find is no list of texts");
            for (const auto& one : texts.GetArray()) {
                if (!one.IsString())
                    throw std::runtime_error("dialog script: find holds a non-text");
                // The text is taken with its length so that embedded null characters are kept.
                step.find.emplace_back(one.GetString(), one.GetStringLength());
            }
        }
        step.snapshot = text(item, "snapshot");
        step.close = flag(item, "close");
        step.delayMs = number(item, "delay_ms");
        step.waitLoaded = number(item, "wait_loaded");
        step.optional = flag(item, "optional");
        step.repeat = flag(item, "repeat");
        step.hold = flag(item, "hold");
        step.note = text(item, "note");
        // An answer that AnswerId cannot resolve is rejected when the script is parsed, not when
        // the dialog appears.
        if (!step.answer.empty() && AnswerId(step.answer) == wxID_NONE)
            throw std::runtime_error("dialog script: unknown answer " + step.answer);
        steps.push_back(std::move(step));
    }
    return steps;
}

std::string DialogDriver::RecordToJson(const DialogRecord& record)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> out(buffer);
    out.StartObject();
    out.Key("title");
    out.String(record.title.c_str());
    out.Key("class");
    out.String(record.cls.c_str());
    out.Key("texts");
    out.StartArray();
    for (const std::string& text : record.texts)
        out.String(text.c_str());
    out.EndArray();
    out.Key("style");
    out.Int64(record.style);
    out.Key("step");
    out.Int(record.step);
    out.Key("note");
    out.String(record.note.c_str());
    out.Key("read");
    out.StartObject();
    for (const auto& [id, value] : record.read) {
        out.Key(std::to_string(id).c_str());
        out.String(value.c_str());
    }
    out.EndObject();
    out.Key("source");
    out.StartObject();
    for (const auto& [id, value] : record.source) {
        out.Key(std::to_string(id).c_str());
        // The page source is written with its length, so null characters survive. The other
        // strings use c_str and stop at the first null.
        out.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    }
    out.EndObject();
    out.Key("rendered");
    out.StartObject();
    for (const auto& [id, view] : record.rendered) {
        out.Key(std::to_string(id).c_str());
        out.StartObject();
        out.Key("url");
        out.String(view.url.c_str());
        out.Key("title");
        out.String(view.title.c_str());
        out.Key("found");
        out.StartObject();
        for (const auto& [text, count] : view.found) {
            out.Key(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
            out.Int(count);
        }
        out.EndObject();
        out.Key("snapshot");
        out.String(view.snapshot.c_str());
        out.Key("width");
        out.Int(view.width);
        out.Key("height");
        out.Int(view.height);
        out.Key("error");
        out.String(view.error.c_str());
        out.EndObject();
    }
    out.EndObject();
    out.Key("result");
    out.Int(record.result);
    // Only the four standard ids get a name. Any other result, such as a button's own id, gives an
    // empty answer next to the numeric result.
    const char* answer = record.result == wxID_YES      ? "yes"
                         : record.result == wxID_NO     ? "no"
                         : record.result == wxID_OK     ? "ok"
                         : record.result == wxID_CANCEL ? "cancel"
                                                        : "";
    out.Key("answer");
    out.String(answer);
    out.Key("unexpected");
    out.Bool(record.unexpected);
    out.EndObject();
    return buffer.GetString();
}

std::string DialogDriver::ErrorToJson(const std::string& message)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> out(buffer);
    out.StartObject();
    out.Key("error");
    out.String(message.c_str());
    out.EndObject();
    return buffer.GetString();
}

// The constructor saves the driver's steps, its position and the count of records so far. Records
// from before this script are left out of Records.
DialogScript::DialogScript(std::vector<DialogStep> steps)
    : savedSteps(DialogDriver::Get().Steps()),
      savedPosition(DialogDriver::Get().Position()),
      firstRecord(DialogDriver::Get().Records().size())
{
    DialogDriver::Get().SetSteps(std::move(steps));
}

DialogScript::~DialogScript()
{
    DialogDriver& driver = DialogDriver::Get();
    // Required steps that were never used fail when the scope ends. The previous steps and
    // position then come back, so scripts can nest.
    driver.CheckAllUsed();
    driver.SetSteps(savedSteps, savedPosition);
}

std::vector<DialogRecord> DialogScript::Records() const
{
    const auto& all = DialogDriver::Get().Records();
    return std::vector<DialogRecord>(all.begin() + static_cast<long>(firstRecord), all.end());
}

DialogStep Answer(const std::string& answer, const std::string& note)
{
    DialogStep step;
    // The class pattern is searched for, not anchored, so it matches any class name that contains
    // it, such as wxMessageDialog.
    step.cls = "MessageDialog";
    step.answer = answer;
    step.note = note;
    return step;
}

DialogStep AnswerBy(std::function<int(wxDialog*)> work, const std::string& note)
{
    DialogStep step;
    step.cls = "MessageDialog";
    step.work = std::move(work);
    step.note = note;
    return step;
}

DialogStep Optional(DialogStep step)
{
    step.optional = true;
    return step;
}

}  // namespace testsupport
