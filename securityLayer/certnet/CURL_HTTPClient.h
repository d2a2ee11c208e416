// The libcurl protocol client. In tessera it downloads certificate
// revocation lists from LDAP distribution points (SetUrl, then
// GetWithoutHeaders); its HTTP operations share the same transfer core.
#pragma once

#include <string>
#include <vector>

#include <curl/curl.h>

#include "libs/slcertificate/slCertificate.h"
#include "securityLayer/certnet/CurlTransfer.h"
#include "securityLayer/certnet/iHTTPClient.h"

class CURL_HTTPClient : public iHTTPClient {
public:
    CURL_HTTPClient() = default;
    ~CURL_HTTPClient() override;
    CURL_HTTPClient(const CURL_HTTPClient&) = delete;
    CURL_HTTPClient& operator=(const CURL_HTTPClient&) = delete;

    void SetUrl(const std::string& url) override;
    X509* GetServerCertificate() override;
    bool Get2(std::string& header, std::vector<unsigned char>& body, bool& isFile) override;
    bool Get(std::string& header, std::vector<unsigned char>& body) override;
    // LDAP mode: no request headers, no header callback; the value text as
    // libcurl prints an LDAP result, at most 20 MiB.
    bool GetWithoutHeaders(std::string& header, std::vector<unsigned char>& body) override;
    bool Post(const std::vector<unsigned char>& data, std::string& header,
              std::vector<unsigned char>& body) override;
    std::string OcspRequest(const std::string& requestBase64) override;
    bool DownloadFile(const std::string& path, ProgressCallback callback, void* user) override;

    const std::string& Url() const { return url; }
    const std::string& Host() const { return host; }
    bool IsHttps() const { return https; }

private:
    bool Perform(std::string& header, std::vector<unsigned char>& body, bool ldap, bool& isFile, bool spillAllowed);
    bool SetOptions(CURL* curl, CurlTransfer* record, bool ldap);
    void SetRequestHeaders(CURL* curl);
    void FreeHeaderList();

    std::string url;
    std::string host;
    bool https = false;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_slist* headerList = nullptr;
};

// The certificate names host: one of its subjectAltName DNS names, or its
// commonName, equals host ignoring case.
bool NameMatchesHost(const Quillon::slCertificate& certificate, const std::string& host);
