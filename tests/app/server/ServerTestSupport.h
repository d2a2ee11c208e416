// Shared helpers of the local server tests: a private environment (HOME,
// XDG folders, registry hives below one temporary folder), a test key and
// certificate, an HTTP client (libcurl), a raw TCP client, a stand-in for
// the GUI-thread request worker, and a reader for the default log.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <wx/event.h>

#include "securityLayer/base/EventQueue.h"
#include "securityLayer/app/WebServer.h"
#include "tests/support/PrivateEnvironment.h"

namespace servertest {

// The private root folder (set up before the first test) and a fresh empty
// folder below it.
using testsupport::MakeFolder;
using testsupport::Root;
void WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);

// A PEM file with a fresh RSA key and a self-signed certificate for
// 127.0.0.1 (made once per process with the openssl tool); also the separate
// key and certificate files.
struct TestCertificate {
    std::string keyAndCert;
    std::string key;
    std::string cert;
};
const TestCertificate& Certificate();

// Runs a command (argument vector, no shell); returns the exit status and
// fills output with stdout and stderr together. stdin is /dev/null.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr, int timeoutSeconds = 30);

// How long the head gate waits for a head. The program's own limits, or
// those limits scaled like the tests' waits: for servers whose test's own
// clients (many threads of the test process doing handshakes) may be held up
// on a busy machine longer than a client of the program would.
enum class HeadLimits { Program, Scaled };
// Makes an HTTP and an HTTPS server (with the test certificate) on free ports
// that post their events to owner, and starts both.
void StartServers(std::unique_ptr<WebServer>& http, std::unique_ptr<WebServer>& https, wxEvtHandler* owner,
                  HeadLimits heads = HeadLimits::Program);
// One server on a free port (HTTPS with a certificate file), started; null
// when it cannot start.
std::unique_ptr<WebServer> StartServer(const std::string& certificate, wxEvtHandler* owner,
                                       std::size_t workers = WebServer::WORKER_THREADS,
                                       HeadLimits heads = HeadLimits::Program);

struct HttpReply {
    bool ok = false;  // the exchange completed
    long status = 0;
    std::string headers;  // raw header block
    std::string body;
    // The value of the first header of that name (case ignored); "" if absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

struct HttpOptions {
    std::string method = "GET";
    std::string body;
    std::vector<std::string> headers;
    long timeoutMs = 20000;
};
HttpReply HttpRequest(const std::string& url, const HttpOptions& options = {});

// Sends request bytes on a fresh connection to 127.0.0.1:port and returns
// everything received until the peer closes or the timeout passes (or, with
// untilHeadEnd, as soon as a complete response head has arrived).
std::string RawExchange(int port, const std::string& request, int timeoutMs = 20000, bool untilHeadEnd = false);
// The same over TLS (the server certificate is not checked).
std::string TlsExchange(int port, const std::string& request, int timeoutMs = 20000);

// A connected socket to 127.0.0.1:port (closed by the destructor).
class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    bool Connected() const { return fd >= 0; }
    void Send(const std::string& data);

private:
    int fd = -1;
};

// A connection to 127.0.0.1:port that a test drives step by step, in the
// clear or over TLS (the handshake runs in the constructor; the server
// certificate is not checked). receiveBuffer: the socket's receive buffer
// in bytes, set before it connects (0: the system's, which grows as the
// client reads).
class Client {
public:
    Client(int port, bool tls, int receiveBuffer = 0);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // Connected (and, over TLS, the handshake done).
    bool Connected() const { return connected; }
    // Sends all of data; false when the connection broke.
    bool Send(const std::string& data);
    // Up to size bytes: what arrives until then, the end of the connection,
    // or a wait of more than timeoutMs for the next bytes.
    std::string Receive(std::size_t size, int timeoutMs = 20000);
    // Everything until the server closes the connection (or a wait of more
    // than timeoutMs for the next bytes).
    std::string ReceiveAll(int timeoutMs = 20000);
    // True once the server has closed the connection (after any answer);
    // does not wait.
    bool ClosedByPeer();

private:
    // Reads into buffer what is there, waiting at most timeoutMs: the bytes
    // read, 0 at the end of the connection, -1 when nothing came in time.
    int ReadSome(char* buffer, int size, int timeoutMs);

    int fd = -1;
    void* context = nullptr;  // SSL_CTX
    void* ssl = nullptr;      // SSL
    bool connected = false;
    bool ended = false;
};

// Receives the command events that the handlers post (instead of the
// application object) and counts them per id.
class EventRecorder : public wxEvtHandler {
public:
    void QueueEvent(wxEvent* event) override;
    int Count(int id);

private:
    std::mutex lock;
    std::map<int, int> counts;
};

// A test suite with an HTTP and an HTTPS server, started once for the suite,
// whose handlers post their events to a recorder.
class ServerSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static std::string Url(const WebServer& server, const std::string& path);

    static EventRecorder* recorder;
    static std::unique_ptr<WebServer> http;
    static std::unique_ptr<WebServer> https;
};

// Plays the GUI-thread request worker: takes every queued request and lets
// answer() store its answer in the queue. Runs until destroyed.
class FakeWorker {
public:
    using Answer = std::function<void(const EventQueueRequest&)>;
    explicit FakeWorker(Answer answer);
    ~FakeWorker();
    std::vector<EventQueueRequest> Seen();

private:
    Answer answer;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<EventQueueRequest> seen;
    std::thread thread;
};

// Opens the default logger into a file below the private root (once) and
// returns the text written since the last call of LogMark.
void OpenTestLog();
void LogMark();
std::string LogSinceMark();

}  // namespace servertest
