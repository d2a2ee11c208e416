// One embedded HTTP or HTTPS server of tessera (CivetWeb) with its URL
// handlers. The main window owns two of them: HTTP on 3495 and HTTPS on 3496
// (or ports chosen by the system in terminal-server mode). Both listen on the
// loopback address only.
#pragma once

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

    // Worker threads of each server. A connection holds one while its
    // request arrives and while it waits for its answer; the body watch keeps
    // a quarter of them free of bodies being received. A head that drips in
    // holds its worker up to the request timeout (3 s); a connection that
    // sends nothing holds none until its first bytes arrive. An idle worker costs about
    // 20 KiB resident and a request nothing measurable (bench/workers.sh).
    static constexpr std::size_t WORKER_THREADS = 400;

    // Fills the option list and the port. HTTPS exactly when certificateFile
    // is not empty (a PEM file with the server key and certificate). A negative
    // port takes a free one from FindFreePort. False only when no port is free.
    // workers: the worker threads (the benchmarks compare counts).
    bool Configure(int port, const std::string& certificateFile, std::size_t workers = WORKER_THREADS);

    // A TCP port of 127.0.0.1 that is free at the moment, or -1.
    static int FindFreePort();

    // Up to three attempts of CreateServer, 100 ms apart.
    bool Start();
    // (Re)creates the CivetWeb server and registers the handlers.
    bool CreateServer();
    // Closes a running server (waits for its threads); options, port and
    // handlers stay so that Start can run again.
    void Stop();

    int GetPort() const { return port; }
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

    wxEvtHandler* owner;
    CivetServer* server = nullptr;
    bool ssl = false;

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
