#include "securityLayer/base/FileHelpers.h"

#include "platform/FileIo.h"
#include "securityLayer/base/Paths.h"
#include "libs/common/StringHelpers.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

std::string JoinPath(std::string a, std::string b)
{
    std::string out = a;
    if (!out.empty() && out.back() != '/')
        out += '/';
    if (!b.empty())
        out += b[0] == '/' ? b.substr(1) : b;
    return out;
}

std::string JoinPathParts(const std::string* parts, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out = i == 0 ? parts[0] : JoinPath(out, parts[i]);
    return out;
}

std::string JoinPathParts(const std::vector<std::string>& parts)
{
    return JoinPathParts(parts.data(), parts.size());
}

bool FileExists(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool RemoveFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0;
}

std::string ReadFileToString(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return "";
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

bool CopyFileBytes(const std::string& source, const std::string& target)
{
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(in);
        return false;
    }
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        return false;
    }
    // Copies to the end of the source; a read error stops the copy, and the
    // partial target is removed instead of being reported as a copy.
    bool ok = true;
    char block[1024];
    for (;;) {
        ssize_t n = ::read(in, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "WARNING: error during copy from %s\n", source.c_str());
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!platform::WriteAll(out, block, static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0)
        ok = false;
    if (!ok)
        ::unlink(target.c_str());
    return ok;
}

namespace {

// Appends folder/name for every entry of the folder that keep accepts; false
// when the folder cannot be read.
template <class Keep>
bool ListEntries(const std::string& folder, std::vector<std::string>& out, Keep keep)
{
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec)
        return false;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (keep(entry, name))
            out.push_back(JoinPath(folder, name));
    }
    return true;
}

} // namespace

bool ListFiles(const std::string& folder, std::vector<std::string>& out)
{
    return ListEntries(folder, out, [](const std::filesystem::directory_entry& entry, const std::string&) {
        std::error_code e;
        return !entry.is_directory(e);
    });
}

bool ListSubdirectories(const std::string& folder, std::vector<std::string>& out)
{
    return ListEntries(folder, out, [](const std::filesystem::directory_entry& entry, const std::string& name) {
        std::error_code e;
        return !name.empty() && name[0] != '.' && !entry.is_symlink(e) && entry.is_directory(e);
    });
}

std::string MakeTempFilePath(std::string extension)
{
    if (extension.empty())
        extension = ".bin";
    else if (extension[0] != '.')
        extension = "." + extension;
    const std::string dir = Paths::getHandle()->TempDir;
    if (dir.empty())
        return "";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string path = JoinPath(dir, RandomToken() + extension);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST)
            return "";
    }
    return "";
}
