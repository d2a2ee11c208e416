/*
 * Runs each outgoing HTTP operation by building a protocol client, running one request on it and
 * freeing it when the call returns. CreateClient chooses the client: CURL for the LDAP download,
 * WinINET (with the pinned key taken from pinnedCertificate) for everything else. It also copies
 * the URL, headers and settings into the new client. ResponseStatusCode reads the three-digit code
 * from a response header's status line. GetServerCertificate tries a second URL when the first
 * gives no certificate.
 */
#include "securityLayer/certnet/HTTPClient.h"

#include <algorithm>
#include <memory>

#include "libs/logging/LibLogging.h"
#include "securityLayer/certnet/CURL_HTTPClient.h"
#include "securityLayer/certnet/WinINET_HTTPClient.h"

// Example: "HTTP/1.1 404 Not Found" has its first space at 8, digits at 9 to 11, and a space at
// 12, giving 404. "HTTP/1.1 4040" gives -1 because the character after the three digits is not a
// space or line end.
int ResponseStatusCode(const std::string& header)
{
    if (header.compare(0, 5, "HTTP/") != 0)
        return -1;
    const size_t space = header.find(' ');
    // The first space must lie on the status line itself, before any CR or LF, and three
    // characters must follow it. When there is no line break, find_first_of gives npos and this
    // check passes.
    if (space == std::string::npos || space > header.find_first_of("\r\n") || header.size() < space + 4)
        return -1;
    int code = 0;
    for (size_t i = space + 1; i < space + 4; ++i) {
        if (header[i] < '0' || header[i] > '9')
            return -1;
        code = code * 10 + (header[i] - '0');
    }
    if (header.size() > space + 4 && header[space + 4] != ' ' && header[space + 4] != '\r' && header[space + 4] != '\n')
        return -1;
    return code;
}


// The caller owns the returned client, and every operation here wraps it in a unique_ptr. A null
// settings pointer falls back to DefaultNetworkSettings, so a client never runs without settings.
iHTTPClient* HTTPClient::CreateClient(bool ldap, const std::string& clientUrl) const
{
    iHTTPClient* client = nullptr;
    if (ldap) {
        client = new CURL_HTTPClient();
        Logger::getHandle()->Message("init HTTPClient CURL");
    } else {
        WinINET_HTTPClient* wininet = new WinINET_HTTPClient();
        wininet->pinnedKey = WinINET_HTTPClient::PinOf(pinnedCertificate);
        client = wininet;
        Logger::getHandle()->Message("init HTTPClient WinINET");
    }
    client->settings = settings != nullptr ? settings : &DefaultNetworkSettings;
    client->SetUrl(clientUrl);
    client->headers = headers;
    return client;
}

bool HTTPClient::Get(std::string& header, std::vector<unsigned char>& body)
{
    Logger::getHandle()->Debug("HTTPClient::Get");
    // A new client for each call means no connection state or response is carried from one
    // operation to the next.
    std::unique_ptr<iHTTPClient> client(CreateClient(false, url));
    return client && client->Get(header, body);
}

bool HTTPClient::GetString(std::string& header, std::string& body)
{
    std::vector<unsigned char> bytes;
    const bool ok = Get(header, bytes);
    // The bytes are appended even when ok is false, so a failed request may still leave partial
    // content in body.
    body.append(bytes.begin(), bytes.end());
    return ok;
}

bool HTTPClient::Get2(std::string& header, std::vector<unsigned char>& body, bool& isFile)
{
    Logger::getHandle()->Debug("HTTPClient::Get2");
    // Cleared first so that the result is false when the client cannot be created.
    isFile = false;
    std::unique_ptr<iHTTPClient> client(CreateClient(false, url));
    return client && client->Get2(header, body, isFile);
}

bool HTTPClient::Post(const std::vector<unsigned char>& data, std::string& header, std::vector<unsigned char>& body)
{
    Logger::getHandle()->Debug("HTTPClient::Post");
    std::unique_ptr<iHTTPClient> client(CreateClient(false, url));
    return client && client->Post(data, header, body);
}

bool HTTPClient::PostString(const std::string& data, std::string& header, std::vector<unsigned char>& body)
{
    return Post(std::vector<unsigned char>(data.begin(), data.end()), header, body);
}

std::string HTTPClient::OcspRequest(const std::string& requestBase64)
{
    Logger::getHandle()->Debug("HTTPClient::OcspRequest");
    std::unique_ptr<iHTTPClient> client(CreateClient(false, url));
    return client ? client->OcspRequest(requestBase64) : std::string();
}

bool HTTPClient::DownloadFile(const std::string& path, ProgressCallback callback, void* user)
{
    Logger::getHandle()->Debug("HTTPClient::DownloadFile");
    std::unique_ptr<iHTTPClient> client(CreateClient(false, url));
    return client && client->DownloadFile(path, callback, user);
}

bool HTTPClient::GetLdap(std::string& header, std::vector<unsigned char>& body)
{
    Logger::getHandle()->Debug("HTTPClient::GetLdap");
    std::unique_ptr<iHTTPClient> client(CreateClient(true, url));
    return client && client->GetWithoutHeaders(header, body);
}

X509* HTTPClient::GetServerCertificate()
{
    Logger::getHandle()->Debug("HTTPClient::GetServerCertificate");
    // Emptied first so that a null result never leaves the chain of an earlier call behind.
    serverChain.clear();
    // The URL's own host and port first: that is where the data will go.
    {
        std::unique_ptr<iHTTPClient> client(CreateClient(false, url));
        if (X509* certificate = client ? client->GetServerCertificate() : nullptr) {
            serverChain = client->serverChain;
            return certificate;
        }
    }
    // Then scheme and host alone (the scheme's default port).
    const size_t marker = url.find("://");
    const size_t start = marker == std::string::npos ? 3 : marker + 3;
    const size_t end = start < url.size() ? url.find_first_of(":/", start) : std::string::npos;
    const std::string base = end == std::string::npos ? url : url.substr(0, end);
    // A URL that is already scheme and host alone was just tried, so no second attempt is made.
    if (base == url)
        return nullptr;
    Logger::getHandle()->Message("retry GetServerCertificate with base url");
    std::unique_ptr<iHTTPClient> client(CreateClient(false, base));
    X509* certificate = client ? client->GetServerCertificate() : nullptr;
    if (certificate != nullptr)
        serverChain = client->serverChain;
    return certificate;
}
