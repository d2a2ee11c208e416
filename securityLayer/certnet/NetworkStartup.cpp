/*
 * Wires the network code into start-up and exit. StartNetwork initialises libcurl once per
 * process, creates the server-certificate session cache and installs the download callbacks.
 * RegisterNetworkSubsystem hands the engine lambdas that reach the same cache and the per-request
 * transfer clock. StopNetwork removes the download helper and destroys the cache.
 */
#include "securityLayer/certnet/NetworkStartup.h"

#include <mutex>

#include <curl/curl.h>

#include "libs/logging/LibLogging.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/BkuConfig.h"
#include "securityLayer/certnet/CurlTransfer.h"
#include "securityLayer/certnet/DataUrlDelivery.h"
#include "securityLayer/certnet/DomainCheck.h"
#include "securityLayer/certnet/HTTPClient.h"
#include "securityLayer/certnet/NetworkHooks.h"
#include "securityLayer/slcore/SchemaCache.h"
#include "securityLayer/slcore/SecurityLayerProcessor.h"
#include "libs/common/HttpHelpers.h"

void InstallDownloadHelper()
{
    // The engine's downloads (stylesheets): a plain GET with the network
    // settings; only a 2xx answer counts as a download.
    SetDownloadFunction([](const std::string& url, std::string& body) {
        HTTPClient client;
        client.settings = SettingsStore::getHandle();
        client.SetUrl(url);
        std::string header;
        std::string content;
        if (!client.GetString(header, content))
            return false;
        // The status reader takes the head as one line.
        for (char& c : header)
            if (c == '\r' || c == '\n')
                c = ' ';
        const int status = GetHttpStatusCode(header);
        if (status < 200 || status > 299)
            return false;
        body = std::move(content);
        return true;
    });
}

void StartNetwork()
{
    // call_once keeps curl_global_init to a single run, however often StartNetwork is called.
    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // Called for its side effect: it creates the cache before any request uses it.
    SessionCache::getHandle();
    InstallNetworkHooks();
}

void RegisterNetworkSubsystem()
{
    NetworkSteps steps;
    // The lambdas look the cache up on each call, so they use whatever cache exists when they run,
    // not one fixed at registration.
    steps.startServerCertificateSession = [] { SessionCache::getHandle()->StartSession(); };
    steps.endServerCertificateSession = [] { SessionCache::getHandle()->EndSession(); };
    // All the outgoing transfers of a request together take no longer than
    // one transfer may (CurlTransfer.h).
    steps.startRequestTransfers = [] { StartRequestTransfers(TransferDeadlineMs(*SettingsStore::getHandle())); };
    steps.endRequestTransfers = EndRequestTransfers;
    steps.deliverToDataUrl = ThreadDoDataUrl;
    steps.checkServerCertificate = CheckServerCertificate;
    RegisterNetworkSteps(std::move(steps));
}

// When no certificate can be loaded, the result returns as default-constructed. Otherwise the
// certificate is cached for host and wrapped before the fetched X509 is freed. DomainCheck then
// sets domainCheckPassed and, through its pointer, validAndHostMatched.
ServerCertificateResult CheckServerCertificate(const std::string& url, const std::string& host)
{
    ServerCertificateResult result;
    X509* fetched = LoadServerCertificate(url, host);
    if (fetched == nullptr)
        return result;
    SessionCache::getHandle()->AddCertificate(host, fetched);
    result.certificate = Quillon::slCertificate(fetched);
    X509_free(fetched);
    result.hasCertificate = !result.certificate.IsEmpty();
    result.domainCheckPassed = DomainCheck(host, &result.certificate, &result.validAndHostMatched);
    return result;
}

void StopNetwork()
{
    Logger* logger = Logger::getHandle();
    // Passing nullptr removes the lambda installed by InstallDownloadHelper before the cache it
    // might rely on is destroyed.
    SetDownloadFunction(nullptr);
    logger->Debug("released download helper");
    SessionCache::Destroy();
    logger->Debug("released SessionCache");
}
