#include "securityLayer/app/WebServer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <CivetServer.h>

#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "platform/FreePort.h"
#include "platform/HeadGate.h"
#include "securityLayer/app/CivetTls.h"
#include "securityLayer/app/TlsHeadGate.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/remote/QuillonBkuRequestHandler.h"

namespace {

// The servers answer the local machine only.
const char* const LISTEN_ADDRESS = "127.0.0.1";
// CivetWeb's protocol level 4: TLS 1.2 and newer.
const char* const TLS_PROTOCOL_LEVEL = "4";
// The gate accepts a new connection only once its first bytes have arrived,
// or after this many seconds without any: connections that send nothing
// cost nothing until then, and then wait in the gate for the head timeout.
constexpr int SILENT_CONNECTION_WAIT_S = 10;
// The longest request head CivetWeb reads (its max_request_size); a longer
// one it refuses at once.
constexpr std::size_t MAX_HEAD = 16384;

// The gate's threads: one accepts and watches heads in the clear with ease;
// handshakes cost the processor, so the HTTPS gate has one for each core
// (at least two, at most eight).
unsigned GateThreads(bool tls)
{
    if (!tls)
        return 1;
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

int HttpErrorCallback(mg_connection*, int, const char*)
{
    return 1;  // CivetWeb sends its own error page
}

// CivetWeb listens as soon as the server object exists; its handlers can only
// be registered afterwards. A request that arrives in between would find no
// handler and be answered 404, so while a server is being created, requests
// wait (at most a few seconds) until its handlers are in place.
std::atomic<int> serversBeingCreated{0};

int BeginRequestCallback(mg_connection*)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (serversBeingCreated.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;  // CivetWeb goes on to the handlers
}

struct CreationScope {
    CreationScope() { ++serversBeingCreated; }
    ~CreationScope() { --serversBeingCreated; }
    CreationScope(const CreationScope&) = delete;
    CreationScope& operator=(const CreationScope&) = delete;
};

}  // namespace

WebServer::WebServer(wxEvtHandler* owner_)
    : owner(owner_), securityLayerHandler(owner_), ipcHandler(owner_),
      quillonBkuHandler(std::make_unique<QuillonBkuRequestHandler>(owner_))
{
}

WebServer::~WebServer()
{
    Stop();
}

bool WebServer::Configure(int port_, const std::string& certificateFile_, std::size_t workers_)
{
    ssl = !certificateFile_.empty();
    workers = workers_;
    certificateFile = certificateFile_;
    if (port_ < 0) {
        port_ = FindFreePort();
        if (port_ < 0) return false;
    }
    options.clear();
    std::string listen = std::string(LISTEN_ADDRESS) + ":" + std::to_string(port_);
    if (ssl) {
        options.push_back("ssl_certificate");
        options.push_back(certificateFile_);
        options.push_back("ssl_protocol_version");
        options.push_back(TLS_PROTOCOL_LEVEL);
        listen += "s";
    }
    options.push_back("listening_ports");
    options.push_back(listen);
    options.push_back("enable_auth_domain_check");
    options.push_back("no");
    // A connection carries one request: after its answer CivetWeb closes
    // it, as every answer's "Connection: close" says, so that no connection
    // holds a worker between requests (nor for requests pipelined behind
    // the first, which the client sends again on new connections, through
    // the gate).
    options.push_back("enable_keep_alive");
    options.push_back("no");
    options.push_back("decode_url");
    options.push_back("no");
    // Heads come complete from the gate, so CivetWeb's request timeout
    // bounds only a pause in a body or in the reading of an answer.
    options.push_back("request_timeout_ms");
    options.push_back(std::to_string(SettingsStore::getHandle()->LocalServerPauseTimeout));
    options.push_back("num_threads");
    options.push_back(std::to_string(workers));
    securityLayerHandler.GetBodyWatch().SetRules(BodyWatch::RulesForWorkers(workers));
    port = port_;
    return true;
}

int WebServer::FindFreePort()
{
    return platform::FindFreeTcpPort(LISTEN_ADDRESS);
}

bool WebServer::Start()
{
    for (int attempt = 1; attempt <= 3; ++attempt) {
        if (CreateServer()) return true;
        Logger::getHandle()->Message("error starting webserver (ssl = " + std::string(ssl ? "1" : "0") +
                                     ") #" + std::to_string(attempt));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool WebServer::CreateServer()
{
    Stop();
    if (port < 0) return false;
    InitCivetTls(Paths::getHandle()->InstallDir);

    CivetCallbacks callbacks;
    callbacks.begin_request = &BeginRequestCallback;
    callbacks.log_message = &WebServer::CivetLogMessage;
    callbacks.log_access = &WebServer::CivetLogAccess;
    callbacks.http_error = &HttpErrorCallback;
    const CreationScope creating;
    try {
        server = new CivetServer(options, &callbacks, nullptr);
    } catch (const CivetException& e) {
        Logger::getHandle()->Error(std::string("cannot start server (CivetException) ") + e.what());
        server = nullptr;
        return false;
    } catch (const std::exception& e) {
        Logger::getHandle()->Error(std::string("cannot start server (std exception) ") + e.what());
        server = nullptr;
        return false;
    }
    if (!GateHeads()) {
        Stop();
        return false;
    }
    AddHandler("/InstallFirefox", firefoxHandler);
    AddHandler("/secureviewer", secureViewerHandler);
    AddHandler("/favicon.ico", favIconHandler);
    AddHandler("/http-security-layer-request", securityLayerHandler);
    AddHandler("/https-security-layer-request", securityLayerHandler);
    AddHandler("/ipc", ipcHandler);
    AddHandler("/quillonbku", *quillonBkuHandler);
    return true;
}

bool WebServer::GateHeads()
{
    platform::HeadGate::Settings settings;
    settings.headTimeout = headTimeout;
    settings.headTotal = headTotal;
    // Each worker of the two servers may hold a connection.
    settings.libraryConnections = 2 * workers;
    settings.maxHead = MAX_HEAD;
    settings.threads = GateThreads(ssl);
    settings.deferAcceptSeconds = SILENT_CONNECTION_WAIT_S;
    if (ssl) {
        std::string error;
        if (!CivetTlsTakesHandshakes())
            error = "the TLS shim cannot take over handshakes (see the log's earlier lines)";
        else
            tlsHeads = TlsHeadGate::Create(certificateFile, error);
        if (!tlsHeads) {
            Logger::getHandle()->Error("cannot start server (request heads) " + error);
            return false;
        }
        settings.streams = tlsHeads->Streams(MAX_HEAD);
    }
    gate = std::make_unique<platform::HeadGate>(std::move(settings));
    if (!gate->TakeOver(port)) {
        Logger::getHandle()->Error("cannot start server (request heads) no listening socket to take over on port " +
                                   std::to_string(port));
        gate.reset();
        return false;
    }
    return true;
}

void WebServer::AddHandler(const std::string& path, CivetHandler& handler)
{
    // CivetWeb matches a plain URI as a bare prefix; a handler answers its
    // path exactly or followed by "/" and more.
    server->addHandler(path + "$", handler);
    server->addHandler(path + "/**", handler);
}

void WebServer::Stop()
{
    if (!server) return;
    // No more connections: those still without their head, and those the
    // gate has not handed on yet, are closed.
    if (gate)
        gate->Close();
    // CivetWeb's listening thread looks at its stop flag only between waits
    // of up to two seconds for a new connection. While the server stops, the
    // gate's signal (or, before there is a gate, a connection that is closed
    // at once) ends that wait, so stopping takes milliseconds.
    std::atomic<bool> stopped{false};
    std::thread wake([this, &stopped] {
        for (int round = 0; round < 500 && !stopped.load(); ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (gate)
                gate->Wake();
            else if (!platform::ConnectAndClose(LISTEN_ADDRESS, port))
                return;
        }
    });
    server->close();
    stopped = true;
    wake.join();
    delete server;
    server = nullptr;
    // CivetWeb has closed its listening descriptor, the gate's signal.
    if (gate) {
        gate->Release();
        gate.reset();
    }
    tlsHeads.reset();
}

int WebServer::CivetLogMessage(const mg_connection*, const char* message)
{
    Logger::getHandle()->Message(std::string("CivetWeb: ") + (message ? message : ""));
    return 0;
}

int WebServer::CivetLogAccess(const mg_connection*, const char* message)
{
    std::string line = message ? message : "";
    // The query of a remote card session start carries its session id: the
    // log keeps only its length.
    const int at = StrFindNoCase(line, "/quillonbku");
    if (at >= 0) {
        const size_t query = line.find('?', static_cast<size_t>(at));
        if (query != std::string::npos) {
            size_t end = line.find(' ', query);
            if (end == std::string::npos) end = line.size();
            line.replace(query, end - query, "?<" + std::to_string(end - query - 1) + " characters>");
        }
    }
    Logger::getHandle()->Message("CivetWeb access: " + line);
    return 0;
}
