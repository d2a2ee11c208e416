/*
 * Implements the path and file helpers with plain string work for joining, calls into the platform
 * file layer for existence, removal, reading and copying, and std::filesystem for listing. Both
 * listing functions share one template, ListEntries, and differ only in the filter lambda that
 * decides which entries to keep. No function keeps state between calls.
 */
#include "securityLayer/base/FileHelpers.h"

#include "platform/FileIo.h"
#include "libs/common/StringHelpers.h"

#include <cstdio>
#include <filesystem>

// Only one leading "/" of b is dropped: JoinPath("a", "/b") and JoinPath("a/", "b") both give
// "a/b", but JoinPath("a", "//b") gives "a//b".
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
    return platform::CanOpenForReading(path);
}

bool RemoveFile(const std::string& path)
{
    return platform::RemoveFile(path);
}

std::string ReadFileToString(const std::string& path)
{
    std::string out;
    platform::ReadWholeFile(path, out);
    return out;
}

bool CopyFileBytes(const std::string& source, const std::string& target)
{
    const platform::CopyResult result = platform::CopyFileContents(source, target);
    // Only a failed read is logged; the other failures return false without a message.
    if (result == platform::CopyResult::ReadFailed)
        std::fprintf(stderr, "WARNING: error during copy from %s\n", source.c_str());
    return result == platform::CopyResult::Copied;
}

namespace {

// Appends folder/name for every entry of the folder that keep accepts; false
// when the folder cannot be read.
template <class Keep>
bool ListEntries(const std::string& folder, std::vector<std::string>& out, Keep keep)
{
    std::error_code ec;
    // The error_code form makes an unreadable or missing folder return false instead of throwing.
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
        // When the entry's type cannot be read, is_directory reports false, so such an entry is
        // listed as a file.
        return !entry.is_directory(e);
    });
}

bool ListSubdirectories(const std::string& folder, std::vector<std::string>& out)
{
    return ListEntries(folder, out, [](const std::filesystem::directory_entry& entry, const std::string& name) {
        std::error_code e;
        // The symlink test comes first because is_directory follows links, so a link to a folder
        // would otherwise pass.
        return !name.empty() && name[0] != '.' && !entry.is_symlink(e) && entry.is_directory(e);
    });
}
