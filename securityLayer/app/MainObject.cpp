#include "securityLayer/app/MainObject.h"

#include <exception>
#include <memory>
#include <thread>

#include <wx/intl.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "libs/logging/LibLogging.h"
#include "libs/common/Constants.h"
#include "libs/common/HttpHelpers.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/RequestProcessor.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/app/SecurityLayerRequestHandler.h"
#include "securityLayer/app/TerminalServer.h"
#include "securityLayer/token/viewer/SecureViewerDataStore.h"

namespace {

// Answers a request whose processing failed, unless an answer is stored
// already (the first answer wins).
void AnswerWithError(int id)
{
    const std::string body = "request processing failed\r\n";
    const std::string head = BuildResponseHead("500 Internal Server Error",
                                               {{"Server", SERVER_IDENTIFICATION},
                                                {"Content-Type", "text/plain;charset=utf-8"},
                                                {"Content-Length", std::to_string(body.size())},
                                                {"Connection", "close"},
                                                {"Cache-Control", "no-cache"}});
    EventQueue::getHandle()->SetResponse(id, head, body);
}

// Clears the busy flag when a request ends, also when it throws.
class BusyScope {
public:
    explicit BusyScope(bool& flag) : busy(flag)
    {
        Logger::getHandle()->Message("Is Busy");
        busy = true;
    }
    ~BusyScope()
    {
        Logger::getHandle()->Message("bBusy = false");
        busy = false;
        Logger::getHandle()->Message("Not Busy");
    }
    BusyScope(const BusyScope&) = delete;
    BusyScope& operator=(const BusyScope&) = delete;

private:
    bool& busy;
};

}  // namespace

MainObject::Environment MainObject::DefaultEnvironment()
{
    Environment result;
    result.terminalServerMode = [] { return SettingsStore::getHandle()->TerminalServerInstalled; };
    result.certificateFile = [] { return Paths::getHandle()->GetCertFile("keyandcert.pem"); };
    result.publishHttpPort = [](int port) { SecureViewerDataStore::getHandle()->SetHttpPort(port); };
    return result;
}

MainObject::MainObject(wxEvtHandler* application) : MainObject(application, DefaultEnvironment()) {}

MainObject::MainObject(wxEvtHandler* application, Environment env, const QuillonTimer::TimerTiming& timing)
    : timer(timing), httpServer(application), httpsServer(application), owner(application),
      environment(std::move(env))
{
    const Environment defaults = DefaultEnvironment();
    if (!environment.terminalServerMode)
        environment.terminalServerMode = defaults.terminalServerMode;
    if (!environment.certificateFile)
        environment.certificateFile = defaults.certificateFile;
    if (!environment.publishHttpPort)
        environment.publishHttpPort = defaults.publishHttpPort;
    terminalServerThread = new TerminalServerThread();
}

MainObject::~MainObject()
{
    RefuseDialogs(false);
    StopWatcher();
    Logger::getHandle()->Debug("MainDialog:dtor called");
    StopAllServers();
    Logger::getHandle()->Debug("dtor: after StopAllServers");
    EventQueue::getHandle();
    EventQueue::Destroy();
    Logger::getHandle()->Debug("dtor: after destory EventQueue");
    Logger::getHandle()->Debug("dtor: after close shutdown warning");
}

void MainObject::Init()
{
    EventQueue::getHandle()->ClearRequests();
    // The queue shares the worker between requesters; each may have this
    // many requests waiting.
    EventQueue::getHandle()->SetWaitingPerRequester(
        static_cast<std::size_t>(SettingsStore::getHandle()->WaitingRequestsPerRequester));
    const bool terminalServer = environment.terminalServerMode();
    const int httpPort = terminalServer ? -1 : HTTP_PORT;
    const int httpsPort = terminalServer ? -1 : HTTPS_PORT;
    httpServer.Configure(httpPort, "");
    httpsServer.Configure(httpsPort, environment.certificateFile());
    StartAllServers();
    bBusy = false;
}

bool MainObject::StartAllServers()
{
    // The servers take requests again (StopAllServers woke and released every
    // waiting handler); not once shutdown has begun.
    if (!bShutdown)
        EventQueue::getHandle()->Resume();

    // A server that still runs is left alone: restarting it would wait for
    // handlers that wait for this (GUI) thread.
    if (!httpServer.IsRunning() && !httpServer.Start()) {
        const wxString text = _("Es kann nicht auf eingehenden Anfragen gewartet werden (3495)");
        wxMessageBox(text, "Message", wxOK | wxCENTRE);
        Logger::getHandle()->Error(text.utf8_string());
    }
    if (!httpsServer.IsRunning() && !httpsServer.Start())
        Logger::getHandle()->Error("error starting secrutiy layer HTTPS");

    if (environment.terminalServerMode()) {
        RegisterAtTerminalServer(httpServer.port, httpsServer.port);
        if (!terminalServerRegistered)
            Logger::getHandle()->Error("error register at terminal server, start timer");
        RestartWatcher();
    }

    environment.publishHttpPort(httpServer.port);
    return true;
}

bool MainObject::StopAllServers()
{
    // Handlers waiting for an answer keep a server worker busy; wake them so
    // that stopping the servers does not wait for their deadline.
    EventQueue* queue = EventQueue::getHandle();
    queue->Shutdown();
    // The woken handlers write their answers before the servers stop, which
    // would drop them.
    if (!SecurityLayerRequestHandler::WaitUntilHandlersReturned(std::chrono::milliseconds(400)))
        Logger::getHandle()->Error("handlers still busy while the servers stop");
    if (environment.terminalServerMode())
        UnregisterAtTerminalServer();
    // Both servers stop at the same time: each waits for its own threads.
    std::thread https([this] {
        if (httpsServer.IsRunning())
            httpsServer.Stop();
    });
    if (httpServer.IsRunning())
        httpServer.Stop();
    https.join();
    if (!bShutdown)
        queue->Resume();
    return true;
}

void MainObject::SetShutdown()
{
    Logger::getHandle()->Message("Main Object -> SetShutdown");
    bShutdown = true;
}

void MainObject::RunRequest(EventQueueRequest& request)
{
    std::shared_ptr<iRequestProcessor> processor;
    if (request.kind == QUEUED_SECURITY_LAYER) {
        Logger::getHandle()->Message("securitylayer request");
        processor = GetSecurityLayerProcessor();
    } else if (request.kind == QUEUED_QBIF) {
        Logger::getHandle()->Message("quillon bku interface request");
        processor = GetRemoteSessionProcessor();
    } else {
        return;
    }
    Logger::getHandle()->Message("start doit");
    processor->Process(*this, request);
}

void MainObject::ProcessRequests()
{
    if (bBusy)
        return;
    std::unique_lock<std::mutex> guard(workerLock, std::try_to_lock);
    if (!guard.owns_lock())
        return;  // a worker further up this thread's stack drains the queue

    EventQueue* queue = EventQueue::getHandle();
    EventQueueRequest request;
    while (!bShutdown && queue->TakeRequest(request)) {
        BusyScope busy(bBusy);
        try {
            RunRequest(request);
        } catch (const std::exception& e) {
            Logger::getHandle()->Error("request " + std::to_string(request.id) + " failed: " + e.what());
            AnswerWithError(request.id);
        } catch (...) {
            Logger::getHandle()->Error("request " + std::to_string(request.id) + " failed");
            AnswerWithError(request.id);
        }
    }
    guard.unlock();

    if (deferredClose) {
        auto close = std::move(deferredClose);
        deferredClose = nullptr;
        close();
    }
}

void MainObject::CloseWhenIdle(std::function<void()> close)
{
    // Whatever dialog waits for the user now is answered as refused, and no
    // new one is shown: the request that asked ends with that answer, and
    // the program ends after it instead of waiting for the user.
    RefuseDialogs(true);
    if (!bBusy) {
        close();
        return;
    }
    SetShutdown();
    deferredClose = std::move(close);
}

void MainObject::StopWatcher()
{
    if (!terminalServerThread)
        return;
    if (watcherStarted) {
        // The run clears the request when it begins; repeat it until the
        // thread has ended so that a stop right after the start is not lost.
        while (terminalServerThread->IsAlive()) {
            terminalServerThread->stopRequested = true;
            wxMilliSleep(10);
        }
        terminalServerThread->Wait();
        watcherStarted = false;
    }
    delete terminalServerThread;
    terminalServerThread = nullptr;
}

void MainObject::RestartWatcher()
{
    // A thread object runs once; each start gets a new one.
    StopWatcher();
    terminalServerThread = new TerminalServerThread();
    terminalServerThread->httpPort = httpServer.port;
    terminalServerThread->httpsPort = httpsServer.port;
    if (terminalServerThread->Run() == wxTHREAD_NO_ERROR)
        watcherStarted = true;
    else
        Logger::getHandle()->Error("error starting terminal server watcher");
}
