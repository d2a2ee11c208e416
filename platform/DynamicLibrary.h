// Loading a shared library by absolute path, looking up its symbols and
// unloading it again.
//
//   platform::DynamicLibrary lib;
//   if (!lib.Load("/opt/x/lib/libx.so")) log(lib.Error());
//   auto fn = lib.FunctionPointer<int (*)(int)>("x_call");
//
// Only absolute paths are loaded: a bare name would be looked up along the
// library search path. All symbols are bound at load time, so a library with
// unresolved symbols fails to load instead of failing at a later call. The
// object owns its handle: it unloads the library when destroyed, unless
// KeepLoaded() was called. Not thread-safe; callers serialise use of one object.
#pragma once

#include <string>

namespace platform {

class DynamicLibrary {
public:
    // Local: the library's symbols serve only lookups through this object.
    // Global: they also serve libraries loaded later (by anyone).
    enum class Scope { Local, Global };

    DynamicLibrary() = default;
    ~DynamicLibrary();
    DynamicLibrary(DynamicLibrary&& other) noexcept;
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Unloads what this object held, then loads the library at path. False
    // (and Error() says why) when path is empty or relative or the library
    // cannot be loaded.
    bool Load(const std::string& path, Scope scope = Scope::Local);
    bool IsLoaded() const { return handle_ != nullptr; }

    // The address of a symbol; null when nothing is loaded or the library
    // has no such symbol.
    void* Symbol(const char* name) const;
    template <class Function>
    Function FunctionPointer(const char* name) const
    {
        return reinterpret_cast<Function>(Symbol(name));
    }

    // Unloads the library (nothing happens when none is loaded).
    void Unload();
    // Leaves the library loaded for the rest of the process and forgets it.
    void KeepLoaded() { handle_ = nullptr; }

    // Why the last Load failed ("" after a successful one).
    const std::string& Error() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace platform
