#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "platform/DynamicLibrary.h"
#include "securityLayer/token/viewer/ViewerModules.h"
#include "securityLayer/token/viewer/ViewerWebModule.h"

namespace secureviewer {

namespace {

// Symbols already found, by module path and symbol name. Touched on the GUI
// thread only, like the viewers.
std::map<std::pair<std::string, std::string>, void*>& Loaded()
{
    static std::map<std::pair<std::string, std::string>, void*> loaded;
    return loaded;
}

std::string& PathForTesting()
{
    static std::string path;
    return path;
}

unsigned& MemoryLimitForTesting()
{
    static unsigned mib = 0;
    return mib;
}

}  // namespace

std::string ViewerModulePath(const std::string& name)
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !program.is_absolute())
        return {};
    return (program.parent_path() / kViewerModuleFolder / name).lexically_normal().string();
}

void* LoadViewerModuleSymbol(const std::string& path, const char* symbol, std::string& error)
{
    auto& loaded = Loaded();
    const auto key = std::make_pair(path, std::string(symbol));
    if (auto found = loaded.find(key); found != loaded.end())
        return found->second;
    if (path.empty() || !std::filesystem::path(path).is_absolute()) {
        error = "the program's folder is unknown";
        return nullptr;
    }
    // Only ever this absolute path: no search through the library path.
    // The module stays loaded for the life of the process (the libraries it
    // brings cannot be unloaded safely).
    platform::DynamicLibrary library;
    if (!library.Load(path)) {
        error = library.Error().empty() ? "cannot load " + path : library.Error();
        return nullptr;
    }
    void* found = library.Symbol(symbol);
    if (!found) {
        error = path + " has no " + symbol;
        return nullptr;
    }
    library.KeepLoaded();
    loaded.emplace(key, found);
    return found;
}

std::string WebModulePath()
{
    return ViewerModulePath(kWebModuleName);
}

CreateWebViewFunction LoadWebModule(std::string& error)
{
    const std::string path = PathForTesting().empty() ? WebModulePath() : PathForTesting();
    return reinterpret_cast<CreateWebViewFunction>(LoadViewerModuleSymbol(path, kCreateWebViewSymbol, error));
}

void SetWebModulePathForTesting(const std::string& path)
{
    PathForTesting() = path;
}

unsigned WebProcessMemoryLimitMiB()
{
    return MemoryLimitForTesting() ? MemoryLimitForTesting() : kWebProcessMemoryLimitMiB;
}

void SetWebProcessMemoryLimitForTesting(unsigned mib)
{
    MemoryLimitForTesting() = mib;
}

}  // namespace secureviewer
