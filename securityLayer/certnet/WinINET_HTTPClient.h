// The protocol client of every HTTP and HTTPS request, on libcurl: HTTP/1.1,
// no redirects, no cookies, no caching, no content decoding, the server
// identification as user agent, the proxy and timeouts of the settings, the
// 20 MiB limit and the 1 MiB spill file of Get2.
//
// Server certificates: the probe (GetServerCertificate) does not verify;
// a transfer with a pinned key accepts only that key; HTTPS to 127.0.0.1 is
// not checked; every other HTTPS transfer verifies peer and host name
// against the system trust store. TLS 1.2 or later.
#pragma once

#include <string>
#include <vector>

#include <curl/curl.h>

#include "securityLayer/certnet/iHTTPClient.h"

class WinINET_HTTPClient : public iHTTPClient {
public:
    WinINET_HTTPClient() = default;
    ~WinINET_HTTPClient() override = default;

    void SetUrl(const std::string& url) override;
    X509* GetServerCertificate() override;
    bool Get2(std::string& header, std::vector<unsigned char>& body, bool& isFile) override;
    bool Get(std::string& header, std::vector<unsigned char>& body) override;
    bool GetWithoutHeaders(std::string& header, std::vector<unsigned char>& body) override;
    bool Post(const std::vector<unsigned char>& data, std::string& header,
              std::vector<unsigned char>& body) override;
    std::string OcspRequest(const std::string& requestBase64) override;
    bool DownloadFile(const std::string& path, ProgressCallback callback, void* user) override;

    // "sha256//<Base64 of the SHA-256 of the public key>" of certificate, or
    // empty when it has no key.
    static std::string PinOf(const X509* certificate);

    std::string host;
    int port = 80;
    std::string path;
    bool https = false;
    // Set by the facade: the only public key an HTTPS server may show.
    std::string pinnedKey;

private:
    bool SendRequest(int mode, const std::vector<unsigned char>& data, std::string& header,
                     std::vector<unsigned char>& body, std::vector<unsigned char>& certificate,
                     const std::string& filePath, ProgressCallback callback, void* user, bool spillAllowed,
                     bool& isFile);

    std::string url;
    bool schemeAllowed = false;
};

// The error name of the WinINet table for a libcurl result.
const char* CurlErrorName(CURLcode code);
