/*
 * Keeps a per-session cache of server certificates by host, fetches a server's certificate when
 * none is cached, and checks a certificate against a host before data is sent.
 * LoadServerCertificate consults SessionCache first, then probes the server with HTTPClient,
 * offering a retry after each failure, and caches the result. DomainCheck verifies the
 * certificate's status, then matches the host against its DNS alternative names and one subject
 * entry, falling back to settings and dialogs when nothing matches. The cache owns its X509
 * copies; callers get duplicates they must free.
 */
#include "securityLayer/certnet/DomainCheck.h"

#include <sstream>

#include <wx/intl.h>

#include "libs/logging/LibLogging.h"
#include "libs/slcertificatestore/slcertverify.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/SettingsStore.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/certnet/CurlTransfer.h"
#include "securityLayer/certnet/HTTPClient.h"

namespace {

// The single cache, created by the first getHandle and released by Destroy.
SessionCache* g_cache = nullptr;

X509* Copy(const X509* certificate)
{
    // X509_dup makes an independent copy, so the cache and its callers each free their own; null
    // stays null.
    return certificate != nullptr ? X509_dup(const_cast<X509*>(certificate)) : nullptr;
}

wxString Tr(const char* text) { return wxGetTranslation(wxString::FromUTF8(text)); }

void Refuse(const wxString& text)
{
    ShowErrorBox(text, Tr("Error transmitting data"));
}

bool Ask(const wxString& text)
{
    return AskYesNo(text, wxEmptyString, wxICON_QUESTION);
}

}  // namespace

SessionCache* SessionCache::getHandle()
{
    if (g_cache == nullptr)
        g_cache = new SessionCache();
    return g_cache;
}

void SessionCache::Destroy()
{
    delete g_cache;
    g_cache = nullptr;
}

void SessionCache::StartSession()
{
    Logger::getHandle()->Message("SessionCache -> StartSession");
    Clear();
}

void SessionCache::EndSession()
{
    Logger::getHandle()->Message("SessionCache -> EndSession");
    Clear();
}

// Frees every stored copy before dropping the entries; StartSession and EndSession both call it,
// so a session never sees an earlier session's certificates.
void SessionCache::Clear()
{
    for (auto& entry : m_certificates)
        X509_free(entry.second);
    m_certificates.clear();
}

// The first non-null certificate for a host stays: a later call neither replaces nor frees it,
// while an entry stored as null is filled by the next call that brings one.
void SessionCache::AddCertificate(const std::string& host, const X509* certificate)
{
    auto it = m_certificates.find(host);
    if (it == m_certificates.end()) {
        Logger::getHandle()->Message("Add Certificate to SessionCache " + host);
        it = m_certificates.emplace(host, nullptr).first;
    }
    if (it->second == nullptr)
        it->second = Copy(certificate);
}

// Returns true whenever the host has an entry, even a null one, so the caller must still check the
// pointer; a non-null result is a copy the caller frees.
bool SessionCache::Find(const std::string& host, X509*& certificate) const
{
    certificate = nullptr;
    const auto it = m_certificates.find(host);
    if (it == m_certificates.end())
        return false;
    certificate = Copy(it->second);
    return true;
}

X509* LoadServerCertificate(const std::string& url, const std::string& host)
{
    X509* cached = nullptr;
    if (SessionCache::getHandle()->Find(host, cached)) {
        Logger::getHandle()->Message("Load Certificate from SessionCache " + host);
        // A host whose entry is null falls through to the probe.
        if (cached != nullptr)
            return cached;
    }
    if (StrCompareNoCase(host, "127.0.0.1") == 0)
        return nullptr;
    for (;;) {
        HTTPClient client;
        client.SetUrl(url);
        client.settings = SettingsStore::getHandle();
        // The probed certificate is cached as a copy and returned to the caller, who owns it.
        if (X509* certificate = client.GetServerCertificate()) {
            SessionCache::getHandle()->AddCertificate(host, certificate);
            return certificate;
        }
        CommErrorDialog dialog(url);
        if (dialog.ShowModal() != wxID_YES)
            return nullptr;
        // The user's retry reaches the server, whatever time the request's
        // transfers used before.
        RenewTransferTime();
    }
}

bool CertificateNameIs(const std::string& name, const std::string& host)
{
    return name.size() == host.size() && StrCompareNoCase(name, host) == 0;
}

// The pattern needs at least three non-empty labels, so "*.shop.test" may match but "*.test" never
// does; the match then takes the pattern without "*" as a suffix of host, so "*.shop.test" matches
// "a.shop.test" and "a.b.shop.test" but not "shop.test".
bool WildcardMatch(const std::string& pattern, const std::string& host)
{
    int tokens = 0;
    std::stringstream parts(pattern);
    for (std::string token; std::getline(parts, token, '.');)
        if (!token.empty())
            ++tokens;
    if (tokens < 3)
        return false;
    return StrEndsWithNoCase(host, pattern.substr(1));
}

bool DomainCheck(const std::string& host, const Quillon::slCertificate* certificate, bool* validAndHostMatched)
{
    if (validAndHostMatched != nullptr)
        *validAndHostMatched = false;
    // With no certificate there is nothing to check: the call succeeds and validAndHostMatched
    // stays false.
    if (certificate == nullptr || certificate->IsEmpty())
        return true;
    Logger* log = Logger::getHandle();
    const std::string subject = certificate->GetSubjectOneline();
    log->Message("Check Certificate Validity " + subject);
    log->Debug(certificate->ToBase64());
    const int status = Quillon::VerifyCertificate(certificate);
    if (status == Quillon::CERT_REVOKED) {
        log->Error("Certificate Status Revoked");
        Refuse(Tr("The data could not be delivered to the server due to an invalid server certificate"));
        return false;
    }
    // A status other than valid or revoked asks the user only when ssl_cant_verify_action is 2;
    // with any other setting the check goes on to the names.
    if (status != Quillon::CERT_VALID) {
        log->Error(status == Quillon::CERT_NO_CHAIN ? "Certificate Status, no chain" : "Certificate Status Unknown");
        if (SettingsStore::getHandle()->ssl_cant_verify_action == 2 &&
            !Ask(Tr("The status of the server certificate could not be determined.") + "\n\n" +
                 Tr("server certificate:\n") + wxString::FromUTF8(subject) + "\n\n" +
                 Tr("Do you want to continue?")))
            return false;
    }
    // Any single exact or wildcard match among the DNS alternative names and this subject entry is
    // enough.
    std::vector<std::string> names = certificate->GetSubjectAltNameDNS();
    names.push_back(certificate->GetSubjectEntry(13));
    bool matched = false;
    for (const std::string& name : names) {
        log->Debug("DomainCheck: " + name + " == " + host);
        if (CertificateNameIs(name, host)) {
            matched = true;
        } else if (name.rfind("*.", 0) == 0 && WildcardMatch(name, host)) {
            log->Debug("wildcardmatch");
            matched = true;
        }
    }
    if (matched) {
        // True only when the status was valid, not when the user accepted an unknown status.
        if (validAndHostMatched != nullptr)
            *validAndHostMatched = status == Quillon::CERT_VALID;
        return true;
    }
    // With no match, setting 1 accepts silently, setting 2 asks and accepts on Yes, and any other
    // setting, or No, shows the refusal and returns false.
    const int action = SettingsStore::getHandle()->ssl_domain_action;
    if (action == 1)
        return true;
    if (action == 2 &&
        Ask(Tr("The name in the server certificate does not match the domain name of the website.") + "\n\n" +
            Tr("domain name") + ": " + wxString::FromUTF8(host) + "\n" + Tr("server certificate") + ":\n" +
            wxString::FromUTF8(subject) + "\n\n" + Tr("Continue this action?")))
        return true;
    Refuse(Tr("The server certificate does not match the domain name of the website, therefore data cannot be "
              "transmitted!"));
    return false;
}
