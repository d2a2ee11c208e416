// Shared pieces of the request-worker tests: a stand-in application object
// that receives the command events, event pumping, and recording processors.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/event.h>

#include "libs/common/Constants.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/app/MainObject.h"
#include "securityLayer/base/RequestProcessor.h"
#include "tests/support/Deadline.h"

// Receives 5002 and 5029 like the application: 5002 runs the worker.
class FakeApplication : public wxEvtHandler {
public:
    FakeApplication()
    {
        Bind(wxEVT_MENU, [this](wxCommandEvent&) {
            ++socketEvents;
            if (main)
                main->ProcessRequests();
        }, ID_SOCKET_EVENT);
        Bind(wxEVT_MENU, [this](wxCommandEvent&) {
            ++updateEvents;
            updateOnGuiThread = wxThread::IsMain();
        }, ID_UPDATE_TIMER_EVENT);
    }

    MainObject* main = nullptr;
    int socketEvents = 0;
    int updateEvents = 0;
    bool updateOnGuiThread = false;
};

// Dispatches posted events until condition holds; false after a generous
// bound that only a hang reaches.
inline bool PumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = std::chrono::seconds(60))
{
    return testsupport::WaitUntil(
        [&] {
            wxTheApp->ProcessPendingEvents();
            return condition();
        },
        bound);
}

// A processor that runs a test's function for every request.
class FunctionProcessor : public iRequestProcessor {
public:
    explicit FunctionProcessor(std::function<void(MainObject&, const EventQueueRequest&)> f)
        : function(std::move(f)) {}
    // The worker hands its own main object over as the engine host.
    void Process(EngineHost& host, EventQueueRequest& request) override
    {
        function(static_cast<MainObject&>(host), request);
    }

private:
    std::function<void(MainObject&, const EventQueueRequest&)> function;
};

inline std::shared_ptr<iRequestProcessor> Processor(
    std::function<void(MainObject&, const EventQueueRequest&)> f)
{
    return std::make_shared<FunctionProcessor>(std::move(f));
}

// Restores the built-in processors after each test.
class ProcessorReset {
public:
    ~ProcessorReset()
    {
        SetSecurityLayerProcessor(nullptr);
        SetRemoteSessionProcessor(nullptr);
    }
};

// Turns toolkit assertions (an unmet dialog expectation, for example) into
// test failures instead of a modal assertion dialog.
inline void ReportToolkitAssertsAsFailures()
{
    wxSetAssertHandler([](const wxString& file, int line, const wxString& func, const wxString& cond,
                          const wxString& msg) {
        ADD_FAILURE_AT(file.utf8_string().c_str(), line)
            << func.utf8_string() << ": " << cond.utf8_string() << " " << msg.utf8_string();
    });
}

inline MainObject::Environment OfflineEnvironment()
{
    MainObject::Environment environment;
    environment.terminalServerMode = [] { return false; };
    environment.certificateFile = [] { return std::string("/nonexistent/keyandcert.pem"); };
    environment.publishHttpPort = [](int) {};
    return environment;
}
