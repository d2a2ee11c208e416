/*
 * Shared libcurl core: option setup, callbacks, proxy choice and a per-thread time budget.
 * StartRequestTransfers gives the thread two clocks with the same figure. One clock is for
 * ordinary fetches; the other is for deliveries, which are transfers made while an
 * OwnTransferDeadline object lives. OutsideRequestTransfers hides the open request for its own
 * lifetime. CurlSetOptions caps each transfer's CURLOPT_TIMEOUT_MS with TransferLimitMs, and
 * CurlPerform charges the elapsed time to the clock in use, refusing to start once that clock
 * reads zero. The callbacks fill a CurlTransfer or CurlDownload record, enforce body-size limits
 * and may move a large announced body to a temporary file.
 */
#include "securityLayer/certnet/CurlTransfer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "libs/logging/LibLogging.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/base/Paths.h"

// No settings: direct (the environment's proxies too are ignored), and zero
// timeouts, which the client reads as 2 s to connect and 4 s in all.
const NetworkSettings DefaultNetworkSettings = [] {
    // Fields not set here keep their NetworkSettings defaults.
    NetworkSettings settings;
    settings.UseSystemProxy = false;
    settings.ConnectTimeout = 0;
    settings.ReceiveTimeout = 0;
    settings.SendTimeout = 0;
    return settings;
}();

long TransferConnectLimitMs(const NetworkSettings& settings)
{
    // A zero or negative ConnectTimeout gives 2000 ms.
    return settings.ConnectTimeout > 0 ? static_cast<long>(settings.ConnectTimeout) : 2000L;
}

long TransferDeadlineMs(const NetworkSettings& settings)
{
    // Example: connect 5000, receive 10000 and send 3000 give 5000 + 10000 = 15000 ms. With
    // receive and send both 0 or less, the result is 4000 ms.
    const int idle = std::max(settings.ReceiveTimeout, settings.SendTimeout);
    if (idle <= 0)
        return 4000L;
    return TransferConnectLimitMs(settings) + static_cast<long>(idle);
}

namespace {

using Duration = std::chrono::steady_clock::duration;

// One clock of the open request: its figure and the time its transfers took.
struct TransferClock {
    std::chrono::milliseconds deadline{0};
    Duration spent{0};

    // The result is clamped at zero, so a deadline of 0 reads 0 at once.
    long LeftMs() const
    {
        const auto left = deadline - spent;
        if (left <= Duration::zero())
            return 0;
        // Less than a millisecond left is nothing left.
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    }
};

// The open request's clocks of the thread that opened it: one for its
// fetches, one for its deliveries.
struct RequestTransfers {
    bool open = false;
    // Counts nested scopes; only the first one makes a new delivery.
    int ownDeadlines = 0;  // OwnTransferDeadline objects alive
    // Counts the outermost OwnTransferDeadline scopes opened while the request is open.
    int deliveries = 0;    // deliveries of the open request begun so far
    TransferClock fetches;
    TransferClock delivering;
};
// thread_local: each thread has its own request state, so a request opened on one thread never
// limits another thread's transfers.
thread_local RequestTransfers t_request;

bool Delivering() { return t_request.open && t_request.ownDeadlines > 0; }

// The clock the thread's next transfer runs on, or null outside a request.
TransferClock* ClockInUse()
{
    if (!t_request.open)
        return nullptr;
    // Inside any OwnTransferDeadline scope, the delivering clock is charged; outside, the fetch
    // clock.
    return t_request.ownDeadlines > 0 ? &t_request.delivering : &t_request.fetches;
}

}  // namespace

void StartRequestTransfers(long deadlineMs)
{
    // A negative figure becomes 0, which makes the first CurlPerform refuse.
    const std::chrono::milliseconds deadline(std::max(0L, deadlineMs));
    t_request.open = true;
    t_request.deliveries = 0;
    // Both clocks start fresh. ownDeadlines is kept, so a scope already alive counts as
    // delivering.
    t_request.fetches = {deadline, Duration::zero()};
    t_request.delivering = {deadline, Duration::zero()};
}

void EndRequestTransfers()
{
    t_request.open = false;
    t_request.deliveries = 0;
    // The deadlines remain, but with the request closed ClockInUse returns null and no clock is
    // charged.
    t_request.fetches.spent = Duration::zero();
    t_request.delivering.spent = Duration::zero();
}

long RequestTransferTimeLeftMs()
{
    // -1 means no limit: no request is open, or a delivery is running and the fetch clock is not
    // the one in use.
    if (!t_request.open || t_request.ownDeadlines > 0)
        return -1;
    return t_request.fetches.LeftMs();
}

long DeliveryTimeLeftMs()
{
    if (!t_request.open)
        return -1;
    return t_request.delivering.LeftMs();
}

void RenewDeliveryTime()
{
    // Only the time spent is reset; the deadline stays. With no request open, this changes nothing
    // that is used.
    t_request.delivering.spent = Duration::zero();
}

void RenewTransferTime()
{
    if (TransferClock* clock = ClockInUse())
        clock->spent = Duration::zero();
}

// The whole thread state is kept in saved_, and t_request is reset so that no request is open and
// ownDeadlines is 0. Construction and destruction must happen on the same thread.
OutsideRequestTransfers::OutsideRequestTransfers() : saved_(std::make_shared<RequestTransfers>(t_request))
{
    t_request = RequestTransfers{};
}
// Restores the saved state completely. Counters changed inside the scope are discarded, so
// OwnTransferDeadline objects made inside must end before this one.
OutsideRequestTransfers::~OutsideRequestTransfers() { t_request = *std::static_pointer_cast<RequestTransfers>(saved_); }

OwnTransferDeadline::OwnTransferDeadline()
{
    // Only the outermost scope of an open request counts as a new delivery.
    if (t_request.ownDeadlines++ == 0 && t_request.open)
        ++t_request.deliveries;
}
OwnTransferDeadline::~OwnTransferDeadline() { --t_request.ownDeadlines; }

long TransferLimitMs(const NetworkSettings& settings)
{
    const long own = TransferDeadlineMs(settings);
    if (Delivering()) {
        // The first delivery has at least one full transfer deadline, however
        // small the request's figure.
        if (t_request.deliveries <= 1)
            t_request.delivering.deadline = std::max(t_request.delivering.deadline, std::chrono::milliseconds(own));
        return std::min(own, t_request.delivering.LeftMs());
    }
    const long left = RequestTransferTimeLeftMs();
    // Outside a request the transfer's own deadline applies. Otherwise the smaller value wins: own
    // 4000 ms with 1500 ms left gives 1500 ms.
    return left < 0 ? own : std::min(own, left);
}

CURLcode CurlPerform(CURL* curl)
{
    TransferClock* clock = ClockInUse();
    const long left = clock ? clock->LeftMs() : -1;
    // With nothing left, libcurl is not called at all, and the refusal is reported as a timeout.
    if (left == 0) {
        Logger::getHandle()->Message(Delivering() ? "the request's time for its deliveries is used up"
                                                  : "the request's time for outgoing transfers is used up");
        return CURLE_OPERATION_TIMEDOUT;
    }
    const auto started = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(curl);
    if (clock) {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        clock->spent += elapsed;
        // A transfer that timed out at the request's deadline (libcurl's
        // clock may differ from ours by a little) used the request's time up.
        if (code == CURLE_OPERATION_TIMEDOUT && elapsed * 100 >= std::chrono::milliseconds(left) * 99)
            clock->spent = std::max(clock->spent, Duration(clock->deadline));
    }
    return code;
}

namespace {

std::string g_caFile;
std::vector<std::string> g_connectTo;

}  // namespace

void SetHTTPClientCAFile(const std::string& path) { g_caFile = path; }
const std::string& HTTPClientCAFile() { return g_caFile; }
void SetHTTPClientConnectTo(const std::vector<std::string>& entries) { g_connectTo = entries; }
const std::vector<std::string>& HTTPClientConnectTo() { return g_connectTo; }

namespace {

// line is not NUL-terminated; length bounds every read.
bool PrefixNoCase(const char* line, size_t length, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    if (length < n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(prefix[i])));
        if (a != b)
            return false;
    }
    return true;
}

// The decimal number after the 16 characters "Content-Length: ".
unsigned long long ContentLength(const char* line, size_t length)
{
    unsigned long long n = 0;
    // Reading stops at the first non-digit, such as the '\r'. Example: "Content-Length: 1234\r\n"
    // gives 1234.
    for (size_t i = 16; i < length && line[i] >= '0' && line[i] <= '9'; ++i) {
        n = n * 10 + static_cast<unsigned>(line[i] - '0');
        // Stops once the value passes 2^40, so n cannot overflow; such a length is treated as very
        // large.
        if (n > (1ULL << 40))
            break;
    }
    return n;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string WithPort(const std::string& address, int port)
{
    // A port of 0 or less leaves the address without a port.
    if (port > 0)
        return address + ":" + std::to_string(port);
    return address;
}

std::string UserPwd(const std::string& user, const std::string& password)
{
    // With no password, only the user name is returned; an empty user and password give "".
    if (password.empty())
        return user;
    return user + ":" + password;
}

}  // namespace

size_t CurlWriteCallback(char* data, size_t size, size_t count, void* record)
{
    CurlTransfer* transfer = static_cast<CurlTransfer*>(record);
    const size_t n = size * count;
    // Once spilling has started, all data goes to the file. A short fwrite count makes libcurl
    // abort the transfer.
    if (transfer->toFile && transfer->spill != nullptr)
        return std::fwrite(data, 1, n, transfer->spill);
    // With no body vector, data is accepted and dropped.
    if (transfer->body == nullptr)
        return n;
    // The check uses the running total, so bodies without a Content-Length are bounded too.
    // Returning 0 makes libcurl stop with a write error.
    if (transfer->body->size() + n > kCurlMaxBody) {
        // Also for bodies that announce no length, and for LDAP values.
        transfer->tooLarge = true;
        Logger::getHandle()->Error("Content-Size größer als 20MB. Abbruch!");
        return 0;
    }
    transfer->body->insert(transfer->body->end(), data, data + n);
    return n;
}

size_t CurlHeaderCallback(char* line, size_t size, size_t count, void* record)
{
    CurlTransfer* transfer = static_cast<CurlTransfer*>(record);
    const size_t n = size * count;
    // Every status line, such as the one after a 100 Continue or a proxy's CONNECT reply, drops
    // the headers collected so far. Only the final response's headers remain.
    if (PrefixNoCase(line, n, "HTTP/"))
        transfer->headers.clear();
    if (PrefixNoCase(line, n, "Content-Length: ")) {
        const unsigned long long length = ContentLength(line, n);
        // length > kCurlSpillFrom - 1 means length ≥ kCurlSpillFrom. At most one spill file is
        // opened per transfer.
        if (transfer->spillAllowed && length > kCurlSpillFrom - 1 && transfer->spill == nullptr) {
            const std::string path = MakeTempFilePath("");
            if (!path.empty()) {
                transfer->spill = std::fopen(path.c_str(), "wb");
                if (transfer->spill != nullptr && transfer->body != nullptr) {
                    // From here on, body holds the file path's bytes, and toFile sends the write
                    // callback to the file.
                    transfer->body->assign(path.begin(), path.end());
                    transfer->toFile = true;
                }
            }
        }
        // This aborts only when no spill file exists and the length exceeds what may be held in
        // memory.
        if (transfer->spillAllowed && transfer->spill == nullptr && length > kCurlMaxInMemoryWithoutSpill) {
            Logger::getHandle()->Error(
                "Content-Size zu groß um im Speicher zu verarbeiten und Datei kann nicht angelegt werden. Abbruch!");
            return 0;
        }
        // This check also runs when spilling, so a spilled body above kCurlMaxBody is refused as
        // well.
        if (length > kCurlMaxBody) {
            Logger::getHandle()->Error("Content-Size größer als 20MB. Abbruch!");
            transfer->tooLarge = true;
            return 0;
        }
    }
    // Header lines are kept raw, including their CRLF endings.
    transfer->headers.insert(transfer->headers.end(), line, line + n);
    return n;
}

size_t CurlDownloadHeaderCallback(char* line, size_t size, size_t count, void* record)
{
    CurlDownload* download = static_cast<CurlDownload*>(record);
    const size_t n = size * count;
    if (PrefixNoCase(line, n, "Content-Length: ")) {
        // The length is clamped to INT32_MAX. The progress callback is called with (0, 100) when
        // the length arrives, and returning false aborts.
        download->announced = static_cast<int32_t>(std::min<unsigned long long>(ContentLength(line, n), INT32_MAX));
        download->received = 0;
        if (download->callback != nullptr && !download->callback(0, 100, download->user))
            return 0;
    }
    return n;
}

size_t CurlDownloadWriteCallback(char* data, size_t size, size_t count, void* record)
{
    CurlDownload* download = static_cast<CurlDownload*>(record);
    const size_t n = size * count;
    download->received += static_cast<int32_t>(n);
    // A short write or a false return from the callback returns 0, which aborts the transfer.
    if (download->file != nullptr && std::fwrite(data, 1, n, download->file) != n)
        return 0;
    if (download->callback != nullptr && !download->callback(download->received, download->announced, download->user))
        return 0;
    return n;
}

std::string CurlProxyAddress(const NetworkSettings& settings, bool ldap, bool https)
{
    // An LDAP transfer without UseLdapProxy falls through to the HTTPS or HTTP choice below.
    // CurlSetOptions never asks in that case.
    if (ldap && settings.UseLdapProxy)
        return WithPort(settings.ldap_addr, settings.ldap_port);
    if (https)
        return settings.UseHTTPSProxy ? WithPort(settings.https_addr, settings.https_port) : std::string();
    return settings.UseHTTPProxy ? WithPort(settings.http_addr, settings.http_port) : std::string();
}

std::string CurlProxyUserPwd(const NetworkSettings& settings, bool ldap, bool https)
{
    // LDAP credentials are chosen whether or not UseLdapProxy is set.
    if (ldap)
        return UserPwd(settings.ldap_user, settings.ldap_pwd);
    if (https)
        return UserPwd(settings.https_user, settings.https_pwd);
    return UserPwd(settings.http_user, settings.http_pwd);
}

namespace {

void SetProxy(CURL* curl, const NetworkSettings& settings, bool ldap, bool https)
{
    const std::string address = CurlProxyAddress(settings, ldap, https);
    if (address.empty())
        return;
    curl_easy_setopt(curl, CURLOPT_PROXY, address.c_str());
    // The combined string only tests whether a user or a password is set. With both empty, no
    // authentication options are set.
    if (CurlProxyUserPwd(settings, ldap, https).empty())
        return;
    // Name and password as two options, so a ':' in the name stays in it.
    const std::string& user = ldap ? settings.ldap_user : https ? settings.https_user : settings.http_user;
    const std::string& password = ldap ? settings.ldap_pwd : https ? settings.https_pwd : settings.http_pwd;
    curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.c_str());
    // CURLAUTH_ANY lets libcurl pick whichever method the proxy offers.
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
}

}  // namespace

bool CurlSetOptions(CURL* curl, const CurlOptions& options, CurlTransfer* record)
{
    if (curl == nullptr || options.settings == nullptr)
        return false;
    if (options.errorBuffer != nullptr) {
        // Cleared so that text left from an earlier transfer is not logged after this one.
        std::memset(options.errorBuffer, 0, CURL_ERROR_SIZE);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, options.errorBuffer);
    }
    curl_easy_setopt(curl, CURLOPT_URL, options.url.c_str());
    // URLs come from certificates and requests: only the schemes of the mode.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, options.ldap ? "ldap" : "http,https");
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which matters when several
    // threads transfer at once.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    const NetworkSettings& settings = *options.settings;
    // LDAP transfers without UseLdapProxy get no proxy option and connect directly.
    if (!options.ldap || settings.UseLdapProxy)
        SetProxy(curl, settings, options.ldap, options.https);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(curl, CURLOPT_AUTOREFERER, 0L);
    // Redirects are not followed: a 3xx response is returned as it is.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (record != nullptr) {
        // LDAP results have no HTTP headers, so only the write callback is set.
        if (!options.ldap) {
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CurlHeaderCallback);
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, record);
        }
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlWriteCallback);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, record);
    }
    // At 10000 ms or less, the connect phase is still bounded by the total timeout set below.
    // Example: a ConnectTimeout of 15000 is passed on as it is.
    if (settings.ConnectTimeout > 10000)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.ConnectTimeout));
    // One total deadline for the whole transfer, as for every client, within
    // what is left to the request (CurlPerform starts none without).
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max(1L, TransferLimitMs(settings)));
    return true;
}

void CurlSetRequestHeaders(CURL* curl, const HTTPHeaderList& headers, curl_slist*& list)
{
    // The previous list is freed. The caller's variable owns the new one and must keep it alive
    // until the transfer ends.
    if (list != nullptr) {
        curl_slist_free_all(list);
        list = nullptr;
    }
    for (const auto& header : headers) {
        const std::string name = Lower(header.first);
        // Names are compared without case; libcurl sets these two headers itself.
        if (name == "host" || name == "content-length")
            continue;
        if (header.first.find_first_of("\r\n") != std::string::npos ||
            header.second.find_first_of("\r\n") != std::string::npos)
            continue;  // a line break would start another header
        list = curl_slist_append(list, (header.first + ": " + header.second).c_str());
    }
    // An empty "Expect:" header stops libcurl from sending "Expect: 100-continue" with a POST.
    list = curl_slist_append(list, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
}
