#include "securityLayer/certnet/NetworkStartup.h"

#include <mutex>

#include <curl/curl.h>

#include "securityLayer/app/Paths.h"
#include "securityLayer/certnet/BkuConfig.h"
#include "securityLayer/certnet/DomainCheck.h"
#include "securityLayer/certnet/NetworkHooks.h"

void StartNetwork()
{
    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    BkuConfig::getHandle()->Load(Paths::getHandle()->GetBkuConfigFile());
    SessionCache::getHandle();
    InstallNetworkHooks();
}

void StopNetwork()
{
    SessionCache::Destroy();
    BkuConfig::Destroy();
}
