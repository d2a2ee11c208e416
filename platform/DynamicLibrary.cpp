/*
 * Wraps a dlopen handle that one object owns: Load replaces whatever was held, a move hands the
 * handle over and leaves the source empty, and destruction or Unload closes it.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

#include <utility>

namespace platform {

DynamicLibrary::~DynamicLibrary()
{
    Unload();
}

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_))
{
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept
{
    if (this != &other) {
        Unload();
        handle_ = std::exchange(other.handle_, nullptr);
        error_ = std::move(other.error_);
    }
    return *this;
}

bool DynamicLibrary::Load(const std::string& path, Scope scope)
{
    Unload();
    error_.clear();
    if (path.empty() || path[0] != '/') {
        error_ = "not an absolute path: \"" + path + "\"";
        return false;
    }
    // RTLD_NOW resolves every symbol during dlopen, so a missing dependency shows up here rather
    // than at a later call.
    const int flags = RTLD_NOW | (scope == Scope::Global ? RTLD_GLOBAL : RTLD_LOCAL);
    handle_ = ::dlopen(path.c_str(), flags);
    if (handle_ == nullptr) {
        // dlerror is read right after the failure because a later dl call would replace its text.
        const char* why = ::dlerror();
        error_ = why ? why : "cannot load " + path;
        return false;
    }
    return true;
}

void* DynamicLibrary::Symbol(const char* name) const
{
    if (handle_ == nullptr || name == nullptr)
        return nullptr;
    return ::dlsym(handle_, name);
}

void DynamicLibrary::Unload()
{
    if (handle_ != nullptr) {
        ::dlclose(handle_);
        handle_ = nullptr;
    }
}

}  // namespace platform
