#include "securityLayer/app/CivetTls.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include <civetweb.h>

#include "libs/logging/LibLogging.h"

namespace {

const char* const SHIM_NAME = "libtessera_sslshim.so";

bool IsFile(const std::string& path)
{
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ProgramFolder()
{
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return std::string();
    std::string exe(buf.data(), static_cast<size_t>(n));
    size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace

std::string FindSslShim(const std::string& installDir)
{
    if (const char* env = std::getenv("TESSERA_SSLSHIM"); env && *env) return env;
    if (!installDir.empty()) {
        std::string p = installDir + "/lib/" + SHIM_NAME;
        if (IsFile(p)) return p;
    }
    std::string folder = ProgramFolder();
    if (!folder.empty()) {
        std::string p = folder + "/../lib/" + SHIM_NAME;
        if (IsFile(p)) return p;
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
        } else if (!dlopen(shim.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
            const char* why = dlerror();
            Logger::getHandle()->Error("cannot load TLS shim " + shim + ": " + (why ? why : ""));
        }
        unsigned features = mg_init_library(MG_FEATURES_TLS);
        tlsReady = (features & MG_FEATURES_TLS) != 0;
        if (!tlsReady) Logger::getHandle()->Error("CivetWeb offers no TLS");
    });
    return tlsReady;
}
