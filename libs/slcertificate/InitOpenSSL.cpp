#include "libs/slcertificate/InitOpenSSL.h"

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

bool InitOpenSSL()
{
    static std::once_flag once;
    static bool legacyLoaded = false;
    std::call_once(once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
        // Loading any provider explicitly switches off the implicit default
        // one, so both are loaded. They stay loaded until the process ends.
        OSSL_PROVIDER* defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER* legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
        legacyLoaded = defaultProvider != nullptr && legacyProvider != nullptr;
        if (!legacyProvider)
            ERR_clear_error();
    });
    return legacyLoaded;
}
