#include "securityLayer/certnet/UpdateCheck.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <wx/string.h>

#include "libs/common/StringHelpers.h"
#include "libs/common/Version.h"
#include "libs/logging/LibLogging.h"
#include "libs/slcertificatestore/slCertificateStore.h"
#include "libs/slcertificatestore/slcertverify.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/BkuConfig.h"
#include "securityLayer/certnet/DomainCheck.h"
#include "securityLayer/certnet/HTTPClient.h"
#include "securityLayer/certnet/UpdateDialog.h"

#ifndef TESSERA_UPDATE_HOST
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
        for (size_t i = 1; i < chain.size(); ++i) {
            const unsigned char* p = chain[i].data();
            if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(chain[i].size())))
                if (!sk_X509_push(intermediates, x))
                    X509_free(x);
        }
        if (X509_STORE_CTX_init(context, store, certificate.GetX509(), intermediates) == 1) {
            X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
            const int ok = X509_verify_cert(context);
            const int error = X509_STORE_CTX_get_error(context);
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
    bool matches = false;
    for (const std::string& name : names)
        if (CertificateNameIs(name, UpdateHost))
            matches = true;
    if (!matches) {
        log->Message(std::string("Serverzertifikat des Updateservers passt nicht zu ") + UpdateHost + "!");
        return false;
    }
    step(30);
    trusted = certificate;
    return true;
}

bool ResponseStatusIs200(const std::string& header)
{
    const size_t space = header.find(' ');
    return header.compare(0, 5, "HTTP/") == 0 && space != std::string::npos &&
           header.compare(space + 1, 3, "200") == 0 &&
           (header.size() == space + 4 || header[space + 4] == ' ' || header[space + 4] == '\r');
}

namespace {

std::string TrimBlanks(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

bool ReadUpdateIni(const std::string& body, UpdateIniValues& values)
{
    values.clear();
    // The text must be UTF-8 (the toolkit's decoder gives nothing otherwise).
    if (body.empty() || wxString::FromUTF8(body.data(), body.size()).empty())
        return false;
    bool inGroup = false;
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = body.size();
        const std::string line = TrimBlanks(body.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            inGroup = close != std::string::npos && line.substr(1, close - 1) == kUpdateIniGroup;
            continue;
        }
        const size_t equals = line.find('=');
        if (!inGroup || equals == std::string::npos)
            continue;
        const std::string key = TrimBlanks(line.substr(0, equals));
        if (!key.empty())
            values.emplace(key, TrimBlanks(line.substr(equals + 1)));
    }
    return true;
}

namespace {

// "bku_config_version" as a decimal integer; -1 when missing or not a number.
long ConfigVersionOf(const UpdateIniValues& ini)
{
    const auto it = ini.find("bku_config_version");
    if (it == ini.end())
        return -1;
    long value = -1;
    return wxString::FromUTF8(it->second).ToLong(&value) ? value : -1;
}

}  // namespace

bool CheckForUpdates(bool& newProgram, bool& newConfiguration)
{
    newProgram = false;
    newConfiguration = false;
    SettingsStore* settings = SettingsStore::getHandle();
    HTTPClient client;
    client.settings = settings;
    client.SetUrl(UpdateInfoUrl());
    slCertificate trusted;
    if (!TrustUpdateServer(client, trusted, false, false))
        return false;
    client.pinnedCertificate = trusted.GetX509();
    std::string header;
    std::string body;
    if (!client.GetString(header, body))
        return false;
    UpdateIniValues ini;
    if (!ReadUpdateIni(body, ini) || ini.count("prog_vers") == 0)
        return false;
    const long configVersion = ConfigVersionOf(ini);
    if (configVersion > BkuConfig::getHandle()->Version)
        newConfiguration = true;
    const std::string& offered = ini["prog_vers"];
    if (CompareVersion(offered, settings->Version) == 1 && CompareVersion(offered, settings->SkippedVersion) == 1)
        newProgram = true;
    return true;
}

bool UpdateBkuConfig()
{
    Logger* log = Logger::getHandle();
    BkuConfig* config = BkuConfig::getHandle();
    struct EmptyList {
        BkuConfig* config;
        ~EmptyList() { config->certificates.clear(); }
    } emptyAtEnd{config};

    HTTPClient client;
    client.settings = SettingsStore::getHandle();
    client.SetUrl(UpdateConfigUrl());
    slCertificate trusted;
    if (!TrustUpdateServer(client, trusted, true, true))
        return false;
    client.pinnedCertificate = trusted.GetX509();
    std::string header;
    std::string body;
    if (!client.GetString(header, body))
        return false;
    if (!ResponseStatusIs200(header)) {
        log->Message("BkuConfig.xml not stored: the server did not answer 200");
        return false;
    }
    if (!config->Save(body, Paths::getHandle()->GetBkuConfigFile())) {
        log->Message("Bku Config konnte nicht geparsed werden");
        return false;
    }
    const std::vector<std::string> certificates = config->certificates;
    for (const std::string& text : certificates) {
        slCertificate certificate;
        if (!certificate.LoadBase64(text)) {
            log->Error("invalid certificate in bku config");
            continue;
        }
        std::string path;
        if (!Quillon::SaveCaCertificate(path, certificate, Paths::getHandle()->GetUserCertStoreDir())) {
            log->Error("cannot save certificate to ca cert directory");
            continue;
        }
        if (Quillon::slCertificateStore::getHandle()->AddCertificate(certificate))
            log->Message("success adding certificate to certstore (bkuconfig)");
        else
            log->Error("error adding certificate to certstore (bkuconfig)");
    }
    return true;
}

void RunUpdateCheck()
{
    bool newProgram = false;
    bool newConfiguration = false;
    if (!CheckForUpdates(newProgram, newConfiguration))
        return;
    SettingsStore* settings = SettingsStore::getHandle();
    if (newProgram && settings->allowUpdate && settings->autoUpdate) {
        // Its handlers end the modal loop; it is destroyed here afterwards.
        UpdateInfoDialog* dialog = new UpdateInfoDialog(nullptr);
        if (dialog->CheckNow()) {
            dialog->SetState(UpdateInfoDialog::STATE_RESULT);
            dialog->ShowModal();
        }
        dialog->Destroy();
    }
    if (newConfiguration) {
        Logger::getHandle()->Message("New BkuConfig Version available");
        UpdateBkuConfig();
    }
}
