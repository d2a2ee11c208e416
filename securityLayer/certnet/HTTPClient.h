// The HTTP facade: every outgoing HTTP and HTTPS request of tessera. A caller
// fills an HTTPClient with a URL, headers and (optionally) the network
// settings and runs one operation; each operation creates a fresh protocol
// client, runs one request on it and destroys it.
#pragma once

#include <string>
#include <vector>

#include <openssl/x509.h>

#include "securityLayer/certnet/iHTTPClient.h"

// The status code of a response's header text ("HTTP/1.1 404 Not Found..."),
// or -1 when the text does not begin with a status line.
int ResponseStatusCode(const std::string& header);

class HTTPClient {
public:
    HTTPClient() = default;
    ~HTTPClient() = default;

    void SetUrl(const std::string& newUrl) { url = newUrl; }
    void AddHeader(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }
    void FreeHeaders() { headers.clear(); }

    bool Get(std::string& header, std::vector<unsigned char>& body);
    // Appends the body bytes to body (not cleared first).
    bool GetString(std::string& header, std::string& body);
    bool Post(const std::vector<unsigned char>& data, std::string& header, std::vector<unsigned char>& body);
    bool PostString(const std::string& data, std::string& header, std::vector<unsigned char>& body);
    std::string OcspRequest(const std::string& requestBase64);
    bool Get2(std::string& header, std::vector<unsigned char>& body, bool& isFile);
    bool DownloadFile(const std::string& path, ProgressCallback callback, void* user);
    // The server's certificate, unverified (caller frees), or null: first the
    // URL's own host and port, then the scheme's default port.
    X509* GetServerCertificate();
    // The LDAP download of the certificate store's URI hook.
    bool GetLdap(std::string& header, std::vector<unsigned char>& body);

    // A new protocol client for url with this object's settings and headers.
    iHTTPClient* CreateClient(bool ldap, const std::string& clientUrl) const;

    std::string url;
    const NetworkSettings* settings = nullptr;
    HTTPHeaderList headers;
    // When set (not owned), an HTTPS transfer goes only to a server showing
    // this certificate's public key; its other checks were made by the caller.
    const X509* pinnedCertificate = nullptr;
    // After GetServerCertificate: the DER of every certificate the server
    // showed on the connection that gave it, its own first.
    std::vector<std::vector<unsigned char>> serverChain;
};

