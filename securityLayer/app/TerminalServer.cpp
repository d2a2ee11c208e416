/*
 * Registers the local HTTP and HTTPS ports with a terminal-server broker through HTTP GETs and
 * keeps the result in the shared flag terminalServerRegistered. TerminalServerThread polls whether
 * the broker service runs: it registers while the service runs and the flag is clear, and it
 * clears the flag when the service is gone. IpcHandler clears the flag when a loopback client
 * sends the "tsshutdown" command, so the watcher registers again on its next round. Every broker
 * request goes through a replaceable GET function and base URL, both guarded by one mutex.
 */
#include "securityLayer/app/TerminalServer.h"

#include <mutex>
#include <thread>

#include "libs/logging/LibLogging.h"
#include "platform/TerminalServices.h"
#include "libs/common/Constants.h"
#include "libs/common/HttpHelpers.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/certnet/HTTPClient.h"

const char* const TERMINAL_SERVER_SERVICE_NAME = "Quillon B\xc3\xbcrgerkartenumgebung f\xc3\xbcr Terminal Server";

std::atomic<bool> terminalServerRegistered{false};

namespace {

constexpr size_t REQUEST_LINK_SIZE = 2048;

std::mutex brokerLock;
BrokerGetFunction brokerGet;
// Built once at static initialisation from HTTP_PORT; SetBrokerBaseUrl replaces it.
std::string brokerBaseUrl = "http://127.0.0.1:" + std::to_string(HTTP_PORT);

bool BrokerGet(const std::string& path)
{
    // The function and the URL are copied under the lock and the GET runs outside it, so a slow
    // exchange never blocks SetBrokerGetFunction or GetBrokerBaseUrl; an empty function falls back
    // to BrokerHttpGet.
    BrokerGetFunction get;
    std::string url;
    {
        std::lock_guard<std::mutex> guard(brokerLock);
        get = brokerGet;
        url = brokerBaseUrl + path;
    }
    return get ? get(url) : BrokerHttpGet(url);
}

bool IsLoopbackPeer(const char* address)
{
    std::string peer = address ? address : "";
    if (StrStartsWithNoCase(peer, "::ffff:")) peer.erase(0, 7);
    return peer.rfind("127.", 0) == 0 || peer == "::1";
}

}  // namespace

bool BrokerHttpGet(const std::string& url)
{
    // No settings: a direct connection with the short default timeouts.
    HTTPClient client;
    client.SetUrl(url);
    std::string header;
    std::vector<unsigned char> body;
    return client.Get(header, body);
}

void SetBrokerGetFunction(BrokerGetFunction get)
{
    std::lock_guard<std::mutex> guard(brokerLock);
    brokerGet = std::move(get);
}

void SetBrokerBaseUrl(const std::string& baseUrl)
{
    std::lock_guard<std::mutex> guard(brokerLock);
    brokerBaseUrl = baseUrl;
}

std::string GetBrokerBaseUrl()
{
    std::lock_guard<std::mutex> guard(brokerLock);
    return brokerBaseUrl;
}

void RegisterAtTerminalServer(int httpPort, int httpsPort)
{
    // Ports 8080 and 8443, for example, give "/terminalserver/reg/8080/8443" after the base URL.
    bool ok = BrokerGet("/terminalserver/reg/" + std::to_string(httpPort) + "/" + std::to_string(httpsPort));
    terminalServerRegistered = ok;
    if (ok)
        Logger::getHandle()->Message("success register at terminal server");
    else
        Logger::getHandle()->Error("error register at terminal server");
}

void UnregisterAtTerminalServer()
{
    // The flag is cleared whether or not the GET succeeded.
    BrokerGet("/terminalserver/unreg");
    terminalServerRegistered = false;
}

TerminalServerThread::TerminalServerThread() : wxThread(wxTHREAD_JOINABLE) {}

TerminalServerThread::~TerminalServerThread() = default;

wxThread::ExitCode TerminalServerThread::Entry()
{
    // A stop requested before the thread got to run is kept, not reset.
    while (!stopRequested) {
        if (TerminalServices::IsServiceRunning(TERMINAL_SERVER_SERVICE_NAME)) {
            if (!terminalServerRegistered) RegisterAtTerminalServer(httpPort, httpsPort);
        } else {
            terminalServerRegistered = false;
        }
        // With the default 100 ms step, a registered watcher checks again after 30 s, an
        // unregistered one after 0.5 s.
        int steps = terminalServerRegistered ? 300 : 5;
        for (int i = 0; i < steps; ++i) {
            std::this_thread::sleep_for(step);
            ++stepsSlept;
            // Checked after every step, so a stop ends the run within one step.
            if (stopRequested) return nullptr;
        }
    }
    return nullptr;
}

IpcHandler::IpcHandler(wxEvtHandler* owner_) : owner(owner_) {}

bool IpcHandler::handleGet(CivetServer*, mg_connection* conn)
{
    if (!conn) return false;
    // Only programs on this machine may withdraw the registration.
    const mg_request_info* info = mg_get_request_info(conn);
    if (!info || !IsLoopbackPeer(info->remote_addr)) return false;
    char link[REQUEST_LINK_SIZE];
    if (mg_get_request_link(conn, link, sizeof link) < 0) return false;
    std::string text(link);
    const std::string marker = "/ipc/";
    size_t at = text.find(marker);
    if (at == std::string::npos) return false;
    // The command is everything after the first "/ipc/" in the link; any other command returns
    // false without writing a reply.
    std::string command = text.substr(at + marker.size());
    if (StrCompareNoCase(command, "tsshutdown", 0) != 0) return false;
    terminalServerRegistered = false;
    // Built once, on first use, and reused for every later shutdown request.
    static const std::string reply = BuildResponseHead("200 OK", {{"Connection", "close"}});
    mg_write(conn, reply.data(), reply.size());
    return true;
}
