// The libcurl transfer core of the protocol clients: the records the write
// and header callbacks fill, the callbacks with their size limits, and the
// option mapping (URL, allowed protocols, proxy, timeouts, request headers).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "securityLayer/certnet/iHTTPClient.h"

// Largest body taken into memory, and the largest announced length at all.
constexpr size_t kCurlMaxBody = 20971520;
// Announced lengths from this size on go to a spill file where allowed.
constexpr size_t kCurlSpillFrom = 1048576;
// Without a spill file, announced lengths above this are refused.
constexpr size_t kCurlMaxInMemoryWithoutSpill = 2097152;

// The time limits of one transfer, in milliseconds, for every client of the
// facade. A transfer ends at its total deadline however steadily the server
// trickles data: the connect timeout plus the larger of the receive and send
// timeouts. Zero timeouts (DefaultNetworkSettings) give 2 s to connect and
// 4 s in all.
long TransferConnectLimitMs(const NetworkSettings& settings);
long TransferDeadlineMs(const NetworkSettings& settings);

// One deadline for all outgoing transfers of one request. The processing
// loop opens it when a Security Layer request starts and ends it when the
// request ends (the network steps' startRequestTransfers and
// endRequestTransfers); its figure is one transfer's total deadline of the
// process-wide settings, so all the fetches of a request together take no
// longer than one fetch may. While it is open, every transfer made on the
// opening thread (every operation of both clients) ends at the earlier of its
// own total deadline and the time left to the request. The request's clock
// runs while one of its transfers runs: the time the user spends with a
// dialog between two fetches is not counted. Once nothing is left, a
// transfer fails at once as a timed-out one, without connecting. Opening it
// again starts a new request's deadline.
// The request's deliveries (OwnTransferDeadline) run on a second clock of the
// same figure, opened and ended with the first: all the deliveries of a
// request together take no longer than one transfer may, except that the
// first has at least one full total deadline of its transfers' settings.
void StartRequestTransfers(long deadlineMs);
void EndRequestTransfers();
// Milliseconds left to the open request's transfers on this thread (0 when
// used up), or -1 when none is open or an OwnTransferDeadline holds.
long RequestTransferTimeLeftMs();
// Milliseconds left to the open request's deliveries on this thread (0 when
// used up), or -1 when none is open.
long DeliveryTimeLeftMs();
// The user asked to try a failed delivery again: the request's clock for
// deliveries starts afresh, so that the try is not refused for the time a
// slow server took before. Only a user's answer renews it.
void RenewDeliveryTime();
// The user asked to try a failed transfer again (the retry dialog of the
// server-certificate probe): the clock the thread's next transfer runs on
// starts afresh, the request's deliveries' in a delivery and its fetches'
// elsewhere, so that the try reaches the server. Only a user's answer renews it.
void RenewTransferTime();

// While one lives, the transfers of this thread are the DataURL delivery,
// which posts the finished answer after the work: they run outside the
// request's deadline for fetches, so a request whose fetches used that up
// still delivers its answer, on the request's clock for deliveries (outside
// a request, on their own total deadline only).
class OwnTransferDeadline {
public:
    OwnTransferDeadline();
    ~OwnTransferDeadline();
    OwnTransferDeadline(const OwnTransferDeadline&) = delete;
    OwnTransferDeadline& operator=(const OwnTransferDeadline&) = delete;
};

// While one lives, the transfers of this thread are the program's own, not
// the open request's (the update check, whose timer event may be handled
// while a request waits for the user): they run on their own total deadline
// only, and the request's clocks neither count them nor refuse them.
class OutsideRequestTransfers {
public:
    OutsideRequestTransfers();
    ~OutsideRequestTransfers();
    OutsideRequestTransfers(const OutsideRequestTransfers&) = delete;
    OutsideRequestTransfers& operator=(const OutsideRequestTransfers&) = delete;

private:
    std::shared_ptr<void> saved_;  // the request's clocks, put back at the end
};

// The total deadline of a transfer with these settings starting now:
// TransferDeadlineMs, or the time left to the open request when that is less;
// 0 when the request has none left (the transfer must not start).
long TransferLimitMs(const NetworkSettings& settings);
// curl_easy_perform, its time counted against the open request's deadline.
// When the request has no time left: CURLE_OPERATION_TIMEDOUT at once,
// nothing sent.
CURLcode CurlPerform(CURL* curl);

// Test seam: a CA file added to the trust store of verified HTTPS transfers
// (empty: the system's trust store alone).
void SetHTTPClientCAFile(const std::string& path);
const std::string& HTTPClientCAFile();
// Test seam: libcurl's connect-to entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT")
// for every transfer of the HTTP client; the name checks still see HOST.
void SetHTTPClientConnectTo(const std::vector<std::string>& entries);
const std::vector<std::string>& HTTPClientConnectTo();

// What the GET and POST callbacks receive.
struct CurlTransfer {
    std::vector<unsigned char> headers;
    std::vector<unsigned char>* body = nullptr;
    bool toFile = false;
    bool spillAllowed = false;
    FILE* spill = nullptr;
    bool tooLarge = false;
};

// What DownloadFile's callbacks receive.
struct CurlDownload {
    int32_t announced = 0;
    int32_t received = 0;
    FILE* file = nullptr;
    ProgressCallback callback = nullptr;
    void* user = nullptr;
};

size_t CurlWriteCallback(char* data, size_t size, size_t count, void* record);
size_t CurlHeaderCallback(char* line, size_t size, size_t count, void* record);
size_t CurlDownloadHeaderCallback(char* line, size_t size, size_t count, void* record);
size_t CurlDownloadWriteCallback(char* data, size_t size, size_t count, void* record);

// Proxy address and credentials for a transfer (empty: none).
std::string CurlProxyAddress(const NetworkSettings& settings, bool ldap, bool https);
std::string CurlProxyUserPwd(const NetworkSettings& settings, bool ldap, bool https);

struct CurlOptions {
    std::string url;
    bool ldap = false;   // LDAP mode: no header callback, LDAP proxy only
    bool https = false;
    const NetworkSettings* settings = nullptr;
    char* errorBuffer = nullptr;  // CURL_ERROR_SIZE bytes
};

// Sets URL, allowed protocols, proxy, TLS checks off, no redirects, the
// error buffer, the callbacks for record (may be null) and the timeouts.
bool CurlSetOptions(CURL* curl, const CurlOptions& options, CurlTransfer* record);
// Builds the request header list (without Host and Content-Length, plus an
// empty Expect) into list (freed first) and sets it on the handle.
void CurlSetRequestHeaders(CURL* curl, const HTTPHeaderList& headers, curl_slist*& list);
