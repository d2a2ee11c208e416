/*
 * Decides whether the update server can be trusted and reads its update.ini. TrustUpdateServer
 * gets the server certificate from the HTTP client and checks it with Quillon::VerifyCertificate.
 * When the caller allows it and the certificate is not revoked, it retries the check with
 * VerifyCertificateMicrosoft against OpenSSL's default trust paths. It then requires one of the
 * certificate's names to match UpdateHost before handing the certificate back for pinning.
 * ReadUpdateIni parses the body quietly into a wxFileConfig set to kUpdateIniGroup, and
 * UpdateIniConfigVersion reads the config version from it.
 */
#include "securityLayer/certnet/UpdateServer.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <wx/debug.h>
#include <wx/log.h>
#include <wx/sstream.h>
#include <wx/string.h>

#include "libs/logging/LibLogging.h"
#include "libs/slcertificatestore/slcertverify.h"
#include "securityLayer/certnet/DomainCheck.h"
#include "securityLayer/certnet/HTTPClient.h"

#ifndef TESSERA_UPDATE_HOST
// Used only when the build does not define TESSERA_UPDATE_HOST.
#define TESSERA_UPDATE_HOST "update.quillon.example"
#endif

using Quillon::CERT_NO_CHAIN;
using Quillon::CERT_EXPIRED;
using Quillon::CERT_REVOKED;
using Quillon::CERT_UNDETERMINED;
using Quillon::CERT_VALID;
using Quillon::slCertificate;

const char* const UpdateHost = TESSERA_UPDATE_HOST;

std::string UpdateInfoUrl() { return std::string("https://") + UpdateHost + "/downloads/securitylayer/update.ini"; }
std::string UpdateConfigUrl()
{
    return std::string("https://") + UpdateHost + "/downloads/securitylayer/BkuConfig.xml";
}

namespace {

// Logs the line and yields false, so a failing check can log and return in one statement.
bool Stop(const char* line)
{
    Logger::getHandle()->Message(line);
    return false;
}

}  // namespace

int VerifyCertificateMicrosoft(const slCertificate& certificate, const std::vector<std::vector<unsigned char>>& chain)
{
    Logger* log = Logger::getHandle();
    log->Message("VerifyCertificateMicrosoft");
    if (certificate.IsEmpty())
        return CERT_UNDETERMINED;
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* intermediates = sk_X509_new_null();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    int status = CERT_UNDETERMINED;
    if (store != nullptr && intermediates != nullptr && context != nullptr &&
        X509_STORE_set_default_paths(store) == 1) {
        // Entry 0 is skipped because it is expected to be the certificate itself, which goes in
        // separately; the rest become untrusted intermediates.
        for (size_t i = 1; i < chain.size(); ++i) {
            const unsigned char* p = chain[i].data();
            // Entries that do not decode are dropped without notice; if a push fails, the
            // certificate is freed here because the stack never took it.
            if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())))
                if (!sk_X509_push(intermediates, x))
                    X509_free(x);
        }
        if (X509_STORE_CTX_init(context, store, certificate.GetX509(), intermediates) == 1) {
            X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
            const int ok = X509_verify_cert(context);
            const int error = X509_STORE_CTX_get_error(context);
            // Any error not named in these branches leaves the status at CERT_UNDETERMINED.
            if (ok == 1 && error == X509_V_OK) {
                status = CERT_VALID;
                log->Message("VerifyCertificateMicrosoft success");
            } else if (error == X509_V_ERR_CERT_HAS_EXPIRED) {
                status = CERT_EXPIRED;
            } else if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
                       error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                       error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
                       error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) {
                log->Error("error building certificate chain");
                status = CERT_NO_CHAIN;
            }
        }
    }
    // The context is freed before the store and stack it refers to, and ERR_clear_error leaves no
    // OpenSSL errors queued for later calls.
    X509_STORE_CTX_free(context);
    sk_X509_pop_free(intermediates, X509_free);
    X509_STORE_free(store);
    ERR_clear_error();
    return status;
}

bool TrustUpdateServer(HTTPClient& client, slCertificate& trusted, bool withSystemFallback, bool logVerify,
                       const std::function<void(int)>& progress)
{
    Logger* log = Logger::getHandle();
    auto step = [&](int value) {
        if (progress)
            progress(value);
    };
    // Cleared first, so every false return leaves trusted empty.
    trusted.Clear();
    X509* received = client.GetServerCertificate();
    if (received == nullptr)
        return Stop("Serverzertifikat des Updateservers konnte nicht geladen werden!");
    step(15);
    slCertificate certificate(received);
    X509_free(received);
    step(20);
    if (logVerify) {
        log->Message("Verify Certificate");
        log->Debug(certificate.ToBase64());
    }
    const int status = Quillon::VerifyCertificate(&certificate);
    if (status != CERT_VALID) {
        // The system store has no revocation data: a revoked certificate
        // gets no second opinion there.
        const bool rescued = withSystemFallback && status != CERT_REVOKED &&
                             VerifyCertificateMicrosoft(certificate, client.serverChain) == CERT_VALID;
        if (!rescued) {
            log->Message("Serverzertifikat des Updateservers konnte nicht verifiziert werden!");
            log->Debug(certificate.ToBase64());
            return false;
        }
    }
    step(25);
    std::vector<std::string> names = certificate.GetSubjectAltNameDNS();
    names.push_back(certificate.GetSubjectEntry(13));
    // It is enough for any one name to match UpdateHost.
    bool matches = false;
    for (const std::string& name : names)
        if (CertificateNameIs(name, UpdateHost))
            matches = true;
    if (!matches) {
        log->Message(std::string("Serverzertifikat des Updateservers passt nicht zu ") + UpdateHost + "!");
        return false;
    }
    step(30);
    // Assigned only after verification and the name check have both passed.
    trusted = certificate;
    return true;
}

std::unique_ptr<wxFileConfig> ReadUpdateIni(const std::string& body)
{
    // Every line ends in CR LF, as the file is written on the server.
    wxString text = wxString::FromUTF8(body.data(), body.size());
    // Collapsing CR LF first keeps existing pairs from doubling; for example, "a\r\nb\n" becomes
    // "a\nb\n" and then "a\r\nb\r\n".
    text.Replace("\r\n", "\n");
    text.Replace("\n", "\r\n");
    // A hostile file gets no message box out of the reader: neither from its
    // complaints about malformed lines nor from the assertions some of them
    // trip (a group given twice).
    wxLogNull quiet;
    struct QuietAssertions {
        // The previous handler comes back when this object leaves scope, after the wxFileConfig
        // constructor has finished parsing.
        wxAssertHandler_t previous = wxSetAssertHandler(nullptr);
        ~QuietAssertions() { wxSetAssertHandler(previous); }
    } quietAssertions;
    wxStringInputStream stream(text);
    auto ini = std::make_unique<wxFileConfig>(stream, wxConvUTF8);
    ini->SetExpandEnvVars(false);
    // Selecting the group lets later reads use bare key names such as bku_config_version.
    ini->SetPath(wxString("/") + kUpdateIniGroup);
    return ini;
}

long UpdateIniConfigVersion(const wxFileConfig& ini)
{
    wxString text;
    long value = -1;
    // For example, "12" gives 12, while "12a" or a missing key gives -1, as does a stored -1.
    if (!ini.Read("bku_config_version", &text) || !text.ToLong(&value))
        return -1;
    return value;
}
