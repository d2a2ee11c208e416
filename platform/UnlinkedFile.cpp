/*
 * Keeps bytes in a file that has no directory entry. Create opens one through OpenNameless and
 * wraps its descriptor. Append writes at offset size, the running count of appended bytes, and
 * ReadAll reads exactly that many bytes back from offset 0. Because reads and writes are
 * positioned, the descriptor's own offset is never used, so Append and ReadAll can be called in
 * any order. FreeRoom reports a folder's space separately, for callers that check before
 * appending.
 */
#include "platform/UnlinkedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace platform {

namespace {

// A file of folder that has no name: O_TMPFILE where the file system knows
// it, else a fresh name that is removed at once.
int OpenNameless(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string pattern = folder + "/body-XXXXXX";
    // mkostemp replaces the six X's and creates the file exclusively with mode 0600; unlinking at
    // once leaves the open descriptor as the only way to reach it.
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    ::unlink(pattern.c_str());
    return fd;
}

}  // namespace

std::unique_ptr<UnlinkedFile> UnlinkedFile::Create(const std::string& folder)
{
    if (folder.empty())
        return nullptr;
    const int fd = OpenNameless(folder);
    if (fd < 0)
        return nullptr;
    return std::unique_ptr<UnlinkedFile>(new UnlinkedFile(fd));
}

UnlinkedFile::~UnlinkedFile()
{
    ::close(fd);
}

bool UnlinkedFile::Append(const void* data, std::size_t length)
{
    const char* bytes = static_cast<const char*>(data);
    std::size_t written = 0;
    while (written < length) {
        const ssize_t n = ::pwrite(fd, bytes + written, length - written, static_cast<off_t>(size + written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        written += static_cast<std::size_t>(n);
    }
    // size grows only after every byte is written. A failed Append may leave bytes past size, but
    // ReadAll never reads them and the next Append writes over them from size.
    size += length;
    return true;
}

bool UnlinkedFile::ReadAll(std::vector<unsigned char>& out) const
{
    out.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            std::vector<unsigned char>().swap(out);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::size_t> FreeRoom(const std::string& folder)
{
    struct statvfs info;
    if (folder.empty() || ::statvfs(folder.c_str(), &info) != 0)
        return std::nullopt;
    const unsigned long long blocks = info.f_bavail;
    // f_bavail counts blocks of f_frsize, and f_bsize is used when that reads 0. Example: 1000
    // blocks of 4096 bytes give 4096000.
    const unsigned long long size = info.f_frsize ? info.f_frsize : info.f_bsize;
    // Saturates at the largest size_t instead of letting the product wrap.
    if (size != 0 && blocks > std::numeric_limits<std::size_t>::max() / size)
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(blocks * size);
}

}  // namespace platform
