#include "securityLayer/app/TerminalServer.h"

#include <curl/curl.h>

#include <mutex>
#include <thread>

#include "libs/logging/LibLogging.h"
#include "platform/TerminalServices.h"
#include "libs/common/Constants.h"
#include "libs/common/HttpHelpers.h"
#include "libs/common/StringHelpers.h"

const char* const TERMINAL_SERVER_SERVICE_NAME = "Quillon B\xc3\xbcrgerkartenumgebung f\xc3\xbcr Terminal Server";

std::atomic<bool> terminalServerRegistered{false};

namespace {

constexpr long CONNECT_TIMEOUT_MS = 2000;
constexpr long TOTAL_TIMEOUT_MS = 4000;
constexpr size_t REQUEST_LINK_SIZE = 2048;

std::mutex brokerLock;
BrokerGetFunction brokerGet;
std::string brokerBaseUrl = "http://127.0.0.1:" + std::to_string(HTTP_PORT);

size_t DiscardReply(char*, size_t size, size_t count, void*)
{
    return size * count;
}

bool BrokerGet(const std::string& path)
{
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
    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, CONNECT_TIMEOUT_MS);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, TOTAL_TIMEOUT_MS);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, SERVER_IDENTIFICATION);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardReply);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK;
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
    bool ok = BrokerGet("/terminalserver/reg/" + std::to_string(httpPort) + "/" + std::to_string(httpsPort));
    terminalServerRegistered = ok;
    if (ok)
        Logger::getHandle()->Message("success register at terminal server");
    else
        Logger::getHandle()->Error("error register at terminal server");
}

void UnregisterAtTerminalServer()
{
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
        int steps = terminalServerRegistered ? 300 : 5;
        for (int i = 0; i < steps; ++i) {
            std::this_thread::sleep_for(step);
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
    std::string command = text.substr(at + marker.size());
    if (StrCompareNoCase(command, "tsshutdown", 0) != 0) return false;
    terminalServerRegistered = false;
    static const std::string reply = BuildResponseHead("200 OK", {{"Connection", "close"}});
    mg_write(conn, reply.data(), reply.size());
    return true;
}
