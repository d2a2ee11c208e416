// Server-certificate checks: the certificates fetched during one request
// (SessionCache), fetching a host's certificate (LoadServerCertificate), and
// the status and host-name decision (DomainCheck). GUI thread only.
#pragma once

#include <map>
#include <string>

#include <openssl/x509.h>

#include "libs/slcertificate/slCertificate.h"

class SessionCache {
public:
    static SessionCache* getHandle();
    // Frees every held certificate and the cache (the exit handler).
    static void Destroy();

    SessionCache() = default;
    ~SessionCache() { Clear(); }
    SessionCache(const SessionCache&) = delete;
    SessionCache& operator=(const SessionCache&) = delete;

    void StartSession();
    void EndSession();
    void Clear();
    // Keeps a private copy under host unless host already has a certificate.
    void AddCertificate(const std::string& host, const X509* certificate);
    // Whether host has an entry; certificate (caller frees) is a private copy
    // of its certificate or null.
    bool Find(const std::string& host, X509*& certificate) const;

private:
    std::map<std::string, X509*> m_certificates;
};

// The host's certificate (caller frees) from the cache or the server, with the
// communication-error dialog's retry; null for 127.0.0.1 or after a cancel.
X509* LoadServerCertificate(const std::string& url, const std::string& host);
// Whether a name from a certificate is exactly host, ignoring case: the whole
// name, so one with a zero byte after the host's characters does not match.
bool CertificateNameIs(const std::string& name, const std::string& host);
// pattern "*.a.b" (at least three labels) matches hosts ending in ".a.b".
bool WildcardMatch(const std::string& pattern, const std::string& host);
// True when the caller may send to this server; asks or refuses through
// dialogs as the settings say. A null certificate gives true.
// validAndHostMatched, when given, tells whether the status was valid and one
// of the certificate's names matched the host by itself (no setting or answer
// of the user needed).
bool DomainCheck(const std::string& host, const Quillon::slCertificate* certificate,
                 bool* validAndHostMatched = nullptr);
