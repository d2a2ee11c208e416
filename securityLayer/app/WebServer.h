// One embedded HTTP or HTTPS server of tessera (CivetWeb) with its URL
// handlers. The main window owns two of them: HTTP on 3495 and HTTPS on 3496
// (or ports chosen by the system in terminal-server mode). Both listen on the
// loopback address only.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "securityLayer/app/FixedContentHandlers.h"
#include "securityLayer/app/SecureViewerContentHandler.h"
#include "securityLayer/app/SecurityLayerRequestHandler.h"
#include "securityLayer/app/TerminalServer.h"

class CivetServer;
class QuillonBkuRequestHandler;
class TlsHeadGate;
namespace platform {
class HeadGate;
}
class wxEvtHandler;
struct mg_connection;

class WebServer {
public:
    // owner receives the command events of the request-forwarding handlers;
    // it is not owned and may be null in tests that install no GUI.
    explicit WebServer(wxEvtHandler* owner);
    ~WebServer();

    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Worker threads of each server. A connection holds one once its whole
    // request head has come (its TLS handshake too): until then it waits in
    // the server's head gate, which closes it when its head is not complete
    // within HEAD_TIMEOUT. A connection then holds its worker while its body
    // arrives, while it waits for its answer and while the answer is
    // written, and is closed after it: a connection carries one request.
    // The body watch keeps a quarter of the workers free of bodies being
    // received. An idle worker costs
    // about 20 KiB resident and a request nothing measurable
    // (bench/workers.sh).
    static constexpr std::size_t WORKER_THREADS = 400;
    // From a connection's acceptance, or from the last bytes of its head or
    // handshake that arrived, to its complete request head; at most
    // HEAD_TOTAL from its acceptance.
    static constexpr std::chrono::milliseconds HEAD_TIMEOUT{3000};
    static constexpr std::chrono::milliseconds HEAD_TOTAL{10000};
    // Other limits than those for the head gate; they take effect when the
    // server is next created. For tests whose clients share a busy machine
    // with the server.
    void SetHeadLimits(std::chrono::milliseconds idle, std::chrono::milliseconds total)
    {
        headTimeout = idle;
        headTotal = total;
    }

    // Fills the option list and the port. HTTPS exactly when certificateFile
    // is not empty (a PEM file with the server key and certificate). A negative
    // port takes a free one from FindFreePort. False only when no port is free.
    // workers: the worker threads (the benchmarks compare counts). A body
    // read or an answer write that makes no progress for the settings'
    // LocalServerPauseTimeout ends.
    bool Configure(int port, const std::string& certificateFile, std::size_t workers = WORKER_THREADS);

    // A TCP port of 127.0.0.1 that is free at the moment, or -1.
    static int FindFreePort();

    // Up to three attempts of CreateServer, 100 ms apart.
    bool Start();
    // (Re)creates the CivetWeb server, puts its head gate in front of it and
    // registers the handlers.
    bool CreateServer();
    // Closes a running server and its head gate (waits for their threads);
    // options, port and handlers stay so that Start can run again.
    void Stop();

    int GetPort() const { return port; }
    // The running server's head gate (null while stopped).
    const platform::HeadGate* GetHeadGate() const { return gate.get(); }
    bool IsSsl() const { return ssl; }
    bool IsRunning() const { return server != nullptr; }
    const std::vector<std::string>& GetOptions() const { return options; }

    // Largest POST body the Security Layer handler accepts (default 64 MiB);
    // a larger announced body is answered 413 without being read.
    void SetMaxRequestBody(std::size_t bytes) { securityLayerHandler.SetMaxBodySize(bytes); }
    SecurityLayerRequestHandler& GetSecurityLayerHandler() { return securityLayerHandler; }

    // CivetWeb callbacks; both return 0.
    static int CivetLogMessage(const mg_connection* conn, const char* message);
    static int CivetLogAccess(const mg_connection* conn, const char* message);

private:
    void AddHandler(const std::string& path, CivetHandler& handler);
    // Puts the head gate in front of the new server (false: logged).
    bool GateHeads();

    wxEvtHandler* owner;
    CivetServer* server = nullptr;
    bool ssl = false;
    std::size_t workers = WORKER_THREADS;
    std::chrono::milliseconds headTimeout = HEAD_TIMEOUT;
    std::chrono::milliseconds headTotal = HEAD_TOTAL;
    std::string certificateFile;
    std::unique_ptr<TlsHeadGate> tlsHeads;
    std::unique_ptr<platform::HeadGate> gate;

public:
    // The TCP port in use after Configure; -1 before. Read by the main window.
    int port = -1;

private:
    std::vector<std::string> options;
    FirefoxHandler firefoxHandler;
    SecurityLayerRequestHandler securityLayerHandler;
    FavIconHandler favIconHandler;
    SecureViewerHandler secureViewerHandler;
    IpcHandler ipcHandler;
    std::unique_ptr<QuillonBkuRequestHandler> quillonBkuHandler;

public:
    // The "/quillonbku" handler (remote card sessions).
    QuillonBkuRequestHandler& GetQuillonBkuHandler() { return *quillonBkuHandler; }
};
