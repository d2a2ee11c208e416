// Terminal-server support: registration of the two local ports with the
// terminal-server broker, the watcher thread that keeps the registration
// alive, and the "/ipc" handler through which the broker withdraws it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <CivetServer.h>
#include <wx/thread.h>

class wxEvtHandler;

// The broker's service name.
extern const char* const TERMINAL_SERVER_SERVICE_NAME;

// The broker has accepted the current registration.
extern std::atomic<bool> terminalServerRegistered;

// One GET to the broker: true when the HTTP exchange completed (the status
// and the reply are not examined).
using BrokerGetFunction = std::function<bool(const std::string& url)>;

// The default broker GET: plain libcurl, no proxy, short timeouts.
bool BrokerHttpGet(const std::string& url);
// Replaces the broker GET (tests, or a client with network settings); an
// empty function restores BrokerHttpGet.
void SetBrokerGetFunction(BrokerGetFunction get);
// The broker's address, "http://127.0.0.1:3495" unless a test changes it.
void SetBrokerBaseUrl(const std::string& baseUrl);
std::string GetBrokerBaseUrl();

void RegisterAtTerminalServer(int httpPort, int httpsPort);
void UnregisterAtTerminalServer();

// Watches the broker service and keeps the registration alive. Created
// joinable; a thread object runs once, so each run needs a new object.
class TerminalServerThread : public wxThread {
public:
    TerminalServerThread();
    ~TerminalServerThread() override;

    std::atomic<int> httpPort{-1};
    std::atomic<int> httpsPort{-1};
    std::atomic<bool> stopRequested{false};

    // Length of one sleep step (100 ms); tests shorten it. The watcher sleeps
    // 300 steps while registered and 5 steps otherwise.
    std::chrono::milliseconds step{100};
    // Steps slept so far: a stop request ends the run after the step it
    // fell in.
    std::atomic<long> stepsSlept{0};

protected:
    ExitCode Entry() override;
};

class IpcHandler : public CivetHandler {
public:
    explicit IpcHandler(wxEvtHandler* owner);
    ~IpcHandler() override = default;
    bool handleGet(CivetServer* server, mg_connection* conn) override;

private:
    wxEvtHandler* owner;
};
