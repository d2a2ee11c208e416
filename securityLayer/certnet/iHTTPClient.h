// The interface of the protocol clients behind the HTTP facade. Each client
// serves one operation: the facade creates it, sets its settings, URL and
// headers, runs one request and destroys it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <openssl/x509.h>

#include "securityLayer/base/SettingsStore.h"

// Every flag off, every text empty, every number 0: a direct connection with
// the short default timeouts.
extern const NetworkSettings DefaultNetworkSettings;

// Request headers: (name, value) pairs in order; a name may repeat.
using HTTPHeaderList = std::vector<std::pair<std::string, std::string>>;

// (bytes done, bytes expected, user data) -> false asks the transfer to stop.
typedef bool (*ProgressCallback)(int32_t done, int32_t total, void* user);

class iHTTPClient {
public:
    virtual ~iHTTPClient() = default;

    virtual void SetUrl(const std::string& url) = 0;
    // The server's TLS certificate, owned by the caller (X509_free), or null.
    virtual X509* GetServerCertificate() = 0;
    // A GET that may store a large body in a temporary file; isFile tells
    // that body holds that file's name.
    virtual bool Get2(std::string& header, std::vector<unsigned char>& body, bool& isFile) = 0;
    virtual bool Get(std::string& header, std::vector<unsigned char>& body) = 0;
    virtual bool GetWithoutHeaders(std::string& header, std::vector<unsigned char>& body) = 0;
    virtual bool Post(const std::vector<unsigned char>& data, std::string& header,
                      std::vector<unsigned char>& body) = 0;
    // DER request and response as Base64 text; empty on failure.
    virtual std::string OcspRequest(const std::string& requestBase64) = 0;
    virtual bool DownloadFile(const std::string& path, ProgressCallback callback, void* user) = 0;

    // Set by the facade before the operation; never null afterwards.
    const NetworkSettings* settings = nullptr;
    HTTPHeaderList headers;
    // After GetServerCertificate: the DER of every certificate the server
    // showed on that connection, its own first.
    std::vector<std::vector<unsigned char>> serverChain;
};
