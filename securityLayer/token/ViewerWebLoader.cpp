#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "securityLayer/token/ViewerWebModule.h"

namespace secureviewer {

namespace {

struct LoadedModule {
    std::string path;
    CreateWebViewFunction create = nullptr;
};

// Touched on the GUI thread only, like the viewers.
LoadedModule& Loaded()
{
    static LoadedModule loaded;
    return loaded;
}

std::string& PathForTesting()
{
    static std::string path;
    return path;
}

}  // namespace

std::string WebModulePath()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !program.is_absolute())
        return {};
    return (program.parent_path() / kWebModuleFolder / kWebModuleName).lexically_normal().string();
}

CreateWebViewFunction LoadWebModule(std::string& error)
{
    const std::string path = PathForTesting().empty() ? WebModulePath() : PathForTesting();
    LoadedModule& loaded = Loaded();
    if (loaded.create && loaded.path == path)
        return loaded.create;
    if (path.empty() || !std::filesystem::path(path).is_absolute()) {
        error = "the program's folder is unknown";
        return nullptr;
    }
    // Only ever this absolute path: no search through the library path.
    // The module stays loaded for the life of the process (the engine it
    // brings cannot be unloaded safely).
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        error = why ? why : "cannot load " + path;
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(handle, kCreateWebViewSymbol);
    if (!symbol) {
        const char* why = dlerror();
        error = why ? why : path + " has no " + kCreateWebViewSymbol;
        return nullptr;
    }
    loaded.path = path;
    loaded.create = reinterpret_cast<CreateWebViewFunction>(symbol);
    return loaded.create;
}

void SetWebModulePathForTesting(const std::string& path)
{
    PathForTesting() = path;
}

}  // namespace secureviewer
