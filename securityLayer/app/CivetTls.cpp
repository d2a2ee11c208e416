#include "securityLayer/app/CivetTls.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <civetweb.h>

#include "libs/logging/LibLogging.h"
#include "platform/DynamicLibrary.h"
#include "platform/FileIo.h"
#include "platform/KnownFolders.h"
#include "securityLayer/app/TlsHeadGate.h"
#include "tools/sslshim/sslshim.h"

namespace {

const char* const SHIM_NAME = "libtessera_sslshim.so";
// The CivetWeb whose order of TLS calls the shim's hand-over rests on: a
// new TLS object for the accepted socket, SSL_set_fd, SSL_accept, then reads
// and writes (tests/app/server/TlsTest.cpp checks that order).
const char* const HANDOVER_CIVETWEB = "1.15";
// Whether the shim serves the connections the HTTPS server's head gate
// hands over.
std::atomic<bool> handOver{false};

}  // namespace

bool CivetVersionTakesHandOver(const std::string& version)
{
    return version == HANDOVER_CIVETWEB;
}

std::string FindSslShim(const std::string& installDir)
{
    if (const char* env = std::getenv("TESSERA_SSLSHIM"); env && *env) return env;
    if (!installDir.empty()) {
        std::string p = installDir + "/lib/" + SHIM_NAME;
        if (platform::IsRegularFile(p)) return p;
    }
    std::string folder = platform::ProgramDir();
    if (!folder.empty()) {
        std::string p = folder + "/../lib/" + SHIM_NAME;
        if (platform::IsRegularFile(p)) return p;
    }
    return std::string();
}

bool InitCivetTls(const std::string& installDir)
{
    static std::once_flag once;
    static bool tlsReady = false;
    std::call_once(once, [&installDir] {
        std::string shim = FindSslShim(installDir);
        if (shim.empty()) {
            Logger::getHandle()->Error("TLS shim " + std::string(SHIM_NAME) + " not found");
        } else {
            // Global scope: CivetWeb's own load of "libssl.so" finds the shim.
            platform::DynamicLibrary library;
            if (library.Load(shim, platform::DynamicLibrary::Scope::Global)) {
                const auto setClaim = library.FunctionPointer<void (*)(tessera_tls_claim)>("tessera_sslshim_set_claim");
                const std::string version = mg_version() != nullptr ? mg_version() : "";
                if (!CivetVersionTakesHandOver(version)) {
                    Logger::getHandle()->Error("CivetWeb " + version + " is installed; the TLS hand-over is made for " +
                                               HANDOVER_CIVETWEB + " and its order of calls: HTTPS is refused");
                } else if (setClaim != nullptr) {
                    setClaim(&TlsHeadGate::Claim);
                    handOver = true;
                } else {
                    Logger::getHandle()->Error("TLS shim " + shim + " cannot take over handshakes");
                }
                library.KeepLoaded();  // CivetWeb uses it until the process ends
            } else
                Logger::getHandle()->Error("cannot load TLS shim " + shim + ": " + library.Error());
        }
        unsigned features = mg_init_library(MG_FEATURES_TLS);
        tlsReady = (features & MG_FEATURES_TLS) != 0;
        if (!tlsReady) Logger::getHandle()->Error("CivetWeb offers no TLS");
    });
    return tlsReady;
}

bool CivetTlsTakesHandshakes()
{
    return handOver.load();
}
