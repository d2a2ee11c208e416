// In-process test servers for the HTTP client: a CivetWeb server (HTTP or
// HTTPS) whose handlers write raw responses and record what they received,
// and a raw recording proxy.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct mg_context;
struct mg_connection;

namespace nettest {

// One request as a handler saw it.
struct Seen {
    std::string method;
    std::string version;
    std::string uri;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string Header(const std::string& name) const;  // first match ignoring case, "" when none
    bool Has(const std::string& name) const;
};

class WebServer {
public:
    // certificatePem: key and certificate in one PEM file for HTTPS, empty for HTTP.
    explicit WebServer(const std::string& certificatePem = std::string());
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    bool Running() const { return m_context != nullptr; }
    int Port() const { return m_port; }
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const;
    int Requests() const { return m_requests.load(); }
    Seen Last() const;
    // Serves body at path with these raw header lines (each ending in CR LF).
    void Serve(const std::string& path, const std::string& body, const std::string& headerLines);
    // Serves the whole response (status line, headers, body) at path as given.
    void ServeRaw(const std::string& path, const std::string& response);

private:
    static int Handle(mg_connection* connection, void* self);
    mg_context* m_context = nullptr;
    int m_port = 0;
    bool m_https = false;
    std::atomic<int> m_requests{0};
    mutable std::mutex m_lock;
    Seen m_last;
    std::vector<std::pair<std::string, std::string>> m_files;  // path -> whole response
};

// A proxy that records each request head, asks for Basic credentials with 407
// when none came, and answers "proxied" itself (it never contacts the origin).
class RecordingProxy {
public:
    RecordingProxy();
    ~RecordingProxy();
    int Port() const { return m_port; }
    std::vector<std::string> Heads() const;

private:
    void Run();
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_lock;
    std::vector<std::string> m_heads;
};

int FreePort();
// Writes a file; returns its path.
std::string WriteTemp(const std::string& name, const std::string& text);
std::string TempDir();
std::string ReadFile(const std::string& path);
// Runs a shell command line; true on exit status 0.
bool Shell(const std::string& command);

}  // namespace nettest
