// Shared pieces of the server benchmarks: a worker thread that plays the GUI
// thread (woken by the event the handlers post), the viewer's store started
// on a server of its own, percentiles of samples, and a text part of printable
// lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <wx/app.h>
#include <wx/event.h>

#include "securityLayer/app/WebServer.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"
#include "securityLayer/token/viewer/ViewerWebModule.h"

namespace bench {

// Stands in for the application object: wakes the worker when event 5002 arrives.
class Wakeup : public wxEvtHandler {
public:
    void QueueEvent(wxEvent* event) override
    {
        delete event;
        {
            std::lock_guard<std::mutex> guard(lock);
            ++pending;
        }
        cv.notify_one();
    }
    bool Wait(std::atomic<bool>& stop)
    {
        std::unique_lock<std::mutex> guard(lock);
        cv.wait(guard, [&] { return pending > 0 || stop; });
        if (pending > 0)
            --pending;
        return !stop;
    }
    void WakeAll() { cv.notify_all(); }

private:
    std::mutex lock;
    std::condition_variable cv;
    int pending = 0;
};

// Takes every queued request and hands it to answer, on its own thread, until
// Stop (or destruction). Handler() is what the web server posts its events to.
class QueueWorker {
public:
    explicit QueueWorker(std::function<void(EventQueueRequest&)> answer)
        : thread([this, answer = std::move(answer)] {
              while (wakeup.Wait(stop)) {
                  EventQueueRequest request;
                  while (EventQueue::getHandle()->TakeRequest(request))
                      answer(request);
              }
          })
    {
    }
    ~QueueWorker() { Stop(); }
    QueueWorker(const QueueWorker&) = delete;
    QueueWorker& operator=(const QueueWorker&) = delete;

    wxEvtHandler* Handler() { return &wakeup; }
    void Stop()
    {
        if (!thread.joinable())
            return;
        stop = true;
        wakeup.WakeAll();
        thread.join();
    }

private:
    Wakeup wakeup;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// Starts server on a free port as the viewer's store's server and gives the
// store a fresh session token; false when the server cannot start.
inline bool StartViewerStore(WebServer& server)
{
    if (!server.Configure(-1, "") || !server.Start())
        return false;
    SecureViewerDataStore* store = SecureViewerDataStore::getHandle();
    store->SetHttpPort(server.GetPort());
    store->NewSessionToken();
    return true;
}

// The sample at quantile q of sorted samples.
inline double At(const std::vector<double>& sorted, double q)
{
    return sorted[static_cast<size_t>(q * (sorted.size() - 1))];
}

// size bytes of printable ASCII in lines of 40 to 119 characters, the same
// for the same seed.
inline std::string PrintableLines(size_t size, unsigned seed = 4711)
{
    std::mt19937 random(seed);
    std::string text;
    text.reserve(size);
    while (text.size() < size) {
        const size_t line = 40 + random() % 80;
        for (size_t i = 0; i < line; ++i)
            text.push_back(static_cast<char>(' ' + random() % 94));
        text.push_back('\n');
    }
    text.resize(size);
    return text;
}

// Runs the toolkit's events until done holds or seconds have passed. It
// polls: some of what the benchmarks wait for (a process of the engine's
// appearing) sends no event.
template <typename F>
void Pump(F done, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < end) {
        wxTheApp->Yield(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The view the viewer itself shows, made and locked down by its module as a
// child of parent, letting every address load; null, with why printed, when
// the module cannot make one.
inline secureviewer::WebView* ModuleWebView(wxWindow* parent)
{
    std::string why;
    const secureviewer::CreateWebViewFunction create = secureviewer::LoadWebModule(why);
    secureviewer::WebViewHooks hooks;
    hooks.allowUrl = [](const std::string&) { return true; };
    secureviewer::WebView* web = create ? create(parent, wxID_ANY, &hooks, secureviewer::WebProcessMemoryLimitMiB(), &why) : nullptr;
    if (!web)
        std::fprintf(stderr, "no web view: %s\n", why.c_str());
    return web;
}

}  // namespace bench
