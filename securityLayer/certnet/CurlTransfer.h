// The libcurl transfer core of the protocol clients: the records the write
// and header callbacks fill, the callbacks with their size limits, and the
// option mapping (URL, allowed protocols, proxy, timeouts, request headers).
#pragma once

#include <cstdio>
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
