// MainObject: what the hidden main window owns. The two local web servers,
// the timer, the terminal-server watcher, the busy and shutdown flags, and the
// request worker that runs on the GUI thread and hands every queued request to
// the Security Layer processor or to the remote card session processor
// (securityLayer/base/RequestProcessor.h).
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "securityLayer/app/QuillonTimer.h"
#include "securityLayer/app/WebServer.h"
#include "securityLayer/base/EngineHost.h"

struct EventQueueRequest;
class TerminalServerThread;
class wxEvtHandler;

class MainObject : public EngineHost {
public:
    // What the main object reads from and hands to the rest of the program.
    // The default reads the settings store and the directory layout; tests
    // replace single entries.
    struct Environment {
        // Terminal-server edition installed: servers on free ports, broker registration.
        std::function<bool()> terminalServerMode;
        // The HTTPS server's PEM file with key and certificate.
        std::function<std::string()> certificateFile;
        // Receives the HTTP port in use each time the servers start.
        std::function<void(int)> publishHttpPort;
    };
    static Environment DefaultEnvironment();

    // Constructs the members; starts nothing but the timer's polling thread.
    // owner (the application) receives the command events; it is not owned.
    explicit MainObject(wxEvtHandler* owner);
    MainObject(wxEvtHandler* owner, Environment environment,
               const QuillonTimer::TimerTiming& timing = QuillonTimer::TimerTiming());
    // Stops the watcher and the servers and destroys the event queue.
    ~MainObject();

    MainObject(const MainObject&) = delete;
    MainObject& operator=(const MainObject&) = delete;

    // Empties the pending requests, configures both servers and starts them.
    void Init();
    // Starts both servers (and, in terminal-server mode, registers them and
    // restarts the watcher). Always true; failures are reported and logged.
    bool StartAllServers();
    // Wakes every handler waiting for an answer, then stops both servers.
    bool StopAllServers();
    // Shutdown has begun: the worker takes no further request.
    void SetShutdown();

    // The request worker (GUI thread; the handler of command event 5002).
    // Takes queued requests, each requester's oldest first and the
    // requesters in turns (EventQueue::TakeRequest), until the queue is empty
    // or shutdown has begun. Returns at once when called again while a
    // request runs (from the nested event loop of one of its dialogs); the
    // running call takes the new request afterwards.
    void ProcessRequests();

    // Runs close now when no request is running; otherwise sets the shutdown
    // flag and runs close when the running request's worker returns.
    void CloseWhenIdle(std::function<void()> close);

    // The request worker is running a request (set and cleared only around
    // each request).
    bool bBusy = false;
    QuillonTimer::Timer timer;
    WebServer httpServer;
    WebServer httpsServer;
    TerminalServerThread* terminalServerThread = nullptr;
    std::mutex workerLock;
    wxEvtHandler* owner;

private:
    void RunRequest(EventQueueRequest& request);
    void RestartWatcher();
    void StopWatcher();

    Environment environment;
    std::function<void()> deferredClose;
    bool watcherStarted = false;
};
