/*
 * Runs the background update check. CheckForUpdates reads update.ini from the update server and
 * compares its versions. RunUpdateCheck shows the update dialog or fetches the rules file
 * according to those flags. UpdateBkuConfig stores the new BkuConfig.xml and adds its CA
 * certificates to the user store directory and the certificate store. Each download first
 * establishes trust with TrustUpdateServer and then pins the returned certificate on the client.
 */
#include "securityLayer/certnet/UpdateCheck.h"

#include <wx/string.h>

#include "libs/common/Version.h"
#include "libs/workbudget/WorkBudget.h"
#include "libs/logging/LibLogging.h"
#include "libs/slcertificatestore/slCertificateStore.h"
#include "libs/slcertificatestore/slcertverify.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/BkuConfig.h"
#include "securityLayer/certnet/CurlTransfer.h"
#include "securityLayer/certnet/HTTPClient.h"
#include "securityLayer/certnet/UpdateDialog.h"

using Quillon::slCertificate;

bool ResponseStatusIs200(const std::string& header)
{
    const size_t space = header.find(' ');
    return header.compare(0, 5, "HTTP/") == 0 && space != std::string::npos &&
           header.compare(space + 1, 3, "200") == 0 &&
           (header.size() == space + 4 || header[space + 4] == ' ' || header[space + 4] == '\r');
}

bool CheckForUpdates(bool& newProgram, bool& newConfiguration)
{
    // Both flags are cleared first, so every false return leaves them false.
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
    const std::unique_ptr<wxFileConfig> ini = ReadUpdateIni(body);
    wxString version;
    if (!ini->Read("prog_vers", &version))
        return false;
    if (UpdateIniConfigVersion(*ini) > BkuConfig::getHandle()->Version)
        newConfiguration = true;
    const std::string offered = version.utf8_string();
    // CompareVersion returning 1 is read as "first is newer". The offer must beat both the
    // installed and the skipped version: offered 2.1 with installed 2.0 but skipped 2.1 gives no
    // offer.
    if (CompareVersion(offered, settings->Version) == 1 && CompareVersion(offered, settings->SkippedVersion) == 1)
        newProgram = true;
    return true;
}

bool UpdateBkuConfig()
{
    Logger* log = Logger::getHandle();
    BkuConfig* config = BkuConfig::getHandle();
    // The guard empties config->certificates on every return, early failures included, so the list
    // filled by Save does not outlive this call.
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
    // A non-200 answer, such as an error page, is never saved over the rules file.
    if (!ResponseStatusIs200(header)) {
        log->Message("BkuConfig.xml not stored: the server did not answer 200");
        return false;
    }
    if (!config->Save(body, Paths::getHandle()->GetBkuConfigFile())) {
        log->Message("Bku Config konnte nicht geparsed werden");
        return false;
    }
    // Iterates a copy of the list. A certificate that fails to load, save or enter the store is
    // logged and skipped, and the function still returns true.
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
    // The check is the program's own work, once per run: its timer event may
    // be handled while a request waits for the user, and neither that
    // request's clocks for transfers nor its work budget may stop it.
    const OutsideRequestTransfers ownTransfers;
    const WorkBudget::OutsideRequest ownWork;
    bool newProgram = false;
    bool newConfiguration = false;
    if (!CheckForUpdates(newProgram, newConfiguration))
        return;
    SettingsStore* settings = SettingsStore::getHandle();
    // The dialog is shown only when a newer program was found and both settings allow updates.
    // CheckNow repeats the fetch and must confirm the offer before the result view appears.
    if (newProgram && settings->allowUpdate && settings->autoUpdate) {
        // Its handlers end the modal loop; it is destroyed here afterwards.
        UpdateInfoDialog* dialog = new UpdateInfoDialog(nullptr);
        if (dialog->CheckNow()) {
            dialog->SetState(UpdateInfoDialog::STATE_RESULT);
            dialog->ShowModal();
        }
        dialog->Destroy();
    }
    // The rules download runs whether or not the dialog was shown.
    if (newConfiguration) {
        Logger::getHandle()->Message("New BkuConfig Version available");
        UpdateBkuConfig();
    }
}
